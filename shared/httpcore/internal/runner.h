#pragma once
// The two-class runner: the I/O threads, the threads started beside them
// while handlers block, and the admission of handlers in two classes (those
// waiting on a peer and the others) with their queues.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace httpcore::internal {

// The I/O threads, and who runs a handler. A handler runs on the I/O thread
// that read its request, so that no request is handed to another thread
// and back. Before a handler starts, one more thread is started when no
// other would be left free, so a handler that blocks for minutes never
// holds up the other connections. That thread stands by: it joins the I/O
// threads when fewer than the base number of them are free or in a handler
// younger than kHeldUp, and an I/O thread beyond the base ones goes back to
// standing by as soon as more than that are. Handlers that wait briefly
// (a database statement) are thus served by the base threads in turn, as
// a fixed pool would serve them, instead of each wait adding a thread that
// stays: 64 busy connections on the tier list had made 64 I/O threads and
// as many statements at once, the pool (which keeps 10 idle) opened a
// connection for every 15 requests, and the handlers took 1.3 s at p99
// against 8 ms at the median. Threads beyond the base ones end after
// idle_timeout without work.
//
// Handlers are counted in two classes, each up to max_workers: those that
// wait on a peer (from AwaitPeerTurn to their end) and the others. A
// request beyond max_workers of the others waits in a bounded queue that
// their ends drain (and a turn to a peer: the handler leaves the others
// then); run from it, it leaves a thread free beside it as one admitted at
// once does. One beyond max_workers waiting on peers waits for its turn
// inside AwaitPeerTurn, on its own thread. So requests that need no
// peer never queue behind handlers held by one: 1,024 volume lists on an
// agent that never answered had left isalive, the token check's refusals
// and the database routes without a worker for minutes. A request waiting
// in either queue whose client has gone by its turn is dropped unrun.
class Runner {
 public:
  // The bounds of each class (peer_workers and peer_queued those of the
  // class waiting on peers), as in Options.
  Runner(boost::asio::io_context& ioc, int base_threads, int max_workers, size_t max_queued,
         int peer_workers, size_t peer_queued, std::chrono::milliseconds idle_timeout)
      : ioc_(ioc),
        base_(std::max(1, base_threads)),
        max_workers_(std::max(1, max_workers)),
        max_queued_(max_queued),
        peer_workers_(std::max(1, peer_workers)),
        peer_queued_(peer_queued),
        idle_timeout_(idle_timeout) {}
  ~Runner() { Join(); }

  void Start();

  enum class Admitted { kRun, kQueue, kRefused };

  // On an I/O thread, for a request ready to run on connection `fd`, whose
  // client takes interim answers when `interim_ok` (HTTP/1.1). kRun:
  // the caller runs it now and calls End afterwards; kQueue: the caller
  // offers it to Enqueue; kRefused: answer 503.
  Admitted Admit(int fd, bool interim_ok);

  // `job` runs later on an I/O thread, once a handler of the others has
  // ended (or none runs); it calls Begin, then End. False when the queue is
  // full.
  bool Enqueue(std::function<void()> job);

  // What became of a handler's class: kOther unless it called
  // AwaitPeerTurn; then kPeer (it had its turn), kRefused (the queue was
  // full) or kGone (its client left while it waited).
  enum class Turn { kOther, kPeer, kRefused, kGone };

  // On the thread about to run a handler for connection `fd` (see Admit).
  void Begin(int fd, bool interim_ok);

  // After a handler: its place goes to the next request waiting for one.
  Turn End();

  // See httpcore::AwaitPeerTurn: for the handler on this thread, if it is
  // one of a runner's.
  static bool AwaitPeerTurn();

  // True when the client of `fd` has reset its connection or closed it
  // both ways: its request is not worth running. A client that only shut
  // down its sending side after its request (legal, and what some clients
  // do) is there to take its answer. Only a client that closed its end
  // answers new bytes with a reset: when the end of the stream is all that
  // shows, one of HTTP/1.1's interim answers (100 Continue, which a client
  // must take before any answer) goes to it, and the reset is awaited for
  // a few round trips. Without interim answers (HTTP/1.0) such a client is
  // taken to be there.
  static bool ClientGone(int fd, bool interim_ok);

  // After ioc.stop(): every thread joined.
  void Join();

 private:
  static constexpr std::chrono::milliseconds kTick{1};
  // A handler running this long is held up (an agent that does not
  // answer), not waiting briefly: its thread is replaced. Longer than a
  // database statement takes on a busy host, short enough that no one
  // notices the wait behind it.
  static constexpr std::chrono::milliseconds kHeldUp{20};

  // When the handler on a thread started (1 once it waits on a peer); 0
  // while it runs none. The rest is the thread's own.
  struct Slot {
    explicit Slot(Runner* r) : runner(r) {}
    Runner* const runner;
    std::atomic<std::int64_t> since{0};
    int fd = -1;
    bool interim_ok = false;
    Turn turn = Turn::kOther;
  };

  struct PeerWaiter {
    std::condition_variable cv;
    bool granted = false;
  };

  bool AwaitPeerTurn(Slot* slot);
  // A handler of the others ended or began to wait on a peer: its place
  // goes to the first request waiting for one.
  void OtherEnded();
  // Starts the first waiting request when a place is free.
  void Drain();
  // A turn among the handlers waiting on peers ends: the first waiter
  // takes it.
  void PassPeerTurn();
  static std::int64_t Now();
  // Under mu_: the I/O threads free or in a handler younger than kHeldUp,
  // beyond the base number of them (negative when short).
  int Spare();
  // One more thread, standing by; false when the system refuses one.
  bool StartExtra();
  bool StartExtraLocked();  // under mu_
  // Stands by, tick by tick, until the I/O threads are short (then serves
  // as one of them, until they are more than enough again) or until
  // idle_timeout passes without them all busy (then leaves when another
  // thread would stay free).
  void StandBy();

  enum class Served { kStopped, kIdle, kSurplus };

  // The I/O, until the context stops, or idle_timeout passes without work,
  // or the threads serving it are more than enough without this one. It is
  // no longer counted among them then.
  Served Serve();
  // Under mu_: an extra thread may leave when another would stay free.
  bool CanLeave();
  // The thread is joined by the next one that leaves (or by Join).
  void Leave(std::unique_lock<std::mutex>& lock);

  static thread_local Slot* slot_;  // of the thread, when it is one of ours

  boost::asio::io_context& ioc_;
  const int base_;
  const int max_workers_;
  const size_t max_queued_;
  const int peer_workers_;
  const size_t peer_queued_;
  const std::chrono::milliseconds idle_timeout_;
  std::atomic<int> in_handlers_{0};  // in a handler, of either class
  std::atomic<int> others_{0};       // handlers not waiting on a peer
  std::atomic<int> threads_{0};      // base, extra and standing by
  std::atomic<int> io_threads_{0};   // those serving the I/O
  std::atomic<size_t> queued_{0};
  std::mutex mu_;
  std::condition_variable standby_cv_;
  bool stop_ = false;
  std::deque<std::function<void()>> queue_;
  std::list<Slot> slots_;  // one per thread
  std::vector<std::thread> base_threads_;
  std::unordered_map<std::thread::id, std::thread> extra_;
  std::thread reaped_;  // a thread that left, ended or about to
  std::mutex peer_mu_;
  int peer_running_ = 0;  // handlers with a turn to wait on a peer
  std::deque<PeerWaiter*> peer_waiting_;
};

}  // namespace httpcore::internal
