// Cost of a call below the level, and the rate of enabled lines against
// raw writes of the same line, both to /dev/null from 8 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"

namespace {

// The cause field stays null here, and both benchmarks that go through the logger share these
// fields.
const qlog::LogFields kF{qlog::kModPolicy, qlog::kOpExecute, nullptr};
// The text that BM_LoggedLine's call yields at info, newline included, so that both benchmarks
// write the same bytes and differ only in the logger's own work.
const std::string kLine =
    "level=\"info\" msg=\"Run 17 of tier 5 on agent fs01 finished: completed\"\n";

// Zero means that the benchmark did not run, for instance because a filter left it out; main then
// prints no ratio.
std::atomic<double> g_raw_ns{0}, g_log_ns{0};

// Redirects standard output once per process, through the static's initializer, but sets the
// logger up afresh on each call. QlogInit runs here so that reading the level is not part of the
// measured loop.
void SetUpLogger(const char* level) {
  static bool redirected = [] {
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    return true;
  }();
  (void)redirected;
  qlog::ResetForTest();
  qlog::SetLevelSource([level] { return wyrerr::Result<std::string>(level); });
  qlog::QlogInit();
}

void BM_DebugBelowLevel(benchmark::State& state) {
  if (state.thread_index() == 0) SetUpLogger("error");
  for (auto _ : state) {
    kF.Debugf("Run %d of tier %d on agent %s: %s", 17, 5, "fs01", "completed");
  }
}
BENCHMARK(BM_DebugBelowLevel);

void BM_RawWrite(benchmark::State& state) {
  int fd = STDOUT_FILENO;
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(fd, kLine.data(), kLine.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LoggedLine(benchmark::State& state) {
  // One thread changes the shared logger state; the library holds the others at the start of their
  // loops until all have arrived.
  if (state.thread_index() == 0) SetUpLogger("info");
  for (auto _ : state) {
    kF.Infof("Run %d of tier %d on agent %s finished: %s", 17, 5, "fs01", "completed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock timing, because time a thread spends blocked does not count as CPU time.
BENCHMARK(BM_RawWrite)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoggedLine)->Threads(8)->UseRealTime();

// Prints the logger's rate as a share of the raw rate measured in this run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      double ns = r.GetAdjustedRealTime();
      std::string name = r.benchmark_name();
      // A prefix test, since the library appends suffixes such as "/real_time/threads:8" to the
      // name. A later matching run overwrites the earlier figure.
      if (name.rfind("BM_RawWrite", 0) == 0) g_raw_ns = ns;
      if (name.rfind("BM_LoggedLine", 0) == 0) g_log_ns = ns;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  reporter.SetOutputStream(&std::cerr);  // standard output is /dev/null
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_raw_ns > 0 && g_log_ns > 0) {
    benchreport::Print(stderr, "qlog/line", benchreport::SpeedFromTimes(g_log_ns, g_raw_ns), 0.5,
                       "logger %.0f ns, raw write %.0f ns per line, 8 threads", g_log_ns.load(),
                       g_raw_ns.load());
  }
  benchmark::Shutdown();
  return 0;
}
