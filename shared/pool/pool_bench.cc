// 100,000 no-op tasks through a pool of 20 workers against a plain mutex +
// condition-variable queue drained by 20 threads, in the same run.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "shared/pool/pool.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"

namespace {

// Heap in use and its peak, counted in usable bytes.
std::atomic<long long> g_heap{0};
std::atomic<long long> g_peak{0};

// fetch_add returns the old value, so adding delta gives the heap after this change. A failed
// exchange reloads peak: with now 120 and peak 100, another thread storing 130 ends the loop and
// the higher value stands.
void Note(long long delta) {
  const long long now = g_heap.fetch_add(delta, std::memory_order_relaxed) + delta;
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// A zero size becomes 1, so a null from malloc can only mean failure. The usable size is counted,
// not n, because operator delete can read the same figure back and the two cancel exactly.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Note(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, while the block still exists.
  Note(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int kTasks = 100'000;
constexpr int kWorkers = 20;

// One instance is shared by all the tasks of an iteration and runs on many threads at once, which
// works because its only action is the latch's atomic count_down.
class NoOp : public task::Task {
 public:
  void Execute(task::Args) override { done->count_down(); }
  std::latch* done = nullptr;
};

// The baseline: one lock, one condition variable, one deque.
class PlainQueue {
 public:
  explicit PlainQueue(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  // stop_ changes under the lock so that no thread can miss it between testing the condition and
  // going to sleep. The joins happen afterwards, when threads_ is destroyed.
  ~PlainQueue() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void Add(pool::TaskRef t) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(t));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      // Stopping takes effect only on an empty queue, so tasks already added still run.
      if (q_.empty()) return;
      pool::TaskRef t = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      t->Execute({});
      t.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pool::TaskRef> q_;
  bool stop_ = false;
  // Declared last, hence destroyed first: the threads join while the mutex, condition variable and
  // deque they use still exist.
  std::vector<std::jthread> threads_;
};

struct Figures {
  double rate = 0;
  long long peak = 0;
};
Figures g_pool, g_plain;

// Each iteration resets the peak to the current heap, so peak minus base is the growth caused by
// that run alone. The run must finish its threads before returning, since the latch they count
// down dies with the iteration.
template <class Run>
void Measure(benchmark::State& state, Figures& out, Run run) {
  long long peak = 0;
  for (auto _ : state) {
    g_peak.store(g_heap.load());
    const long long base = g_heap.load();
    std::latch done(kTasks);
    auto noop = std::make_shared<NoOp>();
    noop->done = &done;
    run(noop, done);
    peak = std::max(peak, g_peak.load() - base);
  }
  // The library divides this by elapsed time: 50 iterations in 2 seconds give 5,000,000 / 2 =
  // 2,500,000 tasks per second.
  state.counters["tasks_per_s"] =
      benchmark::Counter(static_cast<double>(kTasks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  // The library may call a benchmark several times while it settles the iteration count, so the
  // highest peak is kept.
  out.peak = std::max(out.peak, peak);
}

void BM_WorkerPool(benchmark::State& state) {
  Measure(state, g_pool, [](const pool::TaskRef& noop, std::latch& done) {
    auto p = pool::NewWorkerPool(kWorkers);
    p->Do("bench");
    for (int i = 0; i < kTasks; ++i) {
      // A refused task would never count the latch down, and the wait below would hang.
      if (p->AddTask(noop) != nullptr) std::abort();
    }
    // Stop drops pending tasks, so it may come only after the latch shows that all have run.
    done.wait();
    p->Stop();
  });
}

void BM_PlainQueue(benchmark::State& state) {
  Measure(state, g_plain, [](const pool::TaskRef& noop, std::latch& done) {
    PlainQueue q(kWorkers);
    for (int i = 0; i < kTasks; ++i) q.Add(noop);
    done.wait();
  });
}

// Wall time is used because the work happens on threads other than the one being timed.
BENCHMARK(BM_PlainQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WorkerPool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Picks the rates out of the finished runs for the ratio line.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("tasks_per_s");
      if (it == r.counters.end() || r.run_type != Run::RT_Iteration) continue;
      // Already turned into a rate when the run was finished.
      (r.benchmark_name().find("WorkerPool") != std::string::npos ? g_pool : g_plain).rate =
          it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Workers log their exit through Errorf, so this level alone would not silence them; hence the
  // empty sink below.
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });
  qlog::QlogInit();
  qlog::SetOutputSink([](std::string_view) {});  // the stop lines would crowd the table
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  benchreport::Print(stdout, "pool/100k-noop",
                     benchreport::SpeedFromRates(g_pool.rate, g_plain.rate), 0.5,
                     "pool %.0f tasks/s, plain queue %.0f tasks/s; peak heap pool %lld B, plain "
                     "%lld B; max rss %ld KiB",
                     g_pool.rate, g_plain.rate, g_pool.peak, g_plain.peak, ru.ru_maxrss);
  return 0;
}
