/*
 * Sends ZooKeeper's "ruok" word to the plain and TLS ports of both test servers and checks for
 * "imok", or for an empty reply when the TLS client shows no certificate. RuokPlain and
 * RuokOverTls both connect through ConnectLoopback, send four bytes and collect the reply until
 * reading stops. The TLS variant also puts the reason for a setup or handshake failure in *error.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testenv/testenv.h"

namespace {

// Returns a socket the caller must close, or -1, in which case nothing is left open.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  // A silent server makes a read fail after 5 seconds instead of hanging the test. On Linux the
  // send timeout set next also limits connect.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the oldest entry off OpenSSL's error queue, so a second call gives the next one. The queue
// can be empty after a failure, for example when the peer just closed the socket.
std::string OpenSslError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  if (e == 0) return "no OpenSSL error";
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Sends the "ruok" four-letter word over TLS and returns the reply; the
// handshake verifies the server against the test CA and its IP address.
// A server that refuses the client's certificate (TLS 1.3 tells that only
// after the handshake) shows as an empty reply.
std::string RuokOverTls(const testenv::Env& e, int port, bool with_client_cert,
                        std::string* error) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // With SSL_VERIFY_PEER a client's handshake fails if the server's certificate does not check
  // out.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), e.TlsCa().c_str(), nullptr) != 1) {
    *error = "CA: " + OpenSslError();
    return "";
  }
  // The certificate is loaded before the key so that OpenSSL can check the key against it.
  if (with_client_cert &&
      (SSL_CTX_use_certificate_chain_file(ctx.get(), e.TlsClientCert().c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx.get(), e.TlsClientKey().c_str(), SSL_FILETYPE_PEM) != 1)) {
    *error = "client certificate: " + OpenSslError();
    return "";
  }
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    *error = "connect failed";
    return "";
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, hence the explicit
  // close at the end.
  SSL_set_fd(ssl.get(), fd);
  // Has to be set before SSL_connect; without it the handshake would check the certificate chain
  // but not the address.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  std::string reply;
  if (SSL_connect(ssl.get()) != 1) {
    *error = "handshake: " + OpenSslError();
  } else if (SSL_get_verify_result(ssl.get()) != X509_V_OK) {
    *error = "server certificate not verified";
  } else if (SSL_write(ssl.get(), "ruok", 4) == 4) {
    // The loop ends on a close, an alert or a timeout alike, and reply keeps what arrived until
    // then.
    char buf[16];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) reply.append(buf, n);
  }
  close(fd);
  return reply;
}

// A failed connection and a server that says nothing both give an empty string, which the caller's
// comparison with "imok" turns into a failure.
std::string RuokPlain(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string reply;
  if (write(fd, "ruok", 4) == 4) {
    // ZooKeeper closes the connection after answering a four-letter word, which ends this loop;
    // otherwise the receive timeout does.
    char buf[16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Both servers: the one with short sessions and the one with stock ones.
struct Server {
  const char* name;
  int plain, tls;
};
std::vector<Server> Servers(const testenv::Env& e) {
  // The values follow the member order of Server: name, plain port, TLS port.
  return {{"short sessions", e.ZkPlainPort(), e.ZkTlsPort()},
          {"stock sessions", e.ZkStockPlainPort(), e.ZkStockTlsPort()}};
}

TEST(ZkSelftest, TlsPortNeedsClientCertificate) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  struct Case {
    const char* name;
    bool client_cert;
    const char* want;
  } cases[] = {
      {"with client certificate", true, "imok"},
      {"without client certificate", false, ""},
  };
  // Two servers times two cases make four separate connections; the trace names the pair that
  // failed.
  for (const Server& server : Servers(e)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(server.name) + ", " + c.name);
      std::string error;
      EXPECT_EQ(RuokOverTls(e, server.tls, c.client_cert, &error), c.want) << error;
    }
  }
}

TEST(ZkSelftest, PlainPortAnswers) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  for (const Server& server : Servers(e)) {
    EXPECT_EQ(RuokPlain(server.plain), "imok") << server.name;
  }
  // Four distinct ports.
  EXPECT_NE(e.ZkPlainPort(), e.ZkStockPlainPort());
  EXPECT_NE(e.ZkTlsPort(), e.ZkStockTlsPort());
}

}  // namespace
