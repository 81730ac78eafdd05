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

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "shared/policyrules/policyrules.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/paired.h"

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

constexpr int kRounds = 16;

// One pass over every file; seconds.
template <class F>
double Pass(F selects, std::size_t* selected) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const FileMetaData& f : Files()) *selected += selects(f);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

benchreport::PairedRounds g_rounds(2);  // a round of each order a pair

// Passes of both sides in rounds, each first in turn; the figure is the
// median of the ratios of two rounds in a row (ours ranged over a quarter
// of its median between repetitions in one run, and the best of each side
// alone swung the ratio from 0.52 to 0.70 between runs).
void BM_Evaluate(benchmark::State& state) {
  const policyrules::Policy policy = SixRules();
  const wyrtime::Clock& clock = wyrtime::SystemClock();
  auto ours = [&](const FileMetaData& f) { return policy.Evaluate(f, clock).value; };
  auto direct = [&](const FileMetaData& f) { return Direct(f, clock.Now().Unix()); };
  std::size_t selected = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double a, b;
      if (round % 2 == 0) {
        a = Pass(ours, &selected);
        b = Pass(direct, &selected);
      } else {
        b = Pass(direct, &selected);
        a = Pass(ours, &selected);
      }
      g_rounds.Add(a, b);
    }
  }
  benchmark::DoNotOptimize(selected);
}

BENCHMARK(BM_Evaluate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rounds.size() > 0) {
    const double files = static_cast<double>(Files().size());
    benchreport::Print(stdout, "policyrules/evaluate", g_rounds.Speed(), 0.5,
                       "ours %.2f M evals/s/core, direct+fnmatch %.2f M evals/s/core, median "
                       "of %zu pairs of rounds",
                       files / g_rounds.Ours() / 1e6, files / g_rounds.Baseline() / 1e6,
                       g_rounds.size());
  }
  return 0;
}
