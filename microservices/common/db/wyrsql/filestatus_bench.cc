// File-status passes over 10,000, 100,000 and 1,000,000 due watch rows,
// read the way the monitor reads them (pages of 50, each going on from the
// last row of the one before, until an empty page), against the same pages
// sent by hand through plain ODBC (the baseline: the statements' own texts
// prepared once on one connection, the last row's key copied into the next
// page's parameters), in the same run; best of thirty, interleaved, the
// baseline first in every other round (a pass of a quarter second swings by
// a third from one round to the next on this kind of VM, and either side can
// run slow for several rounds in a row; one round at a million). For the
// record beside it: one unpaged read of the same rows through the same
// client, which no paged pass can reach, and as many bare "SELECT 1" round
// trips as the pass has pages (the pages go one after the other, so those
// trips are a floor under any pass), printed as the best speed they leave
// against the unpaged read. Prints wall times, rows
// read, the rows the server read for the pass (its Handler_read_* and
// Rows_read counters), the plans of the page reads, and the client's CPU
// time of each, which shows what our side adds per page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/benchreport/benchreport.h"
#include "testing/odbcbench/odbcbench.h"

namespace {

constexpr char kDatabase[] = "wyrsql_bench_filestatus";
constexpr char kPage[] = " LIMIT 50";
// The server may read this many rows per row due, over a whole pass.
constexpr double kMaxReadPerDue = 1.1;

// The first page's read without its page.
std::string Unpaged() {
  std::string sql = wyrsql::FileStatusStatements(wyrsql::kMySQL).dueFiles;
  return sql.substr(0, sql.rfind(kPage));
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// This thread's CPU time, the driver's included.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Rows the server has read, all sessions together: from tables and indexes
// (the Handler_read_* counters) and as rows (Rows_read).
struct ServerReads {
  std::int64_t handler = 0;
  std::int64_t rows = 0;
  ServerReads operator-(const ServerReads& o) const { return {handler - o.handler, rows - o.rows}; }
};

ServerReads ReadCounters(const sqlclient::DB& db) {
  ServerReads r;
  auto rows = db.Query(
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
      "VARIABLE_NAME LIKE 'HANDLER\\_READ\\_%' OR VARIABLE_NAME = 'ROWS_READ'");
  if (!rows.ok()) return {-1, -1};
  while (rows->Next()) {
    std::string name, v;
    if (rows->Scan(&name, &v) != nullptr) continue;
    (name == "ROWS_READ" ? r.rows : r.handler) += std::stoll(v);
  }
  return r;
}

// What reading the counters itself adds, taken off each measurement.
ServerReads CounterCost(const sqlclient::DB& db) {
  ServerReads best{-1, -1};
  for (int i = 0; i < 3; ++i) {
    const ServerReads a = ReadCounters(db);
    const ServerReads d = ReadCounters(db) - a;
    if (best.handler < 0 || d.handler < best.handler) best.handler = d.handler;
    if (best.rows < 0 || d.rows < best.rows) best.rows = d.rows;
  }
  return best;
}

// The pass by hand through plain ODBC. Each row's columns are read with
// SQLGetData after its fetch, as the client and odbcbench's baseline read
// them (columns bound once cost the same here).
class OdbcPass {
 public:
  OdbcPass(const std::string& conn, const wyrsql::FileStatusSQL& sql)
      : next_(conn, sql.dueFilesAfter.c_str()) {
    ok_ = next_.ok && SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, next_.dbc, &first_)) &&
          SQL_SUCCEEDED(SQLPrepare(first_, (SQLCHAR*)sql.dueFiles.c_str(), SQL_NTS));
    // (ttl, ttl, fileid), bound as the client binds a time and a text.
    for (SQLUSMALLINT i : {1, 2}) {
      ok_ = ok_ &&
            SQL_SUCCEEDED(SQLBindParameter(next_.h, i, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                           SQL_TYPE_TIMESTAMP, 26, 6, &key_ttl_, 0, &key_ttl_ind_));
    }
    ok_ = ok_ &&
          SQL_SUCCEEDED(SQLBindParameter(next_.h, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                         sizeof key_id_, 0, key_id_, sizeof key_id_, &key_id_len_));
  }
  ~OdbcPass() {
    if (first_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, first_);
  }
  OdbcPass(const OdbcPass&) = delete;
  OdbcPass& operator=(const OdbcPass&) = delete;

  bool ok() const { return ok_; }

  // Rows read and pages sent, the last page empty; false on a failure.
  bool Run(std::int64_t* rows, std::int64_t* pages) {
    *rows = *pages = 0;
    for (SQLHSTMT h = first_;; h = next_.h) {
      if (!SQL_SUCCEEDED(SQLExecute(h))) return false;
      ++*pages;
      std::int64_t n = 0;
      SQLRETURN rc;
      while (SQL_SUCCEEDED(rc = SQLFetch(h))) {
        SQLCHAR id[64];
        SQLLEN idInd = 0, ttlInd = 0;
        SQL_TIMESTAMP_STRUCT ttl{};
        if (!SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, id, sizeof id, &idInd)) ||
            !SQL_SUCCEEDED(SQLGetData(h, 2, SQL_C_TYPE_TIMESTAMP, &ttl, sizeof ttl, &ttlInd))) {
          rc = SQL_ERROR;
          break;
        }
        if (idInd == SQL_NULL_DATA || ttlInd == SQL_NULL_DATA) continue;
        ++n;
        key_id_len_ = std::min<SQLLEN>(idInd, sizeof key_id_);
        std::memcpy(key_id_, id, static_cast<std::size_t>(key_id_len_));
        key_ttl_ = ttl;
      }
      SQLFreeStmt(h, SQL_CLOSE);
      if (rc != SQL_NO_DATA) return false;
      if (n == 0) return true;
      *rows += n;
    }
  }

 private:
  odbcbench::Direct next_;  // the connection, with the next page's statement
  SQLHSTMT first_ = SQL_NULL_HSTMT;
  bool ok_ = false;
  SQLCHAR key_id_[36] = {};
  SQLLEN key_id_len_ = 0;
  SQL_TIMESTAMP_STRUCT key_ttl_{};
  SQLLEN key_ttl_ind_ = 0;
};

void PrintPlan(const sqlclient::DB& db, const std::string& what, const std::string& sql,
               const std::vector<sqlclient::Value>& args) {
  auto rows = db.QueryArgs(std::nullopt, "EXPLAIN " + sql, args);
  if (!rows.ok()) return;
  const auto cols = rows->Columns();
  while (rows->Next()) {
    std::string line = "filestatus/plan " + what;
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
  const int rounds = dueRows >= 1000000 ? 1 : 30;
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
  // Due rows with ttls in threes (so that pages end inside equal ttls), all
  // more than a minute past, and as many rows not yet due.
  for (const std::string& sql :
       {"INSERT INTO file_status_monitor SELECT CONCAT('file-', seq), now() - INTERVAL (120 + "
        "seq DIV 3) SECOND FROM seq_1_to_" +
            std::to_string(dueRows),
        "INSERT INTO file_status_monitor SELECT CONCAT('later-', seq), now() + INTERVAL (3600 + "
        "seq) SECOND FROM seq_1_to_" +
            std::to_string(dueRows),
        std::string("ANALYZE TABLE file_status_monitor")}) {
    auto r = db.db().Query(sql);
    if (!r.ok()) return state.SkipWithError("filling file_status_monitor failed");
    while (r->Next()) {
    }
  }
  const ServerReads cost = CounterCost(db.db());
  sqlclient::ConnString cs = wyrsql::test::ServerConnString(*e);
  cs.Set("DATABASE", kDatabase);
  std::optional<OdbcPass> odbc;
  odbc.emplace(*cs.Build(), wyrsql::FileStatusStatements(wyrsql::kMySQL));
  if (!odbc->ok()) return state.SkipWithError("preparing the ODBC pass failed");

  double pass = 0, odbcTime = 0, baseline = 0, trips = 0;
  double passCpu = 0, odbcCpu = 0, baseCpu = 0, tripsCpu = 0;
  std::int64_t passRows = 0, odbcRows = 0, odbcPages = 0, baseRows = 0, pages = 0;
  ServerReads passRead, baseRead;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // Which pass goes first alternates: the second reads the rows the first
      // has just brought into the server's caches.
      auto odbcPass = [&] {
        const double c = CpuSeconds();
        const auto t = Clock::now();
        if (!odbc->Run(&odbcRows, &odbcPages)) return false;
        const double o = Seconds(t);
        const double oc = CpuSeconds() - c;
        if (odbcTime == 0 || o < odbcTime) odbcTime = o, odbcCpu = oc;
        return true;
      };
      if (round % 2 == 1 && !odbcPass()) return state.SkipWithError("the ODBC pass failed");
      std::int64_t got = 0, n = 0;
      ServerReads before = ReadCounters(db.db());
      double c0 = CpuSeconds();
      auto t0 = Clock::now();
      std::optional<qalmsg::FileT> last;
      for (;;) {
        auto page = wyrsql::GetAllFilesForStatusCheck(db, last ? &*last : nullptr);
        if (!page.ok()) return state.SkipWithError(page.err()->Error().c_str());
        ++n;
        if (page->empty()) break;
        got += static_cast<std::int64_t>(page->size());
        last = std::move(page->back());
      }
      const double p = Seconds(t0);
      const double pc = CpuSeconds() - c0;
      const ServerReads pr = ReadCounters(db.db()) - before - cost;
      if (round == 0 || p < pass) pass = p, passRead = pr, passCpu = pc;
      passRows = got, pages = n;

      if (round % 2 == 0 && !odbcPass()) return state.SkipWithError("the ODBC pass failed");

      got = 0;
      before = ReadCounters(db.db());
      c0 = CpuSeconds();
      t0 = Clock::now();
      auto rows = db.db().Query(Unpaged());
      if (!rows.ok()) return state.SkipWithError(rows.err()->Error().c_str());
      while (rows->Next()) {
        std::string id;
        std::optional<sqlclient::DateTime> ttl;
        wyrsql::internal::NullTime t;
        if (rows->Scan(&id, &ttl) == nullptr && t.Scan(ttl) == nullptr) ++got;
      }
      const double b = Seconds(t0);
      const double bc = CpuSeconds() - c0;
      const ServerReads br = ReadCounters(db.db()) - before - cost;
      if (round == 0 || b < baseline) baseline = b, baseRead = br, baseCpu = bc;
      baseRows = got;

      c0 = CpuSeconds();
      t0 = Clock::now();
      for (std::int64_t i = 0; i < pages; ++i) {
        auto one = db.db().Query("SELECT 1");
        if (!one.ok()) return state.SkipWithError(one.err()->Error().c_str());
        while (one->Next()) {
        }
      }
      const double t = Seconds(t0);
      const double tc = CpuSeconds() - c0;
      if (round == 0 || t < trips) trips = t, tripsCpu = tc;
    }
  }
  state.counters["rows"] = static_cast<double>(passRows);
  const bool targets = dueRows == 100000;
  const std::string name =
      "filestatus/pass-" + (dueRows >= 1000000 ? std::to_string(dueRows / 1000000) + "m"
                                               : std::to_string(dueRows / 1000) + "k");
  if (passRows != dueRows || odbcRows != dueRows || odbcPages != pages || baseRows != dueRows) {
    std::printf(
        "%s: the pass read %lld rows in %lld pages, the ODBC pass %lld in %lld, the "
        "unpaged read %lld, of %lld due\n",
        name.c_str(), static_cast<long long>(passRows), static_cast<long long>(pages),
        static_cast<long long>(odbcRows), static_cast<long long>(odbcPages),
        static_cast<long long>(baseRows), static_cast<long long>(dueRows));
  }
  benchreport::Print(stdout, name.c_str(), benchreport::SpeedFromTimes(pass, odbcTime),
                     targets ? 0.9 : benchreport::kNoTarget,
                     "paged pass %.3f s (%.0f rows/s, client CPU %.3f s), the same pages by "
                     "hand through ODBC %.3f s (client CPU %.3f s), %lld rows in %lld pages, "
                     "server read %lld rows for the pass (Handler_read_*; Rows_read %lld)",
                     pass, passRows / pass, passCpu, odbcTime, odbcCpu,
                     static_cast<long long>(passRows), static_cast<long long>(pages),
                     static_cast<long long>(passRead.handler),
                     static_cast<long long>(passRead.rows));
  benchreport::Print(stdout, (name + "-unpaged").c_str(),
                     benchreport::SpeedFromTimes(pass, baseline), benchreport::kNoTarget,
                     "paged pass %.3f s against one unpaged read %.3f s (client CPU %.3f s), "
                     "%lld rows, server read %lld (Rows_read %lld); %lld rows not yet due "
                     "beside; floor: %lld round trips of SELECT 1 %.3f s (client CPU %.3f s), "
                     "so speed at most %.2f, %.2f with the unpaged read's own time",
                     pass, baseline, baseCpu, static_cast<long long>(baseRows),
                     static_cast<long long>(baseRead.handler),
                     static_cast<long long>(baseRead.rows), static_cast<long long>(dueRows),
                     static_cast<long long>(pages), trips, tripsCpu,
                     benchreport::SpeedFromTimes(trips, baseline),
                     benchreport::SpeedFromTimes(trips + baseline, baseline));
  // For the summary table: the pass's speed can reach this only if its
  // pages cost nothing beyond their round trips.
  benchreport::Print(stdout, (name + "-floor").c_str(),
                     benchreport::SpeedFromTimes(trips, baseline), benchreport::kNoTarget,
                     "%lld sequential round trips of SELECT 1 %.3f s against one unpaged read "
                     "%.3f s; the pass %.3f s",
                     static_cast<long long>(pages), trips, baseline, pass);
  benchreport::Print(stdout, (name + "-rows-read").c_str(),
                     benchreport::SpeedFromTimes(static_cast<double>(passRead.handler),
                                                 static_cast<double>(dueRows)),
                     targets ? 1 / kMaxReadPerDue : benchreport::kNoTarget,
                     "the server read %lld rows for %lld due (%.3f per row, at most %.1f)",
                     static_cast<long long>(passRead.handler), static_cast<long long>(dueRows),
                     static_cast<double>(passRead.handler) / static_cast<double>(dueRows),
                     kMaxReadPerDue);
  if (targets) {
    const wyrsql::FileStatusSQL sql = wyrsql::FileStatusStatements(wyrsql::kMySQL);
    const sqlclient::DateTime key{2026, 1, 1, 0, 0, 0, 0};
    PrintPlan(db.db(), "first", sql.dueFiles, {});
    PrintPlan(db.db(), "next", sql.dueFilesAfter, {key, key, std::string("file-1")});
  }
  odbc.reset();
  db.Fini();
  (void)admin.Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  admin.Close();
}

BENCHMARK(BM_FileStatusPass)
    ->Name("filestatus/pass")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
