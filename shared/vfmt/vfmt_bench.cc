/*
 * Times the formatter against snprintf on the same log line, and separately times a list of
 * records printed with field names. main installs a reporter that notes the times as runs are
 * reported and, once they are done, prints the two log-line figures side by side. Both figures
 * come from one run of the program, and the comparison is dropped if either is absent.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"
#include "testing/benchreport/benchreport.h"

namespace {

struct RunTier {
  unsigned long long RunID = 0;
  unsigned TierID = 0;
  WYR_RECORD(RunTier, WYR_FIELD(RunID), WYR_FIELD(TierID));
};

// A log-line-sized format: ours against snprintf on the same numbers and text.
void BM_Vfmt(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // clear() keeps the buffer grown on the first pass, so later passes time formatting and not
    // the growth of out.
    out.clear();
    vfmt::Append(out, "Updates Job Status for %d with status %s, tier %d", 17, "running", 5);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Vfmt);

void BM_Snprintf(benchmark::State& state) {
  char buf[128];
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "Updates Job Status for %d with status %s, tier %d", 17,
                  "running", 5);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Snprintf);

void BM_VfmtRecords(benchmark::State& state) {
  const std::vector<RunTier> pairs{{17, 3}, {18, 4}, {19, 5}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    vfmt::Append(out, "pairs %+v", pairs);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_VfmtRecords);

}  // namespace

// Prints each run as usual and, at the end, the formatter's figure against
// snprintf measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows such as a mean are skipped. With repetitions, the last run under a name
  // overwrites the earlier ones.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = ns_.find("BM_Vfmt");
    const auto base = ns_.find("BM_Snprintf");
    // A name filter can leave out either benchmark, and a zero base time would give no usable
    // ratio.
    if (ours != ns_.end() && base != ns_.end() && base->second > 0) {
      // For the record: no target was set for the formatter.
      benchreport::Print(
          stdout, "vfmt/sprintf", benchreport::SpeedFromTimes(ours->second, base->second),
          benchreport::kNoTarget, "vfmt %.1f ns, snprintf %.1f ns", ours->second, base->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
