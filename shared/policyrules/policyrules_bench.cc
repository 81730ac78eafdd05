// Evaluations per second of a six-rule policy over 1,000,000 synthetic files,
// against the same checks written as direct comparisons with glibc fnmatch
// for the names, measured in the same run. One thread: the figure is per core.
//
// Policy: accessAge >= 30 and modificationAge >= 7 and fileSize >= 64 and
// fileSize <= 1048576 and fileName match "*.log,*.tmp,*.bak,data_??.csv" and
// path includes /vol/Projects. The baseline computes every check (no early
// exit), as the postfix evaluation does.

#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "shared/policyrules/policyrules.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/benchreport/benchreport.h"

namespace {

using policyrules::FileMetaData;

constexpr std::size_t kFiles = 1'000'000;
constexpr std::int64_t kNow = 1'800'000'000;

const std::vector<FileMetaData>& Files() {
  static const std::vector<FileMetaData> files = [] {
    const char* folders[] = {"/vol/projects/alpha",
                             "/vol/Projects/beta/src",
                             "/vol/projects",
                             "/vol/projectsX/gamma",
                             "/vol/home/user1/docs",
                             "/vol/archive/2024/q1",
                             "/vol/projects/delta/build/out",
                             "/srv/data"};
    const char* names[] = {"app.log",    "core.tmp",  "report.pdf", "data_01.csv",   "data_123.csv",
                           "backup.bak", "notes.txt", "image.png",  "ÜBERSICHT.log", "trace.log.1"};
    std::mt19937_64 rng(42);
    std::vector<FileMetaData> out;
    out.reserve(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
      FileMetaData f;
      f.FolderPath = folders[rng() % std::size(folders)];
      f.FileName = names[rng() % std::size(names)];
      f.FileSize = rng() % (4ull << 30);
      f.AccessTime = static_cast<std::uint64_t>(kNow) - rng() % (400 * 86400);
      f.ModifiedTime = static_cast<std::uint64_t>(kNow) - rng() % (60 * 86400);
      out.push_back(std::move(f));
    }
    return out;
  }();
  return files;
}

policyrules::Policy SixRules() {
  using policyrules::Group;
  using policyrules::Rules;
  const auto rule = [](std::string r, std::string c, std::string k, std::string op) {
    return Rules{{std::move(r), std::move(c), std::move(k)}, std::move(op)};
  };
  policyrules::PolicyNotNested stored{std::vector<Group>{
      Group{std::vector<Rules>{
                rule("accessAge", "greaterThanOrEqualTo", "30", "and"),
                rule("modificationAge", "greaterThanOrEqualTo", "7", "and"),
                rule("fileSize", "greaterThanOrEqualTo", "64", "and"),
                rule("fileSize", "lessThanOrEqualTo", "1048576", "and"),
                rule("fileName", "match", "*.log,*.tmp,*.bak,data_??.csv", "and"),
                rule("path", "includes", "/vol/Projects", ""),
            },
            ""}}};
  return stored.ConvertFromNotNested();
}

bool Direct(const FileMetaData& f, std::int64_t now) {
  static const char* const kPatterns[] = {"*.log", "*.tmp", "*.bak", "data_??.csv"};
  static const char kDir[] = "/vol/Projects";
  const std::uint64_t n = static_cast<std::uint64_t>(now);
  const std::uint64_t access_days = n > f.AccessTime ? (n - f.AccessTime) / 86400 : 0;
  const std::uint64_t mod_days = n > f.ModifiedTime ? (n - f.ModifiedTime) / 86400 : 0;
  bool name = false;
  for (const char* p : kPatterns) {
    if (fnmatch(p, f.FileName.c_str(), FNM_PATHNAME) == 0) {
      name = true;
      break;
    }
  }
  const std::size_t len = sizeof(kDir) - 1;
  const bool path = f.FolderPath.size() >= len &&
                    strncasecmp(f.FolderPath.c_str(), kDir, len) == 0 &&
                    (f.FolderPath.size() == len || f.FolderPath[len] == '/');
  return static_cast<bool>(static_cast<int>(access_days >= 30) & static_cast<int>(mod_days >= 7) &
                           static_cast<int>(f.FileSize >= 64 * 1024) &
                           static_cast<int>(f.FileSize <= 1048576ull * 1024) &
                           static_cast<int>(name) & static_cast<int>(path));
}

double g_ours = 0, g_direct = 0;  // evaluations per second

void BM_Policy(benchmark::State& state) {
  const auto& files = Files();
  const policyrules::Policy policy = SixRules();
  const wyrtime::Clock& clock = wyrtime::SystemClock();
  std::size_t selected = 0;
  for (auto _ : state) {
    for (const FileMetaData& f : files) selected += policy.Evaluate(f, clock).value;
  }
  benchmark::DoNotOptimize(selected);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

void BM_Direct(benchmark::State& state) {
  const auto& files = Files();
  const wyrtime::Clock& clock = wyrtime::SystemClock();
  std::size_t selected = 0;
  for (auto _ : state) {
    for (const FileMetaData& f : files) selected += Direct(f, clock.Now().Unix());
  }
  benchmark::DoNotOptimize(selected);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

// Repetitions, interleaved with the other side's, and the best of each
// keep a busy machine from favouring one side: load only ever slows a
// repetition (ours ranged over a quarter of its median in one run, where
// the other side's stayed within 2%).
BENCHMARK(BM_Policy)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7);
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7);

// Keeps each side's best rate so that main can print the ratio after the
// table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) shown.push_back(r);
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      double* best = name.rfind("BM_Policy", 0) == 0   ? &g_ours
                     : name.rfind("BM_Direct", 0) == 0 ? &g_direct
                                                       : nullptr;
      if (best != nullptr && it->second > *best) *best = it->second;
    }
    ConsoleReporter::ReportRuns(shown);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Both sides must agree on every file before their speeds are compared.
  {
    const policyrules::Policy policy = SixRules();
    const wyrtime::FakeClock clock(wyrtime::Time::Unix(kNow));
    std::size_t selected = 0;
    for (const FileMetaData& f : Files()) {
      const bool ours = policy.Evaluate(f, clock).value;
      if (ours != Direct(f, kNow)) {
        std::fprintf(stderr, "mismatch on %s/%s\n", f.FolderPath.c_str(), f.FileName.c_str());
        return 1;
      }
      selected += ours;
    }
    std::printf("policyrules/evaluate: %zu of %zu files selected\n", selected, Files().size());
  }
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_ours > 0 && g_direct > 0) {
    benchreport::Print(stdout, "policyrules/evaluate",
                       benchreport::SpeedFromRates(g_ours, g_direct), 0.5,
                       "ours %.2f M evals/s/core, direct+fnmatch %.2f M evals/s/core, best of 7",
                       g_ours / 1e6, g_direct / 1e6);
  }
  return 0;
}
