// Codec against nlohmann-json on a typical request record of 12 members:
// reading (text to record vs. nlohmann parse) and writing (record to text
// vs. nlohmann dump). Prints "codec/read speed=..." lines at the end; the
// codec may cost up to 2x nlohmann's time reading and 1.5x writing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/jsoncodec/jsoncodec.h"
#include "testing/benchreport/benchreport.h"

namespace {

// Nested record of four texts; the sample keeps even its numeric values as strings, as in "36000".
struct Schedule {
  std::string Type, StartDate, StartTime, Duration;
  WYR_RECORD(Schedule, WYR_KEY(Type, "type"), WYR_KEY(StartDate, "startdate"),
             WYR_KEY(StartTime, "starttime"), WYR_KEY(Duration, "duration"));
};

struct AddTierRequest {
  std::string AgentName, PrimaryVolume, SecondaryVolume, Suffix;
  std::string CloudAccountID, Bucket, Region, PolicyID;
  bool IsRecall = false;
  std::uint8_t Encryption = 0;
  std::uint64_t EstimatedSpace = 0;
  std::optional<Schedule> Sched;
  WYR_RECORD(AddTierRequest, WYR_KEY(AgentName, "agentName"), WYR_KEY(PrimaryVolume, "primary"),
             WYR_KEY(SecondaryVolume, "secondary"), WYR_KEY(Suffix, "suffix"),
             WYR_KEY(CloudAccountID, "cloudAccountId"), WYR_KEY(Bucket, "bucket"),
             WYR_KEY(Region, "region"), WYR_KEY(PolicyID, "policyId"),
             WYR_KEY(IsRecall, "isrecall"), WYR_KEY(Encryption, "encryption"),
             WYR_KEY(EstimatedSpace, "estimatedspace"), WYR_KEY(Sched, "schedule"));
};

// Built once, on the first call, and shared by the benchmarks, so both parsers get the same bytes.
// Later calls only return the stored string.
const std::string& Text() {
  static const std::string text = [] {
    // Values are given by position, so they must follow the order in which AddTierRequest declares
    // its members.
    AddTierRequest r{"fs01.corp.example",
                     "VOL_PROJECTS",
                     "VOL_PROJECTS_CBV",
                     "_cbv",
                     "17",
                     "tier-bucket-archive",
                     "us-east-1",
                     "4",
                     true,
                     1,
                     1234567890123,
                     Schedule{"weekly", "2", "36000", "90"}};
    return jsoncodec::Encode(r);
  }();
  return text;
}

void CodecRead(benchmark::State& s) {
  for (auto _ : s) {
    // A fresh record in each round keeps the cost of filling empty strings and the optional in the
    // measurement, much as nlohmann builds a new tree each time.
    AddTierRequest r;
    auto e = jsoncodec::Decode(Text(), r);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(r);
  }
}
void NlohmannRead(benchmark::State& s) {
  for (auto _ : s) {
    auto j = nlohmann::ordered_json::parse(Text());
    benchmark::DoNotOptimize(j);
  }
}
void CodecWrite(benchmark::State& s) {
  // Filled once outside the loop, so that only encoding is timed.
  AddTierRequest r;
  (void)jsoncodec::Decode(Text(), r);
  for (auto _ : s) {
    std::string out = jsoncodec::Encode(r);
    benchmark::DoNotOptimize(out);
  }
}
void NlohmannWrite(benchmark::State& s) {
  // ordered_json keeps members in the order of the text, so dump writes them in the codec's order.
  auto j = nlohmann::ordered_json::parse(Text());
  for (auto _ : s) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(CodecRead);
BENCHMARK(NlohmannRead);
BENCHMARK(CodecWrite);
BENCHMARK(NlohmannWrite);

// Prints the usual console table and also keeps each run's time by benchmark name for the closing
// comparison.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, runs of the same name overwrite each other and the last one stays.
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

void Report(const Collect& c, const char* name, const char* ours, const char* theirs,
            double target) {
  // at() throws for a missing name, so main checks for both entries before it calls this.
  const double a = c.ns.at(ours), b = c.ns.at(theirs);
  // Times arrive in nanoseconds, the library's default unit; dividing by 1000 shows 2500 as 2.50
  // us.
  benchreport::Print(stdout, name, benchreport::SpeedFromTimes(a, b), target,
                     "codec %.2f us, nlohmann %.2f us", a / 1000, b / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect c;
  benchmark::RunSpecifiedBenchmarks(&c);
  // A command-line filter may leave out either side, and then there is nothing to compare. The
  // target turns the allowed time factor into a speed: twice the time is 0.5.
  if (c.ns.count("CodecRead") && c.ns.count("NlohmannRead"))
    Report(c, "codec/read", "CodecRead", "NlohmannRead", 1 / 2.0);
  // Here 1.5 times nlohmann's time is allowed, a target speed of about 0.67.
  if (c.ns.count("CodecWrite") && c.ns.count("NlohmannWrite"))
    Report(c, "codec/write", "CodecWrite", "NlohmannWrite", 1 / 1.5);
  benchmark::Shutdown();
  return 0;
}
