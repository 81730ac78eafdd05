#pragma once
// The plain-ODBC baseline the SQL benchmarks compare against: one
// connection and one prepared handle per thread, the argument bound on
// every call; and a reporter that judges each pair on the median of its
// paired rounds.

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/wyrerr/wyrerr.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/paired.h"

namespace odbcbench {

inline void Fail(benchmark::State& state, const wyrerr::Err& err) {
  state.SkipWithError(err ? err->Error().c_str() : "failed");
}

struct Direct {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool ok = false;
  Direct(const std::string& conn, const char* sql) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    ok = SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)conn.c_str(), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)) &&
         SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h)) &&
         SQL_SUCCEEDED(SQLPrepare(h, (SQLCHAR*)sql, SQL_NTS));
  }
  ~Direct() {
    if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  bool Run(std::int32_t id) {
    SQLLEN ind = 0;
    return SQL_SUCCEEDED(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0,
                                          &id, 0, &ind)) &&
           SQL_SUCCEEDED(SQLExecute(h));
  }
};

// `update` changes exactly the row of the thread's id.
inline void Updates(benchmark::State& state, const std::string& conn, const char* update) {
  Direct d(conn, update);
  if (!d.ok) return Fail(state, nullptr);
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    SQLLEN n = 0;
    if (!d.Run(id) || !SQL_SUCCEEDED(SQLRowCount(d.h, &n)) || n != 1) return Fail(state, nullptr);
    SQLFreeStmt(d.h, SQL_CLOSE);
  }
}

// `select` reads one integer of the thread's id.
inline void Selects(benchmark::State& state, const std::string& conn, const char* select) {
  Direct d(conn, select);
  if (!d.ok) return Fail(state, nullptr);
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    std::int64_t n = 0;
    SQLLEN ind = 0;
    if (!d.Run(id) || !SQL_SUCCEEDED(SQLFetch(d.h)) ||
        !SQL_SUCCEEDED(SQLGetData(d.h, 1, SQL_C_SBIGINT, &n, 0, &ind))) {
      return Fail(state, nullptr);
    }
    SQLFreeStmt(d.h, SQL_CLOSE);
    benchmark::DoNotOptimize(n);
  }
}

// An update round leaves undo history that the server purges over the next
// seconds; select rounds run during that purge measure the purge rather
// than the code under test, so they start once it is (nearly) done.
inline void WaitForPurge(const std::string& conn) {
  Direct d(conn,
           "SELECT CAST(VARIABLE_VALUE AS SIGNED) FROM information_schema.GLOBAL_STATUS "
           "WHERE VARIABLE_NAME = 'INNODB_HISTORY_LIST_LENGTH'");
  if (!d.ok) return;
  for (int i = 0; i < 200; ++i) {
    std::int64_t len = 0;
    SQLLEN ind = 0;
    bool got = SQL_SUCCEEDED(SQLExecute(d.h)) && SQL_SUCCEEDED(SQLFetch(d.h)) &&
               SQL_SUCCEEDED(SQLGetData(d.h, 1, SQL_C_SBIGINT, &len, 0, &ind));
    SQLFreeStmt(d.h, SQL_CLOSE);
    if (!got || len < 100) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Registers ten rounds of each pair member, interleaved so that load from
// elsewhere on the machine hits both alike, and each first in turn: the
// second of a pair runs in what the first left behind (the server still
// purging its updates, its rows warm).
template <class Pairs>
void RegisterRounds(const Pairs& pairs, int threads, int per_thread) {
  for (int round = 0; round < 10; ++round) {
    auto one = [&](const auto& pair) {
      auto [name, fn] = pair;
      benchmark::RegisterBenchmark(name, fn)
          ->Threads(threads)
          ->Iterations(per_thread)
          ->UseRealTime();
    };
    if (round % 2 == 0) {
      for (auto it = std::begin(pairs); it != std::end(pairs); ++it) one(*it);
    } else {
      for (auto it = std::end(pairs); it != std::begin(pairs);) one(*--it);
    }
  }
}

// Between the update rounds and the select rounds.
inline void RegisterPurgeWait(const std::string& conn) {
  benchmark::RegisterBenchmark("settle/purge",
                               [conn](benchmark::State& state) {
                                 for (auto _ : state) WaitForPurge(conn);
                               })
      ->Iterations(1)
      ->UseRealTime();
}

// Keeps each benchmark's wall time per operation, round by round.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      rounds[r.run_name.function_name].push_back(r.real_accumulated_time /
                                                 static_cast<double>(r.iterations));
    }
  }
  std::map<std::string, std::vector<double>> rounds;  // seconds per operation, all threads
};

// Runs what is registered and prints "<bench>/<op> speed=..." for update and
// select, `side` against plain ODBC; returns 2 when one is below 0.9.
inline int RunAndReport(int* argc, char** argv, const char* bench, const char* side) {
  benchmark::Initialize(argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  int status = 0;
  for (const char* op : {"update", "select"}) {
    // Round i of one side ran next to round i of the other, and who went
    // first alternates: a round of each order makes a pair.
    const std::vector<double>& ours = rep.rounds[std::string(side) + "/" + op];
    const std::vector<double>& odbc = rep.rounds[std::string("odbc/") + op];
    benchreport::PairedRounds paired(2);
    paired.AddSeries(ours, odbc);
    if (paired.size() == 0) continue;
    const std::string name = std::string(bench) + "/" + op;
    if (!benchreport::Print(stdout, name.c_str(), paired.Speed(), 0.9,
                            "%s %.0f ops/s, odbc %.0f ops/s, 8 threads, median of %zu pairs "
                            "of rounds",
                            side, 1 / paired.Ours(), 1 / paired.Baseline(), paired.size())) {
      status = 2;
    }
  }
  return status;
}

}  // namespace odbcbench
