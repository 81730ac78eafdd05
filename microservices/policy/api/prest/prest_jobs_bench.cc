// Accepted "running" reports to /api/v1/policy/jobs/agent_update_job_status
// with a server token from 8 keep-alive connections, each on a run of its
// own (HTTP, token check, the engine's update and publication), against a
// floor in the same run: the job-report path's statements sent through
// sqlclient by hand (the row read, the UPDATE, the row read again) and a
// bare librdkafka produce on one shared client, from 8 threads. Same
// database and pool, same mock cluster; rounds alternate, the best of each
// counts. Prints "rest/agent-report speed=<ours/floor> target>=0.7 ...",
// with the engine's own rate (its call from 8 threads), the route's with an
// empty handler and the real handler's own median time in the server
// beside, to tell where time goes. WYR_BENCH_IO_THREADS sets the server's
// I/O threads for trials.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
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
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/common/policy/runreports.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/httpload/httpload.h"
#include "testing/mockcluster/bareproducer.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/testenv/testenv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr std::uint64_t kReportsPerConnection = 250;
constexpr int kRounds = 6;

constexpr char kReportPath[] = "/api/v1/policy/jobs/agent_update_job_status";
constexpr double kTarget = 0.7;

prest::ServerOptions ServerOptions() {
  prest::ServerOptions o;
  if (const char* n = std::getenv("WYR_BENCH_IO_THREADS"); n != nullptr && *n != '\0') {
    o.io_threads = std::atoi(n);
  }
  return o;
}

std::string Text(const wyrerr::Err& e) { return e ? e->Error() : "failed"; }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A tier with a run per connection.
struct World {
  qalmsg::TierIDT tier = 0;
  std::vector<qalmsg::RunIDT> runs;
};

wyrerr::Result<World> Seed(const wyrsql::SqlDB& db) {
  auto agent =
      wyrsql::AddToAgentsListJournal(db, "bench-agent", "bench-agent", false, "h:8000", "fdn", {});
  if (!agent.ok()) return agent.err();
  auto account = wyrsql::AddToCloudAccount(
      db, {"bench", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
  if (!account.ok()) return account.err();
  auto pol = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "bench", "d", 1, "{}", 0, 1});
  if (!pol.ok()) return pol.err();
  qalmsg::DbTier t;
  t.AgentID = "bench-agent";
  t.PrimaryVolume = "vol";
  t.SecondaryVolume = "sec";
  t.CloudAccountID = *account;
  t.CloudStorageResrcName = "bucket";
  t.Region = "r1";
  t.PolicyID = pol->PolicyID;
  t.Schedule = R"({"type":"daily","starttime":"3600"})";
  t.NextRun = t.NextStopRun = wyrtime::SystemClock().Now();
  auto tx = db.Begin();
  if (!tx.ok()) return tx.err();
  auto tier = wyrsql::AddToTiersWithTx(db, *tx, t);
  if (!tier.ok()) return tier.err();
  if (wyrerr::Err err = tx->Commit()) return err;
  World w;
  w.tier = tier->ID;
  for (int i = 0; i < kConnections; ++i) {
    qalmsg::DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier->ID;
    r.StartTime = r.EndTime = r.LastUpdateTime = wyrtime::SystemClock().Now();
    r.Status = "running";
    r.TriggerSource = "manual";
    r.PolicyID = pol->PolicyID;
    auto got = wyrsql::AddToRunHistoryJournal(db, r);
    if (!got.ok()) return got.err();
    w.runs.push_back(got->ID);
  }
  return w;
}

// The header of a server token ("sauth", role "server"), as agents send.
restclient::Headers ServerAuth() {
  restclient::ClaimSet c;
  c.type = "sauth";
  c.sub = "bench-agent";
  c.roles = "server";
  c.exp = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600;
  return {{"Authorization", "Bearer " + restclient::MintHS("HS256", restclient::ClaimsJSON(c),
                                                           prest::test::Server::TokenKey())}};
}

std::string ReportBody(qalmsg::TierIDT tier, qalmsg::RunIDT run) {
  return "{\"tierId\":" + std::to_string(tier) + ",\"id\":" + std::to_string(run) +
         ",\"instance\":1,\"status\":\"running\",\"errordetails\":\"\",\"deletestatus\":0,"
         "\"estimatedspace\":0,\"estimateForRecall\":0}";
}

// One report per connection's run; true when each is answered 200. A route
// that is not there yet or refuses is printed.
bool ReportsAccepted(int port, const World& w, const char* name) {
  const restclient::Headers auth = ServerAuth();
  for (qalmsg::RunIDT run : w.runs) {
    auto reply = restclient::Client(port).Post(kReportPath, ReportBody(w.tier, run), auth);
    if (!reply.ok() || reply->status != 200) {
      std::printf("%s: the job report was not accepted: %s\n", name,
                  reply.ok() ? (std::to_string(reply->status) + " " + reply->body).c_str()
                             : reply.error().c_str());
      return false;
    }
  }
  return true;
}

// ---- rest/agent-report ----

// Reports per second of the floor from kConnections threads; 0 on a failure.
double FloorRound(const std::function<bool(int)>& report) {
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < kReportsPerConnection && !failed.load(); ++i) {
          if (!report(t)) failed = true;
        }
      });
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed ? 0 : kConnections * kReportsPerConnection / s;
}

int AgentReports(const testenv::Env& env) {
  constexpr char kName[] = "rest/agent-report";
  wyrsql::test::ScopedDatabase scoped(env, "prestjobs");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(env, scoped.name(), wyrsql::test::MariadbCreds(env)));
  wyrsql::SqlDB& db = wyrsql::Instance();
  if (wyrerr::Err err = db.Init()) {
    std::printf("%s speed=0.00 target>=%.1f short (database: %s)\n", kName, kTarget,
                Text(err).c_str());
    return 1;
  }
  auto world = Seed(db);
  if (!world.ok()) {
    std::printf("%s speed=0.00 target>=%.1f short (rows: %s)\n", kName, kTarget,
                Text(world.err()).c_str());
    return 1;
  }
  mockcluster::MockCluster mc;
  mc.CreateTopic(policy::kReportingEventsTopic);
  policy::SetRunEventOptions(policy::Instance(), mc.ProducerOptions());
  mockcluster::BareProducer producer(mc.Bootstraps(), true);
  const wyrsql::test::ReportFloor statements(db.db());
  auto row = wyrsql::FindByRunIDInRunHistory(db, world->runs[0]);
  if (!producer.error().empty() || !statements.ok() || !row.ok()) {
    std::printf("%s speed=0.00 target>=%.1f short (floor: %s)\n", kName, kTarget,
                producer.error().c_str());
    return 1;
  }
  const std::string value = jsoncodec::Encode(*row);
  auto floor = [&](int thread) {
    const qalmsg::RunIDT id = world->runs[thread];
    if (!statements.Report(id, "running")) return false;
    return producer.Send(policy::kReportingEventsTopic, value);
  };

  auto engineAlone = [&](int thread) {
    qalmsg::UpdateJobStatusWithInstanceRequest r;
    r.ID = world->runs[thread];
    r.Instance = 1;
    r.Status = "running";
    return policy::UpdateJobStatusFromAgent(policy::Instance(), world->tier, r) == nullptr;
  };
  const restclient::Headers auth = ServerAuth();
  std::vector<std::string> requests;
  for (qalmsg::RunIDT run : world->runs) {
    requests.push_back(
        httpload::Request("POST", kReportPath, ReportBody(world->tier, run),
                          {{auth[0].first, auth[0].second}, {"Content-Type", "application/json"}}));
  }
  auto load = [&](int port) {
    return httpload::Run(port, kConnections, kReportsPerConnection,
                         [&](int c, std::uint64_t) { return std::string_view(requests[c]); });
  };

  const std::string loadBefore = LoadAverage();
  httpload::Figures best;
  double bestFloor = 0, bestEngine = 0;
  std::string failure;
  {
    prest::test::Server srv{ServerOptions()};
    if (!ReportsAccepted(srv.Port(), *world, kName)) {
      failure = "the route refused the report";
    } else if (httpload::Figures warm = load(srv.Port()); !warm.ok()) {
      failure = warm.failure;
    } else if (FloorRound(floor) == 0 || FloorRound(engineAlone) == 0) {
      failure = "the floor or the engine failed";
    }
    for (int i = 0; i < kRounds && failure.empty(); ++i) {
      httpload::Figures f = load(srv.Port());
      if (!f.ok()) {
        failure = f.failure;
        break;
      }
      if (f.Rate() > best.Rate()) best = std::move(f);
      bestFloor = std::max(bestFloor, FloorRound(floor));
      bestEngine = std::max(bestEngine, FloorRound(engineAlone));
    }
  }
  if (!failure.empty()) {
    std::printf("%s speed=0.00 target>=%.1f short (a report failed: %s)\n", kName, kTarget,
                failure.c_str());
    db.Fini();
    wyrsql::SetInitOptions({});
    return 1;
  }
  // Where the difference lies: the route's HTTP and token check alone,
  // its handler answering an empty 200.
  double bestHttp = 0;
  {
    prest::internal::SwapHandlerForTest("UpdateJobStatusFromAgent",
                                        [](rest::ResponseWriter&, rest::Request&) {});
    prest::test::Server srv{ServerOptions()};  // its end puts the handler back
    for (int i = 0; i < kRounds; ++i) bestHttp = std::max(bestHttp, load(srv.Port()).Rate());
  }
  // And the real handler's own time inside the server: what the answer's
  // time has beyond it is reading, writing and waiting for a thread.
  std::vector<double> handler_ms;
  {
    std::mutex mu;
    prest::internal::SwapHandlerForTest(
        "UpdateJobStatusFromAgent", [&](rest::ResponseWriter& w, rest::Request& r) {
          const auto t0 = Clock::now();
          prest::UpdateJobStatusFromAgent(w, r);
          const std::chrono::duration<double, std::milli> took = Clock::now() - t0;
          std::lock_guard<std::mutex> lock(mu);
          handler_ms.push_back(took.count());
        });
    prest::test::Server srv{ServerOptions()};
    (void)load(srv.Port());
  }
  std::sort(handler_ms.begin(), handler_ms.end());
  const double handler_p50 = handler_ms.empty() ? 0 : handler_ms[handler_ms.size() / 2];
  const bool met = benchreport::Print(
      stdout, kName, benchreport::SpeedFromRates(best.Rate(), bestFloor), kTarget,
      "server %.0f reports/s p50 %.2f ms p99 %.2f ms (its handler p50 %.2f ms), sqlclient + "
      "librdkafka %.0f reports/s; the engine alone %.0f reports/s, the route with an empty "
      "handler %.0f req/s; %d connections, best of %d; load %s -> %s",
      best.Rate(), best.PercentileMs(50), best.PercentileMs(99), handler_p50, bestFloor, bestEngine,
      bestHttp, kConnections, kRounds, loadBefore.c_str(), LoadAverage().c_str());
  const int rc = met ? 0 : 1;
  db.Fini();
  wyrsql::SetInitOptions({});
  return rc;
}

}  // namespace

int main() {
  qlog::SetOutputSink([](std::string_view) {});
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
  qlog::QlogInit();
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) {
    std::printf("rest/agent-report speed=0.00 target>=%.1f short (local services not running)\n",
                kTarget);
    return 1;
  }
  return AgentReports(*env);
}
