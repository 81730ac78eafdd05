// The tier lists over 10,000 tiers and 100,000 runs on the private
// MariaDB: the engine's list against the database layer's read it is made
// from, in the same run. GetAllTiersView decodes every tier's schedule,
// GetAllTiersStatus moves the rows into its records. Sixteen rounds, each
// side first in turn, judged on the median of the ratios of two rounds in a
// row (benchreport/paired.h): each side
// builds lists of megabytes, in memory that may be fresh, and the best of
// each side alone once met the database layer's one fast read (41 ms of CPU
// where its others took 55 to 71) and read 0.75 where the medians gave 0.96.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tierviews.h"
#include "microservices/common/policy/tierviews.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/paired.h"

namespace {

constexpr int kTiers = 10000;
constexpr int kRuns = 100000;
constexpr int kRounds = 16;
using Clock = std::chrono::steady_clock;

// Seconds of one read of `n` rows, or < 0 when it failed or fell short.
template <class F>
double Timed(F read) {
  const auto t0 = Clock::now();
  auto got = read();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return got.ok() && got->size() == static_cast<std::size_t>(kTiers) ? s : -1;
}

// As the database layer's tiers benchmark seeds them: 100 agents, tiers
// spread over them with a daily schedule (every tenth a YBR tier), runs
// spread over the tiers.
wyrerr::Err Seed(const wyrsql::SqlDB& db) {
  auto acct = wyrsql::AddToCloudAccount(
      db, {"acct", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
  if (!acct.ok()) return acct.err();
  auto pol = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "pol", "d", 1, "{}", 0, 1});
  if (!pol.ok()) return pol.err();
  const std::string seeds[] = {
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) SELECT "
      "CONCAT('agent-id-', seq), CONCAT('agent-', seq), 0, 'h:8000', 'f', '' FROM seq_1_to_100",
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
      "nextstoprun, shadowvolume, epoch) SELECT CONCAT('agent-id-', 1 + seq % 100), "
      "CONCAT('vol', seq), CONCAT('sec', seq), " +
          std::to_string(*acct) + ", 'bucket', 'r1', 0, 1, " + std::to_string(pol->PolicyID) +
          ", 0, '{\"type\":\"daily\",\"starttime\":\"3600\"}', '2027-01-01 00:00:00', NULL, "
          "IF(seq % 10 = 0, CONCAT('sv', seq), ''), '' FROM seq_1_to_" +
          std::to_string(kTiers),
      "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
      "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
      "datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall, policyid) "
      "SELECT 1, (SELECT MIN(id) FROM policy_tiers) + seq % " +
          std::to_string(kTiers) +
          ", '2027-01-01 00:00:00', '2027-01-01 01:00:00', '2027-01-01 01:00:00', "
          "'completed', '', 'scheduler', '', seq, seq, 0, 0, 0, 0, " +
          std::to_string(pol->PolicyID) + " FROM seq_1_to_" + std::to_string(kRuns),
      "ANALYZE TABLE policy_agents, policy_tiers, policy_runhistory",
  };
  for (const std::string& sql : seeds) {
    auto r = db.db().Query(sql);  // ANALYZE answers with rows
    if (!r.ok()) return r.err();
    while (r->Next()) {
    }
  }
  return nullptr;
}

void BM_Tiers(benchmark::State& state) {
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) return state.SkipWithError("no local services");
  wyrsql::test::ScopedDatabase scoped(*env, "tiersbench");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*env, scoped.name(), wyrsql::test::MariadbCreds(*env)));
  wyrsql::SqlDB db;
  if (wyrerr::Err err = db.Init()) return state.SkipWithError(err->Error().c_str());
  if (wyrerr::Err err = Seed(db)) return state.SkipWithError(err->Error().c_str());
  {
    const policy::Engine engine(db);
    benchreport::PairedRounds view(2), status(2);  // a round of each order a pair
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        // Who goes first alternates: the second read may get the pages the
        // first one's list just gave back.
        const bool oursFirst = round % 2 == 0;
        double v = 0, vd = 0, s = 0, sd = 0;
        auto view1 = [&] { v = Timed([&] { return policy::GetAllTiersView(engine); }); };
        auto view2 = [&] { vd = Timed([&] { return wyrsql::GetAllInTiersView(db); }); };
        auto status1 = [&] { s = Timed([&] { return policy::GetAllTiersStatus(engine); }); };
        auto status2 = [&] { sd = Timed([&] { return wyrsql::GetAllInTiersStatusView(db); }); };
        if (oursFirst) {
          view1(), view2(), status1(), status2();
        } else {
          view2(), view1(), status2(), status1();
        }
        if (v < 0 || vd < 0 || s < 0 || sd < 0) return state.SkipWithError("a read failed");
        view.Add(v, vd);
        status.Add(s, sd);
      }
    }
    benchreport::Print(stdout, "engine/tiers-view", view.Speed(), 0.8,
                       "GetAllTiersView %.1f ms, GetAllInTiersView %.1f ms, %d tiers with "
                       "their schedules decoded, median of %zu pairs of rounds",
                       view.Ours() * 1e3, view.Baseline() * 1e3, kTiers, view.size());
    benchreport::Print(stdout, "engine/tiers-status", status.Speed(), 0.8,
                       "GetAllTiersStatus %.1f ms, GetAllInTiersStatusView %.1f ms, %d tiers, "
                       "%d runs, median of %zu pairs of rounds",
                       status.Ours() * 1e3, status.Baseline() * 1e3, kTiers, kRuns, status.size());
  }
  db.Fini();
  wyrsql::SetInitOptions({});
}

BENCHMARK(BM_Tiers)
    ->Name("engine/tiers")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
