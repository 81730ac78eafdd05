// The agents' job reports through prest's server, two figures:
//
// rest/agent-report: accepted "running" reports to
// /api/v1/policy/jobs/agent_update_job_status with a server token from 8
// keep-alive connections, each on a run of its own (HTTP, token check, the
// engine's update and publication), against a floor in the same run: the
// job-report path's statements sent through sqlclient by hand (the row
// read, the UPDATE, the row read again) and a bare librdkafka produce on one
// shared client, from 8 threads. Same database and pool, same mock cluster;
// rounds alternate, the best of each counts; target 0.5.
//
// rest/memory: the resident size of a server process (this binary again,
// with --serve: the process's database and engine, prest's server, the
// local Kafka mock) over 100,000 requests of a mix from 8 connections: the
// health probe, a tier's details, the list of 100 tiers, job reports. From
// the end of the first 1,000 requests to the end it may grow by 10% at
// most: speed is the size then over the size at the end, target 1/1.1. The
// size right after start is printed for the record (rest/memory-from-start).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testutil.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runevents.h"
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
constexpr int kTiers = 100;
constexpr std::uint64_t kReportsPerConnection = 250;
constexpr int kRounds = 6;
constexpr std::uint64_t kMixRequests = 100000;
constexpr std::uint64_t kMixWarmup = 1000;
constexpr double kMaxGrowth = 1.1;

constexpr char kReportPath[] = "/api/v1/policy/jobs/agent_update_job_status";

constexpr char kByID[] =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
    "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted, estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = ? ";
constexpr char kUpdate[] =
    "UPDATE policy_runhistory SET lastupdatedtime = ?, status = ?, errordetails = ? WHERE id = ?";

std::string Text(const wyrerr::Err& e) { return e ? e->Error() : "failed"; }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A tier with a run per connection, and 99 more tiers for the list read.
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
  const std::string more =
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
      "nextstoprun, shadowvolume, epoch) SELECT 'bench-agent', CONCAT('vol', seq), "
      "CONCAT('sec', seq), " +
      std::to_string(*account) + ", 'bucket', 'r1', 0, 1, " + std::to_string(pol->PolicyID) +
      ", 0, '{\"type\":\"daily\",\"starttime\":\"3600\"}', '2027-01-01 00:00:00', NULL, '', '' "
      "FROM seq_1_to_" +
      std::to_string(kTiers - 1);
  if (auto r = db.db().Exec(more); !r.ok()) return r.err();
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

std::string ReportBody(qalmsg::TierIDT tier, qalmsg::RunIDT run) {
  return "{\"tierId\":" + std::to_string(tier) + ",\"id\":" + std::to_string(run) +
         ",\"instance\":1,\"status\":\"running\",\"errordetails\":\"\",\"deletestatus\":0,"
         "\"estimatedspace\":0,\"estimateForRecall\":0}";
}

// One report per connection's run; true when each is answered 200. A route
// that is not there yet or refuses is printed.
bool ReportsAccepted(int port, const World& w, const char* name) {
  const restclient::Headers auth = prest::test::Server::Auth("server");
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

// The row read as the database layer reads it, without the conversions.
wyrerr::Err ReadRow(const sqlclient::Stmt& st, qalmsg::RunIDT id) {
  std::uint64_t rid = 0, dataSize = 0;
  std::uint32_t tier = 0;
  std::optional<std::uint32_t> instance;
  std::optional<sqlclient::DateTime> start, end, last;
  std::optional<std::string> status, details, trigger, stop;
  std::optional<std::uint64_t> files, filesDeleted, sizeDeleted, estimated;
  std::optional<std::int32_t> kind;
  return st.QueryRow(id).Scan(&rid, &instance, &tier, &start, &end, &last, &status, &details,
                              &trigger, &stop, &files, &dataSize, &filesDeleted, &sizeDeleted,
                              &estimated, &kind);
}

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
    std::printf("%s speed=0.00 target>=0.5 short (database: %s)\n", kName, Text(err).c_str());
    return 1;
  }
  auto world = Seed(db);
  if (!world.ok()) {
    std::printf("%s speed=0.00 target>=0.5 short (rows: %s)\n", kName, Text(world.err()).c_str());
    return 1;
  }
  mockcluster::MockCluster mc;
  mc.CreateTopic(policy::kReportingEventsTopic);
  policy::SetRunEventOptions(policy::Instance(), mc.ProducerOptions());
  mockcluster::BareProducer producer(mc.Bootstraps(), true);
  auto byID = db.db().Prepare(kByID);
  auto update = db.db().Prepare(kUpdate);
  auto row = wyrsql::FindByRunIDInRunHistory(db, world->runs[0]);
  if (!producer.error().empty() || !byID.ok() || !update.ok() || !row.ok()) {
    std::printf("%s speed=0.00 target>=0.5 short (floor: %s)\n", kName, producer.error().c_str());
    return 1;
  }
  const std::string value = jsoncodec::Encode(*row);
  auto floor = [&](int thread) {
    const qalmsg::RunIDT id = world->runs[thread];
    const wyrtime::Time::Civil c = wyrtime::SystemClock().Now().UTC().Calendar();
    const sqlclient::DateTime at{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond};
    if (ReadRow(*byID, id) != nullptr) return false;
    if (!update->Exec(at, "running", "", id).ok()) return false;
    if (ReadRow(*byID, id) != nullptr) return false;
    return producer.Send(policy::kReportingEventsTopic, value);
  };

  int rc = 1;
  {
    prest::test::Server srv;
    if (ReportsAccepted(srv.Port(), *world, kName)) {
      const restclient::Headers auth = prest::test::Server::Auth("server");
      std::vector<std::string> requests;
      for (qalmsg::RunIDT run : world->runs) {
        requests.push_back(httpload::Request(
            "POST", kReportPath, ReportBody(world->tier, run),
            {{auth[0].first, auth[0].second}, {"Content-Type", "application/json"}}));
      }
      auto ours = [&] {
        return httpload::Run(srv.Port(), kConnections, kReportsPerConnection,
                             [&](int c, std::uint64_t) { return std::string_view(requests[c]); });
      };
      const std::string loadBefore = LoadAverage();
      httpload::Figures warm = ours();
      if (!warm.ok() || FloorRound(floor) == 0) {
        std::printf("%s speed=0.00 target>=0.5 short (a report failed: %s)\n", kName,
                    warm.ok() ? "the floor" : warm.failure.c_str());
      } else {
        httpload::Figures best;
        double bestFloor = 0;
        for (int i = 0; i < kRounds; ++i) {
          httpload::Figures f = ours();
          if (!f.ok()) {
            std::printf("%s: %s\n", kName, f.failure.c_str());
            best = {};
            break;
          }
          if (f.Rate() > best.Rate()) best = std::move(f);
          bestFloor = std::max(bestFloor, FloorRound(floor));
        }
        const bool met = benchreport::Print(
            stdout, kName, benchreport::SpeedFromRates(best.Rate(), bestFloor), 0.5,
            "server %.0f reports/s p50 %.2f ms p99 %.2f ms, sqlclient + librdkafka %.0f "
            "reports/s, %d connections, best of %d; load %s -> %s",
            best.Rate(), best.PercentileMs(50), best.PercentileMs(99), bestFloor, kConnections,
            kRounds, loadBefore.c_str(), LoadAverage().c_str());
        rc = met ? 0 : 1;
      }
    }
  }
  db.Fini();
  wyrsql::SetInitOptions({});
  return rc;
}

// ---- rest/memory ----

// The server process: ready line "<port> <tier> <run>..." on stdout, then
// serves until stdin ends.
int Serve() {
  qlog::SetOutputSink([](std::string_view) {});
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("info"); });
  qlog::QlogInit();
  const testenv::Env* env = testenv::Get();
  if (env == nullptr || !env->Has("WYR_KAFKA_BOOTSTRAP")) {
    std::fprintf(stderr, "no local services (scripts/testenv start)\n");
    return 1;
  }
  wyrsql::test::ScopedDatabase scoped(*env, "prestmem");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*env, scoped.name(), wyrsql::test::MariadbCreds(*env)));
  if (wyrerr::Err err = wyrsql::Instance().Init()) {
    std::fprintf(stderr, "database: %s\n", Text(err).c_str());
    return 1;
  }
  auto world = Seed(wyrsql::Instance());
  if (!world.ok()) {
    std::fprintf(stderr, "rows: %s\n", Text(world.err()).c_str());
    return 1;
  }
  // The local Kafka mock, a process of its own: what is published does
  // not count in this one's size.
  mq::Options kafka;
  const std::string brokers = env->KafkaBootstrap();
  kafka.params = [brokers](std::string_view name) -> wyrerr::Result<std::string> {
    if (name == "kafkauri") return brokers;
    if (name == "kafkasecuremode") return std::string("no");
    return wyrerr::Plain("no parameter " + std::string(name));
  };
  policy::SetRunEventOptions(policy::Instance(), kafka);
  {
    prest::test::Server srv;
    std::printf("%d %u", srv.Port(), world->tier);
    for (qalmsg::RunIDT run : world->runs)
      std::printf(" %llu", static_cast<unsigned long long>(run));
    std::printf("\n");
    std::fflush(stdout);
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
  }
  wyrsql::Instance().Fini();
  wyrsql::SetInitOptions({});
  return 0;
}

// A line's number from /proc/<pid>/status ("VmRSS", "Threads"...); 0 when
// unreadable. Sizes are in KiB.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

struct Size {
  long rss = 0, anon = 0, files = 0, threads = 0;
};

Size SizeOf(pid_t pid) {
  return {StatusField(pid, "VmRSS"), StatusField(pid, "RssAnon"), StatusField(pid, "RssFile"),
          StatusField(pid, "Threads")};
}

int Memory() {
  constexpr char kName[] = "rest/memory";
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    ::execl("/proc/self/exe", "prest_jobs_bench", "--serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  FILE* ready = ::fdopen(fromChild[0], "r");
  char line[512] = {0};
  const bool started = ready != nullptr && std::fgets(line, sizeof line, ready) != nullptr;
  auto stop = [&] {
    ::close(toChild[1]);  // the server process ends at the end of its input
    ::waitpid(pid, nullptr, 0);
    if (ready != nullptr) std::fclose(ready);
  };
  std::istringstream fields(line);
  int port = 0;
  World w;
  fields >> port >> w.tier;
  for (qalmsg::RunIDT run; fields >> run;) w.runs.push_back(run);
  if (!started || port == 0 || w.runs.size() != static_cast<std::size_t>(kConnections)) {
    std::printf("%s speed=0.00 target>=0.91 short (the server process did not start)\n", kName);
    stop();
    return 1;
  }
  const Size atStart = SizeOf(pid);
  const bool reports = ReportsAccepted(port, w, kName);

  const restclient::Headers read = prest::test::Server::Auth("readadmin");
  const restclient::Headers server = prest::test::Server::Auth("server");
  const httpload::Headers readH{{read[0].first, read[0].second}};
  const httpload::Headers serverH{{server[0].first, server[0].second}};
  const std::vector<std::string> mix = {
      httpload::Request("POST", "/api/v1/policy/isalive"),
      httpload::Request("POST", "/api/v1/policy/tiers/get_details",
                        "{\"id\":\"" + std::to_string(w.tier) + "\"}", readH),
      httpload::Request("POST", "/api/v1/policy/tiers/get_list", "", readH),
  };
  std::vector<std::string> report;
  for (qalmsg::RunIDT run : w.runs) {
    report.push_back(httpload::Request("POST", kReportPath, ReportBody(w.tier, run), serverH));
  }
  const std::size_t kinds = mix.size() + (reports ? 1 : 0);
  auto next = [&](int c, std::uint64_t i) {
    const std::size_t k = (i + static_cast<std::uint64_t>(c)) % kinds;
    return std::string_view(k < mix.size() ? mix[k] : report[c]);
  };
  const std::string loadBefore = LoadAverage();
  httpload::Figures warm = httpload::Run(port, kConnections, kMixWarmup / kConnections, next);
  const Size afterWarmup = SizeOf(pid);
  httpload::Figures rest =
      warm.ok()
          ? httpload::Run(port, kConnections, (kMixRequests - kMixWarmup) / kConnections, next)
          : warm;
  const Size atEnd = SizeOf(pid);
  const long peak = StatusField(pid, "VmHWM");
  stop();
  if (!rest.ok()) {
    std::printf("%s speed=0.00 target>=0.91 short (a request failed: %s)\n", kName,
                rest.failure.c_str());
    return 1;
  }
  const std::uint64_t total = warm.answered + rest.answered;
  auto growth = [](long from, long to) { return 100.0 * (to - from) / from; };
  // The size counts from the end of the first requests: by then every
  // connection's I/O thread (each with its allocator arena), the pool's
  // connections and the Kafka producer with its threads exist; they are
  // made once, the size after start is printed beside.
  const bool met = benchreport::Print(
      stdout, kName, benchreport::SpeedFromTimes(atEnd.rss, afterWarmup.rss), 1 / kMaxGrowth,
      "resident %ld KiB after the first %llu requests, %ld KiB after %llu (%+.1f%%, at most "
      "+10%%), peak %ld KiB; mix of %zu kinds%s from %d connections at %.0f req/s; load %s -> %s",
      afterWarmup.rss, static_cast<unsigned long long>(warm.answered), atEnd.rss,
      static_cast<unsigned long long>(total), growth(afterWarmup.rss, atEnd.rss), peak, kinds,
      reports ? "" : " (no job reports: the route refused them)", kConnections, rest.Rate(),
      loadBefore.c_str(), LoadAverage().c_str());
  benchreport::Print(stdout, "rest/memory-from-start",
                     benchreport::SpeedFromTimes(atEnd.rss, atStart.rss), benchreport::kNoTarget,
                     "resident %ld KiB right after start (anonymous %ld, files %ld, %ld threads), "
                     "%ld KiB after %llu requests (%+.1f%%; anonymous %ld, files %ld, %ld "
                     "threads), %ld KiB after %llu",
                     atStart.rss, atStart.anon, atStart.files, atStart.threads, afterWarmup.rss,
                     static_cast<unsigned long long>(warm.answered),
                     growth(atStart.rss, afterWarmup.rss), afterWarmup.anon, afterWarmup.files,
                     afterWarmup.threads, atEnd.rss, static_cast<unsigned long long>(total));
  return met && reports ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) {
    std::printf("rest/agent-report speed=0.00 target>=0.5 short (local services not running)\n");
    return 1;
  }
  // The server process first, while this one has started no thread.
  const int memory = Memory();
  qlog::SetOutputSink([](std::string_view) {});
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
  qlog::QlogInit();
  const int reports = AgentReports(*env);
  return memory != 0 || reports != 0 ? 1 : 0;
}
