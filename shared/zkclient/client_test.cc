// Client behaviour that needs no ZooKeeper: server lists, unreachable and
// silent servers, error values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "shared/zkclient/zkclient.h"

namespace zkclient {
namespace {

using namespace std::chrono_literals;

// A loopback socket bound to a free port; listening when asked.
int Bound(bool listening, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listening && ::listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(ClientTest, InvalidServerLists) {
  for (const char* list :
       {"", "host:", ",127.0.0.1:2181", "127.0.0.1:2181,", "h:99999", "h:12a", "[::1", "[::1]x"}) {
    Options o;
    o.servers = list;
    auto c = Client::Connect(o);
    ASSERT_FALSE(c.ok()) << list;
    EXPECT_EQ(CodeOf(c.err()), Code::kBadArguments) << list;
  }
}

// Every server is tried once and the error names the list and the cause.
TEST(ClientTest, UnreachableServersGiveAClearError) {
  // Bound but not listening: connections are refused.
  int closed1 = 0, closed2 = 0;
  int fd1 = Bound(false, &closed1);
  int fd2 = Bound(false, &closed2);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  Options o;
  o.servers = "127.0.0.1:" + std::to_string(closed1) + ",127.0.0.1:" + std::to_string(closed2);
  auto start = std::chrono::steady_clock::now();
  auto c = Client::Connect(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(CodeOf(c.err()), Code::kConnectionLoss);
  EXPECT_NE(c.err()->Error().find("no server reachable of \"" + o.servers + "\""),
            std::string::npos)
      << c.err()->Error();
  EXPECT_NE(c.err()->Error().find("refused"), std::string::npos) << c.err()->Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd1);
  ::close(fd2);

  o.servers = "no-such-host.invalid:2181";
  auto unresolved = Client::Connect(o);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_NE(unresolved.err()->Error().find("resolve"), std::string::npos)
      << unresolved.err()->Error();
}

// A server that accepts and never answers holds an attempt only for the
// bounded wait.
TEST(ClientTest, SilentServerAttemptIsBounded) {
  // The kernel completes the TCP handshake; nobody ever reads or answers.
  int port = 0;
  int fd = Bound(true, &port);
  ASSERT_GE(fd, 0);
  Options o;
  o.servers = "127.0.0.1:" + std::to_string(port);
  o.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto c = Client::Connect(o);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(CodeOf(c.err()), Code::kConnectionLoss);
  EXPECT_NE(c.err()->Error().find("no session within 300 ms"), std::string::npos)
      << c.err()->Error();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(ClientTest, ErrorValues) {
  EXPECT_EQ(CodeOf(nullptr), Code::kOk);
  EXPECT_EQ(CodeOf(wyrerr::Plain("other")), Code::kSystemError);
  struct Case {
    Code code;
    std::string detail;
    std::string text;
  } cases[] = {
      {Code::kNoNode, "/a", "zk: node does not exist: /a"},
      {Code::kNodeExists, "", "zk: node exists"},
      {Code::kBadVersion, "/v", "zk: bad version: /v"},
      {Code::kNoAuth, "/p", "zk: not authenticated: /p"},
      {Code::kSessionExpired, "", "zk: session expired"},
      {static_cast<Code>(-999), "", "zk: unknown error -999"},
  };
  for (const auto& tc : cases) {
    auto err = MakeError(tc.code, tc.detail);
    EXPECT_EQ(CodeOf(err), tc.code);
    EXPECT_EQ(err->Error(), tc.text);
  }
}

}  // namespace
}  // namespace zkclient
