/*
 * Runs tier creation and orphan clean-up against a test database and fake agent and data-service
 * peers. Each test prepares the peers' answers, calls the function, and then compares what could
 * have changed: the rows, the scheduler's jobs, the notices and the list of peer calls. The
 * "asked" flag is checked along with the outcome, because a caller decides by it whether to untier
 * the volume. Failures are grouped by how far the creation got: before the insert, at the insert,
 * and after the agent was asked.
 */
#include "microservices/common/policy/tiercreate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/qor2agent/tiers.h"
#include "microservices/common/policy/testing.h"
#include "microservices/common/schedule/schedule.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;

// The start is in seconds after local midnight, 57600 / 3600 = 16:00, and the duration is in
// minutes.
constexpr char kDaily[] = R"({"type":"daily","starttime":"57600","duration":"30"})";
// These two are entries as Calls() lists them, the peer's label followed by the path. A deletion
// at the agent has " delete" added, so it cannot be mistaken for kCreate.
const std::string kValidate = "data " + std::string(fakepeer::kDataValidateResrcName);
const std::string kCreate = "agent " + std::string(fakepeer::kTiers);

// To the second: the row's columns hold whole seconds.
std::string Text(const wyrtime::Time& t) { return t.UTC().Format("2006-01-02 15:04:05"); }

// Adds a valid creation request and the checks for an untouched state to the shared tier world.
// Tests change single fields of Request(), so a refusal can be put down to the field that was
// changed.
class TierCreateTest : public test::TierWorldTest {
 protected:
  qalmsg::CreateTierRequestT Request(const std::string& volume = "P1") {
    qalmsg::CreateTierRequestT r;
    // Upper case here, while the stored row and the error texts show the same id in lower case, so
    // the lookup has to work across the two spellings.
    r.AgentID = "8C5E1D1E-5A5B-4C1E-9A51-0C3D2A1B4F10";
    r.PrimaryVolume = volume;
    // Only a suffix is given and SecondaryVolume stays empty, which leaves the full name to the
    // agent's answer.
    r.SecondaryNameSuffix = "_CBV";
    r.CloudAccountID = std::to_string(account_);
    r.CloudStorageResrcName = "bkt";
    r.Region = "r2";
    r.PolicyID = std::to_string(policy_);
    r.Schedule = kDaily;
    return r;
  }
  std::int64_t Tiers() {
    // Starts at -1, so a query that fails cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow("SELECT COUNT(*) FROM policy_tiers").Scan(&n), nullptr);
    return n;
  }
  // Nothing of the failed creation is left behind.
  void ExpectNothingStored() {
    EXPECT_EQ(Tiers(), 0);
    EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
    EXPECT_TRUE(Notices().empty());
    EXPECT_EQ(InUse(), 0);
  }
};

TEST_F(TierCreateTest, ADailyTier) {
  Answer(agent_.server(), "agent", fakepeer::kTiers,
         fakepeer::Reply::Json(R"({"volumeExists":true,"secVolName":"P1_CBV"})"));
  bool asked = false;
  // Follows one successful creation through all it touches: the agent's request, the row, the
  // scheduler and the notice.
  auto got = AddNewTier(*engine_, Request(), &asked);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_TRUE(got->VolumeExists);
  EXPECT_NE(got->TierID, 0u);
  EXPECT_TRUE(asked);
  // The order counts: the bucket is validated before the agent is asked to build anything.
  EXPECT_EQ(Calls(), (std::vector<std::string>{kValidate, kCreate}));
  EXPECT_EQ(Validations(), std::vector<std::string>{std::to_string(account_) + " acct-1 bkt r2"});
  qor2agent::Qor2AgentTierOperationReqT sent;
  // Decoded and encoded again, so the comparison covers every field the type encodes without
  // depending on how the body was laid out when sent.
  ASSERT_EQ(jsoncodec::Decode(agent_.server().Requests().back().body, sent), nullptr);
  EXPECT_EQ(jsoncodec::Encode(sent),
            R"({"primary":"P1","secondary":"","suffix":"_CBV","ShadowVolume":"","delete":false})");

  auto row = wyrsql::FindByIDInTiersJournal(db_, got->TierID);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->AgentID, "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10");
  EXPECT_EQ(row->SecondaryVolume, "P1_CBV");  // the agent's name
  EXPECT_EQ(row->Active, 1);
  EXPECT_EQ(row->Schedule, kDaily);
  // 16:00 in Berlin on 2027-03-10.
  EXPECT_EQ(Text(row->NextRun), "2027-03-10 15:00:00");
  // The stop is the start plus the schedule's 30 minutes.
  EXPECT_EQ(Text(row->NextStopRun), "2027-03-10 15:30:00");
  auto jobs = engine_->tierScheduler().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The entry carries the stored tier's id and the same two times as the row, so the scheduler and
  // the database agree.
  EXPECT_EQ(jobs[0].clTierID, got->TierID);
  EXPECT_EQ(Text(jobs[0].nextTriggerTime), "2027-03-10 15:00:00");
  EXPECT_EQ(Text(jobs[0].nextStopTime), "2027-03-10 15:30:00");
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(jsoncodec::Encode(notices[0]), R"({"isAdd":true,"cloudAccountId":)" +
                                               std::to_string(account_) + R"(,"tierId":)" +
                                               std::to_string(got->TierID) + "}");
}

TEST_F(TierCreateTest, ATierWithoutScheduleGetsNoEntry) {
  auto req = Request();
  req.Schedule = R"({"type":"none"})";
  // The same name the agent answers below, so the row needs no second write for it.
  req.SecondaryVolume = "S1";
  Answer(agent_.server(), "agent", fakepeer::kTiers,
         fakepeer::Reply::Json(R"({"volumeExists":true,"secVolName":"S1"})"));
  // Leaves out the flag, which covers the call with a null pointer.
  auto got = AddNewTier(*engine_, req);
  ASSERT_THAT(got, wyrtest::IsOk());
  auto row = wyrsql::FindByIDInTiersJournal(db_, got->TierID);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->SecondaryVolume, "S1");
  // A schedule of type "none" still gives a start and a stop; both are the noTime() mark, compared
  // as text to the second.
  EXPECT_EQ(Text(row->NextRun), Text(schedule::noTime()));
  EXPECT_EQ(Text(row->NextStopRun), Text(schedule::noTime()));
  EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
  // The notice does not depend on the schedule: it goes out although there is no scheduler entry.
  EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(TierCreateTest, AVolumeTheAgentLacksLeavesNothing) {
  // The answer names a secondary volume as well, which must be ignored once the volume is reported
  // missing.
  Answer(agent_.server(), "agent", fakepeer::kTiers,
         fakepeer::Reply::Json(R"({"volumeExists":false,"secVolName":"X"})"));
  bool asked = false;
  auto got = AddNewTier(*engine_, Request(), &asked);
  // A missing volume is no error, so the caller has to look at VolumeExists and not just at ok().
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_FALSE(got->VolumeExists);
  EXPECT_EQ(got->TierID, 0u);
  EXPECT_TRUE(asked);
  ExpectNothingStored();
}

// Refusals before the transaction: nothing written, the agent never asked.
TEST_F(TierCreateTest, RefusalsBeforeTheInsert) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(qalmsg::CreateTierRequestT&);
    const char* want;
    bool validated;  // the data service was asked
  };
  // Only the encryption case has the data service asked, because that check comes after the bucket
  // validation; the other four fail earlier, at the conversion or at one of the lookups.
  const std::vector<Case> cases = {
      {"17-byte volume", [](auto& r) { r.PrimaryVolume = std::string(17, 'v'); },
       "ErrVolumeNameTooBig|Primary volume name too big to fit: Name: vvvvvvvvvvvvvvvvv", false},
      {"unknown agent", [](auto& r) { r.AgentID = "00000000-0000-4000-8000-000000000000"; },
       "ErrUnknownAgent|Queried agent not found in WYR", false},
      {"unknown account", [](auto& r) { r.CloudAccountID = "999"; },
       "ErrUnknownClAccount|Queried cloud account not found in WYR", false},
      {"unknown policy", [](auto& r) { r.PolicyID = "999"; },
       "ErrUnknownPolicy|Queried policy not found in WYR", false},
      {"encryption without a policy", [](auto& r) { r.Encryption = "1"; },
       "ErrEncryptPolicyNotFound|Encryption policy should be configured prior to enabling "
       "encryption for any tier",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls pile up over the loop, so each case starts from an empty list.
    ClearCalls();
    auto req = Request();
    c.change(req);
    // Starts true, so the check below proves that the function itself resets the flag on an early
    // refusal.
    bool asked = true;
    EXPECT_EQ(Describe(AddNewTier(*engine_, req, &asked).err()), c.want);
    EXPECT_FALSE(asked);
    EXPECT_EQ(Calls(),
              c.validated ? std::vector<std::string>{kValidate} : std::vector<std::string>{});
    EXPECT_EQ(Tiers(), 0);
    EXPECT_EQ(InUse(), 0);
  }
  // The data service's refusal as it answered.
  ClearCalls();
  Answer(data_.server(), "data", fakepeer::kDataValidateResrcName,
         fakepeer::Reply::Json("bucket unknown", 404));
  auto err = AddNewTier(*engine_, Request()).err();
  // The following line uses the peer error, so a result of another kind has to end the test here.
  ASSERT_NE(wyrerr::AsPeer(err), nullptr) << Describe(err);
  EXPECT_EQ(wyrerr::AsPeer(err)->GetHTTPError(), 404);
  EXPECT_EQ(Calls(), std::vector<std::string>{kValidate});
  ExpectNothingStored();
}

TEST_F(TierCreateTest, EncryptionWithAPolicyStored) {
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_EQ(wyrsql::UpdateEncryptPolicyTr(db_, 1, 1, 256, 10, *tx), nullptr);
  // Committed before the call, because AddNewTier looks for the policy ahead of its own
  // transaction.
  ASSERT_EQ(tx->Commit(), nullptr);
  auto req = Request();
  // The request carries the setting as text and the row as a number. Without the policy stored
  // above this same request is refused.
  req.Encryption = "1";
  auto got = AddNewTier(*engine_, req);
  ASSERT_THAT(got, wyrtest::IsOk());
  auto row = wyrsql::FindByIDInTiersJournal(db_, got->TierID);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Encryption, 1);
}

// A stored pair is refused by the insert: the agent is not asked, so the
// caller must not untier the live tier's volume.
TEST_F(TierCreateTest, ADuplicatePairNeverReachesTheAgent) {
  // Takes the pair that the request below asks for again. The request is otherwise valid, so it
  // passes all earlier checks and reaches the insert.
  const qalmsg::TierIDT live = AddTier(kDaily);  // agent-1, vol-1
  bool asked = true;
  EXPECT_EQ(Describe(AddNewTier(*engine_, Request("vol-1"), &asked).err()),
            "ErrDuplicateClTier|Tier exists with same agent:volume pair, Agent: "
            "\"8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10\", PRI: vol-1");
  EXPECT_FALSE(asked);
  // The bucket was validated, as that precedes the insert, but no call to the agent follows.
  EXPECT_EQ(Calls(), std::vector<std::string>{kValidate});
  EXPECT_EQ(Tiers(), 1);
  // The live tier must survive the refused attempt, row included.
  EXPECT_NE(Row(live), "");
  EXPECT_EQ(InUse(), 0);
}

TEST_F(TierCreateTest, TwoCreationsOfOnePairMakeOneTier) {
  // The first holds its transaction while the agent answers.
  Answer(agent_.server(), "agent", fakepeer::kTiers, [] {
    // The empty secondary name equals the one stored from the request, so no rename follows.
    auto r = fakepeer::Reply::Json(R"({"volumeExists":true,"secVolName":""})");
    // Keeps the winner's transaction open for 300 ms, time for the other thread to arrive at its
    // insert while the pair is not yet committed.
    r.delay = std::chrono::milliseconds(300);
    return r;
  }());
  struct Outcome {
    wyrerr::Result<qalmsg::CreateTierResponseT> got;
    bool asked;
  };
  auto create = [this] {
    // One flag for each run, returned with its result, so the two threads do not write to the same
    // variable.
    bool asked = false;
    auto got = AddNewTier(*engine_, Request(), &asked);
    return Outcome{std::move(got), asked};
  };
  // The async policy forces real threads. With the default one both runs could be put off until
  // get() and follow one another.
  auto a = std::async(std::launch::async, create);
  auto b = std::async(std::launch::async, create);
  Outcome ra = a.get();
  Outcome rb = b.get();
  // Unequal means that exactly one succeeded; which of them is left to chance, so the winner is
  // picked afterwards.
  ASSERT_NE(ra.got.ok(), rb.got.ok()) << Describe(ra.got.err()) << " / " << Describe(rb.got.err());
  const Outcome& won = ra.got.ok() ? ra : rb;
  const Outcome& lost = ra.got.ok() ? rb : ra;
  EXPECT_TRUE(won.asked);
  EXPECT_FALSE(lost.asked);
  EXPECT_EQ(wyrerr::AsErrorT(lost.got.err())->Code(), wyrerr::ErrDuplicateClTier);
  EXPECT_EQ(Tiers(), 1);
  EXPECT_EQ(engine_->tierScheduler().Jobs().size(), 1u);
  auto calls = Calls();
  // The threads may interleave in any order, so the list is sorted: two validations, but a single
  // creation at the agent.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{kCreate, kValidate, kValidate}));
  EXPECT_EQ(InUse(), 0);
}

// Once the request went out the agent may have made the tier: the row is
// rolled back and the caller is told to clean up.
TEST_F(TierCreateTest, AFailedAgentRequestRollsBack) {
  struct Case {
    const char* name;
    fakepeer::Reply reply;
  };
  // Four ways to fail after the request went out: an error status, an answer that comes too late,
  // a connection cut before the body, and a body that cannot be decoded.
  fakepeer::Reply refused = fakepeer::Reply::Json("volume busy", 500);
  fakepeer::Reply slow = fakepeer::Reply::Json(R"({"volumeExists":true})");
  slow.delay = std::chrono::milliseconds(2000);
  fakepeer::Reply killed;
  killed.drop_before_body = true;
  fakepeer::Reply garbled = fakepeer::Reply::Json("not json");
  const std::vector<Case> cases = {{"refusal", refused},
                                   {"time-out", slow},
                                   {"connection killed", killed},
                                   {"garbled answer", garbled}};
  // With a limit of 500 ms the reply delayed by 2000 ms is sure to time out, and the test need not
  // wait for the client's usual limit.
  qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::milliseconds(500)));
  // Each case creates the same pair, which works only because the one before was rolled back. A
  // row left over would turn the next case into a duplicate with the flag false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(agent_.server(), "agent", fakepeer::kTiers, c.reply);
    bool asked = false;
    auto got = AddNewTier(*engine_, Request(), &asked);
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(asked);
    EXPECT_EQ(Tiers(), 0);
    EXPECT_EQ(InUse(), 0);
  }
  EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
  EXPECT_TRUE(Notices().empty());
}

TEST_F(TierCreateTest, AnAgentThatCannotBeReachedWasNotAsked) {
  // Started only to obtain an address and then stopped, so a connection to it fails. The address
  // is copied while the server still runs.
  fakepeer::Server gone(fakepeer::Options{});
  const std::string host = gone.Host();
  gone.Stop();
  Exec("UPDATE policy_agents SET host = '" + host + "'");
  bool asked = true;
  auto got = AddNewTier(*engine_, Request(), &asked);
  // No connection means no request, so the agent cannot hold a tier and the flag is false, unlike
  // in the failures of the test above.
  EXPECT_EQ(wyrerr::AsErrorT(got.err())->Code(), wyrerr::ErrContactingAgentFailed)
      << Describe(got.err());
  EXPECT_FALSE(asked);
  ExpectNothingStored();
}

TEST_F(TierCreateTest, ANoticeThatCannotBeSentKeepsTheTier) {
  // The outage covers just the call. It ends before the first assertion, so a failing one cannot
  // leave the cluster down.
  cluster_.SetAllDown(true);
  auto got = AddNewTier(*engine_, Request());
  cluster_.SetAllDown(false);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_TRUE(got->VolumeExists);
  // The notice is sent after the commit, so its failure takes back neither the row nor the
  // scheduler entry.
  EXPECT_EQ(Tiers(), 1);
  EXPECT_EQ(engine_->tierScheduler().Jobs().size(), 1u);
}

TEST_F(TierCreateTest, AnOrphanIsUntieredAtItsAgent) {
  // This call finds the agent by its name, where creation uses the id.
  ASSERT_EQ(Describe(DeleteOrphanCloudTier(*engine_, "agent-1", "P:", "SV:")), "ok");
  ASSERT_EQ(Calls(), (std::vector<std::string>{"agent /api/v1/tiers delete"}));
  qor2agent::Qor2AgentTierOperationReqT req;
  ASSERT_EQ(jsoncodec::Decode(agent_.server().Requests().back().body, req), nullptr);
  // Both volume names reach the agent as given, the trailing colon included.
  EXPECT_EQ(req.Primary, "P:");
  EXPECT_EQ(req.ShadowVolume, "SV:");

  // An unknown name fails at the lookup and sends nothing, which the total at the end confirms.
  EXPECT_EQ(Describe(DeleteOrphanCloudTier(*engine_, "nobody", "P:", "")),
            "ErrUnknownAgent|Queried agent not found in WYR");
  Answer(agent_.server(), "agent", fakepeer::kTiers, fakepeer::Reply::Json("no", 500));
  auto err = DeleteOrphanCloudTier(*engine_, "agent-1", "P:", "");
  ASSERT_NE(wyrerr::AsPeer(err), nullptr) << Describe(err);
  // The agent's own refusal text reaches the caller through the returned error.
  EXPECT_EQ(wyrerr::AsPeer(err)->PeerError(), "no");
  // Two calls in all, the first deletion and the refused one.
  EXPECT_EQ(Calls().size(), 2u);
}

}  // namespace
}  // namespace policy
