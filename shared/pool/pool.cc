#include "shared/pool/pool.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "shared/qlog/qlog.h"
#include "shared/queueTunsafe/queueTunsafe.h"
#include "shared/vfmt/vfmt.h"

namespace pool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMade = 1;
constexpr int kShutdownStarted = 2;
constexpr int kShutdownCompleted = 4;

constexpr char kRefused[] =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";
constexpr char kMgr[] = "PendingQManager:";

const qlog::LogFields kLogInit{qlog::kModThreadPool, qlog::kOpInit, nullptr};
const qlog::LogFields kLogEnqueue{qlog::kModThreadPool, qlog::kOpEnqueue, nullptr};
const qlog::LogFields kLogDequeue{qlog::kModThreadPool, qlog::kOpDequeue, nullptr};
const qlog::LogFields kLogKeepAlive{qlog::kModThreadPool, qlog::kOpKeepAlive, nullptr};
const qlog::LogFields kLogStop{qlog::kModThreadPool, qlog::kOpStop, nullptr};
const qlog::LogFields kLogExecute{qlog::kModThreadPool, qlog::kOpExecute, nullptr};

// A task as the debug lines show it: its type. Worked out only when a line
// is written, so a quiet log level pays nothing for it.
struct TaskText {
  const task::Task* t;
  std::string String() const {
    if (t == nullptr) return "<nil>";
    const char* mangled = typeid(*t).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = "&" + std::string(status == 0 && plain != nullptr ? plain : mangled);
    std::free(plain);
    return out;
  }
};

const void* Ref(const TaskRef& t) { return static_cast<const void*>(t.get()); }

}  // namespace

// Every field below `mu` is guarded by it, except where noted. A task in the
// inbox already belongs to the manager, which empties the inbox before it
// acts on a close; an offer is made only to a worker that is waiting, so no
// task sits between the manager and the workers unclaimed.
struct WorkerPool::State {
  State(std::int64_t n, Periods p) : numWorkers(n), periods(p) {}

  std::mutex mu;
  std::condition_variable manager_cv;
  std::condition_variable worker_cv;
  std::condition_variable done_cv;

  // wg: running manager and workers.
  int wg = 0;

  // internalQ: tasks handed over by AddTask, taken by the manager in order.
  std::deque<TaskRef> inbox;
  bool input_closed = false;
  bool manager_running = false;

  const std::int64_t numWorkers;

  // taskQ: tasks promised to waiting workers.
  std::deque<TaskRef> offers;
  std::int64_t waiting_workers = 0;  // waiting and not yet promised a task
  bool taskq_closed = false;

  bool killed = false;  // the abort signal
  int state = kMade;
  bool started = false;

  // Serialises Stop calls; taken before `mu`, never while holding it.
  std::mutex shutdownSequencer;

  std::string name;  // written by Do before any thread starts, then read only

  // Manager only.
  queueTunsafe::Queue<TaskRef> inQ;
  // The pending length, mirrored for GetPendingTaskCount.
  std::atomic<std::int64_t> pending{0};

  const Periods periods;
  std::vector<std::jthread> threads;

  void PendingQManager();
  void Work(const std::string& worker_name);
  void WaitAll() {
    std::unique_lock lk(mu);
    done_cv.wait(lk, [&] { return wg == 0; });
  }
  void Ended() {
    std::lock_guard lk(mu);
    if (--wg == 0) done_cv.notify_all();
  }
};

void WorkerPool::State::PendingQManager() {
  kLogInit.Debugf("%s Running on pool %s :\n", kMgr, name);
  TaskRef in_hand;
  std::uint64_t in_cnt = 0, out_cnt = 0, last_in = 0, last_out = 0;
  auto next_tick = Clock::now() + periods.manager_keepalive;

  std::unique_lock lk(mu);
  for (;;) {
    manager_cv.wait_until(lk, next_tick, [&] {
      return killed || !inbox.empty() || input_closed || (in_hand && waiting_workers > 0);
    });

    if (killed) {
      manager_running = false;
      lk.unlock();
      kLogStop.Infof("%s Received kill request! Out!! on pool %s\n", kMgr, name);
      kLogStop.Infof("%s Total jobs Incoming: %v on pool %s\n", kMgr, in_cnt, name);
      kLogStop.Infof("%s Total jobs Outgoing: %v on pool %s\n", kMgr, out_cnt, name);
      break;
    }

    if (!inbox.empty()) {
      std::deque<TaskRef> batch;
      batch.swap(inbox);
      lk.unlock();
      for (TaskRef& t : batch) {
        kLogEnqueue.Debugf("%s Incoming task: %+v on pool %s\n", kMgr, Ref(t), name);
        if (in_hand) {
          inQ.EnqueueTUnsafe(std::move(t));
          pending.store(inQ.Len(), std::memory_order_relaxed);
          kLogEnqueue.Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kMgr,
                             inQ.Len(), in_cnt, name);
        } else {
          in_hand = std::move(t);
          kLogEnqueue.Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n",
                             kMgr, inQ.Len(), in_cnt, name);
        }
        ++in_cnt;
      }
      batch.clear();
      lk.lock();
      continue;  // take anything that arrived meanwhile before handing out
    }

    if (input_closed) {
      manager_running = false;
      lk.unlock();
      kLogStop.Infof(
          "%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", kMgr,
          in_cnt, out_cnt, name);
      // The task in hand is lost as surely as the queued ones, so it counts.
      const std::int64_t lost = inQ.Len() + (in_hand ? 1 : 0);
      if (lost > 0) {
        kLogStop.Errorf(
            "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..", lost,
            name);
      }
      in_hand.reset();
      inQ.Init();
      pending.store(0, std::memory_order_relaxed);
      lk.lock();
      taskq_closed = true;
      worker_cv.notify_all();
      break;
    }

    while (in_hand && waiting_workers > 0) {
      const void* moved = Ref(in_hand);
      offers.push_back(std::move(in_hand));
      --waiting_workers;
      ++out_cnt;
      lk.unlock();
      worker_cv.notify_one();
      kLogDequeue.Debugf(
          "%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
          kMgr, moved, out_cnt, inQ.Len(), name);
      if (auto next = inQ.DequeueTUnsafe()) {
        in_hand = std::move(*next);
        pending.store(inQ.Len(), std::memory_order_relaxed);
        kLogDequeue.Debugf(
            "%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s",
            kMgr, Ref(in_hand), inQ.Len(), name);
      }
      lk.lock();
      if (killed || input_closed || !inbox.empty()) break;
    }

    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + periods.manager_keepalive;
      if (in_cnt != last_in || out_cnt != last_out) {
        last_in = in_cnt;
        last_out = out_cnt;
        lk.unlock();
        kLogKeepAlive.Debugf(
            "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in "
            "q %d on pool %s",
            kMgr, in_cnt, out_cnt, inQ.Len(), name);
        lk.lock();
      }
    }
  }
}

void WorkerPool::State::Work(const std::string& worker_name) {
  const std::string prefix = worker_name + ":";
  kLogExecute.Debugf("Running: %s\n", worker_name);
  std::uint64_t count = 0, last = 0;
  auto next_tick = Clock::now() + periods.worker_keepalive;

  std::unique_lock lk(mu);
  ++waiting_workers;
  manager_cv.notify_one();
  for (;;) {
    worker_cv.wait_until(lk, next_tick, [&] { return killed || !offers.empty() || taskq_closed; });
    if (killed) {
      lk.unlock();
      kLogStop.Infof("%s Total jobs processed %v\n", prefix, count);
      kLogStop.Infof("%s kill channel! Bailing out...\n", prefix);
      break;
    }
    auto now = Clock::now();
    if (!offers.empty()) {
      TaskRef t = std::move(offers.front());
      offers.pop_front();
      lk.unlock();
      kLogExecute.Debugf("%s Received task:%v *task=%v\n", prefix, Ref(t), TaskText{t.get()});
      const auto start = now;
      try {
        t->Execute({});
      } catch (const std::exception& e) {
        kLogExecute.Errorf("%s Task failed: %s\n", prefix, std::string(e.what()));
      } catch (...) {
        kLogExecute.Errorf("%s Task failed\n", prefix);
      }
      now = Clock::now();
      kLogExecute.Debugf("%s Elapsed time:%v\n", prefix, now - start);
      ++count;
      t.reset();  // a task's own clean-up runs outside the lock
      lk.lock();
      ++waiting_workers;
      manager_cv.notify_one();
    } else if (taskq_closed) {
      lk.unlock();
      kLogStop.Errorf("%s taskQ closed. Out!\n", prefix);
      kLogStop.Errorf("%s Total jobs processed %v\n", prefix, count);
      break;
    }
    if (now >= next_tick) {
      next_tick = now + periods.worker_keepalive;
      if (count != last) {
        last = count;
        lk.unlock();
        kLogKeepAlive.Debugf("%s Total jobs processed: %v\n", prefix, count);
        lk.lock();
      }
    }
  }
}

WorkerPool::WorkerPool(std::int64_t num_workers, Periods periods)
    : s_(std::make_unique<State>(num_workers, periods)) {}

WorkerPool::~WorkerPool() {
  bool running;
  {
    std::lock_guard lk(s_->mu);
    running = s_->started && (s_->state & kShutdownCompleted) == 0;
  }
  if (running) Stop();
  s_->threads.clear();  // joins; every thread has ended or is about to
}

void WorkerPool::Do(const std::string& name) {
  State& s = *s_;
  std::int64_t workers;
  {
    std::lock_guard lk(s.mu);
    if ((s.state & (kShutdownStarted | kShutdownCompleted)) != 0) {
      throw wyrerr::InvariantError("WorkerPool in Shutdown progress/complete mode. Cant start now");
    }
    // Two sets of workers and managers would share the pending queue.
    if (s.started) throw wyrerr::InvariantError("WorkerPool already started");
    s.started = true;
    s.inQ.Init();
    s.name = name;
    workers = std::max<std::int64_t>(s.numWorkers, 0);
    s.wg = static_cast<int>(workers) + 1;
    s.manager_running = true;
  }
  s.threads.reserve(static_cast<std::size_t>(workers) + 1);
  for (std::int64_t i = 1; i <= workers; ++i) {
    s.threads.emplace_back([&s, n = vfmt::Sprintf("%s#%v", name, i)] {
      s.Work(n);
      s.Ended();
    });
  }
  kLogInit.Debugf("Started all (%v) workers..\n", s.numWorkers);
  s.threads.emplace_back([&s] {
    s.PendingQManager();
    s.Ended();
  });
  kLogInit.Info("Started PendingQManager.. %s", name);
}

wyrerr::Err WorkerPool::AddTask(TaskRef task) {
  State& s = *s_;
  if (task == nullptr) {
    kLogEnqueue.Errorf("WorkerPool given no task");
    return wyrerr::Plain("WorkerPool given no task");
  }
  const void* ref = Ref(task);
  bool accepted = false;
  bool named = false;
  {
    // The state test and the hand-over share the guard that Stop holds while
    // it closes the input: a task is either in the manager's inbox before the
    // stop begins, or refused. Once there, only the manager handles it.
    std::lock_guard lk(s.mu);
    if ((s.state & (kShutdownStarted | kShutdownCompleted)) == 0 && !s.killed) {
      accepted = true;
      named = s.started;  // the name is fixed once the pool has started
      s.inbox.push_back(std::move(task));
      s.manager_cv.notify_one();
    }
  }
  if (!accepted) {
    kLogEnqueue.Errorf(kRefused);
    return wyrerr::Plain(kRefused);
  }
  static const std::string kUnnamed;
  kLogInit.Debugf("Got task %+v on pool %s:\n", ref, named ? s.name : kUnnamed);
  return nullptr;
}

void WorkerPool::Stop() {
  State& s = *s_;
  kLogStop.Info("Received stop request");
  std::lock_guard seq(s.shutdownSequencer);
  {
    std::lock_guard lk(s.mu);
    if ((s.state & kShutdownCompleted) != 0) return;
    s.state |= kShutdownStarted;
    s.input_closed = true;
    // Without a manager nobody will take what was handed over.
    if (!s.manager_running && !s.inbox.empty()) {
      kLogStop.Errorf(
          "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
          s.inbox.size(), s.name);
      s.inbox.clear();
    }
    s.manager_cv.notify_all();
  }
  s.WaitAll();
  {
    std::lock_guard lk(s.mu);
    s.state |= kShutdownCompleted;
  }
  kLogStop.Debug("Everyone stopped!!");
}

void WorkerPool::Abort() {
  State& s = *s_;
  {
    std::lock_guard lk(s.mu);
    s.killed = true;
    s.inbox.clear();
    s.manager_cv.notify_all();
    s.worker_cv.notify_all();
  }
  kLogStop.Info("Abort!");
  s.WaitAll();
  kLogStop.Debug("Everyone stopped!!");
}

std::int64_t WorkerPool::GetPendingTaskCount() const {
  return s_->pending.load(std::memory_order_relaxed);
}

std::int64_t WorkerPool::NumWorkers() const { return s_->numWorkers; }

std::shared_ptr<WorkerPool> NewWorkerPool(std::int64_t n, Periods periods) {
  return std::make_shared<WorkerPool>(n, periods);
}

}  // namespace pool
