// The tier handlers through the server: the queries' answers byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/schedule/schedule.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/testing.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// AddTier stores this ID in each tier it makes, and the creation tests look their new rows up by
// it together with the volume name, so it has to match the agent row that SetUp seeds.
constexpr char kAgentID[] = "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10";
// The members stand in the order in which the answers show them, so the same text serves as stored
// value and as expected output. The lists embed it as a JSON object, not as a quoted string.
constexpr char kWeekly[] = R"({"type":"weekly","startdate":"3","starttime":"60","duration":"5"})";
constexpr char kWeeklyOut[] =
    R"({"type":"weekly","startdate":"3","starttime":"60","duration":"5"})";
constexpr char kJSON[] = "application/json; charset=UTF-8";

// Seeds one agent, one cloud account and one policy straight through the database layer, because a
// tier row refers to all three. Derived fixtures extend this SetUp and then rely on account_ and
// policy_ being filled in.
class TierHandlersTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal assertion or a skip in the base SetUp only leaves that function, so control comes
    // back here. Without this check the seeding would go on with a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto agent =
        wyrsql::AddToAgentsListJournal(DB(), kAgentID, "agent<1", false, "h1:8000", "f1", {});
    ASSERT_THAT(agent, wyrtest::IsOk());
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_THAT(account, wyrtest::IsOk());
    account_ = *account;
    auto pol = wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "pol-1", "d", 1, "{}", 0, 1});
    ASSERT_THAT(pol, wyrtest::IsOk());
    policy_ = pol->PolicyID;
  }

  // A tier on `volume` created at `created`; a YBR tier when `shadow` is set.
  qalmsg::TierIDT AddTier(const std::string& volume, const std::string& created,
                          const std::string& shadow = "", std::uint8_t active = 1) {
    // The row is written through the database layer and not through the add handler, so making a
    // tier this way sends nothing to an agent and passes none of the handler's checks.
    qalmsg::DbTier t;
    t.AgentID = kAgentID;
    t.PrimaryVolume = volume;
    // A YBR tier gets an empty secondary volume and an ordinary one gets a derived name: "vol-a"
    // without a shadow stores "sec-vol-a", while "vol-b" with "SV:" stores "". Listed repeats this
    // rule for the expected text.
    t.SecondaryVolume = shadow.empty() ? "sec-" + volume : "";
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.Active = active;
    t.PolicyID = policy_;
    t.IsRecall = 2;
    t.Schedule = kWeekly;
    // Fixed instants in UTC keep the output independent of the clock. With the service zone set to
    // Europe/Berlin, this one is shown as 2027-03-01 02:00:00 +0100 CET.
    t.NextRun = wyrtime::Date(2027, 3, 1, 1, 0, 0, 0, wyrtime::Zone::UTC());
    t.NextStopRun = wyrtime::Date(2027, 3, 1, 2, 0, 0, 0, wyrtime::Zone::UTC());
    t.ShadowVolume = shadow;
    auto tx = DB().Begin();
    EXPECT_TRUE(tx.ok());
    // ASSERT macros need a function that returns void, so failures here are recorded with EXPECT
    // and the function returns 0 in place of an ID.
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    EXPECT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(tx->Commit(), nullptr);
    if (!got.ok()) return 0;
    // The creation time is overwritten so that tests can fix the order of the lists without
    // waiting between inserts. The statement goes through DB() and not through the transaction, so
    // the insert has to be committed first.
    Exec("UPDATE policy_tiers SET createtime = '" + created +
         "' WHERE id = " + std::to_string(got->ID));
    return got->ID;
  }
  // Returns void so that ASSERT can be used. A failed statement ends only this helper: the calling
  // test carries on unless it checks for the failure itself.
  void Exec(const std::string& sql) {
    auto r = DB().db().Exec(sql);
    ASSERT_THAT(r, wyrtest::IsOk()) << sql;
  }
  // The queries use the default role, while most of the tests that change a tier pass
  // "executeadmin". When the request itself fails, the failure is recorded and a default reply
  // comes back, so the caller's own checks still run.
  restclient::Reply Post(const std::string& path, const std::string& body,
                         const std::string& roles = "readadmin") {
    auto got = Client().Post(path, body, Auth(roles));
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : restclient::Reply{};
  }

  qalmsg::CloudAccountIDT account_ = 0;
  qalmsg::PolicyIDT policy_ = 0;
};

// The details of a tier as the all-tiers list shows it.
std::string Listed(qalmsg::TierIDT id, const std::string& volume, const std::string& shadow) {
  return R"({"id":")" + std::to_string(id) + R"(","agentName":"agent\u003c1","primaryVolume":")" +
         volume + R"(","secondaryVolume":")" + (shadow.empty() ? "sec-" + volume : "") +
         R"(","cloudAccountName":"acct-1","bucketName":"bucket","region":"r1","encryption":"0",)"
         R"("active":"1","policyName":"pol-1","isrecall":"2","schedule":)" +
         kWeeklyOut + R"(,"shadowvolume":")" + shadow + R"("})";
}

TEST_F(TierHandlersTest, ListsWithoutTiersAnswerNullWhateverTheBody) {
  // The body sent is not valid JSON, yet each list is expected to succeed, which shows that these
  // queries do not depend on it. An empty result is the text null with a newline, not an empty
  // array.
  for (const char* path :
       {"/api/v1/policy/tiers/get_list", "/api/v1/policy/tiers/get_cloud_list",
        "/api/v1/policy/tiers/get_ybr_list", "/api/v1/policy/tiers/get_list_latest_run"}) {
    SCOPED_TRACE(path);
    restclient::Reply reply = Post(path, "{not json");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "null\n");
  }
}

TEST_F(TierHandlersTest, ListsKeepTheEngineOrderAndTheirKeySets) {
  // The creation times rise with each insert, so the expected newest-first answer is the reverse
  // of the order in which the tiers are made. The middle one is a YBR tier, so leaving it out of
  // the cloud list also shows that its neighbours stay in order.
  const qalmsg::TierIDT oldest = AddTier("vol-a", "2026-01-01 00:00:00");
  const qalmsg::TierIDT ybr = AddTier("vol-b", "2026-02-01 00:00:00", "SV:");
  const qalmsg::TierIDT newest = AddTier("vol-c", "2026-03-01 00:00:00");

  restclient::Reply all = Post("/api/v1/policy/tiers/get_list", "");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(all.body, "[" + Listed(newest, "vol-c", "") + "," + Listed(ybr, "vol-b", "SV:") + "," +
                          Listed(oldest, "vol-a", "") + "]\n");

  // The cloud list: the same members without "shadowvolume".
  const auto cloud = [](qalmsg::TierIDT id, const std::string& volume) {
    // This works because "shadowvolume" is the last member in Listed: the text is cut just before
    // its comma and the closing brace is put back.
    std::string s = Listed(id, volume, "");
    return s.substr(0, s.find(R"(,"shadowvolume")")) + "}";
  };
  restclient::Reply clouds = Post("/api/v1/policy/tiers/get_cloud_list", "");
  EXPECT_EQ(clouds.status, 200);
  EXPECT_EQ(clouds.body, "[" + cloud(newest, "vol-c") + "," + cloud(oldest, "vol-a") + "]\n");

  // The YBR list has a key set of its own: compared with the full list it lacks "secondaryVolume",
  // "policyName" and "isrecall", so the expected text is spelled out instead of being cut from
  // Listed.
  restclient::Reply ybrs = Post("/api/v1/policy/tiers/get_ybr_list", "");
  EXPECT_EQ(ybrs.status, 200);
  EXPECT_EQ(ybrs.body, R"([{"id":")" + std::to_string(ybr) +
                           R"(","agentName":"agent\u003c1","primaryVolume":"vol-b",)"
                           R"("cloudAccountName":"acct-1","bucketName":"bucket","region":"r1",)"
                           R"("encryption":"0","active":"1","schedule":)" +
                           kWeeklyOut + R"(,"shadowvolume":"SV:"}])" + "\n");
}

TEST_F(TierHandlersTest, DetailsByIdOrNamePairLeaveRecallAndShadowEmpty) {
  const qalmsg::TierIDT ybr = AddTier("vol-b", "2026-02-01 00:00:00", "SV:");
  // Starts from the list form and blanks two values. The row holds IsRecall 2 and shadow "SV:",
  // but the details are expected to show both as empty strings.
  std::string want = Listed(ybr, "vol-b", "SV:");
  // The count is the length of the text being replaced: "isrecall":"2" has 14 characters with its
  // quotes, and "shadowvolume":"SV:" on the next line has 20. A different value in AddTier would
  // need a new count.
  want.replace(want.find(R"("isrecall":"2")"), 14, R"("isrecall":"")");
  want.replace(want.find(R"("shadowvolume":"SV:")"), 20, R"("shadowvolume":"")");
  want += "\n";

  const std::string byID = R"({"id":")" + std::to_string(ybr) + R"("})";
  // The name pair wins over an id that would not convert.
  const std::string byName =
      R"({"useNamePair":true,"id":"abc","agentName":"agent<1","primaryVolume":"vol-b"})";
  for (const char* path :
       {"/api/v1/policy/tiers/get_details", "/api/v1/policy/tiers/get_details_latest_run"}) {
    // Both ways of naming the tier must give identical bytes on both paths. The request carries
    // the agent's name with a plain "<", while the answer has it escaped.
    for (const std::string& body : {byID, byName}) {
      SCOPED_TRACE(std::string(path) + " " + body);
      restclient::Reply reply = Post(path, body);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.body, want);
    }
  }
}

TEST_F(TierHandlersTest, DetailsFailures) {
  struct Case {
    std::string body;
    int status;
    std::string prefix;  // the error body, or its start
  };
  // The first two entries hold the error text up to its closing newline, while the third stops
  // after the code, so the message and detail for an ID that matches no row are left open. Bad
  // input gives 400, but a well-formed ID without a tier gives 500.
  const std::vector<Case> cases = {
      {R"({"id":"abc"})", 400,
       R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input request",)"
       R"("detail":"Error reading input data for cloud tier details request, ErrUnknownClTier: )"
       R"(Incorrect input for cloud tier ID: abc, parsing \"abc\": invalid syntax"}})"
       "\n"},
      {R"({"id":)", 400,
       R"({"error":{"code":"ErrInvalidInputFormat","message":"Input data format is invalid",)"
       R"("detail":"Error decoding(JSON) get cloud tier details request, unexpected end of JSON input"}})"
       "\n"},
      {R"({"id":"4242"})", 500, R"({"error":{"code":"ErrUnknownClTier",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    restclient::Reply reply = Post("/api/v1/policy/tiers/get_details", c.body);
    EXPECT_EQ(reply.status, c.status);
    // Errors are sent as JSON with the nosniff header, unlike the successful answers of the same
    // handler, which are plain text.
    EXPECT_EQ(reply.Header("Content-Type"), kJSON);
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.body.substr(0, c.prefix.size()), c.prefix) << reply.body;
  }
}

TEST_F(TierHandlersTest, StatusListInTheServiceZone) {
  // Changes the time zone for this test only, and does so before the request, because the expected
  // times are written in the zone of the service and not in UTC.
  testenv::ScopedTZ tz("Europe/Berlin");
  const qalmsg::TierIDT idle = AddTier("vol-a", "2026-01-01 00:00:00");
  const qalmsg::TierIDT busy = AddTier("vol-b", "2026-02-01 00:00:00", "", 0);
  qalmsg::DbRunHistory run;
  run.Instance = 1;
  run.ClTierID = busy;
  // One time lies in winter and the other in summer, so both offsets are covered: midnight UTC on
  // 1 January becomes 01:00 +0100 CET, and midnight UTC on 1 July becomes 02:00 +0200 CEST.
  run.StartTime = wyrtime::Date(2027, 1, 1, 0, 0, 0, 0, wyrtime::Zone::UTC());
  run.EndTime = wyrtime::Date(2027, 7, 1, 0, 0, 0, 0, wyrtime::Zone::UTC());
  run.Status = "completed";
  run.ErrorDetails = "a<b";
  run.TriggerSource = "manual";
  run.PolicyID = policy_;
  run.FilesMigrated = 12;
  run.DataSize = 4096;
  run.FilesDeleted = 3;
  run.EstimatedSpace = 77;
  run.EstimateForRecall = 1;
  auto added = wyrsql::AddToRunHistoryJournal(DB(), run);
  ASSERT_THAT(added, wyrtest::IsOk());

  // The tier without a run gets run ID "0", "Yet to Start", "None" and empty times. The inactive
  // tier shows an empty "nextRun" although AddTier stored one. "lastUpdateTime" equals the start
  // time of the run, and the 3 deleted files do not appear in the answer.
  restclient::Reply reply = Post("/api/v1/policy/tiers/get_list_latest_run", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  // The engine's order: oldest tier first.
  EXPECT_EQ(reply.body,
            R"([{"id":")" + std::to_string(idle) +
                R"(","tier":"vol-a","agentName":"agent\u003c1","primaryVolume":"vol-a",)"
                R"("isActive":"1","nextRun":"2027-03-01 02:00:00 +0100 CET","lastRunID":"0",)"
                R"("lastRunstatus":"Yet to Start","LastErrorDetails":"None","startTime":"",)"
                R"("endTime":"","lastUpdateTime":"","filesMigrated":0,"dataSize":0,)"
                R"("estimatedspace":0,"estimationType":0},{"id":")" +
                std::to_string(busy) +
                R"(","tier":"vol-b","agentName":"agent\u003c1","primaryVolume":"vol-b",)"
                R"("isActive":"0","nextRun":"","lastRunID":")" +
                std::to_string(added->ID) +
                R"(","lastRunstatus":"completed","LastErrorDetails":"a\u003cb",)"
                R"("startTime":"2027-01-01 01:00:00 +0100 CET",)"
                R"("endTime":"2027-07-01 02:00:00 +0200 CEST",)"
                R"("lastUpdateTime":"2027-01-01 01:00:00 +0100 CET",)"
                R"("filesMigrated":12,"dataSize":4096,"estimatedspace":77,"estimationType":1}])"
                "\n");
}

// The changes' world: the agent and the data and metadata services as
// loopback fakes, the notices on an in-process Kafka cluster.
class TierChangesTest : public TierHandlersTest {
 protected:
  void SetUp() override {
    TierHandlersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // These setters replace clients shared by the whole process and not just by this fixture,
    // which is why TearDown has to undo them before the next test.
    pol2data::SetForTest(data_.URL(), {.timeout = std::chrono::seconds(5)});
    pol2metadata::SetForTest(metadata_.URL(), {.timeout = std::chrono::seconds(5)});
    cluster_.CreateTopic(pol2data::kCloudAccountsTopic);
    pol2data::SetProducerOptionsForTest(cluster_.ProducerOptions());
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::seconds(3)));
    // The seeded host "h1:8000" is replaced by the address of the fake, so that calls to the agent
    // reach it. There is no WHERE clause because SetUp seeds a single agent.
    Exec("UPDATE policy_agents SET host = '" + agent_.Host() + "'");
    // By default the agent confirms the volume and the other calls get a plain default reply. A
    // test that needs something else registers its own handler for the same path.
    agent_.server().On(std::string(fakepeer::kTiers), [](const fakepeer::Received&) {
      return fakepeer::Reply::Json(R"({"volumeExists":true,"secVolName":""})");
    });
    agent_.server().On(std::string(fakepeer::kRemoveCBV),
                       [](const fakepeer::Received&) { return fakepeer::Reply{}; });
    metadata_.server().On(std::string(fakepeer::kMetadataForceDelete),
                          [](const fakepeer::Received&) { return fakepeer::Reply{}; });
    data_.server().On(std::string(fakepeer::kDataValidateResrcName),
                      [](const fakepeer::Received&) { return fakepeer::Reply{}; });
    tier_ = AddTier("vol-a", "2026-01-01 00:00:00");
  }
  // The overrides are dropped while the fakes still exist: they are members of the fixture, and
  // GoogleTest destroys the fixture only after TearDown has returned.
  void TearDown() override {
    pol2data::SetProducerOptionsForTest(mq::Options{});
    pol2data::ResetForTest();
    pol2metadata::ResetForTest();
    qor2agent::SetForTest(nullptr);
    TierHandlersTest::TearDown();
  }
  // Encoding the whole row lets one string comparison cover all encoded columns. If the row cannot
  // be read, the error text is returned, so a tier that has vanished also differs from the earlier
  // value.
  std::string Row() {
    auto row = wyrsql::FindByIDInTiersJournal(DB(), tier_);
    return row.ok() ? jsoncodec::Encode(*row) : row.err()->Error();
  }
  // The stored row with `edit` applied to the one read before the request.
  template <class Edit>
  std::string RowWith(Edit edit) {
    // Reads the row as it is now, so it must be called before the request under test. Called
    // afterwards, it would already include the change it is meant to predict.
    auto row = wyrsql::FindByIDInTiersJournal(DB(), tier_);
    EXPECT_TRUE(row.ok());
    if (!row.ok()) return "";
    edit(*row);
    return jsoncodec::Encode(*row);
  }
  // A change that succeeds answers with status 200, an empty body and no Content-Type header at
  // all, in contrast to the queries.
  static void ExpectEmptyOK(const restclient::Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.Header("Content-Type"), std::nullopt);
  }
  std::string ID() const { return std::to_string(tier_); }

  fakepeer::FakeAgent agent_{fakepeer::FakeAgent::Options{.tls = false}};
  fakepeer::FakeDataService data_;
  fakepeer::FakeMetadataService metadata_;
  mockcluster::MockCluster cluster_;
  qalmsg::TierIDT tier_ = 0;
};

// The request form differs on purpose from the stored form: its members are in another order and
// "startdate" is missing. Finding kDailyText in the row therefore shows that the schedule was
// decoded and encoded again, not copied from the body.
constexpr char kDailyIn[] = R"({"duration":"9","type":"daily","starttime":"120"})";
constexpr char kDailyText[] = R"({"type":"daily","startdate":"","starttime":"120","duration":"9"})";

TEST_F(TierChangesTest, ModifyStoresWhatTheBodyGives) {
  struct Case {
    // Each text is placed directly after the ID's closing quote, so a non-empty one must begin
    // with a comma. The paired edit describes the same change on the row that was read beforehand.
    std::string members;  // after "id"
    std::function<void(qalmsg::DbTier&)> edit;
  };
  const qalmsg::PolicyIDT other = [&] {
    auto p = wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "pol-2", "d", 1, "{}", 0, 1});
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->PolicyID : 0;
  }();
  // The second case sends members that must leave the row alone: a shadow volume, an epoch and a
  // null schedule. An empty "isrecall" is not the same as a missing one, since it stores 0 where a
  // missing one keeps the old value.
  const std::vector<Case> cases = {
      {"", [](qalmsg::DbTier&) {}},
      {R"(,"shadowvolume":"SV:","epoch":"e1","schedule":null)", [](qalmsg::DbTier&) {}},
      {R"(,"isrecall":"3")", [](qalmsg::DbTier& t) { t.IsRecall = 3; }},
      {R"(,"isrecall":"")", [](qalmsg::DbTier& t) { t.IsRecall = 0; }},
      {R"(,"bucketName":"b2","region":"r2","policyId":")" + std::to_string(other) + R"(")",
       [&](qalmsg::DbTier& t) {
         t.CloudStorageResrcName = "b2";
         t.Region = "r2";
         t.PolicyID = other;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The cases build on each other, because nothing resets the tier between them: after the third
    // case IsRecall is 3, and the fourth starts from that row. Taking the expectation afresh each
    // time keeps them valid.
    const std::string want = RowWith(c.edit);
    ExpectEmptyOK(Post("/api/v1/policy/tiers/modify", R"({"id":")" + ID() + "\"" + c.members + "}",
                       "executeadmin"));
    EXPECT_EQ(Row(), want);
  }
  // A new schedule is stored in its key order, with its next times.
  ExpectEmptyOK(Post("/api/v1/policy/tiers/modify",
                     R"({"id":")" + ID() + R"(","schedule":)" + kDailyIn + "}", "executeadmin"));
  auto row = wyrsql::FindByIDInTiersJournal(DB(), tier_);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Schedule, kDailyText);
}

TEST_F(TierChangesTest, ModifyFailuresWriteNothing) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Most bodies put a valid new region beside the bad member. If the handler stored members one by
  // one before checking them all, the region would become "r2" and the comparison of the rows
  // would show it.
  const std::string id = R"({"id":")" + ID() + R"(",)";
  const std::vector<Case> cases = {
      {id + R"("region":"r2","isrecall":"4"})", 400, "ErrInputError"},
      {id + R"("region":"r2","cloudAccountId":"abc"})", 500, "ErrUnknownClAccount"},
      {id + R"("region":"r2","policyId":"2147483648"})", 500, "ErrUnknownPolicy"},
      {R"({"id":"abc","region":"r2"})", 500, "ErrUnknownClTier"},
      {id + R"("region":"r2","schedule":{"type":"yearly"}})", 400, "ErrInvalidInputFormat"},
  };
  const std::string before = Row();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    restclient::Reply reply = Post("/api/v1/policy/tiers/modify", c.body, "executeadmin");
    EXPECT_EQ(reply.status, c.status);
    // The opening text up to the code is 18 characters long and the closing quote adds one. For
    // ErrInputError, with 13 characters, the first 32 characters are compared, so a longer code
    // with the same start does not match.
    EXPECT_EQ(reply.body.substr(0, 19 + c.code.size()), R"({"error":{"code":")" + c.code + "\"")
        << reply.body;
    EXPECT_EQ(Row(), before);
  }
  // The decoder's frequency error is the detail of an unknown schedule type.
  schedule::ScheduleT s;
  // The expected wording is taken from the decoder itself, so this test checks that the message is
  // passed on without fixing its text here.
  wyrerr::Err freq = jsoncodec::Decode(R"({"type":"yearly"})", s);
  ASSERT_NE(freq, nullptr);
  restclient::Reply reply =
      Post("/api/v1/policy/tiers/modify", id + R"("schedule":{"type":"yearly"}})", "executeadmin");
  // The message sits inside a JSON string in the answer, so it is encoded the same way first. The
  // outer quotes are then removed, because in the answer other text may stand around it.
  const std::string quoted = jsoncodec::Encode(freq->Error());
  EXPECT_NE(reply.body.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << reply.body;
}

TEST_F(TierChangesTest, AssignRecallChangesOnlyPolicyAndSchedule) {
  const qalmsg::PolicyIDT recall = [&] {
    auto p = wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "recall-1", "d", 1, "{}", 0, 1});
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->PolicyID : 0;
  }();
  // A request with only an ID is valid and must leave the row exactly as it was.
  const std::string before = Row();
  ExpectEmptyOK(
      Post("/api/v1/policy/tiers/assign_recall", R"({"id":")" + ID() + R"("})", "executeadmin"));
  EXPECT_EQ(Row(), before);

  // The body also carries "isrecall" and "region", which this handler must ignore: the row is
  // expected to keep IsRecall 2 and region "r1" while the policy and the schedule change.
  ExpectEmptyOK(Post("/api/v1/policy/tiers/assign_recall",
                     R"({"id":")" + ID() + R"(","policyId":")" + std::to_string(recall) +
                         R"(","schedule":)" + kDailyIn + R"(,"isrecall":"0","region":"r9"})",
                     "executeadmin"));
  auto row = wyrsql::FindByIDInTiersJournal(DB(), tier_);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->PolicyID, recall);
  EXPECT_EQ(row->Schedule, kDailyText);
  EXPECT_EQ(row->IsRecall, 2);
  EXPECT_EQ(row->Region, "r1");
}

TEST_F(TierChangesTest, DeleteOfATierWithCloudDataNeedsForce) {
  // A metadata row whose source is the tier's ID is what makes the tier count as in use. The
  // default metadata handler is then replaced by one that removes such rows, so the forced delete
  // finds none left.
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "VALUES ('f-1', " +
      ID() + ", 'root', 'a.txt', 1, '{}')");
  // The metadata service drops the tier's files, as its own work.
  metadata_.server().On(
      std::string(fakepeer::kMetadataForceDelete), [this](const fakepeer::Received&) {
        (void)DB().db().Exec("DELETE FROM core_metadata_journal WHERE source = " + ID());
        return fakepeer::Reply{};
      });
  // The last value is 2^32 + 1, which would turn into 1 if it were cut to 32 bits, and could then
  // name a real tier. All three must be refused even though the body asks for a forced delete.
  for (const std::string bad : {"abc", "", "4294967297"}) {
    restclient::Reply reply = Post("/api/v1/policy/tiers/delete",
                                   R"({"id":")" + bad + R"(","ForceDelete":true})", "executeadmin");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("ErrUnknownClTier"), std::string::npos) << reply.body;
  }
  // Without the force member the delete is refused and the row must survive, which the lookup
  // below confirms before the forced attempt.
  restclient::Reply refused =
      Post("/api/v1/policy/tiers/delete", R"({"id":")" + ID() + R"("})", "executeadmin");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("ErrClTierInUse"), std::string::npos) << refused.body;
  EXPECT_TRUE(wyrsql::FindByIDInTiersJournal(DB(), tier_).ok());

  ExpectEmptyOK(Post("/api/v1/policy/tiers/delete",
                     R"({"id":")" + ID() + R"(","forceDelete":true})", "executeadmin"));
  EXPECT_FALSE(wyrsql::FindByIDInTiersJournal(DB(), tier_).ok());
}

TEST_F(TierChangesTest, ConvertYBRToQOR) {
  const qalmsg::TierIDT ybr = AddTier("vol-y", "2026-02-01 00:00:00", "SV:");
  std::vector<std::string> jobs;
  // The fake's handler and the test body both use the list of jobs, so both take this mutex.
  std::mutex mu;
  agent_.server().On(std::string(fakepeer::kYBRMigration), [&](const fakepeer::Received& r) {
    std::lock_guard lock(mu);
    jobs.push_back(r.body);
    return fakepeer::Reply{};
  });
  const std::string body = R"({"id":")" + std::to_string(ybr) + R"(","policyId":")" +
                           std::to_string(policy_) + R"(","schedule":)" + kDailyIn + "}";
  const std::string path = "/api/v1/policy/tiers/ybr_to_qormigration";

  // Nothing sent without a completed run: no "Completed".
  restclient::Reply none = Post(path, body);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.Header("Content-Type"), kJSON);
  EXPECT_EQ(none.body,
            R"({"error":{"code":"ErrInternalError","message":"Error migrating data from ybr to )"
            R"(cloud tier: )" +
                std::to_string(ybr) + R"(. No completed jobs found.","detail":""}})" + "\n");

  // A run with status "completed" for this tier is the only thing that changes between the two
  // requests, so it is what turns the 500 into a success.
  qalmsg::DbRunHistory run;
  run.Instance = 1;
  run.ClTierID = ybr;
  run.StartTime = wyrtime::Date(2027, 1, 1, 0, 0, 0, 0, wyrtime::Zone::UTC());
  run.Status = "completed";
  run.TriggerSource = "manual";
  run.PolicyID = policy_;
  ASSERT_TRUE(wyrsql::AddToRunHistoryJournal(DB(), run).ok());
  restclient::Reply done = Post(path, body);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.Header("Content-Type"), kJSON);
  EXPECT_EQ(done.body, "{\"status\":\"Completed\"}\n");
  {
    // The inner block releases the lock before the requests that follow. The handler takes the
    // same mutex, so holding it across a request that reaches the agent would block both sides.
    std::lock_guard lock(mu);
    // Two conversions have been posted by now, but only the one with a completed run may have
    // reached the agent.
    ASSERT_EQ(jobs.size(), 1u);
    // The schedule travels to the agent as a JSON string and not as an object, so the text
    // searched for has its inner quotes escaped.
    const std::string quoted = jsoncodec::Encode(std::string(kDailyText));
    EXPECT_NE(jobs[0].find(quoted), std::string::npos) << jobs[0];
  }

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // In the first case both IDs are bad and the tier's error must win. The second policy ID is one
  // above the largest signed 32-bit number. The third shows that schedule types are
  // case-sensitive.
  const std::vector<Case> cases = {
      // The tier id is converted first.
      {R"({"id":"x","policyId":"y"})", 500, "ErrUnknownClTier"},
      {R"({"id":"1","policyId":"2147483648"})", 500, "ErrUnknownPolicy"},
      {R"({"id":"1","policyId":"1","schedule":{"type":"Daily"}})", 400, "ErrInvalidInputFormat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    restclient::Reply reply = Post(path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.substr(0, 19 + c.code.size()), R"({"error":{"code":")" + c.code + "\"")
        << reply.body;
  }
  std::lock_guard lock(mu);
  // The count is still one, so none of the refused requests was passed on to the agent.
  EXPECT_EQ(jobs.size(), 1u);
}

// The creation's world: the agent notes each tier request it gets.
class TierCreateTest : public TierChangesTest {
 protected:
  void SetUp() override {
    TierChangesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaces the tier handler of the base fixture with one that gives the same answer but also
    // records the request bodies.
    Reply(R"({"volumeExists":true,"secVolName":""})");
  }
  // The agent's answer to every tier request from now on.
  void Reply(std::string json, int status = 200) {
    // The answer is captured by value because the handler runs long after this call has returned.
    // Bodies already recorded are kept when the answer is changed, so a test sees the requests of
    // all its phases.
    agent_.server().On(std::string(fakepeer::kTiers),
                       [this, json, status](const fakepeer::Received& r) {
                         std::lock_guard lock(mu_);
                         asked_.push_back(r.body);
                         fakepeer::Reply reply = fakepeer::Reply::Json(json);
                         reply.status = status;
                         return reply;
                       });
  }
  std::vector<std::string> Asked() {
    // Returns a copy made under the lock, so the caller can look through it while the fake goes on
    // recording.
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string Body(const std::string& volume, const std::string& more = "") const {
    // The text in `more` lands before the closing brace and must start with a comma. Several tests
    // cut or swap parts of this body by exact text and length, so its spelling and spacing matter
    // to them.
    return R"({"agentName":"agent<1","primaryVolume":")" + volume +
           R"(","secondaryVolume":"sec-x","cloudAccountId":")" + std::to_string(account_) +
           R"(","bucketname":"bucket","region":"r1","policyId":")" + std::to_string(policy_) +
           R"(","schedule":{"type":"daily","starttime":"60"})" + more + "}";
  }
  static constexpr char kAdd[] = "/api/v1/policy/tiers/add";

  std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST_F(TierCreateTest, CreatesOrAnswersThatTheVolumeIsMissing) {
  restclient::Reply made = Post(kAdd, Body("vol-n"), "executeadmin");
  // The row is looked up before the answer is checked, because the expected body contains the ID
  // that the database assigned.
  auto row = wyrsql::FindByTierInTiersJournal(DB(), kAgentID, "vol-n");
  ASSERT_TRUE(row.ok()) << made.body;
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.Header("Content-Type"), kJSON);
  EXPECT_EQ(made.body, R"({"volumeExists":true,"id":")" + std::to_string(row->ID) + "\"}\n");
  EXPECT_FALSE(row->IsRecall);

  Reply(R"({"volumeExists":false,"secVolName":""})");
  restclient::Reply missing = Post(kAdd, Body("vol-m"), "executeadmin");
  // A missing volume is not an error: the answer is still 200, with an empty ID, and no row may be
  // left behind.
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.Header("Content-Type"), kJSON);
  EXPECT_EQ(missing.body, "{\"volumeExists\":false,\"id\":\"\"}\n");
  EXPECT_FALSE(wyrsql::FindByTierInTiersJournal(DB(), kAgentID, "vol-m").ok());
  // Neither the successful creation nor the missing volume may lead to an untier request.
  for (const std::string& b : Asked()) EXPECT_EQ(b.find(R"("delete":true)"), std::string::npos);
}

// Only a creation the agent was asked for is cleaned up at the agent.
TEST_F(TierCreateTest, CleanUpOnlyAfterTheAgentWasAsked) {
  const std::string before = Row();
  // An existing tier's volume, refused for an unknown account and as a
  // duplicate: the live tier stays tiered.
  std::string unknownAccount = Body("vol-a");
  unknownAccount.replace(unknownAccount.find(std::to_string(account_) + "\""),
                         std::to_string(account_).size(), "999");
  for (const std::string& body : {unknownAccount, Body("vol-a")}) {
    SCOPED_TRACE(body);
    restclient::Reply reply = Post(kAdd, body, "executeadmin");
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_TRUE(Asked().empty());
    EXPECT_EQ(Row(), before);
  }
  // The agent fails the creation: one untier of the primary and shadow
  // volume, before the answer.
  auto master = wyrsql::AddToPoliciesJournalTx(
      DB(), nullptr, {0, std::string(wyrsql::kMasterPolicyName), "d", 1, "{}", 0, 1});
  ASSERT_TRUE(master.ok());
  Reply(R"({"error":"disk full"})", 500);
  std::string ybr = Body("vol-f", R"(,"shadowvolume":"SV:")");
  // Cuts out the whole policy member: 14 characters for the comma, the name, the colon and the
  // quotes, plus the digits, so 15 for a one-digit ID. With a different policy the YBR tier would
  // be refused before the agent is asked.
  ybr.replace(ybr.find(R"(,"policyId":")"), 14 + std::to_string(policy_).size(), "");
  restclient::Reply failed = Post(kAdd, ybr, "executeadmin");
  EXPECT_NE(failed.status, 200);
  const std::vector<std::string> asked = Asked();
  // The first request is the creation that fails and the second is the clean-up. The order
  // matters, since the checks below look only at the second one.
  ASSERT_EQ(asked.size(), 2u) << failed.body;
  EXPECT_NE(asked[1].find(R"("primary":"vol-f")"), std::string::npos) << asked[1];
  EXPECT_NE(asked[1].find(R"("ShadowVolume":"SV:")"), std::string::npos) << asked[1];
  EXPECT_NE(asked[1].find(R"("delete":true)"), std::string::npos) << asked[1];
  EXPECT_FALSE(wyrsql::FindByTierInTiersJournal(DB(), kAgentID, "vol-f").ok());
}

TEST_F(TierCreateTest, YBRTierGetsTheGlobalFilesPolicy) {
  // Body names the seeded policy, which is not the master policy, so adding a shadow volume to it
  // is enough to have the request refused. The agent must not hear of it.
  restclient::Reply refused = Post(kAdd, Body("vol-y", R"(,"shadowvolume":"SV:")"), "executeadmin");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"ErrInternalError","message":"An internal error occurred",)"
            R"("detail":"A different policy is attached to the ybr create tier request"}})"
            "\n");
  EXPECT_TRUE(Asked().empty());

  // The master policy has to exist before the second attempt, because that request names no policy
  // and the new row is expected to end up with this one.
  auto master = wyrsql::AddToPoliciesJournalTx(
      DB(), nullptr, {0, std::string(wyrsql::kMasterPolicyName), "d", 1, "{}", 0, 1});
  ASSERT_TRUE(master.ok());
  std::string ybr = Body("vol-y", R"(,"shadowvolume":"SV:")");
  ybr.replace(ybr.find(R"(,"policyId":")"), 14 + std::to_string(policy_).size(), "");
  restclient::Reply made = Post(kAdd, ybr, "executeadmin");
  EXPECT_EQ(made.status, 200) << made.body;
  auto row = wyrsql::FindByTierInTiersJournal(DB(), kAgentID, "vol-y");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->PolicyID, master->PolicyID);
  EXPECT_EQ(row->ShadowVolume, "SV:");
}

TEST_F(TierCreateTest, ScheduleTypeOutsideTheFiveIsRefused) {
  std::string body = Body("vol-n");
  // Only the capital letter changes, so the type is refused for its case alone. The 7 counts the
  // word with its quotes.
  body.replace(body.find(R"("daily")"), 7, R"("Daily")");
  restclient::Reply reply = Post(kAdd, body, "executeadmin");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("ErrInvalidInputFormat"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("Daily"), std::string::npos) << reply.body;
  EXPECT_TRUE(Asked().empty());
}

// The store's test support, held by a handler test instead of being one.
struct Store : qzk::test::StoreTest {
  // GoogleTest declares TestBody as pure virtual, so an empty override is needed before this type
  // can be created as a plain member. The using lines below make the inherited names callable from
  // another fixture.
  void TestBody() override {}
  using StoreTest::AdminGet;
  using StoreTest::Cfg;
  using StoreTest::SetUp;
  using StoreTest::TearDown;
};

class TierSuffixTest : public TierCreateTest {
 protected:
  void SetUp() override {
    TierCreateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_.SetUp();
    // The skip and failure checks report on the running test as a whole, so they also see what
    // happened inside store_.SetUp(). The flag keeps that result for TearDown.
    ready_ = !IsSkipped() && !HasFatalFailure();
  }
  void TearDown() override {
    // The store is taken down only if it was set up completely, and before the base fixture, in
    // the reverse of the order of setup.
    if (ready_) store_.TearDown();
    TierCreateTest::TearDown();
  }
  Store store_;
  bool ready_ = false;
};

TEST_F(TierSuffixTest, TheStoreGivesTheSuffixOnlyWhenNeitherNameIsGiven) {
  // "suffix" given: the store is not read, so its parameter is not created.
  std::string given = Body("vol-s");
  // The replaced text, "secondaryVolume":"sec-x", is 25 characters long with its quotes. Swapping
  // it for another member, here and in the second body, keeps the commas around it valid.
  given.replace(given.find(R"("secondaryVolume":"sec-x")"), 25, R"("suffix":"_S")");
  EXPECT_EQ(Post(kAdd, given, "executeadmin").status, 200);
  EXPECT_EQ(store_.AdminGet(store_.Cfg("/cbvprefix")), std::nullopt);
  std::string neither = Body("vol-t");
  neither.replace(neither.find(R"("secondaryVolume":"sec-x")"), 25, R"("region2":"")");
  EXPECT_EQ(Post(kAdd, neither, "executeadmin").status, 200);
  const std::vector<std::string> asked = Asked();
  // One request per creation, in the order posted: the first must carry the caller's suffix and
  // the second the "_CBV" that comes from the store.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find(R"("suffix":"_S")"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find(R"("suffix":"_CBV")"), std::string::npos) << asked[1];
}

}  // namespace
}  // namespace prest
