// The integrity tool's progress reports through the server, against the
// rows of its run history.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

constexpr char kPath[] = "/api/v1/policy/integrity/update_run_info";

// Runs the reports under a fake run clock, so that the times the database code stamps on rows can
// be compared exactly.
class IntegrityHandlersTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    before_ = &wyrsql::RunClock();
    wyrsql::SetRunClock(&clock_);
  }
  void TearDown() override {
    // The clock is a member of this fixture, so the global pointer to it must be put back before
    // the fixture is destroyed.
    wyrsql::SetRunClock(before_);
    HandlerTest::TearDown();
  }
  // Each row as "status start end last", in UTC, "-" for no end.
  std::vector<std::string> Rows() {
    // CONCAT gives NULL as soon as one argument is NULL, hence the IFNULL for a run that has not
    // ended. Ordering by id keeps the rows in the order they were added.
    std::vector<std::string> out;
    auto rows = DB().db().Query(
        "SELECT CONCAT(status, ' ', starttime, ' ', IFNULL(endtime, '-'), ' ', lastupdatedtime) "
        "FROM integrity_runhistory ORDER BY id");
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_EQ(rows->Scan(&s), nullptr);
      out.push_back(s);
    }
    return out;
  }
  // The integrity route takes no token.
  restclient::Reply Report(const std::string& body) {
    auto got = Client().Post(kPath, body);
    EXPECT_TRUE(got.ok()) << got.error();
    // A failed call is recorded as a test failure and yields a default reply, so the caller's
    // checks still run without touching a missing value.
    return got.ok() ? *got : restclient::Reply{};
  }
  static void ExpectEmptyOK(const restclient::Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.Header("Content-Type"), std::nullopt);
  }
  // Builds what a tier row refers to first, the agent, the cloud account and the policy, then the
  // tier itself; 0 stands for failure.
  qalmsg::TierIDT AddTier() {
    const char agentID[] = "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f13";
    auto agent = wyrsql::AddToAgentsListJournal(DB(), agentID, "agent-i", false, "h:1", "f1", {});
    EXPECT_TRUE(agent.ok());
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    EXPECT_TRUE(account.ok());
    auto pol = wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "pol-1", "d", 1, "{}", 0, 1});
    EXPECT_TRUE(pol.ok());
    if (!account.ok() || !pol.ok()) return 0;
    qalmsg::DbTier t;
    t.AgentID = agentID;
    t.PrimaryVolume = "vol-i";
    t.CloudAccountID = *account;
    t.CloudStorageResrcName = "bucket";
    t.Active = 1;
    t.PolicyID = pol->PolicyID;
    t.Schedule = "{}";
    auto tx = DB().Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    EXPECT_THAT(got, wyrtest::IsOk());
    // The server must see the tier when the job is triggered, so the transaction is committed
    // before the ID is handed out.
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }

  const wyrtime::Clock* before_ = nullptr;
  wyrtime::FakeClock clock_{wyrtime::Date(2024, 5, 1, 10, 0, 0, 0, wyrtime::Zone::UTC())};
};

// Walks one table through the whole life of a run, each step building on the rows the step before
// it left.
TEST_F(IntegrityHandlersTest, StatusesActOnTheRunningRowsAsSpelled) {
  struct Step {
    int minute;  // the clock: 10:<minute>:00 UTC
    std::string status;
    // The first two steps show that "Completed" and "Running" create no row in an empty table. The
    // two "Started" reports add one row each, and "Running" at 10:03 moves the last-update time of
    // both while their start times stay 10:01 and 10:02.
    std::vector<std::string> rows;  // after the report
  } steps[] = {
      {0, "Completed", {}},
      {0, "Running", {}},
      {1, "Started", {"Running 2024-05-01 10:01:00 - 2024-05-01 10:01:00"}},
      {2,
       "Started",
       {"Running 2024-05-01 10:01:00 - 2024-05-01 10:01:00",
        "Running 2024-05-01 10:02:00 - 2024-05-01 10:02:00"}},
      {3,
       "Running",
       {"Running 2024-05-01 10:01:00 - 2024-05-01 10:03:00",
        "Running 2024-05-01 10:02:00 - 2024-05-01 10:03:00"}},
  };
  // The rows as the last step leaves them, with 10:03 as last update, are the baseline for the
  // spellings below.
  const std::vector<std::string> running = steps[4].rows;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    clock_.Set(wyrtime::Date(2024, 5, 1, 10, s.minute, 0, 0, wyrtime::Zone::UTC()));
    ExpectEmptyOK(Report(R"({"runningstatus":")" + s.status + R"("})"));
    EXPECT_EQ(Rows(), s.rows);
  }

  // Other spellings change nothing.
  clock_.Set(wyrtime::Date(2024, 5, 1, 10, 4, 0, 0, wyrtime::Zone::UTC()));
  // The clock now reads 10:04, so a spelling wrongly taken for "Running" would show up as a
  // changed last-update time. "Started " checks that white space is not trimmed.
  for (const char* other : {"started", "RUNNING", "COMPLETED", "completed", "Started ", ""}) {
    SCOPED_TRACE(other);
    ExpectEmptyOK(Report(std::string(R"({"runningstatus":")") + other + R"("})"));
    EXPECT_EQ(Rows(), running);
  }

  // While a row is "Running" no policy run starts.
  const qalmsg::TierIDT tier = AddTier();
  auto refused = Client().Post("/api/v1/policy/tiers/trigger_job",
                               R"({"id":")" + std::to_string(tier) + R"("})", Auth("executeadmin"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 500);
  EXPECT_NE(refused->body.find("qorintegrity tool is running"), std::string::npos) << refused->body;
  // Starts at -1 so that a failed scan cannot pass for a count of zero.
  std::int64_t runs = -1;
  EXPECT_EQ(DB().db().QueryRow("SELECT COUNT(*) FROM policy_runhistory").Scan(&runs), nullptr);
  EXPECT_EQ(runs, 0);
  wyrsql::SetRunClock(&clock_);  // the engine's first start takes the database's clock

  clock_.Set(wyrtime::Date(2024, 5, 1, 10, 5, 0, 0, wyrtime::Zone::UTC()));
  ExpectEmptyOK(Report(R"({"runningstatus":"Completed"})"));
  // One "Completed" closes both open rows: each keeps its own start and gets 10:05 as end and last
  // update.
  const std::vector<std::string> completed = {
      "Completed 2024-05-01 10:01:00 2024-05-01 10:05:00 2024-05-01 10:05:00",
      "Completed 2024-05-01 10:02:00 2024-05-01 10:05:00 2024-05-01 10:05:00"};
  EXPECT_EQ(Rows(), completed);
  clock_.Set(wyrtime::Date(2024, 5, 1, 10, 6, 0, 0, wyrtime::Zone::UTC()));
  // No row is "Running" any more, so this report at 10:06 finds nothing to touch and the times
  // stay at 10:05.
  ExpectEmptyOK(Report(R"({"runningstatus":"Running"})"));
  EXPECT_EQ(Rows(), completed);
}

// Covers bodies that cannot be decoded first, then database failures; the order matters because
// the second half drops the table that Rows() reads.
TEST_F(IntegrityHandlersTest, Refusals) {
  // Left open after the detail text because the cause may follow it; the replies are therefore
  // compared by prefix.
  const std::string undecodable =
      R"({"error":{"code":"ErrInvalidInputFormat","message":"Input data format is invalid","detail":")"
      R"(Error decoding request for qor integrity running status request)";
  // An empty body, a number where a string belongs, and a valid report with text after it.
  for (const char* body : {"", R"({"runningstatus":1})", R"({"runningstatus":"Started"} x)"}) {
    SCOPED_TRACE(body);
    restclient::Reply reply = Report(body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.rfind(undecodable, 0), 0u) << reply.body;
  }
  // The third body held a well-formed "Started", so an empty table proves that nothing was acted
  // on before the refusal.
  EXPECT_EQ(Rows(), std::vector<std::string>{});

  // Makes the write behind each status fail. The fixture gives every test its own database, so the
  // dropped table is not missed elsewhere.
  ASSERT_TRUE(DB().db().Exec("DROP TABLE integrity_runhistory").ok());
  struct Case {
    // "Started" goes through the insert and has its own message; the other two share one. The
    // texts are matched as the start of the detail, leaving room for the database's own error
    // after them.
    std::string status, message;
  } failures[] = {
      {"Started", "Error adding new run details to WYR, err "},
      {"Running", "Failed to set the status for qor integrity, err: "},
      {"Completed", "Failed to set the status for qor integrity, err: "},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.status);
    restclient::Reply reply = Report(R"({"runningstatus":")" + c.status + R"("})");
    EXPECT_EQ(reply.status, 429);
    EXPECT_NE(reply.body.find(R"("code":"ErrDBAccessFailed")"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(R"("detail":")" + c.message), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace prest
