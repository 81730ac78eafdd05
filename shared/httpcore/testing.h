#pragma once
// Test support: a raw loopback HTTP/1.1 client, so that tests see exactly
// what the server sends, and a server on a free loopback port serving on a
// thread of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/httpcore/httpcore.h"

namespace httpcore::test {

using namespace std::chrono_literals;

// A loopback client speaking raw HTTP/1.1, so that the tests see exactly
// what the server sends.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL: a server that closed early fails the test, not the process.
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  // One response (headers and Content-Length body), or "" when the
  // connection closed first or nothing came within `wait`.
  std::string Read(std::chrono::milliseconds wait = 5s) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        size_t cl = pending_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) {
          len = std::stoul(pending_.substr(cl + 16));
        }
        if (pending_.size() >= head + 4 + len) {
          std::string out = pending_.substr(0, head + 4 + len);
          pending_.erase(0, head + 4 + len);
          return out;
        }
      }
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Bytes that arrive until the server closes the connection (or `wait`
  // passes), with what Read left unread.
  size_t Drain(std::chrono::milliseconds wait) {
    size_t n = pending_.size();
    pending_.clear();
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return n;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      n += static_cast<size_t>(got);
    }
  }

  // Half-closes: the server reads the end of the stream, while this side
  // can still take what it sends.
  void Leave() { ::shutdown(fd_, SHUT_WR); }
  // Closes the connection both ways; with `reset`, aborts it (a reset).
  void Close(bool reset = false) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

  // The final response, past any interim (1xx) ones; "" as Read.
  std::string ReadFinal(std::chrono::milliseconds wait = 5s) {
    for (;;) {
      std::string res = Read(wait);
      if (!res.starts_with("HTTP/1.1 1")) return res;
    }
  }

  // True when the server closed the connection within `wait`.
  bool ClosedByPeer(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A server on a free loopback port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler h, Options o = {}) {
    o.address = "127.0.0.1:0";
    server = std::make_unique<Server>(o, std::move(h));
    EXPECT_EQ(server->Listen(), nullptr);
    port = server->Port();
    served = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~Running() {
    server->Shutdown();
    served.wait();
  }
  std::unique_ptr<Server> server;
  int port = 0;
  std::future<wyrerr::Err> served;
};

// The status line's code of a response, 0 for none.
inline int StatusOf(const std::string& res) {
  return res.starts_with("HTTP/1.1 ") ? std::atoi(res.c_str() + 9) : 0;
}

// Reads from every connection until `done` holds or `wait` passes; the
// status of each answer lands in `status` (0 while unanswered).
inline void ReadAnswers(std::vector<std::unique_ptr<Conn>>& conns, std::vector<int>& status,
                        const std::function<bool()>& done, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (!done() && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (status[i] == 0) status[i] = StatusOf(conns[i]->Read(1ms));
    }
  }
}

}  // namespace httpcore::test
