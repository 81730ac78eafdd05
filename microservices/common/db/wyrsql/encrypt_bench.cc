// 65,535 pool keys of 32 bytes inserted in one transaction with
// AddtoEncryptPoolwithTx (its statement prepared at start and once on the
// transaction's connection), against the same inserts through one statement
// prepared once on the same client (the baseline), in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/benchreport/benchreport.h"

namespace {

constexpr int kKeys = 65535;
constexpr char kDatabase[] = "wyrsql_bench_encrypt";

using Clock = std::chrono::steady_clock;

sqlclient::Bytes Key(int i) {
  sqlclient::Bytes b(32);
  for (int k = 0; k < 32; ++k) b[k] = static_cast<std::uint8_t>(i * 7 + k);
  return b;
}

// One transaction of kKeys inserts, committed; seconds, or < 0 on failure.
template <class Insert>
double TimedPool(const wyrsql::SqlDB& db, Insert insert) {
  if (!db.db().Exec("DELETE FROM encrypt_pool").ok()) return -1;
  auto t0 = Clock::now();
  auto tx = db.Begin();
  if (!tx.ok()) return -1;
  for (int i = 0; i < kKeys; ++i) {
    if (insert(*tx, i) != nullptr) return -1;
  }
  if (tx->Commit() != nullptr) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PoolKeysInOneTransaction(benchmark::State& state) {
  const testenv::Env* e = testenv::Get();
  if (e == nullptr) return state.SkipWithError("no local services");
  sqlclient::DB admin = wyrsql::test::AdminPool(*e);
  (void)admin.Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  (void)admin.Exec(std::string("CREATE DATABASE ") + kDatabase);
  wyrsql::SqlDB db;
  db.SetForTest(wyrsql::kMySQL, wyrsql::test::OpenOn(*e, kDatabase), kDatabase);
  if (wyrsql::internal::initEncryptJournal(db) != nullptr)
    return state.SkipWithError("start step failed");
  auto once = db.db().Prepare(wyrsql::EncryptSchema(wyrsql::kMySQL).insertPool);
  if (!once.ok()) return state.SkipWithError(once.err()->Error().c_str());

  double journal = 0, baseline = 0;
  for (auto _ : state) {
    journal = TimedPool(db, [&](sqlclient::Tx& tx, int i) {
      return wyrsql::AddtoEncryptPoolwithTx(db, i, Key(i), tx);
    });
    baseline = TimedPool(db, [&](sqlclient::Tx& tx, int i) {
      auto r = tx.Exec(*once, static_cast<std::int64_t>(i), Key(i));
      return r.ok() ? nullptr : r.err();
    });
    if (journal < 0 || baseline < 0) return state.SkipWithError("an insert failed");
  }
  // For the record: no target was set for the key pool.
  benchreport::Print(stdout, "encrypt/poolkeys", benchreport::SpeedFromTimes(journal, baseline),
                     benchreport::kNoTarget,
                     "AddtoEncryptPoolwithTx %.2f s, prepared once %.2f s, %d keys in one "
                     "transaction",
                     journal, baseline, kKeys);
  once->Close();
  db.Fini();
  (void)admin.Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  admin.Close();
}

BENCHMARK(BM_PoolKeysInOneTransaction)
    ->Name("encrypt/poolkeys")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
