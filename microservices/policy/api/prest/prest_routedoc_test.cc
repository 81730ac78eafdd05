// The README's route list is the route table's, and the rewrite of the
// section leaves the rest of the file alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "microservices/policy/api/prest/internal/routedoc.h"
#include "microservices/policy/api/prest/internal/routes.h"

namespace prest::internal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
      const std::string line =
          "| " + std::string(row.name) + " | " + std::string(row.pattern) + " |";
      EXPECT_THAT(doc, HasSubstr("\n" + line)) << line;
    }
  }
  EXPECT_EQ(rows, 51u);
  // One sample of each kind of role, as the permission table and the chains
  // give them.
  for (const char* line : {
           "| GetAllRunHistories | /api/v1/policy/runs/get_list | readadmin |\n",
           "| TriggerJobForTier | /api/v1/policy/tiers/trigger_job | executeadmin |\n",
           "| SetEncryptConfig | /api/v1/policy/encrypt/set_encryptconfig | rootadmin |\n",
           "| UpdateJobStatusFromAgent | /api/v1/policy/jobs/agent_update_job_status | server |\n",
           "| IsPolicyAlive | /api/v1/policy/isalive | none (no token) |\n",
       }) {
    EXPECT_THAT(doc, HasSubstr(line));
  }
  EXPECT_THAT(doc, Not(HasSubstr("none admitted")));
}

TEST(RouteDocTest, RewriteReplacesOnlyTheSection) {
  const std::string doc = RouteDoc();
  const std::string heading(kRouteDocHeading);
  struct Case {
    const char* name;
    std::string readme, want;
  };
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
    EXPECT_EQ(WithRouteDoc(c.want), c.want);
  }
}

}  // namespace
}  // namespace prest::internal
