/*
 * Turns the text of a token into header and claims and decides whether to accept it. Decode does
 * what the text alone determines; Verify then applies the caller's key, the signature and the
 * clock. Parse and ParseClaims both run the two in that order, which is why they give the same
 * errors. ParseClaims can skip Decode through a per-thread cache, while Verify holds a per-thread
 * HMAC state, so neither takes a lock. Because a cached result may be reused later with another
 * key or time, nothing that depends on either belongs in Decoded.
 */
#include "shared/qjwt/qjwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"

namespace qjwt {
namespace {

constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";
constexpr std::string_view kSignatureInvalid = "token signature is invalid";
constexpr std::string_view kInvalidClaims = "token has invalid claims";

// With an empty cause the last separator is left out too. The kind is stored beside the text, so
// that a caller can branch on it without parsing the message.
wyrerr::Err Fail(Kind kind, std::string_view specific, std::string_view cause = {}) {
  std::string_view general;
  switch (kind) {
    case Kind::kMalformed:
      general = kMalformed;
      break;
    case Kind::kUnverifiable:
      general = kUnverifiable;
      break;
    case Kind::kSignatureInvalid:
      general = kSignatureInvalid;
      break;
    case Kind::kInvalidClaims:
      general = kInvalidClaims;
      break;
  }
  std::string text(general);
  text += ": ";
  text += specific;
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return std::make_shared<ValidationError>(kind, std::move(text));
}

// Inverts the alphabet: 'A' gives 0, 'a' 26, '0' 52, '-' 62 and '_' 63. Bytes outside it, '=', '+'
// and '/' among them, stay at -1, which DecodeSegment takes as illegal.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

// `at` counts from the start of the segment being decoded, not from the start of the token.
std::string Illegal(std::size_t at) {
  return "illegal base64 data at input byte " + std::to_string(at);
}

// A JSON object as a table; a repeated name keeps its last value.
wyrerr::Err ReadObject(std::string_view text, MapClaims& out) {
  if (wyrerr::Err err = jsoncodec::Decode(text, out)) return err;
  // Other values fail to decode into a table; null alone leaves it empty.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    return wyrerr::Plain("cannot unmarshal null into value of type map");
  }
  return nullptr;
}

// A null result means "not HMAC"; IsHMAC and Verify both rely on that. OpenSSL returns the same
// pointer each time for one algorithm, so Hmac can tell digests apart by pointer.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// HMAC (RFC 2104) with the padded key's two digest states made once per key
// and thread: the key is the same for every token, and the one-shot HMAC of
// OpenSSL looks its algorithm up anew on every call.
class Hmac {
 public:
  // Forget leaves work_ alone because it is reused from key to key, so it has to be freed here.
  ~Hmac() {
    Forget();
    EVP_MD_CTX_free(work_);
  }
  // Computes H(opad block, H(ipad block, data)) by copying the saved states into work_ and going
  // on from there. inner_ and outer_ are only copied from, never updated, so they stay good for
  // the next token. `out` needs room for a whole digest.
  bool Compute(const EVP_MD* md, std::string_view key, std::string_view data, unsigned char* out,
               unsigned int* len) {
    // md_ is null until a key has been prepared. An empty key equals the initial key_, so it is
    // the md comparison that makes the first call prepare.
    if (md != md_ || key != key_) {
      Forget();
      if (!Prepare(md, key)) {
        // A Prepare that stopped halfway may have allocated contexts. This frees them and leaves
        // md_ null, so the next call starts afresh.
        Forget();
        return false;
      }
    }
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned int inner_len = 0;
    bool ok = EVP_MD_CTX_copy_ex(work_, inner_) == 1 &&
              EVP_DigestUpdate(work_, data.data(), data.size()) == 1 &&
              EVP_DigestFinal_ex(work_, inner, &inner_len) == 1 &&
              EVP_MD_CTX_copy_ex(work_, outer_) == 1 &&
              EVP_DigestUpdate(work_, inner, inner_len) == 1 &&
              EVP_DigestFinal_ex(work_, out, len) == 1;
    OPENSSL_cleanse(inner, sizeof inner);
    return ok;
  }

 private:
  // Expects inner_ and outer_ to be null, since it overwrites both; Compute calls Forget first for
  // that reason.
  bool Prepare(const EVP_MD* md, std::string_view key) {
    const int block = EVP_MD_get_block_size(md);
    // The pad buffers hold 256 bytes. SHA-256 has blocks of 64 bytes, SHA-384 and SHA-512 of 128.
    if (block <= 0 || block > 256) return false;
    unsigned char k[256] = {};
    // A key longer than the block is replaced by its digest, and the zeroed buffer pads whatever
    // is shorter. Under HS256 a 64-byte key is used as it is, while a 65-byte key becomes 32
    // digest bytes and 32 zeros.
    if (key.size() > static_cast<std::size_t>(block)) {
      unsigned int n = 0;
      if (EVP_Digest(key.data(), key.size(), k, &n, md, nullptr) != 1) return false;
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char ipad[256], opad[256];
    for (int i = 0; i < block; ++i) {
      ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
      opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    }
    if (work_ == nullptr) work_ = EVP_MD_CTX_new();
    inner_ = EVP_MD_CTX_new();
    outer_ = EVP_MD_CTX_new();
    bool ok = work_ != nullptr && inner_ != nullptr && outer_ != nullptr &&
              EVP_DigestInit_ex(inner_, md, nullptr) == 1 &&
              EVP_DigestUpdate(inner_, ipad, static_cast<std::size_t>(block)) == 1 &&
              EVP_DigestInit_ex(outer_, md, nullptr) == 1 &&
              EVP_DigestUpdate(outer_, opad, static_cast<std::size_t>(block)) == 1;
    // Wiped before `ok` is looked at, so that a failed setup clears the key material as well.
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
    if (!ok) return false;
    // Set last: Compute takes a match with md_ and key_ as proof that both states are ready.
    md_ = md;
    key_.assign(key);
    return true;
  }
  void Forget() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    inner_ = outer_ = nullptr;
    md_ = nullptr;
    // Has to come before clear(), which only resets the length and would leave the key bytes in
    // the buffer.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  const EVP_MD* md_ = nullptr;
  std::string key_;
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
};

// A time claim in whole seconds, the fraction dropped toward the past and
// the value held within 64 bits; nullopt with `*bad` set when it is present
// but not a number that a double holds.
std::optional<std::int64_t> TimeClaim(const MapClaims& claims, std::string_view name, bool* bad) {
  *bad = false;
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  std::optional<double> d = it->second.AsDouble();
  if (!d || std::isnan(*d)) {
    *bad = true;
    return std::nullopt;
  }
  // floor, because a plain cast rounds toward zero: -1.5 has to become -2, not -1.
  double f = std::floor(*d);
  // Converting a double beyond the int64 range is undefined, so values are clamped a little inside
  // the limit of about 9.22e18. An exp of 1e300 becomes the largest second and does not expire.
  if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

void AppendValue(std::string& out, const jsoncodec::Value& v) {
  using K = jsoncodec::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      out += "<nil>";
      break;
    case K::kBool:
      out += v.boolean() ? "true" : "false";
      break;
    case K::kNumber:
      // Numbers are printed as doubles, so 1700000000 reads 1.7e+09; one that yields no double
      // prints as zero.
      vfmt::Append(out, "%v", v.AsDouble().value_or(0));
      break;
    case K::kString:
      out += v.text();
      break;
    case K::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case K::kObject: {
      MapClaims m;
      // Going through a MapClaims sorts the names and lets the last of a repeated name win, so
      // nested objects print by the same rules as the outermost table. String then calls
      // AppendValue again for each member.
      for (const auto& [k, item] : v.members()) m[k] = item;
      out += ClaimsText{&m}.String();
      break;
    }
  }
}

}  // namespace

bool IsHMAC(std::string_view alg) { return Digest(alg) != nullptr; }

// Wider than Digest on purpose of the error order: "RS256" and "none" pass here and reach the key
// callback, and Verify refuses them if the callback hands out a key all the same. The match is
// exact, so "hs256" is unknown.
bool KnownMethod(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                "RS512", "ES256", "ES384", "ES512", "PS256",
                                                "PS384", "PS512", "EdDSA", "none"};
  for (std::string_view k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

std::string EncodeSegment(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact output length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over fills two characters, the second padded with zero bits: 'a' (0x61) splits
  // into 24 and 16, giving "YQ".
  if (bytes.size() - i == 1) {
    std::uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

wyrerr::Result<std::string> DecodeSegment(std::string_view s) {
  // A last group of one character holds no whole byte.
  const std::size_t tail = s.size() % 4;
  // Sized up front because the bytes are written through `o`. Six characters make 3 + 1 = 4 bytes,
  // seven make 5.
  std::string out(s.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
  char* o = out.data();
  std::size_t i = 0;
  auto digit = [&](std::size_t k, std::uint32_t* v) {
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
    std::int8_t d = kDecode[static_cast<unsigned char>(s[k])];
    if (d < 0) return false;
    *v = static_cast<std::uint32_t>(d);
    return true;
  };
  // Digits are looked up from left to right, so the error names the first illegal byte.
  for (; i + 4 <= s.size(); i += 4) {
    std::uint32_t a, b, c, d;
    if (!digit(i, &a)) return wyrerr::Plain(Illegal(i));
    if (!digit(i + 1, &b)) return wyrerr::Plain(Illegal(i + 1));
    if (!digit(i + 2, &c)) return wyrerr::Plain(Illegal(i + 2));
    if (!digit(i + 3, &d)) return wyrerr::Plain(Illegal(i + 3));
    std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>((n >> 8) & 0xFF);
    *o++ = static_cast<char>(n & 0xFF);
  }
  // Gathers the tail six bits at a time: two characters hold 12 bits, of which the top 8 are the
  // byte, and three hold 18, of which the top 16 are two bytes. "YQ" gives 24 * 64 + 16 = 1552,
  // and 1552 >> 4 is 97, 'a'.
  std::uint32_t n = 0;
  for (std::size_t k = i; k < s.size(); ++k) {
    std::uint32_t v;
    if (!digit(k, &v)) return wyrerr::Plain(Illegal(k));
    n = (n << 6) | v;
  }
  // A lone last character is refused even when it is in the alphabet: "abcde" fails at byte 4.
  if (tail == 1) return wyrerr::Plain(Illegal(s.size() - 1));
  if (tail == 2) {
    *o++ = static_cast<char>((n >> 4) & 0xFF);
  } else if (tail == 3) {
    *o++ = static_cast<char>((n >> 10) & 0xFF);
    *o++ = static_cast<char>((n >> 2) & 0xFF);
  }
  return out;
}

namespace {

// What a token's text alone decides: its segments decoded, the signing
// method, and its time claims read (their verdict waits for the signature).
struct Decoded {
  Token token;  // never valid: the key is not known yet
  std::string signature;
  // Kept as a length rather than a view, because a cached Decoded outlives the text it was read
  // from.
  std::size_t signed_len = 0;
  std::optional<std::int64_t> exp, nbf;
  bool exp_bad = false, nbf_bad = false;
};

// The order of the checks settles which error a token with several faults gets. On failure `d` may
// be partly filled, and the callers drop it.
wyrerr::Err Decode(std::string_view text, Decoded& d) {
  std::size_t dot1 = text.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  // Exactly two dots pass. Empty segments are let through here: an empty header then fails as
  // JSON, an empty signature at the length check in Verify.
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Kind::kMalformed, "token contains an invalid number of segments");
  }
  std::string_view head = text.substr(0, dot1);
  std::string_view body = text.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig = text.substr(dot2 + 1);

  Token& token = d.token;
  auto head_bytes = DecodeSegment(head);
  if (!head_bytes.ok()) {
    return Fail(Kind::kMalformed, "could not base64 decode header", head_bytes.err()->Error());
  }
  if (wyrerr::Err err = ReadObject(*head_bytes, token.header)) {
    return Fail(Kind::kMalformed, "could not JSON decode header", err->Error());
  }
  auto body_bytes = DecodeSegment(body);
  if (!body_bytes.ok()) {
    return Fail(Kind::kMalformed, "could not base64 decode claim", body_bytes.err()->Error());
  }
  if (wyrerr::Err err = ReadObject(*body_bytes, token.claims)) {
    return Fail(Kind::kMalformed, "could not JSON decode claim", err->Error());
  }
  // Looked up after both segments are decoded, so broken claims are reported ahead of a missing
  // alg.
  auto alg = token.header.find("alg");
  if (alg == token.header.end() || !alg->second.is_string()) {
    return Fail(Kind::kUnverifiable, "signing method (alg) is unspecified");
  }
  if (!KnownMethod(alg->second.text())) {
    return Fail(Kind::kUnverifiable, "signing method (alg) is unavailable");
  }
  token.alg = alg->second.text();
  auto signature = DecodeSegment(sig);
  if (!signature.ok()) {
    return Fail(Kind::kMalformed, "could not base64 decode signature", signature.err()->Error());
  }
  d.signature = std::move(*signature);
  // The offset of the second dot is also the length of the signed text: in "aa.bb.cc" it is 5,
  // covering "aa.bb".
  d.signed_len = dot2;
  d.exp = TimeClaim(token.claims, "exp", &d.exp_bad);
  d.nbf = TimeClaim(token.claims, "nbf", &d.nbf_bad);
  return nullptr;
}

// The key, the signature and the time claims at `now`.
wyrerr::Err Verify(const Decoded& d, std::string_view text, const Keyfunc& keyfunc,
                   std::chrono::system_clock::time_point now) {
  // Calling an empty std::function would throw instead of returning an error.
  if (!keyfunc) return Fail(Kind::kUnverifiable, "no keyfunc was provided");
  // The callback sees claims that are not verified yet. It returns a view, so the key bytes must
  // stay alive until the HMAC has been computed.
  auto key = keyfunc(d.token);
  if (!key.ok()) {
    return Fail(Kind::kUnverifiable, "error while executing keyfunc", key.err()->Error());
  }

  const EVP_MD* md = Digest(d.token.alg);
  if (md == nullptr) return Fail(Kind::kSignatureInvalid, "key is of invalid type");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The signature covers the encoded text, so `text` must be the very one `d` was decoded from.
  std::string_view signed_part = text.substr(0, d.signed_len);
  thread_local Hmac hmac;
  if (!hmac.Compute(md, *key, signed_part, mac, &mac_len)) {
    return Fail(Kind::kSignatureInvalid, "signature is invalid");
  }
  // The length goes first, since the comparison reads mac_len bytes from both sides.
  if (d.signature.size() != mac_len || CRYPTO_memcmp(d.signature.data(), mac, mac_len) != 0) {
    OPENSSL_cleanse(mac, sizeof mac);
    return Fail(Kind::kSignatureInvalid, "signature is invalid");
  }
  OPENSSL_cleanse(mac, sizeof mac);

  // Whole seconds toward the past: now < exp holds exactly when the second
  // of now lies before exp.
  const auto since = now.time_since_epoch();
  std::int64_t now_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast rounds toward zero, which is upward before 1970: -1.5 s becomes -1 and is
  // corrected to -2.
  if (std::chrono::seconds(now_sec) > since) --now_sec;
  if (d.exp_bad) return Fail(Kind::kInvalidClaims, "invalid type for claim", "exp is invalid");
  // exp is judged before nbf, so a token failing both is reported as expired. The second named by
  // exp is already too late.
  if (d.exp && now_sec >= *d.exp) return Fail(Kind::kInvalidClaims, "token is expired");
  if (d.nbf_bad) return Fail(Kind::kInvalidClaims, "invalid type for claim", "nbf is invalid");
  if (d.nbf && now_sec < *d.nbf) return Fail(Kind::kInvalidClaims, "token is not valid yet");
  return nullptr;
}

// The decoded form of the tokens this thread read last. Clients send the
// same token request after request, and decoding its JSON costs several
// times the signature check. Only the decoding is kept: key, signature and
// time claims are checked on every call. Texts are compared in constant
// time, so that a lookup tells nothing about a kept token.
class DecodedCache {
 public:
  // The hash only picks the slot; the whole text decides a match. The result shares ownership, so
  // it survives a later Keep that replaces the slot.
  std::shared_ptr<const Decoded> Find(std::string_view text) const {
    const Slot& s = slots_[Index(text)];
    if (s.decoded == nullptr || s.text.size() != text.size() || !SameBytes(s.text, text)) {
      return nullptr;
    }
    return s.decoded;
  }
  // Each slot holds one text, and a new one simply replaces it. Texts over kMaxText are not kept
  // and get decoded on each read, which limits kept text to 8 * 4096 bytes per thread.
  void Keep(std::string_view text, std::shared_ptr<const Decoded> d) {
    if (text.size() > kMaxText) return;
    Slot& s = slots_[Index(text)];
    s.text.assign(text);
    s.decoded = std::move(d);
  }

 private:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kMaxText = 4096;
  struct Slot {
    std::string text;
    std::shared_ptr<const Decoded> decoded;
  };
  // Every byte is looked at whatever the first difference; eight at a time
  // (CRYPTO_memcmp goes one by one).
  static bool SameBytes(std::string_view a, std::string_view b) {
    // Both views must have the same length, as the loops run to a.size(); Find checks that first.
    std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
      std::uint64_t x, y;
      // memcpy, because the text need not be aligned for a 64-bit read.
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      diff |= x ^ y;
    }
    for (; i < a.size(); ++i) {
      diff |= static_cast<std::uint64_t>(static_cast<unsigned char>(a[i]) ^
                                         static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
  }
  static std::size_t Index(std::string_view text) {
    return std::hash<std::string_view>{}(text) % kSlots;
  }
  std::array<Slot, kSlots> slots_;
};

}  // namespace

wyrerr::Result<Token> Parse(std::string_view text, const Keyfunc& keyfunc,
                            std::chrono::system_clock::time_point now) {
  Decoded d;
  if (wyrerr::Err err = Decode(text, d)) return err;
  if (wyrerr::Err err = Verify(d, text, keyfunc, now)) return err;
  // Set only once Verify has passed; each earlier return gives an error instead of a token.
  d.token.valid = true;
  // A member of a local is not moved implicitly, so without std::move both maps would be copied.
  return std::move(d.token);
}

wyrerr::Result<std::shared_ptr<const MapClaims>> ParseClaims(
    std::string_view text, const Keyfunc& keyfunc, std::chrono::system_clock::time_point now) {
  thread_local DecodedCache cache;
  std::shared_ptr<const Decoded> d = cache.Find(text);
  if (d == nullptr) {
    auto made = std::make_shared<Decoded>();
    // Texts that fail to decode are not kept, so they are decoded again each time.
    if (wyrerr::Err err = Decode(text, *made)) return err;
    d = made;
    // Kept before Verify, so a refused token can hold a slot too. That does not affect the
    // verdict, as a cache hit goes through Verify as well.
    cache.Keep(text, d);
  }
  if (wyrerr::Err err = Verify(*d, text, keyfunc, now)) return err;
  // Points at the claims but owns the whole Decoded, so the claims stay valid after the slot is
  // reused.
  return std::shared_ptr<const MapClaims>(d, &d->token.claims);
}

// The map iterates in name order, so the text does not depend on the order in the token. Null
// claims print "map[]", like an empty table.
std::string ClaimsText::String() const {
  std::string out = "map[";
  bool first = true;
  if (claims != nullptr) {
    for (const auto& [name, value] : *claims) {
      if (!first) out += ' ';
      first = false;
      out += name;
      out += ':';
      AppendValue(out, value);
    }
  }
  out += ']';
  return out;
}

}  // namespace qjwt
