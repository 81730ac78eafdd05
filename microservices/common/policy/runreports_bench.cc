// Accepted "running" reports through UpdateJobStatusFromAgent from 8
// threads, each on a run of its own, against a floor in the same run: the
// same three statements sent through sqlclient by hand (the row read, the
// UPDATE, the row read again) and a bare librdkafka produce that waits for
// its delivery report on one client, as the service has one producer.
// Same MariaDB database and pool, same mock cluster; rounds alternate, the
// best of ten of each counts. Prints "runs/agent-report speed=<ours/floor>
// target>=0.8 ...", and for the record the floor with a client per thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/reportfloor.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/common/policy/runreports.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/mq/mq.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/mockcluster/bareproducer.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/testenv/testenv.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kReportsPerThread = 150;
constexpr int kRounds = 10;

std::string Text(const wyrerr::Err& e) { return e ? e->Error() : "failed"; }

// Reports per second of one round: `report(thread)` from every thread,
// kReportsPerThread times each; 0 when a report fails.
double Round(const std::function<bool(int)>& report) {
  std::atomic<bool> failed{false};
  const auto t0 = SteadyClock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kReportsPerThread && !failed.load(); ++i) {
          if (!report(t)) failed = true;
        }
      });
    }
  }
  const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return failed ? 0 : kThreads * kReportsPerThread / s;
}

int Run(const testenv::Env& env) {
  wyrsql::test::ScopedDatabase scoped(env, "policybench");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(env, scoped.name(), wyrsql::test::MariadbCreds(env)));
  wyrsql::SqlDB db;
  if (wyrerr::Err err = db.Init()) {
    std::printf("runs/agent-report: database: %s\n", Text(err).c_str());
    return 1;
  }
  auto agent =
      wyrsql::AddToAgentsListJournal(db, "bench-agent", "bench-agent", false, "h:8000", "fdn", {});
  auto account = wyrsql::AddToCloudAccount(
      db, {"bench", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
  auto pol = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "bench", "d", 1, "{}", 0, 1});
  if (!agent.ok() || !account.ok() || !pol.ok()) {
    std::printf("runs/agent-report: rows could not be added\n");
    return 1;
  }
  qalmsg::DbTier t;
  t.AgentID = "bench-agent";
  t.PrimaryVolume = "vol";
  t.SecondaryVolume = "sec";
  t.CloudAccountID = *account;
  t.CloudStorageResrcName = "bucket";
  t.Region = "r1";
  t.PolicyID = pol->PolicyID;
  t.Schedule = "{}";
  t.NextRun = t.NextStopRun = wyrtime::SystemClock().Now();
  auto tx = db.Begin();
  if (!tx.ok()) return 1;
  auto tier = wyrsql::AddToTiersWithTx(db, *tx, t);
  if (!tier.ok() || tx->Commit() != nullptr) {
    std::printf("runs/agent-report: tier: %s\n", Text(tier.err()).c_str());
    return 1;
  }
  std::vector<qalmsg::RunIDT> runs;
  for (int i = 0; i < kThreads; ++i) {
    qalmsg::DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier->ID;
    r.StartTime = r.EndTime = r.LastUpdateTime = wyrtime::SystemClock().Now();
    r.Status = "running";
    r.TriggerSource = "manual";
    r.PolicyID = pol->PolicyID;
    auto got = wyrsql::AddToRunHistoryJournal(db, r);
    if (!got.ok()) return 1;
    runs.push_back(got->ID);
  }

  mockcluster::MockCluster mc;
  mc.CreateTopic(policy::kReportingEventsTopic);
  policy::Engine engine(db);
  policy::SetRunEventOptions(engine, mc.ProducerOptions());
  mockcluster::BareProducer shared(mc.Bootstraps(), true);
  std::vector<std::unique_ptr<mockcluster::BareProducer>> own;
  for (int i = 0; i < kThreads; ++i) {
    own.push_back(std::make_unique<mockcluster::BareProducer>(mc.Bootstraps(), false));
  }
  for (const mockcluster::BareProducer* p : {&shared, own[0].get()}) {
    if (!p->error().empty()) {
      std::printf("runs/agent-report: floor: %s\n", p->error().c_str());
      return 1;
    }
  }
  const wyrsql::test::ReportFloor statements(db.db());
  if (!statements.ok()) return 1;
  auto row = wyrsql::FindByRunIDInRunHistory(db, runs[0]);
  if (!row.ok()) return 1;
  const std::string value = jsoncodec::Encode(*row);

  auto ours = [&](int thread) {
    qalmsg::UpdateJobStatusWithInstanceRequest r;
    r.ID = runs[thread];
    r.Instance = 1;
    r.Status = "running";
    return policy::UpdateJobStatusFromAgent(engine, tier->ID, r) == nullptr;
  };
  auto floorWith = [&](int thread, mockcluster::BareProducer& p) {
    const qalmsg::RunIDT id = runs[thread];
    if (!statements.Report(id, "running")) return false;
    return p.Send(policy::kReportingEventsTopic, value);
  };
  auto floor = [&](int thread) { return floorWith(thread, shared); };
  auto floorOwn = [&](int thread) { return floorWith(thread, *own[thread]); };
  // Warm all: the engine's producer is made on its first event.
  if (Round(ours) == 0 || Round(floor) == 0 || Round(floorOwn) == 0) {
    std::printf("runs/agent-report speed=0.00 target>=0.8 short (a report failed)\n");
    return 1;
  }
  double bestOurs = 0, bestFloor = 0, bestOwn = 0;
  for (int i = 0; i < kRounds; ++i) {
    bestOurs = std::max(bestOurs, Round(ours));
    bestFloor = std::max(bestFloor, Round(floor));
    bestOwn = std::max(bestOwn, Round(floorOwn));
  }
  const bool met = benchreport::Print(
      stdout, "runs/agent-report", benchreport::SpeedFromRates(bestOurs, bestFloor), 0.8,
      "UpdateJobStatusFromAgent %.0f reports/s, sqlclient + librdkafka on one client %.0f "
      "reports/s, %d threads",
      bestOurs, bestFloor, kThreads);
  // For the record: what one client per thread would allow (the service
  // has one producer).
  benchreport::Print(stdout, "runs/agent-report-client-per-thread",
                     benchreport::SpeedFromRates(bestOurs, bestOwn), benchreport::kNoTarget,
                     "UpdateJobStatusFromAgent %.0f reports/s, sqlclient + librdkafka with a "
                     "client per thread %.0f reports/s",
                     bestOurs, bestOwn);
  db.Fini();
  wyrsql::SetInitOptions({});
  return met ? 0 : 1;
}

}  // namespace

int main() {
  qlog::SetOutputSink([](std::string_view) {});
  qlog::QlogInit();
  qlog::SetLevel(qlog::Level::kError);
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) {
    std::printf("runs/agent-report speed=0.00 target>=0.8 short (local services not running)\n");
    return 1;
  }
  return Run(*env);
}
