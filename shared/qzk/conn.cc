// The store connection, its TLS settings, the generic node operations and
// the watched log level.

#include <utility>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "shared/qlog/qlog.h"
#include "shared/qzk/internal/ops.h"
#include "shared/qzk/qzk.h"
#include "shared/tlscipher/certfiles.h"
#include "shared/zkclient/zkclient.h"

namespace qzk {

using internal::checkNodeName;
using internal::createRaw;
using internal::initTLS;
using internal::nodeAcl;
using internal::openedConn;
using internal::qzkCreateNode;
using internal::qzkSanityCheck;
using internal::stepHook;

namespace {

using wyrerr::Err;
using wyrerr::New;

// Each failed attempt is followed by kOpenPause, so three failures cost nine seconds of pauses on
// top of the connect time. InitQZK holds the opening mutex throughout, and other threads that need
// a first connection wait just as long.
constexpr int kOpenAttempts = 3;
constexpr std::chrono::milliseconds kOpenPause{3000};
constexpr std::chrono::milliseconds kSessionTimeout{1000};
constexpr std::string_view kDefaultUser = "qoruser";

using StepHook = std::function<void(std::string_view, const std::string&)>;
using Pause = std::function<void(std::chrono::milliseconds)>;

// The watch of the loglevel node: the watcher (on the client's dispatch
// thread) only flags the event; the task does the reads and the sends.
struct WatchState {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the watcher and cleared by the task just before it reads. The flag stays set while
  // nobody waits, so an event that arrives before the task has started is not lost.
  bool fired = false;
  // Checked before fired, so a stop wins over an event that is still pending.
  bool stop = false;
  // Filled in after the first read succeeded and before the task starts, which is why the task may
  // use it without mu. The watcher does not touch it.
  std::shared_ptr<LevelQueue> queue;
};

struct State {
  std::mutex mu;  // everything below; never held across a store call
  // Null until InitQZK has connected, authenticated and created the base nodes. Callers work on a
  // copy of the pointer, so the client object stays alive for them even if a reset drops this one.
  std::shared_ptr<zkclient::Client> conn;
  std::vector<zkclient::Acl> acl;
  std::string prefix;
  std::string work_dir;
  std::string fallback_dir{tlscipher::kDefaultCertDir};
  Pause pause;
  StepHook hook;
  // A watch and its queue stay listed after their task has ended; only ResetForTest empties these
  // lists.
  std::vector<std::shared_ptr<WatchState>> watches;
  std::vector<std::shared_ptr<LevelQueue>> queues;
  std::vector<std::thread> threads;
};

// Lives for the whole process: the tasks it holds are never joined outside
// tests, and must not be destroyed while running at exit.
State& S() {
  static State* s = new State;
  return *s;
}

// Serialises openings only; the state lock is taken inside for short steps.
std::mutex& OpenMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<zkclient::Client> Conn() {
  std::lock_guard lock(S().mu);
  return S().conn;
}

std::string Prefix() {
  std::lock_guard lock(S().mu);
  return S().prefix;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The certificate files, each resolved by itself against the configured
// folders.
tlscipher::ClientCertFiles CertFiles() {
  // The folders are copied under the lock and the files are resolved after it is released, so a
  // slow lookup does not hold up other users of the state.
  tlscipher::CertDirs dirs;
  {
    std::lock_guard lock(S().mu);
    dirs.work_dir = S().work_dir;
    dirs.fallback_dir = S().fallback_dir;
  }
  return tlscipher::ResolveClientCertFiles(dirs);
}

void WatchLoop(std::shared_ptr<zkclient::Client> conn, std::string path,
               std::shared_ptr<WatchState> w);

// The closure shares ownership of the WatchState, so an event that comes late still finds valid
// memory after the lists in State were emptied.
zkclient::Watcher MakeWatcher(const std::shared_ptr<WatchState>& w) {
  return [w](const zkclient::WatchEvent&) {
    {
      std::lock_guard lock(w->mu);
      w->fired = true;
    }
    w->cv.notify_all();
  };
}

std::atomic<int> g_active_watches{0};

// A store watch fires once, so each round reads the node again with a new watcher attached.
// Changes made while a Send is blocked merge into one later read: if "info" and then "debug" are
// written meanwhile, only "debug" is delivered next. The task ends on stop, on a failed read or
// when the queue is closed.
void WatchLoop(std::shared_ptr<zkclient::Client> conn, std::string path,
               std::shared_ptr<WatchState> w) {
  struct Count {  // counted up by the starter, so no test sees 0 early
    ~Count() { --g_active_watches; }
  } count;
  for (;;) {
    {
      std::unique_lock lock(w->mu);
      w->cv.wait(lock, [&] { return w->fired || w->stop; });
      if (w->stop) return;
      // Must be cleared before the Get. An event from the new watcher can arrive while Get is
      // still returning, and clearing afterwards would wipe it out and leave a change unread.
      w->fired = false;
    }
    auto r = conn->Get(path, MakeWatcher(w));
    if (!r.ok()) return;  // the level in force stays for good
    // Blocks until the receiver has taken the text, so at most one level per watch is in transit.
    if (!w->queue->Send(std::move(r->first))) return;
  }
}

// The body may run before its thread is listed, so it must not count on finding itself there. The
// thread has to be moved into the list because destroying a joinable std::thread terminates the
// process.
void StartThread(std::function<void()> body) {
  std::thread t(std::move(body));
  std::lock_guard lock(S().mu);
  S().threads.push_back(std::move(t));
}

}  // namespace

// ---- level queue ----

bool LevelQueue::Send(std::string text) {
  // A hand-over, not a buffer: the call first waits for the single slot to be free, then waits
  // until a receiver has emptied it. True means this very text was taken.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
  if (closed_) return false;
  slot_ = std::move(text);
  // Ids follow the order in which texts enter the slot, so taken_ reaching the id proves delivery.
  // The third text gets id 3 and its sender returns once taken_ is 3, even if a fourth text
  // already fills the slot.
  uint64_t id = ++sent_;
  // Senders and receivers wait on the same condition variable under different conditions, so
  // waking just one could wake the wrong one.
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= id || closed_; });
  // Compared again because a close also ends the wait. A text taken before the close still counts
  // as delivered.
  return taken_ >= id;
}

std::optional<std::string> LevelQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  if (closed_) return std::nullopt;  // its sender was told it was not taken
  std::string text = std::move(*slot_);
  // Moving out of the string leaves the optional engaged, so without the reset the slot would look
  // full and the next Send would wait.
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return text;
}

// A text still in the slot is given up: its sender gets false and the receiver gets nullopt.
// Closing twice does no harm, and nothing opens the queue again.
void LevelQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool LevelQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- paths ----

std::string ConfigPath() { return Prefix() + "/quellmarsh/qor/config"; }
std::string AgentConfigPath() { return ConfigPath() + "/agentconfig"; }
std::string DuvidedorPath() { return ConfigPath() + "/duvidedor"; }

// ---- helpers shared inside the package ----
namespace internal {

std::vector<zkclient::Acl> nodeAcl() {
  std::lock_guard lock(S().mu);
  return S().acl;
}

// The hook is copied and then run without the lock, so it may itself call store operations, which
// take the same non-recursive mutex.
void stepHook(std::string_view step, const std::string& path) {
  StepHook hook;
  {
    std::lock_guard lock(S().mu);
    hook = S().hook;
  }
  if (hook) hook(step, path);
}

// Names become the last part of a node path, so a "/" would address a different level of the tree.
// The name "a/b" for field "agent name" is refused with a message that quotes it; a name with a
// NUL is refused without being shown.
Err checkNodeName(std::string_view field, std::string_view name) {
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    std::string shown = name.find('\0') == std::string_view::npos ? " \"" + std::string(name) + "\""
                                                                  : std::string();
    return New(wyrerr::ErrInvalidInput,
               "Invalid " + std::string(field) + shown +
                   ": must not be \".\" or \"..\", nor contain \"/\" or NUL");
  }
  return nullptr;
}

// Opens the connection on first use. The second look can still find nothing, because a reset may
// run between InitQZK returning and the pointer being copied.
wyrerr::Result<std::shared_ptr<zkclient::Client>> openedConn() {
  if (auto c = Conn()) return c;
  if (Err e = InitQZK()) return e;
  if (auto c = Conn()) return c;
  return wyrerr::Plain("configuration store connection closed");
}

// Returns the client's own error without wrapping it, so callers can tell kNodeExists from real
// failures through CodeOf.
Err createRaw(const std::string& path, std::string data) {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  return (*c)->Create(path, std::move(data), nodeAcl(), zkclient::kPersistent).err();
}

// Leaves an existing node and its data alone; the data given here is only a starting value. Losing
// the race to another creator also counts as success.
Err initzNode(const std::string& path, std::string data) {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) return ex.err();
  if (ex->has_value()) return nullptr;
  Err e = (*c)->Create(path, std::move(data), nodeAcl(), zkclient::kPersistent).err();
  if (zkclient::CodeOf(e) == zkclient::Code::kNodeExists) return nullptr;
  return e;
}

// ---- TLS ----

wyrerr::Result<std::shared_ptr<SSL_CTX>> initTLS() {
  // A trust store without certificates is no error of its own: the
  // handshake then refuses the server.
  auto ctx = tlscipher::NewClientContext(CertFiles(), {.require_ca = false});
  if (!ctx.ok()) return ctx.err();
  return std::shared_ptr<SSL_CTX>(std::move(*ctx));
}

}  // namespace internal

// ---- opening ----

Err InitQZK() {
  std::lock_guard open(OpenMu());
  // Looked up again under the opening mutex: a thread that waited here while another one opened
  // finds that connection instead of making a second.
  if (Conn()) return nullptr;

  std::string servers = Env("ZK_URI");
  if (servers.empty()) return New(wyrerr::ErrConfigReadFailed, "Invalid ZK details");
  std::string user = Env("ZK_DIGEST_USER");
  if (user.empty()) user = kDefaultUser;
  std::string password = Env("ZK_DIGEST_PASSWORD");
  if (password.empty()) {
    return New(wyrerr::ErrConfigReadFailed,
               "No configuration store password: set ZK_DIGEST_PASSWORD");
  }

  zkclient::Options options;
  options.servers = servers;  // entries are passed on as they are
  options.session_timeout = kSessionTimeout;
  // The certificate files are resolved when the client calls this, not while the options are
  // filled in, and a failure there comes back as an error of the connect.
  options.tls = [] { return initTLS(); };

  Pause pause;
  {
    std::lock_guard lock(S().mu);
    pause = S().pause;
  }
  std::shared_ptr<zkclient::Client> conn;
  Err last;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto r = zkclient::Client::Connect(options);
    if (r.ok()) {
      conn = std::move(*r);
      break;
    }
    last = r.err();
    if (pause) {
      pause(kOpenPause);
    } else {
      std::this_thread::sleep_for(kOpenPause);
    }
  }
  if (!conn) return last;

  auto fail = [&](Err e) {
    conn->Close();
    return e;
  };
  // Has to come before the node calls below: the nodes are created with an access list for this
  // digest identity, and the session must hold it to work on them.
  if (Err e = conn->AddAuth("digest", user + ":" + password)) return fail(e);

  std::vector<zkclient::Acl> acl{zkclient::DigestAcl(user, password)};
  std::string prefix = Prefix();
  std::vector<std::pair<std::string, std::string>> base;
  // Collects each ancestor of the prefix, outermost first. For "/a/b" the slash at 2 gives "/a",
  // then npos gives the whole "/a/b" and ends the loop. An empty prefix adds nothing.
  for (size_t pos = prefix.find('/', 1); !prefix.empty(); pos = prefix.find('/', pos + 1)) {
    base.emplace_back(prefix.substr(0, pos), "");
    if (pos == std::string::npos) break;
  }
  std::string config = prefix + "/quellmarsh/qor/config";
  // Parents stand before their children, since the store refuses to create a node under a missing
  // parent.
  base.insert(base.end(), {{prefix + "/quellmarsh", ""},
                           {prefix + "/quellmarsh/qor", ""},
                           {config, ""},
                           {config + "/loglevel", "error"},
                           {config + "/recovery", ""},
                           {config + "/mediavolume", ""},
                           {config + "/mediavolume/mediavolpath", ""},
                           {config + "/mediavolume/servername", ""}});
  // Works on the local conn, as openedConn would see no published connection, call InitQZK again
  // and block on the opening mutex this thread already holds.
  for (auto& [path, data] : base) {
    auto ex = conn->Exists(path);
    if (!ex.ok()) return fail(ex.err());
    if (ex->has_value()) continue;
    Err e = conn->Create(path, data, acl, zkclient::kPersistent).err();
    if (e && zkclient::CodeOf(e) != zkclient::Code::kNodeExists) return fail(e);
  }

  // Published last and in one locked step, so whoever sees the connection also sees its access
  // list and can rely on the base nodes.
  std::lock_guard lock(S().mu);
  S().acl = std::move(acl);
  S().conn = std::move(conn);
  return nullptr;
}

// ---- generic operations on .../agentconfig ----

namespace internal {

Err qzkCreateNode(const std::string& path, std::string data) {
  if (Err e = createRaw(path, std::move(data))) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while creating object " + path, e);
  }
  return nullptr;
}

Err qzkSanityCheck() {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string path = AgentConfigPath();
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) {
    return New(wyrerr::ErrCreateFailed, "Error while creating root agent config object", ex.err());
  }
  if (ex->has_value()) return nullptr;
  // Created with createRaw because the code must be told apart first: a node made by someone else
  // since the check is as good as our own.
  Err e = createRaw(path, "");
  if (!e || zkclient::CodeOf(e) == zkclient::Code::kNodeExists) return nullptr;
  return New(wyrerr::ErrCreateFailed, "Error while creating root agent config object",
             New(wyrerr::ErrConfigWriteFailed, "Error while creating object " + path, e));
}

wyrerr::Result<Found<std::string>> qzkGetConfig(std::string_view name) {
  if (Err e = checkNodeName("agent name", name)) return e;
  if (Err e = qzkSanityCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string n(name);
  const std::string path = AgentConfigPath() + "/" + n;
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) {
    return New(wyrerr::ErrConfigReadFailed, "Error while checking object " + n, ex.err());
  }
  // The found flag separates a missing node from one with empty data, which returns an empty
  // string with found set to true.
  if (!ex->has_value()) return Found<std::string>{};
  auto r = (*c)->Get(path);
  if (!r.ok()) {
    // Gone since the check: the same as never there.
    if (zkclient::CodeOf(r.err()) == zkclient::Code::kNoNode) return Found<std::string>{};
    return New(wyrerr::ErrConfigReadFailed, "Error while reading object " + n, r.err());
  }
  return Found<std::string>{std::move(r->first), true};
}

Err qzkSetConfig(std::string_view name, std::string data) {
  if (Err e = checkNodeName("agent name", name)) return e;
  if (Err e = qzkSanityCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string n(name);
  const std::string path = AgentConfigPath() + "/" + n;
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while checking object " + n, ex.err());
  }
  stepHook("checked", path);
  Err e;
  if (ex->has_value()) {
    // The version comes from the check above, so a write by someone else in between makes this
    // fail rather than be overwritten. There is no retry; the caller gets the error.
    e = (*c)->Set(path, std::move(data), (*ex)->version).err();
  } else {
    e = qzkCreateNode(path, std::move(data));
  }
  if (e) return New(wyrerr::ErrConfigWriteFailed, "Error while writing object " + n, e);
  return nullptr;
}

Err qzkDeleteConfig(std::string_view name) {
  if (Err e = checkNodeName("agent name", name)) return e;
  if (Err e = qzkSanityCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string n(name);
  const std::string path = AgentConfigPath() + "/" + n;
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while checking object " + n, ex.err());
  }
  // Deleting what is not there succeeds, so a delete can be repeated.
  if (!ex->has_value()) return nullptr;
  stepHook("checked", path);
  if (Err e = (*c)->Delete(path, (*ex)->version)) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while deleting/updating object " + n, e);
  }
  return nullptr;
}

}  // namespace internal

wyrerr::Result<std::vector<std::string>> TListChildrens(const std::string& path) {
  if (Err e = qzkSanityCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while checking object " + path, ex.err());
  }
  // A missing node and a node without children both give an empty list.
  if (!ex->has_value()) return std::vector<std::string>{};
  auto r = (*c)->Children(path);
  if (!r.ok()) {
    if (zkclient::CodeOf(r.err()) == zkclient::Code::kNoNode) return std::vector<std::string>{};
    return New(wyrerr::ErrConfigWriteFailed, "Error while listing childrens " + path, r.err());
  }
  stepHook("listed", path);
  return std::move(*r);
}

// ---- log level ----

wyrerr::Result<LevelWatch> GetLogLevelW() {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string path = ConfigPath() + "/loglevel";
  auto w = std::make_shared<WatchState>();
  // Reading the level and setting the watch are one call, so no change can slip in between the
  // returned level and the first event.
  auto r = (*c)->Get(path, MakeWatcher(w));
  if (!r.ok()) return r.err();
  w->queue = std::make_shared<LevelQueue>();
  {
    std::lock_guard lock(S().mu);
    S().watches.push_back(w);
    S().queues.push_back(w->queue);
  }
  // Counted before the thread starts; the task counts itself down when it leaves.
  ++g_active_watches;
  StartThread([conn = *c, path, w] { WatchLoop(conn, path, w); });
  return LevelWatch{std::move(r->first), w->queue};
}

void InstallLogLevelSource() {
  qlog::SetLevelSource([]() -> wyrerr::Result<std::string> {
    auto watch = GetLogLevelW();
    if (!watch.ok()) return watch.err();
    // The source has to return the first level, so later ones are received on a thread of their
    // own. It ends when the queue is closed.
    StartThread([queue = watch->queue] {
      while (auto text = queue->Receive()) {
        // The set-up applies the first text after this source returns;
        // a later text must not be overtaken by it.
        while (!qlog::IsReady() && !queue->Closed()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (queue->Closed()) return;
        // An unknown name has set level error and said so.
        (void)qlog::SetLogLevel(*text);
      }
    });
    return std::move(watch->level);
  });
}

// ---- settings ----

void SetRootPrefix(std::string prefix) {
  // The prefix is put in front of paths as it stands: "/a" gives "/a/quellmarsh/qor/config". Set
  // it before the first store operation, because InitQZK creates the base nodes once per
  // connection, under the prefix it finds then.
  std::lock_guard lock(S().mu);
  S().prefix = std::move(prefix);
}

// ---- test hooks ----

void SetPauseForTest(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lock(S().mu);
  S().pause = std::move(pause);
}

void SetCertDirsForTest(std::string work_dir, std::string fallback_dir) {
  std::lock_guard lock(S().mu);
  S().work_dir = std::move(work_dir);
  S().fallback_dir = fallback_dir.empty() ? std::string(tlscipher::kDefaultCertDir) : fallback_dir;
}

void SetStepHookForTest(std::function<void(std::string_view, const std::string&)> hook) {
  std::lock_guard lock(S().mu);
  S().hook = std::move(hook);
}

int ActiveLevelWatchesForTest() { return g_active_watches.load(); }

void ResetForTest() {
  // Keeps new openings out until the reset is done. The tasks joined below must therefore not open
  // a connection; WatchLoop uses the client it was given.
  std::lock_guard open(OpenMu());
  std::shared_ptr<zkclient::Client> conn;
  std::vector<std::shared_ptr<WatchState>> watches;
  std::vector<std::shared_ptr<LevelQueue>> queues;
  std::vector<std::thread> threads;
  {
    // Everything is moved out under the lock and shut down after it, so neither the close nor the
    // joins run with the state locked.
    std::lock_guard lock(S().mu);
    conn = std::move(S().conn);
    S().conn = nullptr;
    S().acl.clear();
    watches.swap(S().watches);
    queues.swap(S().queues);
    threads.swap(S().threads);
    S().prefix.clear();
    S().work_dir.clear();
    S().fallback_dir = std::string(tlscipher::kDefaultCertDir);
    S().pause = nullptr;
    S().hook = nullptr;
  }
  if (conn) conn->Close();
  for (auto& w : watches) {
    {
      std::lock_guard lock(w->mu);
      w->stop = true;
    }
    w->cv.notify_all();
  }
  // Both wake-ups are needed before the joins: stop ends a task waiting for an event, while
  // closing the queue ends one blocked in Send and a receiver waiting for text.
  for (auto& q : queues) q->Close();
  for (auto& t : threads) t.join();
}

}  // namespace qzk
