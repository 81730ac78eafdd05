/*
 * Sends HTTP/1.1 requests, each over its own connection, and builds the signed or unsigned tokens
 * that go with them. Do uses Beast's request and parser types and returns a parsed Reply, while
 * Raw writes the caller's bytes untouched and collects what comes back until the connection ends.
 * Both open the socket through Connect and hand failures back as Failed. On the token side,
 * ClaimsJSON makes the claims text, and the Mint functions join Segment-encoded parts with dots
 * and sign that joined text. The io_context and the socket are locals of a call, so a Client keeps
 * nothing but its host and port.
 */
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "testing/restclient/restclient.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <stdexcept>

namespace restclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  }
  return std::nullopt;
}

// A header sent twice counts twice, because Do keeps one entry per field line instead of merging
// equal names.
int Reply::HeaderCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) ++n;
  }
  return n;
}

Client::Client(int port, std::string host) : host_(std::move(host)), port_(port) {}

namespace {

// Empty on success, else why the connection failed.
std::string Connect(beast::tcp_stream& stream, const std::string& host, int port) {
  boost::system::error_code ec;
  // make_address parses numeric addresses and does no name lookup, so a host such as "localhost"
  // ends here as an error.
  auto addr = net::ip::make_address(host, ec);
  if (ec) return "address " + host + ": " + ec.message();
  stream.connect(tcp::endpoint(addr, static_cast<std::uint16_t>(port)), ec);
  if (ec) return "connect: " + ec.message();
  return "";
}

}  // namespace

Result<Reply> Client::Do(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers) const {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (std::string err = Connect(stream, host_, port_); !err.empty()) return Failed{err};
  stream.expires_after(std::chrono::seconds(30));
  http::request<http::string_body> req;
  // method_string takes the verb as text, so a method Beast has no enum value for can be sent too.
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  req.set(http::field::host, host_ + ":" + std::to_string(port_));
  // insert adds a line where set would replace one: a name given twice in headers goes out twice,
  // and a caller's Host follows the one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::string(body);
  // Must come after the body is set, since Content-Length is derived from it. A 5-byte body gives
  // 5 even if the caller's headers named another length, so a deliberately wrong length has to go
  // through Raw.
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return Failed{"write: " + ec.message()};
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 1 << 30 is 1 GiB, well above Beast's default limit for responses; a longer body makes the read
  // below fail.
  parser.body_limit(1u << 30);
  http::read(stream, buf, parser, ec);
  if (ec) return Failed{"read: " + ec.message()};
  auto& msg = parser.get();
  Reply r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  // The reply is already complete, so the outcome of the shutdown is ignored. The socket itself
  // closes when stream goes out of scope.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return r;
}

Result<std::string> Client::Raw(std::string_view bytes, std::chrono::milliseconds timeout) const {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (std::string err = Connect(stream, host_, port_); !err.empty()) return Failed{err};
  // Set once, before the loop, so the reads share one deadline and a server that trickles bytes
  // does not extend it.
  stream.expires_after(timeout);
  boost::system::error_code ec;
  net::write(stream, net::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return Failed{"write: " + ec.message()};
  std::string out;
  char chunk[4096];
  for (;;) {
    // The stream's expiry holds for its asynchronous reads only.
    std::size_t n = 0;
    // The handler writes to locals by reference, which holds because run() below does not return
    // until the handler has run.
    stream.async_read_some(net::buffer(chunk), [&](boost::system::error_code e, std::size_t got) {
      ec = e;
      n = got;
    });
    // A context that has run out of work counts as stopped, and run() would then return at once;
    // restart() is needed before every further round.
    ioc.restart();
    ioc.run();
    // Appended before ec is looked at, so the bytes gathered so far are complete when the
    // connection's end is reported.
    out.append(chunk, n);
    // A reset counts as a close like eof: a server that closes with unread input may reset the
    // connection, and what it sent before is still the answer.
    if (ec == net::error::eof || ec == net::error::connection_reset) return out;
    if (ec == beast::error::timeout) return Failed{"raw: the connection stayed open"};
    if (ec) return Failed{"read: " + ec.message()};
  }
}

// Nothing is checked or escaped. A Content-Length among the headers goes out before the computed
// one, so the request then carries two.
std::string RawRequest(std::string_view method, std::string_view target, std::string_view body,
                       const Headers& headers) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Connection: close\r\n\r\n").append(body);
  return out;
}

// ---- tokens ----

std::string PaddedSegment(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes begun, plus a NUL. For 5 bytes
  // that is 4 * ((5 + 2) / 3) + 1 = 9; it returns 8, and the resize below cuts off the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  // Swaps the two characters in which base64url differs from plain base64; the length stays the
  // same.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Segment(std::string_view bytes) {
  std::string out = PaddedSegment(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

namespace {
// Puts a backslash before quotes and backslashes, so a"b is written as "a\"b". Other bytes are
// copied unchanged.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// An unknown name throws, so a mistyped method stops the test instead of signing with some default
// digest.
const EVP_MD* Md(std::string_view alg) {
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  if (alg == "HS256") return EVP_sha256();
  throw std::invalid_argument("not an HMAC method: " + std::string(alg));
}
}  // namespace

// Members come out in a fixed order with extra last. With the defaults and exp = 5 the result is
// {"type":"uauth","sub":"user1","exp":5}.
std::string ClaimsJSON(const ClaimSet& c) {
  std::string out = "{";
  auto sep = [&] {
    // out starts as "{", so a size above 1 means a member is already there and a comma is due.
    if (out.size() > 1) out += ',';
  };
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (!v) return;
    sep();
    AppendString(out, name);
    out += ':';
    AppendString(out, *v);
  };
  auto number = [&](const char* name, const std::optional<std::int64_t>& v) {
    if (!v) return;
    sep();
    AppendString(out, name);
    out += ':' + std::to_string(*v);
  };
  text("type", c.type);
  text("sub", c.sub);
  text("roles", c.roles);
  number("exp", c.exp);
  number("nbf", c.nbf);
  // The value is not quoted: {"aud", "[1]"} becomes "aud":[1], and a text value must bring its own
  // quotes. A name used above is written a second time.
  for (const auto& [k, raw] : c.extra) {
    sep();
    AppendString(out, k);
    out += ':' + raw;
  }
  out += '}';
  return out;
}

std::string Hmac(std::string_view alg, std::string_view input, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md(alg), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// The header text and the digest are independent, so the header can name one algorithm while the
// signature is made with another.
std::string MintWithHeader(std::string_view header_json, std::string_view claims_json,
                           std::string_view key, std::string_view hmac) {
  std::string input = Segment(header_json) + "." + Segment(claims_json);
  // The signature covers the encoded text with its dot, not the JSON, so input must go out exactly
  // as it was signed.
  return input + "." + Segment(Hmac(hmac, input, key));
}

std::string MintHS(std::string_view alg, std::string_view claims_json, std::string_view key) {
  std::string header = "{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}";
  return MintWithHeader(header, claims_json, key, alg);
}

std::string MintRS256(std::string_view claims_json) {
  // Static, so later calls sign with the same key pair. The key stays inside this function, and
  // callers have no access to its public half.
  static EVP_PKEY* pkey = EVP_RSA_gen(2048);
  std::string input = Segment(R"({"alg":"RS256","typ":"JWT"})") + "." + Segment(claims_json);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey);
  std::size_t len = 0;
  // With a null buffer this call only reports the room a signature needs, 256 bytes for a 2048-bit
  // key; the second call signs and sets len to the length written.
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  return input + "." + Segment(sig);
}

std::string MintNone(std::string_view claims_json) {
  // The final dot stays, so the token still has three parts, the last one empty.
  return Segment(R"({"alg":"none","typ":"JWT"})") + "." + Segment(claims_json) + ".";
}

// Type and subject keep the ClaimSet defaults; only roles and expiry are set here.
std::string UserToken(std::string_view roles, std::string_view key) {
  ClaimSet c;
  c.roles = std::string(roles);
  c.exp = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600;
  return MintHS("HS256", ClaimsJSON(c), key);
}

}  // namespace restclient
