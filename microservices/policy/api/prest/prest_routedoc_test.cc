// The README's route list is the route table's, and the rewrite of the
// section leaves the rest of the file alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "microservices/policy/api/prest/internal/routedoc.h"
#include "microservices/policy/api/prest/internal/routes.h"

namespace prest::internal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The check works through the rewrite itself: WithRouteDoc puts the generated section into the
// text, so a current README comes back unchanged. A README without the section fails too, because
// the rewrite then appends one.
TEST(RouteDocTest, ReadmeListsTheRouteTable) {
  std::ifstream in(README_PATH);
  ASSERT_TRUE(in) << README_PATH;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(WithRouteDoc(text.str()), text.str())
      << "README.md's \"" << kRouteDocHeading << "\" differs from the route table; rewrite it with "
      << "prest_routedoc README.md. The section should read:\n"
      << RouteDoc();
}

TEST(RouteDocTest, EveryRouteOnceWithItsRole) {
  const std::string doc = RouteDoc();
  std::size_t rows = 0;
  for (const auto& table : {UserRoutes(), ServerRoutes()}) {
    for (const RouteRow& row : table) {
      ++rows;
      // Holds only the name and pattern cells. The newline put before it in the check ties the row
      // to the start of a line; the role and handler cells are covered by the samples below.
      const std::string line =
          "| " + std::string(row.name) + " | " + std::string(row.pattern) + " |";
      EXPECT_THAT(doc, HasSubstr("\n" + line)) << line;
    }
  }
  // 44 user rows and 7 server rows. Adding or removing a route means changing this number.
  EXPECT_EQ(rows, 51u);
  // One sample of each kind of role, as the permission table and the chains
  // give them.
  for (const char* line : {
           "| GetAllRunHistories | /api/v1/policy/runs/get_list | readadmin | "
           "`ListJobRunHistory` (runqueries.cc) |\n",
           "| TriggerJobForTier | /api/v1/policy/tiers/trigger_job | executeadmin | "
           "`TriggerJobForTier` (runs.cc) |\n",
           "| SetEncryptConfig | /api/v1/policy/encrypt/set_encryptconfig | rootadmin | "
           "`SetEncryptPolicy` (encryption.cc) |\n",
           "| UpdateJobStatusFromAgent | /api/v1/policy/jobs/agent_update_job_status | server | "
           "`UpdateJobStatusFromAgent` (runreports.cc) |\n",
           "| IsPolicyAlive | /api/v1/policy/isalive | none (no token) | "
           "`PolicyHealthHandler` (health.cc) |\n",
       }) {
    EXPECT_THAT(doc, HasSubstr(line));
  }
  EXPECT_THAT(doc, Not(HasSubstr("none admitted")));
}

// A file that cannot be opened reads as an empty string, so callers notice it by the empty text or
// by a search that finds nothing.
std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(PREST_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file the list names for a handler defines it, and handlers.h
// declares it in that file's section.
TEST(RouteDocTest, EachHandlerIsInTheFileTheListNames) {
  const std::string decls = ReadSource("handlers.h");
  ASSERT_FALSE(decls.empty()) << PREST_SOURCE_DIR;
  for (const auto& table : {UserRoutes(), ServerRoutes()}) {
    for (const RouteRow& row : table) {
      const std::string fn(row.handler.name);
      const std::string file(HandlerFile(fn));
      SCOPED_TRACE(fn);
      ASSERT_FALSE(file.empty()) << "no file listed for the handler";
      // Matches a definition only at the start of a line, with the return type, the name and the
      // first parameter type on that one line. Wrapping a handler's signature before its first
      // parameter would fail the test.
      const std::regex defined("\\n(void|wyrerr::Err) " + fn + "\\(rest::ResponseWriter");
      EXPECT_TRUE(std::regex_search(ReadSource(file), defined)) << file;
      const std::size_t section = decls.find("\n// " + file);
      ASSERT_NE(section, std::string::npos) << "handlers.h has no section " << file;
      // The section runs to the next line that starts with a comment, so an unindented comment
      // above a declaration would cut it short. In the last section next is npos, and every
      // position found lies below it.
      const std::size_t next = decls.find("\n// ", section + 1);
      const std::size_t at = decls.find(" " + fn + "(", section);
      EXPECT_TRUE(at != std::string::npos && at < next) << "handlers.h, section " << file;
    }
  }
  // An unknown handler gives an empty name, which the assertion on file above relies on.
  EXPECT_TRUE(HandlerFile("NoSuchHandler").empty());
}

TEST(RouteDocTest, RewriteReplacesOnlyTheSection) {
  const std::string doc = RouteDoc();
  const std::string heading(kRouteDocHeading);
  struct Case {
    const char* name;
    std::string readme, want;
  };
  // In "absent" the text has no final newline and gets two before the section; in the last case it
  // has one and gets one more, so an empty line separates them either way.
  const Case cases[] = {
      {"between sections", "# T\n\n## A\na\n\n" + heading + "\nold\n| x |\n\n## B\nb\n",
       "# T\n\n## A\na\n\n" + doc + "\n## B\nb\n"},
      {"last section", "# T\n" + heading + "\nold\n", "# T\n" + doc},
      {"first line", heading + "\nold\n## B\n", doc + "\n## B\n"},
      {"absent", "# T\n## A\na", "# T\n## A\na\n\n" + doc},
      {"a longer heading is another section", "# T\n" + heading + "s\nkeep\n",
       "# T\n" + heading + "s\nkeep\n\n" + doc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithRouteDoc(c.readme), c.want);
    // Rewriting a finished file must change nothing, or the README comparison above could never
    // pass.
    EXPECT_EQ(WithRouteDoc(c.want), c.want);
  }
}

}  // namespace
}  // namespace prest::internal
