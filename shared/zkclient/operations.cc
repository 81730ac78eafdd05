/*
 * Implements the blocking and callback-style calls of a ZooKeeper client. Each call on a node
 * checks its path, fills a Req with an encoded frame, and hands it with a decoder to Call or
 * CallAsync, which wrap the decoder in req.done and pass the request to Submit. Call waits for the
 * decoded result on a promise, while CallAsync queues it for the dispatch thread. Connect comes
 * first: it parses the server list and returns a client only once a session stands.
 */
#include <utility>  // before Asio: Boost 1.74 with g++ 12 in C++20 needs it first

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/zkclient/internal/client.h"
#include "shared/zkclient/zkclient.h"

namespace zkclient {

using internal::Ms;
using internal::Req;
using internal::Server;
using internal::WatchKind;
using wyrerr::Err;
using wyrerr::Result;

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool ValidPort(const std::string& p) {
  // Five digits at most keep std::stoi from overflowing; 99999 still gets that far and fails the
  // range test, as does 0.
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return false;
  int v = std::stoi(p);
  return v > 0 && v < 65536;
}

// Splits at commas into host and port, with 2181 when no port is given: "a, [::1]:2182" yields a
// with 2181 and ::1 with 2182. One bad entry rejects the whole list. A returned list is never
// empty, which AttemptTimeout needs because it divides by its size.
std::optional<std::vector<Server>> ParseServers(std::string_view list) {
  std::vector<Server> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string entry =
        Trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // Catches an empty list, "a,,b" and a trailing comma, where start equals the list's length and
    // substr yields nothing.
    if (entry.empty()) return std::nullopt;
    Server s;
    s.text = entry;
    // Brackets keep the colons of an IPv6 address apart from the one before the port; the host is
    // stored without them.
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) return std::nullopt;
      s.host = entry.substr(1, close - 1);
      std::string rest = entry.substr(close + 1);
      if (rest.empty()) {
        s.port = "2181";
      } else if (rest.front() == ':') {
        s.port = rest.substr(1);
      } else {
        return std::nullopt;
      }
    } else {
      size_t colon = entry.rfind(':');
      if (colon == std::string::npos) {
        s.host = entry;
        s.port = "2181";
      } else {
        s.host = entry.substr(0, colon);
        s.port = entry.substr(colon + 1);
      }
    }
    if (s.host.empty() || !ValidPort(s.port)) return std::nullopt;
    out.push_back(std::move(s));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// ---------- the calls' way to the I/O thread ----------

// Sends a request and waits for its answer, at most the call time-out.
template <class T, class Decode>
Result<T> Client::Impl::Call(Req req, Decode decode) {
  // Shared with done, because an answer can come after the caller timed out and left; the promise
  // must still exist then.
  auto prom = std::make_shared<std::promise<Result<T>>>();
  auto fut = prom->get_future();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  req.cancelled = cancelled;
  std::string path = req.path;
  // Decoding happens inside done because the Reader is only there for the length of this call.
  req.done = [prom, decode = std::move(decode), path](Code c, Reader& r, const std::string& why) {
    prom->set_value(decode(c, r, Detail(path, why)));
  };
  Submit(std::move(req));
  if (fut.wait_for(opt_.call_timeout) != std::future_status::ready) {
    // SendReq now drops the request if it is still unsent, and Frame arms no watch for it. A
    // request already sent can still take effect at the server.
    cancelled->store(true);
    return MakeError(Code::kOperationTimeout, "no answer within " + Ms(opt_.call_timeout) +
                                                  (path.empty() ? "" : ": " + path));
  }
  return fut.get();
}

template <class T, class Decode>
void Client::Impl::CallAsync(Req req, Decode decode, std::function<void(Result<T>)> user_done) {
  std::string path = req.path;
  req.cancelled = std::make_shared<std::atomic<bool>>(false);
  req.done = [dispatch = dispatch_, decode = std::move(decode), path,
              user_done = std::move(user_done)](Code c, Reader& r, const std::string& why) {
    // The result is decoded before the push, while the Reader still exists. user_done runs later
    // on the dispatch thread, so a blocking call in it does not hold up the thread that reads
    // replies.
    dispatch->Push([user_done, res = decode(c, r, Detail(path, why))]() mutable {
      user_done(std::move(res));
    });
  };
  Submit(std::move(req));
}

// ---------- public surface ----------

namespace {

Err ErrOf(Code c, const std::string& path) { return MakeError(c, path); }

// Stands in as the value of calls that yield only success or an error, so they can use Call<T>
// too.
struct Unit {};

// The checks of the reference clients: the server itself lets some bad
// paths through on reads.
bool ValidPath(std::string_view path, bool sequential) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return !sequential;
  if (path.back() == '/' && !sequential) return false;
  size_t start = 1;
  // With <=, a path ending in a slash still gets a last, empty segment: for "/a/", start becomes
  // 3, the path's length. Only a sequential create may have one, since the server appends its
  // counter there. An empty segment in the middle, as in "/a//b", is refused either way.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(start, end - start);
    bool last = end == path.size();
    if (seg.empty() && !(last && sequential)) return false;
    if (seg == "." || seg == "..") return false;
    for (char ch : seg) {
      if (ch == '\0') return false;
    }
    if (last) break;
    start = end + 1;
  }
  return true;
}

Err BadPath(const std::string& path) {
  return MakeError(Code::kBadArguments, "invalid path \"" + path + "\"");
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(Options options) {
  auto servers = ParseServers(options.servers);
  if (!servers)
    return MakeError(Code::kBadArguments, "invalid server list \"" + options.servers + "\"");
  // SendConnect casts this to int32_t for the wire, so more than 2147483647 ms must be stopped
  // here.
  if (options.session_timeout.count() <= 0 || options.session_timeout.count() > INT32_MAX) {
    return MakeError(Code::kBadArguments, "session time-out out of range");
  }
  auto impl = std::make_shared<Impl>(std::move(options), std::move(*servers));
  // Start blocks until a session is up or each server has failed once. On failure the I/O and
  // dispatch threads are already running, so Close has to end them before impl goes.
  if (Err err = impl->Start()) {
    impl->Close();
    return err;
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

void Client::Close() { impl_->Close(); }

int64_t Client::SessionId() const { return impl_->SessionId(); }

std::chrono::milliseconds Client::SessionTimeout() const { return impl_->SessionTimeout(); }

Err Client::AddAuth(std::string scheme, std::string cred) {
  Req r;
  r.is_auth = true;
  // Built before scheme and cred are moved into the request. They travel with it so that Frame can
  // remember them once the server accepts, for replay on later connections.
  r.frame = AuthFrame(scheme, cred);
  r.auth_scheme = std::move(scheme);
  r.auth_cred = std::move(cred);
  auto res =
      impl_->Call<Unit>(std::move(r), [](Code c, Reader&, const std::string& d) -> Result<Unit> {
        if (c != Code::kOk) return MakeError(c, d.empty() ? "addauth" : "addauth: " + d);
        return Unit{};
      });
  return res.err();
}

Result<std::string> Client::Create(std::string path, std::string data, const std::vector<Acl>& acl,
                                   int32_t flags) {
  if (!ValidPath(path, (flags & kSequential) != 0)) return BadPath(path);
  Req r;
  r.op = kOpCreate;
  // The 0 is a placeholder xid that SendReq patches when the request goes out. The frame must be
  // built before the next line moves path away.
  r.frame = CreateFrame(0, path, data, acl, flags);
  r.path = std::move(path);
  return impl_->Call<std::string>(
      std::move(r), [](Code c, Reader& rd, const std::string& p) -> Result<std::string> {
        if (c != Code::kOk) return ErrOf(c, p);
        // The name the server gave the node; for a sequential create it is the given path plus the
        // counter.
        std::string created = rd.String();
        if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
        return created;
      });
}

Result<std::optional<Stat>> Client::Exists(std::string path, Watcher watch) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpExists;
  r.frame = PathWatchFrame(0, kOpExists, path, static_cast<bool>(watch));
  r.path = std::move(path);
  r.watch_kind = WatchKind::kData;
  r.watcher = std::move(watch);
  return impl_->Call<std::optional<Stat>>(
      std::move(r), [](Code c, Reader& rd, const std::string& p) -> Result<std::optional<Stat>> {
        // A missing node is an answer here, not a failure, and gives an empty optional. Frame
        // still arms the watcher, which then fires when the node is created.
        if (c == Code::kNoNode) return std::optional<Stat>();
        if (c != Code::kOk) return ErrOf(c, p);
        Stat s = rd.ReadStat();
        if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
        return std::optional<Stat>(s);
      });
}

namespace {

Result<std::pair<std::string, Stat>> DecodeGet(Code c, Reader& rd, const std::string& p) {
  if (c != Code::kOk) return ErrOf(c, p);
  std::string data = rd.Buffer();
  Stat s = rd.ReadStat();
  if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
  return std::make_pair(std::move(data), s);
}

}  // namespace

Result<std::pair<std::string, Stat>> Client::Get(std::string path, Watcher watch) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpGetData;
  r.frame = PathWatchFrame(0, kOpGetData, path, static_cast<bool>(watch));
  r.path = std::move(path);
  r.watch_kind = WatchKind::kData;
  r.watcher = std::move(watch);
  return impl_->Call<std::pair<std::string, Stat>>(std::move(r), DecodeGet);
}

void Client::GetAsync(std::string path, GetDone done) {
  if (!ValidPath(path, false)) {
    // A bad path reaches the caller through done as well, so GetAsync has a single way to report
    // errors.
    impl_->Later([done = std::move(done), err = BadPath(path)] { done(err); });
    return;
  }
  Req r;
  r.op = kOpGetData;
  r.frame = PathWatchFrame(0, kOpGetData, path, false);
  r.path = std::move(path);
  impl_->CallAsync<std::pair<std::string, Stat>>(std::move(r), DecodeGet, std::move(done));
}

Result<std::vector<std::string>> Client::Children(std::string path, Watcher watch) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpGetChildren;
  r.frame = PathWatchFrame(0, kOpGetChildren, path, static_cast<bool>(watch));
  r.path = std::move(path);
  // Puts the watcher in the child table, so a data change does not fire it. A failed call, even
  // with kNoNode, arms nothing.
  r.watch_kind = WatchKind::kChild;
  r.watcher = std::move(watch);
  return impl_->Call<std::vector<std::string>>(
      std::move(r),
      [](Code c, Reader& rd, const std::string& p) -> Result<std::vector<std::string>> {
        if (c != Code::kOk) return ErrOf(c, p);
        auto names = rd.Strings();
        if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
        return names;
      });
}

Result<Stat> Client::Set(std::string path, std::string data, int32_t version) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpSetData;
  r.frame = SetDataFrame(0, path, data, version);
  r.path = std::move(path);
  return impl_->Call<Stat>(std::move(r),
                           [](Code c, Reader& rd, const std::string& p) -> Result<Stat> {
                             if (c != Code::kOk) return ErrOf(c, p);
                             Stat s = rd.ReadStat();
                             if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
                             return s;
                           });
}

Err Client::Delete(std::string path, int32_t version) {
  // ValidPath accepts "/" for the other calls, but the root cannot be deleted.
  if (!ValidPath(path, false) || path == "/") return BadPath(path);
  Req r;
  r.op = kOpDelete;
  r.frame = DeleteFrame(0, path, version);
  r.path = std::move(path);
  return impl_
      ->Call<Unit>(std::move(r),
                   [](Code c, Reader&, const std::string& p) -> Result<Unit> {
                     if (c != Code::kOk) return ErrOf(c, p);
                     return Unit{};
                   })
      .err();
}

}  // namespace zkclient
