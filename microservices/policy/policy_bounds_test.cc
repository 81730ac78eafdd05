// The real binary under a common limit on open files (1,024, soft and hard,
// so that it cannot raise it) against cheap hostile clients: connections
// dripping a byte now and then, agent calls held by an agent that does not
// answer. A health probe, a database read and an agent call on fresh
// connections are answered throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "microservices/policy/testing.h"
#include "microservices/policy/testing_faults.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"

namespace policymain::test {
namespace {

using namespace std::chrono_literals;

constexpr char kRegister[] = "/api/v1/policy/agents/register";
constexpr char kAlive[] = "/api/v1/policy/isalive";
constexpr char kTierList[] = "/api/v1/policy/tiers/get_list";
constexpr char kVolumes[] = "/api/v1/policy/agents/get_volume_list";
constexpr char kAgent[] = "boundsagent";
constexpr char kHeldAgent[] = "silentagent";

bool RaiseOwnFileLimit(rlim_t want) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur >= want;
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

class Bounds : public Binary {
 protected:
  void SetUp() override {
    Binary::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UsePeers(data_.URL(), metadata_.URL());
    if (!RaiseOwnFileLimit(2048)) GTEST_SKIP() << "too few open files for the test itself";
    nofile_ = rlimit{1024, 1024};
    agent_.server().On(std::string(fakepeer::kVolumes),
                       fakepeer::Reply::Json(R"({"volumes":[{"VolName":"V:"}]})"));
    held_.server().On(std::string(fakepeer::kVolumes), [this](const fakepeer::Received&) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      return fakepeer::Reply::Json(R"({"volumes":[]})");
    });
    Start();
    ASSERT_TRUE(WaitServing()) << Output();
    for (auto [name, host] : {std::pair{kAgent, agent_.Host()}, {kHeldAgent, held_.Host()}}) {
      auto r = Rest().Post(kRegister,
                           R"({"name":")" + std::string(name) + R"(","host":")" + host +
                               R"(","fdn":"f","capabilities":[]})",
                           Bearer("server", "sauth"));
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(r->status, 200) << r->body;
    }
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    held_.server().Stop();
    agent_.server().Stop();
    Binary::TearDown();
  }

  std::string VolumesOf(const char* agent) const {
    return R"({"agentName":")" + std::string(agent) + R"("})";
  }

  // The status of one request on a fresh connection, 0 when none came
  // within `wait`.
  int Status(const std::string& path, const std::string& body, std::chrono::milliseconds wait) {
    auto raw = Rest().Raw(restclient::RawRequest("POST", path, body, Bearer("readadmin")), wait);
    if (!raw.ok() || raw->rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(raw->c_str() + 9);
  }

  // A health probe, a database read and an agent call, each on a fresh
  // connection; `agent_ok` the statuses an agent call may get.
  void ExpectServed(const char* when, std::vector<int> agent_ok) {
    SCOPED_TRACE(when);
    EXPECT_EQ(Status(kAlive, "", 5s), 200);
    EXPECT_EQ(Status(kTierList, "", 10s), 200);
    const int agent = Status(kVolumes, VolumesOf(kAgent), 10s);
    EXPECT_NE(std::find(agent_ok.begin(), agent_ok.end(), agent), agent_ok.end()) << agent;
  }

  fakepeer::FakeDataService data_;
  fakepeer::FakeMetadataService metadata_;
  fakepeer::FakeAgent agent_, held_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// 200 connections each sending one byte of a request head every 5 s, more
// than the cap of 193 that 1,024 descriptors give: a fresh connection is
// read at once (the slowest incomplete request makes room, or the reserve
// takes it), and the header time-out then closes the drippers. Before,
// only silent connections could be closed: isalive was refused every time.
TEST_F(Bounds, DrippingConnectionsLeaveRoomForProbesDatabaseAndAgents) {
  constexpr int kDripping = 200;
  Fds conns;
  for (int i = 0; i < kDripping; ++i) {
    int fd = ConnectSoon(RestPort());
    ASSERT_GE(fd, 0) << i;
    conns.fds.push_back(fd);
  }
  const std::string head = "POST /api/v1/policy/isalive HTTP/1.1\r\nHost: t\r\n";
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (size_t at = 0; !stop.load(); at = (at + 1) % head.size()) {
      for (int fd : conns.fds) (void)!::send(fd, &head[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 50 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // connected and each a byte in
  ExpectServed("while they drip", {200});
  std::this_thread::sleep_for(11s);  // past the header time-out
  ExpectServed("after the header time-out", {200});
  stop = true;
  drip.join();
  int closed = 0;
  for (int fd : conns.fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  std::cout << kDripping << " dripping connections: " << closed << " closed by the binary, "
            << OpenFds() << " descriptors open in it\n";
  EXPECT_EQ(closed, kDripping);
}

// 200 volume lists held by an agent that does not answer: the calls waiting
// on agents stay within half the cap running and a quarter waiting, the
// rest answered 503 at once, so the health probe and the database read on
// fresh connections are answered, and an agent call is answered at once
// (503 while the turns on agents are all taken). Before, the held calls
// took every connection and each new one was refused for as long as the
// agent held them.
TEST_F(Bounds, HeldAgentCallsLeaveRoomForProbesDatabaseAndAgents) {
  constexpr int kHeld = 200;
  const std::string request =
      restclient::RawRequest("POST", kVolumes, VolumesOf(kHeldAgent), Bearer("readadmin"));
  Fds conns;
  for (int i = 0; i < kHeld; ++i) {
    int fd = ConnectSoon(RestPort());
    ASSERT_GE(fd, 0) << i;
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << i;
    conns.fds.push_back(fd);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  // The agent holds as many as may wait on it; the others wait or are refused.
  held_.server().WaitFor(96, 30s);
  std::this_thread::sleep_for(1s);
  const size_t reached = held_.server().Requests().size();
  ExpectServed("while the agent holds them", {200, 503});
  int refused = 0;
  for (int fd : conns.fds) {
    pollfd p{fd, POLLIN, 0};
    char buf[16] = {};
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) > 0 &&
        std::string(buf).starts_with("HTTP/1.1 503")) {
      ++refused;
    }
  }
  std::cout << kHeld << " calls on a silent agent: " << reached << " reached it, " << refused
            << " answered 503; " << OpenFds() << " descriptors open in the binary\n";
  EXPECT_LE(reached, size_t{96});
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace policymain::test
