/*
 * Gives tests a way to reach a local ZooKeeper and to break the connection to it at will. The
 * proxy's acceptor thread takes a client, dials the target and starts two Pump threads, one for
 * each direction. Cutting only shuts sockets down, which wakes the reads blocked on them.
 * Descriptors of forwarded connections stay open in fds_ until the destructor has joined the
 * pumps, so the kernel cannot hand a number to another socket while a pump still uses it.
 */
#include "shared/zkclient/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/testenv/testenv.h"

namespace zkclient::test {

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero-initialised, so the port is 0 and bind() lets the kernel pick a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  // The chosen port is known only after bind(), so it is read back here and turned from network to
  // host byte order.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back small writes and distort timings.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

// Copies one direction until end of stream or an error, then shuts down both sockets in both
// directions. That also ends the Pump running the other way, so a half-close by either peer ends
// the whole connection. It closes nothing, since the twin still uses the same descriptors.
void Pump(int from, int to) {
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    // send() may take only part of the buffer: with n = 65536 and a first send of 40000, the next
    // one starts at offset 40000 with 25536 left.
    for (ssize_t off = 0; off < n;) {
      // The peer may be gone, or Cut() may have shut the socket down.
      ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) {
        n = -1;
        break;
      }
      off += w;
    }
    if (n < 0) break;
  }
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

}  // namespace

std::optional<ZkEnv> LoadZkEnv(std::string* why, Sessions sessions) {
  const testenv::Env* e = testenv::Get();
  if (e == nullptr) {
    *why = "local services not running (no usable " + testenv::EnvFilePath().string() +
           "); start them with scripts/testenv start";
    return std::nullopt;
  }
  const bool stock = sessions == Sessions::kStock;
  // Filled by position, in the order ZkEnv declares its fields; two swapped strings would still
  // compile.
  ZkEnv env{e->ZkHost().empty() ? "127.0.0.1" : e->ZkHost(),
            stock ? e->ZkStockPlainPort() : e->ZkPlainPort(),
            stock ? e->ZkStockTlsPort() : e->ZkTlsPort(),
            e->ZkDigestUser(),
            e->ZkDigestPass(),
            e->TlsCa(),
            e->TlsClientCert(),
            e->TlsClientKey()};
  if (env.plain_port == 0 || env.tls_port == 0 || env.user.empty() || env.password.empty() ||
      env.ca.empty() || env.cert.empty() || env.key.empty()) {
    *why = std::string(stock ? "The stock-session ZooKeeper" : "ZooKeeper") + " is not listed in " +
           testenv::EnvFilePath().string();
    return std::nullopt;
  }
  return env;
}

TlsContextFactory TlsFromFiles(std::string ca, std::string cert, std::string key) {
  // The paths are captured by value, so the factory may outlive its arguments. The files are read
  // on each call, so a replaced certificate shows up in the next context.
  return [ca, cert, key]() -> wyrerr::Result<std::shared_ptr<SSL_CTX>> {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return wyrerr::Plain("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
      return wyrerr::Plain("cannot load CA " + ca);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return wyrerr::Plain("cannot load key pair " + cert);
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
  };
}

Proxy::Proxy(int target_port) : target_port_(target_port) {
  // The listener must exist before the thread starts, since AcceptLoop reads listen_fd_ without a
  // lock.
  listen_fd_ = Listen(&port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Proxy::~Proxy() {
  stop_ = true;
  Cut();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // Collected after the acceptor is joined, as it is the only thread that adds pumps.
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard l(mu_);
  for (int fd : fds_) ::close(fd);
}

void Proxy::Cut() {
  // Raised before the sockets are shut, so a client that reconnects at once is turned away in
  // AcceptLoop.
  cut_ = true;
  std::lock_guard l(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void Proxy::Restore() { cut_ = false; }

void Proxy::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout makes the loop look at stop_ again even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    // The kernel has already completed the handshake, so a refused client sees its connect succeed
    // and then the connection close.
    if (cut_) {
      ::close(client);
      continue;
    }
    int server = Dial(target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard l(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    threads_.emplace_back(Pump, client, server);
    threads_.emplace_back(Pump, server, client);
  }
}

}  // namespace zkclient::test
