#include "shared/sqlclient/sqlclient.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace sqlclient {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- errors

DbError::DbError(ErrorKind kind, std::string text, std::vector<DiagRecord> records)
    : kind_(kind), text_(std::move(text)), records_(std::move(records)) {}

std::string DbError::Error() const {
  std::string out = text_;
  for (const auto& r : records_) {
    if (!out.empty()) out += ": ";
    out += r.text;
    out += " (SQLSTATE " + r.sqlstate + ", native " + std::to_string(r.native) + ")";
  }
  return out;
}

const std::string& DbError::sqlstate() const {
  static const std::string kEmpty;
  return records_.empty() ? kEmpty : records_.front().sqlstate;
}

std::int32_t DbError::native() const { return records_.empty() ? 0 : records_.front().native; }

wyrerr::Err ErrNoRows() {
  static const wyrerr::Err kErr =
      std::make_shared<const DbError>(ErrorKind::kNoRows, "sql: no rows in result set");
  return kErr;
}

const DbError* AsDbError(const wyrerr::Err& err) { return dynamic_cast<const DbError*>(err.get()); }

bool IsNoRows(const wyrerr::Err& err) {
  const DbError* e = AsDbError(err);
  return e != nullptr && e->kind() == ErrorKind::kNoRows;
}

bool IsCanceled(const wyrerr::Err& err) {
  const DbError* e = AsDbError(err);
  return e != nullptr && e->kind() == ErrorKind::kCanceled;
}

bool IsPoolTimeout(const wyrerr::Err& err) {
  const DbError* e = AsDbError(err);
  return e != nullptr && e->kind() == ErrorKind::kPoolTimeout;
}

namespace {

wyrerr::Err MakeErr(ErrorKind kind, std::string text, std::vector<DiagRecord> records = {}) {
  return std::make_shared<const DbError>(kind, std::move(text), std::move(records));
}

wyrerr::Err ClosedErr(const char* what) {
  return MakeErr(ErrorKind::kClosed, std::string("sql: ") + what + " is closed");
}

wyrerr::Err CanceledErr() {
  return MakeErr(ErrorKind::kCanceled, "sql: deadline passed, query cancelled");
}

wyrerr::Err PoolTimeoutErr(std::chrono::milliseconds waited, int open) {
  return MakeErr(ErrorKind::kPoolTimeout, "sql: no connection came free within " +
                                              std::to_string(waited.count()) + " ms (" +
                                              std::to_string(open) + " open, the pool's limit)");
}

std::vector<DiagRecord> ReadDiag(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<DiagRecord> out;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[1024] = {};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, text, sizeof(text), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    out.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text)});
  }
  return out;
}

// ---------------------------------------------------------------- environment

SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV{};
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// ---------------------------------------------------------------- deadlines

// One thread fires the deadlines of every pending query. What it runs must
// not block: a second thread takes the slow part of a cancel (a connection
// of its own to a server that may hang too), so a stuck cancel delays no
// other deadline.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog w;
    return w;
  }

  std::uint64_t Add(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard l(mu_);
    std::uint64_t id = ++next_;
    queue_.emplace(std::make_pair(at, id), std::move(fn));
    cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point at, std::uint64_t id) {
    std::lock_guard l(mu_);
    queue_.erase(std::make_pair(at, id));
  }

  // Runs `fn` on the slow thread, one job at a time. Best effort: beyond
  // kMaxSlow waiting jobs (a server that hangs every cancel) new ones are
  // dropped.
  void Slow(std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (slow_.size() >= kMaxSlow) return;
    slow_.push_back(std::move(fn));
    slow_cv_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxSlow = 64;

  Watchdog() : thread_([this] { Run(); }), slow_thread_([this] { RunSlow(); }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    slow_cv_.notify_all();
  }

  void Run() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::time_point when = first->first.first; when > Clock::now()) {
        cv_.wait_until(l, when);  // a copy: the entry may go while we wait
        continue;
      }
      auto fn = std::move(first->second);
      queue_.erase(first);
      l.unlock();
      fn();
      l.lock();
    }
  }

  void RunSlow() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (slow_.empty()) {
        slow_cv_.wait(l);
        continue;
      }
      auto fn = std::move(slow_.front());
      slow_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable slow_cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> queue_;
  std::deque<std::function<void()>> slow_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
  std::jthread thread_;  // last: joined before the rest goes
  std::jthread slow_thread_;
};

// Lets the watchdog cancel a statement only while a driver call runs on it:
// SQLCancel on an idle statement would close its cursor from another thread.
struct CancelGuard {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> cancel;
  bool in_call = false;
  bool cancelling = false;
  bool fired = false;

  void Fire() {
    std::unique_lock l(mu);
    fired = true;
    if (!in_call) return;
    cancelling = true;
    l.unlock();
    cancel();
    l.lock();
    cancelling = false;
    cv.notify_all();
  }
  // False when the deadline has already passed.
  bool Enter() {
    std::lock_guard l(mu);
    if (fired) return false;
    in_call = true;
    return true;
  }
  void Leave() {
    std::unique_lock l(mu);
    in_call = false;
    cv.wait(l, [&] { return !cancelling; });
  }
};

class DeadlineTimer {
 public:
  DeadlineTimer() = default;
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer() { Stop(); }

  void Start(Deadline d, std::function<void()> cancel) {
    guard_ = std::make_shared<CancelGuard>();
    guard_->cancel = std::move(cancel);
    at_ = d.at;
    std::weak_ptr<CancelGuard> w = guard_;
    id_ = Watchdog::Get().Add(d.at, [w] {
      if (auto g = w.lock()) g->Fire();
    });
  }
  void Stop() {
    if (id_ != 0) Watchdog::Get().Remove(at_, id_);
    id_ = 0;
    guard_.reset();
  }
  bool active() const { return guard_ != nullptr; }
  bool fired() const {
    if (!guard_) return false;
    std::lock_guard l(guard_->mu);
    return guard_->fired;
  }
  bool Enter() { return !guard_ || guard_->Enter(); }
  void Leave() {
    if (guard_) guard_->Leave();
  }

 private:
  std::shared_ptr<CancelGuard> guard_;
  Clock::time_point at_{};
  std::uint64_t id_ = 0;
};

// ---------------------------------------------------------------- sockets

// ODBC does not say which socket a connection uses, so the pool finds it:
// connections open one at a time, and the one stream socket that appeared
// during SQLDriverConnect, connected to the server's port, is the
// connection's. A duplicate of it is kept, so the number stays ours even
// when the driver closes its own. With it the pool sees a connection the
// server closed before using it, and a deadline can end a call that a hung
// server never answers.
struct SocketEntry {
  int fd;
  ino_t ino;
};

// Read from /proc, so that no other thread's descriptor is touched.
ino_t Inode(int dir, const char* name) {
  char link[64];
  ssize_t n = readlinkat(dir, name, link, sizeof(link) - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  unsigned long ino = 0;
  return std::sscanf(link, "socket:[%lu]", &ino) == 1 ? static_cast<ino_t>(ino) : 0;
}

std::vector<SocketEntry> Sockets() {
  std::vector<SocketEntry> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    if (ino_t ino = Inode(self, e->d_name); ino != 0) out.push_back({static_cast<int>(fd), ino});
  }
  closedir(d);
  return out;
}

ino_t InodeOf(int fd) { return Inode(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str()); }

// The one connected stream socket not in `before` whose peer is on `port`
// (any port when 0; a local socket always qualifies), or -1 when there is
// none or more than one.
int FindNewSocket(const std::vector<SocketEntry>& before, int port) {
  std::vector<SocketEntry> found;
  for (const SocketEntry& s : Sockets()) {
    if (std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.ino == s.ino; })) {
      continue;
    }
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    len = sizeof(peer);
    if (getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    } else if (peer.ss_family != AF_UNIX) {
      continue;
    }
    if (port != 0 && peer_port >= 0 && peer_port != port) continue;
    found.push_back(s);
  }
  if (found.size() != 1 || InodeOf(found[0].fd) != found[0].ino) return -1;
  return found[0].fd;
}

// A duplicate of that socket, ours to keep; -1 when not found.
int NewSocket(const std::vector<SocketEntry>& before, int port) {
  int fd = FindNewSocket(before, port);
  if (fd < 0) return -1;
  ino_t ino = InodeOf(fd);
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The number may have been closed and reused in between.
  if (dup >= 0 && InodeOf(dup) != ino) {
    close(dup);
    dup = -1;
  }
  return dup;
}

enum class SocketState { kQuiet, kClosed, kPending };

// Without reading: has the server closed its end, or sent something the
// connection did not ask for?
SocketState Peek(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return SocketState::kQuiet;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return SocketState::kClosed;
  return (p.revents & POLLIN) != 0 ? SocketState::kPending : SocketState::kQuiet;
}

// The value of `key` in an ODBC connection string, unquoted; empty when
// absent.
std::string ConnValue(std::string_view s, std::string_view key) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string_view k = trim(s.substr(i, eq - i));
    std::string value;
    std::size_t j = eq + 1;
    if (j < s.size() && s[j] == '{') {
      for (++j; j < s.size(); ++j) {
        if (s[j] == '}') {
          if (j + 1 < s.size() && s[j + 1] == '}') {
            value += '}';
            ++j;
            continue;
          }
          ++j;
          break;
        }
        value += s[j];
      }
      j = std::min(s.find(';', j), s.size());
    } else {
      std::size_t semi = std::min(s.find(';', j), s.size());
      value = std::string(trim(s.substr(j, semi - j)));
      j = semi;
    }
    if (same(k, key)) return value;
    i = j + 1;
  }
  return {};
}

// ---------------------------------------------------------------- connections

enum class Driver { kOther, kMariaDB, kFreeTDS };

// A connection opens within this time, or before the caller's deadline.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The driver's connect keeps shared state that two connects at once would
// both write, so connections open one at a time.
class ConnectGate {
 public:
  // Never destroyed: the cancel thread may still open a connection while
  // the process ends.
  static ConnectGate& Get() {
    static auto* g = new ConnectGate;
    return *g;
  }
  bool Enter(Clock::time_point until) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, until, [&] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void Leave() {
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

}  // namespace

namespace internal {

// What a result set looks like; kept with a prepared handle so that every
// run after the first asks the driver nothing.
struct Meta {
  bool counted = false;
  SQLSMALLINT cols = 0;
  bool described = false;
  std::vector<std::string> names;
  std::vector<SQLSMALLINT> types;
};

struct Conn {
  SQLHDBC dbc = SQL_NULL_HDBC;
  Driver driver = Driver::kOther;
  Clock::time_point created;
  Clock::time_point returned;
  std::thread::id last_user;  // thread that returned it
  bool broken = false;
  int sock = -1;                     // ours, the driver's socket; -1 when not found
  SQLHSTMT direct = SQL_NULL_HSTMT;  // reused by text Exec
  std::int64_t server_id = 0;        // MariaDB CONNECTION_ID(), for KILL QUERY
  struct Prepared {
    std::weak_ptr<StmtState> owner;
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLSMALLINT params = 0;
    Meta meta;
    bool busy = false;  // rows of it are open (inside a Tx)
  };
  std::unordered_map<const StmtState*, Prepared> prepared;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [k, p] : prepared) SQLFreeHandle(SQL_HANDLE_STMT, p.h);
    if (direct != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, direct);
    if (dbc != SQL_NULL_HDBC) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (sock >= 0) close(sock);
  }

  // Frees the handles of statements closed since this connection last ran.
  void PurgeClosed();
};

struct StmtState {
  std::string sql;
  std::weak_ptr<PoolState> pool;
  std::atomic<bool> closed{false};
};

void Conn::PurgeClosed() {
  for (auto it = prepared.begin(); it != prepared.end();) {
    auto owner = it->second.owner.lock();
    if ((!owner || owner->closed.load()) && !it->second.busy) {
      SQLFreeHandle(SQL_HANDLE_STMT, it->second.h);
      it = prepared.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace internal

namespace {

using internal::Conn;
using internal::PoolState;
using internal::StmtState;

// Marks the connection broken when the error says so, so the pool drops it.
wyrerr::Err DiagErr(Conn* c, SQLSMALLINT type, SQLHANDLE h, const char* what) {
  auto recs = ReadDiag(type, h);
  if (recs.empty()) recs.push_back({"HY000", 0, "no diagnostic from the driver"});
  bool canceled = false;
  for (const auto& r : recs) {
    // MariaDB's client-side errors (2000-2999: gone away, lost, TLS failures)
    // leave the connection unusable; dropping one too many only costs a
    // reconnect.
    bool lost = r.sqlstate.rfind("08", 0) == 0 || (c != nullptr && c->driver == Driver::kMariaDB &&
                                                   r.native >= 2000 && r.native <= 2999);
    if (lost && c != nullptr) c->broken = true;
    if (r.sqlstate == "HY008") canceled = true;
  }
  if (canceled) {
    if (c != nullptr) c->broken = true;
    return MakeErr(ErrorKind::kCanceled, std::string("sql: ") + what + " cancelled",
                   std::move(recs));
  }
  return MakeErr(ErrorKind::kDriver, std::string("sql: ") + what + " failed", std::move(recs));
}

wyrerr::Err StmtErr(Conn* c, SQLHSTMT h, const char* what) {
  return DiagErr(c, SQL_HANDLE_STMT, h, what);
}

Driver DriverOf(SQLHDBC dbc) {
  char name[128] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, name, sizeof(name), &len))) {
    return Driver::kOther;
  }
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (n.find("maodbc") != std::string::npos || n.find("mariadb") != std::string::npos ||
      n.find("myodbc") != std::string::npos) {
    return Driver::kMariaDB;
  }
  if (n.find("tds") != std::string::npos) return Driver::kFreeTDS;
  return Driver::kOther;
}

wyrerr::Result<SQLHSTMT> AllocStmt(Conn& c);

wyrerr::Result<std::int64_t> ServerId(Conn& c, DeadlineTimer& timer) {
  static constexpr std::string_view kSql = "SELECT CONNECTION_ID()";
  auto a = AllocStmt(c);
  if (!a) return a.err();
  SQLRETURN rc = SQL_ERROR;
  if (timer.Enter()) {
    rc = SQLExecDirect(*a, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSql.data())),
                       static_cast<SQLINTEGER>(kSql.size()));
    timer.Leave();
  }
  std::int64_t id = 0;
  SQLLEN ind = 0;
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(*a);
  if (SQL_SUCCEEDED(rc)) rc = SQLGetData(*a, 1, SQL_C_SBIGINT, &id, 0, &ind);
  wyrerr::Err err = SQL_SUCCEEDED(rc) ? nullptr : StmtErr(&c, *a, "reading the connection id");
  SQLFreeHandle(SQL_HANDLE_STMT, *a);
  if (err) return err;
  return id;
}

// Opens a connection by `deadline` (when given) and within kConnectTimeout.
wyrerr::Result<std::unique_ptr<Conn>> Connect(const std::string& conn_str,
                                              std::optional<Clock::time_point> deadline) {
  SQLHENV env = Env();
  if (env == SQL_NULL_HENV) return MakeErr(ErrorKind::kDriver, "sql: no ODBC environment");
  Clock::time_point limit = Clock::now() + kConnectTimeout;
  if (deadline && *deadline < limit) limit = *deadline;
  auto late = [&] { return deadline && Clock::now() >= *deadline; };
  auto timed_out = [&](wyrerr::Err err) {
    if (late()) return CanceledErr();
    return err ? err : MakeErr(ErrorKind::kDriver, "sql: connect timed out");
  };
  ConnectGate& gate = ConnectGate::Get();
  if (!gate.Enter(limit)) return timed_out(nullptr);
  struct Exit {
    ConnectGate* g;
    ~Exit() {
      if (g != nullptr) g->Leave();
    }
  } exit{&gate};
  auto c = std::make_unique<Conn>();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &c->dbc))) {
    c->dbc = SQL_NULL_HDBC;
    return DiagErr(nullptr, SQL_HANDLE_ENV, env, "allocating a connection");
  }
  // Bounds the TCP connect and the wait for the server's greeting; a
  // server that stops later in the handshake has its socket shut down.
  auto secs = std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(limit - Clock::now()).count());
  SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
  int port = std::atoi(ConnValue(conn_str, "PORT").c_str());
  if (port == 0 && ConnValue(conn_str, "DRIVER").find("MariaDB") != std::string::npos) port = 3306;
  auto before = Sockets();
  SQLRETURN rc = SQL_ERROR;
  bool cut = false;  // the guard shut the socket down inside the driver's connect
  {
    DeadlineTimer guard;
    guard.Start({limit}, [before, port] {
      // The connecting thread is inside the driver, waiting on that socket.
      if (int fd = FindNewSocket(before, port); fd >= 0) shutdown(fd, SHUT_RDWR);
    });
    if (guard.Enter()) {
      rc = SQLDriverConnect(
          c->dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_str.c_str())),
          static_cast<SQLSMALLINT>(conn_str.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
      guard.Leave();
    }
    cut = guard.fired();
  }
  // The driver can report success for a connection whose socket was shut
  // down late in its set-up; such a handle answers "Connection not open".
  if (cut && SQL_SUCCEEDED(rc)) return timed_out(nullptr);  // ~Conn disconnects
  if (!SQL_SUCCEEDED(rc)) {
    auto err = DiagErr(nullptr, SQL_HANDLE_DBC, c->dbc, "connect");
    SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
    c->dbc = SQL_NULL_HDBC;
    return late() ? CanceledErr() : err;
  }
  c->sock = NewSocket(before, port);
  exit.g->Leave();
  exit.g = nullptr;
  c->driver = DriverOf(c->dbc);
  if (c->driver == Driver::kMariaDB) {
    DeadlineTimer timer;
    if (c->sock >= 0) timer.Start({limit}, [fd = c->sock] { shutdown(fd, SHUT_RDWR); });
    auto id = ServerId(*c, timer);
    if (!id) return timed_out(id.err());
    c->server_id = *id;
  }
  c->created = Clock::now();
  c->returned = c->created;
  return c;
}

wyrerr::Result<SQLHSTMT> AllocStmt(Conn& c) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &h))) {
    return DiagErr(&c, SQL_HANDLE_DBC, c.dbc, "allocating a statement");
  }
  return h;
}

void ResetStmt(SQLHSTMT h) {
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_RESET_PARAMS);
}

// ---------------------------------------------------------------- arguments

struct ParamBuf {
  union {
    std::int32_t i32;
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
    unsigned char bit;
    SQL_TIMESTAMP_STRUCT ts;
  } u{};
  SQLLEN ind = 0;
};

wyrerr::Err BindArgs(Conn& c, SQLHSTMT h, std::span<const Value> args,
                     std::vector<ParamBuf>& bufs) {
  static unsigned char kEmpty = 0;
  bufs.assign(args.size(), ParamBuf{});
  for (std::size_t i = 0; i < args.size(); ++i) {
    ParamBuf& b = bufs[i];
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    SQLSMALLINT ctype = SQL_C_CHAR, stype = SQL_VARCHAR, digits = 0;
    SQLULEN size = 1;
    SQLPOINTER ptr = nullptr;
    SQLLEN buflen = 0;
    const auto& d = args[i].data();
    if (std::holds_alternative<Null>(d)) {
      b.ind = SQL_NULL_DATA;
    } else if (auto* v = std::get_if<std::int32_t>(&d)) {
      b.u.i32 = *v;
      ctype = SQL_C_SLONG, stype = SQL_INTEGER, size = 10, ptr = &b.u.i32;
    } else if (auto* v = std::get_if<std::uint32_t>(&d)) {
      b.u.i64 = *v;
      ctype = SQL_C_SBIGINT, stype = SQL_BIGINT, size = 19, ptr = &b.u.i64;
    } else if (auto* v = std::get_if<std::int64_t>(&d)) {
      b.u.i64 = *v;
      ctype = SQL_C_SBIGINT, stype = SQL_BIGINT, size = 19, ptr = &b.u.i64;
    } else if (auto* v = std::get_if<std::uint64_t>(&d)) {
      b.u.u64 = *v;
      ctype = SQL_C_UBIGINT, stype = SQL_BIGINT, size = 20, ptr = &b.u.u64;
    } else if (auto* v = std::get_if<double>(&d)) {
      b.u.f64 = *v;
      ctype = SQL_C_DOUBLE, stype = SQL_DOUBLE, size = 15, ptr = &b.u.f64;
    } else if (auto* v = std::get_if<bool>(&d)) {
      b.u.bit = *v ? 1 : 0;
      ctype = SQL_C_BIT, stype = SQL_BIT, size = 1, ptr = &b.u.bit;
    } else if (auto* v = std::get_if<std::string>(&d)) {
      bool wide = c.driver == Driver::kFreeTDS;  // NVARCHAR keeps non-Latin text there
      bool lng = v->size() > (wide ? 4000u : 8000u);
      ctype = SQL_C_CHAR;
      stype =
          wide ? (lng ? SQL_WLONGVARCHAR : SQL_WVARCHAR) : (lng ? SQL_LONGVARCHAR : SQL_VARCHAR);
      size = std::max<SQLULEN>(1, v->size());
      ptr = v->empty() ? static_cast<SQLPOINTER>(&kEmpty) : const_cast<char*>(v->data());
      buflen = static_cast<SQLLEN>(v->size());
      b.ind = buflen;
    } else if (auto* v = std::get_if<Bytes>(&d)) {
      ctype = SQL_C_BINARY;
      stype = v->size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      size = std::max<SQLULEN>(1, v->size());
      ptr = v->empty() ? static_cast<SQLPOINTER>(&kEmpty) : const_cast<std::uint8_t*>(v->data());
      buflen = static_cast<SQLLEN>(v->size());
      b.ind = buflen;
    } else if (auto* v = std::get_if<DateTime>(&d)) {
      b.u.ts.year = static_cast<SQLSMALLINT>(v->year);
      b.u.ts.month = static_cast<SQLUSMALLINT>(v->month);
      b.u.ts.day = static_cast<SQLUSMALLINT>(v->day);
      b.u.ts.hour = static_cast<SQLUSMALLINT>(v->hour);
      b.u.ts.minute = static_cast<SQLUSMALLINT>(v->minute);
      b.u.ts.second = static_cast<SQLUSMALLINT>(v->second);
      b.u.ts.fraction = static_cast<SQLUINTEGER>(v->nanos / 1000 * 1000);
      ctype = SQL_C_TYPE_TIMESTAMP, stype = SQL_TYPE_TIMESTAMP, size = 26, digits = 6;
      ptr = &b.u.ts;
      buflen = sizeof(b.u.ts);
    }
    SQLRETURN rc =
        SQLBindParameter(h, n, SQL_PARAM_INPUT, ctype, stype, size, digits, ptr, buflen, &b.ind);
    if (!SQL_SUCCEEDED(rc)) return StmtErr(&c, h, "binding an argument");
  }
  return nullptr;
}

// Skips the results without columns (row counts of a batch such as
// "INSERT ...; select SCOPE_IDENTITY()") up to the first result set.
wyrerr::Err SeekResultSet(Conn& c, SQLHSTMT h) {
  for (;;) {
    SQLSMALLINT cols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(h, &cols))) return StmtErr(&c, h, "reading the columns");
    if (cols > 0) return nullptr;
    SQLRETURN rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) return nullptr;
    if (!SQL_SUCCEEDED(rc)) return StmtErr(&c, h, "query");
  }
}

bool StartsWithWord(std::string_view sql, std::string_view word) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  if (sql.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  }
  std::size_t e = i + word.size();
  return e == sql.size() || !std::isalnum(static_cast<unsigned char>(sql[e]));
}

// Runs a bound statement: prepared when `prepared`, else `sql` directly.
wyrerr::Err Run(Conn& c, SQLHSTMT h, bool prepared, std::string_view sql, DeadlineTimer* timer) {
  if (timer != nullptr && !timer->Enter()) return CanceledErr();
  SQLRETURN rc = prepared
                     ? SQLExecute(h)
                     : SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                     static_cast<SQLINTEGER>(sql.size()));
  if (timer != nullptr) timer->Leave();
  // A searched UPDATE or DELETE that matches nothing answers SQL_NO_DATA.
  if (rc == SQL_NO_DATA) return nullptr;
  if (!SQL_SUCCEEDED(rc)) {
    auto err = StmtErr(&c, h, "statement");
    if (timer != nullptr && timer->fired()) {
      c.broken = true;
      return CanceledErr();
    }
    return err;
  }
  return nullptr;
}

wyrerr::Result<ExecResult> Finish(Conn& c, SQLHSTMT h, std::string_view sql) {
  ExecResult res;
  SQLLEN n = 0;
  if (!SQL_SUCCEEDED(SQLRowCount(h, &n))) return StmtErr(&c, h, "reading the row count");
  res.rows_affected = n < 0 ? 0 : n;
  SQLFreeStmt(h, SQL_CLOSE);
  if (c.driver == Driver::kMariaDB &&
      (StartsWithWord(sql, "INSERT") || StartsWithWord(sql, "REPLACE"))) {
    static constexpr std::string_view kLast = "SELECT LAST_INSERT_ID()";
    SQLHSTMT q = SQL_NULL_HSTMT;
    auto a = AllocStmt(c);
    if (!a) return a.err();
    q = *a;
    SQLRETURN rc = SQLExecDirect(q, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kLast.data())),
                                 static_cast<SQLINTEGER>(kLast.size()));
    SQLLEN ind = 0;
    std::int64_t id = 0;
    if (SQL_SUCCEEDED(rc)) rc = SQLFetch(q);
    if (SQL_SUCCEEDED(rc)) rc = SQLGetData(q, 1, SQL_C_SBIGINT, &id, 0, &ind);
    wyrerr::Err err = SQL_SUCCEEDED(rc) ? nullptr : StmtErr(&c, q, "reading the insert id");
    SQLFreeHandle(SQL_HANDLE_STMT, q);
    if (err) return err;
    res.last_insert_id = id;
  }
  return res;
}

}  // namespace

namespace {
void StartCancel(DeadlineTimer& timer, const Conn& c, SQLHSTMT h, const std::string& conn_str,
                 Deadline d);
}  // namespace

// ---------------------------------------------------------------- pool

namespace internal {

struct PoolState : std::enable_shared_from_this<PoolState> {
  std::string conn_str;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently returned last
  int open = 0;
  std::int64_t wait_count = 0;
  PoolLimits limits;
  bool closed = false;

  bool Expired(const Conn& c, Clock::time_point now) const {
    return limits.max_lifetime.count() > 0 && now - c.created >= limits.max_lifetime;
  }

  wyrerr::Result<std::unique_ptr<Conn>> Acquire(std::optional<Clock::time_point> deadline);
  void Release(std::unique_ptr<Conn> c);
};

// A connection taken from the pool; back to the pool when the last owner
// (the call, its open rows, or the transaction) lets go.
struct Lease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<Conn> conn;
  Lease(std::shared_ptr<PoolState> p, std::unique_ptr<Conn> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
};

// Before a pooled connection is handed out, its socket shows whether the
// server closed it. One that sat idle this long is also checked with a
// round trip: a server that went without closing (its host restarted)
// answers that with a reset.
constexpr auto kCheckIdleAfter = std::chrono::seconds(1);

bool Alive(Conn& c, const std::string& conn_str, std::optional<Clock::time_point> deadline) {
  SocketState st = c.sock >= 0 ? Peek(c.sock) : SocketState::kQuiet;
  if (st == SocketState::kClosed) return false;
  // Unasked-for bytes are most likely the server's last word before closing.
  if (st == SocketState::kQuiet && Clock::now() - c.returned < kCheckIdleAfter) return true;
  if (c.direct == SQL_NULL_HSTMT) {
    auto a = AllocStmt(c);
    if (!a) return false;
    c.direct = *a;
  }
  DeadlineTimer timer;
  if (deadline) StartCancel(timer, c, c.direct, conn_str, {*deadline});
  if (!timer.Enter()) return false;
  // MariaDB's driver answers this with a round trip of its own.
  SQLUINTEGER dead = SQL_CD_FALSE;
  bool alive =
      !SQL_SUCCEEDED(SQLGetConnectAttr(c.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) ||
      dead != SQL_CD_TRUE;
  if (alive) {
    static constexpr std::string_view kPing = "SELECT 1";
    alive = SQL_SUCCEEDED(SQLExecDirect(c.direct,
                                        reinterpret_cast<SQLCHAR*>(const_cast<char*>(kPing.data())),
                                        static_cast<SQLINTEGER>(kPing.size())));
  }
  timer.Leave();
  SQLFreeStmt(c.direct, SQL_CLOSE);
  return alive && !timer.fired();
}

wyrerr::Result<std::unique_ptr<Conn>> PoolState::Acquire(
    std::optional<Clock::time_point> deadline) {
  std::unique_lock l(mu);
  bool waited = false;
  // The end of the wait for a free place: the caller's deadline, else the
  // pool's own bound from the first wait on, so that callers of a pool
  // whose connections are all held (by calls hung on a peer, say) get an
  // error instead of waiting with them.
  std::optional<Clock::time_point> wait_until = deadline;
  std::chrono::milliseconds bound{0};
  for (;;) {
    if (closed) return ClosedErr("database");
    if (deadline && Clock::now() >= *deadline) return CanceledErr();
    if (!idle.empty()) {
      // Prefer the connection this thread used last: the client and server
      // threads of a pair then keep meeting on the same CPUs.
      auto me = std::this_thread::get_id();
      auto pick = std::find_if(idle.rbegin(), idle.rend(),
                               [&](const auto& x) { return x->last_user == me; });
      auto at = pick == idle.rend() ? idle.end() - 1 : std::next(pick).base();
      std::unique_ptr<Conn> c = std::move(*at);
      idle.erase(at);
      bool expired = Expired(*c, Clock::now());
      l.unlock();
      if (!expired && Alive(*c, conn_str, deadline)) return c;
      c.reset();  // closed outside the lock
      l.lock();
      --open;
      continue;
    }
    if (limits.max_open <= 0 || open < limits.max_open) {
      ++open;
      l.unlock();
      auto c = Connect(conn_str, deadline);
      if (!c) {
        l.lock();
        --open;
        cv.notify_one();
        return c.err();
      }
      return std::move(*c);
    }
    if (!waited) {
      ++wait_count;
      if (!deadline && limits.max_wait.count() > 0) {
        bound = limits.max_wait;
        wait_until = Clock::now() + bound;
      }
    }
    waited = true;
    if (!wait_until) {
      cv.wait(l);
    } else if (cv.wait_until(l, *wait_until) == std::cv_status::timeout &&
               Clock::now() >= *wait_until) {
      cv.notify_one();  // a wake-up that raced with the time-out goes to another waiter
      return deadline ? CanceledErr() : PoolTimeoutErr(bound, open);
    }
  }
}

void PoolState::Release(std::unique_ptr<Conn> c) {
  c->PurgeClosed();
  auto now = Clock::now();
  std::unique_lock l(mu);
  int max_idle = std::max(0, limits.max_idle);
  if (closed || c->broken || Expired(*c, now) || static_cast<int>(idle.size()) >= max_idle) {
    --open;
    cv.notify_one();
    l.unlock();
    c.reset();
    return;
  }
  c->returned = now;
  c->last_user = std::this_thread::get_id();
  idle.push_back(std::move(c));
  cv.notify_one();
}

struct RowsState {
  std::shared_ptr<Lease> lease;
  Conn* conn = nullptr;
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool owns_handle = true;           // else a cached prepared handle
  Conn::Prepared* cached = nullptr;  // its entry, to clear `busy`
  DeadlineTimer timer;
  wyrerr::Err err;
  bool done = false;
  bool on_row = false;
  Meta own;
  Meta* meta = &own;  // or the prepared handle's

  ~RowsState() { Close(); }

  void Close() {
    timer.Stop();
    if (h != SQL_NULL_HSTMT) {
      if (owns_handle) {
        SQLFreeHandle(SQL_HANDLE_STMT, h);
      } else {
        // Arguments stay bound: every run binds all of them again.
        SQLFreeStmt(h, SQL_CLOSE);
        if (cached != nullptr) cached->busy = false;
      }
      h = SQL_NULL_HSTMT;
    }
    done = true;
    on_row = false;
    lease.reset();
  }

  SQLSMALLINT Count() {
    if (!meta->counted && h != SQL_NULL_HSTMT) {
      if (!SQL_SUCCEEDED(SQLNumResultCols(h, &meta->cols))) return 0;
      meta->counted = true;
    }
    return meta->cols;
  }

  void Describe() {
    if (meta->described || h == SQL_NULL_HSTMT) return;
    SQLSMALLINT n = Count();
    meta->names.clear();
    meta->types.clear();
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[256] = {};
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(h, i, name, sizeof(name), &len, &type, &size, &digits, &nullable);
      meta->names.emplace_back(reinterpret_cast<char*>(name));
      meta->types.push_back(type);
    }
    meta->described = true;
  }
};

struct TxState {
  std::shared_ptr<Lease> lease;
  bool done = false;
};

}  // namespace internal

namespace {

using internal::Lease;
using internal::RowsState;

// Takes the statement handle to use for `st` on this connection: the cached
// prepared one, or (when that one has rows open) a fresh one for this call.
struct Handle {
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool owned = false;
  Conn::Prepared* cached = nullptr;
  SQLSMALLINT params = 0;
};

wyrerr::Result<Handle> PreparedHandle(Conn& c, const std::shared_ptr<StmtState>& st) {
  auto prepare = [&](SQLHSTMT h, SQLSMALLINT& params) -> wyrerr::Err {
    SQLRETURN rc = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(st->sql.data())),
                              static_cast<SQLINTEGER>(st->sql.size()));
    // Some drivers send the text only when it first runs; asking for the
    // columns makes them send it now, so a bad statement fails here.
    SQLSMALLINT cols = 0;
    if (SQL_SUCCEEDED(rc)) rc = SQLNumResultCols(h, &cols);
    if (SQL_SUCCEEDED(rc)) rc = SQLNumParams(h, &params);
    return SQL_SUCCEEDED(rc) ? nullptr : StmtErr(&c, h, "prepare");
  };
  auto it = c.prepared.find(st.get());
  if (it != c.prepared.end() && !it->second.busy && it->second.owner.lock() != st) {
    // A statement freed and another made at the same address.
    SQLFreeHandle(SQL_HANDLE_STMT, it->second.h);
    c.prepared.erase(it);
    it = c.prepared.end();
  }
  if (it != c.prepared.end() && !it->second.busy && it->second.owner.lock() == st) {
    return Handle{it->second.h, false, &it->second, it->second.params};
  }
  auto a = AllocStmt(c);
  if (!a) return a.err();
  SQLSMALLINT params = 0;
  if (auto err = prepare(*a, params)) {
    SQLFreeHandle(SQL_HANDLE_STMT, *a);
    return err;
  }
  if (it != c.prepared.end()) return Handle{*a, true, nullptr, params};
  auto& p = c.prepared[st.get()];
  p.owner = st;
  p.h = *a;
  p.params = params;
  return Handle{p.h, false, &p, params};
}

// A prepared handle keeps its bindings between runs, so a short argument
// list would reuse stale ones: refuse it.
wyrerr::Err ArgCount(const Handle& hd, std::span<const Value> args) {
  if (args.size() == static_cast<std::size_t>(hd.params)) return nullptr;
  return MakeErr(ErrorKind::kUsage, "sql: statement takes " + std::to_string(hd.params) +
                                        " arguments, not " + std::to_string(args.size()));
}

wyrerr::Result<ExecResult> ExecText(Conn& c, std::string_view sql, std::span<const Value> args,
                                    DeadlineTimer* timer = nullptr) {
  if (c.direct == SQL_NULL_HSTMT) {
    auto a = AllocStmt(c);
    if (!a) return a.err();
    c.direct = *a;
  }
  std::vector<ParamBuf> bufs;
  wyrerr::Err err = BindArgs(c, c.direct, args, bufs);
  if (!err) err = Run(c, c.direct, false, sql, timer);
  if (err) {
    ResetStmt(c.direct);
    return err;
  }
  auto res = Finish(c, c.direct, sql);
  ResetStmt(c.direct);
  return res;
}

// How long the cancel of a passed deadline may take to reach the server.
constexpr auto kCancelTimeout = std::chrono::seconds(5);

// At the deadline the connection's socket is shut down, which ends the
// driver's read or write at once whatever the server does (the connection
// is dropped after a cancel anyway). MariaDB's server is also told to stop
// the query, from a connection of our own and off the deadline thread: the
// driver's own cancel logs in again without our TLS settings.
void StartCancel(DeadlineTimer& timer, const Conn& c, SQLHSTMT h, const std::string& conn_str,
                 Deadline d) {
  int fd = c.sock;
  if (c.driver == Driver::kMariaDB) {
    timer.Start(d, [fd, conn_str, id = c.server_id] {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
      Watchdog::Get().Slow([conn_str, id] {
        auto k = Connect(conn_str, Clock::now() + kCancelTimeout);
        if (!k) return;
        DeadlineTimer t;
        if (int kfd = (*k)->sock; kfd >= 0) {
          t.Start(Deadline::After(kCancelTimeout), [kfd] { shutdown(kfd, SHUT_RDWR); });
        }
        // At best: the caller gets the statement's own time-out either way.
        (void)ExecText(**k, "KILL QUERY " + std::to_string(id), {}, &t);
      });
    });
  } else {
    timer.Start(d, [fd, h] {
      if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
      } else {
        SQLCancel(h);
      }
    });
  }
}

wyrerr::Result<ExecResult> ExecPrepared(Conn& c, const std::shared_ptr<StmtState>& st,
                                        std::span<const Value> args) {
  auto hd = PreparedHandle(c, st);
  if (!hd) return hd.err();
  wyrerr::Err err = ArgCount(*hd, args);
  std::vector<ParamBuf> bufs;
  if (!err) err = BindArgs(c, hd->h, args, bufs);
  if (!err) err = Run(c, hd->h, true, st->sql, nullptr);
  wyrerr::Result<ExecResult> res =
      err ? wyrerr::Result<ExecResult>(err) : Finish(c, hd->h, st->sql);
  if (hd->owned) {
    SQLFreeHandle(SQL_HANDLE_STMT, hd->h);
  } else {
    SQLFreeStmt(hd->h, SQL_CLOSE);
  }
  return res;
}

// Runs a query on the lease's connection; the rows keep the lease.
wyrerr::Result<Rows> QueryOn(std::shared_ptr<Lease> lease, const std::shared_ptr<StmtState>& st,
                             std::string_view sql, std::span<const Value> args,
                             std::optional<Deadline> d) {
  Conn& c = *lease->conn;
  auto rs = std::make_unique<RowsState>();
  rs->conn = &c;
  if (st) {
    auto hd = PreparedHandle(c, st);
    if (!hd) return hd.err();
    rs->h = hd->h;
    rs->owns_handle = hd->owned;
    rs->cached = hd->cached;
    if (rs->cached != nullptr) {
      rs->cached->busy = true;
      rs->meta = &rs->cached->meta;
    }
    if (auto err = ArgCount(*hd, args)) return err;
  } else {
    auto a = AllocStmt(c);
    if (!a) return a.err();
    rs->h = *a;
  }
  if (d) StartCancel(rs->timer, c, rs->h, lease->pool->conn_str, *d);
  rs->lease = std::move(lease);
  std::vector<ParamBuf> bufs;
  wyrerr::Err err = BindArgs(c, rs->h, args, bufs);
  if (!err)
    err = Run(c, rs->h, st != nullptr, st ? std::string_view(st->sql) : sql,
              d ? &rs->timer : nullptr);
  // MariaDB runs one statement per call; batches are a SQL Server matter.
  if (!err && c.driver != Driver::kMariaDB) err = SeekResultSet(c, rs->h);
  if (err) return err;  // rs closes and gives the connection back
  return Rows(std::move(rs));
}

}  // namespace

// ---------------------------------------------------------------- Rows

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<internal::RowsState> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!s_ || s_->done) return false;
  s_->on_row = false;
  if (!s_->timer.Enter()) {
    s_->err = CanceledErr();
    s_->conn->broken = true;
    s_->Close();
    return false;
  }
  SQLRETURN rc = SQLFetch(s_->h);
  s_->timer.Leave();
  if (rc == SQL_NO_DATA) {
    s_->Close();
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) {
    s_->err = StmtErr(s_->conn, s_->h, "fetch");
    if (s_->timer.fired()) {
      s_->conn->broken = true;
      s_->err = CanceledErr();
    }
    s_->Close();
    return false;
  }
  s_->on_row = true;
  return true;
}

wyrerr::Err Rows::Err() const { return s_ ? s_->err : nullptr; }

std::vector<std::string> Rows::Columns() const {
  if (!s_) return {};
  s_->Describe();
  return s_->meta->names;
}

void Rows::Close() {
  if (s_) s_->Close();
}

namespace {

bool IsBinaryType(SQLSMALLINT t) {
  return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}

// Reads a character or binary column of any length, chunk by chunk.
wyrerr::Err GetLong(Conn* c, SQLHSTMT h, SQLUSMALLINT col, bool binary, std::string& out,
                    bool& is_null) {
  const SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_CHAR;
  const std::size_t term = binary ? 0 : 1;  // SQL_C_CHAR ends every chunk with a NUL
  out.clear();
  is_null = false;
  std::size_t want = 512;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + want + term);
    SQLLEN ind = 0;
    SQLRETURN rc =
        SQLGetData(h, col, ctype, out.data() + old, static_cast<SQLLEN>(want + term), &ind);
    if (rc == SQL_NO_DATA) {
      out.resize(old);
      return nullptr;
    }
    if (!SQL_SUCCEEDED(rc)) {
      out.clear();
      return StmtErr(c, h, "reading a column");
    }
    if (ind == SQL_NULL_DATA) {
      out.clear();
      is_null = true;
      return nullptr;
    }
    bool truncated = rc == SQL_SUCCESS_WITH_INFO &&
                     (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > want);
    if (!truncated) {
      out.resize(old + static_cast<std::size_t>(ind));
      return nullptr;
    }
    out.resize(old + want);
    if (ind == SQL_NO_TOTAL) {
      want = std::min<std::size_t>(want * 2, 1 << 20);
    } else {
      want = static_cast<std::size_t>(ind) - want;  // the rest in one call
    }
  }
}

template <class T>
wyrerr::Err GetFixed(Conn* c, SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, T& v,
                     bool& is_null) {
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(h, col, ctype, &v, sizeof(v), &ind);
  if (!SQL_SUCCEEDED(rc)) return StmtErr(c, h, "reading a column");
  is_null = ind == SQL_NULL_DATA;
  return nullptr;
}

wyrerr::Err UsageErr(std::string text) { return MakeErr(ErrorKind::kUsage, "sql: " + text); }

template <class T>
wyrerr::Err CheckRange(std::int64_t v, T& out, SQLUSMALLINT col) {
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return UsageErr("column " + std::to_string(col) + ": value " + std::to_string(v) +
                    " out of range");
  }
  out = static_cast<T>(v);
  return nullptr;
}

struct ScanOne {
  RowsState* s;
  SQLUSMALLINT col;

  // Reads the column into *v; `null` set when the column is NULL.
  template <class T>
  wyrerr::Err Read(T& v, bool& null) {
    Conn* c = s->conn;
    SQLHSTMT h = s->h;
    if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) {
      std::int64_t x = 0;
      if (auto e = GetFixed(c, h, col, SQL_C_SBIGINT, x, null)) return e;
      return null ? nullptr : CheckRange(x, v, col);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return GetFixed(c, h, col, SQL_C_SBIGINT, v, null);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return GetFixed(c, h, col, SQL_C_UBIGINT, v, null);
    } else if constexpr (std::is_same_v<T, double>) {
      return GetFixed(c, h, col, SQL_C_DOUBLE, v, null);
    } else if constexpr (std::is_same_v<T, bool>) {
      std::int64_t x = 0;
      if (auto e = GetFixed(c, h, col, SQL_C_SBIGINT, x, null)) return e;
      v = x != 0;
      return nullptr;
    } else if constexpr (std::is_same_v<T, std::string>) {
      s->Describe();
      bool bin = col <= s->meta->types.size() && IsBinaryType(s->meta->types[col - 1]);
      return GetLong(c, h, col, bin, v, null);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      s->Describe();
      bool bin = col <= s->meta->types.size() && IsBinaryType(s->meta->types[col - 1]);
      std::string tmp;
      if (auto e = GetLong(c, h, col, bin, tmp, null)) return e;
      v.assign(tmp.begin(), tmp.end());
      return nullptr;
    } else {
      static_assert(std::is_same_v<T, DateTime>);
      SQL_TIMESTAMP_STRUCT ts{};
      if (auto e = GetFixed(c, h, col, SQL_C_TYPE_TIMESTAMP, ts, null)) return e;
      v = DateTime{
          ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction)};
      return nullptr;
    }
  }

  template <class T>
  wyrerr::Err operator()(T* dst) {
    bool null = false;
    T v{};
    if (auto e = Read(v, null)) return e;
    if (null) {
      return UsageErr("column " + std::to_string(col) + " is NULL; scan it into a std::optional");
    }
    *dst = std::move(v);
    return nullptr;
  }
  template <class T>
  wyrerr::Err operator()(std::optional<T>* dst) {
    bool null = false;
    T v{};
    if (auto e = Read(v, null)) return e;
    if (null) {
      dst->reset();
    } else {
      *dst = std::move(v);
    }
    return nullptr;
  }
};

}  // namespace

wyrerr::Err Rows::ScanInto(std::span<const ScanTarget> dst) {
  if (!s_ || !s_->on_row) return UsageErr("Scan called without a row (call Next first)");
  SQLSMALLINT cols = s_->Count();
  if (dst.size() != static_cast<std::size_t>(cols)) {
    return UsageErr("expected " + std::to_string(cols) + " destination arguments in Scan, not " +
                    std::to_string(dst.size()));
  }
  for (std::size_t i = 0; i < dst.size(); ++i) {
    ScanOne one{s_.get(), static_cast<SQLUSMALLINT>(i + 1)};
    if (auto e = std::visit(one, dst[i])) {
      if (s_->conn->broken) {
        s_->err = e;
        s_->Close();
      }
      return e;
    }
  }
  s_->on_row = false;
  return nullptr;
}

wyrerr::Err Row::ScanInto(std::span<const ScanTarget> dst) {
  if (err_) return err_;
  if (!rows_.Next()) {
    wyrerr::Err e = rows_.Err();
    return e ? e : ErrNoRows();
  }
  wyrerr::Err e = rows_.ScanInto(dst);
  rows_.Close();
  return e;
}

// ---------------------------------------------------------------- DB

wyrerr::Result<DB> DB::Open(std::string conn_str) {
  if (conn_str.empty()) return MakeErr(ErrorKind::kUsage, "sql: empty connection string");
  if (Env() == SQL_NULL_HENV) return MakeErr(ErrorKind::kDriver, "sql: no ODBC environment");
  DB db;
  db.s_ = std::make_shared<internal::PoolState>();
  db.s_->conn_str = std::move(conn_str);
  return db;
}

void DB::SetLimits(const PoolLimits& limits) {
  if (!s_) return;
  std::vector<std::unique_ptr<Conn>> extra;
  {
    std::lock_guard l(s_->mu);
    s_->limits = limits;
    std::size_t keep = static_cast<std::size_t>(std::max(0, limits.max_idle));
    while (s_->idle.size() > keep) {
      extra.push_back(std::move(s_->idle.front()));
      s_->idle.erase(s_->idle.begin());
      --s_->open;
    }
    s_->cv.notify_all();
  }
}

PoolStats DB::Stats() const {
  if (!s_) return {};
  std::lock_guard l(s_->mu);
  PoolStats st;
  st.open = s_->open;
  st.idle = static_cast<int>(s_->idle.size());
  st.in_use = st.open - st.idle;
  st.wait_count = s_->wait_count;
  return st;
}

namespace {

wyrerr::Result<std::shared_ptr<Lease>> Take(const std::shared_ptr<PoolState>& p,
                                            std::optional<Deadline> d = std::nullopt) {
  if (!p) return ClosedErr("database");
  std::optional<Clock::time_point> at;
  if (d) at = d->at;
  auto c = p->Acquire(at);
  if (!c) return c.err();
  return std::make_shared<Lease>(p, std::move(*c));
}

}  // namespace

wyrerr::Err DB::Ping() const {
  auto l = Take(s_);
  if (!l) return l.err();
  auto r = ExecText(*(*l)->conn, "SELECT 1", {});
  return r.err();
}

wyrerr::Result<ExecResult> DB::ExecArgs(std::string_view sql, std::span<const Value> args) const {
  auto l = Take(s_);
  if (!l) return l.err();
  return ExecText(*(*l)->conn, sql, args);
}

wyrerr::Result<Rows> DB::QueryArgs(std::optional<Deadline> d, std::string_view sql,
                                   std::span<const Value> args) const {
  auto l = Take(s_, d);
  if (!l) return l.err();
  return QueryOn(std::move(*l), nullptr, sql, args, d);
}

Row DB::ToRow(wyrerr::Result<Rows> r) { return Stmt::ToRow(std::move(r)); }

wyrerr::Result<Stmt> DB::Prepare(std::string sql) const {
  if (!s_) return ClosedErr("database");
  auto st = std::make_shared<StmtState>();
  st->sql = std::move(sql);
  st->pool = s_;
  auto l = Take(s_);
  if (!l) return l.err();
  auto hd = PreparedHandle(*(*l)->conn, st);
  if (!hd) return hd.err();
  return Stmt(st);
}

wyrerr::Result<Tx> DB::Begin() const {
  auto l = Take(s_);
  if (!l) return l.err();
  Conn& c = *(*l)->conn;
  SQLRETURN rc = SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  if (!SQL_SUCCEEDED(rc)) {
    auto err = DiagErr(&c, SQL_HANDLE_DBC, c.dbc, "begin");
    c.broken = true;  // its autocommit state is unknown now
    return err;
  }
  auto s = std::make_unique<internal::TxState>();
  s->lease = std::move(*l);
  return Tx(std::move(s));
}

void DB::Close() {
  if (!s_) return;
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    idle.swap(s_->idle);
    s_->open -= static_cast<int>(idle.size());
    s_->cv.notify_all();
  }
}

// ---------------------------------------------------------------- Stmt

const std::string& Stmt::sql() const {
  static const std::string kEmpty;
  return s_ ? s_->sql : kEmpty;
}

void Stmt::Close() {
  if (s_) s_->closed = true;
}

namespace {

wyrerr::Result<std::shared_ptr<PoolState>> StmtPool(const std::shared_ptr<StmtState>& s) {
  if (!s || s->closed) return ClosedErr("statement");
  auto p = s->pool.lock();
  if (!p) return ClosedErr("database");
  return p;
}

}  // namespace

wyrerr::Result<ExecResult> Stmt::ExecArgs(std::span<const Value> args) const {
  auto p = StmtPool(s_);
  if (!p) return p.err();
  auto l = Take(*p);
  if (!l) return l.err();
  return ExecPrepared(*(*l)->conn, s_, args);
}

wyrerr::Result<Rows> Stmt::QueryArgs(std::optional<Deadline> d, std::span<const Value> args) const {
  auto p = StmtPool(s_);
  if (!p) return p.err();
  auto l = Take(*p, d);
  if (!l) return l.err();
  return QueryOn(std::move(*l), s_, {}, args, d);
}

Row Stmt::ToRow(wyrerr::Result<Rows> r) {
  if (!r) return Row(r.err());
  return Row(std::move(*r));
}

// ---------------------------------------------------------------- Tx

Tx::Tx(std::unique_ptr<internal::TxState> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // A failed roll-back marks the connection broken, so the pool drops it.
    if (s_ && !s_->done) (void)Rollback();
    s_ = std::move(o.s_);
  }
  return *this;
}
Tx::~Tx() {
  if (s_ && !s_->done) (void)Rollback();  // as above
}

namespace {

wyrerr::Err TxUsable(const std::unique_ptr<internal::TxState>& s) {
  if (!s || s->done) {
    return MakeErr(ErrorKind::kClosed,
                   "sql: transaction has already been committed or rolled back");
  }
  return nullptr;
}

wyrerr::Err EndTx(internal::TxState& s, SQLSMALLINT how) {
  s.done = true;
  Conn& c = *s.lease->conn;
  wyrerr::Err err;
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, c.dbc, how))) {
    err = DiagErr(&c, SQL_HANDLE_DBC, c.dbc, how == SQL_COMMIT ? "commit" : "rollback");
    // Whatever the server kept, this connection's transaction state is unknown.
    c.broken = true;
  }
  if (!c.broken &&
      !SQL_SUCCEEDED(SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT,
                                       reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
    c.broken = true;
  }
  s.lease.reset();
  return err;
}

}  // namespace

wyrerr::Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  return ExecText(*s_->lease->conn, sql, args);
}

wyrerr::Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  return QueryOn(s_->lease, nullptr, sql, args, std::nullopt);
}

wyrerr::Result<ExecResult> Tx::ExecStmtArgs(const Stmt& st, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  if (auto p = StmtPool(st.s_); !p) return p.err();
  return ExecPrepared(*s_->lease->conn, st.s_, args);
}

wyrerr::Result<Rows> Tx::QueryStmtArgs(const Stmt& st, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  if (auto p = StmtPool(st.s_); !p) return p.err();
  return QueryOn(s_->lease, st.s_, {}, args, std::nullopt);
}

wyrerr::Err Tx::Commit() {
  if (auto e = TxUsable(s_)) return e;
  return EndTx(*s_, SQL_COMMIT);
}

wyrerr::Err Tx::Rollback() {
  if (auto e = TxUsable(s_)) return e;
  return EndTx(*s_, SQL_ROLLBACK);
}

}  // namespace sqlclient
