/*
 * Tests of starting and stopping policy runs against a test database, a fake agent, a fake clock
 * and a mock message broker. The early tests call the functions directly and then compare four
 * places that must agree: the run's row, the tier's row, the scheduler entry and what the agent or
 * the event consumers received. The later ones drive the scheduler loop by moving the clock past a
 * due time and waiting for a pass to finish, so there the order is tiers, SchedulerStart, clock,
 * wait, check. Times are built with At(hour, minute, second, day), where the day defaults to 10
 * March 2027.
 */
#include "microservices/common/policy/runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/jobs.h"
#include "microservices/common/policy/schedulerstart.h"
#include "microservices/common/policy/testing.h"
#include "microservices/common/schedule/schedule.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using namespace std::chrono_literals;
using test::At;
using test::Describe;
using test::Now;

// Start at 36000 s after midnight, 10:00, and stop 60 minutes later, 11:00. The fixture's clock
// stands at 14:00 on the 10th unless a test sets it, so the start that follows is At(10, 0, 0, 11)
// and its stop At(11, 0, 0, 11), the two times most tests expect.
constexpr char kDaily10[] = R"({"type":"daily","starttime":"36000","duration":"60"})";

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value means the variable is unset for the scope, which lets a table of cases include
  // "not set" beside real values.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Leaves the variable unset; a value it had before the scope is not put back. The name is kept
  // as a pointer, so it must outlive the object, as a string literal does.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

class RunsTest : public test::RunDBTest {
 protected:
  // The tier with an entry in the scheduler, as the start-up gives it.
  qalmsg::TierIDT ScheduledTier(const std::string& schedule) {
    // AddTier writes only the row. The entry is added here from the row's own times, so that row
    // and entry agree before the call under test and a later difference comes from that call.
    qalmsg::TierIDT t = AddTier(schedule);
    engine_->tierScheduler().AddNewSchedule(t, Tier(t).NextRun, Tier(t).NextStopRun);
    return t;
  }
  // Returns a copy of the entry as it is now, so call it again after each step. A missing entry is
  // recorded with ADD_FAILURE, which does not end the test, because gtest's fatal checks cannot be
  // used in a function that returns a value.
  schedule::JobSchedule Entry(qalmsg::TierIDT t) {
    for (const auto& j : engine_->tierScheduler().Jobs()) {
      if (j.clTierID == t) return j;
    }
    ADD_FAILURE() << "no entry for tier " << t;
    return {};
  }
};

TEST_F(RunsTest, UnknownTierAndIntegrityToolRefuse) {
  // Describe gives "code|message" for the project's own errors. An error that carries an agent's
  // reply comes out as the bare reply body, as "agent busy" does in the stop test below.
  EXPECT_EQ(Describe(ProcessPolicy(*engine_, 4242, false).err()),
            "ErrUnknownClTier|Queried tier not found in QOR");
  const qalmsg::TierIDT idle = AddTier(kDaily10), busy = AddTier(kDaily10);
  AddRun(busy);
  ASSERT_EQ(wyrsql::AddToIntegrityRunHistoryJournal(db_, "Running"), nullptr);
  // Refused even where the tier's active run would be the answer.
  for (qalmsg::TierIDT t : {idle, busy}) {
    for (bool scheduled : {false, true}) {
      EXPECT_EQ(Describe(ProcessPolicy(*engine_, t, scheduled).err()),
                "ErrContactingPolicyFailed|qorintegrity tool is running");
    }
  }
  EXPECT_EQ(RunCount(idle), 0);
  EXPECT_TRUE(agent().Requests().empty());
  EXPECT_TRUE(Tier(busy).NextRun.Equal(Tier(idle).NextRun));  // not moved
}

// Both kinds of start answer with the active run's id and "exists", and neither records a run,
// publishes an event or asks the agent. They differ in the schedule: the manual start leaves the
// next start as it was, while the scheduled one moves row and entry to tomorrow 10:00. Without
// that move the entry would stay due.
TEST_F(RunsTest, ActiveRunIsTheAnswerAndOnlyAScheduledStartMovesTheNextRun) {
  const qalmsg::TierIDT t = ScheduledTier(kDaily10);
  const wyrtime::Time before = Tier(t).NextRun;
  const qalmsg::RunIDT active = AddRun(t);
  auto manual = RunNow(*engine_, t);
  ASSERT_THAT(manual, wyrtest::IsOk());
  EXPECT_EQ(*manual, (RunOutcome{std::to_string(active), "exists"}));
  EXPECT_TRUE(Tier(t).NextRun.Equal(before));
  auto scheduled = ProcessPolicy(*engine_, t, true);
  ASSERT_THAT(scheduled, wyrtest::IsOk());
  EXPECT_EQ(*scheduled, (RunOutcome{std::to_string(active), "exists"}));
  EXPECT_TRUE(Tier(t).NextRun.Equal(At(10, 0, 0, 11)));
  EXPECT_TRUE(Entry(t).nextTriggerTime.Equal(At(10, 0, 0, 11)));
  EXPECT_EQ(RunCount(t), 1);
  EXPECT_TRUE(agent().Requests().empty());
  EXPECT_TRUE(Events(0).empty());
}

TEST_F(RunsTest, StartedRunRowEventAndAgentRequest) {
  // A quarter second is added so that the event and the row can be told apart: the event must show
  // 14:00:00.25, the row 14:00:00, which is what Now() still returns.
  clock_.Set(Now().Add(250ms));
  const qalmsg::TierIDT t = AddTier(kDaily10);
  auto got = RunNow(*engine_, t);
  ASSERT_THAT(got, wyrtest::IsOk());
  const std::string id = got->RunID;
  EXPECT_EQ(got->Status, "running");

  // The event carries the time as read; the row keeps it to the second.
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "{\"ID\":" + id + ",\"Instance\":1,\"ClTierID\":" + std::to_string(t) +
                           ",\"StartTime\":\"2027-03-10T14:00:00.25Z\",\"EndTime\":\"2027-03-"
                           "10T14:00:00.25Z\",\"Status\":\"running\",\"ErrorDetails\":\"\","
                           "\"TriggerSource\":\"manual\",\"StopSource\":\"\",\"FilesMigrated\":0,"
                           "\"DataSize\":0,\"FilesDeleted\":0,\"DataSizeDeleted\":0,"
                           "\"LastUpdateTime\":\"2027-03-10T14:00:00.25Z\",\"EstimatedSpace\":0,"
                           "\"EstimateForRecall\":0,\"PolicyID\":" +
                           std::to_string(policy_) + "}");
  const qalmsg::DbRunHistory row = Row(std::stoull(id));
  EXPECT_EQ(row.Status, "running");
  EXPECT_EQ(row.Instance, 1u);
  EXPECT_EQ(row.TriggerSource, "manual");
  EXPECT_TRUE(row.StartTime.Equal(Now()));
  EXPECT_TRUE(row.LastUpdateTime.Equal(Now()));
  // The policy id is read with a query of its own. A run read back through the usual path can
  // carry PolicyID 0, as the "failed" event in RefusedStartIsMarkedFailedAndPublished shows.
  std::int64_t storedPolicy = 0;
  ASSERT_EQ(db_.db()
                .QueryRow("SELECT policyid FROM policy_runhistory WHERE id = " + id)
                .Scan(&storedPolicy),
            nullptr);
  EXPECT_EQ(storedPolicy, policy_);

  auto jobs = AgentRequests(fakepeer::kJobs);
  ASSERT_EQ(jobs.size(), 1u);
  qor2agent::Wyr2AgentJob sent;
  ASSERT_EQ(jsoncodec::Decode(jobs[0].body, sent), nullptr);
  EXPECT_EQ(std::to_string(sent.RunID), id);
  EXPECT_EQ(sent.Instance, 1u);
  EXPECT_EQ(sent.TierId, t);
}

TEST_F(RunsTest, ScheduledStartsMoveTheNextRunInRowAndEntry) {
  const qalmsg::TierIDT daily = ScheduledTier(kDaily10);
  // 50400 s is 14:00, the very time the clock shows, so this start uses up the schedule's only
  // date.
  const qalmsg::TierIDT once =
      ScheduledTier(R"({"type":"once","startdate":"2027-Mar-10","starttime":"50400"})");
  for (qalmsg::TierIDT t : {daily, once}) {
    auto got = ProcessPolicy(*engine_, t, true);
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(got->Status, "running");
    EXPECT_EQ(Row(std::stoull(got->RunID)).TriggerSource, "scheduler");
  }
  EXPECT_TRUE(Tier(daily).NextRun.Equal(At(10, 0, 0, 11)));
  EXPECT_TRUE(Entry(daily).nextTriggerTime.Equal(At(10, 0, 0, 11)));
  // A one-time schedule has no further start: noTime in the entry, and to
  // the second in the row.
  EXPECT_TRUE(schedule::IsNoTime(Entry(once).nextTriggerTime));
  EXPECT_TRUE(
      Tier(once).NextRun.Equal(wyrtime::Date(2006, 1, 2, 15, 4, 5, 0, wyrtime::Zone::UTC())));
  // A second call finds the row holding the time: nothing to write.
  EXPECT_EQ(ModifyNextRunForTier(*engine_, daily), nullptr);
}

// The agent cannot take the run: the row ends "failed", and the consumers
// that saw it start learn so too.
TEST_F(RunsTest, RefusedStartIsMarkedFailedAndPublished) {
  struct Case {
    const char* name;
    bool noCapability;
    bool scheduled;
    std::string wantError;
    std::string wantDetails;
  } cases[] = {
      {"agent 503", false, true, "busy", "Failed to connect to agent"},
      {"unsupported capabilities", true, false, "ErrUnsupportedAgentCapability|",
       "unsupported capabilities"},
  };
  // Counts the events of all cases so far, since Events returns the topic from its beginning. Each
  // case adds two, "running" and then "failed": the first case looks at indexes 0 and 1, the
  // second at 2 and 3.
  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qalmsg::TierIDT t = ScheduledTier(kDaily10);
    if (c.noCapability) {
      // The tier is changed in the database after it was added, so that the start meets the
      // unsupported setting only when it reads the tier.
      Exec("UPDATE policy_tiers SET isrecall = 2 WHERE id = " + std::to_string(t));
    } else {
      fakepeer::Reply busy;
      busy.status = 503;
      busy.body = "busy";
      agent().Push(std::string(fakepeer::kJobs), busy);
    }
    auto got = ProcessPolicy(*engine_, t, c.scheduled);
    ASSERT_FALSE(got.ok());
    // Only the beginning is compared, as long as wantError: the whole body "busy" for the agent's
    // refusal, but just the code and the bar for the capability error, whose message is left open.
    EXPECT_EQ(Describe(got.err()).substr(0, c.wantError.size()), c.wantError);
    ASSERT_EQ(RunCount(t), 1);
    events += 2;
    auto all = Events(events);
    ASSERT_EQ(all.size(), events);
    const qalmsg::DbRunHistory started = Decoded(all[events - 2]),
                               failed = Decoded(all[events - 1]);
    EXPECT_EQ(started.Status, "running");
    EXPECT_EQ(failed.ID, started.ID);
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(failed.ErrorDetails, c.wantDetails);
    EXPECT_EQ(failed.PolicyID, 0u);  // read back
    EXPECT_EQ(Row(started.ID).Status, "failed");
    // The scheduled start moves its next run all the same.
    EXPECT_EQ(Tier(t).NextRun.Equal(At(10, 0, 0, 11)), c.scheduled);
  }
  EXPECT_EQ(AgentRequests(fakepeer::kJobs).size(), 1u);  // the capability check asks nobody
}

// The value must match exactly, so other case, a trailing space and an unset variable all start
// the run without touching the two services. The services are replaced by fakes whose addresses
// are set outside the engine, which is why the test resets them before the fakes go out of scope.
TEST_F(RunsTest, ConnectDbUsingIPExactlyYesReopensTheServicesConnections) {
  fakepeer::FakeDataService data;
  fakepeer::FakeMetadataService metadata;
  pol2data::SetForTest(data.URL());
  pol2metadata::SetForTest(metadata.URL());
  struct Case {
    const char* value;
    bool reopens;
  } cases[] = {{"yes", true}, {"YES", false}, {"yes ", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedEnv env("CONNECT_DB_USING_IP", c.value);
    data.server().ClearRecords();
    metadata.server().ClearRecords();
    // A new tier each round, since the run of an earlier round is still active and would turn the
    // start into "exists".
    auto got = RunNow(*engine_, AddTier(kDaily10));
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(data.server().Requests().size(), c.reopens ? 1u : 0u);
    EXPECT_EQ(metadata.server().Requests().size(), c.reopens ? 1u : 0u);
  }
  // A service that cannot re-open: nothing starts.
  ScopedEnv env("CONNECT_DB_USING_IP", "yes");
  // One 500 from the metadata service is enough to refuse the start. Re-opening comes before the
  // run is recorded, so the tier has no row afterwards.
  fakepeer::Reply down;
  down.status = 500;
  metadata.server().Push(std::string(fakepeer::kMetadataInitDB), down);
  const qalmsg::TierIDT t = AddTier(kDaily10);
  EXPECT_FALSE(RunNow(*engine_, t).ok());
  EXPECT_EQ(RunCount(t), 0);
  pol2data::ResetForTest();
  pol2metadata::ResetForTest();
}

// Publication is not a condition of a start: with the brokers down the run is recorded, the agent
// is asked and the failure is only logged. The failed producer is not kept as a lasting state
// either, as the next start makes one. The first tier's event is not sent later, so the single
// event belongs to the second tier.
TEST_F(RunsTest, BrokersDownStartsStillRunAndTheNextEventMakesTheProducer) {
  wyrtest::LogCapture log;
  mc_->SetAllDown(true);
  const qalmsg::TierIDT first = AddTier(kDaily10), second = AddTier(kDaily10);
  auto got = RunNow(*engine_, first);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(AgentRequests(fakepeer::kJobs).size(), 1u);
  EXPECT_NE(log.Text().find("Error initializing message queue sync producer for Job start event"),
            std::string::npos);
  mc_->SetAllDown(false);
  ASSERT_TRUE(RunNow(*engine_, second).ok());
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Decoded(events[0]).ClTierID, second);
}

TEST_F(RunsTest, TwoStartsAtOnceMakeOneRun) {
  const qalmsg::TierIDT t = AddTier(kDaily10);
  constexpr int kStarts = 6;
  std::vector<RunOutcome> got(kStarts);
  std::atomic<int> ready{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&, i] {
        // Each thread counts itself in and spins until all six are there, so that the calls
        // overlap as closely as possible instead of running one after another as the threads are
        // created.
        ++ready;
        while (ready.load() < kStarts) std::this_thread::yield();
        auto r = RunNow(*engine_, t);
        EXPECT_THAT(r, wyrtest::IsOk());
        // Each thread writes only its own slot, so the vector needs no lock. It is read after the
        // inner block, whose end destroys the jthreads and thereby joins them.
        if (r.ok()) got[i] = *r;
      });
    }
  }
  int running = 0;
  for (const RunOutcome& r : got) {
    // Exactly one of the six may say "running"; the other five must have waited for its insert and
    // answer with the same id. Were look-up and insert not held together, two callers could both
    // find no active run and record one each.
    running += r.Status == "running";
    EXPECT_EQ(r.RunID, got[0].RunID);
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(RunCount(t), 1);
  EXPECT_EQ(AgentRequests(fakepeer::kJobs).size(), 1u);
}

// With nothing to stop, the answer is run "0", "completed", and the agent is not asked. A manual
// stop then leaves the next stop alone. A scheduled one moves it to the given start plus the
// duration: 10:00 on the 11th plus 60 minutes is 11:00 on the 11th.
TEST_F(RunsTest, StopWithoutActiveRun) {
  const qalmsg::TierIDT t = ScheduledTier(kDaily10);
  const wyrtime::Time before = Tier(t).NextStopRun;
  auto manual = ProcessStopRunPolicy(*engine_, t, At(10, 0, 0, 11), false);
  ASSERT_THAT(manual, wyrtest::IsOk());
  EXPECT_EQ(*manual, (RunOutcome{"0", "completed"}));
  EXPECT_TRUE(Tier(t).NextStopRun.Equal(before));
  auto scheduled = ProcessStopRunPolicy(*engine_, t, At(10, 0, 0, 11), true);
  ASSERT_THAT(scheduled, wyrtest::IsOk());
  EXPECT_EQ(*scheduled, (RunOutcome{"0", "completed"}));
  EXPECT_TRUE(Tier(t).NextStopRun.Equal(At(11, 0, 0, 11)));
  EXPECT_TRUE(Entry(t).nextStopTime.Equal(At(11, 0, 0, 11)));
  EXPECT_TRUE(agent().Requests().empty());
  EXPECT_EQ(Describe(ProcessStopRunPolicy(*engine_, 4242, Now(), true).err()),
            "ErrUnknownClTier|Queried tier not found in QOR");
}

// The agent's error is returned to the caller, yet the bookkeeping is still done: the row is
// marked, the change is published and the next stop moves on. The end time set by AddRun, 13:00,
// stays, because the run was not stopped; only the last update time becomes the current one.
TEST_F(RunsTest, StopTheAgentCannotCarryOutIsMarkedAndPublished) {
  const qalmsg::TierIDT t = ScheduledTier(kDaily10);
  const qalmsg::RunIDT run = AddRun(t, "running", 1, At(13, 0, 0));
  fakepeer::Reply down;
  down.status = 503;
  down.body = "agent busy";
  agent().Push(std::string(fakepeer::kStopJob), down);
  auto got = ProcessStopRunPolicy(*engine_, t, At(10, 0, 0, 11), true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(Describe(got.err()), "agent busy");
  const qalmsg::DbRunHistory row = Row(run);
  EXPECT_EQ(row.Status, "Failed to stop");
  EXPECT_EQ(row.ErrorDetails, "Failed to connect to agent");
  EXPECT_TRUE(row.EndTime.Equal(At(13, 0, 0)));  // kept
  EXPECT_TRUE(row.LastUpdateTime.Equal(Now()));
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Decoded(events[0]).Status, "Failed to stop");
  EXPECT_EQ(Decoded(events[0]).ID, run);
  EXPECT_TRUE(Tier(t).NextStopRun.Equal(At(11, 0, 0, 11)));
}

// Here a manual stop moves the next stop too, unlike one that finds no active run. The new status
// is in the row but no event goes out, in contrast to a stop that fails.
TEST_F(RunsTest, StoppedRunEndsNowAndIsNotPublished) {
  for (bool scheduled : {false, true}) {
    SCOPED_TRACE(scheduled ? "scheduled" : "manual");
    const qalmsg::TierIDT t = ScheduledTier(kDaily10);
    const qalmsg::RunIDT run = AddRun(t, "running", 1, At(13, 0, 0));
    auto got = ProcessStopRunPolicy(*engine_, t, At(10, 0, 0, 11), scheduled);
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(*got, (RunOutcome{std::to_string(run), "stopped"}));
    const qalmsg::DbRunHistory row = Row(run);
    EXPECT_EQ(row.Status, "stopped");
    EXPECT_EQ(row.StopSource, scheduled ? "scheduler" : "manual");
    EXPECT_TRUE(row.EndTime.Equal(Now()));
    // The next stop moves whoever asked.
    EXPECT_TRUE(Tier(t).NextStopRun.Equal(At(11, 0, 0, 11)));
  }
  EXPECT_EQ(AgentRequests(fakepeer::kStopJob).size(), 2u);
  EXPECT_TRUE(Events(0).empty());
}

// Daily at 10:00 for 60 minutes, through the scheduler's loop: the start
// moves the entry's start to tomorrow 10:00, and the 11:00 stop, given that
// time, moves the stop to tomorrow 11:00.
TEST_F(RunsTest, DailyScheduleStartsAndStopsThroughTheScheduler) {
  clock_.Set(At(9, 59, 0));
  const qalmsg::TierIDT t = AddTier(kDaily10);
  ASSERT_EQ(SchedulerStart(*engine_), nullptr);
  EXPECT_TRUE(Entry(t).nextTriggerTime.Equal(At(10, 0, 0)));
  EXPECT_TRUE(Entry(t).nextStopTime.Equal(At(11, 0, 0)));

  // The clock may be moved only once the loop sleeps on it; moved earlier, the change could come
  // before the loop's first look at the time. Each later step sets the clock one second past the
  // due time and waits for the pass. The pass number counts from the start of the scheduler, so it
  // goes up by one each time.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the loop took its first tick
  clock_.Set(At(10, 0, 1));
  ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(1, 10s));
  ASSERT_EQ(RunCount(t), 1);
  EXPECT_TRUE(Entry(t).nextTriggerTime.Equal(At(10, 0, 0, 11)));
  EXPECT_TRUE(Tier(t).NextRun.Equal(At(10, 0, 0, 11)));
  auto run = CheckIfJobAlreadyRunning(*engine_, t);
  ASSERT_TRUE(run.ok());
  // 0 means no active run, so this must hold before the id is used to read the row.
  ASSERT_NE(*run, 0u);

  clock_.Set(At(11, 0, 1));
  ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(2, 10s));
  SchedulerStop(*engine_);
  EXPECT_EQ(Row(*run).Status, "stopped");
  EXPECT_EQ(Row(*run).StopSource, "scheduler");
  EXPECT_TRUE(Entry(t).nextStopTime.Equal(At(11, 0, 0, 11)));
  EXPECT_TRUE(Tier(t).NextStopRun.Equal(At(11, 0, 0, 11)));
  EXPECT_EQ(AgentRequests(fakepeer::kStopJob).size(), 1u);
}

// A scheduled start that cannot read the schedule it would claim its time
// with starts nothing and is tried again 300 s later; one the agent
// refuses has spent its time. Each time runs once at most, and tomorrow's
// start is a start again.
TEST_F(RunsTest, AScheduledTimeRunsOnceAtMost) {
  constexpr char kDaily[] = R"({"type":"daily","starttime":"36000"})";
  clock_.Set(At(9, 59, 0));
  // Two tiers due at the same 10:00 take the two ways a start can fail: one before its time is
  // claimed, one after.
  const qalmsg::TierIDT unreadable = AddTier(kDaily), refused = AddTier(kDaily);
  const wyrtime::Time stored = Tier(unreadable).NextRun;
  // The handler answers by tier, as both tiers ask the same agent in one pass. The refused tier
  // gets 503 until 10:05 on the 10th, so a wrongly repeated start at 10:05:01 would be accepted
  // and show up as a second job.
  agent().On(std::string(fakepeer::kJobs), [&](const fakepeer::Received& r) {
    qor2agent::Wyr2AgentJob job;
    EXPECT_EQ(jsoncodec::Decode(r.body, job), nullptr) << r.body;
    fakepeer::Reply reply;
    if (job.TierId == refused && clock_.Now().Before(At(10, 5, 0))) reply.status = 503;
    return reply;
  });
  // Counts the jobs the agent was asked to run for one tier, whatever it answered, so a refused
  // request counts as well.
  auto jobsOf = [&](qalmsg::TierIDT t) {
    int n = 0;
    for (const auto& r : AgentRequests(fakepeer::kJobs)) {
      qor2agent::Wyr2AgentJob job;
      n += jsoncodec::Decode(r.body, job) == nullptr && job.TierId == t;
    }
    return n;
  };
  ASSERT_EQ(SchedulerStart(*engine_), nullptr);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const std::string id = std::to_string(unreadable);
  // The schedule is cut to invalid JSON only after SchedulerStart, so the entry already holds
  // 10:00 and comes due; the failure then happens inside the scheduled start itself.
  Exec("UPDATE policy_tiers SET schedule = '{\"type\"' WHERE id = " + id);

  wyrtest::LogCapture log;
  clock_.Set(At(10, 0, 1));
  ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(1, 10s));
  EXPECT_NE(log.Text().find("Error getting next schedule time for tier: " + id), std::string::npos);
  EXPECT_EQ(RunCount(unreadable), 0);
  EXPECT_TRUE(Tier(unreadable).NextRun.Equal(stored));
  // The retry is counted from the due time and not from the clock: 10:00:00 plus 300 s is
  // 10:05:00, although the pass ran at 10:00:01. The row keeps its old time, so the retry can
  // still claim it.
  EXPECT_TRUE(Entry(unreadable).nextTriggerTime.Equal(At(10, 5, 0)));
  EXPECT_EQ(Entry(unreadable).runAttemptCount, 1u);
  EXPECT_EQ(RunCount(refused), 1);
  EXPECT_TRUE(Entry(refused).nextTriggerTime.Equal(At(10, 0, 0, 11)));
  EXPECT_TRUE(Tier(refused).NextRun.Equal(At(10, 0, 0, 11)));
  Exec(std::string("UPDATE policy_tiers SET schedule = '") + kDaily + "' WHERE id = " + id);

  clock_.Set(At(10, 5, 1));
  ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(2, 10s));
  EXPECT_EQ(RunCount(unreadable), 1);
  EXPECT_EQ(jobsOf(unreadable), 1);
  // The refused tier's entry already stands at tomorrow, so this pass does not touch it: still one
  // row, "failed", and one request.
  EXPECT_EQ(RunCount(refused), 1);
  EXPECT_EQ(jobsOf(refused), 1);
  auto first = CheckIfJobAlreadyRunning(*engine_, unreadable);
  ASSERT_THAT(first, wyrtest::IsOk());
  ASSERT_NE(*first, 0u);
  EXPECT_EQ(Row(*first).TriggerSource, "scheduler");
  // (The refused start's failure is counted against its new time.)
  EXPECT_EQ(Entry(unreadable).runAttemptCount, 0u);
  for (qalmsg::TierIDT t : {unreadable, refused}) {
    EXPECT_TRUE(Entry(t).nextTriggerTime.Equal(At(10, 0, 0, 11)));
    EXPECT_TRUE(Tier(t).NextRun.Equal(At(10, 0, 0, 11)));
  }
  // Ends the run before tomorrow's start, which would otherwise find it active, answer "exists"
  // and leave the count at 1. The refused tier needs no such step, since its run is "failed" and
  // so not active.
  ASSERT_EQ(wyrsql::CompleteJobInRunHistory(db_, *first, At(10, 7, 0), 0, 0), nullptr);

  clock_.Set(At(10, 0, 1, 11));
  ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(3, 10s));
  SchedulerStop(*engine_);
  for (qalmsg::TierIDT t : {unreadable, refused}) {
    EXPECT_EQ(RunCount(t), 2);
    EXPECT_EQ(jobsOf(t), 2);
    EXPECT_TRUE(Entry(t).nextTriggerTime.Equal(At(10, 0, 0, 12)));
  }
}

// Two instances on one database, each with the tier's entry due: one run
// for the time, and both entries on the next one. Once with the run over
// before the second instance comes to it (its active-run check finds
// none), once with both at once.
TEST_F(RunsTest, TwoInstancesOnOneDatabaseRunAScheduledTimeOnce) {
  clock_.Set(At(9, 59, 0));
  wyrtime::FakeClock otherClock(At(9, 59, 0));
  // Starts at 36000 s, 10:00, and 39600 s, 11:00, give each of the two situations its own pass, so
  // neither disturbs the other.
  const qalmsg::TierIDT after = AddTier(R"({"type":"daily","starttime":"36000"})");
  const qalmsg::TierIDT atOnce = AddTier(R"({"type":"daily","starttime":"39600"})");
  // The second instance shares the database but has its own clock, so the test decides when each
  // comes to a due time. The clock is declared before the engine and so outlives it.
  Engine other(db_, otherClock);
  SetRunEventOptions(other, mc_->ProducerOptions());
  ASSERT_EQ(SchedulerStart(*engine_), nullptr);
  ASSERT_EQ(SchedulerStart(other), nullptr);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_TRUE(otherClock.WaitForSleepers(1));
  auto entryOf = [](Engine& e, qalmsg::TierIDT t) {
    for (const auto& j : e.tierScheduler().Jobs()) {
      if (j.clTierID == t) return j.nextTriggerTime;
    }
    // A tier without an entry gives a default time, which then fails the comparison with the
    // expected start.
    return wyrtime::Time();
  };
  auto jobsOf = [&](qalmsg::TierIDT t) {
    int n = 0;
    for (const auto& r : AgentRequests(fakepeer::kJobs)) {
      qor2agent::Wyr2AgentJob job;
      n += jsoncodec::Decode(r.body, job) == nullptr && job.TierId == t;
    }
    return n;
  };

  wyrtest::LogCapture log;
  // Only the first instance's clock moves, so the second still sees 9:59 while the run starts and
  // ends. When its own clock reaches 10:00:40 there is no active run to hold it back; only the
  // row, already at tomorrow 10:00, tells it that the time is taken.
  clock_.Set(At(10, 0, 1));
  ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(1, 10s));
  auto run = CheckIfJobAlreadyRunning(*engine_, after);
  ASSERT_THAT(run, wyrtest::IsOk());
  ASSERT_NE(*run, 0u);
  ASSERT_EQ(wyrsql::CompleteJobInRunHistory(db_, *run, At(10, 0, 30), 0, 0), nullptr);
  otherClock.Set(At(10, 0, 40));
  ASSERT_TRUE(other.tierScheduler().WaitForPasses(1, 10s));

  clock_.Set(At(11, 0, 1));
  otherClock.Set(At(11, 0, 1));
  ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(2, 10s));
  ASSERT_TRUE(other.tierScheduler().WaitForPasses(2, 10s));
  SchedulerStop(*engine_);
  SchedulerStop(other);
  for (auto [t, next] : {std::pair{after, At(10, 0, 0, 11)}, std::pair{atOnce, At(11, 0, 0, 11)}}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(RunCount(t), 1);
    EXPECT_EQ(jobsOf(t), 1);
    EXPECT_TRUE(Tier(t).NextRun.Equal(next));
    EXPECT_TRUE(entryOf(*engine_, t).Equal(next));
    EXPECT_TRUE(entryOf(other, t).Equal(next));
  }
  // At least one and not exactly two: the 10:00 start must lose its claim in the second instance,
  // but at 11:00 the later instance may find the other's run active and answer with that instead.
  EXPECT_GE(log.Count("was started elsewhere"), 1) << log.Text();
}

// A migration the agent accepts returns no error and makes one request. When the agent refuses,
// the body of its reply becomes the text of the returned error.
TEST_F(RunsTest, YbrMigrationAsksTheAgent) {
  const qalmsg::TierIDT t = AddTier(kDaily10);
  AddRun(t, "completed");
  ASSERT_EQ(YbrToQORMigrate(*engine_, t, policy_, R"({"type":"none"})"), nullptr);
  EXPECT_EQ(AgentRequests(fakepeer::kYBRMigration).size(), 1u);
  fakepeer::Reply refused;
  refused.status = 409;
  refused.body = "no shadow volume";
  agent().Push(std::string(fakepeer::kYBRMigration), refused);
  EXPECT_EQ(Describe(YbrToQORMigrate(*engine_, t, policy_, "{}")), "no shadow volume");
}

}  // namespace
}  // namespace policy
