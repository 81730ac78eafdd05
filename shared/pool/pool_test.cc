/*
 * Runs real pools with real threads and checks order, concurrency, shutdown, refusal and logging
 * from the outside. Probe tasks block at a shared gate, which lets a test freeze the pool with its
 * workers busy, inspect it, and then open the gate. Progress is awaited through the probe's
 * condition variable or by polling, and the pool's log lines, read through LogCapture, serve as
 * evidence of what the manager and workers did. Captures, probes and counters are declared before
 * the pool that uses them, so they outlive its threads.
 */
#include "shared/pool/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/qlog/qlog.h"
#include "testing/wyrtest/wyrtest.h"

namespace pool {
namespace {

using namespace std::chrono_literals;

// Must match the refusal text in pool.cc word for word, as that constant is local to its own file.
constexpr char kRefused[] =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";

// Polls for conditions that have no condition variable to wait on, such as log lines and the
// pending count. The predicate is tested before the first sleep, so a condition that already holds
// costs no delay, and a timeout gives false instead of a hang.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using wyrtest::LogCapture;

// What the probe tasks did: the order they started in and how many ran at once.
// Each waits at the gate until it is opened.
class Probe {
 public:
  // The start is recorded and the active count raised under one lock, so started_ and max_active_
  // agree. Waiting at the gate releases the lock, which lets other tasks enter and be counted.
  // Both changes notify, because WaitFor sleeps on the same condition variable as the gate.
  void Run(int id) {
    std::unique_lock lk(mu_);
    started_.push_back(id);
    max_active_ = std::max(max_active_, ++active_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --active_;
    ++done_;
    cv_.notify_all();
  }
  // The gate never closes again, so tasks that start later pass straight through.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate runs with mu_ held. It may use active(), done() and max_active(), but started()
  // and done_locked() would lock the same mutex a second time.
  bool WaitFor(const std::function<bool(const Probe&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return pred(*this); });
  }
  // These three getters take no lock: they are for WaitFor predicates, or for when no task can
  // change the counts any more.
  int active() const { return active_; }
  int done() const { return done_; }
  int max_active() const { return max_active_; }
  std::vector<int> started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  int done_locked() const {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int active_ = 0, max_active_ = 0, done_ = 0;
  std::vector<int> started_;
};

// Holds a plain pointer, so the probe must outlive every task that refers to it.
class ProbeTask : public task::Task {
 public:
  ProbeTask(Probe* probe, int id) : probe_(probe), id_(id) {}
  void Execute(task::Args) override { probe_->Run(id_); }

 private:
  Probe* probe_;
  int id_;
};

class FuncTask : public task::Task {
 public:
  explicit FuncTask(std::function<void()> f) : f_(std::move(f)) {}
  void Execute(task::Args) override { f_(); }

 private:
  std::function<void()> f_;
};

// Ids follow the order of adding, from 0 to n - 1, which the order checks rely on. A failed ASSERT
// leaves only this helper; the calling test carries on, marked as failed.
void AddProbes(WorkerPool& p, Probe& probe, int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(p.AddTask(std::make_shared<ProbeTask>(&probe, i)), nullptr);
}

TEST(WorkerPoolTest, RunsAtMostNAtOnceInTheOrderAdded) {
  struct Case {
    int workers;
    int tasks;
  };
  for (const Case& c : {Case{20, 100}, Case{1, 30}, Case{3, 50}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.tasks << " tasks");
    LogCapture log;
    Probe probe;
    auto p = NewWorkerPool(c.workers);
    p->Do("load");
    AddProbes(*p, probe, c.tasks);

    // The first wave holds every worker; nobody else may start meanwhile.
    ASSERT_TRUE(probe.WaitFor([&](const Probe& pr) { return pr.active() == c.workers; }));
    // Leaves time for a surplus task to start, which would show up in the list taken next.
    std::this_thread::sleep_for(30ms);
    std::vector<int> first = probe.started();
    // Sorted because workers that took their tasks in order may still reach the probe's lock in
    // another order.
    std::sort(first.begin(), first.end());
    std::vector<int> want(c.workers);
    for (int i = 0; i < c.workers; ++i) want[i] = i;
    EXPECT_EQ(first, want);

    probe.Open();
    ASSERT_TRUE(probe.WaitFor([&](const Probe& pr) { return pr.done() == c.tasks; }));
    EXPECT_LE(probe.max_active(), c.workers);
    // Hand-out is FIFO: when a task starts, every earlier one has been taken,
    // and at most the other workers still hold one not yet recorded. So a task
    // overtakes fewer earlier tasks than there are workers.
    const std::vector<int> order = probe.started();
    ASSERT_EQ(static_cast<int>(order.size()), c.tasks);
    // pos inverts order, giving the place at which each task started. With 3 workers and a start
    // order of 2, 0, 1, pos is 1, 2, 0: task 2 overtook two earlier tasks, which is still below 3.
    // With a single worker nothing may be overtaken, so the order must be exact.
    std::vector<int> pos(c.tasks);
    for (int at = 0; at < c.tasks; ++at) pos[order[at]] = at;
    for (int i = 0; i < c.tasks; ++i) {
      int overtaken = 0;
      for (int j = 0; j < i; ++j) overtaken += pos[j] > pos[i];
      EXPECT_LT(overtaken, c.workers) << "task " << i;
    }
    p->Stop();
    EXPECT_FALSE(log.Has("DATALOSS"));
  }
}

TEST(WorkerPoolTest, StopDropsPendingTasksWithOneDatalossLine) {
  struct Case {
    int workers;
    int tasks;
    int ran;
    int lost;  // the queued tasks and the one in the manager's hand
  };
  // With 2 workers and 10 tasks, 2 run, 1 is in the manager's hand and 7 are queued, so 8 are
  // lost. With no workers nothing runs, and all 3 are lost as 1 in hand and 2 queued.
  for (const Case& c : {Case{2, 10, 2, 8}, Case{0, 3, 0, 3}, Case{1, 2, 1, 1}, Case{1, 1, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.tasks << " tasks");
    LogCapture log;
    Probe probe;
    auto p = NewWorkerPool(c.workers);
    p->Do("p");
    AddProbes(*p, probe, c.tasks);
    ASSERT_TRUE(probe.WaitFor([&](const Probe& pr) { return pr.active() == c.ran; }));
    const int queued = std::max(c.lost - 1, 0);
    // The task in hand is not part of the pending count. Where queued is 0 this may pass while a
    // task is still in the inbox, yet the loss stays right because the manager empties the inbox
    // before it acts on the close.
    ASSERT_TRUE(Eventually([&] { return p->GetPendingTaskCount() == queued; }));

    // Stop blocks until the workers end, and they are held at the gate, so it needs a thread of
    // its own. Opening the gate before the manager has seen the close would let freed workers take
    // pending tasks and change the counts.
    std::thread stopper([&] { p->Stop(); });
    // Running tasks hold Stop up, but the pending ones are already gone.
    ASSERT_TRUE(Eventually([&] { return log.Has("Input channel got closed"); }));
    probe.Open();
    stopper.join();

    EXPECT_EQ(probe.done_locked(), c.ran);
    EXPECT_EQ(log.Count("DATALOSS"), c.lost > 0 ? 1 : 0);
    if (c.lost > 0) {
      EXPECT_TRUE(log.Has("DATALOSS: " + std::to_string(c.lost) +
                          " tasks pending in the in-memory queue of p. But, shutting down.."));
    }
    EXPECT_EQ(p->GetPendingTaskCount(), 0);
    EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
  }
}

TEST(WorkerPoolTest, SecondStopOnlyLogsTheRequest) {
  for (bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "concurrent" : "one after the other");
    LogCapture log;
    auto p = NewWorkerPool(3);
    p->Do("p");
    if (concurrent) {
      std::thread a([&] { p->Stop(); });
      std::thread b([&] { p->Stop(); });
      a.join();
      b.join();
    } else {
      p->Stop();
      p->Stop();
    }
    EXPECT_EQ(log.Count("Received stop request"), 2);
    // The later call waits for the earlier one, finds the shutdown completed and returns before
    // this line is logged.
    EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
  }
}

TEST(WorkerPoolTest, RefusesTasksOnceStoppedOrAborted) {
  // The two endings are refused for different reasons: Stop sets the shutdown bits in the state,
  // whereas Abort sets only the killed flag.
  const std::vector<std::pair<const char*, std::function<void(WorkerPool&)>>> ends = {
      {"Stop", [](WorkerPool& p) { p.Stop(); }},
      {"Abort", [](WorkerPool& p) { p.Abort(); }},
  };
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    LogCapture log;
    std::atomic<int> ran{0};
    auto p = NewWorkerPool(2);
    p->Do("p");
    end(*p);
    // Must come back at once, not wait for a manager that is gone.
    wyrerr::Err err = p->AddTask(std::make_shared<FuncTask>([&] { ++ran; }));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), kRefused);
    EXPECT_TRUE(log.Has(kRefused));
    EXPECT_EQ(ran.load(), 0);
  }
}

TEST(WorkerPoolTest, StartingAgainIsABrokenInvariant) {
  LogCapture log;
  {
    auto p = NewWorkerPool(1);
    p->Do("p");
    p->Stop();
    try {
      p->Do("p");
      ADD_FAILURE() << "Do after Stop started the pool";
    } catch (const wyrerr::InvariantError& e) {
      EXPECT_STREQ(e.what(), "WorkerPool in Shutdown progress/complete mode. Cant start now");
    }
  }
  {
    auto p = NewWorkerPool(1);
    p->Do("p");
    EXPECT_THROW(p->Do("p"), wyrerr::InvariantError);
    std::atomic<bool> ran{false};
    // The rejected second Do must leave the running pool untouched, so a task still has to get
    // through.
    ASSERT_EQ(p->AddTask(std::make_shared<FuncTask>([&] { ran = true; })), nullptr);
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    p->Stop();
  }
}

TEST(WorkerPoolTest, AbortLetsRunningTasksFinishAndDropsTheRestQuietly) {
  LogCapture log;
  Probe probe;
  auto p = NewWorkerPool(1);
  p->Do("p");
  AddProbes(*p, probe, 5);
  ASSERT_TRUE(probe.WaitFor([](const Probe& pr) { return pr.active() == 1; }));
  std::thread aborter([&] { p->Abort(); });
  // The manager can report the kill while the worker is still held at the gate, which proves that
  // Abort is waiting for the running task.
  ASSERT_TRUE(Eventually([&] { return log.Has("Received kill request! Out!! on pool p"); }));
  probe.Open();
  aborter.join();
  EXPECT_EQ(probe.done_locked(), 1);
  EXPECT_FALSE(log.Has("DATALOSS"));
  EXPECT_TRUE(log.Has("p#1: kill channel! Bailing out..."));
  EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
}

TEST(WorkerPoolTest, TasksAcceptedBeforeDoRunOnceStarted) {
  LogCapture log;
  std::atomic<int> ran{0};
  auto p = NewWorkerPool(1);
  // Before Do there is no manager, so these tasks rest in the inbox until it starts and collects
  // them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(p->AddTask(std::make_shared<FuncTask>([&] { ++ran; })), nullptr);
  }
  p->Do("early");
  EXPECT_TRUE(Eventually([&] { return ran.load() == 3; }));
  p->Stop();
  EXPECT_FALSE(log.Has("DATALOSS"));

  // Never started: what it accepted is reported lost, not silently dropped.
  auto idle = NewWorkerPool(1);
  ASSERT_EQ(idle->AddTask(std::make_shared<FuncTask>([] {})), nullptr);
  idle->Stop();
  // The expected text stops before the name, since a pool gets its name only in Do.
  EXPECT_TRUE(log.Has("DATALOSS: 1 tasks pending in the in-memory queue of"));
}

TEST(WorkerPoolTest, AFailingTaskDoesNotEndItsWorker) {
  LogCapture log;
  std::atomic<bool> second{false};
  // With a single worker, the second task can run only if the thread that caught the exception is
  // still serving.
  auto p = NewWorkerPool(1);
  p->Do("p");
  ASSERT_EQ(p->AddTask(std::make_shared<FuncTask>([] { throw std::runtime_error("boom"); })),
            nullptr);
  ASSERT_EQ(p->AddTask(std::make_shared<FuncTask>([&] { second = true; })), nullptr);
  EXPECT_TRUE(Eventually([&] { return second.load(); }));
  p->Stop();
  EXPECT_TRUE(log.Has("p#1: Task failed: boom"));
  // The null check comes before the state check, so even a stopped pool gives this answer and not
  // the refusal.
  EXPECT_EQ(p->AddTask(nullptr)->Error(), "WorkerPool given no task");
}

TEST(WorkerPoolTest, KeepAliveLinesOnlyWhenCountsChanged) {
  LogCapture log;
  auto p = NewWorkerPool(1, Periods{5ms, 5ms});
  p->Do("ka");
  // Spans about twelve keep-alive periods of 5 ms, so silence here comes from the unchanged
  // counts.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(log.Has("Waiting for work in the InternalQ"));
  EXPECT_FALSE(log.Has("Total jobs processed:"));

  std::atomic<bool> ran{false};
  ASSERT_EQ(p->AddTask(std::make_shared<FuncTask>([&] { ran = true; })), nullptr);
  ASSERT_TRUE(Eventually([&] {
    return log.Has("inTaskCnt: 1, outTaskCnt: 1, pending in q 0 on pool ka") &&
           log.Has("ka#1: Total jobs processed: 1");
  }));
  const int manager_lines = log.Count("Waiting for work in the InternalQ");
  // The colon matters: the line a worker writes on leaving has the same words without it and is
  // not counted.
  const int worker_lines = log.Count("Total jobs processed:");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(log.Count("Waiting for work in the InternalQ"), manager_lines);
  EXPECT_EQ(log.Count("Total jobs processed:"), worker_lines);
  EXPECT_EQ(worker_lines, 1);
  p->Stop();
}

TEST(WorkerPoolTest, NamesWorkersAfterThePool) {
  LogCapture log;
  auto p = NewWorkerPool(2);
  p->Do("policy");
  p->Stop();
  // Stop returns only after each worker has ended, so the workers' lines are complete by now and
  // need no polling.
  EXPECT_TRUE(log.Has("Running: policy#1"));
  EXPECT_TRUE(log.Has("Running: policy#2"));
  EXPECT_TRUE(log.Has("Started all (2) workers.."));
  EXPECT_TRUE(log.Has("[Started PendingQManager.. %s policy]"));
  EXPECT_TRUE(log.Has("policy#1: taskQ closed. Out!"));
}

}  // namespace
}  // namespace pool
