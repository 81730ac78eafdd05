/*
 * Runs DeleteTier against a test database and fake metadata and agent servers, then checks both
 * what was requested and what is left. A full tier gets a row, a run, a scheduler entry and
 * optionally watched files, so each place a deletion must reach can be counted. The fake metadata
 * service deletes journal rows when asked, as later steps would otherwise see a tier that still
 * has its metadata. The cases cover the refusal, full removal, an unknown tier and a failure at
 * each request.
 */
#include "microservices/common/policy/tierdelete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/policy/qor2agent/tiers.h"
#include "microservices/common/policy/testing.h"

namespace policy {
namespace {

using test::Describe;

constexpr char kDaily[] = R"({"type":"daily","starttime":"57600","duration":"30"})";

// In the order DeleteTier sends them. A run that fails at the second request is expected to show
// exactly the first two.
const std::vector<std::string> kEveryRequest = {"metadata /api/v1/metadata/forcedelete",
                                                "agent /api/v1/removecbv",
                                                "agent /api/v1/tiers delete"};

class TierDeleteTest : public test::TierWorldTest {
 protected:
  // The base set-up may skip or fail the test; the metadata handler is then not installed.
  void SetUp() override {
    TierWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ForgetMetadata(metadata_);
  }
  // The metadata service removes the tier's entries, as it does.
  void ForgetMetadata(fakepeer::FakeMetadataService& service) {
    // The handler deletes the journal rows of the tier named in the request body. A body that does
    // not decode deletes nothing, which leaves the rows behind for the test to trip over.
    Answer(service.server(), "metadata", fakepeer::kMetadataForceDelete, fakepeer::Reply{},
           [this](const fakepeer::Received& r) {
             pol2metadata::ForceDeleteObjectsInput in;
             if (jsoncodec::Decode(r.body, in) != nullptr) return;
             (void)db_.db().Exec("DELETE FROM core_metadata_journal WHERE source = ?",
                                 static_cast<std::int64_t>(in.TierId));
           });
  }
  // A tier with a scheduler entry, a run and `watched` watched files (each
  // a migrated file) in the metadata journal.
  qalmsg::TierIDT AddFullTier(int watched, const std::string& shadow = "") {
    const qalmsg::TierIDT t = AddTier(kDaily);
    const std::string id = std::to_string(t);
    Exec("UPDATE policy_tiers SET shadowvolume = '" + shadow + "' WHERE id = " + id);
    engine_->tierScheduler().AddNewSchedule(t, test::Now(), test::Now());
    qalmsg::DbRunHistory run;
    run.Instance = 1;
    run.ClTierID = t;
    run.StartTime = test::Now();
    run.Status = "completed";
    run.PolicyID = policy_;
    EXPECT_TRUE(wyrsql::AddToRunHistoryJournal(db_, run).ok());
    // With no watched files the tier holds no data. Otherwise seq_1_to_N is a MariaDB sequence
    // table giving the numbers 1 to N, so a single statement inserts all the rows: tier 7 with 3
    // files gets w-7-1, w-7-2 and w-7-3.
    if (watched > 0) {
      const std::string seq = "seq_1_to_" + std::to_string(watched);
      Exec(
          "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
          "SELECT CONCAT('w-" +
          id + "-', seq), " + id + ", 'root', 'f', 1, '{}' FROM " + seq);
      Exec("INSERT INTO file_status_monitor SELECT CONCAT('w-" + id + "-', seq), now() FROM " +
           seq);
    }
    return t;
  }
  std::int64_t Count(const std::string& sql) {
    // Starting at -1 keeps a failed query from passing as a count of zero.
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow(sql).Scan(&n), nullptr) << sql;
    return n;
  }
  std::int64_t Runs(qalmsg::TierIDT t) {
    return Count("SELECT COUNT(*) FROM policy_runhistory WHERE cloudtierid = " + std::to_string(t));
  }
  // The dash before the percent sign ends the tier id, so tier 1 does not also count the files of
  // tier 12.
  std::int64_t Watched(qalmsg::TierIDT t) {
    return Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid LIKE 'w-" +
                 std::to_string(t) + "-%'");
  }
  std::size_t Entries(qalmsg::TierIDT t) {
    std::size_t n = 0;
    // The comparison adds 1 for a job of this tier and 0 for another.
    for (const auto& j : engine_->tierScheduler().Jobs()) n += j.clTierID == t;
    return n;
  }
};

// The refusal comes before the first write and the first request, so the row, the three watch rows
// and the entry must all be as they were.
TEST_F(TierDeleteTest, ATierWithDataNeedsForceOrFinal) {
  const qalmsg::TierIDT t = AddFullTier(3);
  const std::string before = Row(t);
  EXPECT_EQ(Describe(DeleteTier(*engine_, t, false, false)),
            "ErrClTierInUse|Tier is in use, can't delete");
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Row(t), before);
  EXPECT_EQ(Watched(t), 3);
  EXPECT_EQ(Entries(t), 1u);
  EXPECT_EQ(InUse(), 0);
}

TEST_F(TierDeleteTest, RemovesTheTierEverywhere) {
  struct Case {
    const char* name;
    int watched;  // files of the tier (0: the tier holds no data)
    bool force, final;
    const char* shadow;
  };
  const std::vector<Case> cases = {
      {"forced, with more watch rows than one batch", 2500, true, false, ""},
      {"final", 1, false, true, "SV:"},
      {"holding no data", 0, false, false, ""},
  };
  // A second full tier stays in place through all cases, to show that each deletion is limited to
  // its own tier.
  const qalmsg::TierIDT bystander = AddFullTier(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The records are cleared for each case, so the first metadata request and the last agent
    // request read below belong to this tier.
    ClearCalls();
    agent_.server().ClearRecords();
    metadata_.server().ClearRecords();
    const qalmsg::TierIDT t = AddFullTier(c.watched, c.shadow);
    // Read before the deletion, because the untier request is compared with the stored primary
    // volume after the row is gone.
    auto row = wyrsql::FindByIDInTiersJournal(db_, t);
    ASSERT_TRUE(row.ok());
    ASSERT_EQ(Describe(DeleteTier(*engine_, t, c.force, c.final)), "ok");
    EXPECT_EQ(Calls(), kEveryRequest);
    EXPECT_EQ(metadata_.server().Requests().at(0).body, R"({"tierid":)" + std::to_string(t) + "}");
    qor2agent::Qor2AgentTierOperationReqT untier;
    ASSERT_EQ(jsoncodec::Decode(agent_.server().Requests().back().body, untier), nullptr);
    EXPECT_EQ(untier.Primary, row->PrimaryVolume);
    EXPECT_EQ(untier.ShadowVolume, c.shadow);
    EXPECT_EQ(Row(t), "ErrUnknownClTier|Queried tier not found in QOR");
    EXPECT_EQ(Runs(t), 0);
    EXPECT_EQ(Watched(t), 0);
    EXPECT_EQ(Entries(t), 0u);
  }
  EXPECT_EQ(Runs(bystander), 1);
  EXPECT_EQ(Watched(bystander), 2);
  EXPECT_EQ(Entries(bystander), 1u);
}

// Tier 999 holds no data, so it passes the in-use check without a flag. The metadata request
// succeeds and the lookup of the tier then fails, which leaves one request and none to the agent.
TEST_F(TierDeleteTest, AnUnknownTierFailsAfterTheMetadataRequest) {
  EXPECT_EQ(Describe(DeleteTier(*engine_, 999, false, false)),
            "ErrUnknownClTier|Queried tier not found in QOR");
  EXPECT_EQ(Calls(), (std::vector<std::string>{kEveryRequest[0]}));
  EXPECT_EQ(InUse(), 0);
}

TEST_F(TierDeleteTest, AFailedStepKeepsWhatFollowsIt) {
  // One tier serves all three cases, since each failure leaves its row, run and entry. It is
  // deleted only by the last call of the test.
  const qalmsg::TierIDT t = AddFullTier(1);
  struct Case {
    const char* name;
    fakepeer::Server* server;
    std::string who;
    std::string_view path;
    std::size_t calls;  // of kEveryRequest, the failing one included
  };
  const std::vector<Case> cases = {
      {"metadata", &metadata_.server(), "metadata", fakepeer::kMetadataForceDelete, 1},
      {"cbv removal", &agent_.server(), "agent", fakepeer::kRemoveCBV, 2},
      {"untier", &agent_.server(), "agent", fakepeer::kTiers, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCalls();
    Answer(*c.server, c.who, c.path, fakepeer::Reply::Json("busy", 503));
    // Forced, so the result does not depend on whether the metadata from an earlier pass is still
    // there.
    auto err = DeleteTier(*engine_, t, true, false);
    ASSERT_NE(wyrerr::AsPeer(err), nullptr) << Describe(err);
    EXPECT_EQ(wyrerr::AsPeer(err)->GetHTTPError(), 503);
    EXPECT_EQ(Calls(),
              std::vector<std::string>(kEveryRequest.begin(), kEveryRequest.begin() + c.calls));
    // The row, its runs and its entry stay; the watch rows are gone.
    EXPECT_NE(Row(t), "ErrUnknownClTier|Queried tier not found in QOR");
    EXPECT_EQ(Runs(t), 1);
    EXPECT_EQ(Entries(t), 1u);
    EXPECT_EQ(Watched(t), 0);
    EXPECT_EQ(InUse(), 0);
    // A plain reply takes the place of the failing one. For the metadata service that also
    // replaces the handler that deletes the journal rows, so it is installed again.
    Answer(*c.server, c.who, c.path, fakepeer::Reply{});
    if (c.server == &metadata_.server()) ForgetMetadata(metadata_);
  }
  // Once the peers answer again, a repeat makes every request again.
  ClearCalls();
  ASSERT_EQ(Describe(DeleteTier(*engine_, t, true, false)), "ok");
  EXPECT_EQ(Calls(), kEveryRequest);
  EXPECT_EQ(Entries(t), 0u);
}

}  // namespace
}  // namespace policy
