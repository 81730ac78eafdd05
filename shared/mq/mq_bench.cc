// Synchronous sends of a 1 KiB value to an in-process mock cluster: ours
// (Send waits for the message's own delivery report) against librdkafka's
// produce + flush loop on the same cluster in the same run, in rounds of
// fresh producers, judged on the median of the ratios of pairs of rounds.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/mq/mq.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/paired.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "bench";
const std::string kValue(1024, 'v');

struct Cluster {
  Cluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc = rd_kafka_mock_cluster_new(rk, 3);
    rd_kafka_mock_topic_create(mc, kTopic, 1, 3);
    bootstraps = rd_kafka_mock_cluster_bootstraps(mc);
  }
  ~Cluster() {
    rd_kafka_mock_cluster_destroy(mc);
    rd_kafka_destroy(rk);
  }
  rd_kafka_t* rk;
  rd_kafka_mock_cluster_t* mc;
  std::string bootstraps;
};

Cluster* g_cluster;

struct Figures {
  double per_sec = 0, p50_us = 0, p99_us = 0;
};
// Each round's figures, ours and librdkafka's.
std::vector<std::pair<Figures, Figures>> g_rounds;

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double total = 0;
  for (double d : us) total += d;
  Figures f;
  f.per_sec = static_cast<double>(us.size()) * 1e6 / total;
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[us.size() * 99 / 100];
  return f;
}

template <class F>
double Timed(F send, bool* ok) {
  auto t0 = Clock::now();
  *ok = send();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Both senders take turns, one message each, so that both see the same load
// on the machine; which one goes first changes from round to round. Each
// side's producer runs threads of its own, and where the scheduler put them
// held for a whole run: one figure read 1.30 in one run and 0.73 in the
// next, so each round starts both producers afresh.
void BM_SyncSend1KiB(benchmark::State& state) {
  const bool ours_first = g_rounds.size() % 2 == 1;
  class Report : public RdKafka::DeliveryReportCb {
   public:
    void dr_cb(RdKafka::Message& m) override { err = m.err(); }
    RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  } report;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", g_cluster->bootstraps, err);
  conf->set("dr_cb", &report, err);
  std::unique_ptr<RdKafka::Producer> base(RdKafka::Producer::create(conf.get(), err));
  if (!base) {
    state.SkipWithError(err.c_str());
    return;
  }
  RdKafka::Metadata* md = nullptr;
  base->metadata(true, nullptr, &md, 5000);
  delete md;

  mq::Options o;
  o.params = [](std::string_view name) -> wyrerr::Result<std::string> {
    return std::string(name == "kafkauri" ? g_cluster->bootstraps : "no");
  };
  auto ours = mq::NewProducer(o);
  if (!ours.ok()) {
    state.SkipWithError(ours.err()->Error().c_str());
    return;
  }
  const std::optional<std::string> value = kValue;

  auto send_base = [&] {
    RdKafka::ErrorCode rc =
        base->produce(kTopic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                      const_cast<char*>(kValue.data()), kValue.size(), nullptr, 0, 0, nullptr);
    return rc == RdKafka::ERR_NO_ERROR && base->flush(10000) == RdKafka::ERR_NO_ERROR &&
           report.err == RdKafka::ERR_NO_ERROR;
  };
  auto send_ours = [&] {
    return (*ours)->Send({mq::Topic(kTopic), std::nullopt, value}) == nullptr;
  };
  // Not measured: the first send of each finds the partition's leader.
  if (!send_base() || !send_ours()) {
    state.SkipWithError("first send failed");
    return;
  }

  std::vector<double> base_us, ours_us;
  for (auto _ : state) {
    bool ok = false;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == ours_first) {
        ours_us.push_back(Timed(send_ours, &ok));
        if (!ok) return state.SkipWithError("mq send failed");
      } else {
        base_us.push_back(Timed(send_base, &ok));
        if (!ok) return state.SkipWithError("librdkafka send failed");
      }
    }
  }
  Figures b = Summarise(base_us), a = Summarise(ours_us);
  g_rounds.emplace_back(a, b);
  state.counters["mq_sends/s"] = a.per_sec;
  state.counters["mq_p50_us"] = a.p50_us;
  state.counters["mq_p99_us"] = a.p99_us;
  state.counters["rdk_sends/s"] = b.per_sec;
}

// Registered by call: a BENCHMARK line in a loop is one static, registered
// once. A fixed count per round, so that each round is one run.
constexpr int kRounds = 10;
constexpr int kSendsPerRound = 2000;
int Register() {
  for (int i = 0; i < kRounds; ++i) {
    benchmark::RegisterBenchmark("BM_SyncSend1KiB", BM_SyncSend1KiB)
        ->Iterations(kSendsPerRound)
        ->Unit(benchmark::kMicrosecond);
  }
  return 0;
}
const int kRegistered = Register();

}  // namespace

int main(int argc, char** argv) {
  qlog::SetOutputSink([](std::string_view) {});
  qlog::QlogInit();
  qlog::SetLevel(qlog::Level::kError);
  Cluster cluster;
  g_cluster = &cluster;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rounds.empty()) return 1;
  benchreport::PairedRounds paired(2);  // on times per send; a round of each order a pair
  std::vector<double> p50[2], p99[2];
  for (const auto& [a, b] : g_rounds) {
    paired.Add(1 / a.per_sec, 1 / b.per_sec);
    p50[0].push_back(a.p50_us), p99[0].push_back(a.p99_us);
    p50[1].push_back(b.p50_us), p99[1].push_back(b.p99_us);
  }
  benchreport::Print(stdout, "mq/send-1KiB", paired.Speed(), 0.8,
                     "mq %.0f sends/s p50 %.0f us p99 %.0f us, librdkafka produce+flush %.0f "
                     "sends/s p50 %.0f us p99 %.0f us, medians of %zu pairs of rounds",
                     1 / paired.Ours(), benchreport::Median(p50[0]), benchreport::Median(p99[0]),
                     1 / paired.Baseline(), benchreport::Median(p50[1]),
                     benchreport::Median(p99[1]), paired.size());
  return 0;
}
