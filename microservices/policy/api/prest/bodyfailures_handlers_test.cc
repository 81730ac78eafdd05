// What the tier, policy, cloud-account and agent handlers answer and log
// when the body cannot be read or decoded: each handler's own texts, codes
// and log lines (the message, not the whole error), written from the
// handler's own file, and no secret in a line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/api/rest/rest.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// "<status> <code>|<detail>", or the status and the raw body.
std::string Outcome(const restclient::Reply& r) {
  // A body that is not an error record comes back raw, so an unexpected answer shows up in the
  // failed comparison. A read failure of agents/get_volume_list gives "400 ErrInputError|Error
  // reading input data for volume list request, read broke".
  rest::ErrResponse e;
  if (jsoncodec::Decode(r.body, e) != nullptr) return std::to_string(r.status) + " " + r.body;
  return std::to_string(r.status) + " " + e.Err.Code + "|" + e.Err.Detail;
}

// The msg of each line written from `file`, unescaped.
std::vector<std::string> MsgsFrom(const std::vector<std::string>& lines, std::string_view file) {
  std::vector<std::string> out;
  // The opening quote pins the start of the file name and the colon its end, so a longer name that
  // merely contains `file` does not match.
  const std::string source = " source=\"" + std::string(file) + ":";
  for (const std::string& l : lines) {
    if (l.find(source) == std::string::npos) continue;
    const std::size_t at = l.find("msg=\"");
    if (at == std::string::npos) continue;
    std::string m;
    // The text starts 5 characters after `at`, behind msg=" itself. A backslash is dropped and the
    // character after it kept, so an escaped quote neither ends the message nor stays escaped.
    for (std::size_t i = at + 5; i < l.size() && l[i] != '"'; ++i) {
      if (l[i] == '\\' && i + 1 < l.size()) ++i;
      m += l[i];
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The cause reported by the substituted body source; it must turn up behind the handler's message
// in the answer.
constexpr std::string_view kReadBroke = "read broke";
// The decoder's cause for kBadBody, whose object is never closed.
constexpr std::string_view kEnd = "unexpected end of JSON input";
// Decoding fails on this body, which carries a secret.
constexpr std::string_view kBadBody = R"({"secKey":"s3cr3t")";

class BodyFailureHandlersTest : public test::HandlerTest {
 protected:
  void TearDown() override {
    // A failed ASSERT leaves the test body with the failing source still installed, so it is
    // removed here and not at the end of the loop.
    internal::SetBodySourceForTest(nullptr);
    test::HandlerTest::TearDown();
  }
  wyrtest::LogCapture log_;
};

TEST_F(BodyFailureHandlersTest, EachHandlerAnswersAndLogsItsOwnTexts) {
  // Per handler: the read failure's and the decoding failure's message and
  // log lines. The answers are 400 ErrInputError and 400
  // ErrInvalidInputFormat, the message followed by the cause.
  struct Failure {
    // The answer's detail without its cause; the test appends `rd` or `end`.
    std::string msg;
    // The exact messages expected from the handler's file, in order. An empty list means that file
    // must log nothing for this failure.
    std::vector<std::string> lines;
  };
  struct Case {
    std::string path, file;
    Failure read, decode;
    // The role in the token; the routes that agents call override it with "server".
    std::string roles = "rootadmin";
  };
  // For handlers that repeat the body in their message. It is expected unmasked, which is why no
  // account handler uses it.
  const std::string data = ", data: " + std::string(kBadBody);
  // The account handlers' form of the same body. Masking has to work on text that is not valid
  // JSON, since this line is written just because decoding failed.
  const std::string masked = R"(, data: {"secKey":"***")";
  const std::string rd = ", " + std::string(kReadBroke), end = ", " + std::string(kEnd);
  // Some handlers log their message in square brackets: list("x") is "[x]".
  auto list = [](const std::string& m) { return "[" + m + "]"; };

  const std::string tierRead = "Error reading input data for cloud tier details request";
  const std::string tierDecode = "Error decoding(JSON) get cloud tier details request";
  const std::string modRead = "Error reading input data for modify cloud tier details request";
  const std::string modDecode = "Error decoding(JSON) modify cloud tier details request" + data;
  // Logged before the body is read, so it comes first in the lines of both failures.
  const std::string recallAsk = list("assign recall to cloud tier request");
  const std::string recallDecode =
      "Error decoding(JSON) modify cloud tier details request for recall" + data;
  const std::string delRead = "Error reading input data for delete cloud tier request";
  const std::string delDecode = "Error decoding(JSON) delete cloud tier request" + data;
  const std::string addRead = "Error reading input data for cloud account details";
  const std::string updRead = "Error reading input data for update cloud account details request";
  // This handler leaves the body out of its answer and its log line alike, so no data suffix is
  // added.
  const std::string updDecode = "Error decoding(JSON) update account details request";
  const std::string delAcctRead = "Error reading input data for delete cloud account request";
  const std::string delAcctDecode = "Error decoding(JSON) delete account request";
  const std::string getAcctRead = "Error reading input data for get cloud account details request";
  // Used twice: as the log line of cloudaccounts/add, whose answer has a different text, and as
  // both texts of cloudaccounts/get_details.
  const std::string getAcctDecode = "Error decoding(JSON) cloud account details";
  const std::string getPolRead = "Error reading input data for get policy details request";
  // Shared by policies/add and policies/delete; policies/modify has a read text of its own.
  const std::string polRead = "Error reading input data for policy details";
  const std::string polDecode = "Error decoding policy details" + data;
  const std::string agentRead = "Error reading input data for agent details";
  const std::string volRead = "Error reading input data for volume list request";
  const std::string volDecode = "Error decoding volume list request" + data;
  const std::string epochRead = "Error reading input data for update tier request";
  const std::string epochDecode = "Error decoding update tier optional data request" + data;
  const std::string rateRead = "Error reading input data for rate limit report request";
  const std::string rateDecode = "Error decoding rate limit report request" + data;

  // Each row gives path, file, read failure, decoding failure and, where it is not the default,
  // the role. A message and its log line are spelled separately because they often differ in
  // brackets, cause or body.
  const std::vector<Case> cases = {
      {"tiers/get_details",
       "tierviews.cc",
       {tierRead, {list(tierRead)}},
       {tierDecode, {tierDecode + data}}},
      {"tiers/get_details_latest_run",
       "tierviews.cc",
       {tierRead, {list(tierRead)}},
       {tierDecode, {tierDecode + data}}},
      {"tiers/modify", "tiermodify.cc", {modRead, {list(modRead)}}, {modDecode, {list(modDecode)}}},
      {"tiers/assign_recall",
       "tiermodify.cc",
       {modRead, {recallAsk, list(modRead)}},
       {recallDecode, {recallAsk, list(recallDecode)}}},
      {"tiers/delete", "tierdelete.cc", {delRead, {delRead + rd}}, {delDecode, {delDecode + end}}},
      {"cloudaccounts/add",
       "cloudaccounts.cc",
       {addRead, {addRead}},
       {"Error decoding cloud account details", {getAcctDecode}}},
      {"cloudaccounts/modify", "cloudaccounts.cc", {updRead, {updRead}}, {updDecode, {updDecode}}},
      {"cloudaccounts/delete",
       "cloudaccounts.cc",
       {delAcctRead, {delAcctRead}},
       {delAcctDecode, {delAcctDecode + masked}}},
      {"cloudaccounts/get_details",
       "cloudaccounts.cc",
       {getAcctRead, {getAcctRead}},
       {getAcctDecode, {getAcctDecode + masked}}},
      {"policies/get_details",
       "policies.cc",
       {getPolRead, {getPolRead}},
       {"Error decoding get policy details request" + data, {}}},
      {"policies/add", "policies.cc", {polRead, {}}, {polDecode, {}}},
      {"policies/modify",
       "policies.cc",
       {"Error reading input data for modify policy details request", {}},
       {polDecode, {}}},
      {"policies/delete",
       "policies.cc",
       {polRead, {}},
       {"Error decoding delete policy request" + data, {}}},
      {"agents/register",
       "agents.cc",
       {agentRead, {agentRead}},
       {"Error decoding agent details" + data, {"Error decoding agent details" + data}},
       "server"},
      {"agents/get_by_name",
       "agents.cc",
       {agentRead, {agentRead}},
       {"Error decoding agent name" + data, {"Error decoding agent name" + data}},
       "server"},
      {"agents/get_volume_list", "volumes.cc", {volRead, {volRead}}, {volDecode, {volDecode}}},
      {"ybrtiers/agent_update_ybr_tier",
       "agentreports.cc",
       {epochRead, {epochRead}},
       {epochDecode, {epochDecode}},
       "server"},
      {"recall/rate_limit_report",
       "agentreports.cc",
       {rateRead, {rateRead}},
       {rateDecode, {rateDecode}},
       "server"},
  };
  for (const Case& c : cases) {
    // Both passes send the same body; only the body source decides which failure the handler
    // meets.
    for (bool read_fails : {true, false}) {
      SCOPED_TRACE(c.path + (read_fails ? " (read fails)" : " (decoding fails)"));
      if (read_fails) {
        // Fails without looking at the request, so the handler never gets as far as decoding.
        internal::SetBodySourceForTest([](rest::Request&) -> wyrerr::Result<std::string> {
          return wyrerr::Plain(std::string(kReadBroke));
        });
      } else {
        // The pass before left the failing source installed; without this reset the decoder would
        // never see kBadBody.
        internal::SetBodySourceForTest(nullptr);
      }
      // Drops the lines of earlier requests, which would otherwise count towards this one.
      log_.Clear();
      auto reply = Client().Post("/api/v1/policy/" + c.path, std::string(kBadBody), Auth(c.roles));
      ASSERT_TRUE(reply.ok()) << reply.error();
      // For tiers/delete the decoding pass expects the message, then the body as `data`, then ",
      // unexpected end of JSON input".
      EXPECT_EQ(Outcome(*reply), read_fails ? "400 ErrInputError|" + c.read.msg + rd
                                            : "400 ErrInvalidInputFormat|" + c.decode.msg + end);
      const std::vector<std::string> lines = log_.Lines();
      // Whole lists are compared, so an extra line, a missing one or a changed order fails.
      EXPECT_EQ(MsgsFrom(lines, c.file), (read_fails ? c.read : c.decode).lines);
      // Only the accounts' bodies carry secrets; the others are logged whole.
      if (c.path.starts_with("cloudaccounts/")) {
        // Looks at the lines from all files, not only the handler's, since shared code might log
        // the body too.
        for (const std::string& l : lines) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
      }
    }
  }
}

}  // namespace
}  // namespace prest
