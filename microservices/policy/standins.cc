#include "microservices/policy/standins.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "shared/qlog/qlog.h"
#include "shared/tlscipher/tlscipher.h"

namespace policymain {
namespace {

void PortFromEnv(const char* name, int* port) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  std::string_view s(v);
  int p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec == std::errc() && end == s.data() + s.size() && p >= 0 && p <= 65535) {
    *port = p;
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

wyrerr::Err TlsError(const std::string& what) {
  std::string text = what;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return wyrerr::Plain(text);
}

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  PortFromEnv("WYR_REST_PORT", &s.rest_port);
  PortFromEnv("WYR_PPROF_PORT", &s.pprof_port);
  std::string_view rest = std::getenv("WYR_CERTS_DIR") ? std::getenv("WYR_CERTS_DIR") : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) s.cert_dirs.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  s.zk_root = Env("WYR_ZK_ROOT");
  s.db_name = Env("WYR_DB_NAME");
  return s;
}

wyrerr::Err PeerClientsLoad(const std::string& work_dir) {
  const std::string no_https = Env("QOR_NOHTTPS");
  if (no_https == "true" || no_https == "TRUE") {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, nullptr}.Warnf(
        "All communications switched from secure(https) to insecure(http)");
    return nullptr;
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return TlsError("tls: no client context");
  if (wyrerr::Err err = tlscipher::ApplyToContext(ctx.get())) return err;
  const std::string ca = work_dir + "/certs/rootCAs/SSCert.pem";
  const std::string cert = work_dir + "/certs/servercert.pem";
  const std::string key = work_dir + "/certs/serverkey.pem";
  if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
    return TlsError("tls: trust store " + ca);
  }
  // A file without one certificate would leave every agent untrusted.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
  if (objs == nullptr || sk_X509_OBJECT_num(objs) == 0) {
    return wyrerr::Plain("tls: no certificate in " + ca);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return TlsError("tls: client certificate " + cert);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return TlsError("tls: client key " + key);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return TlsError("tls: client key does not match " + cert);
  }
  return nullptr;
}

RestStandIn::RestStandIn(int port)
    : server_(httpcore::Options{.address = ":" + std::to_string(port),
                                .read_timeout = std::chrono::seconds(30),
                                .write_timeout = std::chrono::seconds(300)},
              [](const httpcore::Request&) {
                return httpcore::Response{
                    404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
              }) {}

wyrerr::Err RestStandIn::Do() {
  qlog::LogFields{qlog::kModPRest, qlog::kOpInit, nullptr}.Debug("NewHTTPRest for Data called");
  return server_.Serve();
}

void RestStandIn::Shutdown() { server_.Shutdown(); }

}  // namespace policymain
