/*
 * Pins down the parser's verdicts, in nearly all cases by their full error text, on tokens minted
 * by the restclient helpers. The time is passed in as a fixed kNow or a small offset from it, so
 * no result depends on the real clock. Check reduces Parse to a string, and the ParseClaims tests
 * use Parse as their reference, reading the same texts repeatedly to go through the per-thread
 * cache. The remaining tests cover HMAC keys around the block sizes and the segment coding.
 */
#include <openssl/crypto.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "shared/qjwt/qjwt.h"
#include "testing/restclient/restclient.h"

namespace qjwt {
namespace {

using restclient::ClaimSet;
using restclient::ClaimsJSON;
using restclient::MintHS;
using restclient::MintWithHeader;
using restclient::Segment;

// At namespace scope because KeyFor returns a view of it, which has to outlive the call.
const std::string kKey(32, 'K');
constexpr std::int64_t kNow = 1'800'000'000;

// The sum is in nanoseconds, so this compiles only where the system clock ticks at least that
// finely.
std::chrono::system_clock::time_point At(std::int64_t sec, std::int64_t nsec = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(sec) +
                                               std::chrono::nanoseconds(nsec));
}

// The service's key rule: HMAC methods get the key, others an error.
wyrerr::Result<std::string_view> KeyFor(const Token& t) {
  // The method name ends the message, so the RS256 and "none" rows can show that the callback saw
  // it.
  if (!IsHMAC(t.alg)) return wyrerr::Plain("Unexpected signing method: " + t.alg);
  return std::string_view(kKey);
}

// "not valid" would expose a Parse that succeeds without setting the flag, which a bare ok() would
// hide.
std::string Check(std::string_view token, std::chrono::system_clock::time_point now = At(kNow)) {
  auto r = Parse(token, KeyFor, now);
  if (r.ok()) return r->valid ? "ok" : "not valid";
  return r.err()->Error();
}

// By default the token expires 60 seconds after kNow and has no nbf, so a row that changes
// something else is not refused over time.
std::string Claims(std::optional<std::int64_t> exp = kNow + 60,
                   std::optional<std::int64_t> nbf = std::nullopt) {
  ClaimSet c;
  c.roles = "rootadmin";
  c.exp = exp;
  c.nbf = nbf;
  return ClaimsJSON(c);
}

// One good token is cut into its segments, and the rows recombine them with a single damaged part.
// Offsets in the wanted texts count within their segment. The padded header is 23 bytes of JSON,
// thus 31 characters, and its '=' sits at byte 31; an HS256 signature is 32 bytes, thus 43
// characters, and an added '=' sits at byte 43.
TEST(QjwtParse, TokensAndTheirVerdicts) {
  const std::string good = MintHS("HS256", Claims(), kKey);
  const std::string head = good.substr(0, good.find('.'));
  const std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string sig = good.substr(good.rfind('.') + 1);
  // Minted with the good key, so that the header is what decides the verdict.
  auto with_header = [&](std::string_view h) { return MintWithHeader(h, Claims(), kKey); };
  auto with_body = [&](std::string_view c) {
    return MintWithHeader(R"({"alg":"HS256"})", c, kKey);
  };
  // A `want` that ends in ": " is only a prefix; the loop below treats it so.
  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"HS256", good, "ok"},
      {"HS384", MintHS("HS384", Claims(), kKey), "ok"},
      {"HS512", MintHS("HS512", Claims(), kKey), "ok"},
      {"other key", MintHS("HS256", Claims(), std::string(32, 'O')),
       "token signature is invalid: signature is invalid"},
      {"HS384 signature under HS256 header",
       MintWithHeader(R"({"alg":"HS256"})", Claims(), kKey, "HS384"),
       "token signature is invalid: signature is invalid"},
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"two segments", head + "." + body,
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "token is malformed: token contains an invalid number of segments"},
      {"padded header",
       restclient::PaddedSegment(R"({"alg":"HS256","k":"a"})") + "." + body + "." + sig,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 31"},
      {"standard alphabet in header", "ab+d." + body + "." + sig,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 2"},
      {"header length 4n+1", "abcde." + body + "." + sig,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 4"},
      {"header not JSON", Segment("{alg") + "." + body + "." + sig,
       "token is malformed: could not JSON decode header: "},
      {"header an array", with_header(R"(["HS256"])"),
       "token is malformed: could not JSON decode header: cannot unmarshal array into value of "
       "type map"},
      {"header null", with_header("null"),
       "token is malformed: could not JSON decode header: cannot unmarshal null into value of "
       "type map"},
      {"claims bad base64", head + ".a=b." + sig,
       "token is malformed: could not base64 decode claim: illegal base64 data at input byte 1"},
      {"claims not JSON", with_body("{\"a\":}"),
       "token is malformed: could not JSON decode claim: "},
      {"claims a string", with_body("\"x\""),
       "token is malformed: could not JSON decode claim: cannot unmarshal string into value of "
       "type map"},
      {"no alg", with_header(R"({"typ":"JWT"})"),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg a number", with_header(R"({"alg":256})"),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg unknown", with_header(R"({"alg":"XS256"})"),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg lower case", with_header(R"({"alg":"hs256"})"),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"repeated alg: the last counts", with_header(R"({"alg":"none","alg":"HS256"})"), "ok"},
      {"RS256", restclient::MintRS256(Claims()),
       "token is unverifiable: error while executing keyfunc: Unexpected signing method: RS256"},
      {"none", restclient::MintNone(Claims()),
       "token is unverifiable: error while executing keyfunc: Unexpected signing method: none"},
      {"signature bad base64", head + "." + body + "." + sig + "=",
       "token is malformed: could not base64 decode signature: illegal base64 data at input "
       "byte 43"},
      {"signature cut", head + "." + body + "." + sig.substr(0, 40),
       "token signature is invalid: signature is invalid"},
      {"signature empty", head + "." + body + ".",
       "token signature is invalid: signature is invalid"},
      {"exp is now", MintHS("HS256", Claims(kNow), kKey),
       "token has invalid claims: token is expired"},
      {"exp passed", MintHS("HS256", Claims(kNow - 1), kKey),
       "token has invalid claims: token is expired"},
      {"exp next second", MintHS("HS256", Claims(kNow + 1), kKey), "ok"},
      {"no exp", MintHS("HS256", Claims(std::nullopt), kKey), "ok"},
      {"exp as text", with_body(R"({"exp":"1900000000"})"),
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"exp null", with_body(R"({"exp":null})"),
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"exp fraction drops", with_body(R"({"exp":1800000000.9})"),
       "token has invalid claims: token is expired"},
      {"exp huge", with_body(R"({"exp":1e300})"), "ok"},
      {"nbf now", MintHS("HS256", Claims(kNow + 60, kNow), kKey), "ok"},
      {"nbf ahead", MintHS("HS256", Claims(kNow + 60, kNow + 1), kKey),
       "token has invalid claims: token is not valid yet"},
      {"nbf as text", with_body(R"({"nbf":"x"})"),
       "token has invalid claims: invalid type for claim: nbf is invalid"},
      {"exp checked before nbf", MintHS("HS256", Claims(kNow, kNow + 1), kKey),
       "token has invalid claims: token is expired"},
  };
  for (const Case& c : cases) {
    std::string got = Check(c.token);
    // What follows the prefix is the JSON decoder's own wording, which this test leaves open.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Both limits must flip at the start of the second kNow + 1 and not a nanosecond sooner.
TEST(QjwtParse, ExpiryIsDecidedToTheSecond) {
  const std::string token = MintHS("HS256", Claims(kNow + 1), kKey);
  // The clock is cut down to kNow, which is still below exp; rounding to the nearest second would
  // refuse the token here.
  EXPECT_EQ(Check(token, At(kNow, 999'999'999)), "ok");
  EXPECT_EQ(Check(token, At(kNow + 1)), "token has invalid claims: token is expired");
  const std::string early = MintHS("HS256", Claims(std::nullopt, kNow + 1), kKey);
  // The mirror case: the same cut keeps now below nbf until the second has fully begun.
  EXPECT_EQ(Check(early, At(kNow, 999'999'999)),
            "token has invalid claims: token is not valid yet");
  EXPECT_EQ(Check(early, At(kNow + 1)), "ok");
}

TEST(QjwtParse, ClaimsAndHeaderAsRead) {
  // The last argument makes the signature HS512 to match the header, since the token has to be
  // accepted for its contents to be read.
  auto r = Parse(
      MintWithHeader(R"({"alg":"HS512","kid":"k1"})",
                     R"({"sub":"a","sub":"b","roles":["x"],"n":1.5,"f":false})", kKey, "HS512"),
      KeyFor, At(kNow));
  // Has to be an ASSERT: the lines below read the token, which a failed result does not hold.
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->alg, "HS512");
  EXPECT_EQ(r->header.at("kid").text(), "k1");
  // "sub" occurs twice in the claims, and the later value wins.
  EXPECT_EQ(r->claims.at("sub").text(), "b");
  // Names come out sorted, so "f" is first although it was written last.
  EXPECT_EQ(ClaimsText{&r->claims}.String(), "map[f:false n:1.5 roles:[x] sub:b]");
  // Built by hand to reach two forms the token above lacks: a number large enough for an exponent,
  // and null.
  MapClaims times{{"exp", jsoncodec::Value::Number("1700000000")}, {"z", jsoncodec::Value()}};
  EXPECT_EQ(ClaimsText{&times}.String(), "map[exp:1.7e+09 z:<nil>]");
}

TEST(QjwtParse, TheKeyfuncSeesTheHeaderAndItsErrorIsKept) {
  int calls = 0;
  auto r = Parse(
      MintHS("HS256", Claims(), kKey),
      [&](const Token& t) -> wyrerr::Result<std::string_view> {
        // Counted because the expectations inside the lambda would pass unnoticed if it were never
        // called.
        ++calls;
        EXPECT_EQ(t.alg, "HS256");
        // Claims are decoded before the key is asked for, so a callback may choose the key by
        // them.
        EXPECT_TRUE(t.claims.contains("roles"));
        return wyrerr::Plain("token key not loaded");
      },
      At(kNow));
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Error(),
            "token is unverifiable: error while executing keyfunc: token key not loaded");
  // The result carries the error by its base type; the cast checks that it is a ValidationError,
  // whose kind can be read apart from the text.
  auto* v = dynamic_cast<const ValidationError*>(r.err().get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->kind(), Kind::kUnverifiable);
}

TEST(QjwtParse, HmacOfEveryKeyLengthAndAKeyThatChanges) {
  const std::string claims = Claims();
  // Around the block sizes (64 for HS256, 128 for HS384/512), where a key is
  // hashed first.
  for (std::size_t n : {0, 1, 32, 63, 64, 65, 127, 128, 129, 300}) {
    // Each length gets its own letter (63 'l', 64 'm', 65 'n'), so that a key state left from one
    // length cannot pass for the next.
    const std::string key(n, static_cast<char>('a' + n % 26));
    for (const char* alg : {"HS256", "HS384", "HS512"}) {
      // The lambda holds its own copy of the key, so the view it returns stays valid for as long
      // as the callback does.
      auto with = [&](const std::string& k) {
        return
            [k](const Token&) -> wyrerr::Result<std::string_view> { return std::string_view(k); };
      };
      const std::string token = MintHS(alg, claims, key);
      auto ok = Parse(token, with(key), At(kNow));
      EXPECT_TRUE(ok.ok()) << alg << " key " << n;
      // Appending "x" gives a truly different key. A zero byte would not do for the short ones,
      // since HMAC pads these with zeros anyway.
      auto other = Parse(token, with(key + "x"), At(kNow));
      EXPECT_FALSE(other.ok()) << alg << " key " << n;
      // Going back to the first key makes the thread's saved HMAC state be rebuilt a second time;
      // a state left over from the other key would fail here.
      EXPECT_TRUE(Parse(token, with(key), At(kNow)).ok()) << alg << " key " << n << " again";
    }
  }
}

// ParseClaims keeps decoded tokens per thread: every verdict must still be
// Parse's, on the first read and on the ones after it.
TEST(QjwtParseClaims, GivesParsesVerdictEveryTime) {
  // Expires one second after kNow, so the clock steps below take the same text from accepted to
  // expired and back.
  const std::string good = MintHS("HS256", Claims(kNow + 1), kKey);
  // The token without alg and "a.b" fail while decoding and are not cached. The others are kept,
  // including those refused for signature, method or nbf, so their errors must come out the same
  // from a cached read.
  const std::string tokens[] = {
      good,
      MintHS("HS256", Claims(), std::string(32, 'O')),
      MintWithHeader(R"({"typ":"JWT"})", Claims(), kKey),
      restclient::MintNone(Claims()),
      good.substr(0, good.rfind('.') + 1),
      MintHS("HS256", Claims(kNow + 60, kNow + 1), kKey),
      "a.b",
  };
  auto verdict = [](const std::string& token, std::chrono::system_clock::time_point now,
                    const Keyfunc& key) -> std::string {
    auto r = ParseClaims(token, key, now);
    return r.ok() ? "ok" : r.err()->Error();
  };
  // Hands out a key whatever the method, so the unsigned token gets past the callback and must be
  // refused by the verifier itself.
  const Keyfunc other = [](const Token&) -> wyrerr::Result<std::string_view> {
    return std::string_view("another key of thirty-two bytes!");
  };
  for (const std::string& t : tokens) {
    // The first read of a decodable text fills its slot, and the later ones can be served from it.
    for (int round = 0; round < 2; ++round) {
      // The clock and the key move on between reads of the same text.
      for (auto now : {At(kNow), At(kNow + 1), At(kNow - 5)}) {
        // kNow - 5 comes after kNow + 1, so that an expired verdict, had it been remembered, would
        // show.
        EXPECT_EQ(verdict(t, now, KeyFor), Check(t, now)) << t << " round " << round;
      }
      auto p = Parse(t, other, At(kNow));
      EXPECT_EQ(verdict(t, At(kNow), other), p.ok() ? "ok" : p.err()->Error()) << t;
    }
  }
}

TEST(QjwtParseClaims, EachTextGetsItsOwnClaims) {
  // More tokens than are kept, read in turn: slots are reused, never mixed up.
  std::vector<std::string> tokens;
  // With 40 texts and 8 slots, at least one slot has to serve five or more of them. The claims
  // have no exp, so time plays no part.
  for (int i = 0; i < 40; ++i) {
    tokens.push_back(MintHS("HS256", R"({"sub":"u)" + std::to_string(i) + R"("})", kKey));
  }
  // Reading in turn makes texts that share a slot push each other out, and later rounds read them
  // again.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      auto c = ParseClaims(tokens[i], KeyFor, At(kNow));
      ASSERT_TRUE(c.ok()) << c.err()->Error();
      EXPECT_EQ((*c)->at("sub").text(), "u" + std::to_string(i));
    }
  }
}

TEST(QjwtSegment, RoundTripsAndRefusesWhatIsNotBase64url) {
  // Lengths 0 to 4 cover each size of the last group. The final string needs its explicit length
  // because it contains a zero byte; it encodes to "_-4AAQ" and so uses both characters that
  // differ from standard base64.
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("abcd"), std::string("\xff\xfe\x00\x01", 4)}) {
    auto back = DecodeSegment(EncodeSegment(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    // Compares with the test helper's encoder, since a round trip alone would also pass if both
    // directions shared a mistake.
    EXPECT_EQ(EncodeSegment(s), Segment(s));
  }
  // "a" is refused for its length alone; the others each contain a byte outside the alphabet:
  // padding, a space, a line feed, a slash.
  for (std::string bad : {"a", "ab=", "a b", "ab\n", "a/b"}) {
    EXPECT_FALSE(DecodeSegment(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qjwt
