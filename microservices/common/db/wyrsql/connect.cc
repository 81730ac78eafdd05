#include "microservices/common/db/wyrsql/internal/connect.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/qlog/qlog.h"
#include "shared/sqlclient/connstr.h"
#include "shared/tlscipher/certfiles.h"
#include "shared/tlscipher/tlscipher.h"

namespace wyrsql::internal {

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

std::string_view AfterEq(std::string_view piece, bool* ok) {
  auto p = piece.find('=');
  *ok = p != std::string_view::npos;
  return *ok ? piece.substr(p + 1) : std::string_view();
}

// "host:port", "[v6]:port" or "[v6]".
void SplitHostPort(std::string_view addr, std::string_view* host, std::string_view* port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos) {
      *host = addr.substr(1, close - 1);
      std::string_view rest = addr.substr(close + 1);
      *port = !rest.empty() && rest.front() == ':' ? rest.substr(1) : std::string_view();
      return;
    }
  }
  auto parts = Split(addr, ':');
  *host = parts[0];
  *port = parts.size() > 1 ? parts[1] : std::string_view();
}

std::string Bracketed(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// The driver's TLSVERSION bits: 1 = TLS 1.1, 2 = TLS 1.2, 4 = TLS 1.3.
int TLSVersionMask(std::uint16_t lo, std::uint16_t hi) {
  int mask = 0;
  if (lo <= tlscipher::kTLS11 && tlscipher::kTLS11 <= hi) mask |= 1;
  if (lo <= tlscipher::kTLS12 && tlscipher::kTLS12 <= hi) mask |= 2;
  if (lo <= tlscipher::kTLS13 && tlscipher::kTLS13 <= hi) mask |= 4;
  return mask;
}

const qlog::LogFields kCryptLog{qlog::kModEncrypt, qlog::kOpCrypt, nullptr};

bool IsServerKey(std::string_view key) {
  constexpr std::string_view kServer = "server";
  if (key.size() != kServer.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != kServer[i]) return false;
  }
  return true;
}

// The value of the address's last "server" piece, as the driver would take
// it; false when there is none.
bool ServerOf(std::string_view address, std::string_view* host) {
  bool found = false;
  for (std::string_view piece : Split(address, ';')) {
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && IsServerKey(piece.substr(0, eq))) {
      *host = piece.substr(eq + 1);
      found = true;
    }
  }
  return found;
}

wyrerr::Err ConfError(const std::string& what) {
  return wyrerr::New(wyrerr::ErrInitDBFailed,
                     "FreeTDS configuration: " + what + ": " + std::strerror(errno));
}

std::mutex g_tdsconf_mu;
std::string g_tdsconf_dir;  // guarded by g_tdsconf_mu

}  // namespace

DatastoreType dialectOf(std::string_view address) {
  return address.find(':') != std::string_view::npos ? kMySQL : kMSSQL;
}

bool isSecure(std::string_view flag) { return flag == "yes"; }

wyrerr::Result<std::string> switchHostNameWithIp(std::string_view address, DatastoreType type,
                                                 const Resolver& resolve) {
  std::string host;
  std::string port;
  if (type == kMSSQL) {
    auto pieces = Split(address, ';');
    bool ok1 = false;
    bool ok2 = false;
    host = std::string(AfterEq(pieces[0], &ok1));
    if (pieces.size() > 1) port = std::string(AfterEq(pieces[1], &ok2));
    if (!ok1 || !ok2 || host.empty()) {
      return wyrerr::New(wyrerr::ErrInitDBFailed,
                         "Database address has no server and port pieces to resolve");
    }
  } else {
    std::string_view h;
    std::string_view p;
    SplitHostPort(address, &h, &p);
    host = std::string(h);
    port = std::string(p);
  }
  auto ip = resolve(host);
  if (!ip.ok() || ip->empty()) {
    wyrerr::Err cause = ip.ok() ? wyrerr::Plain("no address found") : ip.err();
    qlog::LogFields{qlog::kModData, qlog::kOpInit, cause}.Errorf(
        "Error while trying to resolve %s, %s", address, cause->Error());
    return wyrerr::New(wyrerr::ErrInitDBFailed, "Error while trying to resolve database host",
                       cause);
  }
  if (type == kMSSQL) return "server=" + Bracketed(*ip) + ";port=" + port;
  return Bracketed(*ip) + ":" + port;
}

TLSProfile makeTLSProfile(const DBSecureInfo& info) {
  return TLSProfile{info.clientCA, info.clientCert, info.clientKey, tlscipher::GetMinVersion(),
                    tlscipher::GetMaxVersion()};
}

wyrerr::Err checkTLSProfile(const TLSProfile& p) {
  wyrerr::Result<std::string> pem = tlscipher::ReadWholeFile(p.ca);
  if (!pem.ok()) {
    kCryptLog.Errorf("Unable to read Database CA cert - err:%s", pem.err()->Error());
    return pem.err();
  }
  tlscipher::X509StorePtr pool(X509_STORE_new());
  if (tlscipher::AddPEMCerts(pool.get(), *pem) == 0) {
    kCryptLog.Errorf("Failed to Append certs from pem");
    return wyrerr::Plain("Failed to Append certs from pem");
  }

  tlscipher::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  wyrerr::Err err = ctx ? tlscipher::UseKeyPair(ctx.get(), p.cert, p.key)
                        : tlscipher::OpenSSLFailure("tls: cannot make a context");
  if (err) {
    kCryptLog.Errorf("Unable to Load DB client cert and client key - err:%s", err->Error());
    return err;
  }
  if (TLSVersionMask(p.minVersion, p.maxVersion) == 0) {
    return wyrerr::Plain("tls: no protocol version of the TLS settings is usable for the database");
  }
  return nullptr;
}

wyrerr::Result<std::string> buildConnectionString(const ConnParams& p) {
  sqlclient::ConnString cs;
  if (p.type == kMSSQL) {
    // Quoted, "}" would reach the server doubled (a password that fails)
    // or end the value early (the rest read as keywords).
    for (std::string_view v : {std::string_view(p.address), std::string_view(p.user),
                               std::string_view(p.password), std::string_view(p.database)}) {
      if (v.find('}') != std::string_view::npos) {
        return wyrerr::New(wyrerr::ErrInitDBFailed,
                           "A SQL Server address, user, password or database name holds \"}\", "
                           "which cannot reach the FreeTDS driver intact");
      }
    }
    cs.Set("DRIVER", sqlclient::kFreeTDSDriver);
    // The address is the start of the driver's keyword string.
    bool sawServer = false;
    for (std::string_view piece : Split(p.address, ';')) {
      if (piece.empty()) continue;
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        return wyrerr::New(wyrerr::ErrInitDBFailed,
                           "Database address piece without a value: keyword=value expected");
      }
      // The driver takes either Server or Servername; the section has the host.
      if (p.secure && IsServerKey(piece.substr(0, eq))) {
        if (!sawServer) cs.Set("Servername", kFreeTDSSection);
        sawServer = true;
        continue;
      }
      cs.Set(piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (p.secure && !sawServer) {
      return wyrerr::New(wyrerr::ErrInitDBFailed,
                         "Secure SQL Server address without a server piece");
    }
    cs.Set("UID", p.user).Set("PWD", p.password);
    cs.Set("TDS_Version", "7.4").Set("ClientCharset", "UTF-8");
    if (!p.database.empty()) cs.Set("DATABASE", p.database);
    if (p.secure) cs.Set("Encryption", "require");
  } else {
    std::string_view host;
    std::string_view port;
    SplitHostPort(p.address, &host, &port);
    cs.Set("DRIVER", sqlclient::kMariaDBDriver).Set("SERVER", host);
    if (!port.empty()) cs.Set("PORT", port);
    cs.Set("UID", p.user).Set("PWD", p.password);
    if (!p.database.empty()) cs.Set("DATABASE", p.database);
    if (p.secure) {
      if (p.tls == nullptr) {
        return wyrerr::New(wyrerr::ErrInitDBFailed,
                           "Secure database connection without TLS profile");
      }
      cs.Set("SSLCA", p.tls->ca).Set("SSLCERT", p.tls->cert).Set("SSLKEY", p.tls->key);
      // The driver leaves the server's certificate unchecked unless asked.
      cs.Set("SSLVERIFY", "1");
      int mask = TLSVersionMask(p.tls->minVersion, p.tls->maxVersion);
      if (mask != 0) cs.Set("TLSVERSION", std::to_string(mask));
    }
  }
  auto s = cs.Build();
  if (!s.ok())
    return wyrerr::New(wyrerr::ErrInitDBFailed, "Invalid database connection settings", s.err());
  std::string out = std::move(s).value();
  if (p.type == kMSSQL) out += p.extra;
  return out;
}

wyrerr::Result<std::string> freeTDSConf(std::string_view address, std::string_view trust) {
  std::string_view host;
  if (!ServerOf(address, &host)) {
    return wyrerr::New(wyrerr::ErrInitDBFailed, "Secure SQL Server address without a server piece");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The file's syntax has no quoting: no comment, section or line break may
  // come in with the host.
  bool ok = !host.empty();
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == ';' || c == '#' || c == '[' || c == ']') ok = false;
  }
  if (!ok) {
    return wyrerr::New(wyrerr::ErrInitDBFailed,
                       "Database host cannot be written to the FreeTDS configuration");
  }
  // Nor the trust (a path with a space inside is fine).
  bool trustOk = !trust.empty() && trust.front() != ' ' && trust.back() != ' ';
  for (unsigned char c : trust) {
    if (c < ' ' || c == 0x7f || c == ';' || c == '#') trustOk = false;
  }
  if (!trustOk) {
    return wyrerr::New(wyrerr::ErrInitDBFailed,
                       "Database trust cannot be written to the FreeTDS configuration");
  }
  return vfmt::Sprintf(
      "[%s]\n"
      "\thost = %s\n"
      "\tca file = %s\n"
      "\tcheck certificate hostname = yes\n",
      kFreeTDSSection, host, trust);
}

wyrerr::Err writeFreeTDSConf(std::string_view text) {
  std::lock_guard l(g_tdsconf_mu);
  if (g_tdsconf_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wyrsql-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return ConfError("mkdtemp " + dir);
    if (setenv("FREETDSCONF", (dir + "/freetds.conf").c_str(), 1) != 0) {
      wyrerr::Err err = ConfError("setenv FREETDSCONF");
      rmdir(dir.c_str());
      return err;
    }
    g_tdsconf_dir = dir;
  }
  // Written aside and renamed: a connection opening meanwhile reads the old
  // file or the new one, never a part.
  const std::string path = g_tdsconf_dir + "/freetds.conf";
  const std::string next = path + ".new";
  int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ConfError("open " + next);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wyrerr::Err err = ConfError("write " + next);
      close(fd);
      unlink(next.c_str());
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0 || rename(next.c_str(), path.c_str()) != 0) {
    wyrerr::Err err = ConfError("write " + path);
    unlink(next.c_str());
    return err;
  }
  return nullptr;
}

void removeFreeTDSConf() {
  std::lock_guard l(g_tdsconf_mu);
  if (g_tdsconf_dir.empty()) return;
  unlink((g_tdsconf_dir + "/freetds.conf").c_str());
  rmdir(g_tdsconf_dir.c_str());
  g_tdsconf_dir.clear();
}

std::string freeTDSConfPath() {
  std::lock_guard l(g_tdsconf_mu);
  return g_tdsconf_dir.empty() ? std::string() : g_tdsconf_dir + "/freetds.conf";
}

std::string getCreateDBQuery(DatastoreType type, std::string_view name) {
  if (type == kMSSQL) {
    return vfmt::Sprintf(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE "
        "[%s] END",
        name, name);
  }
  return vfmt::Sprintf("CREATE DATABASE IF NOT EXISTS %s", name);
}

}  // namespace wyrsql::internal
