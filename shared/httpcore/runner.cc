// The two-class runner's threads and its admission of handlers.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/internal/runner.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace httpcore::internal {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

void Runner::Start() {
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

Runner::Admitted Runner::Admit(int fd, bool interim_ok) {
  int others = others_.fetch_add(1) + 1;
  int running = in_handlers_.fetch_add(1) + 1;
  if (others <= max_workers_ && (running < threads_.load() || StartExtra())) {
    Begin(fd, interim_ok);
    return Admitted::kRun;
  }
  in_handlers_.fetch_sub(1);
  others_.fetch_sub(1);
  if (others == 1) return Admitted::kRefused;  // nothing would drain the queue
  return Admitted::kQueue;
}

bool Runner::Enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
    queued_.fetch_add(1);
  }
  // Handlers may have ended between Admit and here, their places unfilled.
  if (others_.load() < max_workers_) Drain();
  return true;
}

void Runner::Begin(int fd, bool interim_ok) {
  if (slot_ == nullptr) return;
  slot_->since.store(Now(), std::memory_order_relaxed);
  slot_->fd = fd;
  slot_->interim_ok = interim_ok;
  slot_->turn = Turn::kOther;
}

Runner::Turn Runner::End() {
  Turn turn = Turn::kOther;
  if (slot_ != nullptr) {
    slot_->since.store(0, std::memory_order_relaxed);
    turn = slot_->turn;
    slot_->turn = Turn::kOther;
  }
  // Its thread is free before its place is passed on, so that the next
  // request can run on it without one more being started.
  in_handlers_.fetch_sub(1);
  if (turn == Turn::kOther) {
    others_.fetch_sub(1);
  } else if (turn == Turn::kPeer) {
    PassPeerTurn();
  }
  // A request left queued for want of a thread runs on this one.
  if (queued_.load() != 0) Drain();
  return turn;
}

bool Runner::AwaitPeerTurn() {
  Slot* slot = slot_;
  if (slot == nullptr || slot->since.load(std::memory_order_relaxed) == 0) return true;
  if (slot->turn == Turn::kPeer) return true;
  if (slot->turn != Turn::kOther) return false;
  return slot->runner->AwaitPeerTurn(slot);
}

bool Runner::ClientGone(int fd, bool interim_ok) {
  if (fd < 0) return false;
  auto failed = [] { return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR; };
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n != 0) return n < 0 && failed();
  if (!interim_ok) return false;
  static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
  if (::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return failed();
  // A few round trips, at least a little longer than the loopback's.
  tcp_info info{};
  socklen_t len = sizeof info;
  int wait_ms = 5;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
    wait_ms = std::clamp(static_cast<int>(3 * info.tcpi_rtt / 1000) + 5, 5, 200);
  }
  pollfd p{fd, 0, 0};  // a reset shows as an error, or as both ways shut
  if (::poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) return true;
  n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && failed();
}

void Runner::Join() {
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

bool Runner::AwaitPeerTurn(Slot* slot) {
  // Held up from now on: another thread serves the I/O at the next tick.
  slot->since.store(1, std::memory_order_relaxed);
  OtherEnded();
  std::unique_lock<std::mutex> lock(peer_mu_);
  if (peer_running_ < peer_workers_ && peer_waiting_.empty()) {
    ++peer_running_;
    slot->turn = Turn::kPeer;
    return true;
  }
  if (peer_waiting_.size() >= peer_queued_) {
    slot->turn = Turn::kRefused;
    return false;
  }
  PeerWaiter me;
  peer_waiting_.push_back(&me);
  me.cv.wait(lock, [&] { return me.granted; });
  lock.unlock();
  if (ClientGone(slot->fd, slot->interim_ok)) {
    PassPeerTurn();
    slot->turn = Turn::kGone;
    return false;
  }
  slot->turn = Turn::kPeer;
  return true;
}

void Runner::OtherEnded() {
  others_.fetch_sub(1);
  if (queued_.load() != 0) Drain();
}

void Runner::Drain() {
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || queue_.empty()) return;
    // Counted first, as Admit counts, so that the two never pass the bound
    // together.
    if (others_.fetch_add(1) >= max_workers_) {
      others_.fetch_sub(1);
      return;
    }
    // As at admission, a thread is left free beside it: run from the queue
    // without one, handlers that then waited on a stalled peer had taken
    // every I/O thread, and nothing read new connections. Without a thread
    // it stays first in the queue for the next end of a handler.
    const int running = in_handlers_.fetch_add(1) + 1;
    if (running >= threads_.load() && !StartExtraLocked()) {
      in_handlers_.fetch_sub(1);
      others_.fetch_sub(1);
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1);
  }
  net::post(ioc_, std::move(job));
}

void Runner::PassPeerTurn() {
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

std::int64_t Runner::Now() { return Clock::now().time_since_epoch().count(); }

int Runner::Spare() {
  const std::int64_t before = Now() - std::chrono::duration_cast<Clock::duration>(kHeldUp).count();
  int held = 0;
  for (const Slot& s : slots_) {
    std::int64_t since = s.since.load(std::memory_order_relaxed);
    if (since != 0 && since <= before) ++held;
  }
  return io_threads_.load() - held - base_;
}

bool Runner::StartExtra() {
  std::lock_guard<std::mutex> lock(mu_);
  return StartExtraLocked();
}

bool Runner::StartExtraLocked() {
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

void Runner::StandBy() {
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

Runner::Served Runner::Serve() {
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

bool Runner::CanLeave() {
  int threads = threads_.load();
  return !stop_ && threads > base_ && threads > in_handlers_.load() + 1 &&
         extra_.count(std::this_thread::get_id()) != 0;
}

void Runner::Leave(std::unique_lock<std::mutex>& lock) {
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

thread_local Runner::Slot* Runner::slot_ = nullptr;

}  // namespace httpcore::internal
