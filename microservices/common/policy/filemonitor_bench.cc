// One file-status monitor pass over 10,000 due watch rows on the private
// MariaDB, a loopback fake agent over HTTPS answering every version 2
// question with 200 at once (so the rows stay and every page is full):
// files checked per second against a floor measured in the same run, which
// reads the same pages and then, per file from 20 threads, makes the four
// look-ups (place, metadata, chunks, tier) through bare sqlclient and one
// closing HTTPS request through bare libcurl. Best of three each,
// interleaved. Then one pass over 100,000 rows against the rate of the
// passes at 10,000 (the pages go on from the last row of the one before, so
// a page costs the same however far into the table): the three before it
// and two after, with the rows beyond the first 10,000 no longer watched,
// so that the machine's drift over the three minutes of the long pass does
// not count as its growth. Also the time the page reads alone take. The
// page reads over a million rows are in wyrsql's benchmark: here each
// file's closing HTTPS request would make that pass last most of an hour.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/filemonitor.h"
#include "microservices/common/policy/internal/filemonitor.h"
#include "microservices/common/policy/qor2agent/filestatus.h"
#include "microservices/common/policy/qor2agent/testing_bench.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/pool/pool.h"
#include "testing/benchreport/benchreport.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"

namespace {

constexpr int kRows = 10000;
constexpr int kBigRows = 100000;
constexpr int kRounds = 3;
constexpr int kRoundsAfter = 2;  // at 10,000 rows, after the pass over 100,000
using policy::kFileMonitorWorkers;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs work(worker, item) for the items of each batch on `n` threads kept
// for the whole run, and returns when the batch is done.
class Crew {
 public:
  Crew(int n, std::function<void(int, std::size_t)> work) : work_(std::move(work)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Crew() {
    {
      std::lock_guard g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Run(std::size_t items) {
    std::unique_lock g(mu_);
    items_ = items;
    next_ = 0;
    left_ = items;
    ++batch_;
    cv_.notify_all();
    done_.wait(g, [&] { return left_ == 0; });
  }

 private:
  void Loop(int worker) {
    std::uint64_t seen = 0;
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return quit_ || (batch_ != seen && next_ < items_); });
      if (quit_) return;
      const std::size_t item = next_++;
      if (next_ == items_) seen = batch_;
      g.unlock();
      work_(worker, item);
      g.lock();
      if (--left_ == 0) done_.notify_all();
    }
  }

  std::function<void(int, std::size_t)> work_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::size_t items_ = 0, next_ = 0, left_ = 0;  // guarded by mu_
  std::uint64_t batch_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The floor's statements: those the monitor's look-ups make, for a file
// directly below the top.
constexpr char kPlace[] = "select parentid, name from core_metadata_journal where fileid = ?";
constexpr char kMetadata[] =
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?";
constexpr char kChunks[] =
    "SELECT core_file_journal.chunkid, core_file_journal.chunkoffset FROM core_file_journal "
    "WHERE core_file_journal.fileid = ? ORDER BY core_file_journal.chunkoffset ASC";
constexpr char kHash[] =
    "SELECT core_object_journal.hash FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid "
    "= ?";
constexpr char kTier[] = "SELECT primaryvolume FROM policy_tiers WHERE id = ?";

struct Floor {
  const sqlclient::DB& db;
  std::vector<std::unique_ptr<qor2agent::test::BarePost>> posts;  // one per thread
  std::vector<std::string> page;
  std::atomic<int> failed{0};

  void Check(int worker, std::size_t item) {
    const std::string& id = page[item];
    std::string parent, name, metadata;
    std::uint32_t source = 0;
    std::int32_t isfile = 0;
    qor2agent::FileStatusRequestT req;
    req.FileId = id;
    if (db.QueryRow(kPlace, id).Scan(&parent, &name) ||
        db.QueryRow(kMetadata, id).Scan(&source, &parent, &name, &isfile, &metadata) ||
        jsoncodec::Decode(metadata, req.Metadata)) {
      ++failed;
      return;
    }
    auto rows = db.Query(kChunks, id);
    if (!rows.ok()) {
      ++failed;
      return;
    }
    while (rows->Next()) {
      qalmsg::ChunkInfo c;
      if (rows->Scan(&c.ChunkID, &c.Offset) || db.QueryRow(kHash, c.ChunkID).Scan(&c.Hash)) {
        ++failed;
        return;
      }
      if (!req.ChunkInfos) req.ChunkInfos.emplace();
      req.ChunkInfos->push_back(std::move(c));
    }
    if (db.QueryRow(kTier, source).Scan(&req.VolumeName)) {
      ++failed;
      return;
    }
    req.Name = name;
    req.FilePath = std::vector<std::string>{""};
    if (!posts[static_cast<std::size_t>(worker)]->Post(jsoncodec::Encode(req)).empty()) ++failed;
  }

  // Seconds for the whole pass, or < 0 when a step failed.
  double Pass(Crew& crew) {
    const wyrsql::FileStatusSQL sql = wyrsql::FileStatusStatements(wyrsql::kMySQL);
    failed = 0;
    const auto t0 = Clock::now();
    std::string lastID;
    sqlclient::DateTime lastTtl;
    for (;;) {
      page.clear();
      auto rows = lastID.empty() ? db.Query(sql.dueFiles)
                                 : db.Query(sql.dueFilesAfter, lastTtl, lastTtl, lastID);
      if (!rows.ok()) return -1;
      while (rows->Next()) {
        std::string id;
        if (rows->Scan(&id, &lastTtl)) return -1;
        page.push_back(std::move(id));
      }
      if (page.empty()) break;
      lastID = page.back();
      crew.Run(page.size());
    }
    const double s = Since(t0);
    return failed == 0 ? s : -1;
  }
};

// The agent, account, policy and tier the files hang on.
wyrerr::Result<qalmsg::TierIDT> SeedTier(const wyrsql::SqlDB& db, const std::string& host) {
  auto agent = wyrsql::AddToAgentsListJournal(db, "id-fs01", "fs01", false, host, "fdn", {""});
  if (!agent.ok()) return agent.err();
  auto account =
      wyrsql::AddToCloudAccount(db, {"acct", "AWS", "https://s3", "r", "", "k", "s", "", ""});
  if (!account.ok()) return account.err();
  auto policy = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "p", "d", 1, "{}", 0, 1});
  if (!policy.ok()) return policy.err();
  qalmsg::DbTier t;
  t.AgentID = agent->AgentID;
  t.PrimaryVolume = "vol";
  t.SecondaryVolume = "sec";
  t.CloudAccountID = *account;
  t.CloudStorageResrcName = "bucket";
  t.Region = "r";
  t.Active = 1;
  t.PolicyID = policy->PolicyID;
  t.Schedule = "{}";
  auto tx = db.Begin();
  if (!tx.ok()) return tx.err();
  auto tier = wyrsql::AddToTiersWithTx(db, *tx, t);
  if (!tier.ok()) return tier.err();
  if (wyrerr::Err c = tx->Commit()) return c;
  return tier->ID;
}

// Files `from` to `to` below the top, one chunk each, all due with
// distinct watch times.
wyrerr::Err SeedFiles(const wyrsql::SqlDB& db, qalmsg::TierIDT tier, int from, int to) {
  const std::string seq = " FROM seq_" + std::to_string(from) + "_to_" + std::to_string(to);
  const std::string t = std::to_string(tier);
  for (const std::string& sql : {
           "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
           "SELECT CONCAT('file-', seq), " +
               t + ", 'root', CONCAT('f', seq, '.txt'), 1, " +
               R"('{"size":1048576,"mtime":"2026-12-01T10:00:00Z","mode":420,"uid":1000}')" + seq,
           "INSERT INTO core_object_journal (objectid, source, target, bucket, hash) SELECT "
           "CONCAT('o-', seq), " +
               t + ", 1, 'b', SHA2(seq, 256)" + seq,
           "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('c-', seq), "
           "CONCAT('o-', seq)" +
               seq,
           "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT CONCAT('file-', "
           "seq), CONCAT('c-', seq), 0" +
               seq,
           "INSERT INTO file_status_monitor SELECT CONCAT('file-', seq), now() - INTERVAL (120 + "
           "seq) SECOND" +
               seq,
           std::string(
               "ANALYZE TABLE core_metadata_journal, core_file_journal, file_status_monitor"),
       }) {
    auto r = db.db().Query(sql);
    if (!r.ok()) return r.err();
    while (r->Next()) {
    }
  }
  return nullptr;
}

// One monitor pass: seconds, or < 0 when the agent did not get every file.
double MonitorPass(policy::Engine& e, pool::WorkerPool& workers, fakepeer::Server& agent,
                   int rows) {
  agent.ClearRecords();
  const auto t0 = Clock::now();
  policy::internal::FileStatusPass(e, e.fileMonitor(), workers);
  const double s = Since(t0);
  return agent.Requests().size() == static_cast<std::size_t>(rows) ? s : -1;
}

// Pages the server has read from disk into its buffer pool so far.
std::int64_t DiskReads(const sqlclient::DB& db) {
  std::string v;
  if (db.QueryRow("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                  "VARIABLE_NAME = 'INNODB_BUFFER_POOL_READS'")
          .Scan(&v) != nullptr) {
    return -1;
  }
  return std::stoll(v);
}

double PageReads(const wyrsql::SqlDB& db) {
  const auto t0 = Clock::now();
  std::optional<qalmsg::FileT> last;
  for (;;) {
    auto page = wyrsql::GetAllFilesForStatusCheck(db, last ? &*last : nullptr);
    if (!page.ok()) return -1;
    if (page->empty()) break;
    last = std::move(page->back());
  }
  return Since(t0);
}

int Run() {
  constexpr char kName[] = "policyengine/filemonitor-pass";
  qor2agent::test::BenchAgent bench;
  switch (qor2agent::test::StartBench(kName, bench)) {
    case qor2agent::test::BenchStart::kSkip:
      return 0;
    case qor2agent::test::BenchStart::kFail:
      return 1;
    case qor2agent::test::BenchStart::kRun:
      break;
  }
  const testenv::Env* env = testenv::Get();
  wyrsql::test::ScopedDatabase scoped(*env, "filemonitorbench");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*env, scoped.name(), wyrsql::test::MariadbCreds(*env)));
  wyrsql::SqlDB db;
  wyrerr::Err err = db.Init();
  wyrsql::SetInitOptions({});
  auto fail = [&](const std::string& what) {
    std::printf("%s: %s\n", kName, what.c_str());
    return 1;
  };
  if (err) return fail(err->Error());
  auto tier = SeedTier(db, bench.agent->Host());
  if (!tier.ok()) return fail(tier.err()->Error());
  if (wyrerr::Err e = SeedFiles(db, *tier, 1, kRows)) return fail(e->Error());

  policy::Engine engine(db);
  std::shared_ptr<pool::WorkerPool> workers = pool::NewWorkerPool(kFileMonitorWorkers);
  workers->Do("MoveOnModify");
  Floor floor{db.db(), {}, {}, {}};
  const std::string url = "https://" + bench.agent->Host() + std::string(fakepeer::kFileStatusV2);
  for (int i = 0; i < kFileMonitorWorkers; ++i) {
    floor.posts.push_back(
        std::make_unique<qor2agent::test::BarePost>(*bench.tls, url, /*close=*/true));
  }
  Crew crew(kFileMonitorWorkers, [&](int w, std::size_t item) { floor.Check(w, item); });

  double ours = 0, base = 0, oursTotal = 0;
  std::int64_t disk = 0;
  std::string passRates;  // files/s of each pass at 10,000, for the record
  for (int round = 0; round < kRounds; ++round) {
    const std::int64_t before = DiskReads(db.db());
    const double o = MonitorPass(engine, *workers, bench.agent->server(), kRows);
    disk += DiskReads(db.db()) - before;
    const double b = floor.Pass(crew);
    if (o < 0) return fail("a monitor pass did not ask every file");
    if (b < 0) return fail("a floor pass failed");
    ours = round == 0 ? o : std::min(ours, o);
    base = round == 0 ? b : std::min(base, b);
    oursTotal += o;
    passRates += (round == 0 ? "" : ", ") + std::to_string(static_cast<int>(kRows / o));
  }
  passRates += " before";
  const double ourRate = kRows / ours, baseRate = kRows / base;
  benchreport::Print(stdout, kName, benchreport::SpeedFromRates(ourRate, baseRate), 0.8,
                     "%d rows: monitor %.0f files/s, floor %.0f files/s: pages of "
                     "50, 4 look-ups and 1 closing HTTPS request per file, %d threads",
                     kRows, ourRate, baseRate, kFileMonitorWorkers);

  // One pass of ten times the rows against the rate of all passes at
  // 10,000, before and after it (not the best one: a pass ten times as long
  // meets the machine's load as it comes), with the server's disk reads of
  // each.
  if (wyrerr::Err e = SeedFiles(db, *tier, kRows + 1, kBigRows)) return fail(e->Error());
  std::int64_t bigDisk = DiskReads(db.db());
  const double big = MonitorPass(engine, *workers, bench.agent->server(), kBigRows);
  bigDisk = DiskReads(db.db()) - bigDisk;
  const double pages = PageReads(db);
  if (big < 0 || pages < 0) return fail("the pass over 100000 rows failed");
  const double bigRate = kBigRows / big;
  if (!db.db()
           .Exec("DELETE FROM file_status_monitor WHERE CAST(SUBSTRING(fileid, 6) AS UNSIGNED) > ?",
                 kRows)
           .ok()) {
    return fail("unwatching the rows beyond the first 10000 failed");
  }
  for (int round = 0; round < kRoundsAfter; ++round) {
    const std::int64_t before = DiskReads(db.db());
    const double o = MonitorPass(engine, *workers, bench.agent->server(), kRows);
    disk += DiskReads(db.db()) - before;
    if (o < 0) return fail("a monitor pass did not ask every file");
    oursTotal += o;
    passRates += (round == 0 ? "; " : ", ") + std::to_string(static_cast<int>(kRows / o));
  }
  passRates += " after";
  const double meanRate = kRows * (kRounds + kRoundsAfter) / oursTotal;
  benchreport::Print(stdout, "policyengine/filemonitor-pass-100k",
                     benchreport::SpeedFromRates(bigRate, meanRate), 0.9,
                     "%d rows: pass %.1f s, %.0f files/s (speed: over the rate of the %d passes "
                     "at %d rows, %d before and %d after, %.0f files/s: %s); the page reads "
                     "alone %.1f s, %.0f%% of the pass; the server read %.2f pages from disk "
                     "per file (%.2f at %d rows)",
                     kBigRows, big, bigRate, kRounds + kRoundsAfter, kRows, kRounds, kRoundsAfter,
                     meanRate, passRates.c_str(), pages, 100 * pages / big,
                     static_cast<double>(bigDisk) / kBigRows,
                     static_cast<double>(disk) / (kRows * (kRounds + kRoundsAfter)), kRows);
  workers->Stop();
  bench.agent->server().Stop();
  return 0;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = Run();
  curl_global_cleanup();
  return rc;
}
