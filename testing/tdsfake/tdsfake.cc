/*
 * Builds scripted answers, and runs the loopback listener that hands each accepted connection to a
 * thread of its own. The constructor binds the socket and starts an acceptor thread; for each
 * client that thread starts a session, whose Conversation does the handshake and then takes
 * requests until one ends the connection. The test's calls and the session threads meet in one
 * Hub: the test writes the script into it and reads the recorded requests and logins from it,
 * under the Hub's mutex. Stop shuts the sockets down to wake blocked threads, then joins them,
 * acceptor first.
 */
#include "testing/tdsfake/tdsfake.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/tdsfake/internal/conversation.h"
#include "testing/tdsfake/internal/tokens.h"

namespace tdsfake {

// ---------------------------------------------------------------- values

std::string Value::ToString() const {
  // Integers and doubles share the last branch and print with the stream's defaults, so a double
  // shows at most six significant digits.
  std::ostringstream o;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          o << "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          o << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
          o << "'" << v << "'";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          o << "0x" << std::hex << std::setfill('0');
          // setw lasts for one output only, hence its repetition, while hex and the fill stay set.
          // The cast makes the byte print as a number, not a character: bytes 10 and 11 give
          // 0x0a0b.
          for (std::uint8_t b : v) o << std::setw(2) << static_cast<int>(b);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          o << std::setfill('0') << std::setw(4) << v.year << '-' << std::setw(2) << v.month << '-'
            << std::setw(2) << v.day << ' ' << std::setw(2) << v.hour << ':' << std::setw(2)
            << v.minute << ':' << std::setw(2) << v.second << '.' << std::setw(9) << v.nanos;
        } else {
          o << v;
        }
      },
      d_);
  return o.str();
}

void PrintTo(const Value& v, std::ostream* os) { *os << v.ToString(); }

// ---------------------------------------------------------------- answers

Answer& Answer::Rows(std::vector<Column> columns, std::vector<std::vector<Value>> rows) {
  // Runs before the step is built, so a mismatch throws with the answer unchanged, and the columns
  // stored below already carry their settled sizes.
  internal::SettleColumns(columns, rows);
  Step s;
  s.what = Step::What::kRows;
  s.columns = std::move(columns);
  s.rows = std::move(rows);
  steps_.push_back(std::move(s));
  return *this;
}

Answer& Answer::Count(std::int64_t n) {
  Step s;
  s.what = Step::What::kCount;
  s.count = n;
  steps_.push_back(std::move(s));
  return *this;
}

Answer& Answer::Done() {
  // A default Step is already a kDone.
  steps_.push_back(Step{});
  return *this;
}

Answer& Answer::Error(std::int32_t number, std::string message, std::uint8_t cls,
                      std::uint8_t state) {
  Step s;
  s.what = Step::What::kError;
  s.number = number;
  s.message = std::move(message);
  s.cls = cls;
  s.state = state;
  steps_.push_back(std::move(s));
  return *this;
}

Answer& Answer::Info(std::int32_t number, std::string message, std::uint8_t cls) {
  Step s;
  s.what = Step::What::kInfo;
  s.number = number;
  s.message = std::move(message);
  s.cls = cls;
  s.state = 1;
  steps_.push_back(std::move(s));
  return *this;
}

Answer& Answer::Delay(std::chrono::milliseconds d) {
  // Kept beside the steps, as are the hang and drop flags: it holds for the whole answer wherever
  // it stands in the chain, and a second call replaces the first.
  delay_ = d;
  return *this;
}

Answer& Answer::Hang() {
  hang_ = true;
  return *this;
}

Answer& Answer::Drop() {
  drop_ = true;
  return *this;
}

// ---------------------------------------------------------------- records

std::vector<std::string> Request::DeclaredTypes() const {
  // Splits at commas outside parentheses, then drops the first word of each piece, the parameter's
  // name. "@P1 DECIMAL(10,2),@P2 INT" gives "DECIMAL(10,2)" and "INT", as the inner comma is met
  // at depth 1. Blank pieces are skipped, so an empty declaration gives an empty list.
  std::vector<std::string> out;
  int depth = 0;
  std::string piece;
  auto flush = [&] {
    std::size_t a = piece.find_first_not_of(' ');
    if (a != std::string::npos) {
      std::string p = piece.substr(a);
      std::size_t sp = p.find(' ');
      out.push_back(sp == std::string::npos ? p : p.substr(p.find_first_not_of(' ', sp)));
    }
    piece.clear();
  };
  for (char c : declared) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  // The last declaration has no comma after it to flush it.
  flush();
  return out;
}

Predicate SqlHas(std::string part) {
  return
      [part = std::move(part)](const Request& r) { return r.sql.find(part) != std::string::npos; };
}

// Compares the whole name, case included. The kind is checked because transaction requests fill
// proc too, with "begin" and the like.
Predicate ProcIs(std::string name) {
  return
      [name = std::move(name)](const Request& r) { return r.kind == Kind::kRpc && r.proc == name; };
}

using internal::Conversation;
using internal::Hub;

// ---------------------------------------------------------------- server

struct Server::Impl {
  Hub hub;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  struct Session {
    int fd = -1;  // closed under hub.mu, so Stop never shuts down a number reused since
    std::thread thread;
  };
  // Held by pointer because each thread keeps its Session's address, which must survive the
  // vector's growth. A finished session stays listed, with fd -1, until Stop joins its thread.
  std::vector<std::unique_ptr<Session>> sessions;  // under hub.mu

  void Accept();
  void Serve(Session* s, int number);
  void CloseSession(Session* s) {
    std::lock_guard l(hub.mu);
    if (s->fd >= 0) {
      shutdown(s->fd, SHUT_RDWR);
      close(s->fd);
      s->fd = -1;
    }
  }
};

void Server::Impl::Accept() {
  for (;;) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    // Held until the session is in the list: Serve takes the same mutex first, so it cannot run
    // ahead of its own registration.
    std::lock_guard l(hub.mu);
    // A client accepted while Stop is under way is closed here and gets no session.
    if (hub.stopping) {
      close(fd);
      return;
    }
    int number = ++hub.connections;
    auto s = std::make_unique<Session>();
    s->fd = fd;
    Session* raw = s.get();
    s->thread = std::thread([this, raw, number] { Serve(raw, number); });
    sessions.push_back(std::move(s));
  }
}

void Server::Impl::Serve(Session* s, int number) {
  int fd;
  {
    std::lock_guard l(hub.mu);
    fd = s->fd;
  }
  Conversation c(&hub, fd, number);
  if (c.Handshake()) {
    // The flag is looked at between requests only; a thread blocked on its socket is woken by the
    // shutdown in Stop.
    while (!hub.stopping && c.Next()) {
    }
  }
  CloseSession(s);
}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->hub.opts = std::move(options);
  if (!impl_->hub.opts.cert_file.empty()) {
    impl_->hub.tls =
        internal::MakeServerContext(impl_->hub.opts.cert_file, impl_->hub.opts.key_file);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A colon marks IPv6, as in "::1". inet_pton takes numeric addresses only, so a host name such
  // as "localhost" throws.
  int family = impl_->hub.opts.address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, impl_->hub.opts.address.c_str(), &a->sin6_addr) != 1) {
      throw std::invalid_argument("tdsfake: bad address " + impl_->hub.opts.address);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, impl_->hub.opts.address.c_str(), &a->sin_addr) != 1) {
      throw std::invalid_argument("tdsfake: bad address " + impl_->hub.opts.address);
    }
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("tdsfake: cannot listen on " + impl_->hub.opts.address);
  }
  // The port was left 0 in the zeroed address, so the system picked a free one at bind; it is read
  // back here for Port and the connection strings.
  socklen_t got = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
  impl_->port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listen_fd = fd;
  // Started last, once the port and listener are set, so a throw above leaves no thread running.
  // It captures the Impl, which outlives it because the destructor's Stop joins it.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // The first call does the work; later ones, the destructor's included, return at once.
  if (impl_->hub.stopping.exchange(true)) return;
  // Wakes the blocked accept. The descriptor is closed only after the join, so its number cannot
  // be reused while Accept still uses it.
  shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  close(impl_->listen_fd);
  // Takes over the sessions so they can be joined without the mutex, which each thread needs in
  // CloseSession; joining with it held would deadlock. The Session objects live on here until
  // their threads have ended.
  std::vector<std::unique_ptr<Impl::Session>> sessions;
  {
    std::lock_guard l(impl_->hub.mu);
    for (auto& s : impl_->sessions) {
      if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
    }
    sessions.swap(impl_->sessions);
  }
  for (auto& s : sessions) {
    if (s->thread.joinable()) s->thread.join();
  }
}

int Server::Port() const { return impl_->port; }

namespace {

// Wraps a value in braces and doubles each closing one: a}b becomes {a}}b}.
std::string Braced(std::string_view v) {
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

}  // namespace

std::string Server::ConnectionString(std::string_view database, std::string_view extra) const {
  std::string host = impl_->hub.opts.address;
  // The brackets keep an IPv6 address's colons apart: ::1 becomes [::1].
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string s = "Driver={FreeTDS};Server=" + host + ";Port=" + std::to_string(impl_->port) +
                  ";UID=" + Braced(impl_->hub.opts.user) + ";PWD=" +
                  Braced(impl_->hub.opts.password.empty() ? "tdsfake" : impl_->hub.opts.password) +
                  ";TDS_Version=7.4;ClientCharset=UTF-8;";
  if (!database.empty()) s += "Database=" + Braced(database) + ";";
  s += extra;
  return s;
}

std::string Server::DriverPathConnectionString(std::string_view database,
                                               std::string_view extra) const {
  std::string s = ConnectionString(database, extra);
  // Swaps everything before the first semicolon, so ConnectionString must keep Driver as its first
  // key.
  return "Driver=" + DriverPath() + s.substr(s.find(';'));
}

std::string Server::DriverPath() {
  for (const char* pattern : {"/usr/lib/*/odbc/libtdsodbc.so", "/usr/lib/odbc/libtdsodbc.so",
                              "/usr/lib64/libtdsodbc.so", "/usr/local/lib/libtdsodbc.so"}) {
    glob_t g{};
    std::string found;
    // Copied out before globfree releases the paths; of several matches the first in glob's sorted
    // order wins.
    if (glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    globfree(&g);
    if (!found.empty()) return found;
  }
  return "";
}

void Server::On(Predicate when, Answer answer, int times) {
  std::lock_guard l(impl_->hub.mu);
  // Appended, since earlier rules take precedence. The lock lets a test add rules while clients
  // are connected.
  impl_->hub.rules.push_back(internal::Rule{std::move(when), std::move(answer), times, 0});
}

void Server::SetDefault(Answer answer) {
  std::lock_guard l(impl_->hub.mu);
  impl_->hub.fallback = std::move(answer);
}

void Server::ClearScript() {
  std::lock_guard l(impl_->hub.mu);
  impl_->hub.rules.clear();
  impl_->hub.fallback = Answer();
}

void Server::RefuseLogins(bool refuse) {
  std::lock_guard l(impl_->hub.mu);
  impl_->hub.refuse_logins = refuse;
}

std::vector<Request> Server::Requests() const {
  // Returns a copy, so the caller can walk it while session threads go on recording.
  std::lock_guard l(impl_->hub.mu);
  return impl_->hub.requests;
}

std::vector<Request> Server::Statements() const {
  std::lock_guard l(impl_->hub.mu);
  std::vector<Request> out;
  for (const Request& r : impl_->hub.requests) {
    if (r.kind == Kind::kBatch || r.kind == Kind::kRpc) out.push_back(r);
  }
  return out;
}

std::vector<Login> Server::Logins() const {
  std::lock_guard l(impl_->hub.mu);
  return impl_->hub.logins;
}

bool Server::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->hub.mu);
  // Counts the records now held, so after ClearRecords the count starts again from zero. A
  // condition already met returns at once.
  return impl_->hub.cv.wait_for(l, timeout, [&] { return impl_->hub.requests.size() >= n; });
}

// The predicate runs with the hub's mutex held, so it must not call Server methods that lock it,
// such as Requests.
bool Server::WaitFor(const Predicate& seen, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->hub.mu);
  return impl_->hub.cv.wait_for(l, timeout, [&] {
    return std::any_of(impl_->hub.requests.begin(), impl_->hub.requests.end(), seen);
  });
}

bool Server::WaitForLogin(const std::function<bool(const Login&)>& seen,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->hub.mu);
  return impl_->hub.cv.wait_for(l, timeout, [&] {
    return std::any_of(impl_->hub.logins.begin(), impl_->hub.logins.end(), seen);
  });
}

int Server::Connections() const {
  std::lock_guard l(impl_->hub.mu);
  return impl_->hub.connections;
}

// The connection count is left alone, so numbers in later records go on from the earlier ones.
void Server::ClearRecords() {
  std::lock_guard l(impl_->hub.mu);
  impl_->hub.requests.clear();
  impl_->hub.logins.clear();
}

}  // namespace tdsfake
