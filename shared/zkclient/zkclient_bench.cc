// Gets against the local ZooKeeper: ours over plain TCP against
// libzookeeper-mt over plain TCP in the same run, then ours over TLS.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "shared/zkclient/testing.h"
#include "shared/zkclient/zkclient.h"
#include "testing/benchreport/benchreport.h"
#include "testing/benchreport/paired.h"

namespace {

using zkclient::Client;

// Gets in one iteration of each benchmark. Window waits for exactly this many completions, so a
// get that was issued but never finished would leave Wait blocked for good.
constexpr int kGets = 10000;
// Size of the first burst. Each completion then replaces itself: the 9,936th finish claims the
// 10,000th get, and the last 64 completions claim nothing and let the window drain.
constexpr int kInFlight = 64;

// Filled by main before a benchmark runs; Ours and Theirs take their ports from it.
zkclient::test::ZkEnv g_env;
std::string g_path;
std::map<std::string, double> g_us;  // microseconds per get, by benchmark

// Ends the process when no session can be made, so callers use the pointer without a check.
std::unique_ptr<Client> Ours(bool tls) {
  zkclient::Options o;
  o.servers = "127.0.0.1:" + std::to_string(tls ? g_env.tls_port : g_env.plain_port);
  if (tls) o.tls = zkclient::test::TlsFromFiles(g_env.ca, g_env.cert, g_env.key);
  auto c = Client::Connect(o);
  if (!c.ok()) {
    std::fprintf(stderr, "connect: %s\n", c.err()->Error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

// A libzookeeper session whose constructor returns only once it is connected, so that connecting
// stays out of the timings. The library holds a pointer to the object as its callback context, so
// the object must stay in place until zookeeper_close.
struct Theirs {
  Theirs() {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    std::string host = "127.0.0.1:" + std::to_string(g_env.plain_port);
    // Called in the body, after mu, cv and connected are initialised, because OnEvent can run on
    // the library's thread before zookeeper_init returns.
    zh = zookeeper_init(host.c_str(), &Theirs::OnEvent, 10000, nullptr, this, 0);
    std::unique_lock l(mu);
    // The predicate also covers a session that was connected before this wait began. A null handle
    // ends the test before any waiting.
    if (!zh || !cv.wait_for(l, std::chrono::seconds(10), [&] { return connected; })) {
      std::fprintf(stderr, "libzookeeper: no session\n");
      std::exit(1);
    }
  }
  ~Theirs() { zookeeper_close(zh); }
  static void OnEvent(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<Theirs*>(ctx);
    // Other session states are ignored and connected is never reset: it says that a session was
    // made once, not that it is still up.
    if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE) {
      std::lock_guard l(self->mu);
      self->connected = true;
      self->cv.notify_all();
    }
  }
  zhandle_t* zh = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
};

// Keeps kInFlight gets outstanding until kGets have completed. A completion
// claims the next get under the same lock, so once Wait returns no callback
// touches the window again (it lives on the waiter's stack).
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  // done <= issued <= kGets holds throughout, and gets in flight are issued - done. A failed get
  // counts in done as well as in failed.
  int issued = 0;
  int done = 0;
  int failed = 0;
  // Claims a get for the first burst. Completions may already be claiming more on another thread
  // while the burst is still going out, so the limit has to be checked here too.
  bool Start() {
    std::lock_guard l(mu);
    if (issued == kGets) return false;
    ++issued;
    return true;
  }
  // True when the caller is to issue one more get.
  bool Finish(bool ok) {
    std::lock_guard l(mu);
    ++done;
    if (!ok) ++failed;
    // Notified with mu held: the waiter may destroy the window as soon as it sees the full count,
    // and it cannot see that before this lock is released.
    if (done == kGets) cv.notify_all();
    if (issued == kGets) return false;
    ++issued;
    return true;
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done == kGets; });
  }
};

// Stores the mean time per get for Report: 0.5 s over 10,000 gets becomes 50 us. A later run under
// the same name overwrites the earlier figure.
void Record(benchmark::State& state, const std::string& name, double seconds, int64_t gets) {
  state.counters["gets/s"] =
      benchmark::Counter(static_cast<double>(gets), benchmark::Counter::kIsRate);
  g_us[name] = seconds * 1e6 / static_cast<double>(gets);
}

// One get at a time, so the figure is the full round trip of a single call. The connection is made
// before the loop and is not timed.
void Sequential(benchmark::State& state, bool tls, const std::string& name) {
  auto c = Ours(tls);
  double secs = 0;
  int64_t gets = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kGets; ++i) {
      auto r = c->Get(g_path);
      if (!r.ok()) state.SkipWithError(r.err()->Error().c_str());
      benchmark::DoNotOptimize(r);
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gets += kGets;
  }
  Record(state, name, secs, gets);
}

void Pipelined(benchmark::State& state, bool tls, const std::string& name) {
  auto c = Ours(tls);
  double secs = 0;
  int64_t gets = 0;
  for (auto _ : state) {
    Window w;
    std::function<void()> issue;
    // The completion runs on the client's dispatch thread and issues the next get from there,
    // which works because GetAsync does not block. It calls issue only after Finish has claimed
    // another get, and a claimed get keeps Wait from returning, so the captured references still
    // hold.
    issue = [&] {
      c->GetAsync(g_path, [&](auto res) {
        if (w.Finish(res.ok())) issue();
      });
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kInFlight; ++i) {
      if (w.Start()) issue();
    }
    w.Wait();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gets += kGets;
    if (w.failed) state.SkipWithError("a get failed");
  }
  Record(state, name, secs, gets);
}

// The names given here and in the next two functions are the keys main looks up in g_us, so both
// places must agree.
void BM_OursPlainInFlight64(benchmark::State& s) { Pipelined(s, false, "ours_plain_64"); }
void BM_OursTlsSequential(benchmark::State& s) { Sequential(s, true, "ours_tls_seq"); }
void BM_OursTlsInFlight64(benchmark::State& s) { Pipelined(s, true, "ours_tls_64"); }

// Ours and libzookeeper take turns, one get each, the first of a turn
// alternating; each iteration is one pair of times. Run one side after the
// other, 10,000 gets each, the figure swung from 0.77 to 1.90 between runs
// with the speed of the machine and its server.
benchreport::PairedRounds g_seq;

void BM_PlainSequentialTurns(benchmark::State& state) {
  Theirs z;
  auto c = Ours(false);
  char buf[1024];
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Clock::duration ours{}, theirs{};
    for (int i = 0; i < kGets; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        const auto t0 = Clock::now();
        // True for our client on even i in the first turn and on odd i in the second: i = 0 runs
        // ours then theirs, i = 1 theirs then ours.
        if ((turn == 0) == (i % 2 == 0)) {
          auto r = c->Get(g_path);
          // Leaves the whole benchmark, so a half-measured iteration never reaches g_seq.
          if (!r.ok()) return state.SkipWithError(r.err()->Error().c_str());
          benchmark::DoNotOptimize(r);
          ours += Clock::now() - t0;
        } else {
          // zoo_get overwrites len with the number of bytes read (100 for the node main creates),
          // so it is set back to the buffer size before each call.
          int len = sizeof buf;
          struct Stat st;
          if (zoo_get(z.zh, g_path.c_str(), 0, buf, &len, &st) != ZOK) {
            return state.SkipWithError("zoo_get");
          }
          theirs += Clock::now() - t0;
        }
      }
    }
    // One round is the mean microseconds per get of each side: 0.6 s spent in 10,000 gets is added
    // as 60.
    g_seq.Add(std::chrono::duration<double, std::micro>(ours).count() / kGets,
              std::chrono::duration<double, std::micro>(theirs).count() / kGets);
  }
}

// The same self-refilling window as in Pipelined, for the C interface: the object itself is the
// completion's context.
struct TheirWindow {
  Window w;
  zhandle_t* zh;
  static void Completed(int rc, const char*, int, const struct Stat*, const void* data) {
    auto* self = static_cast<TheirWindow*>(const_cast<void*>(data));
    if (self->w.Finish(rc == ZOK)) self->Issue();
  }
  void Issue() {
    // A call that does not return ZOK gets no completion, so it is finished here as failed and the
    // next claimed get is tried; the loop ends at the latest when kGets are used up. After a ZOK
    // the object is not touched again, since the completion may already have ended the window.
    while (zoo_aget(zh, g_path.c_str(), 0, &TheirWindow::Completed, this) != ZOK) {
      if (!w.Finish(false)) return;
    }
  }
};

void BM_LibzkPlainInFlight64(benchmark::State& state) {
  Theirs z;
  double secs = 0;
  int64_t gets = 0;
  for (auto _ : state) {
    TheirWindow tw;
    tw.zh = z.zh;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kInFlight; ++i) {
      if (tw.w.Start()) tw.Issue();
    }
    tw.w.Wait();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gets += kGets;
    if (tw.w.failed) state.SkipWithError("a get failed");
  }
  Record(state, "libzk_plain_64", secs, gets);
}

// Each iteration is 10,000 gets (of each side, for the turns); the
// baseline runs right beside ours.
BENCHMARK(BM_PlainSequentialTurns)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall time is used because the work happens on the client's threads and in the server, which the
// CPU time of the benchmark thread leaves out.
BENCHMARK(BM_LibzkPlainInFlight64)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursPlainInFlight64)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTlsSequential)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTlsInFlight64)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void Report(const char* name, const std::string& ours, const std::string& theirs, double target) {
  benchreport::Print(stdout, name, benchreport::SpeedFromTimes(g_us[ours], g_us[theirs]), target,
                     "zkclient %.1f us, libzookeeper-mt %.1f us per get", g_us[ours], g_us[theirs]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto env = zkclient::test::LoadZkEnv(&why);
  // A machine without the ZooKeeper environment is a skip with exit status 0, not a failure.
  if (!env) {
    std::printf("zkclient_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  g_env = *env;
  g_path = "/zkclient-bench-" + std::to_string(::getpid());
  {
    auto c = Ours(false);
    // The node is persistent by default, so it outlives this client, which closes at the end of
    // the block. It is open to anyone because the benchmark clients add no identity.
    auto made = c->Create(g_path, std::string(100, 'd'),
                          {zkclient::Acl{zkclient::kPermAll, {"world", "anyone"}}});
    if (!made.ok()) {
      std::fprintf(stderr, "create: %s\n", made.err()->Error().c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Empty when the turns benchmark did not run, for example because a command-line filter left it
  // out.
  if (g_seq.size() > 0) {
    benchreport::Print(stdout, "zkclient/get_sequential_plain", g_seq.Speed(), 0.9,
                       "zkclient %.1f us, libzookeeper-mt %.1f us per get, taking turns, median "
                       "of %zu rounds",
                       g_seq.Ours(), g_seq.Baseline(), g_seq.size());
  }
  Report("zkclient/get_64_in_flight_plain", "ours_plain_64", "libzk_plain_64", 1.0);
  std::printf(
      "zkclient/get_sequential_tls %.1f us per get; zkclient/get_64_in_flight_tls %.1f us per "
      "get\n",
      g_us["ours_tls_seq"], g_us["ours_tls_64"]);
  (void)Ours(false)->Delete(g_path, -1);  // clean-up after the figures are out
  return 0;
}
