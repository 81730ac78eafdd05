#pragma once
// What the agent-client benchmarks share: the start-up against a loopback
// fake agent with the test PKI's client TLS, a bare libcurl baseline with the
// same TLS settings, and the paired runs behind the speed lines. Part
// of qor2agent_testing, apart from testing.h because it needs Google
// Benchmark, which only the benchmarks build with.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "microservices/common/policy/qor2agent/client.h"
#include "shared/httpclient/httpclient.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/paired.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"

namespace qor2agent::test {

struct BenchAgent {
  std::shared_ptr<const httpclient::TLS> tls;
  std::unique_ptr<fakepeer::FakeAgent> agent;
};

enum class BenchStart { kRun, kSkip, kFail };

// Quiet logging, the client TLS and a fake agent, and the agent client
// loaded with that TLS. Skips without the local services (no test PKI).
inline BenchStart StartBench(const char* name, BenchAgent& out) {
  if (testenv::Get() == nullptr) {
    std::printf("%s: local services not running; skipped\n", name);
    return BenchStart::kSkip;
  }
  qlog::ResetForTest();
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });
  qlog::QlogInit();
  fakepeer::PKI pki = fakepeer::TestPKI();
  auto tls = httpclient::MakeTLS({pki.ca, pki.client_cert, pki.client_key}, {});
  if (!tls.ok()) {
    std::fprintf(stderr, "%s: TLS: %s\n", name, tls.err()->Error().c_str());
    return BenchStart::kFail;
  }
  out.tls = *tls;
  out.agent = std::make_unique<fakepeer::FakeAgent>();
  SetForTest(MakeClient(out.tls));
  return BenchStart::kRun;
}

// POSTs to `url` on one libcurl handle with every option set once; `close`
// forbids reuse and asks the peer to close, as the file-status requests do.
class BarePost {
 public:
  BarePost(const httpclient::TLS& tls, const std::string& url, bool close) {
    h_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    if (close) headers_ = curl_slist_append(headers_, "Connection: close");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 300000L);
    curl_easy_setopt(h_, CURLOPT_FORBID_REUSE, close ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h_, CURLOPT_SSL_CTX_FUNCTION, ApplyTLS);
    curl_easy_setopt(h_, CURLOPT_SSL_CTX_DATA, const_cast<httpclient::TLS*>(&tls));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &sink_);
  }
  BarePost(const BarePost&) = delete;
  BarePost& operator=(const BarePost&) = delete;
  ~BarePost() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }

  // "" when the answer is 200, else why not.
  std::string Post(const std::string& body) {
    sink_.clear();
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    CURLcode rc = curl_easy_perform(h_);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? "" : "status not 200";
  }

 private:
  static size_t Keep(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  static CURLcode ApplyTLS(CURL*, void* ctx, void* tls) {
    return static_cast<const httpclient::TLS*>(tls)->Apply(static_cast<SSL_CTX*>(ctx)) == nullptr
               ? CURLE_OK
               : CURLE_SSL_CERTPROBLEM;
  }
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string sink_;
};

// Each iteration is one POST of `body` through a BarePost that must answer 200.
inline void BareCurlLoop(benchmark::State& state, const httpclient::TLS& tls,
                         const std::string& url, const std::string& body, bool close) {
  BarePost post(tls, url, close);
  for (auto _ : state) {
    const std::string err = post.Post(body);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
}

// The real time of each run, by run name and in order, in microseconds. A
// pair registered side by side is judged on the median of its runs' ratios:
// the machine is shared, and a burst of load on one side of a pair says
// nothing about either (the best of each side alone kept one lucky run).
class PairedTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      us_[r.benchmark_name()].push_back(r.GetAdjustedRealTime() / 1000.0);
    }
  }

  // The speed line of `ours` against `base`, the i-th run of one against
  // the i-th of the other; the figures say "<what> X us, bare libcurl Y us
  // per request<extra>" with each side's median. False when short or not
  // measured.
  bool Ratio(const char* name, const std::string& ours, const std::string& base, double target,
             const char* what, const std::string& extra = "") const {
    const auto o = us_.find(ours), b = us_.find(base);
    benchreport::PairedRounds paired;
    if (o != us_.end() && b != us_.end()) paired.AddSeries(o->second, b->second);
    if (paired.size() == 0) {
      std::printf("%s: not measured\n", name);
      return false;
    }
    return benchreport::Print(stdout, name, paired.Speed(), target,
                              "%s %.1f us, bare libcurl %.1f us per request%s, median of %zu pairs",
                              what, paired.Ours(), paired.Baseline(), extra.c_str(), paired.size());
  }

 private:
  std::map<std::string, std::vector<double>> us_;
};

}  // namespace qor2agent::test
