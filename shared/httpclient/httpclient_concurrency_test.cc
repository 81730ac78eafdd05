#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/httpclient/httpclient.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;

// One client, eight threads, two agents, one of which never answers: the
// other agent's requests are not held up by the hung transfers.
TEST(ConcurrencyTest, HungAgentDelaysNoOther) {
  WYR_REQUIRE_SERVICES();
  fakepeer::PKI pki = fakepeer::TestPKI();
  auto tls = MakeTLS({pki.ca, pki.client_cert, pki.client_key}, {});
  ASSERT_TRUE(tls.ok()) << tls.err()->Error();
  fakepeer::FakeAgent good;
  fakepeer::FakeAgent hung;
  fakepeer::Reply hang;
  hang.hang = true;
  hung.server().On(std::string(fakepeer::kJobs), hang);

  const auto timeout = 4s;
  Client c({.timeout = timeout, .tls = *tls});
  std::atomic<int> hung_returned{0};
  std::atomic<int> good_ok{0};
  std::atomic<bool> good_done_before_hung{true};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        auto r = c.Post("https://" + hung.Host() + "/api/v1/jobs", {}, "{}");
        EXPECT_FALSE(r.ok());
        hung_returned++;
        return;
      }
      for (int n = 0; n < 20; ++n) {
        auto r = c.Post("https://" + good.Host() + "/api/v1/stopjob", {}, "{\"runId\":1}");
        EXPECT_TRUE(r.ok()) << r.err()->Error();
        if (r.ok()) good_ok++;
      }
      if (hung_returned.load() != 0) good_done_before_hung = false;
    });
  }
  ASSERT_TRUE(hung.server().WaitFor(4, timeout));
  threads.clear();
  EXPECT_EQ(good_ok.load(), 80);
  EXPECT_EQ(hung_returned.load(), 4);
  EXPECT_TRUE(good_done_before_hung.load());
  EXPECT_LE(good.server().Connections(), 4);
}

// Open descriptors of this process, once they have stopped changing for a
// moment (the fake agent closes its side of a connection on its own thread).
int OpenDescriptors() {
  auto count = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  int last = count();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    int now = count();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Polls until the count is at most `limit` or `within` has passed.
int DescriptorsDownTo(int limit, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  int n = OpenDescriptors();
  while (n > limit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    n = OpenDescriptors();
  }
  return n;
}

// A burst of concurrent requests, each on a connection of its own, leaves
// only a few handles behind, and those close once idle: the process gets
// its descriptors back without any further request.
TEST(ConcurrencyTest, BurstGivesItsDescriptorsBack) {
  WYR_REQUIRE_SERVICES();
  fakepeer::PKI pki = fakepeer::TestPKI();
  auto tls = MakeTLS({pki.ca, pki.client_cert, pki.client_key}, {});
  ASSERT_TRUE(tls.ok()) << tls.err()->Error();
  fakepeer::FakeAgent agent;
  const std::string url = "https://" + agent.Host() + std::string(fakepeer::kVolumes);

  // Every request is answered once all of them have arrived.
  constexpr int kBurst = 48;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto set_arrived = [&](int n) {
    std::lock_guard g(gate->mu);
    gate->arrived = n;
  };
  agent.server().On(std::string(fakepeer::kVolumes), [gate](const fakepeer::Received&) {
    std::unique_lock lk(gate->mu);
    if (++gate->arrived >= kBurst) gate->cv.notify_all();
    gate->cv.wait_for(lk, 10s, [&] { return gate->arrived >= kBurst; });
    return fakepeer::Reply::Json(R"({"volumes":[]})");
  });
  {
    // What libcurl and OpenSSL open once per process is not the client's.
    Client warm({.tls = *tls});
    set_arrived(kBurst);
    ASSERT_TRUE(warm.Post(url, {}, "{}").ok());
    set_arrived(0);
  }
  const int baseline = OpenDescriptors();

  constexpr std::size_t kMaxIdle = 4;
  Client c({.timeout = 30s, .tls = *tls, .max_idle = kMaxIdle, .idle_time = 3s});
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kBurst; ++i) {
      threads.emplace_back([&] {
        auto r = c.Post(url, {}, R"({"agentName":"fs01"})");
        EXPECT_TRUE(r.ok()) << r.err()->Error();
      });
    }
  }
  ASSERT_EQ(agent.server().Requests().size(), static_cast<size_t>(kBurst) + 1);
  EXPECT_GT(agent.server().Connections(), static_cast<int>(kMaxIdle) + 1);

  // Each idle handle: libcurl's wake-up socket pair and one connection,
  // both of whose ends are in this process.
  const int bounded = baseline + static_cast<int>(kMaxIdle) * 4 + 2;
  EXPECT_LE(DescriptorsDownTo(bounded, 2s), bounded) << "baseline " << baseline;
  EXPECT_LE(DescriptorsDownTo(baseline + 2, 15s), baseline + 2) << "baseline " << baseline;
  // And the client still works after its handles are gone, and the handle
  // of a lone request after the reaper has run dry is closed in time too.
  set_arrived(kBurst);
  EXPECT_TRUE(c.Post(url, {}, "{}").ok());
  EXPECT_LE(DescriptorsDownTo(baseline + 2, 15s), baseline + 2) << "baseline " << baseline;
}

}  // namespace
}  // namespace httpclient
