// A prepared one-row update and a prepared one-row select from 8 threads:
// through the pool, and straight through ODBC with one connection per thread
// (the baseline), in the same run. Prints each figure and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"
#include "testing/odbcbench/odbcbench.h"
#include "testing/testenv/testenv.h"

namespace {

constexpr int kThreads = 8;
// 20000 / 8 = 2500 for each thread, with no remainder, so the threads together still make 20000.
constexpr int kPerThread = 20000 / kThreads;
constexpr char kUpdate[] = "UPDATE sqlclient_bench.t SET n = n + 1 WHERE id = ?";
constexpr char kSelect[] = "SELECT n FROM sqlclient_bench.t WHERE id = ?";

std::string g_conn_str;
// Globals because the benchmark functions are plain function pointers that receive only the State.
// main fills them before the run starts, and all threads then share the one pool and the two
// statements.
sqlclient::DB g_db;
sqlclient::Stmt g_update, g_select;

// Returns an empty string when there is no test environment, which main takes as nothing to
// measure and exits with 0.
std::string ConnStr() {
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) return "";
  sqlclient::ConnString cs;
  cs.Set("DRIVER", sqlclient::kMariaDBDriver)
      .Set("SERVER", env->MariadbHost())
      .Set("PORT", std::to_string(env->MariadbPort()))
      .Set("UID", env->MariadbUser())
      .Set("PWD", env->MariadbPass());
  return *cs.Build();
}

using odbcbench::Fail;

void BM_PoolUpdate(benchmark::State& state) {
  // Thread indexes 0 to 7 become ids 1 to 8, the rows main inserts, so no two threads update the
  // same row and wait on its lock.
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    auto r = g_update.Exec(id);
    if (!r.ok() || r->rows_affected != 1) return Fail(state, r.err());
  }
}

void BM_PoolSelect(benchmark::State& state) {
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    std::int64_t n = 0;
    // Scan reads the result to its end, which frees the connection for the pool before the next
    // iteration.
    if (auto e = g_select.QueryRow(id).Scan(&n)) return Fail(state, e);
    benchmark::DoNotOptimize(n);
  }
}

void BM_OdbcUpdate(benchmark::State& state) { odbcbench::Updates(state, g_conn_str, kUpdate); }
void BM_OdbcSelect(benchmark::State& state) { odbcbench::Selects(state, g_conn_str, kSelect); }

}  // namespace

int main(int argc, char** argv) {
  g_conn_str = ConnStr();
  if (g_conn_str.empty()) {
    std::printf("sqlclient_bench: no local services (scripts/testenv start); nothing measured\n");
    return 0;
  }
  auto db = sqlclient::DB::Open(g_conn_str);
  g_db = *db;
  // Eight threads need at most eight connections at once: max_open = 150 never makes them wait,
  // and max_idle = 10 lets every connection stay open between calls. With the default of 2,
  // returned connections could be closed and the statements prepared again on new ones.
  g_db.SetLimits({.max_lifetime = std::chrono::seconds(300), .max_idle = 10, .max_open = 150});
  // The DELETE clears rows left by an earlier run, as the inserts below would otherwise fail on
  // duplicate primary keys.
  for (const char* sql :
       {"CREATE DATABASE IF NOT EXISTS sqlclient_bench",
        "CREATE TABLE IF NOT EXISTS sqlclient_bench.t (id INT PRIMARY KEY, n BIGINT NOT NULL)",
        "DELETE FROM sqlclient_bench.t"}) {
    if (auto r = g_db.Exec(sql); !r.ok()) {
      std::fprintf(stderr, "setup: %s\n", r.err()->Error().c_str());
      return 1;
    }
  }
  for (int id = 1; id <= kThreads; ++id) {
    if (auto r = g_db.Exec("INSERT INTO sqlclient_bench.t VALUES (?, 0)", id); !r.ok()) {
      std::fprintf(stderr, "setup: %s\n", r.err()->Error().c_str());
      return 1;
    }
  }
  auto up = g_db.Prepare(kUpdate);
  auto sel = g_db.Prepare(kSelect);
  if (!up.ok() || !sel.ok()) {
    std::fprintf(stderr, "prepare failed\n");
    return 1;
  }
  g_update = *up;
  g_select = *sel;

  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> updates[] = {{"odbc/update", BM_OdbcUpdate},
                                                {"pool/update", BM_PoolUpdate}};
  const std::pair<const char*, Fn> selects[] = {{"odbc/select", BM_OdbcSelect},
                                                {"pool/select", BM_PoolSelect}};
  // The best round of each counts.
  odbcbench::RegisterRounds(updates, kThreads, kPerThread);
  // Benchmarks run in the order they are registered, so this one falls after the updates and
  // before the selects.
  odbcbench::RegisterPurgeWait(g_conn_str);
  odbcbench::RegisterRounds(selects, kThreads, kPerThread);
  int status = odbcbench::RunAndReport(&argc, argv, "sqlclient", "pool");
  g_update.Close();
  g_select.Close();
  g_db.Close();
  return status;
}
