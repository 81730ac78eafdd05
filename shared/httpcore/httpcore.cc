#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/httpcore.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "shared/httpcore/internal/frame.h"

namespace httpcore {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class ClosedError : public wyrerr::ErrorBase {
 public:
  std::string Error() const override { return "http: Server closed"; }
};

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
// their ends drain; one beyond max_workers waiting on peers waits for its
// turn inside AwaitPeerTurn, on its own thread. So requests that need no
// peer never queue behind handlers held by one: 1,024 volume lists on an
// agent that never answered had left isalive, the token check's refusals
// and the database routes without a worker for minutes. A request waiting
// in either queue whose client has gone by its turn is dropped unrun.
class Runner {
 public:
  Runner(net::io_context& ioc, int base_threads, int max_workers, size_t max_queued,
         std::chrono::milliseconds idle_timeout)
      : ioc_(ioc),
        base_(std::max(1, base_threads)),
        max_workers_(std::max(1, max_workers)),
        max_queued_(max_queued),
        idle_timeout_(idle_timeout) {}
  ~Runner() { Join(); }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < base_; ++i) {
      threads_.fetch_add(1);
      io_threads_.fetch_add(1);
      Slot* slot = &slots_.emplace_back(this);
      base_threads_.emplace_back([this, slot] {
        slot_ = slot;
        ioc_.run();
      });
    }
  }

  enum class Admitted { kRun, kQueue, kRefused };

  // On an I/O thread, for a request ready to run on connection `fd`. kRun:
  // the caller runs it now and calls End afterwards; kQueue: the caller
  // offers it to Enqueue; kRefused: answer 503.
  Admitted Admit(int fd) {
    int others = others_.fetch_add(1) + 1;
    int running = in_handlers_.fetch_add(1) + 1;
    if (others <= max_workers_ && (running < threads_.load() || StartExtra())) {
      Begin(fd);
      return Admitted::kRun;
    }
    in_handlers_.fetch_sub(1);
    others_.fetch_sub(1);
    if (others == 1) return Admitted::kRefused;  // nothing would drain the queue
    return Admitted::kQueue;
  }

  // `job` runs later on an I/O thread, once a handler of the others has
  // ended (or none runs); it calls Begin, then End. False when the queue is
  // full.
  bool Enqueue(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || queue_.size() >= max_queued_) return false;
      queue_.push_back(std::move(job));
      queued_.fetch_add(1);
    }
    // The last handler may have ended before the job was queued.
    if (others_.load() == 0) Drain();
    return true;
  }

  // What became of a handler's class: kOther unless it called
  // AwaitPeerTurn; then kPeer (it had its turn), kRefused (the queue was
  // full) or kGone (its client left while it waited).
  enum class Turn { kOther, kPeer, kRefused, kGone };

  // On the thread about to run a handler for connection `fd`.
  void Begin(int fd) {
    if (slot_ == nullptr) return;
    slot_->since.store(Now(), std::memory_order_relaxed);
    slot_->fd = fd;
    slot_->turn = Turn::kOther;
  }

  // After a handler: its place goes to the next request waiting for one.
  Turn End() {
    Turn turn = Turn::kOther;
    if (slot_ != nullptr) {
      slot_->since.store(0, std::memory_order_relaxed);
      turn = slot_->turn;
      slot_->turn = Turn::kOther;
    }
    if (turn == Turn::kOther) {
      OtherEnded();
    } else if (turn == Turn::kPeer) {
      PassPeerTurn();
    }
    in_handlers_.fetch_sub(1);
    return turn;
  }

  // See httpcore::AwaitPeerTurn: for the handler on this thread, if it is
  // one of a runner's.
  static bool AwaitPeerTurn() {
    Slot* slot = slot_;
    if (slot == nullptr || slot->since.load(std::memory_order_relaxed) == 0) return true;
    if (slot->turn == Turn::kPeer) return true;
    if (slot->turn != Turn::kOther) return false;
    return slot->runner->AwaitPeerTurn(slot);
  }

  // True when the client of `fd` has closed its connection (or reset it):
  // its request is not worth running.
  static bool ClientGone(int fd) {
    if (fd < 0) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // After ioc.stop(): every thread joined.
  void Join() {
    std::vector<std::thread> threads;
    std::thread reaped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      standby_cv_.notify_all();
      queue_.clear();
      queued_.store(0);
      threads.swap(base_threads_);
      for (auto& [id, t] : extra_) threads.push_back(std::move(t));
      extra_.clear();
      reaped.swap(reaped_);
    }
    for (std::thread& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    if (reaped.joinable()) reaped.join();
  }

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
    Turn turn = Turn::kOther;
  };

  struct PeerWaiter {
    std::condition_variable cv;
    bool granted = false;
  };

  bool AwaitPeerTurn(Slot* slot) {
    // Held up from now on: another thread serves the I/O at the next tick.
    slot->since.store(1, std::memory_order_relaxed);
    OtherEnded();
    std::unique_lock<std::mutex> lock(peer_mu_);
    if (peer_running_ < max_workers_ && peer_waiting_.empty()) {
      ++peer_running_;
      slot->turn = Turn::kPeer;
      return true;
    }
    if (peer_waiting_.size() >= max_queued_) {
      slot->turn = Turn::kRefused;
      return false;
    }
    PeerWaiter me;
    peer_waiting_.push_back(&me);
    me.cv.wait(lock, [&] { return me.granted; });
    lock.unlock();
    if (ClientGone(slot->fd)) {
      PassPeerTurn();
      slot->turn = Turn::kGone;
      return false;
    }
    slot->turn = Turn::kPeer;
    return true;
  }

  // A handler of the others ended or began to wait on a peer: its place
  // goes to the first request waiting for one.
  void OtherEnded() {
    others_.fetch_sub(1);
    if (queued_.load() != 0) Drain();
  }

  // Starts the first waiting request when a place is free.
  void Drain() {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty() || others_.load() >= max_workers_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1);
      others_.fetch_add(1);
    }
    net::post(ioc_, [this, job = std::move(job)] {
      in_handlers_.fetch_add(1);
      job();
    });
  }

  // A turn among the handlers waiting on peers ends: the first waiter
  // takes it.
  void PassPeerTurn() {
    std::lock_guard<std::mutex> lock(peer_mu_);
    if (peer_waiting_.empty()) {
      --peer_running_;
      return;
    }
    PeerWaiter* next = peer_waiting_.front();
    peer_waiting_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

  static std::int64_t Now() { return Clock::now().time_since_epoch().count(); }

  // Under mu_: the I/O threads free or in a handler younger than kHeldUp,
  // beyond the base number of them (negative when short).
  int Spare() {
    const std::int64_t before =
        Now() - std::chrono::duration_cast<Clock::duration>(kHeldUp).count();
    int held = 0;
    for (const Slot& s : slots_) {
      std::int64_t since = s.since.load(std::memory_order_relaxed);
      if (since != 0 && since <= before) ++held;
    }
    return io_threads_.load() - held - base_;
  }

  // One more thread, standing by; false when the system refuses one.
  bool StartExtra() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    Slot* slot = &slots_.emplace_back(this);
    try {
      std::thread t([this, slot] {
        slot_ = slot;
        StandBy();
      });
      threads_.fetch_add(1);
      extra_.emplace(t.get_id(), std::move(t));
      return true;
    } catch (const std::system_error&) {
      slots_.pop_back();
      return false;  // a task limit of the system
    }
  }

  // Stands by, tick by tick, until the I/O threads are short (then serves
  // as one of them, until they are more than enough again) or until
  // idle_timeout passes without them all busy (then leaves when another
  // thread would stay free).
  void StandBy() {
    std::unique_lock<std::mutex> lock(mu_);
    auto quiet_since = Clock::now();
    for (;;) {
      standby_cv_.wait_for(lock, kTick);
      if (stop_) return;
      auto now = Clock::now();
      if (Spare() < 0) {
        io_threads_.fetch_add(1);
        lock.unlock();
        Served served = Serve();
        lock.lock();
        if (served == Served::kStopped || stop_) return;
        // One thread standing by is enough.
        if ((served == Served::kIdle || threads_.load() - io_threads_.load() > 1) && CanLeave()) {
          Leave(lock);
          return;
        }
        quiet_since = now = Clock::now();
      }
      if (in_handlers_.load() >= io_threads_.load()) {
        quiet_since = now;
      } else if (now - quiet_since >= idle_timeout_ && CanLeave()) {
        Leave(lock);
        return;
      }
    }
  }

  enum class Served { kStopped, kIdle, kSurplus };

  // The I/O, until the context stops, or idle_timeout passes without work,
  // or the threads serving it are more than enough without this one. It is
  // no longer counted among them then.
  Served Serve() {
    auto checked = Clock::now();
    for (;;) {
      std::size_t ran = ioc_.run_one_for(idle_timeout_);
      if (ioc_.stopped()) return Served::kStopped;
      auto now = Clock::now();
      if (ran != 0 && now - checked < kTick) continue;
      checked = now;
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return Served::kStopped;
      if (ran == 0 || Spare() > 0) {
        io_threads_.fetch_sub(1);
        return ran == 0 ? Served::kIdle : Served::kSurplus;
      }
    }
  }

  // Under mu_: an extra thread may leave when another would stay free.
  bool CanLeave() {
    int threads = threads_.load();
    return !stop_ && threads > base_ && threads > in_handlers_.load() + 1 &&
           extra_.count(std::this_thread::get_id()) != 0;
  }

  // The thread is joined by the next one that leaves (or by Join).
  void Leave(std::unique_lock<std::mutex>& lock) {
    auto self = extra_.find(std::this_thread::get_id());
    threads_.fetch_sub(1);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (&*it == slot_) {
        slots_.erase(it);
        break;
      }
    }
    slot_ = nullptr;
    std::thread previous = std::exchange(reaped_, std::move(self->second));
    extra_.erase(self);
    lock.unlock();
    if (previous.joinable()) previous.join();
  }

  static thread_local Slot* slot_;  // of the thread, when it is one of ours

  net::io_context& ioc_;
  const int base_;
  const int max_workers_;
  const size_t max_queued_;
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

thread_local Runner::Slot* Runner::slot_ = nullptr;

// The bytes that requests hold against Options::body_memory, shared by
// every connection of the server; a limit of 0 counts nothing.
class MemoryBound {
 public:
  explicit MemoryBound(size_t limit) : limit_(limit) {}
  bool Take(size_t n) {
    if (limit_ == 0) return true;
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) {
    if (limit_ != 0) held_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// What one connection holds of the bound for one purpose; used on the
// connection's strand only.
class Tally {
 public:
  explicit Tally(MemoryBound& bound) : bound_(bound) {}
  ~Tally() { Set(0); }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  size_t held() const { return n_; }
  // Holds `n` bytes in all from now on; false, and nothing changed, when
  // the bound has no room for the growth. Shrinking always succeeds.
  bool Set(size_t n) {
    if (n > n_ && !bound_.Take(n - n_)) return false;
    if (n < n_) bound_.Give(n_ - n);
    n_ = n;
    return true;
  }

 private:
  MemoryBound& bound_;
  size_t n_ = 0;
};

// The request body, read into a string whose buffer is held against the
// bound. A body of announced length gets its whole buffer from its header
// on (as Beast's string body reserves it); a chunked one grows by
// doubling as it arrives.
struct CountedBody {
  struct value_type {
    std::string text;
    Tally* tally = nullptr;
  };

  // The buffer grows to `want` bytes; the old one is held beside it until
  // its bytes are copied. False when the bound has no room.
  static bool Grow(value_type& b, size_t want) {
    if (want <= b.text.capacity()) return true;
    if (b.tally != nullptr && !b.tally->Set(b.tally->held() + want)) return false;
    {
      std::string bigger;
      bigger.reserve(want);  // from empty, exactly `want`
      bigger.append(b.text);
      b.text.swap(bigger);
    }
    if (b.tally != nullptr) b.tally->Set(b.text.capacity());
    return true;
  }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : b_(b) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = beast::buffer_bytes(buffers);
      std::string& s = b_.text;
      if (n > s.capacity() - s.size() &&
          !Grow(b_, std::max({s.size() + n, 2 * s.capacity(), kFirstGrowth}))) {
        ec = NoRoom();
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        s.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    static constexpr size_t kFirstGrowth = 4096;
    value_type& b_;
  };

  static beast::error_code NoRoom() {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
};

wyrerr::Err NetError(std::string_view what, const std::string& address,
                     const boost::system::error_code& ec) {
  return wyrerr::Plain("listen tcp " + address + ": " + std::string(what) + ": " + ec.message());
}

}  // namespace

bool AwaitPeerTurn() { return Runner::AwaitPeerTurn(); }

wyrerr::Err ErrServerClosed() {
  static const wyrerr::Err err = std::make_shared<ClosedError>();
  return err;
}

bool IsServerClosed(const wyrerr::Err& err) {
  return err != nullptr && dynamic_cast<const ClosedError*>(err.get()) != nullptr;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) {
      return v;
    }
  }
  return {};
}

class Session;

namespace detail {
class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Options options, Handler handler)
      : opt(std::move(options)),
        handler(std::move(handler)),
        accept_strand(net::make_strand(ioc)),
        acceptor(accept_strand),
        accept_pause(accept_strand),
        runner(ioc, opt.io_threads, opt.max_workers, opt.max_queued, opt.worker_idle_timeout),
        memory(opt.body_memory) {}

  ~ServerImpl() { StopThreads(); }

  wyrerr::Err Listen();
  wyrerr::Err Serve();
  void Shutdown();

  // Read on every request: no lock. Set under mu, so that Register sees it
  // in order with Shutdown's look at the sessions.
  bool Closed() const { return closed.load(std::memory_order_acquire); }
  // False when the server is closing: the connection must not be kept.
  bool Register(Session* s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.insert(s);
    return !closed;
  }
  void Unregister(Session* s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  // On the accept strand, for a connection just accepted: false when it
  // must be closed, the cap reached and no connection idle.
  bool MakeRoom();
  void ConnectionClosed() { open_connections.fetch_sub(1, std::memory_order_relaxed); }

  const Options opt;
  const Handler handler;
  net::io_context ioc;
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  // One per server, on the accept strand: a shortage of descriptors makes
  // no allocation per try.
  net::steady_timer accept_pause;
  Runner runner;
  MemoryBound memory;
  std::atomic<size_t> open_connections{0};

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool accepting = false;
  std::atomic<bool> closed{false};
  bool shutdown_started = false;
  bool shutdown_done = false;
  bool serve_done = false;
  wyrerr::Err serve_err;
  int port = 0;
  std::unordered_set<Session*> sessions;

 private:
  void DoAccept();
  void FinishServe(wyrerr::Err err);
  void StopThreads();
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  friend class httpcore::Session;
};
}  // namespace detail

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<detail::ServerImpl> srv, tcp::socket socket)
      : srv_(std::move(srv)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        body_held_(srv_->memory),
        buffer_held_(srv_->memory) {}
  ~Session() {
    if (!closed_) srv_->ConnectionClosed();
    srv_->Unregister(this);
  }

  void Start() {
    boost::system::error_code ec;
    tcp::endpoint ep = socket_.remote_endpoint(ec);
    net::ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    remote_ip_ = addr.to_string();
    remote_address_ =
        (addr.is_v6() ? "[" + remote_ip_ + "]" : remote_ip_) + ":" + std::to_string(ep.port());
    loopback_ = addr.is_loopback();
    if (!srv_->Register(this)) {
      Close();
      return;
    }
    WaitRequest();
  }

  // Runs on the session's strand.
  void CloseIfIdle() {
    if (idle_) Close();
  }

  // When it started waiting for the first byte of a request; 0 while a
  // request is read, handled or answered, and once closed. Read anywhere.
  std::int64_t IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Chosen to make room: not chosen again until Reclaim has run.
  bool Reclaiming() const { return reclaiming_.load(std::memory_order_relaxed); }
  bool MarkReclaimed() { return !reclaiming_.exchange(true, std::memory_order_relaxed); }
  // On the session's strand, after MarkReclaimed: closes the connection
  // unless a request has begun to arrive meanwhile.
  void Reclaim() {
    CloseIfIdle();
    reclaiming_.store(false, std::memory_order_relaxed);
  }

  net::any_io_executor Executor() { return socket_.get_executor(); }

 private:
  using TimePoint = Clock::time_point;
  static constexpr TimePoint kNever = TimePoint::max();
  // What the read buffer holds at first, and goes back to after a request
  // that grew it.
  static constexpr size_t kReadChunk = 4096;

  // The connection's one time-out: a deadline that moves with each phase.
  // The timer is armed again only for a deadline sooner than the one it
  // waits for; a later one is found when it fires.
  void SetDeadline(TimePoint at) {
    deadline_ = at;
    if (at >= armed_) return;
    armed_ = at;
    timer_.expires_at(at);  // a wait for a later time ends, stale
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](beast::error_code ec) {
      self->OnTimer(ec, gen);
    });
  }

  void OnTimer(beast::error_code ec, uint64_t gen) {
    if (ec || gen != timer_gen_) return;
    armed_ = kNever;
    if (closed_ || deadline_ == kNever) return;
    if (Clock::now() < deadline_) {
      SetDeadline(deadline_);
      return;
    }
    // The pending read or write fails; its handler closes the session.
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void WaitRequest() {
    idle_ = true;
    if (srv_->Closed()) {
      Close();
      return;
    }
    SetDeadline(srv_->opt.read_timeout.count() > 0 ? Clock::now() + srv_->opt.read_timeout
                                                   : kNever);
    parser_.emplace();
    parser_->body_limit(srv_->opt.body_limit);
    parser_->header_limit(static_cast<uint32_t>(srv_->opt.header_limit));
    parser_->eager(false);
    parser_->get().body().tally = &body_held_;
    in_body_ = false;
    // A long header grew the buffer: it goes back to its first size.
    if (buf_.capacity() > kReadChunk && buf_.size() <= kReadChunk) {
      buf_.shrink_to_fit();
      HoldBuffer();
    }
    if (buf_.size() > 0) {  // a pipelined request is already here
      idle_ = false;
      Parse();
      return;
    }
    idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Read(kReadChunk);
  }

  // The read buffer's growth beyond its first kReadChunk bytes is held
  // against the bound.
  bool HoldBuffer() {
    return buffer_held_.Set(buf_.capacity() > kReadChunk ? buf_.capacity() - kReadChunk : 0);
  }

  void Read(size_t size) {
    auto space = buf_.prepare(size);
    if (!HoldBuffer()) {
      ReadFailed(CountedBody::NoRoom());
      return;
    }
    socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (closed_) return;  // closed while idle, the bytes already on their way
    idle_ = false;
    idle_since_.store(0, std::memory_order_relaxed);
    buf_.commit(n);
    if (ec == net::error::eof) {
      if (!parser_->got_some()) {
        Close();  // the peer went away between requests
        return;
      }
      ec = {};
      parser_->put_eof(ec);
      if (ec) {
        ReadFailed(ec);
        return;
      }
    } else if (ec) {
      Close();  // the peer went away or the time-out struck
      return;
    }
    Parse();
  }

  // Feeds what has arrived to the parser: first up to the end of the
  // header, then (after a 100 Continue when asked for) the body.
  void Parse() {
    for (;;) {
      if (in_body_ ? parser_->is_done() : parser_->is_header_done()) break;
      if (buf_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (!ec && used > 0) continue;
        if (ec && ec != http::error::need_more) {
          ReadFailed(ec);
          return;
        }
      }
      size_t size = beast::read_size(buf_, 65536);
      if (size == 0) {
        ReadFailed(http::error::buffer_overflow);
        return;
      }
      Read(size);
      return;
    }
    if (in_body_) {
      Dispatch();
      return;
    }
    if (!FramingSound()) {
      ReadFailed(http::error::bad_transfer_encoding);
      return;
    }
    // Refused from the header, before the client is asked for the body.
    if (auto length = parser_->content_length();
        length && !CountedBody::Grow(parser_->get().body(), static_cast<size_t>(*length))) {
      ReadFailed(CountedBody::NoRoom());
      return;
    }
    in_body_ = true;
    parser_->eager(true);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue") &&
        !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) {
                           self->Close();
                           return;
                         }
                         self->Parse();
                       });
      return;
    }
    Parse();
  }

  // A Transfer-Encoding whose last coding is not chunked leaves the body's
  // length unknown (the parser reads no body then), and chunked applied
  // twice is not a framing either: what follows would be read as another
  // request.
  bool FramingSound() const {
    auto fields = parser_->get().equal_range(http::field::transfer_encoding);
    if (fields.first == fields.second) return true;
    if (!parser_->chunked()) return false;
    int chunked = 0;
    for (auto f = fields.first; f != fields.second; ++f) {
      beast::string_view v = f->value();
      while (!v.empty()) {
        size_t comma = v.find(',');
        beast::string_view coding = v.substr(0, comma);
        v = comma == beast::string_view::npos ? beast::string_view() : v.substr(comma + 1);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
          coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
          coding.remove_suffix(1);
        }
        if (beast::iequals(coding, "chunked")) ++chunked;
      }
    }
    return chunked == 1;
  }

  void ReadFailed(beast::error_code ec) {
    static const auto& kHttpCategory = http::make_error_code(http::error::end_of_stream).category();
    const bool no_room = ec == CountedBody::NoRoom();
    if (!no_room && (ec.category() != kHttpCategory || ec == http::error::end_of_stream ||
                     ec == http::error::partial_message)) {
      Close();  // the peer went away or the time-out struck
      return;
    }
    // Nothing more is read: what the request held goes before the answer,
    // which a client may take its time to read.
    Drop();
    Response r;
    if (no_room) {
      r.status = 503;
      r.body = "503 Service Unavailable";
    } else if (ec == http::error::body_limit) {
      r.status = 413;
      r.body = "413 Request Entity Too Large";
    } else if (ec == http::error::header_limit) {
      r.status = 431;
      r.body = "431 Request Header Fields Too Large";
    } else {
      r.status = 400;
      r.body = "400 Bad Request";
    }
    keep_alive_ = false;
    Write(std::move(r), /*keep=*/false);
  }

  void Dispatch() {
    deadline_ = kNever;  // a handler takes as long as it takes
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = std::move(msg.body().text);
    req.remote_address = remote_address_;
    req.remote_ip = remote_ip_;
    req.remote_is_loopback = loopback_;
    req.version = msg.version();
    keep_alive_ = msg.keep_alive();
    parser_.reset();
    const int fd = socket_.native_handle();
    switch (srv_->runner.Admit(fd)) {
      case Runner::Admitted::kRun:
        // The handler is over when Run returns: writing is I/O like any
        // other. Counted as running while the answer was sent, short
        // handlers overlapped far more often, and every overlap started
        // another I/O thread.
        Answer(Run(req));
        return;
      case Runner::Admitted::kQueue:
        // It runs when a handler ends, outside this session's strand; the
        // answer goes back to the session's own.
        if (srv_->runner.Enqueue([self = shared_from_this(), req = std::move(req), fd] {
              Runner& runner = self->srv_->runner;
              runner.Begin(fd);
              Outcome out;
              if (Runner::ClientGone(fd)) {
                runner.End();
                out.abandon = true;
              } else {
                out = self->Run(req);
              }
              net::post(self->Executor(),
                        [self, out = std::move(out)]() mutable { self->Answer(std::move(out)); });
            })) {
          return;
        }
        break;
      case Runner::Admitted::kRefused:
        break;
    }
    Write(Unavailable(), /*keep=*/false);
  }

  static Response Unavailable() { return Response{503, {}, "503 Service Unavailable"}; }

  struct Outcome {
    Response res;
    bool keep = true;
    bool abandon = false;
  };

  // The handler, between the runner's Begin and End.
  Outcome Run(const Request& req) {
    Outcome out;
    try {
      out.res = srv_->handler(req);
    } catch (const AbandonRequest&) {
      out.abandon = true;
    } catch (...) {
      out.res = Response{500, {}, "500 Internal Server Error"};
      out.keep = false;
    }
    switch (srv_->runner.End()) {
      case Runner::Turn::kRefused:
        out.res = Unavailable();
        out.keep = false;
        break;
      case Runner::Turn::kGone:
        out.abandon = true;
        break;
      case Runner::Turn::kOther:
      case Runner::Turn::kPeer:
        break;
    }
    return out;
  }

  void Answer(Outcome out) {
    if (out.abandon) {
      Close();
      return;
    }
    Write(std::move(out.res), out.keep);
  }

  // The write time-out starts here: a handler that waited out a peer's own
  // time-out still gets its answer to the client.
  void Write(Response r, bool keep_wanted) {
    body_held_.Set(0);  // the handler is done with the body
    bool keep = keep_wanted && keep_alive_ && !srv_->Closed();
    if (!internal::FrameResponse(r, keep, head_, body_)) {
      // A status no status line can carry: the handler failed.
      keep = false;
      Response failed{500, {}, "500 Internal Server Error"};
      internal::FrameResponse(failed, keep, head_, body_);
    }
    keep_alive_ = keep;
    SetDeadline(srv_->opt.write_timeout.count() > 0 ? Clock::now() + srv_->opt.write_timeout
                                                    : kNever);
    std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_)};
    net::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
      std::string().swap(self->body_);
      if (ec || !self->keep_alive_) {
        self->Close();
        return;
      }
      self->WaitRequest();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_since_.store(0, std::memory_order_relaxed);
    timer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    srv_->ConnectionClosed();
    // The read buffer stays until the session goes: a cancelled read may
    // still name it.
    parser_.reset();
    body_held_.Set(0);
  }

  // The request being read, and the read buffer, freed and no longer held.
  void Drop() {
    parser_.reset();
    body_held_.Set(0);
    buf_.clear();
    buf_.shrink_to_fit();
    HoldBuffer();
  }

  std::shared_ptr<detail::ServerImpl> srv_;
  tcp::socket socket_;
  net::steady_timer timer_;
  TimePoint deadline_ = kNever;  // of the phase in progress
  TimePoint armed_ = kNever;     // what the timer waits for
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<CountedBody>> parser_;
  bool in_body_ = false;
  std::string head_, body_;
  std::string remote_ip_, remote_address_;
  bool loopback_ = false;
  bool idle_ = true;
  bool closed_ = false;
  bool keep_alive_ = true;
  std::atomic<std::int64_t> idle_since_{0};
  std::atomic<bool> reclaiming_{false};
  Tally body_held_;    // the body's buffer
  Tally buffer_held_;  // buf_ beyond kReadChunk
};

wyrerr::Err detail::ServerImpl::Listen() {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return ErrServerClosed();
  if (listening) return nullptr;
  const std::string& address = opt.address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return wyrerr::Plain("listen tcp " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port_num = 0;
  try {
    size_t used = 0;
    port_num = std::stoul(port_text, &used);
    if (used != port_text.size() || port_num > 65535) throw std::out_of_range("");
  } catch (...) {
    return wyrerr::Plain("listen tcp " + address + ": invalid port");
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_num));
    dual = true;
  } else {
    if (host == "localhost") host = "127.0.0.1";
    net::ip::address a = net::ip::make_address(host, ec);
    if (ec) return NetError("lookup " + host, address, ec);
    ep = tcp::endpoint(a, static_cast<uint16_t>(port_num));
  }
  acceptor.open(ep.protocol(), ec);
  if (ec && dual) {  // no IPv6 on this host
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_num));
    dual = false;
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return NetError("socket", address, ec);
  if (dual) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return NetError("bind", address, ec);
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return NetError("listen", address, ec);
  }
  port = acceptor.local_endpoint(ec).port();
  listening = true;
  return nullptr;
}

wyrerr::Err detail::ServerImpl::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return ErrServerClosed();
    if (serving) return wyrerr::Plain("http: Server already serving");
  }
  if (wyrerr::Err err = Listen()) return err;
  std::unique_lock<std::mutex> lock(mu);
  if (closed) return ErrServerClosed();
  serving = true;
  accepting = true;
  work_.emplace(ioc.get_executor());
  runner.Start();
  net::post(accept_strand, [self = shared_from_this()] { self->DoAccept(); });
  cv.wait(lock, [this] { return serve_done; });
  return serve_err;
}

bool detail::ServerImpl::MakeRoom() {
  const size_t cap = opt.max_connections;
  if (cap == 0 || open_connections.load(std::memory_order_relaxed) < cap) {
    open_connections.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // The connection idle the longest goes. A flood of connections that send
  // nothing (or send one request and keep the connection) would otherwise
  // hold every descriptor, and the database, the agent calls and a health
  // probe would find none.
  std::shared_ptr<Session> oldest;
  {
    std::lock_guard<std::mutex> lock(mu);
    Session* pick = nullptr;
    std::int64_t since = std::numeric_limits<std::int64_t>::max();
    for (Session* s : sessions) {
      std::int64_t t = s->IdleSince();
      if (t != 0 && t < since && !s->Reclaiming()) {
        since = t;
        pick = s;
      }
    }
    if (pick == nullptr || !pick->MarkReclaimed()) return false;
    // Null for a session already being destroyed: it leaves anyway. Taken
    // under mu, so that no session ends here, under the lock it takes.
    oldest = pick->weak_from_this().lock();
  }
  if (oldest != nullptr) {
    net::post(oldest->Executor(), [oldest] { oldest->Reclaim(); });
  }
  open_connections.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace {

// Accept errors that say the listener itself is gone or broken. The others
// (no descriptor or memory left, a connection that failed before it was
// taken) pass: accepting goes on after a pause, so that a shortage neither
// ends serving nor spins.
bool ListenerBroken(const beast::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
         ec == net::error::not_socket || ec == net::error::fault;
}

}  // namespace

void detail::ServerImpl::DoAccept() {
  acceptor.async_accept(
      net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
          if (self->MakeRoom()) {
            std::make_shared<Session>(self, std::move(socket))->Start();
          } else {
            boost::system::error_code ignored;
            socket.close(ignored);  // beyond the cap, and none idle
          }
          self->DoAccept();
          return;
        }
        if (ec == net::error::operation_aborted || self->Closed()) {
          self->FinishServe(ErrServerClosed());
          return;
        }
        if (!ListenerBroken(ec)) {
          self->accept_pause.expires_after(std::chrono::milliseconds(10));
          self->accept_pause.async_wait([self](beast::error_code) { self->DoAccept(); });
          return;
        }
        self->FinishServe(wyrerr::Plain("accept tcp " + self->opt.address + ": " + ec.message()));
      });
}

void detail::ServerImpl::FinishServe(wyrerr::Err err) {
  std::lock_guard<std::mutex> lock(mu);
  accepting = false;
  if (!serve_done) {
    serve_done = true;
    serve_err = std::move(err);
  }
  cv.notify_all();
}

void detail::ServerImpl::Shutdown() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::unique_lock<std::mutex> lock(mu);
    if (shutdown_started) {
      cv.wait(lock, [this] { return shutdown_done; });
      return;
    }
    shutdown_started = true;
    closed = true;
    if (!serving) {
      boost::system::error_code ec;
      acceptor.close(ec);
      shutdown_done = true;
      cv.notify_all();
      return;
    }
    for (Session* s : sessions) {
      // A session being destroyed has no owner left; it is leaving anyway.
      if (auto p = s->weak_from_this().lock()) open.push_back(std::move(p));
    }
  }
  net::post(accept_strand, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
    self->accept_pause.cancel();
  });
  for (auto& s : open) {
    net::post(s->Executor(), [s] { s->CloseIfIdle(); });
  }
  open.clear();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return sessions.empty() && !accepting; });
  }
  StopThreads();
  std::lock_guard<std::mutex> lock(mu);
  shutdown_done = true;
  cv.notify_all();
}

void detail::ServerImpl::StopThreads() {
  work_.reset();
  ioc.stop();
  runner.Join();
}

Server::Server(Options options, Handler handler)
    : impl_(std::make_shared<detail::ServerImpl>(std::move(options), std::move(handler))) {}

Server::~Server() { impl_->Shutdown(); }

wyrerr::Err Server::Listen() { return impl_->Listen(); }

int Server::Port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

wyrerr::Err Server::Serve() { return impl_->Serve(); }

void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace httpcore
