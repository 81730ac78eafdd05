// The connection bound: which connection goes to make room for a new one.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <chrono>
#include <limits>
#include <memory>

#include "shared/httpcore/internal/server.h"
#include "shared/httpcore/internal/session.h"

namespace httpcore {

using internal::Clock;
using internal::Session;

bool detail::ServerImpl::MakeRoom() {
  const size_t cap = opt.max_connections;
  const size_t open = open_connections.load(std::memory_order_relaxed);
  if (cap == 0 || open < cap) {
    open_connections.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // The connection idle the longest goes. A flood of connections that send
  // nothing (or send one request and keep the connection) would otherwise
  // hold every descriptor, and the database, the agent calls and a health
  // probe would find none. With none idle, the reserve; then the request
  // that has been arriving the longest, or the answer that has been going
  // out the longest: connections each sending a byte now and then, or
  // never reading their answers, had held the cap with none to close.
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const std::int64_t grace =
      std::chrono::duration_cast<Clock::duration>(opt.min_rate_grace).count();
  std::shared_ptr<Session> victim;
  Session::Phase phase = Session::Phase::kIdle;
  {
    std::lock_guard<std::mutex> lock(mu);
    Session* idle = nullptr;
    Session* slow = nullptr;
    std::int64_t idle_since = std::numeric_limits<std::int64_t>::max();
    std::int64_t slow_since = idle_since;
    for (Session* s : sessions) {
      if (s->Reclaiming()) continue;
      const Session::Phase p = s->phase();
      const std::int64_t t = s->Since();
      if (p == Session::Phase::kIdle) {
        if (t < idle_since) idle_since = t, idle = s;
      } else if (p == Session::Phase::kReading ||
                 (p == Session::Phase::kWriting && now - t >= grace)) {
        if (t < slow_since) slow_since = t, slow = s;
      }
    }
    Session* pick = idle;
    if (pick == nullptr && open < cap + opt.reserved_connections) {
      open_connections.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (pick == nullptr) pick = slow;
    if (pick == nullptr || !pick->MarkReclaimed()) return false;
    phase = pick == idle ? Session::Phase::kIdle : pick->phase();
    // Null for a session already being destroyed: it leaves anyway. Taken
    // under mu, so that no session ends here, under the lock it takes.
    victim = pick->weak_from_this().lock();
  }
  if (victim != nullptr) {
    net::post(victim->Executor(), [victim, phase] { victim->Reclaim(phase); });
  }
  open_connections.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace httpcore
