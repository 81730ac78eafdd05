/*
 * Checks the load driver against a scripted server on a loopback port. ScriptedServer accepts
 * connections on one thread and serves each on another, passing a running request number to the
 * script and writing back the pieces it returns. Drive sends the same small POST over every
 * connection. The tests then compare the driver's Figures with the server's own counts of
 * connections and requests, which shows whether sockets were reused, reopened or given up.
 */
#include "testing/httpload/httpload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the server does with the n-th request it reads (over all connections).
struct Answer {
  std::vector<std::string> writes;  // written one by one: an answer split across reads
  bool close = false;               // close the connection after the writes
};

// A loopback server that reads whole requests (head and Content-Length
// body) and answers each as `script` says, counting connections and
// requests.
class ScriptedServer {
 public:
  // The port is left 0 in the address, so the kernel picks a free one and getsockname reads it
  // back. The accepter starts last, when every member it uses is built and the socket is
  // listening.
  explicit ScriptedServer(std::function<Answer(int)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, which is how this thread ends.
        if (c < 0) return;
        ++connections_;
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accepter is joined first because it appends to conns_; only then is the list final. Each
    // serving thread ends when its client closes, so the driver must be done before the server is
    // destroyed.
    accepter_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        // 0 means the client closed its end; both that and an error end this thread.
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t at = buf.find("Content-Length: ");
      // A match at or past end lies in the body and does not count, and npos is never below end.
      // The 16 is the length of "Content-Length: ", and stoul stops at the line break.
      std::size_t body = at < end ? std::stoul(buf.substr(at + 16)) : 0;
      while (buf.size() < end + 4 + body) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      // Whatever follows this request stays in buf as the start of the next one.
      buf.erase(0, end + 4 + body);
      // The atomic increment gives each request its own number from 0 across connections. Serving
      // threads may call the script at the same time, so it must not change shared state
      // unguarded.
      Answer a = script_(requests_++);
      for (const std::string& w : a.writes) {
        (void)!::send(c, w.data(), w.size(), MSG_NOSIGNAL);
        // Gives the client a chance to read this piece before the next arrives, though it does not
        // guarantee separate reads.
        std::this_thread::yield();
      }
      if (a.close) return (void)::close(c);
    }
  }

  std::function<Answer(int)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0}, requests_{0};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched by the accepter only, joined after it
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

httpload::Figures Drive(const ScriptedServer& srv, int connections, std::uint64_t each) {
  // Run joins its threads before it returns, so the views handed out below never outlive req.
  const std::string req = httpload::Request("POST", "/x", R"({"a":1})", {{"X-Test", "1"}});
  return httpload::Run(srv.port(), connections, each,
                       [&](int, std::uint64_t) { return std::string_view(req); });
}

TEST(HttpLoad, KeepsEachConnectionOpenAcrossAnswersSplitOverWrites) {
  ScriptedServer srv([](int n) {
    // Head and body apart, the head itself cut, and a lower-case length.
    if (n % 3 == 0)
      return Answer{{"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\n", "hel", "lo"}};
    // Spaces before the value must be trimmed, and a length of 0 means the answer ends with its
    // head.
    if (n % 3 == 1) return Answer{{"HTTP/1.1 200 OK\r\ncontent-length:   0\r\n\r\n"}};
    return Answer{{kOk}};
  });
  httpload::Figures f = Drive(srv, 3, 20);
  ASSERT_TRUE(f.ok()) << f.failure;
  EXPECT_EQ(f.answered, 60u);
  EXPECT_EQ(f.latencies.size(), 60u);
  EXPECT_EQ(srv.requests(), 60);
  // One connection per driver thread for 60 requests: no answer, however split, caused a reopen.
  EXPECT_EQ(srv.connections(), 3);
  EXPECT_GT(f.Rate(), 0);
  EXPECT_GT(f.PercentileMs(99), 0);
}

TEST(HttpLoad, OpensAgainAfterAnAnswerThatCloses) {
  ScriptedServer srv([](int n) {
    // Requests 0, 2 and 4 are answered with a close, so 1, 3 and 5 each need a new connection.
    if (n % 2 == 0)
      return Answer{{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}, true};
    return Answer{{kOk}};
  });
  httpload::Figures f = Drive(srv, 1, 6);
  ASSERT_TRUE(f.ok()) << f.failure;
  EXPECT_EQ(f.answered, 6u);
  EXPECT_EQ(srv.connections(), 4);  // the first, and one after each of the three closes
}

TEST(HttpLoad, TheFirstFailureEndsTheRunAndSaysWhat) {
  struct Case {
    const char* name;
    Answer bad;
    const char* says;
  };
  const Case cases[] = {
      {"another status",
       {{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 9\r\n\r\nno token!"}},
       "status 401, expected 200: HTTP/1.1 401"},
      {"closed in the body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"}, true},
       "closed inside the answer's body"},
      {"closed in the head", {{"HTTP/1.1 200 OK\r\n"}, true}, "closed before the answer's head"},
      {"no length", {{"HTTP/1.1 200 OK\r\n\r\n"}}, "without Content-Length"},
      {"chunked", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}}, "chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers start at 0, so requests 0 to 3 succeed and the fifth fails. That gives 4 answered
    // and a failure that names request 4.
    ScriptedServer srv([&](int n) { return n == 4 ? c.bad : Answer{{kOk}}; });
    httpload::Figures f = Drive(srv, 1, 10);
    EXPECT_EQ(f.answered, 4u);
    EXPECT_NE(f.failure.find("request 4: "), std::string::npos) << f.failure;
    EXPECT_NE(f.failure.find(c.says), std::string::npos) << f.failure;
  }
}

TEST(HttpLoad, NoServerIsAFailure) {
  int port;
  {
    // Borrows a port the kernel has just given out; the server is gone at the end of the block, so
    // connecting to it is refused.
    ScriptedServer gone([](int) { return Answer{}; });
    port = gone.port();
  }
  const std::string req = httpload::Request("GET", "/");
  httpload::Figures f =
      httpload::Run(port, 2, 3, [&](int, std::uint64_t) { return std::string_view(req); });
  EXPECT_EQ(f.answered, 0u);
  EXPECT_NE(f.failure.find("connect: "), std::string::npos) << f.failure;
}

TEST(HttpLoad, RequestBytes) {
  // Pins the exact bytes: Host first, then the caller's headers, then the length of the body.
  EXPECT_EQ(httpload::Request("POST", "/a?b=1", "{}", {{"Authorization", "Bearer t"}}),
            "POST /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

}  // namespace
