/*
 * Builds and holds the client that agent requests share, and turns an agent's host text into a
 * base address. Load picks plain HTTP or, through InitClient, HTTPS with the certificate files,
 * and stores the result behind a mutex; Current hands out a shared pointer to it. GetAgentURI
 * parses the host strictly, then joins the scheme, the host and a port, so a text that does not
 * parse never becomes an address.
 */
#include "microservices/common/policy/qor2agent/client.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "shared/qlog/qlog.h"
#include "shared/tlscipher/certfiles.h"
#include "shared/tlscipher/tlscipher.h"

namespace qor2agent {
namespace {

// Guards the pointer, not the client behind it. A caller's copy keeps its client alive after
// g_client is replaced.
std::mutex g_mu;
std::shared_ptr<const AgentClient> g_client;  // guarded by g_mu

std::string Join(const std::string& dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  return dir.back() == '/' ? dir + std::string(rel) : dir + "/" + std::string(rel);
}

// The read error's own text, without the path ReadWholeFile puts first.
wyrerr::Err ReadCheck(const std::string& work_dir, std::string_view rel, bool secret) {
  wyrerr::Result<std::string> r = tlscipher::ReadWholeFile(Join(work_dir, rel));
  if (!r.ok()) {
    return wyrerr::Plain("Error reading file " + std::string(rel) + ", err: " + r.err()->Error());
  }
  // The key was read just to check the file. OPENSSL_cleanse wipes it in a way the compiler does
  // not drop, unlike a memset before the buffer is freed.
  if (secret && !r->empty()) OPENSSL_cleanse(r->data(), r->size());
  return nullptr;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Letters, digits, '-', '_' and dots between non-empty labels (a final dot
// is allowed).
bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.') return false;
  if (!std::all_of(s.begin(), s.end(), NameChar)) return false;
  // Length of the current label. "a..b" fails at the second dot, where it is 0; "a.b." passes, as
  // nothing checks it after the last character.
  size_t label = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63) {
      return false;
    }
  }
  return true;
}

bool ValidIPv6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string z(s);
  in6_addr a;
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  // At most five digits keeps the value within 99999, so from_chars cannot overflow; 0 and 65536
  // upwards are dropped below.
  if (s.empty() || s.size() > 5 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

wyrerr::Err Refused(std::string_view text) {
  return wyrerr::Plain("invalid agent host \"" + std::string(text) + "\"");
}

}  // namespace

std::shared_ptr<const AgentClient> MakeClient(std::shared_ptr<const httpclient::TLS> tls,
                                              std::chrono::milliseconds timeout) {
  auto c = std::make_shared<AgentClient>();
  // Has to look at tls before it is moved into the options.
  c->scheme = tls != nullptr ? "https://" : "http://";
  httpclient::ClientOptions o;
  o.timeout = timeout;
  o.tls = std::move(tls);
  c->client = std::make_shared<const httpclient::Client>(std::move(o));
  return c;
}

wyrerr::Err InitClient(const std::string& work_dir) {
  // Reading the files first gives an error that names the file by its relative path.
  if (wyrerr::Err err = ReadCheck(work_dir, tlscipher::kCAFile, false)) return err;
  if (wyrerr::Err err = ReadCheck(work_dir, tlscipher::kCertFile, false)) return err;
  if (wyrerr::Err err = ReadCheck(work_dir, tlscipher::kKeyFile, true)) return err;
  const tlscipher::TLSConfig versions = tlscipher::readTLSConfig("server");
  tlscipher::ClientCertFiles files{Join(work_dir, tlscipher::kCAFile),
                                   Join(work_dir, tlscipher::kCertFile),
                                   Join(work_dir, tlscipher::kKeyFile)};
  // A CA file without certificates is accepted here; requests then fail at sending.
  auto tls = httpclient::MakeTLS(files, versions, /*require_ca=*/false);
  if (!tls.ok()) return tls.err();
  auto client = MakeClient(*tls);
  // Locked once the client is complete, so callers do not wait for file reads, and a failed call
  // leaves the former client in place.
  std::lock_guard g(g_mu);
  g_client = std::move(client);
  return nullptr;
}

wyrerr::Err Load(const std::string& work_dir) {
  const char* v = std::getenv("QOR_NOHTTPS");
  // getenv gives null for an unset variable, from which a string_view must not be made.
  std::string_view no_https = v != nullptr ? v : "";
  if (no_https == "true" || no_https == "TRUE") {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, nullptr}.Warnf(
        "All communications switched from secure(https) to insecure(http)");
    auto client = MakeClient(nullptr);
    std::lock_guard g(g_mu);
    g_client = std::move(client);
    return nullptr;
  }
  return InitClient(work_dir);
}

std::shared_ptr<const AgentClient> Current() {
  std::lock_guard g(g_mu);
  if (g_client == nullptr) {
    // Not loaded: HTTPS that trusts nobody.
    auto c = std::make_shared<AgentClient>();
    c->scheme = "https://";
    c->client = std::make_shared<const httpclient::Client>();
    // Stored, so later calls share this client until another replaces it.
    g_client = std::move(c);
  }
  return g_client;
}

void SetForTest(std::shared_ptr<const AgentClient> client) {
  std::lock_guard g(g_mu);
  g_client = std::move(client);
}

wyrerr::Result<AgentHost> ParseAgentHost(std::string_view text) {
  AgentHost h;
  if (text.empty()) return Refused(text);
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Refused(text);
    // For "[::1]:8443", close is 4, addr is "::1" and rest is ":8443".
    std::string_view addr = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!ValidIPv6(addr)) return Refused(text);
    h.host = std::string(addr);
    h.ipv6 = true;
    if (!rest.empty()) {
      if (rest.front() != ':') return Refused(text);
      h.port = ParsePort(rest.substr(1));
      if (!h.port) return Refused(text);
    }
    return h;
  }
  size_t colons = std::count(text.begin(), text.end(), ':');
  // Two or more colons mean a bare IPv6 address, so "::1:8000" is an address as a whole and has no
  // port.
  if (colons >= 2) {
    if (!ValidIPv6(text)) return Refused(text);
    h.host = std::string(text);
    h.ipv6 = true;
    return h;
  }
  std::string_view name = text;
  if (colons == 1) {
    size_t at = text.find(':');
    name = text.substr(0, at);
    // "fs01:" is refused: an empty port does not count as a missing one.
    h.port = ParsePort(text.substr(at + 1));
    if (!h.port) return Refused(text);
  }
  if (!ValidName(name)) return Refused(text);
  h.host = std::string(name);
  return h;
}

wyrerr::Err CheckAgentHost(std::string_view text) { return ParseAgentHost(text).err(); }

wyrerr::Result<std::string> GetAgentURI(std::string_view host) {
  return GetAgentURI(host, *Current());
}

wyrerr::Result<std::string> GetAgentURI(std::string_view host, const AgentClient& client) {
  auto h = ParseAgentHost(host);
  if (!h.ok()) return h.err();
  std::string out = client.scheme;
  out += h->ipv6 ? "[" + h->host + "]" : h->host;
  out += ':';
  out += std::to_string(h->port.value_or(kDefaultAgentPort));
  return out;
}

}  // namespace qor2agent
