// The test proxy itself: it must survive peers that go away mid-stream.
#include "shared/zkclient/testing.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zkclient::test {
namespace {

using namespace std::chrono_literals;

// The server ends its side while the client is still sending: the proxy
// then writes to a socket that is shut down. A write that raised SIGPIPE
// would end the whole test program here.
TEST(ProxyTest, ServerEndingMidStreamLeavesTheProcessAlive) {
  int target_port = 0;
  int target = Listen(&target_port);
  ASSERT_GE(target, 0);
  Proxy proxy(target_port);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int client = Dial(proxy.port());
    ASSERT_GE(client, 0);
    std::thread server([target] {
      int fd = ::accept(target, nullptr, nullptr);
      if (fd < 0) return;
      // Some data came through; then end the stream and take whatever
      // else arrives, so that the close is orderly.
      char buf[16 << 10];
      (void)!::read(fd, buf, sizeof buf);
      ::shutdown(fd, SHUT_WR);
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 2000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    std::string chunk(4 << 10, 'x');
    auto end = std::chrono::steady_clock::now() + 10s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
      ended = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
              errno != EAGAIN;
      char c;
      ended = ended || ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(ended) << "the proxy kept the client connected";
    ::close(client);
    server.join();
  }
  ::close(target);
}

}  // namespace
}  // namespace zkclient::test
