// The file-status requests and the epoch ping against a loopback fake agent
// over HTTPS, each set against bare libcurl with the same TLS settings:
//  - the file-status transport (Connection: close, a TLS handshake per
//    request) from 20 threads, against one bare handle per thread with
//    connection reuse forbidden; then the fake's handshake count, which
//    must equal the request count;
//  - PingEpochInAgent taking turns with one reused bare handle, every
//    thread on one CPU meanwhile;
//  - GetFileStatusV2 end to end, with its tier and agent reads on the
//    private MariaDB, against the bare closing request (for the record).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/agentupdates.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/qor2agent/filestatus.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "microservices/common/policy/qor2agent/testing_bench.h"
#include "shared/httpclient/httpclient.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/onecpu.h"
#include "testing/benchreport/paired.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"

namespace {

constexpr char kDatabase[] = "qor2agent_bench_filestatus";
constexpr int kThreads = 20;

qor2agent::test::BenchAgent g_bench;
std::unique_ptr<wyrsql::SqlDB> g_db;
qalmsg::MetadataInfo g_info;
std::optional<std::vector<std::string>> g_path;
std::optional<std::vector<qalmsg::ChunkInfo>> g_chunks;
std::string g_body;  // the request body of g_info's file

qor2agent::internal::Request FileStatusRequest(const std::string& host) {
  qor2agent::internal::Request r;
  r.host = host;
  r.path = fakepeer::kFileStatus;
  r.content_type = "application/json";
  r.body = g_body;
  r.post.close = true;
  r.post.status_first = true;
  r.judge_status = false;
  r.build = {"Error generating file status request for Agent: a"};
  r.send = {"Error sending file status request to Agent: a(h)"};
  r.read = {"Error reading response for File status request from Agent: a(h)"};
  return r;
}

void BM_FileStatusTransport(benchmark::State& state) {
  const std::string host = g_bench.agent->Host();
  for (auto _ : state) {
    auto r = qor2agent::internal::Do(FileStatusRequest(host));
    if (!r.ok() || r->status != 200) {
      state.SkipWithError(r.ok() ? "status" : r.err()->Error().c_str());
      break;
    }
  }
}

// Ours and the bare handle take turns, one request each, the first of a
// turn alternating: the machine's speed changed within a second here (the
// same 1 s run of either side took 35 to 65 us a request), so only requests
// next to each other see the same machine. Each run is one pair of times.
benchreport::PairedRounds g_ping;

void BM_PingTurns(benchmark::State& state) {
  const std::string host = g_bench.agent->Host();
  const benchreport::OneCpu pinned;
  qor2agent::test::BarePost bare(*g_bench.tls,
                                 "https://" + host + std::string(fakepeer::kPingEpoch), false);
  const std::string body = R"({"shadowVol":"shadowvol","epoch":"epoch-7"})";
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, base{};
  bool oursFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto t0 = Clock::now();
      if ((turn == 0) == oursFirst) {
        if (wyrerr::Err err = qor2agent::PingEpochInAgent("fs01", host, "shadowvol", "epoch-7")) {
          return state.SkipWithError(err->Error().c_str());
        }
        ours += Clock::now() - t0;
      } else {
        if (const std::string err = bare.Post(body); !err.empty()) {
          return state.SkipWithError(err.c_str());
        }
        base += Clock::now() - t0;
      }
    }
    oursFirst = !oursFirst;
  }
  const double n = static_cast<double>(state.iterations());
  g_ping.Add(std::chrono::duration<double, std::micro>(ours).count() / n,
             std::chrono::duration<double, std::micro>(base).count() / n);
}

void BM_FileStatusV2(benchmark::State& state) {
  for (auto _ : state) {
    auto r =
        qor2agent::GetFileStatusV2(g_info.FileID, "vol", "a.txt", g_path, g_info, g_chunks, *g_db);
    if (r.err != nullptr) {
      state.SkipWithError(r.err->Error().c_str());
      break;
    }
  }
}

void BareCurl(benchmark::State& state, std::string_view path, const std::string& body, bool close) {
  qor2agent::test::BareCurlLoop(
      state, *g_bench.tls, "https://" + g_bench.agent->Host() + std::string(path), body, close);
}

void BM_BareFileStatus(benchmark::State& state) {
  BareCurl(state, fakepeer::kFileStatus, g_body, true);
}

// Each pair five times, ours and the baseline in turn, judged on the median
// of the pairs' ratios: the machine is shared, and a burst of load on one
// side of a pair says nothing about either. The ping's turns ten runs.
// Registered by call: a BENCHMARK line in a loop is one static, registered
// once.
constexpr int kRounds = 5;
constexpr int kPingRounds = 10;
int Register() {
  using benchmark::RegisterBenchmark;
  for (int i = 0; i < kRounds; ++i) {
    RegisterBenchmark("BM_FileStatusTransport", BM_FileStatusTransport)
        ->Threads(kThreads)
        ->MinTime(1)
        ->UseRealTime();
    RegisterBenchmark("BM_BareFileStatus", BM_BareFileStatus)
        ->Threads(kThreads)
        ->MinTime(1)
        ->UseRealTime();
  }
  for (int i = 0; i < kPingRounds; ++i) {
    // A fixed count: every call of the function is a measured run.
    RegisterBenchmark("BM_PingTurns", BM_PingTurns)->Iterations(10000)->UseRealTime();
  }
  for (int i = 0; i < kRounds; ++i) {
    RegisterBenchmark("BM_FileStatusV2", BM_FileStatusV2)->MinTime(1)->UseRealTime();
    RegisterBenchmark("BM_BareFileStatus", BM_BareFileStatus)->MinTime(1)->UseRealTime();
  }
  return 0;
}
const int kRegistered = Register();

// A fresh fake and client: every request its own connection and handshake.
// The counts, for the transport's line; a separate "short" line when they
// differ.
std::string Handshakes() {
  fakepeer::FakeAgent agent;
  qor2agent::SetForTest(qor2agent::MakeClient(g_bench.tls));
  constexpr int kPerThread = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = qor2agent::internal::Do(FileStatusRequest(agent.Host()));
        if (!r.ok() || r->status != 200) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  const int requests = kThreads * kPerThread;
  const int hs = agent.server().Handshakes();
  const bool ok = hs == requests && failed == 0;
  char text[200];
  std::snprintf(text, sizeof text,
                "; %d requests from %d threads: %d handshakes, %d connections, %d failed", requests,
                kThreads, hs, agent.server().Connections(), failed.load());
  if (!ok) std::printf("qor2agent/filestatus-handshakes short (%s)\n", text + 2);
  qor2agent::SetForTest(qor2agent::MakeClient(g_bench.tls));
  return text;
}

std::string Setup() {
  const testenv::Env* e = testenv::Get();
  sqlclient::DB admin = wyrsql::test::AdminPool(*e);
  for (std::string sql : {std::string("DROP DATABASE IF EXISTS ") + kDatabase,
                          std::string("CREATE DATABASE ") + kDatabase}) {
    if (auto r = admin.Exec(sql); !r.ok()) return r.err()->Error();
  }
  admin.Close();
  g_db = std::make_unique<wyrsql::SqlDB>();
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*e, kDatabase, wyrsql::test::MariadbCreds(*e)));
  wyrerr::Err err = g_db->Init();
  wyrsql::SetInitOptions({});
  if (err) return err->Error();
  auto agent = wyrsql::AddToAgentsListJournal(*g_db, "id-fs01", "fs01", false,
                                              g_bench.agent->Host(), "fdn", {""});
  if (!agent.ok()) return agent.err()->Error();
  auto account = wyrsql::AddToCloudAccount(*g_db, {.Name = "acct",
                                                   .Type = "AWS",
                                                   .URI = "https://s3",
                                                   .Region = "r",
                                                   .StorageAccountName = "",
                                                   .SecKeyID = "k",
                                                   .SecKey = "s",
                                                   .ServiceAccountInfo = "",
                                                   .ProjectID = ""});
  if (!account.ok()) return account.err()->Error();
  qalmsg::DbPolicy p;
  p.PolicyName = "p";
  p.Version = 1;
  p.PolicyRules = R"({"groups":[]})";
  p.Status = qalmsg::kPolicyCurrent;
  auto policy = wyrsql::AddToPoliciesJournalTx(*g_db, nullptr, p);
  if (!policy.ok()) return policy.err()->Error();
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
  auto tx = g_db->Begin();
  if (!tx.ok()) return tx.err()->Error();
  auto tier = wyrsql::AddToTiersWithTx(*g_db, *tx, t);
  if (!tier.ok()) return tier.err()->Error();
  if (wyrerr::Err c = tx->Commit()) return c->Error();

  // A file as the monitor sends it: a few folders, metadata, four chunks.
  g_info.FileID = "0f6d0c2e-5a7b-4c1e-9a57-3f1d2b8e4c10";
  g_info.Source = tier->ID;
  if (wyrerr::Err d = jsoncodec::Decode(
          R"({"size":1048576,"mtime":"2026-12-01T10:00:00Z","mode":420,"uid":1000,)"
          R"("owner":{"name":"u","sid":"S-1-5-21"},"attrs":["archive","readonly"]})",
          g_info.Metadata)) {
    return d->Error();
  }
  g_path = std::vector<std::string>{"projects", "2026", "reports"};
  g_chunks.emplace();
  for (int i = 0; i < 4; ++i) {
    g_chunks->push_back({"chunk-" + std::to_string(i), i * 262144, std::string(64, 'a' + i)});
  }
  qor2agent::FileStatusRequestT req{g_info.FileID, g_path,          "vol",
                                    "a.txt",       g_info.Metadata, g_chunks};
  g_body = jsoncodec::Encode(req);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  switch (qor2agent::test::StartBench("qor2agent_filestatus_bench", g_bench)) {
    case qor2agent::test::BenchStart::kSkip:
      return 0;
    case qor2agent::test::BenchStart::kFail:
      return 1;
    case qor2agent::test::BenchStart::kRun:
      break;
  }
  if (std::string err = Setup(); !err.empty()) {
    std::fprintf(stderr, "set-up: %s\n", err.c_str());
    return 1;
  }
  qor2agent::SetForTest(qor2agent::MakeClient(g_bench.tls));

  benchmark::Initialize(&argc, argv);
  qor2agent::test::PairedTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const std::string t = "/threads:" + std::to_string(kThreads);
  const std::string counts = Handshakes();
  times.Ratio("qor2agent/filestatus-transport-20-threads",
              "BM_FileStatusTransport/min_time:1.000/real_time" + t,
              "BM_BareFileStatus/min_time:1.000/real_time" + t, 0.9, "closing requests:", counts);
  if (g_ping.size() > 0) {
    benchreport::Print(stdout, "qor2agent/pingepoch", g_ping.Speed(), 0.9,
                       "PingEpochInAgent %.1f us, bare libcurl %.1f us per request, taking "
                       "turns, median of %zu runs",
                       g_ping.Ours(), g_ping.Baseline(), g_ping.size());
  } else {
    std::printf("qor2agent/pingepoch: not measured\n");
  }
  times.Ratio("qor2agent/filestatus-v2-end-to-end", "BM_FileStatusV2/min_time:1.000/real_time",
              "BM_BareFileStatus/min_time:1.000/real_time", benchreport::kNoTarget,
              "GetFileStatusV2 with its two MariaDB reads");

  qor2agent::SetForTest(nullptr);
  g_bench.agent.reset();
  if (g_db) g_db->Fini();
  if (auto admin = sqlclient::DB::Open(*wyrsql::test::ServerConnString(*testenv::Get()).Build());
      admin.ok()) {
    (void)admin->Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }
  benchmark::Shutdown();
  return 0;
}
