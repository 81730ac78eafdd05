/*
 * Drives a loopback HTTP server over plain sockets and measures it. Run starts one thread per
 * connection; each owns a Conn, asks `next` for a request's bytes, has Exchange send them and read
 * the whole answer, and times the round in a vector of its own. A shared stop flag and a failure
 * text under a mutex let the first error end every thread's loop. Once the threads are joined, Run
 * merges their vectors into Figures, from which PercentileMs picks a rank.
 */
#include "testing/httpload/httpload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace httpload {

namespace {

using Clock = std::chrono::steady_clock;

bool IEquals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One keep-alive connection; empty text on success, else why not.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `req` and reads its whole answer into `status`.
  std::string Exchange(std::string_view req, int* status) {
    // Close sets fd_ back to -1, so this opens both on first use and after any close.
    if (fd_ < 0) {
      if (std::string err = Open(); !err.empty()) return err;
    }
    if (std::string err = Send(req); !err.empty()) return err;
    return ReadAnswer(status);
  }

 private:
  std::string Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::string err = std::string("connect: ") + std::strerror(errno);
      Close();
      return err;
    }
    // Bytes left from an earlier connection would otherwise be read as the start of the next
    // answer.
    buf_.clear();
    return "";
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Send(std::string_view req) {
    while (!req.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      ssize_t n = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string err = std::string("send: ") + std::strerror(errno);
        Close();
        return err;
      }
      // send may take only part of the request; the loop goes on with the rest.
      req.remove_prefix(static_cast<std::size_t>(n));
    }
    return "";
  }
  // More bytes into buf_; false when the connection ended.
  bool Fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  // Builds the failure text from what has arrived, then closes, because the position in the stream
  // is no longer known.
  std::string Torn(const char* what) {
    std::string err = std::string(what) + " after " + std::to_string(buf_.size()) +
                      " bytes: " + buf_.substr(0, 200);
    Close();
    return err;
  }
  std::string ReadAnswer(int* status) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Torn("closed before the answer's head ended");
    }
    // A view into buf_, which Fill may reallocate, so head must not be used once the body is being
    // read.
    const std::string_view head(buf_.data(), end);
    // Twelve characters are the least that hold the version, a space and the three status digits,
    // as in "HTTP/1.1 200".
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return Torn("not an HTTP answer");
    *status = std::atoi(std::string(head.substr(9, 3)).c_str());
    // Kept optional so that a length of 0, which is valid, differs from a missing header.
    std::optional<std::size_t> length;
    bool close = head.substr(0, 8) == "HTTP/1.0";
    std::size_t pos = head.find("\r\n");
    // pos stands on the line break before each header line. The last line has none after it, since
    // head ends before the blank line, so next is npos and ends the loop.
    while (pos != std::string_view::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(
          pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      pos = next;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
      if (IEquals(name, "Content-Length")) {
        length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      } else if (IEquals(name, "Connection")) {
        // The header overrides the default taken from the version: HTTP/1.0 with "Connection:
        // keep-alive" stays open.
        close = IEquals(value, "close");
      } else if (IEquals(name, "Transfer-Encoding")) {
        return Torn("chunked answers are not read");
      }
    }
    if (!length) return Torn("an answer without Content-Length");
    // The 4 is the blank line's "\r\n\r\n". A 34-byte head with a length of 5 gives 34 + 4 + 5 =
    // 43 bytes.
    const std::size_t whole = end + 4 + *length;
    while (buf_.size() < whole) {
      if (!Fill()) return Torn("closed inside the answer's body");
    }
    // Copied before the erase below, so that Run can quote the answer when its status is wrong.
    last_ = buf_.substr(0, std::min<std::size_t>(whole, 300));
    buf_.erase(0, whole);
    if (close) Close();
    return "";
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
  std::string last_;  // the start of the last answer

 public:
  const std::string& Last() const { return last_; }
};

}  // namespace

std::string Request(std::string_view method, std::string_view target, std::string_view body,
                    const Headers& headers) {
  std::string out;
  out.reserve(128 + target.size() + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

double Figures::PercentileMs(double p) const {
  if (latencies.empty()) return 0;
  std::vector<double> sorted = latencies;
  // Rounds to the nearest index: p = 99 over 60 samples gives 0.99 * 59 + 0.5 = 58.91, so index
  // 58, the second largest.
  const auto at = static_cast<std::size_t>(p / 100 * static_cast<double>(sorted.size() - 1) + 0.5);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
  return sorted[at] * 1e3;
}

Figures Run(int port, int connections, std::uint64_t per_connection, const Next& next, int status) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  Figures out;
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
  const Clock::time_point t0 = Clock::now();
  {
    // The jthreads join when this block ends, so lat and out are read below without a lock.
    std::vector<std::jthread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        Conn conn(port);
        // lat has its full size before any thread starts and is not resized, so this reference
        // holds and each thread writes only its own element.
        std::vector<double>& mine = lat[static_cast<std::size_t>(c)];
        mine.reserve(per_connection);
        for (std::uint64_t i = 0; i < per_connection && !stop.load(); ++i) {
          // The time covers the call to `next` and, where the connection has to be opened, the
          // connect as well.
          const Clock::time_point s = Clock::now();
          int got = 0;
          std::string err = conn.Exchange(next(c, i), &got);
          if (err.empty() && got != status) {
            err = "status " + std::to_string(got) + ", expected " + std::to_string(status) + ": " +
                  conn.Last();
          }
          if (!err.empty()) {
            std::lock_guard lock(mu);
            // Later failures are dropped: only the first thread to get here sets the text.
            if (out.failure.empty()) {
              out.failure =
                  "connection " + std::to_string(c) + ", request " + std::to_string(i) + ": " + err;
            }
            // Other threads see this between requests, so an exchange already under way is still
            // finished and counted if it succeeds.
            stop = true;
            return;
          }
          mine.push_back(std::chrono::duration<double>(Clock::now() - s).count());
        }
      });
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& l : lat) {
    // Only answers with the expected status left a latency, so the sizes add up to the answered
    // count.
    out.answered += l.size();
    out.latencies.insert(out.latencies.end(), l.begin(), l.end());
  }
  return out;
}

}  // namespace httpload
