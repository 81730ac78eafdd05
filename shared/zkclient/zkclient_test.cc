/*
 * Exercises the client against a live local ZooKeeper, running the ZkTest cases over plain TCP and
 * over TLS. SetUp skips a case when no server environment can be loaded; otherwise it opens an
 * authenticated client and creates a base node, under which the cases put their own nodes and
 * which TearDown removes with its subtree. Watch events reach a test through Events, filled by the
 * watchers and waited on with a time bound. Lost connections and expired sessions are provoked by
 * cutting a proxy or restarting the server, and Eventually repeats calls while the client
 * reconnects.
 */
#include "shared/zkclient/zkclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "shared/zkclient/testing.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace zkclient {
namespace {

using namespace std::chrono_literals;
using test::ZkEnv;

// Collects watch events; waits for them with a bound. The watchers share
// its state, so a client that outlives a failed test can still fire them.
class Events {
 public:
  // Captures the shared state, not this. Watchers taken from one Events append to the same list,
  // so their events add up in Count.
  Watcher Watch() {
    return [s = s_](const WatchEvent& e) {
      std::lock_guard l(s->mu);
      s->events.push_back(e);
      s->cv.notify_all();
    };
  }
  // True once at least n events have arrived since construction, including those that came before
  // the call. Nothing is consumed, so waiting for a second event takes n = 2. False when the bound
  // passes first.
  bool WaitFor(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, bound, [&] { return s_->events.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can index it while watchers still append.
  std::vector<WatchEvent> Get() {
    std::lock_guard l(s_->mu);
    return s_->events;
  }
  size_t Count() { return Get().size(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WatchEvent> events;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The first call after a dropped connection may still meet the old one;
// the client must have recovered within a few seconds.
template <class F>
auto Eventually(F call) {
  auto res = call();
  // Retries only kConnectionLoss, up to 50 times at 100 ms, so about 5 s plus the time of the
  // calls. Success or any other error is returned at once, which keeps a wrong code from being
  // hidden by a retry.
  for (int i = 0; i < 50 && !res.ok() && CodeOf(res.err()) == Code::kConnectionLoss; ++i) {
    std::this_thread::sleep_for(100ms);
    res = call();
  }
  return res;
}

// The parameter picks the transport: true for TLS, false for plain TCP.
class ZkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    auto env = test::LoadZkEnv(&why);
    if (!env) GTEST_SKIP() << why;
    env_ = *env;
    client_ = Open(true);
    ASSERT_TRUE(client_);
    static std::atomic<int> n{0};
    // The process id keeps test processes running at the same time apart, the counter keeps the
    // cases within one process apart: process 4711 makes /zkclient-test-4711-0, then -1.
    base_ = "/zkclient-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    auto made = client_->Create(base_, "", Private());
    ASSERT_THAT(made, wyrtest::IsOk());
  }

  void TearDown() override {
    // Also runs after a skipped or failed SetUp, when client_ may be null. A case that replaces
    // client_ must leave one authenticated as the test user here, or the private nodes stay
    // behind.
    if (client_) RemoveTree(*client_, base_);
  }

  // A digest ACL for the test user: every node below base_ is private.
  std::vector<Acl> Private() const { return {DigestAcl(env_.user, env_.password)}; }

  // Zero takes the environment's port for the transport. The proxy cases pass their own port,
  // while TLS still follows the parameter.
  Options Opts(int port_override = 0) const {
    Options o;
    bool tls = GetParam();
    int port = port_override ? port_override : (tls ? env_.tls_port : env_.plain_port);
    o.servers = "127.0.0.1:" + std::to_string(port);  // the certificate's IP name
    o.session_timeout = 4000ms;
    o.call_timeout = 10s;
    if (tls) o.tls = test::TlsFromFiles(env_.ca, env_.cert, env_.key);
    return o;
  }

  std::unique_ptr<Client> Open(bool auth, Options o) const {
    auto c = Client::Connect(std::move(o));
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this function has one
    // to return. Callers have to check for null.
    EXPECT_THAT(c, wyrtest::IsOk());
    if (!c.ok()) return nullptr;
    if (auth) {
      auto err = (*c)->AddAuth("digest", env_.user + ":" + env_.password);
      EXPECT_THAT(err, wyrtest::IsOk());
    }
    return std::move(*c);
  }
  std::unique_ptr<Client> Open(bool auth) const { return Open(auth, Opts()); }

  // Works depth first, since ZooKeeper refuses to delete a node that has children: /a/x goes
  // before /a. When the children cannot be listed, the delete is still tried.
  static void RemoveTree(Client& c, const std::string& path) {
    auto kids = c.Children(path);
    if (kids.ok()) {
      for (const auto& k : *kids) RemoveTree(c, path + "/" + k);
    }
    (void)c.Delete(path, -1);  // clean-up: a node gone already is fine
  }

  ZkEnv env_;
  std::unique_ptr<Client> client_;
  std::string base_;
};

TEST_P(ZkTest, EveryOperation) {
  Client& c = *client_;
  std::string a = base_ + "/a";
  auto created = c.Create(a, "hello", Private());
  ASSERT_THAT(created, wyrtest::IsOk());
  EXPECT_EQ(*created, a);

  auto got = c.Get(a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, "hello");
  // A new node starts at data version 0, "hello" is 5 bytes long, and an owner of 0 marks a node
  // that is not ephemeral.
  EXPECT_EQ(got->second.version, 0);
  EXPECT_EQ(got->second.data_length, 5);
  EXPECT_EQ(got->second.ephemeral_owner, 0);

  auto st = c.Exists(a);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  // The outer * opens the optional, the inner one the Result. The whole Stat must match because
  // nothing touched the node between the two calls.
  EXPECT_EQ(**st, got->second);
  auto missing = c.Exists(base_ + "/none");
  // A missing node is a successful answer without a value here, whereas Get reports kNoNode for
  // it.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(c.Create(a + "/x", "", Private()).ok());
  ASSERT_TRUE(c.Create(a + "/y", "", Private()).ok());
  auto kids = c.Children(a);
  ASSERT_TRUE(kids.ok());
  // The server promises no order for children, so the names are sorted before comparing.
  std::sort(kids->begin(), kids->end());
  EXPECT_EQ(*kids, (std::vector<std::string>{"x", "y"}));
  auto leaf = c.Children(a + "/x");
  ASSERT_TRUE(leaf.ok());
  EXPECT_TRUE(leaf->empty());

  auto seq = c.Create(a + "/s-", "", Private(), kSequential);
  ASSERT_TRUE(seq.ok());
  // The server appends a ten-digit, zero-padded counter, as in s-0000000002.
  EXPECT_EQ(seq->size(), (a + "/s-").size() + 10) << *seq;
  auto eph = c.Create(a + "/e", "", Private(), kEphemeral);
  ASSERT_TRUE(eph.ok());
  EXPECT_EQ((*c.Exists(a + "/e"))->ephemeral_owner, c.SessionId());

  // Large data crosses many reads and TLS records.
  std::string big(900 * 1024, 'z');
  // 900 KiB is 921,600 bytes, just under the server's default limit of about 1 MiB, which the
  // oversized write in ErrorCodes goes past.
  ASSERT_TRUE(c.Set(a + "/x", big, -1).ok());
  auto big_back = c.Get(a + "/x");
  ASSERT_TRUE(big_back.ok());
  EXPECT_EQ(big_back->first, big);

  c.Close();
  // A closed client still answers calls, with kClosing, instead of connecting again.
  EXPECT_EQ(CodeOf(c.Get(a).err()), Code::kClosing);
  // The assignment destroys the closed client that c refers to, so from here on only client_ may
  // be used.
  client_ = Open(true);
  EXPECT_FALSE((*client_->Exists(a + "/e")).has_value()) << "ephemeral outlived its session";
}

TEST_P(ZkTest, ErrorCodes) {
  Client& c = *client_;
  std::string a = base_ + "/a";
  ASSERT_TRUE(c.Create(a, "v0", Private()).ok());
  ASSERT_TRUE(c.Create(a + "/kid", "", Private()).ok());
  ASSERT_TRUE(c.Create(base_ + "/eph", "", Private(), kEphemeral).ok());
  // The calls in the table run from top to bottom while the array is initialised, before the loop
  // checks any of them. Each is expected to fail and so to change nothing, which leaves a at
  // version 0 for the versioned writes further down.
  struct Case {
    const char* name;
    wyrerr::Err err;
    Code want;
  } cases[] = {
      {"create existing", c.Create(a, "", Private()).err(), Code::kNodeExists},
      {"create without parent", c.Create(base_ + "/no/such", "", Private()).err(), Code::kNoNode},
      {"create under ephemeral", c.Create(base_ + "/eph/x", "", Private()).err(),
       Code::kNoChildrenForEphemerals},
      {"create with empty acl", c.Create(base_ + "/noacl", "", {}).err(), Code::kInvalidAcl},
      {"get missing", c.Get(base_ + "/none").err(), Code::kNoNode},
      {"children missing", c.Children(base_ + "/none").err(), Code::kNoNode},
      {"set stale version", c.Set(a, "v1", 5).err(), Code::kBadVersion},
      {"set missing", c.Set(base_ + "/none", "", -1).err(), Code::kNoNode},
      {"delete stale version", c.Delete(a + "/kid", 3), Code::kBadVersion},
      {"delete with children", c.Delete(a, -1), Code::kNotEmpty},
      {"delete missing", c.Delete(base_ + "/none", -1), Code::kNoNode},
      {"relative path", c.Get("relative").err(), Code::kBadArguments},
      {"trailing slash", c.Get(a + "/").err(), Code::kBadArguments},
      {"empty segment", c.Exists(base_ + "//a").err(), Code::kBadArguments},
      {"dot segment", c.Set(base_ + "/./a", "", -1).err(), Code::kBadArguments},
      {"create relative", c.Create("a", "", Private()).err(), Code::kBadArguments},
      {"data over the server's limit", c.Set(a, std::string(1 << 20, 'x'), -1).err(),
       Code::kBadArguments},
  };
  for (const auto& tc : cases) {
    // A null error means the call succeeded, so it is tested before its text is read.
    EXPECT_EQ(CodeOf(tc.err), tc.want) << tc.name << ": " << (tc.err ? tc.err->Error() : "ok");
  }
  auto err = c.Get(base_ + "/none").err();
  EXPECT_EQ(err->Error(), "zk: node does not exist: " + base_ + "/none");

  // Versioned writes: each success moves the version on by one.
  auto s1 = c.Set(a, "v1", 0);
  ASSERT_TRUE(s1.ok());
  // Traced through: the write against version 0 gives 1, the next one against 0 is stale and
  // changes nothing, and the write with -1 gives 2 although the text is the same.
  EXPECT_EQ(s1->version, 1);
  EXPECT_EQ(CodeOf(c.Set(a, "v2", 0).err()), Code::kBadVersion);
  auto s2 = c.Set(a, "v1", -1);
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(s2->version, 2);
  // The child goes first, since a cannot be deleted while it has one. It was never written, so its
  // version is still 0, and removing it does not move the data version of a, which stays at 2.
  EXPECT_EQ(c.Delete(a + "/kid", 0), nullptr);
  EXPECT_EQ(CodeOf(c.Delete(a, 1)), Code::kBadVersion);
  EXPECT_EQ(c.Delete(a, 2), nullptr);
}

TEST_P(ZkTest, DigestAclRefusesOtherSessions) {
  std::string p = base_ + "/private";
  ASSERT_TRUE(client_->Create(p, "secret", Private()).ok());
  auto anon = Open(false);
  ASSERT_TRUE(anon);
  auto wrong = Open(false);
  // Adding a wrong password succeeds: the digest scheme only derives an identity from what it is
  // given, and the refusal comes later, when that identity matches no ACL entry.
  ASSERT_EQ(wrong->AddAuth("digest", env_.user + ":not-the-password"), nullptr);
  for (Client* other : {anon.get(), wrong.get()}) {
    EXPECT_EQ(CodeOf(other->Get(p).err()), Code::kNoAuth);
    EXPECT_EQ(CodeOf(other->Set(p, "x", -1).err()), Code::kNoAuth);
    EXPECT_EQ(CodeOf(other->Children(p).err()), Code::kNoAuth);
    EXPECT_EQ(CodeOf(other->Create(p + "/k", "", Private()).err()), Code::kNoAuth);
    EXPECT_EQ(CodeOf(other->Delete(p, -1)), Code::kNoAuth);  // checked on the parent
    EXPECT_TRUE(other->Exists(p).ok());                      // exists is not ACL-checked
  }
  // The refused writes and deletes above left the node as it was.
  EXPECT_EQ(client_->Get(p)->first, "secret");
  // An unknown scheme is refused and the connection is dropped; the client
  // reconnects and carries on.
  auto bad = Open(false);
  EXPECT_EQ(CodeOf(bad->AddAuth("nosuchscheme", "x")), Code::kAuthFailed);
  auto after = Eventually([&] { return bad->Exists(p); });
  EXPECT_THAT(after, wyrtest::IsOk());
}

TEST_P(ZkTest, WatchesFireOnceOnChangeSameTextAndDelete) {
  Client& c = *client_;
  // Changes come from a second session, so the events cannot be a by-product of the watching
  // client's own writes.
  auto writer = Open(true);
  std::string p = base_ + "/w";
  ASSERT_TRUE(c.Create(p, "same", Private()).ok());

  Events data;
  ASSERT_TRUE(c.Get(p, data.Watch()).ok());
  ASSERT_TRUE(writer->Set(p, "same", -1).ok());  // the same text is a change too
  ASSERT_TRUE(data.WaitFor(1));
  ASSERT_TRUE(writer->Set(p, "other", -1).ok());  // one-shot: no second event
  // ZooKeeper sends a watch event ahead of the reply to a read that shows the change, so a second
  // event would have reached the client by now. The sleep gives the dispatch thread time to
  // deliver it.
  ASSERT_TRUE(c.Get(p).ok());
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(data.Count(), 1u);
  EXPECT_EQ(data.Get()[0].type, EventType::kNodeDataChanged);
  EXPECT_EQ(data.Get()[0].path, p);
  EXPECT_EQ(data.Get()[0].err, Code::kOk);

  Events del, exists_del, kids, created;
  // One delete has to fire three watches: those set by get and exists on the node itself, and the
  // child watch on its parent, which reports the parent's path.
  ASSERT_TRUE(c.Get(p, del.Watch()).ok());
  ASSERT_TRUE(c.Exists(p, exists_del.Watch()).ok());
  ASSERT_TRUE(c.Children(base_, kids.Watch()).ok());
  ASSERT_EQ(writer->Delete(p, -1), nullptr);
  ASSERT_TRUE(del.WaitFor(1));
  ASSERT_TRUE(exists_del.WaitFor(1));
  ASSERT_TRUE(kids.WaitFor(1));
  EXPECT_EQ(del.Get()[0].type, EventType::kNodeDeleted);
  EXPECT_EQ(exists_del.Get()[0].type, EventType::kNodeDeleted);
  EXPECT_EQ(kids.Get()[0].type, EventType::kNodeChildrenChanged);
  EXPECT_EQ(kids.Get()[0].path, base_);

  // Exists on a missing node arms a watch for its creation, which get and children cannot do.
  auto absent = c.Exists(p, created.Watch());
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(writer->Create(p, "", Private()).ok());
  ASSERT_TRUE(created.WaitFor(1));
  EXPECT_EQ(created.Get()[0].type, EventType::kNodeCreated);

  // A watch on a node that does not exist is not left behind by get.
  Events never;
  EXPECT_EQ(CodeOf(c.Get(base_ + "/none", never.Watch()).err()), Code::kNoNode);
  ASSERT_TRUE(writer->Create(base_ + "/none", "", Private()).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(never.Count(), 0u);
}

// A callback may call the client: user code never runs on the I/O thread.
TEST_P(ZkTest, CallbackMayCallTheClient) {
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  // Declared after what its callbacks touch, so it closes before they go.
  auto own = Open(true);
  Client& c = *own;
  std::string p = base_ + "/cb";
  ASSERT_TRUE(c.Create(p, "1", Private()).ok());
  ASSERT_TRUE(c.Get(p, [&](const WatchEvent&) {
                 // A synchronous call from inside a watch. On the I/O thread it would wait for a
                 // reply that the same thread has to read, and would end only by time-out.
                 auto now = c.Get(p);
                 std::lock_guard l(mu);
                 // An error's text is stored too, so the wait below ends at once and the
                 // comparison shows what went wrong.
                 seen = now.ok() ? now->first : now.err()->Error();
                 cv.notify_all();
               }).ok());
  ASSERT_TRUE(c.Set(p, "2", -1).ok());
  // Declared after own and therefore released before own closes, so a callback waiting for mu
  // cannot hold up the close.
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen, "2");
}

TEST_P(ZkTest, PipelinedCallsFromManyThreadsAndAsync) {
  Client& c = *client_;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(c.Create(base_ + "/n" + std::to_string(i), std::to_string(i), Private()).ok());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // At the same i the eight threads ask for eight different nodes: t = 3, i = 6 reads n1.
        // Each node holds its own number, so a reply handed to the wrong caller shows up as wrong
        // data.
        int k = (t + i) % 8;
        auto got = c.Get(base_ + "/n" + std::to_string(k));
        // Counted in an atomic and checked after the join, so the threads share no other state of
        // the test.
        if (!got.ok() || got->first != std::to_string(k)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  // Declared after mu, cv and done, so it closes before the things its callbacks use are
  // destroyed.
  auto own = Open(true);
  for (int i = 0; i < 500; ++i) {
    int k = i % 8;
    // k is captured by value because it belongs to one pass of the loop and the completion usually
    // runs later.
    own->GetAsync(base_ + "/n" + std::to_string(k), [&, k](auto res) {
      std::lock_guard l(mu);
      if (!res.ok() || res->first != std::to_string(k)) ++wrong;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return done == 500; }));
  EXPECT_EQ(wrong.load(), 0);
}

// The server goes away and comes back: the same clients carry on, and a
// watch armed before survives the reconnect when the session does. One
// restart serves both transports.
TEST_P(ZkTest, ServerRestartMidSession) {
  if (!GetParam()) GTEST_SKIP() << "the TLS run restarts the server for both transports";
  // The parameter is true here, so Opts would set up TLS; the plain port and an empty factory turn
  // this client into the plain one.
  std::unique_ptr<Client> plain = Open(true, [&] {
    Options o = Opts(env_.plain_port);
    o.tls = nullptr;
    return o;
  }());
  ASSERT_TRUE(plain);
  std::string p = base_ + "/r";
  ASSERT_TRUE(client_->Create(p, "before", Private()).ok());
  Events w_tls, w_plain;
  ASSERT_TRUE(client_->Get(p, w_tls.Watch()).ok());
  ASSERT_TRUE(plain->Get(p, w_plain.Watch()).ok());
  int64_t session = client_->SessionId();
  ASSERT_TRUE(testenv::RestartZk()) << "restart of the local ZooKeeper failed";

  for (Client* c : {client_.get(), plain.get()}) {
    auto got = Eventually([&] { return c->Get(p); });
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(got->first, "before");
  }
  // Whether the session outlives the restart depends on how long the server is away, so both
  // outcomes are accepted. If it survived, the reconnect itself must not have fired a watch; only
  // the write that follows may.
  if (client_->SessionId() == session) {
    EXPECT_EQ(w_tls.Count() + w_plain.Count(), 0u) << "a recovered disconnect fired a watch";
    ASSERT_TRUE(client_->Set(p, "after", -1).ok());
    for (Events* w : {&w_tls, &w_plain}) {
      ASSERT_TRUE(w->WaitFor(1));
      EXPECT_EQ(w->Get()[0].type, EventType::kNodeDataChanged);
    }
  } else {
    std::cout << "the session expired across the restart\n";
    // With the session gone its watches are gone too, and the watcher is told so by an event with
    // state kExpired.
    ASSERT_TRUE(w_tls.WaitFor(1));
    EXPECT_EQ(w_tls.Get()[0].state, State::kExpired);
  }
}

// Through a proxy the test can cut the connection at will.
TEST_P(ZkTest, ShortCutKeepsSessionAndWatches) {
  // Declared before the client, so the client closes while its proxy still exists.
  test::Proxy proxy(GetParam() ? env_.tls_port : env_.plain_port);
  auto c = Open(true, Opts(proxy.port()));
  ASSERT_TRUE(c);
  // Connects directly, not through the proxy, so it can still write while c is cut off.
  auto writer = Open(true);
  std::string p = base_ + "/cut";
  ASSERT_TRUE(c->Create(p, "0", Private()).ok());
  Events changed, later;
  ASSERT_TRUE(c->Get(p, changed.Watch()).ok());
  // A watch on a missing node is a different kind from the data watch above, and has to be set
  // again on reconnect as well.
  ASSERT_TRUE(c->Exists(base_ + "/later", later.Watch()).ok());
  int64_t session = c->SessionId();

  proxy.Cut();
  // A change while cut off arrives with the watches set again on reconnect.
  ASSERT_TRUE(writer->Set(p, "1", -1).ok());
  // Long enough for the client to notice the cut, and far below the 4 s session time-out
  // requested, so the session is still there after Restore.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CodeOf(c->Get(p).err()), Code::kConnectionLoss);
  proxy.Restore();
  // When watches are set again, the client names the last change it saw, and the server fires at
  // once those whose node changed after that. The write made during the cut is reported this way.
  ASSERT_TRUE(changed.WaitFor(1));
  EXPECT_EQ(changed.Get()[0].type, EventType::kNodeDataChanged);
  EXPECT_EQ(c->SessionId(), session);
  // Authentication was sent again: the private node is readable.
  auto got = c->Get(p);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(got->first, "1");
  // The node is still missing, so restoring its watch must not fire it; the creation that follows
  // must.
  EXPECT_EQ(later.Count(), 0u);
  ASSERT_TRUE(writer->Create(base_ + "/later", "", Private()).ok());
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(later.Get()[0].type, EventType::kNodeCreated);
}

TEST_P(ZkTest, ExpiredSessionIsReplaced) {
  test::Proxy proxy(GetParam() ? env_.tls_port : env_.plain_port);
  Options o = Opts(proxy.port());
  o.session_timeout = 500ms;  // the server raises it to its minimum
  auto c = Open(true, o);
  ASSERT_TRUE(c);
  std::string p = base_ + "/exp";
  ASSERT_TRUE(c->Create(p, "x", Private()).ok());
  ASSERT_TRUE(c->Create(p + "/eph", "", Private(), kEphemeral).ok());
  Events w;
  ASSERT_TRUE(c->Get(p, w.Watch()).ok());
  int64_t session = c->SessionId();
  auto negotiated = c->SessionTimeout();
  EXPECT_GE(negotiated.count(), 1);

  proxy.Cut();
  // Stays away well past the negotiated time-out so that the server gives the session up: with 4 s
  // granted, the wait is 9 s.
  std::this_thread::sleep_for(negotiated * 2 + 1s);
  proxy.Restore();
  ASSERT_TRUE(w.WaitFor(1, negotiated * 3 + 10s));
  // kNone marks the end of the session, not a change of the node; the reason is in state and err.
  EXPECT_EQ(w.Get()[0].type, EventType::kNone);
  EXPECT_EQ(w.Get()[0].state, State::kExpired);
  EXPECT_EQ(w.Get()[0].err, Code::kSessionExpired);

  // A new session, authenticated again; the old one's ephemeral is gone.
  auto got = Eventually([&] { return c->Get(p); });
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(got->first, "x");
  // The client object stays usable across the expiry, but with a new session id, so an id read
  // earlier must not be kept as current.
  EXPECT_NE(c->SessionId(), session);
  EXPECT_FALSE(c->Exists(p + "/eph")->has_value());
}

TEST_P(ZkTest, CloseEndsWatches) {
  auto c = Open(true);
  std::string p = base_ + "/closing";
  ASSERT_TRUE(c->Create(p, "", Private()).ok());
  Events w;
  ASSERT_TRUE(c->Get(p, w.Watch()).ok());
  c->Close();
  // The watch fires although the node never changed. kClosed and kClosing tell a deliberate close
  // from an expiry, which gives kExpired and kSessionExpired.
  ASSERT_TRUE(w.WaitFor(1));
  EXPECT_EQ(w.Get()[0].state, State::kClosed);
  EXPECT_EQ(w.Get()[0].err, Code::kClosing);
  c->Close();  // a second close is harmless
}

// The generator names the two runs, so a case shows up as Transport/ZkTest.CloseEndsWatches/Tls or
// /Plain.
INSTANTIATE_TEST_SUITE_P(Transport, ZkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The two local servers grant what the tests rely on: the short one the
// service's 1 s as asked (and down to 200 ms), so a test can outlast it;
// the stock one at least 4 s, as a server with default settings does.
TEST(LocalServers, GrantTheSessionsTheirTestsRelyOn) {
  // The server fits the request into its own range: 100 ms is raised to 200 ms on the short server
  // and 1 s to 4 s on the stock one, while a request within the range is granted unchanged.
  struct Case {
    test::Sessions sessions;
    std::chrono::milliseconds asked, granted;
  } cases[] = {
      {test::Sessions::kShort, 1000ms, 1000ms},
      {test::Sessions::kShort, 100ms, 200ms},
      {test::Sessions::kStock, 1000ms, 4000ms},
      {test::Sessions::kStock, 10000ms, 10000ms},
  };
  for (const Case& c : cases) {
    const bool stock = c.sessions == test::Sessions::kStock;
    // Names the row in the message of a failed check, since the checks are the same for each.
    SCOPED_TRACE(std::string(stock ? "stock" : "short") + " sessions, " +
                 std::to_string(c.asked.count()) + " ms asked");
    std::string why;
    auto env = test::LoadZkEnv(&why, c.sessions);
    // Returns from the whole test, so the rows after a missing environment are not tried either.
    if (!env) GTEST_SKIP() << why;
    Options o;
    o.servers = "127.0.0.1:" + std::to_string(env->tls_port);
    o.session_timeout = c.asked;
    o.tls = test::TlsFromFiles(env->ca, env->cert, env->key);
    auto client = Client::Connect(std::move(o));
    ASSERT_THAT(client, wyrtest::IsOk());
    // Compared for equality, not as a lower bound, because the expiry test derives its waiting
    // time from the granted value.
    EXPECT_EQ((*client)->SessionTimeout(), c.granted);
    (*client)->Close();
  }
}

}  // namespace
}  // namespace zkclient
