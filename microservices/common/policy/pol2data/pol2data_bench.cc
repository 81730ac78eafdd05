// The data-service client and the notices against their baselines in the
// same run, taking turns one call each so that both see the same load, with
// every thread of the process on one CPU meanwhile (the fakes' and the
// mock cluster's too):
//  - ValidateCloudStorageResrcName against FakeDataService, and a bare
//    reused libcurl handle sending the same Wyr-Arg header;
//  - AddModifyCloudAccount, and mq::Producer::Send of the same value, on
//    the same mock cluster.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/qalmsg/cloudaccounts.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/onecpu.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/mockcluster/mockcluster.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double per_sec = 0, p50_us = 0;
};
std::map<std::string, Figures> g_figures;

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double total = 0;
  for (double d : us) total += d;
  return {static_cast<double>(us.size()) * 1e6 / total, us[us.size() / 2]};
}

template <class F>
double Timed(F call, bool* ok) {
  auto t0 = Clock::now();
  *ok = call();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// A single caller against a fake on threads of its own: spread over the
// machine, the figure went with where the scheduler put the fake's thread
// for each side's connection (0.27 and 0.44 in two runs on six cores, 0.91
// on one core).
void BM_ValidateResrcName(benchmark::State& state) {
  const benchreport::OneCpu pinned;
  fakepeer::FakeDataService fake;
  pol2data::SetForTest(fake.URL());
  const std::string header =
      "Wyr-Arg: " + jsoncodec::Encode(pol2data::ValidateCloudStorageResrcNameRequestT{
                        "acct", "AWS", 7, "bucket-name", "us-east-1"});
  const std::string url = fake.URL() + std::string(fakepeer::kDataValidateResrcName);

  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  for (const char* line : {header.c_str(), "Accept:", "Expect:", "Content-Type:"}) {
    list = curl_slist_append(list, line);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  std::vector<double> base_us, ours_us;
  int n = 0;
  for (auto _ : state) {
    bool ok = false;
    base_us.push_back(Timed(
        [&] {
          long status = 0;
          return curl_easy_perform(h) == CURLE_OK &&
                 curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        },
        &ok));
    if (!ok) {
      state.SkipWithError("libcurl request failed");
      break;
    }
    ours_us.push_back(Timed(
        [] {
          return pol2data::ValidateCloudStorageResrcName("acct", "AWS", 7, "bucket-name",
                                                         "us-east-1") == nullptr;
        },
        &ok));
    if (!ok) {
      state.SkipWithError("ValidateCloudStorageResrcName failed");
      break;
    }
    if (++n % 1000 == 0) fake.server().ClearRecords();
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  pol2data::ResetForTest();
  if (base_us.empty() || ours_us.empty()) return;
  g_figures["validate"] = Summarise(ours_us);
  g_figures["curl"] = Summarise(base_us);
}

// As above: each side's producer has threads of its own, as has the cluster.
void BM_AddModifyCloudAccount(benchmark::State& state) {
  const benchreport::OneCpu pinned;
  mockcluster::MockCluster mc;
  mc.CreateTopic(pol2data::kCloudAccountsTopic);
  pol2data::SetProducerOptionsForTest(mc.ProducerOptions());
  auto base = mq::NewProducer(mc.ProducerOptions());
  if (!base.ok()) {
    state.SkipWithError(base.err()->Error().c_str());
    return;
  }
  const mq::Message msg{mq::Topic(pol2data::kCloudAccountsTopic), std::nullopt,
                        jsoncodec::Encode(qalmsg::AddModifyCloudAccountRequest{true, 5, 9})};
  // The first notice makes the producer; not measured.
  if (pol2data::AddModifyCloudAccount(true, 5, 9) != nullptr) {
    state.SkipWithError("first notice failed");
    return;
  }
  std::vector<double> base_us, ours_us;
  for (auto _ : state) {
    bool ok = false;
    base_us.push_back(Timed([&] { return (*base)->Send(msg) == nullptr; }, &ok));
    if (!ok) {
      state.SkipWithError("mq send failed");
      break;
    }
    ours_us.push_back(
        Timed([] { return pol2data::AddModifyCloudAccount(true, 5, 9) == nullptr; }, &ok));
    if (!ok) {
      state.SkipWithError("AddModifyCloudAccount failed");
      break;
    }
  }
  pol2data::SetProducerOptionsForTest(mq::Options{});
  if (base_us.empty() || ours_us.empty()) return;
  g_figures["notice"] = Summarise(ours_us);
  g_figures["send"] = Summarise(base_us);
}

BENCHMARK(BM_ValidateResrcName)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddModifyCloudAccount)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

// One line per figure: "<name> speed=<s> target>=<t> ok|short (...)";
// false when the figure could not be measured.
bool Report(const char* name, const char* ours_name, const char* base_name, const char* ours_key,
            const char* base_key, double target) {
  auto a = g_figures.find(ours_key);
  auto b = g_figures.find(base_key);
  if (a == g_figures.end() || b == g_figures.end()) {
    std::printf("%s speed=0.00 target>=%.1f short (not measured)\n", name, target);
    return false;
  }
  benchreport::Print(
      stdout, name, benchreport::SpeedFromRates(a->second.per_sec, b->second.per_sec), target,
      "%s %.0f calls/s p50 %.0f us, %s %.0f calls/s p50 %.0f us", ours_name, a->second.per_sec,
      a->second.p50_us, base_name, b->second.per_sec, b->second.p50_us);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qlog::SetOutputSink([](std::string_view) {});
  qlog::QlogInit();
  qlog::SetLevel(qlog::Level::kError);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool ok =
      Report("pol2data/validate-resrc-name", "pol2data", "bare libcurl", "validate", "curl", 0.9);
  ok = Report("pol2data/cloudaccounts-notice", "pol2data", "mq::Producer::Send", "notice", "send",
              0.9) &&
       ok;
  return ok ? 0 : 1;
}
