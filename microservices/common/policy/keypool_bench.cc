// A new encryption policy with 65,535 keys of 256 bits (SetEncryptPolicy,
// the notice included) against its floor: as many RAND_bytes calls and the
// same inserts through one statement prepared once, in one transaction,
// then the commit. Tables are emptied and the backup refresh waited for
// outside the timing; best of three each, interleaved.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/policy/encryption.h"
#include "microservices/common/policy/internal/encryption.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/mockcluster/mockcluster.h"

namespace {

constexpr int kKeys = 65535;
constexpr int kRuns = 3;
using Clock = std::chrono::steady_clock;

// Reads the steady clock at the call, so the caller fixes the end of a timing by where it places
// this line. A change of the system's time does not touch the result.
double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Waits for backup work started by an earlier SetEncryptPolicy before it empties the tables, so
// that work does not run against them while they are cleared. A failed first delete skips the
// second, and false makes the caller report -1.
bool Empty(const wyrsql::SqlDB& db) {
  policy::WaitBackupTasks();
  return db.db().Exec("DELETE FROM encrypt_pool").ok() &&
         db.db().Exec("DELETE FROM encrypt_policy").ok();
}

// Seconds, or < 0 on failure.
double Ours(const wyrsql::SqlDB& db, const policy::Engine& engine) {
  if (!Empty(db)) return -1;
  const auto t0 = Clock::now();
  wyrerr::Err err = policy::SetEncryptPolicy(engine, {2, 0, 256, kKeys});
  // Taken before the wait below, so the backup refresh is not counted. The wait still has to come
  // before the return, or the refresh would run on into the timing of Floor, which follows.
  const double s = Seconds(t0);
  policy::WaitBackupTasks();
  return err ? -1 : s;
}

// Gives seconds, or -1 on failure, like Ours. The statement arrives already prepared, so preparing
// it is not part of the floor.
double Floor(const wyrsql::SqlDB& db, const sqlclient::Stmt& insert) {
  if (!Empty(db)) return -1;
  const auto t0 = Clock::now();
  auto tx = db.Begin();
  if (!tx.ok()) return -1;
  // 32 bytes are the 256 bits of one key. The one buffer is filled afresh for each insert, which
  // keeps allocation out of the loop.
  sqlclient::Bytes key(32);
  for (int i = 0; i < kKeys; ++i) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return -1;
    // The index runs from 0 to 65534, so the cast to 16 bits loses nothing.
    const auto id =
        static_cast<std::int64_t>(policy::internal::EncryptKeyID(1, static_cast<std::uint16_t>(i)));
    if (!tx->Exec(insert, id, key).ok()) return -1;
  }
  if (tx->Commit() != nullptr) return -1;
  return Seconds(t0);
}

void BM_KeyPool(benchmark::State& state) {
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) return state.SkipWithError("no local services");
  mockcluster::MockCluster mc;
  mc.CreateTopic(pol2data::kEncryptionPolicyTopic);
  // Set before the first SetEncryptPolicy, because its notice must find the mock cluster when the
  // producer is made.
  pol2data::SetProducerOptionsForTest(mc.ProducerOptions());
  wyrsql::test::ScopedDatabase scoped(*env, "keypool");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*env, scoped.name(), wyrsql::test::MariadbCreds(*env)));
  wyrsql::SqlDB db;
  if (wyrerr::Err err = db.Init()) return state.SkipWithError(err->Error().c_str());
  auto insert = db.db().Prepare(wyrsql::EncryptSchema(wyrsql::kMySQL).insertPool);
  if (!insert.ok()) return state.SkipWithError(insert.err()->Error().c_str());
  {
    // The inner scope ends the engine before db.Fini() closes the database it refers to.
    const policy::Engine engine(db);
    // Starts at the largest double, so the first run's time replaces it in std::min.
    double ours = std::numeric_limits<double>::max();
    double floor = ours;
    for (auto _ : state) {
      for (int run = 0; run < kRuns; ++run) {
        const double o = Ours(db, engine);
        const double f = Floor(db, *insert);
        if (o < 0 || f < 0) return state.SkipWithError("a setting or an insert failed");
        ours = std::min(ours, o);
        floor = std::min(floor, f);
      }
    }
    benchreport::Print(stdout, "engine/keypool", benchreport::SpeedFromTimes(ours, floor), 0.8,
                       "SetEncryptPolicy %.2f s, RAND_bytes and a statement prepared once "
                       "%.2f s, %d keys of 256 bits in one transaction, best of %d",
                       ours, floor, kKeys, kRuns);
  }
  insert->Close();
  db.Fini();
  wyrsql::SetInitOptions({});
  pol2data::SetProducerOptionsForTest(mq::Options{});
}

// One iteration is enough, since the body repeats the pair kRuns times itself. Real time is used
// because much of the work is waiting for the database, which CPU time would miss.
BENCHMARK(BM_KeyPool)
    ->Name("engine/keypool")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// Weak, so a strong main linked into the same binary takes its place without a clash.
__attribute__((weak)) int main(int argc, char** argv) {
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> { return std::string("error"); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
