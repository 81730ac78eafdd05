/*
 * Drives Process from start-up to stop with hooks that only write their names into a Recorder,
 * then compares the recorded order, the exit status and the captured log with what is expected.
 * Run blocks, so the stop tests put it on a second thread and use latches to reach a known point
 * before they call Shutdown. The later tests check the Profiling pages and their shutdown, the
 * settings taken from environment variables, and the malloc arena limit. Real sockets are used
 * only where a request must be in progress, on loopback with port 0, so that the system picks a
 * free port.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string_view>

#include "microservices/policy/allocator.h"
#include "microservices/policy/pprof.h"
#include "microservices/policy/process.h"
#include "microservices/policy/standins.h"
#include "shared/qlog/qlog.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace policymain {
namespace {

using namespace std::chrono_literals;

// Records every hook call in order; the REST step serves a real server.
class Recorder {
 public:
  // Hooks run on the Run thread, on the thread that calls Shutdown and in the server's handler, so
  // each append takes the lock.
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can walk it while other threads still append.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Gives the position of the first match, or the length of the copied list when the name is
  // absent. The wait loop in the stop test relies on the second case.
  size_t IndexOf(const std::string& s) {
    auto c = Calls();
    return std::find(c.begin(), c.end(), s) - c.begin();
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// The hooks hold a reference to the recorder, so it must outlive the Process that takes them.
// Hooks that return an Err report success with nullptr. No rest_do, rest_shutdown or db_cancel is
// set here; a test that reaches one supplies its own.
Hooks RecordingHooks(Recorder& r) {
  Hooks h;
  auto add = [&r](const char* name) { return [&r, name] { r.Add(name); }; };
  auto ok = [&r](const char* name) {
    return [&r, name]() -> wyrerr::Err {
      r.Add(name);
      return nullptr;
    };
  };
  h.pprof_start = add("pprof_start");
  h.pprof_shutdown = add("pprof_shutdown");
  h.read_public_key = ok("read_public_key");
  h.init_qor_keys = ok("init_qor_keys");
  h.db_init = ok("db_init");
  h.db_fini = add("db_fini");
  h.throttle_init = add("throttle_init");
  h.throttle_fini = add("throttle_fini");
  h.new_qal = add("new_qal");
  h.qal_stop = add("qal_stop");
  h.engine_init = ok("engine_init");
  h.engine_fini = add("engine_fini");
  h.producer_close = add("producer_close");
  return h;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::string Out() { return log_.Text(); }
  // With record_exits on, the tests read the status of a fatal exit from Exits() and carry on to
  // their next check.
  wyrtest::LogCapture log_{wyrtest::LogCapture::Options{.record_exits = true}};
};

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed,
// so it can be called in a loop until the server accepts.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ProcessTest, StopSequenceOrderAndRequestInProgressFinishesFirst) {
  Recorder rec;
  // Counted down once the handler is running, which lets the test start the stop while a request
  // is surely in progress.
  std::latch in_handler(1);
  httpcore::Server rest(httpcore::Options{.address = "127.0.0.1:0"}, [&](const httpcore::Request&) {
    in_handler.count_down();
    // Holds the request open long enough for the stop to begin, so "rest_shutdown" is recorded
    // ahead of "request answered".
    std::this_thread::sleep_for(200ms);
    rec.Add("request answered");
    return httpcore::Response{200, {}, "ok"};
  });
  // Listening before Run starts fixes the port, so Port() can be used from this thread.
  ASSERT_EQ(rest.Listen(), nullptr);
  Hooks h = RecordingHooks(rec);
  h.rest_do = [&] {
    rec.Add("rest_do");
    return rest.Serve();
  };
  h.rest_shutdown = [&] {
    rec.Add("rest_shutdown");
    rest.Shutdown();
  };
  // Declared after the recorder and the server, so it is destroyed before them; its hooks refer to
  // both.
  Process p(std::move(h));
  auto run = std::async(std::launch::async, [&] { return p.Run(); });
  while (rec.IndexOf("rest_do") == rec.Calls().size()) std::this_thread::sleep_for(1ms);
  int fd = -1;
  while ((fd = Connect(rest.Port())) < 0) std::this_thread::sleep_for(1ms);
  std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  // Without this wait Shutdown could arrive before the request does, and nothing would be in
  // progress to finish.
  in_handler.wait();

  // The 20 ms delay places this call inside the first one, which is still held up by the 200 ms
  // handler.
  auto second = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    p.Shutdown();  // a second call waits and does nothing more
  });
  p.Shutdown();
  second.get();
  EXPECT_EQ(run.get(), 0);
  // The client gets its answer although the stop began before the handler had finished.
  char buf[256];
  EXPECT_GT(::read(fd, buf, sizeof buf), 0);
  ::close(fd);

  // Each name appears once, which also shows that the second Shutdown repeated no step. The engine
  // goes down only after the last request is answered, and the database outlasts the engine, the
  // producer and the throttle that were started after it.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{
                             "pprof_start", "read_public_key", "init_qor_keys", "db_init",
                             "throttle_init", "new_qal", "engine_init", "rest_do", "rest_shutdown",
                             "request answered", "engine_fini", "producer_close", "qal_stop",
                             "throttle_fini", "db_fini", "pprof_shutdown"}));
  std::string out = Out();
  EXPECT_NE(out.find("msg=\"[Corvanthia Policy Service in action...]\""), std::string::npos);
  EXPECT_NE(out.find("msg=\"[Corvanthia Policy Service going down...]\""), std::string::npos);
  EXPECT_TRUE(log_.Exits().empty());
}

TEST_F(ProcessTest, FailedStepsEndStartUp) {
  struct Case {
    const char* name;
    const char* level;
    // Replaces one hook with a failing one that does not record itself, so the failing step is
    // missing from want: when db_init fails, the list ends at "init_qor_keys".
    std::function<void(Hooks&)> fail;
    std::string line;  // "" : no line at all
    // The hook calls expected in all, including the clean-up. A failure before the database is up
    // cleans up nothing. An engine failure runs db_fini and throttle_fini, and a web server
    // failure runs engine_fini ahead of those two. Here db_fini precedes throttle_fini, the
    // reverse of the ordinary stop sequence.
    std::vector<std::string> want;
  } cases[] = {
      {"public key",
       "error",
       [](Hooks& h) { h.read_public_key = [] { return wyrerr::Plain("no file"); }; },
       "level=\"fatal\" msg=\"Failed to initialize the verify keys\"\n",
       {"pprof_start"}},
      {"public key at panic",
       "panic",
       [](Hooks& h) { h.read_public_key = [] { return wyrerr::Plain("no file"); }; },
       "",
       {"pprof_start"}},
      {"master key",
       "error",
       [](Hooks& h) { h.init_qor_keys = [] { return wyrerr::Plain("k"); }; },
       "level=\"fatal\" msg=\"Failed to initialize the QOR key\"\n",
       {"pprof_start", "read_public_key"}},
      {"database",
       "error",
       [](Hooks& h) { h.db_init = [] { return wyrerr::Plain("db down"); }; },
       "level=\"fatal\" msg=\"Error initializing DB, exiting, err: db down\"\n",
       {"pprof_start", "read_public_key", "init_qor_keys"}},
      {"engine",
       "error",
       [](Hooks& h) { h.engine_init = [] { return wyrerr::Plain("e"); }; },
       "level=\"fatal\" msg=\"Error initializing policy, exiting, err: e\"\n",
       {"pprof_start", "read_public_key", "init_qor_keys", "db_init", "throttle_init", "new_qal",
        "db_fini", "throttle_fini"}},
      {"web server",
       "error",
       [](Hooks& h) { h.rest_do = [] { return wyrerr::Plain("listen tcp :8080: bind: in use"); }; },
       "level=\"fatal\" msg=\"Error starting web server, err: listen tcp :8080: bind: in use\"\n",
       {"pprof_start", "read_public_key", "init_qor_keys", "db_init", "throttle_init", "new_qal",
        "engine_init", "engine_fini", "db_fini", "throttle_fini"}},
      {"engine at panic",
       "panic",
       [](Hooks& h) { h.engine_init = [] { return wyrerr::Plain("e"); }; },
       "",
       {"pprof_start", "read_public_key", "init_qor_keys", "db_init", "throttle_init", "new_qal",
        "db_fini", "throttle_fini"}},
      {"web server at panic",
       "panic",
       [](Hooks& h) { h.rest_do = [] { return wyrerr::Plain("x"); }; },
       "",
       {"pprof_start", "read_public_key", "init_qor_keys", "db_init", "throttle_init", "new_qal",
        "engine_init", "engine_fini", "db_fini", "throttle_fini"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log capture, so each starts from a reset logger. The level is set before
    // QlogInit, and the text and exits are cleared after it, so that nothing from set-up or an
    // earlier case counts towards this one.
    qlog::ResetForTest();
    log_.SetLevelText(c.level);
    qlog::QlogInit();
    log_.Clear();
    log_.ClearExits();
    Recorder rec;
    Hooks h = RecordingHooks(rec);
    // Must come before the hooks are moved into the Process, as it changes the local set.
    c.fail(h);
    Process p(std::move(h));
    // 1 after the fatal line; 255 where the logger dropped it.
    EXPECT_EQ(p.Run(), c.line.empty() ? 255 : 1);
    EXPECT_EQ(rec.Calls(), c.want);
    std::string out = Out();
    // At level "panic" the fatal line is dropped and no exit is recorded, so the failure shows
    // only in the status 255 that Run returns.
    if (c.line.empty()) {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(log_.Exits().empty());
    } else {
      // Searches for the line instead of comparing the whole output, as other text may stand
      // around it.
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      EXPECT_EQ(log_.Exits(), std::vector<int>{1});
    }
  }
}

TEST_F(ProcessTest, StopDuringStartUpEndsWithStatusZero) {
  Recorder rec;
  // Two latches hold start-up inside db_init: in_db tells the test that the step has been entered,
  // and release_db lets it return.
  std::latch in_db(1), release_db(1);
  httpcore::Server rest(httpcore::Options{.address = "127.0.0.1:0"},
                        [](const httpcore::Request&) { return httpcore::Response{}; });
  Hooks h = RecordingHooks(rec);
  h.db_init = [&]() -> wyrerr::Err {
    rec.Add("db_init");
    in_db.count_down();
    release_db.wait();
    return nullptr;
  };
  h.rest_do = [&] {
    rec.Add("rest_do");
    return rest.Serve();
  };
  h.rest_shutdown = [&] {
    rec.Add("rest_shutdown");
    rest.Shutdown();
  };
  Process p(std::move(h));
  auto run = std::async(std::launch::async, [&] { return p.Run(); });
  in_db.wait();
  auto stop = std::async(std::launch::async, [&] { p.Shutdown(); });
  // Gives Shutdown time to begin while db_init is still held, so that the stop request is already
  // there when the step succeeds.
  std::this_thread::sleep_for(50ms);
  release_db.count_down();
  stop.get();
  EXPECT_EQ(run.get(), 0);
  // Start-up goes no further than db_init. Since that step succeeded, db_fini runs, while the
  // throttle, qal and engine were never started and get no stop call. The calls to rest_shutdown
  // and producer_close are made even so.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"pprof_start", "read_public_key",
                                                   "init_qor_keys", "db_init", "rest_shutdown",
                                                   "producer_close", "db_fini", "pprof_shutdown"}));
  // Serving after the stop sequence returns at once.
  EXPECT_TRUE(httpcore::IsServerClosed(rest.Serve()));
}

// The stop sequence tells a database start that waits (on another
// session's locks, say) to give up, instead of waiting for it to finish;
// its failure is then no fatal start-up failure.
TEST_F(ProcessTest, StopCancelsAWaitingDatabaseStart) {
  Recorder rec;
  std::latch in_db(1);
  // Carries the cancel from the stopping thread to the waiting db_init. A promise can be set only
  // once, so a second db_cancel call would throw.
  std::promise<void> cancel;
  Hooks h = RecordingHooks(rec);
  h.db_init = [&]() -> wyrerr::Err {
    rec.Add("db_init");
    in_db.count_down();
    // The 10 s limit keeps the test from hanging if no cancel comes. The step then reports
    // success, and the 5 s check below fails.
    if (cancel.get_future().wait_for(10s) != std::future_status::ready) return nullptr;
    return wyrerr::Plain("the database start was cancelled");
  };
  h.db_cancel = [&] {
    rec.Add("db_cancel");
    cancel.set_value();
  };
  // Only records, because start-up ends in db_init and there is no server to stop.
  h.rest_shutdown = [&] { rec.Add("rest_shutdown"); };
  Process p(std::move(h));
  auto run = std::async(std::launch::async, [&] { return p.Run(); });
  in_db.wait();
  const auto start = std::chrono::steady_clock::now();
  p.Shutdown();
  // Half of the 10 s wait in db_init, so passing means that the wait was cut short and did not run
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run.get(), 0);
  // db_cancel has to come before the rest of the stop sequence, or the stop would wait on the
  // database. There is no db_fini, since db_init returned an error.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{
                             "pprof_start", "read_public_key", "init_qor_keys", "db_init",
                             "db_cancel", "rest_shutdown", "producer_close", "pprof_shutdown"}));
  EXPECT_EQ(Out().find("Error initializing DB"), std::string::npos) << Out();
  EXPECT_TRUE(log_.Exits().empty());
}

// Keeps the loopback flag and the address text in agreement. Handle decides by the flag and uses
// the address only for its request log.
httpcore::Request Req(std::string target, bool loopback = true) {
  httpcore::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.remote_is_loopback = loopback;
  r.remote_address = loopback ? "127.0.0.1:5000" : "10.1.2.3:5000";
  return r;
}

TEST(Profiling, PagesForLoopbackOnly) {
  Profiling prof("127.0.0.1:0");
  // The event log is shared by the whole process, so an entry added here shows up on this object's
  // events page.
  ProcessEvents().Add("started something");
  struct Case {
    std::string target;
    bool loopback;
    int status;
    // Text that must occur somewhere in the body.
    std::string contains;
  } cases[] = {
      {"/debug/pprof/", true, 200, "Threads:"},
      {"/debug/pprof/", true, 200, "uptime: "},
      {"/debug/pprof/", true, 200, "VmRSS:"},
      {"/debug/pprof", true, 200, "/debug/events"},
      {"/debug/requests", true, 200, "GET /debug/pprof/ from 127.0.0.1:5000"},
      {"/debug/events", true, 200, "started something"},
      {"/debug/pprof/cmdline", true, 404, ""},
      {"/debug/pprof/heap", true, 404, ""},
      {"/", true, 404, ""},
      {"/debug/pprof/", false, 403, ""},
      {"/debug/requests", false, 403, ""},
      {"/debug/events", false, 403, ""},
      {"/anything", false, 403, ""},
  };
  // The order of the rows matters: "/debug/requests" finds the GET entry that the "/debug/pprof/"
  // rows before it left. Remote rows get 403 even for "/anything", because the address is checked
  // before the path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.loopback ? " loopback" : " remote"));
    httpcore::Response r = prof.Handle(Req(c.target, c.loopback));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  httpcore::Request post = Req("/debug/pprof/");
  post.method = "POST";
  EXPECT_EQ(prof.Handle(post).status, 405);
}

// A client that sends the head of a request and then nothing: the stop
// waits for it at most the read time-out.
TEST(Profiling, StalledClientDoesNotHoldUpShutdown) {
  Profiling prof("127.0.0.1:0");
  // Start runs Serve on another thread, so the port is bound here first and Port() is known before
  // the client connects.
  ASSERT_EQ(prof.server().Listen(), nullptr);
  prof.Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(prof.server().Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Announces a body of 10 bytes that is never sent, which leaves the server waiting in its read.
  std::string head =
      "POST /debug/pprof/ HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Zero-filled, and recv is given one byte less than its size, so the text is always terminated
  // for the string_view below.
  char buf[64] = {};
  // The interim answer shows the server is reading this request's body.
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
  ASSERT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 100")) << buf;

  auto started = std::chrono::steady_clock::now();
  // Runs on its own thread so that the wait can be bounded and the client closed even if Shutdown
  // is stuck.
  auto stopped = std::async(std::launch::async, [&] { prof.Shutdown(); });
  // Allows the full read time-out plus 5 s of slack for a slow machine.
  bool returned = stopped.wait_for(kProfilingReadTimeout + 5s) == std::future_status::ready;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ::close(fd);  // the client goes: now Shutdown returns in any case
  stopped.wait();
  EXPECT_TRUE(returned) << "Shutdown still waiting for the stalled client after " << took.count()
                        << " ms";
}

// A value that does not parse or is out of range leaves the default in place: port "80a", port
// 70000 (above 65535), a maximum of 0 and a wait of -5 all give the same settings as no variable
// at all. The directory list is split at colons and empty parts are dropped, so "/tmp/x::/tmp/y"
// yields two entries.
TEST(StandIns, SettingsFromEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    Settings want;
  } cases[] = {
      {{}, Settings{}},
      {{{"WYR_REST_PORT", "18080"}, {"WYR_PPROF_PORT", "16060"}},
       Settings{18080, 16060, {}, "", "", "", ""}},
      {{{"WYR_REST_PORT", "80a"}, {"WYR_PPROF_PORT", "70000"}}, Settings{}},
      {{{"WYR_CERTS_DIR", "/tmp/x::/tmp/y"}, {"WYR_ZK_ROOT", "/t-1"}, {"WYR_DB_NAME", "d1"}},
       Settings{8080, 6060, {"/tmp/x", "/tmp/y"}, "/t-1", "d1", "", ""}},
      {{{"WYR_DATA_URL", "http://127.0.0.1:15000"}, {"WYR_METADATA_URL", "http://[::1]:16000"}},
       Settings{8080, 6060, {}, "", "", "http://127.0.0.1:15000", "http://[::1]:16000"}},
      {{{"WYR_TEST_DB_MAX_OPEN", "2"}, {"WYR_TEST_DB_WAIT_MS", "700"}},
       Settings{8080, 6060, {}, "", "", "", "", 2, 700}},
      {{{"WYR_TEST_DB_MAX_OPEN", "0"}, {"WYR_TEST_DB_WAIT_MS", "-5"}}, Settings{}},
      {{{"WYR_TEST_DB_MAX_OPEN", "3x"}, {"WYR_TEST_DB_WAIT_MS", "99999999999"}}, Settings{}},
  };
  // Must name every variable used in the table, or a value from one row would leak into the next.
  const char* names[] = {"WYR_REST_PORT",    "WYR_PPROF_PORT",       "WYR_CERTS_DIR",
                         "WYR_ZK_ROOT",      "WYR_DB_NAME",          "WYR_DATA_URL",
                         "WYR_METADATA_URL", "WYR_TEST_DB_MAX_OPEN", "WYR_TEST_DB_WAIT_MS"};
  for (const Case& c : cases) {
    for (const char* n : names) unsetenv(n);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    Settings got = SettingsFromEnv();
    EXPECT_EQ(got.rest_port, c.want.rest_port);
    EXPECT_EQ(got.pprof_port, c.want.pprof_port);
    EXPECT_EQ(got.cert_dirs, c.want.cert_dirs);
    EXPECT_EQ(got.zk_root, c.want.zk_root);
    EXPECT_EQ(got.db_name, c.want.db_name);
    EXPECT_EQ(got.data_url, c.want.data_url);
    EXPECT_EQ(got.metadata_url, c.want.metadata_url);
    EXPECT_EQ(got.db_max_open, c.want.db_max_open);
    EXPECT_EQ(got.db_wait_ms, c.want.db_wait_ms);
  }
  // Leaves none of these variables behind for tests that run later in the same process.
  for (const char* n : names) unsetenv(n);
}

// An arena limit the operator set in the environment is left in force.
TEST(MallocArenaLimit, YieldsToTheEnvironment) {
  struct Case {
    const char* arena_max;
    const char* tunables;
    // The limit to apply, or 0 to leave malloc alone. In the tunables only glibc.malloc.arena_max
    // counts: with arena_test=4 and trim_threshold=0 the limit is still kMallocArenas.
    int want;
  } cases[] = {
      {nullptr, nullptr, kMallocArenas},
      {"8", nullptr, 0},
      {"", nullptr, 0},
      {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=16", 0},
      {nullptr, "glibc.malloc.arena_test=4:glibc.malloc.trim_threshold=0", kMallocArenas},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MallocArenaLimit(c.arena_max, c.tunables), c.want)
        << (c.arena_max ? c.arena_max : "(unset)") << " " << (c.tunables ? c.tunables : "(unset)");
  }
}

}  // namespace
}  // namespace policymain
