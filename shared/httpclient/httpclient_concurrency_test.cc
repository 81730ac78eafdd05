#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace httpclient
