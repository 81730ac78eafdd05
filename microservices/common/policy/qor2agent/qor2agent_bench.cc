// The agent request pattern over HTTPS against a loopback fake agent, set
// against a bare libcurl handle that is set up once and reused, with the
// same TLS settings: sequential and from 8 threads. Also the fake's
// connection and handshake counts, which show the reuse.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "shared/httpclient/httpclient.h"
#include "shared/qlog/qlog.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"

namespace {

const std::string kBody = R"({"runId":17})";

std::shared_ptr<const httpclient::TLS> g_tls;
std::unique_ptr<fakepeer::FakeAgent> g_agent;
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
  for (auto _ : state) {
    auto r = qor2agent::internal::Do(StopRequest(g_agent->Host()));
    if (!r.ok()) {
      state.SkipWithError(r.err()->Error().c_str());
      break;
    }
  }
}

size_t Discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, '\0');
  return size * n;
}
CURLcode ApplyTLS(CURL*, void* ctx, void*) {
  return g_tls->Apply(static_cast<SSL_CTX*>(ctx)) == nullptr ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// One handle per thread, every option set once.
void BM_BareCurl(benchmark::State& state) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  std::string sink;
  curl_easy_setopt(h, CURLOPT_URL, g_url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, kBody.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300000L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ApplyTLS);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  for (auto _ : state) {
    sink.clear();
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}

BENCHMARK(BM_Pattern)->MinTime(2)->UseRealTime();
BENCHMARK(BM_BareCurl)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Pattern)->Threads(8)->MinTime(2)->UseRealTime();
BENCHMARK(BM_BareCurl)->Threads(8)->MinTime(2)->UseRealTime();

std::map<std::string, double> g_ns;

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime() / 1000.0;
  }
};

void Ratio(const char* name, const std::string& ours, const std::string& base) {
  double o = g_ns[ours], b = g_ns[base];
  if (o <= 0 || b <= 0) return;
  double speed = b / o;
  std::printf("%s speed=%.2f target>=0.9 %s (pattern %.1f us, bare libcurl %.1f us per request)\n",
              name, speed, speed >= 0.9 ? "ok" : "LOW", o, b);
}

// The fake's counts for a fresh client: reuse keeps one connection per
// concurrent caller; closing requests take one handshake each.
void Counts() {
  auto run = [](int threads, int per_thread, bool close) {
    fakepeer::FakeAgent agent;
    qor2agent::SetForTest(qor2agent::MakeClient(g_tls));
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
  if (testenv::Get() == nullptr) {
    std::printf("qor2agent_bench: local services not running (no test PKI); skipped\n");
    return 0;
  }
  qlog::ResetForTest();
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });
  qlog::QlogInit();
  fakepeer::PKI pki = fakepeer::TestPKI();
  auto tls = httpclient::MakeTLS({pki.ca, pki.client_cert, pki.client_key}, {});
  if (!tls.ok()) {
    std::fprintf(stderr, "TLS: %s\n", tls.err()->Error().c_str());
    return 1;
  }
  g_tls = *tls;
  g_agent = std::make_unique<fakepeer::FakeAgent>();
  g_url = "https://" + g_agent->Host() + "/api/v1/stopjob";
  qor2agent::SetForTest(qor2agent::MakeClient(g_tls));

  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Ratio("qor2agent/request", "BM_Pattern/min_time:2.000/real_time",
        "BM_BareCurl/min_time:2.000/real_time");
  Ratio("qor2agent/request-8-threads", "BM_Pattern/min_time:2.000/real_time/threads:8",
        "BM_BareCurl/min_time:2.000/real_time/threads:8");
  Counts();
  qor2agent::SetForTest(nullptr);
  g_agent.reset();
  benchmark::Shutdown();
  return 0;
}
