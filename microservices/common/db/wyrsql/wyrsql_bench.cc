// A prepared one-row update and a prepared one-row select, 20,000 each from
// 8 threads: through the handle's pool (Init, Prepare into a slot), and
// straight through ODBC with one connection per thread (the baseline), in
// the same run. Prints each figure and the ratio.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <map>

#include "microservices/common/db/wyrsql/testutil.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/qlog/qlog.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 20000 / kThreads;
constexpr char kDatabase[] = "wyrsql_bench";
constexpr char kUpdate[] = "UPDATE t SET n = n + 1 WHERE id = ?";
constexpr char kSelect[] = "SELECT n FROM t WHERE id = ?";

std::string g_conn_str;  // the baseline's, on the same database
wyrsql::StmtSlot g_update("bench update");
wyrsql::StmtSlot g_select("bench select");

void Fail(benchmark::State& state, const wyrerr::Err& err) {
  state.SkipWithError(err ? err->Error().c_str() : "failed");
}

void BM_HandleUpdate(benchmark::State& state) {
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    auto r = g_update.get().Exec(id);
    if (!r.ok() || r->rows_affected != 1) return Fail(state, r.err());
  }
}

void BM_HandleSelect(benchmark::State& state) {
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    std::int64_t n = 0;
    if (auto e = g_select.get().QueryRow(id).Scan(&n)) return Fail(state, e);
    benchmark::DoNotOptimize(n);
  }
}

struct Direct {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool ok = false;
  explicit Direct(const char* sql) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    ok = SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)g_conn_str.c_str(), SQL_NTS,
                                        nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)) &&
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

void BM_OdbcUpdate(benchmark::State& state) {
  Direct d(kUpdate);
  if (!d.ok) return Fail(state, nullptr);
  const int id = state.thread_index() + 1;
  for (auto _ : state) {
    SQLLEN n = 0;
    if (!d.Run(id) || !SQL_SUCCEEDED(SQLRowCount(d.h, &n)) || n != 1) return Fail(state, nullptr);
    SQLFreeStmt(d.h, SQL_CLOSE);
  }
}

void BM_OdbcSelect(benchmark::State& state) {
  Direct d(kSelect);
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

// Keeps the best (lowest) wall time per benchmark across rounds.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      double per_op = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto it = best.find(name);
      if (it == best.end() || per_op < it->second) best[name] = per_op;
    }
  }
  std::map<std::string, double> best;  // seconds per operation, all threads together
};

}  // namespace

int main(int argc, char** argv) {
  const testenv::Env* e = testenv::Get();
  if (e == nullptr) {
    std::printf("wyrsql_bench: no local services (scripts/testenv start); nothing measured\n");
    return 0;
  }
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
  wyrsql::SetInitOptions(wyrsql::testing::MariadbOptions(*e, kDatabase, wyrsql::testing::MariadbCreds(*e)));
  wyrsql::SqlDB& db = wyrsql::Instance();
  if (auto err = db.Init()) {
    std::fprintf(stderr, "Init: %s\n", err->Error().c_str());
    return 1;
  }
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY, n BIGINT NOT NULL)",
                          "DELETE FROM t"}) {
    if (auto r = db.db().Exec(sql); !r.ok()) {
      std::fprintf(stderr, "setup: %s\n", r.err()->Error().c_str());
      return 1;
    }
  }
  for (int id = 1; id <= kThreads; ++id) (void)db.db().Exec("INSERT INTO t VALUES (?, 0)", id);
  if (db.Prepare(g_update, kUpdate, kUpdate) || db.Prepare(g_select, kSelect, kSelect)) {
    std::fprintf(stderr, "prepare failed\n");
    return 1;
  }
  sqlclient::ConnString cs = wyrsql::testing::ServerConnString(*e);
  cs.Set("DATABASE", kDatabase);
  g_conn_str = *cs.Build();

  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> benches[] = {{"odbc/update", BM_OdbcUpdate},
                                                {"handle/update", BM_HandleUpdate},
                                                {"odbc/select", BM_OdbcSelect},
                                                {"handle/select", BM_HandleSelect}};
  // Rounds alternate the handle and its baseline so outside load hits both
  // alike; the best round of each counts.
  for (int round = 0; round < 10; ++round) {
    for (auto [name, fn] : benches) {
      benchmark::RegisterBenchmark(name, fn)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  int status = 0;
  for (const char* op : {"update", "select"}) {
    double handle = rep.best[std::string("handle/") + op];
    double odbc = rep.best[std::string("odbc/") + op];
    if (handle <= 0 || odbc <= 0) continue;
    double ratio = odbc / handle;  // throughput of the handle over that of plain ODBC
    std::printf("wyrsql/%s ratio=%.2f (handle %.0f ops/s, odbc %.0f ops/s, 8 threads)\n", op, ratio,
                1 / handle, 1 / odbc);
    if (ratio < 0.9) status = 2;
  }
  db.Fini();
  return status;
}
