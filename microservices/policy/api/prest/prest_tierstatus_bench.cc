// The tiers with their latest runs over the REST route against the engine's
// read alone, in the same run: 10,000 tiers with 30,000 runs on the private
// MariaDB; best of sixteen each, interleaved; the route's first answer and
// peak resident memory of the process for the record. Sixteen, not fewer:
// the route runs on any of the server's I/O threads, and the first large
// answer a thread builds pays the first touch of its malloc arena (on this
// kind of VM a page fault costs 12-16 microseconds), so best of five over
// eight threads measured that start-up cost in most runs and not in others.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/tierviews.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"

namespace {

// Three runs for each tier: Seed gives run seq to tier 1 + seq % kTiers, so tier 1 gets runs
// 10000, 20000 and 30000.
constexpr int kTiers = 10000;
constexpr int kRuns = 30000;
constexpr int kRounds = 16;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns an empty string on success, otherwise the text of an error. The account and the policy
// are inserted first because their ids are spliced into the SQL text below. The bulk rows are
// generated inside the server from MariaDB's seq_1_to_N tables, one INSERT per table. The runs
// refer to tiers by the ids 1 to kTiers, so the database must be new, with ids counting from 1.
std::string Seed(const wyrsql::SqlDB& db) {
  auto acct =
      wyrsql::AddToCloudAccount(db, {"acct", "AWS", "https://s3:443", "r1", "", "k", "s", "", ""});
  auto pol = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "pol", "d", 1, "{}", 0, 1});
  // Both inserts have been tried by now; if both failed, the account's error is the one returned.
  if (!acct.ok() || !pol.ok()) return (acct.ok() ? pol.err() : acct.err())->Error();
  const std::string seeds[] = {
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) SELECT "
      "CONCAT('agent-id-', seq), CONCAT('agent-', seq), 0, 'h:8000', 'f', '' FROM seq_1_to_100",
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
      "nextstoprun, shadowvolume, epoch) SELECT CONCAT('agent-id-', 1 + seq % 100), "
      "CONCAT('vol', seq), CONCAT('sec', seq), " +
          std::to_string(*acct) + ", 'bucket', 'r1', 0, seq % 2, " + std::to_string(pol->PolicyID) +
          ", 0, '{\"type\":\"daily\",\"starttime\":\"3600\"}', '2027-01-01 00:00:00', NULL, "
          "'', '' FROM seq_1_to_" +
          std::to_string(kTiers),
      "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
      "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
      "datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall, policyid) "
      "SELECT 1, 1 + seq % " +
          std::to_string(kTiers) +
          ", '2027-01-01 00:00:00', '2027-01-01 01:00:00', '2027-01-01 01:00:00', "
          "'completed', 'none', 'scheduler', '', seq, seq, 0, 0, 7, 0, " +
          std::to_string(pol->PolicyID) + " FROM seq_1_to_" + std::to_string(kRuns),
  };
  // The order follows the references: tiers name agents agent-id-1 to agent-id-100, a hundred
  // tiers each, and runs name tiers. The first failure ends the seeding and leaves the earlier
  // rows in place.
  for (const std::string& sql : seeds) {
    if (auto r = db.db().Exec(sql); !r.ok()) return r.err()->Error();
  }
  return "";
}

void BM_TierStatus(benchmark::State& state) {
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) return state.SkipWithError("no local services (scripts/testenv start)");
  wyrsql::test::ScopedDatabase scoped(*env, "prestbench");
  // The options must be set before Init below, which is what opens the shared instance on the
  // scoped database.
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*env, scoped.name(), wyrsql::test::MariadbCreds(*env)));
  if (wyrerr::Err err = wyrsql::Instance().Init()) {
    return state.SkipWithError(err->Error().c_str());
  }
  if (std::string err = Seed(wyrsql::Instance()); !err.empty()) {
    return state.SkipWithError(err.c_str());
  }
  // The three best times start far above any real one so that the first round replaces them; zero
  // in first means that no round has been timed yet.
  double route = 1e9, engine = 1e9, encode = 1e9, first = 0;
  std::size_t bytes = 0;
  {
    // The server lives only in this block, so it is gone before the database instance is closed at
    // the end.
    prest::test::Server srv;
    const restclient::Client client = srv.Client();
    const restclient::Headers auth = prest::test::Server::Auth("readadmin");
    for (auto _ : state) {
      // Each round times the route and then the engine, so a slow spell of the machine tends to
      // touch both and not just one side of the ratio.
      for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        auto reply = client.Post("/api/v1/policy/tiers/get_list_latest_run", "", auth);
        // The clock stops before the reply is checked. The time covers the whole HTTP exchange as
        // the client sees it, token check and body transfer included.
        const double r = Seconds(t0);
        if (!reply.ok() || reply->status != 200) {
          return state.SkipWithError("the route failed");
        }
        bytes = reply->body.size();
        t0 = Clock::now();
        auto list = policy::GetAllTiersStatus(policy::Instance());
        const double e = Seconds(t0);
        // A short list would make the engine look fast, so anything but exactly kTiers records
        // ends the benchmark with an error.
        if (!list.ok() || list->size() != static_cast<std::size_t>(kTiers)) {
          return state.SkipWithError("the engine's read failed");
        }
        // Encoding is timed apart from the engine's read, to show how much of the route's extra
        // time JSON alone can account for. It does not enter the reported speed, which is worked
        // out from route and engine only.
        t0 = Clock::now();
        const std::string json = jsoncodec::Encode(*list);
        encode = std::min(encode, Seconds(t0));
        // Keeps the compiler from dropping the encoding, whose result is otherwise unused.
        benchmark::DoNotOptimize(json.data());
        if (first == 0) first = r;
        route = std::min(route, r);
        engine = std::min(engine, e);
      }
    }
  }
  // The peak belongs to the whole process: server, client, the engine's lists and the encoded
  // strings together. Linux gives ru_maxrss in KiB.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  benchreport::Print(stdout, "prest/tierstatus", benchreport::SpeedFromTimes(route, engine), 0.6,
                     "route %.1f ms (the first %.1f ms), engine alone %.1f ms, the engine's "
                     "records encoded %.1f ms, %d tiers with %d runs, answer %zu bytes, best of "
                     "%d; peak RSS %ld KiB",
                     route * 1e3, first * 1e3, engine * 1e3, encode * 1e3, kTiers, kRuns, bytes,
                     kRounds, ru.ru_maxrss);
  wyrsql::Instance().Fini();
  wyrsql::SetInitOptions({});
}

// One iteration is enough, since the rounds are counted inside the function. The time that the
// library itself prints covers all sixteen rounds with their encodings, not a single request.
BENCHMARK(BM_TierStatus)
    ->Name("prest/tierstatus")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Set before any benchmark runs, so that messages below error level do not add to the times.
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
