// A prepared one-row update and a prepared one-row select, 20,000 each from
// 8 threads: through the handle's pool (Init, Prepare into a slot), and
// straight through ODBC with one connection per thread (the baseline), in
// the same run. Prints each figure and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/qlog/qlog.h"
#include "testing/odbcbench/odbcbench.h"

namespace {

// Each thread works on a row of its own: main inserts ids 1 to 8, one per thread, so the updates
// don't queue on each other's row lock.
constexpr int kThreads = 8;
// 20000 / 8 = 2500 with no remainder; a thread count that doesn't divide 20000 would lower the
// total.
constexpr int kPerThread = 20000 / kThreads;
constexpr char kDatabase[] = "wyrsql_bench";
constexpr char kUpdate[] = "UPDATE t SET n = n + 1 WHERE id = ?";
constexpr char kSelect[] = "SELECT n FROM t WHERE id = ?";

// Set by main once Init has succeeded and before the benchmarks run; the threads only read it.
std::string g_conn_str;  // the baseline's, on the same database
wyrsql::StmtSlot g_update("bench update");
wyrsql::StmtSlot g_select("bench select");

using odbcbench::Fail;

void BM_HandleUpdate(benchmark::State& state) {
  // thread_index() counts from 0 and the ids from 1, so threads 0 to 7 take rows 1 to 8.
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    auto r = wyrsql::Instance().Stmt(g_update).Exec(id);
    // n + 1 always changes the row, so a count other than 1 means that the thread's row wasn't
    // there.
    if (!r.ok() || r->rows_affected != 1) return Fail(state, r.err());
  }
}

void BM_HandleSelect(benchmark::State& state) {
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    std::int64_t n = 0;
    if (auto e = wyrsql::Instance().Stmt(g_select).QueryRow(id).Scan(&n)) return Fail(state, e);
    // Keeps the compiler from dropping the value read, which nothing else uses.
    benchmark::DoNotOptimize(n);
  }
}

void BM_OdbcUpdate(benchmark::State& state) { odbcbench::Updates(state, g_conn_str, kUpdate); }
void BM_OdbcSelect(benchmark::State& state) { odbcbench::Selects(state, g_conn_str, kSelect); }

}  // namespace

int main(int argc, char** argv) {
  const testenv::Env* e = testenv::Get();
  // Without the services the run ends with status 0, so it doesn't count as a failure.
  if (e == nullptr) {
    std::printf("wyrsql_bench: no local services (scripts/testenv start); nothing measured\n");
    return 0;
  }
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*e, kDatabase, wyrsql::test::MariadbCreds(*e)));
  wyrsql::SqlDB& db = wyrsql::Instance();
  if (auto err = db.Init()) {
    std::fprintf(stderr, "Init: %s\n", err->Error().c_str());
    return 1;
  }
  // The table outlives a run; emptying it lets the inserts below reuse ids 1 to 8 without a
  // duplicate key.
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY, n BIGINT NOT NULL)", "DELETE FROM t"}) {
    if (auto r = db.db().Exec(sql); !r.ok()) {
      std::fprintf(stderr, "setup: %s\n", r.err()->Error().c_str());
      return 1;
    }
  }
  for (int id = 1; id <= kThreads; ++id) (void)db.db().Exec("INSERT INTO t VALUES (?, 0)", id);
  // One int for the single "?", the type that the benchmarks bind as id.
  const auto idLike = sqlclient::PackArgs(0);
  // Done after the table exists and before any benchmark thread starts, as no task may use the
  // handle during Prepare.
  if (db.Prepare(g_update, kUpdate, kUpdate, idLike) ||
      db.Prepare(g_select, kSelect, kSelect, idLike)) {
    std::fprintf(stderr, "prepare failed\n");
    return 1;
  }
  sqlclient::ConnString cs = wyrsql::test::ServerConnString(*e);
  // Points the baseline at the table that the handle uses.
  cs.Set("DATABASE", kDatabase);
  g_conn_str = *cs.Build();

  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> updates[] = {{"odbc/update", BM_OdbcUpdate},
                                                {"handle/update", BM_HandleUpdate}};
  const std::pair<const char*, Fn> selects[] = {{"odbc/select", BM_OdbcSelect},
                                                {"handle/select", BM_HandleSelect}};
  // The best round of each counts.
  odbcbench::RegisterRounds(updates, kThreads, kPerThread);
  odbcbench::RegisterPurgeWait(g_conn_str);
  odbcbench::RegisterRounds(selects, kThreads, kPerThread);
  // The status is held so that Fini can close the statements and the pool before main returns it.
  int status = odbcbench::RunAndReport(&argc, argv, "wyrsql", "handle");
  db.Fini();
  return status;
}
