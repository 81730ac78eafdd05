// File-status passes over 10,000 and 100,000 due watch rows, read the way
// the monitor reads them (pages of 50 at offsets 0, 50, 100, ... until an
// empty page), against one unpaged read of the same rows through the same
// client (the baseline), in the same run. The offset paging stays, so every
// page still steps over the rows before it in the index and a pass stays
// quadratic: 1,000,000 rows would read some 10^10 index entries, far past
// ten minutes, and are not run. Prints wall times, rows read, the rows the
// server examined and the plan of the due-file query.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/testutil.h"
#include "testing/benchreport/benchreport.h"

namespace {

constexpr char kDatabase[] = "wyrsql_bench_filestatus";
constexpr char kPage[] = " LIMIT 50 OFFSET ?";

// The due-file query without its page.
std::string Unpaged() {
  std::string sql = wyrsql::FileStatusStatements(wyrsql::kMySQL).dueFiles;
  return sql.substr(0, sql.rfind(kPage));
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Rows the server has read from tables and indexes, all sessions together.
std::int64_t ServerRowsRead(const sqlclient::DB& db) {
  std::int64_t total = 0;
  auto rows = db.Query(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
      "('HANDLER_READ_RND_NEXT', 'HANDLER_READ_NEXT', 'HANDLER_READ_RND', 'HANDLER_READ_KEY')");
  if (!rows.ok()) return -1;
  while (rows->Next()) {
    std::string v;
    if (rows->Scan(&v) == nullptr) total += std::stoll(v);
  }
  return total;
}

void PrintPlan(const sqlclient::DB& db) {
  auto rows = db.Query("EXPLAIN " + wyrsql::FileStatusStatements(wyrsql::kMySQL).dueFiles, 0);
  if (!rows.ok()) return;
  const auto cols = rows->Columns();
  while (rows->Next()) {
    std::string line = "filestatus/plan";
    std::vector<std::optional<std::string>> vals(cols.size());
    std::vector<sqlclient::ScanTarget> targets;
    for (auto& v : vals) targets.emplace_back(&v);
    if (rows->ScanInto(targets) != nullptr) return;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      line += " " + cols[i] + "=" + vals[i].value_or("NULL");
    }
    std::printf("%s\n", line.c_str());
  }
}

void BM_FileStatusPass(benchmark::State& state) {
  const std::int64_t dueRows = state.range(0);
  const testenv::Env* e = testenv::Get();
  if (e == nullptr) return state.SkipWithError("no local services");
  sqlclient::DB admin = wyrsql::test::AdminPool(*e);
  (void)admin.Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  (void)admin.Exec(std::string("CREATE DATABASE ") + kDatabase);
  wyrsql::SqlDB db;
  db.SetForTest(wyrsql::kMySQL, wyrsql::test::OpenOn(*e, kDatabase), kDatabase);
  for (const char* sql :
       {"CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL PRIMARY KEY)",
        "CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL PRIMARY KEY)"}) {
    if (!db.db().Exec(sql).ok()) return state.SkipWithError("setup failed");
  }
  for (auto step : {wyrsql::internal::initObjectJournal, wyrsql::internal::initChunkJournal,
                    wyrsql::internal::initFileJournal, wyrsql::internal::initMetadataJournal}) {
    if (step(db) != nullptr) return state.SkipWithError("journals failed to start");
  }
  // Distinct ttls, all more than a minute past.
  if (!db.db()
           .Exec("INSERT INTO file_status_monitor SELECT CONCAT('file-', seq), now() - INTERVAL "
                 "(120 + seq) SECOND FROM seq_1_to_" +
                 std::to_string(dueRows))
           .ok()) {
    return state.SkipWithError("filling file_status_monitor failed");
  }

  double pass = 0, baseline = 0;
  std::int64_t passRows = 0, baseRows = 0, passExamined = 0, baseExamined = 0, pages = 0;
  for (auto _ : state) {
    std::int64_t before = ServerRowsRead(db.db());
    auto t0 = Clock::now();
    for (std::int64_t offset = 0;; offset += wyrsql::kFileStatusPageSize) {
      auto page = wyrsql::GetAllFilesForStatusCheck(db, offset);
      if (!page.ok()) return state.SkipWithError(page.err()->Error().c_str());
      ++pages;
      if (page->empty()) break;
      passRows += static_cast<std::int64_t>(page->size());
    }
    pass = Seconds(t0);
    passExamined = ServerRowsRead(db.db()) - before;

    before = ServerRowsRead(db.db());
    t0 = Clock::now();
    auto rows = db.db().Query(Unpaged());
    if (!rows.ok()) return state.SkipWithError(rows.err()->Error().c_str());
    while (rows->Next()) {
      std::string id;
      std::optional<sqlclient::DateTime> ttl;
      wyrsql::internal::NullTime t;
      if (rows->Scan(&id, &ttl) == nullptr && t.Scan(ttl) == nullptr) ++baseRows;
    }
    baseline = Seconds(t0);
    baseExamined = ServerRowsRead(db.db()) - before;
  }
  state.counters["rows"] = static_cast<double>(passRows);
  // For the record: the paged pass has no target against one read.
  const std::string name = "filestatus/pass-" + std::to_string(dueRows / 1000) + "k";
  benchreport::Print(stdout, name.c_str(), benchreport::SpeedFromTimes(pass, baseline),
                     benchreport::kNoTarget,
                     "paged pass %.2f s, %lld rows in %lld pages, server read %lld rows; one "
                     "unpaged read %.2f s, %lld rows, server read %lld rows",
                     pass, static_cast<long long>(passRows), static_cast<long long>(pages),
                     static_cast<long long>(passExamined), baseline,
                     static_cast<long long>(baseRows), static_cast<long long>(baseExamined));
  PrintPlan(db.db());
  db.Fini();
  (void)admin.Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  admin.Close();
}

BENCHMARK(BM_FileStatusPass)
    ->Name("filestatus/pass")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
