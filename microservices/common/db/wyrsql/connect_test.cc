/*
 * Tests the FreeTDS configuration file and the TLS checks with real files, sockets and handshakes.
 * The file is followed through its life: writeFreeTDSConf creates it and names it in the
 * environment, a second write replaces its text, and removeFreeTDSConf or Fini takes it away. The
 * certificate test runs the real driver against a small server thread and learns from the server's
 * side whether the handshake finished. The file's path and the environment variable belong to the
 * whole process, so a test that writes the file also removes it at its end.
 */
#include "microservices/common/db/wyrsql/internal/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/tlscipher/tlscipher.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::buildConnectionString;
using internal::checkTLSProfile;
using internal::ConnParams;
using internal::dialectOf;
using internal::freeTDSConf;
using internal::freeTDSConfPath;
using internal::getCreateDBQuery;
using internal::isSecure;
using internal::removeFreeTDSConf;
using internal::switchHostNameWithIp;
using internal::TLSProfile;
using internal::writeFreeTDSConf;

namespace {

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// this helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(FreeTDSConf, PrivateFileNamedByEnvironment) {
  ASSERT_EQ(writeFreeTDSConf("[a]\n"), nullptr);
  const std::string path = freeTDSConfPath();
  ASSERT_FALSE(path.empty());
  // FreeTDS finds its configuration through this variable, so it must hold exactly the path that
  // was written.
  const char* env = std::getenv("FREETDSCONF");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env, path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Cuts at the last slash, so "/tmp/x/f" gives "/tmp/x", the directory that must be private too.
  const std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  // A second Init replaces the text in the same file.
  ASSERT_EQ(writeFreeTDSConf("[b]\n"), nullptr);
  EXPECT_EQ(freeTDSConfPath(), path);
  EXPECT_EQ(ReadFile(path), "[b]\n");

  removeFreeTDSConf();
  EXPECT_EQ(freeTDSConfPath(), "");
  // Removal takes the directory as well as the file, so nothing is left behind.
  EXPECT_NE(stat(dir.c_str(), &st), 0);
}

// Init writes the section before its first connection and Fini removes it.
TEST(FreeTDSConf, WrittenByInitForSecureSQLServer) {
  const std::string address = "server=127.0.0.1;port=" + std::to_string(testenv::FreePort());
  InitOptions o;
  o.getDBCreds = [&]() -> wyrerr::Result<DBCreds> { return DBCreds{address, "sa", "secret"}; };
  o.getDBSecureInfo = []() -> wyrerr::Result<DBSecureInfo> {
    return DBSecureInfo{"yes", "", "", ""};
  };
  o.getDBConnParam = []() -> wyrerr::Result<std::string> { return std::string(); };
  o.connectUsingIP = [] { return std::string(); };
  SetInitOptions(o);
  SqlDB db;
  ASSERT_NE(db.Init(), nullptr);  // nobody listens
  const std::string path = freeTDSConfPath();
  ASSERT_FALSE(path.empty());
  // The file must equal the section built from the address exactly as getDBCreds gave it.
  EXPECT_EQ(ReadFile(path), *freeTDSConf(address));
  // Init has failed by now, and Fini must still remove the file that Init wrote.
  db.Fini();
  EXPECT_EQ(freeTDSConfPath(), "");
  // The stored callbacks refer to this test's local address, so they are replaced before it goes
  // out of scope.
  SetInitOptions({});
}

// SQL Server up to the end of its TLS handshake, which TDS carries in
// prelogin packets (type 0x12) until it is done. Whether the handshake
// completes tells whether the client accepted the certificate.
class FakeTDSServer {
 public:
  FakeTDSServer(const std::string& ip, const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The TLS 1.2 flights of the TDS 7.x servers the driver is built for.
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one; getsockname below reads it back into the
    // same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    ok_ = ok_ && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens, so a client may connect as soon as the
    // constructor returns. After a failed setup there is no thread to join.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTDSServer() {
    // Serve uses fd_ and ctx_, so the thread must end before either is released.
    if (thread_.joinable()) thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // After the client has given up.
  bool HandshakeDone() {
    // The join puts the server thread's write to done_ before this read, so done_ needs no lock. A
    // second call finds nothing to join and returns the same answer.
    if (thread_.joinable()) thread_.join();
    return done_;
  }

 private:
  static bool ReadAll(int c, unsigned char* p, std::size_t n) {
    while (n > 0) {
      // recv may return fewer bytes than asked for, hence the loop. A closed connection, an error
      // or a timeout ends it with false.
      ssize_t r = recv(c, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool ReadPacket(int c, std::string* body) {
    unsigned char h[8];
    if (!ReadAll(c, h, 8)) return false;
    // The length is big-endian and counts the 8 header bytes: 0x00 0x2f is 47, which leaves a body
    // of 39.
    std::size_t n = (h[2] << 8 | h[3]) - 8u;
    body->resize(n);
    return ReadAll(c, reinterpret_cast<unsigned char*>(body->data()), n);
  }
  // Splits the body so that a packet with its header takes at most 4096 bytes. A body of 5000 goes
  // out as 4088 and 912 bytes, and only the second packet has the end flag.
  static void SendPacket(int c, unsigned char type, std::string_view body) {
    do {
      std::string_view part = body.substr(0, 4088);
      // Done before the header is built, because an empty rest is what marks the last packet
      // there.
      body.remove_prefix(part.size());
      const std::size_t n = part.size() + 8;
      // Type, end-of-message flag, length, then channel, packet id and window.
      const char header[8] = {static_cast<char>(type),
                              body.empty() ? '\1' : '\0',
                              static_cast<char>(n >> 8),
                              static_cast<char>(n & 0xff),
                              0,
                              0,
                              1,
                              0};
      std::string p(header, sizeof header);
      p += part;
      // A client that refuses the certificate may have closed already; the flag turns that into an
      // error return instead of a SIGPIPE that ends the test process.
      send(c, p.data(), p.size(), MSG_NOSIGNAL);
    } while (!body.empty());
  }

  void Serve() {
    pollfd pfd{fd_, POLLIN, 0};
    // Bounded, because accept would block for good if no client came, and the join with it.
    if (poll(&pfd, 1, 10000) != 1) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string body;
    if (ReadPacket(c, &body)) {
      // Offsets count from the start of the body: two entries of 5 bytes and the terminator fill 0
      // to 10, so the data starts at 11.
      static const unsigned char kReply[] = {
          0,    0, 11,   0, 6,  // VERSION at 11, 6 bytes
          1,    0, 17,   0, 1,  // ENCRYPTION at 17, 1 byte
          0xff,                 // terminator
          15,   0, 0x10, 0, 0, 0,
          1,  // ENCRYPT_ON
      };
      SendPacket(c, 0x04, std::string_view(reinterpret_cast<const char*>(kReply), sizeof kReply));
      Handshake(c);
    }
    close(c);
  }

  // OpenSSL works on memory buffers here, because its bytes must be wrapped in TDS packets and
  // unwrapped by hand.
  void Handshake(int c) {
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs, so SSL_free releases them too.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    auto flush = [&] {
      std::string data(static_cast<std::size_t>(BIO_pending(out)), '\0');
      if (!data.empty() && BIO_read(out, data.data(), static_cast<int>(data.size())) > 0) {
        SendPacket(c, 0x12, data);
      }
    };
    for (;;) {
      int r = SSL_do_handshake(ssl);
      // Sent before the result is looked at: the last handshake message or an alert has to go out
      // even when the loop is about to end.
      flush();
      if (r == 1) {
        done_ = true;
        break;
      }
      // Other results, such as the client's alert about the certificate, leave done_ false.
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
      unsigned char first = 0;
      // Peeking leaves the byte in the socket for the read that follows.
      if (recv(c, &first, 1, MSG_PEEK) != 1) break;
      std::string data;
      if (first == 0x12) {
        if (!ReadPacket(c, &data)) break;
      } else {  // a bare TLS record
        data.resize(16384);
        ssize_t n = recv(c, data.data(), data.size(), 0);
        if (n <= 0) break;
        data.resize(static_cast<std::size_t>(n));
      }
      BIO_write(in, data.data(), static_cast<int>(data.size()));
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  bool done_ = false;
  std::thread thread_;
};

// The secure string and its section, through FreeTDS against the stand-in.
TEST(FreeTDSConf, DriverChecksTheServerCertificate) {
  const testenv::Env* e = testenv::Get();
  if (e == nullptr) GTEST_SKIP() << "no test PKI without the local services";
  const std::string namedCA = "\tca file = " + e->TlsCa() + "\n";
  struct Case {
    const char* name;
    const char* ip;  // the cert names 127.0.0.1 and localhost
    std::string ca;  // replaces the system trust store line; empty: kept
    bool accepted;
  } cases[] = {
      {"system store refuses a private CA", "127.0.0.1", "", false},
      {"the CA that signed it, name matches", "127.0.0.1", namedCA, true},
      {"the CA that signed it, other name", "127.0.0.2", namedCA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per case, since Serve accepts a single connection.
    FakeTDSServer server(c.ip, e->TlsServerCert(), e->TlsServerKey());
    ASSERT_TRUE(server.ok());
    const std::string address =
        std::string("server=") + c.ip + ";port=" + std::to_string(server.port());
    auto conf = freeTDSConf(address);
    ASSERT_TRUE(conf.ok());
    std::string text = *conf;
    if (!c.ca.empty()) {
      const std::string system = "\tca file = system\n";
      // The line must be present: replace throws if find returned npos.
      text.replace(text.find(system), system.size(), c.ca);
    }
    ASSERT_EQ(writeFreeTDSConf(text), nullptr);
    ConnParams p{kMSSQL, address, "u", "p", "", true, nullptr, ""};
    auto conn = buildConnectionString(p);
    ASSERT_TRUE(conn.ok());
    auto db = sqlclient::DB::Open(*conn);
    ASSERT_TRUE(db.ok());
    // The stand-in never logs in, so the ping fails either way.
    EXPECT_NE(db->Ping(), nullptr);
    db->Close();
    EXPECT_EQ(server.HandshakeDone(), c.accepted);
  }
  removeFreeTDSConf();
}

TEST(TLSProfileCheck, Files) {
  const testenv::Env* e = testenv::Get();
  if (e == nullptr) GTEST_SKIP() << "no test PKI without the local services";
  testenv::TempDir dir;
  const std::string junk = (dir.path() / "junk.pem").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // checks read it.
  std::ofstream(junk) << "no certificate here\n";
  struct Case {
    const char* name;
    TLSProfile p;
    const char* want;  // nullptr: accepted; else the start of the error text
  } cases[] = {
      {"good",
       {e->TlsCa(), e->TlsClientCert(), e->TlsClientKey(), tlscipher::kTLS12, tlscipher::kTLS13},
       nullptr},
      {"missing CA",
       {junk + ".absent", e->TlsClientCert(), e->TlsClientKey(), tlscipher::kTLS12,
        tlscipher::kTLS13},
       "open "},
      {"CA without certificate",
       {junk, e->TlsClientCert(), e->TlsClientKey(), tlscipher::kTLS12, tlscipher::kTLS13},
       "Failed to Append certs from pem"},
      {"key of another certificate",
       {e->TlsCa(), e->TlsClientCert(), e->TlsServerKey(), tlscipher::kTLS12, tlscipher::kTLS13},
       "tls: "},
      {"only TLS 1.0 allowed",
       {e->TlsCa(), e->TlsClientCert(), e->TlsClientKey(), tlscipher::kTLS10, tlscipher::kTLS10},
       "tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wyrerr::Err err = checkTLSProfile(c.p);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so a null err is not
      // dereferenced here.
      EXPECT_EQ(err, nullptr) << err->Error();
    } else {
      ASSERT_NE(err, nullptr);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err->Error().rfind(c.want, 0), 0u) << err->Error();
    }
  }
}

}  // namespace
}  // namespace wyrsql
