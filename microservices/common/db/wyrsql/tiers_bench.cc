// The tier status read and the all-tiers read over 10,000 tiers and
// 100,000 runs on the private MariaDB: wall time against a baseline
// measured in the same run, peak memory of one read, and the statements'
// plans. Baselines: for the status read, the same rows by a join on a
// derived table of each tier's highest run id, read raw; for the all-tiers
// read, its own statement read raw (no records, no log lines). For the
// record, the status statement over the latest-run view as it first
// landed (a filter on each tier's highest id), read raw, and whether it
// gives the same rows in the same order.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/db/wyrsql/tierviews.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"

namespace {

// Timed also uses this as the row count each timed read must return. The run seed gives run seq
// the tier id 1 + seq % kTiers, so it relies on a fresh table whose tier ids are 1 to kTiers. With
// 100,000 runs each tier gets ten: tier 1 has runs 10000, 20000 and so on up to 100000.
constexpr int kTiers = 10000;
constexpr int kRuns = 100000;
// Setup drops this database and creates it again, so nothing stored in it outlives the next run.
constexpr char kDatabase[] = "wyrsql_bench_tiers";

// Held here as its own text, so a change to the statement behind GetAllInTiersView has to be
// repeated here for the two times to stay comparable.
constexpr char kAllTiersSQL[] =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, "
    "region, encryption, active, policyname, isrecall, schedule, shadowvolume FROM "
    "policy_tiers_view ORDER BY createtime DESC";
// The derived table l finds the highest run id per tier in one grouped pass, and the second join
// fetches that run's row by id. Both joins are LEFT so that a tier without runs still gives a row,
// with the IFNULL texts in place of a status.
constexpr char kStatusBaselineSQL[] =
    "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, "
    "policy_tiers.active, policy_tiers.nextrun, policy_tiers.nextstoprun, IFNULL(r.id, 0), "
    "IFNULL(r.status, 'Yet to Start'), IFNULL(r.errordetails, 'None'), r.starttime, r.endtime, "
    "r.lastupdatedtime, r.filesmigrated, r.datasize, r.filesdeleted, r.datasizedeleted, "
    "r.estimatedspace, r.estimateforrecall FROM policy_tiers INNER JOIN policy_agents ON "
    "policy_tiers.agentid = policy_agents.id LEFT JOIN (SELECT cloudtierid, MAX(id) AS id FROM "
    "policy_runhistory GROUP BY cloudtierid) l ON l.cloudtierid = policy_tiers.id LEFT JOIN "
    "policy_runhistory r ON r.id = l.id";

// It has a name of its own so that both forms of the view exist side by side and can be timed and
// compared in the same run. policy_runhistory must exist before this is executed.
constexpr char kLandedView[] =
    "CREATE OR REPLACE VIEW policy_runinfo_landed AS SELECT * FROM policy_runhistory WHERE id IN "
    "(SELECT MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)";

// The status statement over the landed view.
std::string LandedStatusSQL() {
  // The name replaced here must be the one the status statement reads. Otherwise the text comes
  // back unchanged and the statement is compared with itself.
  std::string sql = wyrsql::TierStatusViewSQL(wyrsql::kMySQL);
  const std::string from = "policy_runinfo_latest", to = "policy_runinfo_landed";
  // The search resumes behind the inserted name, so replaced text is not scanned again. Both names
  // have 21 characters: after a match at position 100 the next search starts at 121.
  for (auto p = sql.find(from); p != std::string::npos; p = sql.find(from, p + to.size())) {
    sql.replace(p, from.size(), to);
  }
  return sql;
}

// The handle is usable only while error is empty, so callers test error first.
struct Env {
  wyrsql::SqlDB db;
  std::string error;  // set when the set-up failed
};

std::string Text(const wyrerr::Err& e) { return e ? e->Error() : "failed"; }

// Seeds once, on first use, in a database of its own.
Env& Setup() {
  // A function-local static runs this lambda once and keeps its outcome, a failure included. There
  // is no second attempt: later benchmarks skip with the same error.
  static Env env = [] {
    Env out;
    const testenv::Env* e = testenv::Get();
    if (e == nullptr) {
      out.error = "no local services (scripts/testenv start)";
      return out;
    }
    // With the level at error, lower log lines do not add to the measured times.
    qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
    // This pool serves only the two statements below. The old database goes first, since CREATE
    // DATABASE fails on an existing name, and the name is joined into the text because an
    // identifier cannot be sent as a "?" value.
    sqlclient::DB admin = wyrsql::test::AdminPool(*e);
    for (std::string sql : {std::string("DROP DATABASE IF EXISTS ") + kDatabase,
                            std::string("CREATE DATABASE ") + kDatabase}) {
      if (auto r = admin.Exec(sql); !r.ok()) {
        out.error = Text(r.err());
        return out;
      }
    }
    admin.Close();
    out.db.SetForTest(wyrsql::kMySQL, wyrsql::test::OpenOn(*e, kDatabase));
    // The order follows the references: tiers name an account, an agent and a policy, and runs
    // name a tier, so each table must find its parents already created.
    for (auto init :
         {wyrsql::internal::initCloudAccountJournal, wyrsql::internal::initAgentsListJournal,
          wyrsql::internal::initPolicyJournal, wyrsql::internal::initTiersJournal,
          wyrsql::internal::initRunHistoryJournal}) {
      if (auto err = init(out.db)) {
        out.error = Text(err);
        return out;
      }
    }
    auto acct = wyrsql::AddToCloudAccount(
        out.db, {"acct", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    auto pol = wyrsql::AddToPoliciesJournalTx(out.db, nullptr, {0, "pol", "d", 1, "{}", 0, 1});
    if (!acct.ok() || !pol.ok()) {
      // When both inserts failed, the account's error is the one reported.
      out.error = Text(acct.ok() ? pol.err() : acct.err());
      return out;
    }
    // Executed in order: agents, then the tiers that name them, then the runs that name the tiers.
    // ANALYZE follows the rows so that the optimizer plans with statistics of the full tables. The
    // seq_1_to_N tables come from MariaDB's sequence engine. For seq 250 the tier is vol250 of
    // agent-id-51 (1 + 250 % 100), with shadow volume sv250 because 250 is a multiple of ten.
    const std::string seeds[] = {
        "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) SELECT "
        "CONCAT('agent-id-', seq), CONCAT('agent-', seq), 0, 'h:8000', 'f', '' FROM "
        "seq_1_to_100",
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
        "nextstoprun, shadowvolume, epoch) SELECT CONCAT('agent-id-', 1 + seq % 100), "
        "CONCAT('vol', seq), CONCAT('sec', seq), " +
            std::to_string(*acct) + ", 'bucket', 'r1', 0, 1, " + std::to_string(pol->PolicyID) +
            ", 0, '{\"type\":\"daily\",\"starttime\":\"3600\"}', '2027-01-01 00:00:00', NULL, "
            "IF(seq % 10 = 0, CONCAT('sv', seq), ''), '' FROM seq_1_to_" +
            std::to_string(kTiers),
        // Runs of a tier are spread over the id range, as they are over time.
        "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
        "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
        "datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall, policyid) "
        "SELECT 1, 1 + seq % " +
            std::to_string(kTiers) +
            ", '2027-01-01 00:00:00', '2027-01-01 01:00:00', '2027-01-01 01:00:00', "
            "'completed', '', 'scheduler', '', seq, seq, 0, 0, 0, 0, " +
            std::to_string(pol->PolicyID) + " FROM seq_1_to_" + std::to_string(kRuns),
        "ANALYZE TABLE policy_agents, policy_tiers, policy_runhistory",
        kLandedView,
    };
    for (const std::string& sql : seeds) {
      auto r = out.db.db().Query(sql);  // ANALYZE answers with rows
      if (!r.ok()) {
        out.error = Text(r.err());
        return out;
      }
      // The rows themselves are of no interest; the loop only uses up the result before the next
      // statement is sent.
      while (r->Next()) {
      }
    }
    return out;
  }();
  return env;
}

// Seconds per read, the best iteration of each benchmark.
std::map<std::string, double>& Best() {
  // Filled by Timed under the benchmark's name and read by BM_TiersReport, which expects five
  // entries.
  static std::map<std::string, double> m;
  return m;
}

// Runs `read` once per iteration and keeps the shortest time. `read` returns a row count, so a
// failed or incomplete read ends the benchmark instead of passing for a fast one. On such a
// failure Best gets no entry, which is how the report learns of it.
template <class F>
void Timed(benchmark::State& state, const char* name, std::size_t wantRows, F read) {
  Env& env = Setup();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = read(env.db);
    // The time is taken before the result is checked, so the check stays out of the reported best.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got.ok() || *got != wantRows) {
      state.SkipWithError(got.ok() ? "wrong row count" : Text(got.err()).c_str());
      return;
    }
    best = std::min(best, s);
  }
  // Assigned rather than merged: a benchmark that runs again replaces its earlier best.
  Best()[name] = best;
}

// Rows of a statement read raw: every column scanned as text, each row
// kept in `keep` when given.
wyrerr::Result<std::size_t> RawRows(const wyrsql::SqlDB& db, const std::string& sql,
                                    std::vector<std::string>* keep = nullptr) {
  auto rows = db.db().Query(sql);
  if (!rows.ok()) return rows.err();
  std::size_t n = 0;
  std::vector<std::optional<std::string>> cols;
  std::vector<sqlclient::ScanTarget> targets;
  while (rows->Next()) {
    // The targets hold the addresses of the elements of cols, so cols gets its final size first
    // and is not resized afterwards. The same buffers then serve all rows.
    if (targets.empty()) {
      cols.resize(rows->Columns().size());
      for (auto& c : cols) targets.emplace_back(&c);
    }
    if (auto err = rows->ScanInto(targets)) return err;
    if (keep != nullptr) {
      std::string line;
      // The columns 7, NULL and vol1 give "7|NULL|vol1|". The closing bar after each value keeps
      // neighbouring columns apart when two lines are compared.
      for (const auto& c : cols) line += c.value_or("NULL") + "|";
      keep->push_back(std::move(line));
    }
    ++n;
  }
  // Next returns false at the end and on a failure alike. Without this check a broken read would
  // return the rows counted so far.
  if (auto err = rows->Err()) return err;
  return n;
}

void BM_Status(benchmark::State& state) {
  Timed(state, "status", kTiers, [](const wyrsql::SqlDB& db) -> wyrerr::Result<std::size_t> {
    // The time covers building the records as well as the query, which is what the raw baseline
    // leaves out.
    auto r = wyrsql::GetAllInTiersStatusView(db);
    if (!r.ok()) return r.err();
    return r->size();
  });
}
void BM_StatusBaseline(benchmark::State& state) {
  Timed(state, "status-baseline", kTiers,
        [](const wyrsql::SqlDB& db) { return RawRows(db, kStatusBaselineSQL); });
}
void BM_StatusLanded(benchmark::State& state) {
  Timed(state, "status-landed", kTiers,
        [](const wyrsql::SqlDB& db) { return RawRows(db, LandedStatusSQL()); });
}
void BM_AllTiers(benchmark::State& state) {
  Timed(state, "all", kTiers, [](const wyrsql::SqlDB& db) -> wyrerr::Result<std::size_t> {
    auto r = wyrsql::GetAllInTiersView(db);
    if (!r.ok()) return r.err();
    return r->size();
  });
}
void BM_AllTiersBaseline(benchmark::State& state) {
  Timed(state, "all-baseline", kTiers,
        [](const wyrsql::SqlDB& db) { return RawRows(db, kAllTiersSQL); });
}

// The key includes its colon and must start the line. For "VmRSS:   40000 kB" stol skips the
// blanks, reads 40000 and stops at the unit. A missing key gives -1.
long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Peak resident growth while one read runs and its list is held. Free
// heap goes back first, so that the read's allocations show in the peak.
template <class F>
long PeakKB(F read) {
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM
  // Read after the reset, so the peak measured later starts from this resident size.
  const long before = StatusKB("VmRSS:");
  { auto r = read(); }
  // The result is already freed here, but VmHWM is a high-water mark and still includes it. With
  // 40000 kB before and a peak of 52000 kB the growth is 12000.
  return StatusKB("VmHWM:") - before;
}

// Prints the plan and, when usesIndex is given, stores the verdict there. A failed EXPLAIN leaves
// *usesIndex as it was, so the caller sets it to false beforehand.
void PrintPlan(const wyrsql::SqlDB& db, const std::string& name, const std::string& sql,
               bool* usesIndex) {
  std::printf("%s plan (EXPLAIN):\n", name.c_str());
  auto rows = db.db().Query("EXPLAIN " + sql);
  if (!rows.ok()) {
    std::printf("  %s\n", Text(rows.err()).c_str());
    return;
  }
  std::vector<std::optional<std::string>> cols;
  std::vector<sqlclient::ScanTarget> targets;
  std::vector<std::string> names = rows->Columns();
  cols.resize(names.size());
  for (auto& c : cols) targets.emplace_back(&c);
  std::string header;
  for (const auto& n : names) header += n + "\t";
  std::printf("  %s\n", header.c_str());
  bool dependent = false, runIndex = false;
  while (rows->Next()) {
    if (rows->ScanInto(targets)) break;
    std::string line;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::string v = cols[i].value_or("NULL");
      line += v + "\t";
      // A DEPENDENT select is evaluated again for rows of the outer query, so one such row rules
      // the plan out even if the index is used.
      if (names[i] == "select_type" && v.find("DEPENDENT") != std::string::npos) dependent = true;
      if (names[i] == "key" && v == "ic_cloudtierid") runIndex = true;
    }
    std::printf("  %s\n", line.c_str());
  }
  if (usesIndex != nullptr) *usesIndex = runIndex && !dependent;
}

void BM_TiersReport(benchmark::State& state) {
  Env& env = Setup();
  // The one iteration is empty because the report measures for itself, outside the benchmark's
  // clock.
  for (auto _ : state) {
  }
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  auto& b = Best();
  // Five benchmarks call Timed under five names. Fewer entries mean that one failed or was
  // filtered out, and the figures below would then be printed as zeros.
  if (b.size() < 5) {
    state.SkipWithError("a timed read failed");
    return;
  }
  const long statusKB = PeakKB([&] { return wyrsql::GetAllInTiersStatusView(env.db); });
  const long allKB = PeakKB([&] { return wyrsql::GetAllInTiersView(env.db); });
  std::vector<std::string> current, landed;
  // The vectors keep the server's order, so a different order counts as a difference, as does a
  // failure of either read.
  const bool same = RawRows(env.db, wyrsql::TierStatusViewSQL(wyrsql::kMySQL), &current).ok() &&
                    RawRows(env.db, LandedStatusSQL(), &landed).ok() && current == landed;
  bool indexed = false;
  PrintPlan(env.db, "tiers/status", wyrsql::TierStatusViewSQL(wyrsql::kMySQL), &indexed);
  PrintPlan(env.db, "tiers/all", kAllTiersSQL, nullptr);
  // The status read may take up to 1.25x the raw join; the all-tiers read
  // is kept for the record.
  benchreport::Print(stdout, "tiers/status",
                     benchreport::SpeedFromTimes(b["status"], b["status-baseline"]), 1 / 1.25,
                     "GetAllInTiersStatusView %.1f ms, derived-table join read raw %.1f ms, "
                     "over the landed view read raw %.1f ms (same rows in the same order: %s); "
                     "%d tiers, %d runs; peak +%ld kB; run-history index per tier: %s",
                     b["status"] * 1e3, b["status-baseline"] * 1e3, b["status-landed"] * 1e3,
                     same ? "yes" : "NO", kTiers, kRuns, statusKB, indexed ? "yes" : "NO");
  benchreport::Print(stdout, "tiers/all", benchreport::SpeedFromTimes(b["all"], b["all-baseline"]),
                     benchreport::kNoTarget,
                     "GetAllInTiersView %.1f ms, same statement read raw %.1f ms; peak +%ld kB",
                     b["all"] * 1e3, b["all-baseline"] * 1e3, allKB);
  // Both checks come after the printing, so the figures and plans are there to explain a failure.
  if (!indexed) state.SkipWithError("the status read does not use the run-history index");
  if (!same) state.SkipWithError("the status read differs from the one over the landed view");
}

// Wall time is used here because the queries run in the server process, whose work the client's
// CPU time does not show. The fixed count keeps these slow reads to five.
BENCHMARK(BM_Status)
    ->Name("tiers/status")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StatusBaseline)
    ->Name("tiers/status-baseline")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StatusLanded)
    ->Name("tiers/status-landed")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AllTiers)
    ->Name("tiers/all")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AllTiersBaseline)
    ->Name("tiers/all-baseline")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Registered last because benchmarks run in registration order and the report needs the times the
// others leave in Best.
BENCHMARK(BM_TiersReport)->Name("tiers/report")->Iterations(1);

}  // namespace
