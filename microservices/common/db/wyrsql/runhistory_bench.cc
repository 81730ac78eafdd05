// Run history with 1,000,000 runs (seeded by one INSERT ... SELECT from a
// sequence):
// - one page of 5,000 at the start, middle and end, ascending and
//   descending, through GetPartlyFromRunHistory against the same page read
//   by hand with a literal LIMIT: wall time and bytes the server sent;
// - ModifyInRunHistory from 8 threads against the same UPDATE sent by hand.
// Twenty interleaved rounds, each side first in turn; each figure is the
// median of the ratios of pairs of rounds, one of each order (the best of
// each side alone read 0.80 on a slow machine where the others read 0.96). The last
// benchmark prints the lines "runs/... speed=" (baseline time over ours).
// The package's benchmark binary may have a main of its own; the weak one
// here serves when it has none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/paired.h"

namespace {

constexpr char kDatabase[] = "wyrsql_bench_runs";
constexpr std::int64_t kRuns = 1'000'000;
constexpr std::uint16_t kPage = 5000;
constexpr int kThreads = 8;
constexpr int kModifyPerThread = 400;
constexpr int kRounds = 20;
constexpr int kPageReads = 3;  // timed reads of a page a round

struct Case {
  const char* name;
  qalmsg::RunIDT after;
  bool asc;
};
// Run ids are 1..kRuns; "end" is the last page in the direction read.
const Case kCases[] = {
    {"start/asc", 0, true},   {"middle/asc", kRuns / 2, true},   {"end/asc", kRuns - kPage, true},
    {"start/desc", 0, false}, {"middle/desc", kRuns / 2, false}, {"end/desc", kPage + 1, false},
};

struct State {
  std::string error;
  wyrsql::SqlDB one;   // one connection, so its session counters are the page's
  wyrsql::SqlDB many;  // the pool the 8 writers share
  std::vector<qalmsg::RunIDT> writerRuns;
};
State* g = nullptr;

std::mutex g_mu;
std::map<std::string, std::vector<double>> g_times;  // seconds per operation, in order
std::map<std::string, std::int64_t> g_bytes;         // bytes the server sent for one page

void Keep(const std::string& name, double seconds) {
  std::lock_guard l(g_mu);
  g_times[name].push_back(seconds);
}

// The two sides' times, paired as they ran; `per_pair` times in a row make
// a pair.
benchreport::PairedRounds Paired(const std::string& ours, const std::string& baseline,
                                 int per_pair) {
  benchreport::PairedRounds out(per_pair);
  out.AddSeries(g_times[ours], g_times[baseline]);
  return out;
}

std::string Text(const wyrerr::Err& e) { return e ? e->Error() : "failed"; }

sqlclient::DB OpenPool(const testenv::Env& e, int maxOpen) {
  sqlclient::DB db = wyrsql::test::OpenOn(e, kDatabase);
  db.SetLimits(sqlclient::PoolLimits{std::chrono::seconds(0), maxOpen, maxOpen});
  return db;
}

wyrerr::Err Exec(const wyrsql::SqlDB& db, const std::string& sql) {
  auto r = db.db().Exec(sql);
  return r.ok() ? nullptr : r.err();
}

// Tables, one tier with a million runs (kept between runs of the binary)
// and one run per writer.
std::string Seed(State& s, const testenv::Env& e) {
  sqlclient::DB admin = wyrsql::test::AdminPool(e);
  auto made = admin.Exec(std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase);
  admin.Close();
  if (!made.ok()) return Text(made.err());
  s.one.SetForTest(wyrsql::kMySQL, OpenPool(e, 1), kDatabase);
  s.many.SetForTest(wyrsql::kMySQL, OpenPool(e, kThreads), kDatabase);
  wyrsql::SqlDB& db = s.one;
  for (auto step :
       {wyrsql::internal::initCloudAccountJournal, wyrsql::internal::initAgentsListJournal,
        wyrsql::internal::initPolicyJournal, wyrsql::internal::initTiersJournal}) {
    if (auto err = step(db)) return Text(err);
  }
  std::int64_t tiers = 0;
  if (auto err = db.db()
                     .QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                               "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'policy_tiers'")
                     .Scan(&tiers)) {
    return Text(err);
  }
  if (tiers == 0) {  // the tiers journal not yet in this tree: its columns that matter here
    if (auto err = Exec(db,
                        "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
                        "agentid VARCHAR(36) NOT NULL, primaryvolume VARCHAR(16) NOT NULL, "
                        "secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT "
                        "NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, "
                        "encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, policyid INT UNSIGNED "
                        "NOT NULL, nextrun DATETIME NOT NULL, PRIMARY KEY (id))")) {
      return Text(err);
    }
  }
  if (auto err = wyrsql::internal::initRunHistoryJournal(db)) return Text(err);

  std::int64_t runs = 0;
  if (auto err = db.db().QueryRow("SELECT COUNT(*) FROM policy_runhistory").Scan(&runs)) {
    return Text(err);
  }
  if (runs != kRuns) {
    for (const char* sql : {"DELETE FROM policy_runhistory", "DELETE FROM policy_tiers",
                            "ALTER TABLE policy_runhistory AUTO_INCREMENT = 1"}) {
      if (auto err = Exec(db, sql)) return Text(err);
    }
    auto ag = wyrsql::AddToAgentsListJournal(db, "bench-agent", "bench-agent", false, "h:8000",
                                             "fdn", {});
    if (!ag.ok()) return Text(ag.err());
    auto acct = wyrsql::FindByNameInCloudAccountJournal(db, "bench");
    qalmsg::CloudAccountIDT acctID = acct.ok() ? acct->ID : 0;
    if (!acct.ok()) {
      auto a = wyrsql::AddToCloudAccount(
          db, {"bench", "S3", "https://s3", "us-east-1", "", "kid", "key", "", ""});
      if (!a.ok()) return Text(a.err());
      acctID = *a;
    }
    auto pol = wyrsql::FindByPolicyNameInPoliciesJournal(db, "bench");
    qalmsg::PolicyIDT polID = pol.ok() ? pol->PolicyID : 0;
    if (!pol.ok()) {
      qalmsg::DbPolicy p;
      p.PolicyName = "bench";
      p.Version = 1;
      p.PolicyRules = "{}";
      p.Status = 1;
      auto added = wyrsql::AddToPoliciesJournalTx(db, nullptr, p);
      if (!added.ok()) return Text(added.err());
      polID = added->PolicyID;
    }
    auto tier = db.db().Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, policyid, nextrun) VALUES (?, 'vol1', 'vol1-s', ?, 'b', 'r', ?, "
        "'2030-01-01 00:00:00')",
        ag->AgentID, acctID, polID);
    if (!tier.ok()) return Text(tier.err());
    auto seeded = db.db().Exec(
        "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
        "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
        "datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall, policyid) "
        "SELECT 1, ?, '2024-05-01 10:00:00' + INTERVAL seq MINUTE, '2024-05-01 10:30:00' + "
        "INTERVAL seq MINUTE, '2024-05-01 10:30:00' + INTERVAL seq MINUTE, 'completed', '', "
        "'scheduler', '', seq % 1000, seq * 4096, seq % 7, seq * 10, 0, 0, ? FROM seq_1_to_" +
            std::to_string(kRuns),
        static_cast<qalmsg::TierIDT>(tier->last_insert_id), polID);
    if (!seeded.ok()) return Text(seeded.err());
  }
  for (int t = 0; t < kThreads; ++t) s.writerRuns.push_back(kRuns - t);
  return "";
}

// Seeds on first use, so that a binary run only for other benchmarks
// never waits for it.
bool Ready(benchmark::State& st) {
  static std::once_flag once;
  std::call_once(once, [] {
    g = new State;
    const testenv::Env* e = testenv::Get();
    g->error = e == nullptr ? "no local services (scripts/testenv start)" : Seed(*g, *e);
  });
  if (!g->error.empty()) st.SkipWithError(g->error.c_str());
  return g->error.empty();
}

// ---- the page: the operation, and by hand ----

std::string HandSQL(const Case& c) {
  std::string sql =
      "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, triggersource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM "
      "policy_runhistory";
  if (c.after != 0) sql += (c.asc ? " WHERE id > " : " WHERE id < ") + std::to_string(c.after);
  sql += c.asc ? " ORDER BY id ASC" : " ORDER BY id DESC";
  return sql + " LIMIT " + std::to_string(kPage + 1);
}

// The same columns into the same record, the same way.
wyrerr::Result<wyrsql::RunHistoryPage> HandPage(const wyrsql::SqlDB& db, const std::string& sql) {
  auto rows = db.db().Query(sql);
  if (!rows.ok()) return rows.err();
  wyrsql::RunHistoryPage page;
  page.Runs.reserve(kPage);
  bool more = false;
  while (rows->Next()) {
    if (page.Runs.size() == kPage) {
      more = true;
      break;
    }
    qalmsg::DbRunHistory r;
    std::optional<std::uint32_t> instance;
    std::optional<sqlclient::DateTime> start, end, last;
    std::optional<std::string> status, details, trigger;
    std::optional<std::uint64_t> fm, fd, sd;
    if (auto err = rows->Scan(&r.ID, &instance, &r.ClTierID, &start, &end, &last, &status, &details,
                              &trigger, &fm, &r.DataSize, &fd, &sd)) {
      return err;
    }
    wyrsql::internal::NullTime ts, te, tl;
    (void)ts.Scan(start);
    (void)te.Scan(end);
    (void)tl.Scan(last);
    r.Instance = instance.value_or(0);
    r.StartTime = ts.LocalOrZero();
    r.EndTime = te.LocalOrZero();
    r.LastUpdateTime = tl.LocalOrZero();
    r.Status = status.value_or("");
    r.ErrorDetails = details.value_or("");
    r.TriggerSource = trigger.value_or("");
    r.FilesMigrated = fm.value_or(0);
    r.FilesDeleted = fd.value_or(0);
    r.DataSizeDeleted = sd.value_or(0);
    page.Runs.push_back(std::move(r));
  }
  if (auto err = rows->Err()) return err;
  rows->Close();
  page.LastPage = !more;
  return page;
}

std::int64_t BytesSent(const wyrsql::SqlDB& db) {
  std::string name, value;
  if (db.db().QueryRow("SHOW SESSION STATUS LIKE 'Bytes_sent'").Scan(&name, &value)) return -1;
  return std::stoll(value);
}

// Bytes the server sent for one call, less what the counter read itself costs.
template <class F>
std::int64_t MeasureBytes(const wyrsql::SqlDB& db, F&& call) {
  std::int64_t a = BytesSent(db), b = BytesSent(db);
  call();
  std::int64_t c = BytesSent(db);
  return (c - b) - (b - a);
}

bool SamePage(const wyrsql::RunHistoryPage& x, const wyrsql::RunHistoryPage& y) {
  if (x.LastPage != y.LastPage || x.Runs.size() != y.Runs.size()) return false;
  for (std::size_t i = 0; i < x.Runs.size(); ++i) {
    if (x.Runs[i].ID != y.Runs[i].ID || x.Runs[i].DataSize != y.Runs[i].DataSize) return false;
  }
  return true;
}

void BM_Page(benchmark::State& st, const Case& c, bool hand) {
  if (!Ready(st)) return;
  const std::string sql = HandSQL(c);
  const std::string name = std::string(c.name) + (hand ? "/hand" : "/handle");
  auto run = [&]() -> wyrerr::Result<wyrsql::RunHistoryPage> {
    return hand ? HandPage(g->one, sql)
                : wyrsql::GetPartlyFromRunHistory(g->one, 0, c.after, c.asc, kPage);
  };
  if (!hand) {
    auto mine = run();
    auto byHand = HandPage(g->one, sql);
    if (!mine.ok() || !byHand.ok() || !SamePage(*mine, *byHand)) {
      st.SkipWithError("the page differs from the one read by hand");
      return;
    }
  }
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!page.ok()) {
      st.SkipWithError(Text(page.err()).c_str());
      return;
    }
    if (page->Runs.size() != kPage) {
      st.SkipWithError("short page");
      return;
    }
    benchmark::DoNotOptimize(page->Runs.data());
    Keep(name, s);
  }
  std::int64_t bytes = MeasureBytes(g->one, [&] { (void)run(); });
  st.counters["bytes"] = static_cast<double>(bytes);
  std::lock_guard l(g_mu);
  g_bytes[name] = bytes;
}

// ---- changes from 8 threads ----

constexpr char kHandUpdate[] =
    "UPDATE policy_runhistory SET filesmigrated = filesmigrated + ?, datasize = datasize + ?, "
    "lastupdatedtime = ? WHERE id = ?";

void BM_Modify(benchmark::State& st, bool hand) {
  if (!Ready(st)) return;
  const qalmsg::RunIDT id = g->writerRuns[st.thread_index()];
  const wyrtime::Time now = wyrtime::SystemClock().Now();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    wyrerr::Err err;
    if (hand) {
      auto r = g->many.db().Exec(kHandUpdate, std::uint64_t{1}, std::uint64_t{4096},
                                 wyrsql::internal::ToDBTime(now), id);
      err = r.ok() ? nullptr : r.err();
    } else {
      qalmsg::RunHistoryModifyRequestT req;
      req.FilesMigratedChangeRequired = true;
      req.FilesMigrated = 1;
      req.DataSizeChangeRequired = true;
      req.DataSize = 4096;
      req.LastUpdateTimeChangeRequired = true;
      req.LastUpdateTime = now;
      err = wyrsql::ModifyInRunHistory(g->many, id, req);
    }
    if (err) {
      st.SkipWithError(Text(err).c_str());
      return;
    }
  }
  if (st.thread_index() == 0) {
    // Thread 0 ends with the others closely enough for a throughput figure.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Keep(hand ? "modify/hand" : "modify/handle", s / (kModifyPerThread * kThreads));
  }
}

void BM_Summary(benchmark::State& st) {
  for (auto _ : st) {
  }
  std::lock_guard l(g_mu);
  for (const Case& c : kCases) {
    const std::string h = std::string(c.name) + "/handle", b = std::string(c.name) + "/hand";
    // Two rounds, one of each order, of three reads each make a pair.
    const benchreport::PairedRounds p = Paired(h, b, 2 * kPageReads);
    if (p.size() == 0) continue;
    const std::string name = std::string("runs/page/") + c.name;
    benchreport::Print(stdout, name.c_str(), p.Speed(), 0.9,
                       "GetPartlyFromRunHistory %.2f ms %lld bytes, by hand %.2f ms %lld bytes, %u "
                       "of %lld runs, median of %zu pairs",
                       p.Ours() * 1e3, static_cast<long long>(g_bytes[h]), p.Baseline() * 1e3,
                       static_cast<long long>(g_bytes[b]), kPage, static_cast<long long>(kRuns),
                       p.size());
  }
  if (const benchreport::PairedRounds p = Paired("modify/handle", "modify/hand", 1); p.size() > 0) {
    // For the record: the modify rate has no target.
    benchreport::Print(stdout, "runs/modify", p.Speed(), benchreport::kNoTarget,
                       "ModifyInRunHistory %.0f ops/s, by hand %.0f ops/s, %d threads, median of "
                       "%zu rounds",
                       1 / p.Ours(), 1 / p.Baseline(), kThreads, p.size());
  }
  std::fflush(stdout);
}

// Registered before any main runs; the seeding waits for the first page.
const bool kRegistered = [] {
  for (int round = 0; round < kRounds; ++round) {
    for (const Case& c : kCases) {
      // Each side first in turn: the second read of a page finds it warm.
      for (bool hand : {round % 2 == 0, round % 2 != 0}) {
        std::string name = std::string("runs/page/") + c.name + (hand ? "/hand" : "/handle");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&c, hand](benchmark::State& st) { BM_Page(st, c, hand); })
            ->Iterations(kPageReads)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
    for (bool hand : {true, false}) {
      benchmark::RegisterBenchmark(hand ? "runs/modify/hand" : "runs/modify/handle",
                                   [hand](benchmark::State& st) { BM_Modify(st, hand); })
          ->Threads(kThreads)
          ->Iterations(kModifyPerThread)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("runs/summary", BM_Summary)->Iterations(1);
  return true;
}();

}  // namespace

__attribute__((weak)) int main(int argc, char** argv) {
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
