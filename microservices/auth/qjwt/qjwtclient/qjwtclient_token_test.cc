/*
 * Checks where the access token of a request is taken from, why a token is refused, and how its
 * value is hidden in a logged URL. The fixture swaps the process-wide key source and clock for a
 * test key and a fake clock, and resets both after each test. Tokens are minted with g_key, the
 * same string the check receives through TestKey(). Verdict() boils the outcome down to one
 * string, which the cases compare.
 */
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "microservices/auth/qjwt/qjwtclient/internal/tables.h"
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/restclient/restclient.h"

namespace qjwtclient {
namespace {

using restclient::ClaimSet;
using restclient::ClaimsJSON;
using restclient::MintHS;

// Shared by minting and checking. It can be changed in the middle of a test, because TestKey()
// returns a view of its present content.
std::string g_key(32, 'M');
// KeySource is a plain function pointer and cannot carry state, which is why the key is a global.
std::string_view TestKey() { return g_key; }
constexpr std::int64_t kNow = 1'900'000'000;

// A request held in two maps, with a counter that shows whether the form was touched.
class FakeRequest final : public TokenRequest {
 public:
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, std::string> form;
  // Counts calls of FormValue, including those that find nothing.
  int form_reads = 0;
  std::string_view Header(std::string_view name) const override {
    std::string lower(name);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can have.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(lower);
    // The view points into the map's string, so it holds only while the request lives and the
    // entry is left alone.
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  }
  std::string_view FormValue(std::string_view name) override {
    ++form_reads;
    auto it = form.find(std::string(name));
    return it == form.end() ? std::string_view() : std::string_view(it->second);
  }
};

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled again for each test, since one of them clears the key.
    g_key.assign(32, 'M');
    SetTokenKeySource(&TestKey);
    SetClock(&clock_);
  }
  // Both settings outlive the fixture, but clock_ does not, so its pointer has to be taken back
  // before the fixture is destroyed.
  void TearDown() override {
    SetTokenKeySource(nullptr);
    SetClock(nullptr);
  }
  // "ok <sub>" or the reader's text beneath the coded error.
  static std::string Verdict(FakeRequest& r) {
    auto got = ValidateReqToken(r);
    if (got.ok()) {
      auto sub = got->find("sub");
      return "ok " + (sub == got->end() ? std::string("-") : sub->second.text());
    }
    const wyrerr::ErrorT* e = wyrerr::AsErrorT(got.err());
    // The inner text is returned only if the outer error has the expected code and message and
    // exactly one cause. Every refusal case therefore checks the wrapping as well, and
    // OrigErrs()[0] below is sure to exist.
    if (e == nullptr || e->Code().View() != "ErrTokenInvalidOrExpired" ||
        e->Message() != "User provided token invalid" || e->OrigErrs().size() != 1) {
      return "unexpected error: " + got.err()->Error();
    }
    return e->OrigErrs()[0]->Error();
  }
  wyrtime::FakeClock clock_{wyrtime::Time::Unix(kNow)};
};

// By default the token runs out 60 seconds after the fake clock's start. It is signed with
// whatever g_key holds at the time of the call.
std::string Token(std::string sub = "u1", std::optional<std::int64_t> exp = kNow + 60) {
  ClaimSet c;
  c.sub = sub;
  c.roles = "rootadmin";
  c.exp = exp;
  return MintHS("HS256", ClaimsJSON(c), g_key);
}

// A non-empty header settles the matter, even if it holds only "Bearer " or another scheme: the
// valid token in the argument is then ignored. The prefix is removed from the header only, so the
// same text in the argument is malformed.
TEST_F(TokenTest, WhereTheTokenComesFromAndWhatIsRefused) {
  const std::string good = Token();
  const std::string malformed = "token is malformed: token contains an invalid number of segments";
  struct Case {
    std::string name, authorization, arg, want;
  } cases[] = {
      {"Bearer prefix", "Bearer " + good, "", "ok u1"},
      {"lower-case prefix", "bearer " + good, "", "ok u1"},
      {"upper-case prefix", "BEARER " + good, "", "ok u1"},
      {"no prefix", good, "", "ok u1"},
      {"argument", "", good, "ok u1"},
      {"header before argument", "Bearer " + Token("from-header"), Token("from-arg"),
       "ok from-header"},
      {"prefix alone: no fall-back", "Bearer ", good, malformed},
      {"other header: no fall-back", "Basic dXNlcjpwdw==", good, malformed},
      {"prefix without blank", "Bearer" + good, "", "token is malformed: "},
      {"bearer in the argument stays", "", "Bearer " + good, "token is malformed: "},
      {"no token", "", "", "no token present in request"},
      {"exp now", Token("u1", kNow), "", "token has invalid claims: token is expired"},
      {"no exp", Token("u1", std::nullopt), "", "ok u1"},
      {"RS256", restclient::MintRS256(ClaimsJSON({})), "",
       "token is unverifiable: error while executing keyfunc: Unexpected signing method: RS256"},
      {"none", restclient::MintNone(ClaimsJSON({})), "",
       "token is unverifiable: error while executing keyfunc: Unexpected signing method: none"},
      {"other key", MintHS("HS256", ClaimsJSON({}), std::string(32, 'X')), "",
       "token signature is invalid: signature is invalid"},
  };
  for (const Case& c : cases) {
    FakeRequest r;
    if (!c.authorization.empty()) r.headers["authorization"] = c.authorization;
    if (!c.arg.empty()) r.form["access_token"] = c.arg;
    std::string got = Verdict(r);
    // An expected text ending in ": " is just the beginning of the message; the decoding detail
    // after it is left open.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // With a header present the argument must not even be asked for, so the counter stays at 0.
    if (!c.authorization.empty()) {
      EXPECT_EQ(r.form_reads, 0) << c.name;
    }
  }
}

// A token signed with the empty key would match if an empty key were used for verification. Both
// tokens must fail in the key callback, before any signature is compared.
TEST_F(TokenTest, AnEmptyMasterKeyRefusesEveryToken) {
  const std::string signed_empty = MintHS("HS256", ClaimsJSON({}), "");
  // Minted before the key is cleared, because Token() signs with the current g_key.
  const std::string signed_master = Token();
  g_key.clear();
  for (const std::string& t : {signed_empty, signed_master}) {
    FakeRequest r;
    r.headers["authorization"] = "Bearer " + t;
    EXPECT_EQ(Verdict(r),
              "token is unverifiable: error while executing keyfunc: token key not loaded");
  }
}

// The token expires at kNow + 10. It passes at kNow and fails once the clock has moved by exactly
// 10 seconds, so the second named by "exp" already counts as expired.
TEST_F(TokenTest, TheClockDecidesExpiry) {
  FakeRequest r;
  r.headers["authorization"] = Token("u1", kNow + 10);
  EXPECT_EQ(Verdict(r), "ok u1");
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Verdict(r), "token has invalid claims: token is expired");
}

// Names are compared decoded but printed as they came, so "access%5Ftoken" keeps its spelling and
// loses only its value. A name without "=" stays as it is, while an empty value still becomes
// "***". Longer names such as "access_tokens" are not touched, and a broken escape like "%zz" in
// an earlier argument does not stop the masking.
TEST(Mask, AccessTokenValuesAreMaskedByTheirDecodedName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/p", "/p"},
      {"/p?access_token=SECRET", "/p?access_token=***"},
      {"/p?a=1&access_token=SECRET&b=2", "/p?a=1&access_token=***&b=2"},
      {"/p?access%5Ftoken=SECRET", "/p?access%5Ftoken=***"},
      {"/p?access%5ftoken=S1&access_token=S2", "/p?access%5ftoken=***&access_token=***"},
      {"/p?x=1;access_token=SECRET", "/p?x=1;access_token=***"},
      {"/p?access_token", "/p?access_token"},
      {"/p?access_tokens=v&xaccess_token=v", "/p?access_tokens=v&xaccess_token=v"},
      {"/p?access_token=", "/p?access_token=***"},
      {"/p?%zz=1&access_token=S", "/p?%zz=1&access_token=***"},
      {"/p?", "/p?"},
      // An absolute target's query is read after its authority, past an
      // earlier "?": the names after every "?" count.
      {"x?k=v://h/?access_token=S", "x?k=v://h/?access_token=***"},
      {"~?\")$::///&\f/?access_token==1==n", "~?\")$::///&\f/?access_token=***"},
      {"/p?a?b?access_token=S&c=1", "/p?a?b?access_token=***&c=1"},
      {"/p?access_token=S?access_token=T", "/p?access_token=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskAccessToken(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qjwtclient
