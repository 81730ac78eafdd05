// Any input gives a token or a clear error. Every accepted token carries an
// HMAC that OpenSSL, decoding the signature on its own, confirms. Half the
// inputs are signed claims (the rest of the input), so that the claim and
// time checks are reached too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/qjwt/qjwt.h"

namespace {

const std::string kKey = "fuzz-key-0123456789abcdef0123456";

std::string Hmac(std::string_view alg, std::string_view input) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string OpenSslDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) std::abort();
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token(rest);
  if (data[0] & 1) {
    std::string input = qjwt::EncodeSegment(R"({"alg":"HS256"})") + "." + qjwt::EncodeSegment(rest);
    token = input + "." + qjwt::EncodeSegment(Hmac("HS256", input));
  }
  auto keyfunc = [](const qjwt::Token& t) -> wyrerr::Result<std::string_view> {
    if (!qjwt::IsHMAC(t.alg)) return wyrerr::Plain("Unexpected signing method");
    return std::string_view(kKey);
  };
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto r = qjwt::Parse(token, keyfunc, now);
  if (!r.ok()) {
    if (r.err()->Error().empty()) std::abort();
    return 0;
  }
  if (!r->valid || !qjwt::IsHMAC(r->alg)) std::abort();
  std::size_t last = token.rfind('.');
  std::string want = Hmac(r->alg, std::string_view(token).substr(0, last));
  if (OpenSslDecode(token.substr(last + 1)) != want) std::abort();
  (void)qjwt::ClaimsText{&r->claims}.String();
  return 0;
}
