// The connection bound: which connection goes to make room for a new one.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <limits>

#include "shared/httpcore/internal/server.h"
#include "shared/httpcore/internal/session.h"

namespace httpcore {

using internal::Session;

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

}  // namespace httpcore
