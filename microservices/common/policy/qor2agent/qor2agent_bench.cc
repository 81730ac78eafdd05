// The agent request pattern over HTTPS against a loopback fake agent, set
// against a bare libcurl handle that is set up once and reused, with the
// same TLS settings: sequential and from 8 threads, every thread of the
// process on one CPU. Also the fake's connection and handshake counts, which
// show the reuse.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "microservices/common/policy/qor2agent/testing_bench.h"
#include "shared/httpclient/httpclient.h"
#include "testing/benchreport/onecpu.h"
#include "testing/fakepeer/fakepeer.h"

namespace {

const std::string kBody = R"({"runId":17})";

qor2agent::test::BenchAgent g_bench;
std::string g_url;

qor2agent::internal::Request StopRequest(const std::string& host, bool close = false) {
  qor2agent::internal::Request r;
  r.host = host;
  r.path = "/api/v1/stopjob";
  r.content_type = "application/json";
  r.body = kBody;
  r.post.close = close;
  r.build = {"Error generating stop job request for Agent: a"};
  r.send = {"Error sending stop job request to Agent: a"};
  r.read = {"Error reading response for stop job request from Agent: a"};
  return r;
}

void BM_Pattern(benchmark::State& state) {
  // Once, as the baseline's URL: the fake's address is read under its lock.
  const std::string host = g_bench.agent->Host();
  for (auto _ : state) {
    auto r = qor2agent::internal::Do(StopRequest(host));
    if (!r.ok()) {
      state.SkipWithError(r.err()->Error().c_str());
      break;
    }
  }
}

void BM_BareCurl(benchmark::State& state) {
  qor2agent::test::BareCurlLoop(state, *g_bench.tls, g_url, kBody, false);
}

// Each pair ten times, ours and the baseline in turn, judged on the median
// of the pairs' ratios: on the shared machine one 2 s run of each side
// after the other swung the ratio by a third from run to run. Registered by call: a
// BENCHMARK line in a loop is one static, registered once.
constexpr int kRounds = 10;
int Register() {
  using benchmark::RegisterBenchmark;
  for (int i = 0; i < kRounds; ++i) {
    RegisterBenchmark("BM_Pattern", BM_Pattern)->MinTime(1)->UseRealTime();
    RegisterBenchmark("BM_BareCurl", BM_BareCurl)->MinTime(1)->UseRealTime();
  }
  for (int i = 0; i < kRounds; ++i) {
    RegisterBenchmark("BM_Pattern", BM_Pattern)->Threads(8)->MinTime(1)->UseRealTime();
    RegisterBenchmark("BM_BareCurl", BM_BareCurl)->Threads(8)->MinTime(1)->UseRealTime();
  }
  return 0;
}
const int kRegistered = Register();

// The fake's counts for a fresh client: reuse keeps one connection per
// concurrent caller; closing requests take one handshake each.
void Counts() {
  auto run = [](int threads, int per_thread, bool close) {
    fakepeer::FakeAgent agent;
    qor2agent::SetForTest(qor2agent::MakeClient(g_bench.tls));
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) {
          if (!qor2agent::internal::Do(StopRequest(agent.Host(), close)).ok()) failed++;
        }
      });
    }
    for (auto& t : ts) t.join();
    std::printf("  %d x %d%s: %d connections, %d handshakes, %d failed\n", threads, per_thread,
                close ? " close" : "", agent.server().Connections(), agent.server().Handshakes(),
                failed.load());
  };
  std::printf("agent connections (expected: 1; at most 8; 100):\n");
  run(1, 1000, false);
  run(8, 125, false);
  run(1, 100, true);
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread of the process, the fake's included, on one CPU; before
  // any thread starts, so that they all inherit it.
  const benchreport::OneCpu pinned;
  if (pinned.cpu() < 0) {
    std::perror("qor2agent_bench: sched_setaffinity");
    return 1;
  }
  std::printf("qor2agent_bench: every thread on CPU %d\n", pinned.cpu());
  switch (qor2agent::test::StartBench("qor2agent_bench", g_bench)) {
    case qor2agent::test::BenchStart::kSkip:
      return 0;
    case qor2agent::test::BenchStart::kFail:
      return 1;
    case qor2agent::test::BenchStart::kRun:
      break;
  }
  g_url = "https://" + g_bench.agent->Host() + "/api/v1/stopjob";

  benchmark::Initialize(&argc, argv);
  qor2agent::test::PairedTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  times.Ratio("qor2agent/request", "BM_Pattern/min_time:1.000/real_time",
              "BM_BareCurl/min_time:1.000/real_time", 0.9, "pattern");
  times.Ratio("qor2agent/request-8-threads", "BM_Pattern/min_time:1.000/real_time/threads:8",
              "BM_BareCurl/min_time:1.000/real_time/threads:8", 0.8, "pattern");
  Counts();
  qor2agent::SetForTest(nullptr);
  g_bench.agent.reset();
  benchmark::Shutdown();
  return 0;
}
