#include "testing/tdsfake/tdsfake.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iomanip>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/tdsfake/internal/wire.h"

namespace tdsfake {

using internal::Reader;
using internal::Writer;

// ---------------------------------------------------------------- values

std::string Value::ToString() const {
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
  flush();
  return out;
}

Predicate SqlHas(std::string part) {
  return
      [part = std::move(part)](const Request& r) { return r.sql.find(part) != std::string::npos; };
}

Predicate ProcIs(std::string name) {
  return
      [name = std::move(name)](const Request& r) { return r.kind == Kind::kRpc && r.proc == name; };
}

// ---------------------------------------------------------------- server

namespace {

using Step = Answer::Step;

struct Rule {
  Predicate when;
  Answer answer;
  int times = 0;  // 0: for good
  int used = 0;
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RecvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

// One whole message, its packets joined; false when the peer is gone.
bool ReadMessage(int fd, Message* m) {
  m->payload.clear();
  for (;;) {
    unsigned char h[internal::kHeaderSize];
    if (!RecvAll(fd, reinterpret_cast<char*>(h), sizeof h)) return false;
    std::size_t len = (static_cast<std::size_t>(h[2]) << 8) | h[3];
    if (len < internal::kHeaderSize) return false;
    std::string body(len - internal::kHeaderSize, '\0');
    if (!body.empty() && !RecvAll(fd, body.data(), body.size())) return false;
    m->type = h[0];
    m->payload += body;
    if ((h[1] & internal::kStatusIgnore) != 0) {
      m->payload.clear();  // the client dropped this message
      if ((h[1] & internal::kStatusEom) != 0) continue;
    }
    if ((h[1] & internal::kStatusEom) != 0) return true;
  }
}

bool HasError(const Answer& a) {
  return std::any_of(a.steps().begin(), a.steps().end(),
                     [](const Step& s) { return s.what == Step::What::kError; });
}

std::string Hex(std::uint32_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}

// What the connections share with the test: the script and the records.
struct Hub {
  Options opts;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Rule> rules;
  Answer fallback;
  bool refuse_logins = false;
  std::vector<Request> requests;
  std::vector<Login> logins;
  int connections = 0;

  // Runs the predicates under the lock: they must not call the server.
  Answer Pick(const Request& r) {
    std::lock_guard l(mu);
    for (Rule& rule : rules) {
      if (rule.times > 0 && rule.used >= rule.times) continue;
      if (!rule.when(r)) continue;
      ++rule.used;
      return rule.answer;
    }
    return fallback;
  }

  void Record(Request r) {
    {
      std::lock_guard l(mu);
      requests.push_back(std::move(r));
    }
    cv.notify_all();
  }

  void AddLogin(Login login) {
    std::lock_guard l(mu);
    logins.push_back(std::move(login));
  }

  // The login record of connection `number` (none when the records were
  // cleared meanwhile).
  template <class F>
  void EditLogin(int number, F f) {
    std::lock_guard l(mu);
    for (Login& login : logins) {
      if (login.connection == number) f(login);
    }
  }
};

// The state of one connection after its login.
class Conversation {
 public:
  Conversation(Hub* hub, int fd, int number)
      : hub_(hub), fd_(fd), number_(number), spid_(static_cast<std::uint16_t>(50 + number)) {}

  // False when the connection should end.
  bool Handshake();
  bool Next();

 private:
  enum class Wait { kGo, kAttention, kGone };

  bool Send(std::string_view payload) {
    return SendAll(fd_, internal::Packets(internal::kPacketReply, payload, packet_size_, spid_));
  }
  // Waits out a delay (or for good), watching for an attention.
  Wait WaitOut(std::optional<std::chrono::milliseconds> d);
  bool Acknowledge() {
    Request r;
    r.connection = number_;
    r.kind = Kind::kAttention;
    hub_->Record(std::move(r));
    Writer w;
    internal::PutDone(w, internal::kTokenDone, internal::kDoneAttn, 0);
    return Send(w.str());
  }
  // Applies an answer's delay, hang or drop; false: do not answer.
  bool Hold(const Answer& a, bool* alive);

  void Steps(Writer& w, const Answer& a, bool in_proc, bool more_after);
  bool Batch(std::string_view payload);
  bool Rpc(std::string_view payload);
  bool Call(internal::RpcCall& call, bool last, Writer& w, bool* alive);
  bool Transaction(std::string_view payload);
  std::string NextDescriptor() {
    std::string d(8, '\0');
    std::uint64_t v = ++descriptors_;
    for (int i = 0; i < 8; ++i) d[i] = static_cast<char>(v >> (8 * i));
    return d;
  }

  Hub* hub_;
  int fd_;
  int number_;
  std::uint16_t spid_;
  std::size_t packet_size_ = 4096;
  struct Prepared {
    std::string sql;
    std::string declared;
  };
  std::map<std::int32_t, Prepared> handles_;
  std::int32_t next_handle_ = 1;
  std::string tx_;  // the open transaction's descriptor; empty without one
  std::uint64_t descriptors_ = 0;
};

Conversation::Wait Conversation::WaitOut(std::optional<std::chrono::milliseconds> d) {
  auto until = d ? std::chrono::steady_clock::now() + *d : std::chrono::steady_clock::time_point{};
  for (;;) {
    int timeout = -1;
    if (d) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::kGo;
      timeout = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::kGone;
    if (n == 0) return Wait::kGo;
    Message m;
    if (!ReadMessage(fd_, &m)) return Wait::kGone;
    if (m.type == internal::kPacketAttention) return Wait::kAttention;
    std::fprintf(stderr, "tdsfake: connection %d: a request (type %d) before the answer\n", number_,
                 m.type);
    return Wait::kGone;
  }
}

bool Conversation::Hold(const Answer& a, bool* alive) {
  if (a.drops()) {
    *alive = false;
    return false;
  }
  if (!a.hangs() && a.delay().count() <= 0) return true;
  Wait w = WaitOut(a.hangs() ? std::nullopt : std::optional(a.delay()));
  if (w == Wait::kGo) return true;
  *alive = w == Wait::kAttention && Acknowledge();
  return false;
}

void Conversation::Steps(Writer& w, const Answer& a, bool in_proc, bool more_after) {
  const std::uint8_t done = in_proc ? internal::kTokenDoneInProc : internal::kTokenDone;
  const auto& steps = a.steps();
  if (steps.empty() && !in_proc) {
    internal::PutDone(w, done, more_after ? internal::kDoneMore : 0, 0);
    return;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool last = i + 1 == steps.size();
    std::uint16_t more = in_proc || !last || more_after ? internal::kDoneMore : 0;
    switch (s.what) {
      case Step::What::kRows:
        internal::PutColMetadata(w, s.columns);
        for (const auto& row : s.rows) internal::PutRow(w, s.columns, row);
        internal::PutDone(w, done, more | internal::kDoneCount, s.rows.size());
        break;
      case Step::What::kCount:
        internal::PutDone(w, done, more | internal::kDoneCount,
                          static_cast<std::uint64_t>(s.count));
        break;
      case Step::What::kDone:
        internal::PutDone(w, done, more, 0);
        break;
      case Step::What::kError:
        internal::PutMessage(w, internal::kTokenError, s.number, s.state, s.cls, s.message);
        internal::PutDone(w, done, more | internal::kDoneError, 0);
        break;
      case Step::What::kInfo:
        internal::PutMessage(w, internal::kTokenInfo, s.number, s.state, s.cls, s.message);
        if (last && !in_proc) internal::PutDone(w, done, more, 0);
        break;
    }
  }
}

bool Conversation::Handshake() {
  Message m;
  if (!ReadMessage(fd_, &m)) return false;
  bool recorded = false;
  if (m.type == internal::kPacketPreLogin) {
    internal::PreLoginAsk ask;
    if (!internal::ParsePreLogin(m.payload, &ask)) {
      std::fprintf(stderr, "tdsfake: connection %d: a pre-login it cannot read\n", number_);
      return false;
    }
    Login l;
    l.connection = number_;
    l.encryption = ask.encryption;
    l.mars = ask.mars;
    if (ask.encryption == Encryption::kOn || ask.encryption == Encryption::kRequired) {
      l.refused = true;
      l.refusal = "the client requires encryption, and the stand-in speaks no TLS";
      std::fprintf(stderr,
                   "tdsfake: connection %d: %s (pre-login answered \"encryption not "
                   "supported\")\n",
                   number_, l.refusal.c_str());
    }
    hub_->AddLogin(std::move(l));
    recorded = true;
    if (!SendAll(fd_,
                 internal::Packets(internal::kPacketReply, internal::PreLoginReply(), 4096, 0))) {
      return false;
    }
    if (!ReadMessage(fd_, &m)) return false;
  }
  if (m.type != internal::kPacketLogin7) {
    std::fprintf(stderr, "tdsfake: connection %d: packet type %d where a login was due\n", number_,
                 m.type);
    return false;
  }
  if (!recorded) {
    Login l;
    l.connection = number_;
    hub_->AddLogin(std::move(l));
  }
  Login got;
  std::string password;
  bool parsed = internal::ParseLogin7(m.payload, &got, &password);
  // Only whether it matched is kept.
  const bool password_ok =
      hub_->opts.password.empty() || password == internal::Utf8ToUtf16(hub_->opts.password);
  std::fill(password.begin(), password.end(), '\0');
  if (!parsed) {
    hub_->EditLogin(number_, [](Login& l) {
      l.refused = true;
      l.refusal = "a login it cannot read";
    });
    return false;
  }
  std::string refusal;
  bool refuse;
  {
    std::lock_guard l(hub_->mu);
    refuse = hub_->refuse_logins;
  }
  if (got.tds_version < 0x72000000u) {
    refusal = "TDS version " + Hex(got.tds_version) + " (the stand-in speaks 7.2 to 7.4)";
  }
  const char* failed = refuse         ? "logins refused by the script"
                       : !password_ok ? "the password is not the one of the options"
                                      : nullptr;
  hub_->EditLogin(number_, [&](Login& l) {
    Login keep = l;
    l = got;
    l.connection = keep.connection;
    l.encryption = keep.encryption;
    l.mars = keep.mars;
    l.refused = !refusal.empty() || failed != nullptr;
    l.refusal = !refusal.empty() ? refusal : failed != nullptr ? failed : "";
  });
  if (!refusal.empty()) {
    std::fprintf(stderr, "tdsfake: connection %d: %s\n", number_, refusal.c_str());
    return false;
  }
  Writer w;
  if (failed != nullptr) {
    internal::PutMessage(w, internal::kTokenError, 18456, 1, 14,
                         "Login failed for user '" + got.user + "'.");
    internal::PutDone(w, internal::kTokenDone, internal::kDoneError, 0);
    Send(w.str());
    return false;
  }
  packet_size_ = got.packet_size == 0 ? 4096 : std::clamp<std::size_t>(got.packet_size, 512, 32767);
  internal::PutEnvChange(w, internal::kEnvDatabase, got.database.empty() ? "master" : got.database,
                         "master");
  internal::PutEnvChangeBytes(w, internal::kEnvCollation,
                              std::string_view(reinterpret_cast<const char*>(internal::kCollation),
                                               sizeof internal::kCollation),
                              "");
  internal::PutEnvChange(w, internal::kEnvLanguage, "us_english", "");
  internal::PutLoginAck(w, std::min(got.tds_version, 0x74000004u));
  internal::PutEnvChange(w, internal::kEnvPacketSize, std::to_string(packet_size_),
                         std::to_string(packet_size_));
  internal::PutDone(w, internal::kTokenDone, 0, 0);
  return Send(w.str());
}

bool Conversation::Next() {
  Message m;
  if (!ReadMessage(fd_, &m)) return false;
  switch (m.type) {
    case internal::kPacketBatch:
      return Batch(m.payload);
    case internal::kPacketRpc:
      return Rpc(m.payload);
    case internal::kPacketTransaction:
      return Transaction(m.payload);
    case internal::kPacketAttention:
      // The answer had gone out whole; the client drops what it did not read.
      return Acknowledge();
    default:
      std::fprintf(stderr, "tdsfake: connection %d: packet type %d, which it does not speak\n",
                   number_, m.type);
      return false;
  }
}

bool Conversation::Batch(std::string_view payload) {
  Request r;
  r.connection = number_;
  r.kind = Kind::kBatch;
  if (!internal::ParseBatch(payload, &r.sql)) {
    std::fprintf(stderr, "tdsfake: connection %d: a batch it cannot read\n", number_);
    return false;
  }
  Answer a = hub_->Pick(r);
  hub_->Record(r);
  bool alive = true;
  if (!Hold(a, &alive)) return alive;
  Writer w;
  Steps(w, a, false, false);
  return Send(w.str());
}

bool Conversation::Rpc(std::string_view payload) {
  std::vector<internal::RpcCall> calls;
  std::string error;
  if (!internal::ParseRpc(payload, &calls, &error)) {
    std::fprintf(stderr, "tdsfake: connection %d: an RPC it cannot read: %s\n", number_,
                 error.c_str());
    return false;
  }
  Writer w;
  bool alive = true;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!Call(calls[i], i + 1 == calls.size(), w, &alive)) return alive;
  }
  return Send(w.str());
}

std::string TextOf(const Param& p) {
  const auto* s = std::get_if<std::string>(&p.value.data());
  return s != nullptr ? *s : std::string();
}

std::int32_t IntOf(const Param& p) {
  const auto* v = std::get_if<std::int64_t>(&p.value.data());
  return v != nullptr ? static_cast<std::int32_t>(*v) : 0;
}

bool Conversation::Call(internal::RpcCall& call, bool last, Writer& w, bool* alive) {
  Request r;
  r.connection = number_;
  r.kind = Kind::kRpc;
  r.proc = call.proc;
  auto& ps = call.params;
  auto args_from = [&](std::size_t first) {
    for (std::size_t i = first; i < ps.size(); ++i) r.args.push_back(std::move(ps[i]));
  };
  const std::uint16_t more = last ? 0 : internal::kDoneMore;
  enum class Shape { kExec, kPrepare, kPrepExec, kUnprepare } shape = Shape::kExec;
  std::optional<std::string> unknown_handle;
  if (r.proc == "sp_executesql" && !ps.empty()) {
    r.sql = TextOf(ps[0]);
    if (ps.size() > 1) r.declared = TextOf(ps[1]);
    args_from(2);
  } else if ((r.proc == "sp_prepare" || r.proc == "sp_prepexec") && ps.size() >= 3) {
    shape = r.proc == "sp_prepare" ? Shape::kPrepare : Shape::kPrepExec;
    r.declared = TextOf(ps[1]);
    r.sql = TextOf(ps[2]);
    if (shape == Shape::kPrepExec) args_from(3);
  } else if (r.proc == "sp_execute" && !ps.empty()) {
    r.handle = IntOf(ps[0]);
    auto it = handles_.find(r.handle);
    if (it != handles_.end()) {
      r.sql = it->second.sql;
      r.declared = it->second.declared;
    } else {
      unknown_handle =
          "Could not find prepared statement with handle " + std::to_string(r.handle) + ".";
    }
    args_from(1);
  } else if (r.proc == "sp_unprepare" && !ps.empty()) {
    shape = Shape::kUnprepare;
    r.handle = IntOf(ps[0]);
    auto it = handles_.find(r.handle);
    if (it != handles_.end()) {
      r.sql = it->second.sql;
      r.declared = it->second.declared;
      handles_.erase(it);
    }
  } else {
    args_from(0);
  }

  if (shape == Shape::kUnprepare) {
    hub_->Record(std::move(r));
    internal::PutReturnStatus(w, 0);
    internal::PutDone(w, internal::kTokenDoneProc, more, 0);
    return true;
  }
  if (unknown_handle) {
    hub_->Record(std::move(r));
    internal::PutMessage(w, internal::kTokenError, 8179, 4, 16, *unknown_handle);
    internal::PutReturnStatus(w, 1);
    internal::PutDone(w, internal::kTokenDoneProc, more | internal::kDoneError, 0);
    return true;
  }
  Answer a = hub_->Pick(r);
  const bool failed = HasError(a);
  if (shape == Shape::kPrepExec || (shape == Shape::kPrepare && !failed)) {
    r.handle = next_handle_++;
    handles_[r.handle] = {r.sql, r.declared};
  }
  const std::int32_t handle = r.handle;
  hub_->Record(std::move(r));
  if (!Hold(a, alive)) return false;
  if (shape == Shape::kPrepare) {
    // SQL Server compiles here: an error fails the prepare; a result
    // set's columns are the metadata asked for.
    for (const Step& s : a.steps()) {
      if (s.what == Step::What::kError || s.what == Step::What::kInfo) {
        internal::PutMessage(
            w, s.what == Step::What::kError ? internal::kTokenError : internal::kTokenInfo,
            s.number, s.state, s.cls, s.message);
      }
    }
    if (!failed) {
      auto rows = std::find_if(a.steps().begin(), a.steps().end(),
                               [](const Step& s) { return s.what == Step::What::kRows; });
      if (rows != a.steps().end()) internal::PutColMetadata(w, rows->columns);
    }
    internal::PutReturnStatus(w, failed ? 1 : 0);
    if (!failed) internal::PutReturnValueInt(w, 0, "", handle);
    internal::PutDone(w, internal::kTokenDoneProc, more | (failed ? internal::kDoneError : 0), 0);
    return true;
  }
  Steps(w, a, true, true);
  internal::PutReturnStatus(w, failed ? 1 : 0);
  if (shape == Shape::kPrepExec) internal::PutReturnValueInt(w, 0, "", handle);
  internal::PutDone(w, internal::kTokenDoneProc, more | (failed ? internal::kDoneError : 0), 0);
  return true;
}

bool Conversation::Transaction(std::string_view payload) {
  internal::TransactionAsk ask;
  if (!internal::ParseTransaction(payload, &ask)) {
    std::fprintf(stderr, "tdsfake: connection %d: a transaction request it cannot read\n", number_);
    return false;
  }
  Request r;
  r.connection = number_;
  r.kind = Kind::kTransaction;
  r.proc = ask.what;
  r.begins_next = ask.begins_next;
  hub_->Record(std::move(r));
  Writer w;
  if (ask.what == "begin") {
    tx_ = NextDescriptor();
    internal::PutEnvChangeBytes(w, internal::kEnvBeginTx, tx_, "");
  } else if (ask.what == "commit" || ask.what == "rollback") {
    if (!tx_.empty()) {
      internal::PutEnvChangeBytes(
          w, ask.what == "commit" ? internal::kEnvCommitTx : internal::kEnvRollbackTx, "", tx_);
      tx_.clear();
    }
    if (ask.begins_next) {
      tx_ = NextDescriptor();
      internal::PutEnvChangeBytes(w, internal::kEnvBeginTx, tx_, "");
    }
  } else {
    internal::PutMessage(w, internal::kTokenError, 3902, 1, 16,
                         "tdsfake: transaction " + ask.what + " is not spoken");
    internal::PutDone(w, internal::kTokenDone, internal::kDoneError, 0);
    return Send(w.str());
  }
  internal::PutDone(w, internal::kTokenDone, 0, 0);
  return Send(w.str());
}

}  // namespace

struct Server::Impl {
  Hub hub;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  struct Session {
    int fd = -1;  // closed under hub.mu, so Stop never shuts down a number reused since
    std::thread thread;
  };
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
    std::lock_guard l(hub.mu);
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
    while (!hub.stopping && c.Next()) {
    }
  }
  CloseSession(s);
}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->hub.opts = std::move(options);
  sockaddr_storage ss{};
  socklen_t len = 0;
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
  socklen_t got = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
  impl_->port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listen_fd = fd;
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (impl_->hub.stopping.exchange(true)) return;
  shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  close(impl_->listen_fd);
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
  return "Driver=" + DriverPath() + s.substr(s.find(';'));
}

std::string Server::DriverPath() {
  for (const char* pattern : {"/usr/lib/*/odbc/libtdsodbc.so", "/usr/lib/odbc/libtdsodbc.so",
                              "/usr/lib64/libtdsodbc.so", "/usr/local/lib/libtdsodbc.so"}) {
    glob_t g{};
    std::string found;
    if (glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    globfree(&g);
    if (!found.empty()) return found;
  }
  return "";
}

void Server::On(Predicate when, Answer answer, int times) {
  std::lock_guard l(impl_->hub.mu);
  impl_->hub.rules.push_back(Rule{std::move(when), std::move(answer), times, 0});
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
  return impl_->hub.cv.wait_for(l, timeout, [&] { return impl_->hub.requests.size() >= n; });
}

bool Server::WaitFor(const Predicate& seen, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->hub.mu);
  return impl_->hub.cv.wait_for(l, timeout, [&] {
    return std::any_of(impl_->hub.requests.begin(), impl_->hub.requests.end(), seen);
  });
}

int Server::Connections() const {
  std::lock_guard l(impl_->hub.mu);
  return impl_->hub.connections;
}

void Server::ClearRecords() {
  std::lock_guard l(impl_->hub.mu);
  impl_->hub.requests.clear();
  impl_->hub.logins.clear();
}

}  // namespace tdsfake
