/*
 * Runs requests through composed adapter chains on a live test server and checks what comes back:
 * status, body, log lines and the context the innermost handler saw. The fixture sets one signing
 * key and one fake clock for the token check, then serves the route table built from four adapter
 * orders. Handlers record what they were given in a global, which a test reads after its request
 * has been answered. Tests of log order clear the log before a request and reduce its lines to a
 * short string of letters. After each test the fixture checks that no request left an entry in the
 * context store.
 */
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "microservices/common/api/rest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/wyrtime/wyrtime.h"

namespace rest {
namespace {

using restclient::ClaimSet;
using restclient::ClaimsJSON;
using restclient::Headers;
using restclient::MintHS;
using test::Logs;
using test::Served;
using test::TokenKey;

// The token check's idea of the present, in Unix seconds, so that expiry cases land exactly on the
// boundary. The text claim "1900003600" in the token table is this value plus 3600.
constexpr std::int64_t kNow = 1'900'000'000;

// What the last handler saw of its context and request.
struct Seen {
  // Guards the three fields below, which a handler fills while serving and the test body reads.
  std::mutex mu;
  std::optional<Context> ctx;
  std::string body;
  std::string form_a;
  // The body is read before the form on purpose. FormValue would itself consume a form body, so in
  // this order an empty recorded body shows that an adapter had already read the form. When the
  // request has no store entry, GetContext throws before the assignment and the previous request's
  // values stay.
  void Take(Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    ctx = GetContext(r);
    body = std::string(r.Body());
    form_a = std::string(r.FormValue("a"));
  }
  // Needs an earlier request to have reached Take, since an empty optional must not be
  // dereferenced. The copy shares its node with the request's own context, so a cancellation made
  // when the request ended is visible through it.
  Context Ctx() {
    std::lock_guard<std::mutex> lock(mu);
    return *ctx;
  }
};
Seen g_seen;

void Ok(ResponseWriter& w, Request& r) {
  g_seen.Take(r);
  w.Write("ok");
}

// The handler for routes wrapped by ErrorHandler. It fails when the raw query is exactly "fail",
// and it returns the error without writing, which leaves the answer to the wrapper.
class Rest final : public RestHandler {
 public:
  wyrerr::Err ServeHTTP(ResponseWriter& w, Request& r) const override {
    g_seen.Take(r);
    if (r.RawQuery() == "fail") return wyrerr::New(wyrerr::ErrInternalError, "rest failed");
    w.Write("ok");
    return nullptr;
  }
};
Handler Eh() { return ErrorHandler(std::make_shared<Rest>()); }

// The last adapter runs first, so kA runs as WithContext, Logger, ContextErrorAdapter,
// ValidateAuthToken, then the handler. kB lets Logger run before WithContext. kC and kD are these
// two orders without the token check. WithContext comes before ContextErrorAdapter at run time in
// all four.
const std::vector<Adapter> kA = {ValidateAuthToken, ContextErrorAdapter, Logger, WithContext};
const std::vector<Adapter> kB = {ValidateAuthToken, ContextErrorAdapter, WithContext, Logger};
const std::vector<Adapter> kC = {ContextErrorAdapter, WithContext, Logger};
const std::vector<Adapter> kD = {ContextErrorAdapter, Logger, WithContext};

std::vector<Route> Routes() {
  // Writes nothing itself and sets the error slot twice. The answer must carry "second", because
  // the value added last under a key is the one found.
  auto failing = [](ResponseWriter&, Request& r) {
    SetRestHandlerError(r, wyrerr::New(wyrerr::ErrInternalError, "first"));
    SetRestHandlerError(r, wyrerr::New(wyrerr::ErrNoSuchEntry, "second"));
  };
  // The first WriteHeader fixes status 201 and the headers set so far, so X-Before is sent, while
  // X-After and status 500 have no effect.
  auto writer = [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(201);
    w.Header().Set("X-After", "1");
    w.WriteHeader(500);
    // A handed-over buffer after bytes already written goes after them.
    w.Write("bo");
    // Exercises WriteOwned after a plain Write: a writer that kept this buffer in place of the
    // earlier bytes would answer "dy" instead of "body".
    w.WriteOwned(std::string("dy"));
  };
  // Records the context before throwing, so that a test can check afterwards that it was cancelled
  // on the exception path too.
  auto thrower = [](ResponseWriter&, Request& r) {
    g_seen.Take(r);
    throw std::runtime_error("boom");
  };
  // The paths under /api/v1/policy matter beyond routing, because the permission check decides by
  // path and role. The "noctx" route leaves out WithContext to provoke the missing-context
  // invariant.
  return {
      {"add", "POST", "/api/v1/policy/tiers/add", Adapt(Ok, kA)},
      {"list", "POST", "/api/v1/policy/tiers/get_list", Adapt(Eh(), kB)},
      {"alive", "POST", "/api/v1/policy/isalive", Adapt(Eh(), kC)},
      {"lookup", "POST", "/api/v1/policy/collector/get_agents_by_name", Adapt(Ok, kD)},
      {"latest", "POST", "/api/v1/policy/tiers/get_details_latest_run", Adapt(Ok, kA)},
      {"delete", "POST", "/api/v1/policy/tiers/delete", Adapt(failing, kA)},
      {"modify", "POST", "/api/v1/policy/tiers/modify", Adapt(Eh(), kA)},
      {"register", "POST", "/api/v1/policy/agents/register", Adapt(Ok, kA)},
      {"writer", "POST", "/writer", Adapt(writer, kD)},
      {"throw", "POST", "/throw", Adapt(thrower, kD)},
      {"noctx", "POST", "/noctx", Adapt(Ok, {ContextErrorAdapter, Logger})},
  };
}

// Builds the expected error body with the same record type and encoder as the server side, plus
// the closing newline, so that tests can compare whole bodies byte for byte.
std::string Body(std::string_view code, std::string_view message, std::string_view detail) {
  ErrResponse r;
  r.Err = {std::string(code), std::string(message), std::string(detail)};
  return jsoncodec::Encode(r) + "\n";
}
std::string Refused(std::string_view detail) {
  return Body("ErrTokenInvalidOrExpired", "Unknown internal error occurred", detail);
}
// Wraps the token reader's own message in the text the token check puts before it. The comparison
// is exact, so this literal must keep the spelling of the answer.
std::string Invalid(std::string_view reader) {
  return Refused(
      "Token validataion failed, ErrTokenInvalidOrExpired: User provided token "
      "invalid, " +
      std::string(reader));
}
const std::string kDenied = Body("ErrAccessDenied", "Access denied", "Permission denied");

class Chains : public ::testing::Test {
 protected:
  // The key source and the clock are process-wide settings of the token client, so they are set
  // anew for each test. Assigning the key here also restores it after a test that cleared it.
  void SetUp() override {
    TokenKey().assign(32, 'T');
    qjwtclient::SetTokenKeySource(&test::TokenKeyView);
    qjwtclient::SetClock(&clock_);
  }
  // The clock pointer must be withdrawn before clock_ is destroyed, and TearDown runs while the
  // members still exist. The store check covers each test, including those whose handlers throw.
  void TearDown() override {
    qjwtclient::SetTokenKeySource(nullptr);
    qjwtclient::SetClock(nullptr);
    EXPECT_EQ(internal::StoreSize(), 0u);
  }
  // A correctly signed token that expires an hour after the fake present. With the default role
  // and type it is accepted on the tiers/add route.
  static std::string Token(std::string roles = "rootadmin", std::string type = "uauth") {
    ClaimSet c;
    c.roles = roles;
    c.type = type;
    c.exp = kNow + 3600;
    return MintHS("HS256", ClaimsJSON(c), TokenKey());
  }
  // Signs the claims just as given, with the right key, so that a refusal comes from the claims
  // and not from the signature.
  static std::string Signed(const ClaimSet& c) {
    return MintHS("HS256", ClaimsJSON(c), TokenKey());
  }

  // Declaration order matters: served_ is built last and destroyed first, so the clock and the log
  // capture outlive the server that uses them.
  wyrtime::FakeClock clock_{wyrtime::Time::Unix(kNow)};
  Logs logs_;
  Served served_{Routes()};
};

// Puts a part named "other" before the wanted one, so the reader has to select by name and cannot
// just take the first part. The boundary is fixed to XyZ, and the Content-Type a test sends must
// name the same one to be readable.
std::string Multipart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n--XyZ--\r\n";
}

TEST_F(Chains, TokenTable) {
  const std::string good = Token();
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  auto seg = [](std::string_view s) { return restclient::Segment(s); };
  const std::string head = seg(R"({"alg":"HS256","typ":"JWT"})");
  const std::string claims = seg(ClaimsJSON({}));
  // The three time cases derive from one another. This one has exp equal to the present and must
  // already count as expired, so a token is valid strictly before its exp.
  ClaimSet expired;
  expired.roles = "rootadmin";
  expired.exp = kNow;
  // Drops exp so that nbf, one second ahead of the clock, is the sole reason for refusal.
  ClaimSet early = expired;
  early.exp = std::nullopt;
  early.nbf = kNow + 1;
  // With neither exp nor nbf the token has no time limit, and the table expects it to be accepted.
  ClaimSet no_exp = early;
  no_exp.nbf = std::nullopt;
  ClaimSet no_sub;
  no_sub.roles = "rootadmin";
  no_sub.sub = std::nullopt;
  // Values in extra are raw JSON text, so this sends sub as the number 7. It must be refused just
  // like a missing sub.
  ClaimSet sub_number = no_sub;
  sub_number.extra = {{"sub", "7"}};
  ClaimSet no_type;
  no_type.roles = "rootadmin";
  no_type.type = std::nullopt;
  ClaimSet type_number = no_type;
  type_number.extra = {{"type", "1"}};
  ClaimSet roles_list;
  // The role is a permitted one, but inside a list. The table expects a permission denial here,
  // not an error about the claim's type.
  roles_list.extra = {{"roles", R"(["rootadmin"])"}};
  ClaimSet exp_text;
  exp_text.roles = "rootadmin";
  exp_text.extra = {{"exp", "\"1900003600\""}};

  // The defaults describe an accepted request, so each case names just what differs. Several cases
  // pin an order of checks: a header token wins over the query even when it is malformed or empty
  // after "Bearer ", and a form body wins over the query.
  struct Case {
    std::string name;
    // Sent as written, escapes included. For tiers%2Fadd the router matches the decoded path, but
    // the permission check reads the path as received and denies it. A token without sub gets the
    // permission denial on agents/register but the validation error on tiers/add, which shows that
    // permission is decided before sub is looked at.
    std::string path = "/api/v1/policy/tiers/add";
    Headers headers = {};
    std::string query = {};
    std::string body = {};
    int status = 200;
    std::string want = "ok";
  } cases[] = {
      {.name = "Bearer", .headers = {{"Authorization", "Bearer " + good}}},
      {.name = "bearer", .headers = {{"Authorization", "bearer " + good}}},
      {.name = "BEARER", .headers = {{"Authorization", "BEARER " + good}}},
      {.name = "no prefix", .headers = {{"Authorization", good}}},
      {.name = "query", .query = "access_token=" + good},
      {.name = "query, escaped name", .query = "access%5Ftoken=" + good},
      {.name = "url-encoded body",
       .headers = {{"Content-Type", form}},
       .body = "x=1&access_token=" + good},
      {.name = "url-encoded body, type in capitals with parameters",
       .headers = {{"Content-Type", "Application/X-WWW-Form-URLEncoded; charset=UTF-8"}},
       .body = "access_token=" + good},
      {.name = "multipart body",
       .headers = {{"Content-Type", multipart}},
       .body = Multipart("access_token", good)},
      {.name = "body before query",
       .headers = {{"Content-Type", form}},
       .query = "access_token=bad",
       .body = "access_token=" + good},
      {.name = "header before query",
       .headers = {{"Authorization", "Bearer " + good}},
       .query = "access_token=bad"},
      {.name = "header is the one verified",
       .headers = {{"Authorization", "Bearer bad"}},
       .query = "access_token=" + good,
       .status = 401,
       .want = Invalid("token is malformed: token contains an invalid number of segments")},
      {.name = "Bearer alone",
       .headers = {{"Authorization", "Bearer "}},
       .query = "access_token=" + good,
       .status = 401,
       .want = Invalid("token is malformed: token contains an invalid number of segments")},
      {.name = "no token", .status = 401, .want = Invalid("no token present in request")},
      {.name = "JSON body is no form",
       .headers = {{"Content-Type", "application/json"}},
       .body = "access_token=" + good,
       .status = 401,
       .want = Invalid("no token present in request")},
      {.name = "bad header base64",
       .headers = {{"Authorization", "a=b." + claims + ".x"}},
       .status = 401,
       .want = Invalid("token is malformed: could not base64 decode header: illegal base64 data "
                       "at input byte 1")},
      {.name = "header not JSON",
       .headers = {{"Authorization", seg("{") + "." + claims + ".x"}},
       .status = 401,
       .want = Invalid("token is malformed: could not JSON decode header: unexpected end of JSON "
                       "input")},
      {.name = "bad claim base64",
       .headers = {{"Authorization", head + ".a.x"}},
       .status = 401,
       .want = Invalid("token is malformed: could not base64 decode claim: illegal base64 data "
                       "at input byte 0")},
      {.name = "claims an array",
       .headers = {{"Authorization", head + "." + seg("[]") + ".x"}},
       .status = 401,
       .want = Invalid("token is malformed: could not JSON decode claim: cannot unmarshal array "
                       "into value of type map")},
      {.name = "no alg",
       .headers = {{"Authorization", seg("{}") + "." + claims + ".x"}},
       .status = 401,
       .want = Invalid("token is unverifiable: signing method (alg) is unspecified")},
      {.name = "alg unknown",
       .headers = {{"Authorization", seg(R"({"alg":"HS257"})") + "." + claims + ".x"}},
       .status = 401,
       .want = Invalid("token is unverifiable: signing method (alg) is unavailable")},
      {.name = "bad signature base64",
       .headers = {{"Authorization", head + "." + claims + ".x="}},
       .status = 401,
       .want = Invalid("token is malformed: could not base64 decode signature: illegal base64 "
                       "data at input byte 1")},
      {.name = "RS256",
       .headers = {{"Authorization", restclient::MintRS256(ClaimsJSON({}))}},
       .status = 401,
       .want = Invalid("token is unverifiable: error while executing keyfunc: Unexpected "
                       "signing method: RS256")},
      {.name = "none",
       .headers = {{"Authorization", restclient::MintNone(ClaimsJSON({}))}},
       .status = 401,
       .want = Invalid("token is unverifiable: error while executing keyfunc: Unexpected "
                       "signing method: none")},
      {.name = "other key",
       .headers = {{"Authorization", MintHS("HS256", ClaimsJSON({}), std::string(32, 'O'))}},
       .status = 401,
       .want = Invalid("token signature is invalid: signature is invalid")},
      {.name = "HS512",
       .headers = {{"Authorization", MintHS("HS512", ClaimsJSON(no_exp), TokenKey())}}},
      {.name = "exp is now",
       .headers = {{"Authorization", Signed(expired)}},
       .status = 401,
       .want = Invalid("token has invalid claims: token is expired")},
      {.name = "nbf ahead",
       .headers = {{"Authorization", Signed(early)}},
       .status = 401,
       .want = Invalid("token has invalid claims: token is not valid yet")},
      {.name = "exp as text",
       .headers = {{"Authorization", Signed(exp_text)}},
       .status = 401,
       .want = Invalid("token has invalid claims: invalid type for claim: exp is invalid")},
      {.name = "no exp", .headers = {{"Authorization", Signed(no_exp)}}},
      {.name = "sauth", .headers = {{"Authorization", Token("rootadmin", "sauth")}}},
      {.name = "type in capitals",
       .headers = {{"Authorization", Token("rootadmin", "UAUTH")}},
       .status = 401,
       .want = Refused("Invalid token type")},
      {.name = "no type",
       .headers = {{"Authorization", Signed(no_type)}},
       .status = 401,
       .want = Refused("Invalid token type")},
      {.name = "type a number",
       .headers = {{"Authorization", Signed(type_number)}},
       .status = 401,
       .want = Refused("Invalid token type")},
      {.name = "role not admitted",
       .headers = {{"Authorization", Token("readadmin")}},
       .status = 401,
       .want = kDenied},
      {.name = "roles a list",
       .headers = {{"Authorization", Signed(roles_list)}},
       .status = 401,
       .want = kDenied},
      {.name = "no sub",
       .headers = {{"Authorization", Signed(no_sub)}},
       .status = 401,
       .want = Refused("Token validataion failed")},
      {.name = "sub a number",
       .headers = {{"Authorization", Signed(sub_number)}},
       .status = 401,
       .want = Refused("Token validataion failed")},
      {.name = "no sub on a path it may not use",
       .path = "/api/v1/policy/agents/register",
       .headers = {{"Authorization", Signed(no_sub)}},
       .status = 401,
       .want = kDenied},
      {.name = "server token",
       .path = "/api/v1/policy/agents/register",
       .headers = {{"Authorization", Token("server", "sauth")}}},
      {.name = "latest run: readadmin",
       .path = "/api/v1/policy/tiers/get_details_latest_run",
       .headers = {{"Authorization", Token("readadmin")}}},
      {.name = "routed by the decoded path, denied by the path as received",
       .path = "/api/v1/policy/tiers%2Fadd",
       .headers = {{"Authorization", Token()}},
       .status = 401,
       .want = kDenied},
      {.name = "query cut for the table",
       .headers = {{"Authorization", Token()}},
       .query = "timeout=5s"},
      {.name = "token-free route, malformed header",
       .path = "/api/v1/policy/collector/get_agents_by_name",
       .headers = {{"Authorization", "Bearer x.y"}}},
  };
  auto c = served_.Client();
  for (const Case& tc : cases) {
    // The question mark is added only with a query, so cases without one send a bare path.
    std::string target = tc.path + (tc.query.empty() ? "" : "?" + tc.query);
    auto r = c.Post(target, tc.body, tc.headers);
    ASSERT_TRUE(r.ok()) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    // The body separates the causes of refusal, since a denied permission is answered 401 just
    // like a bad token.
    EXPECT_EQ(r->body, tc.want) << tc.name;
  }
}

// The first token is minted before the key is cleared, so its signature was right for the old key.
// Both tokens must fail at the key lookup, before a signature is compared, whatever key signed
// them.
TEST_F(Chains, AnEmptyMasterKeyRefusesEveryToken) {
  const std::string token = Token();
  TokenKey().clear();
  for (const std::string& t : {token, MintHS("HS256", ClaimsJSON({}), "")}) {
    auto r = served_.Client().Post("/api/v1/policy/tiers/add", "", {{"Authorization", t}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, Invalid("token is unverifiable: error while executing keyfunc: token key "
                               "not loaded"));
  }
}

TEST_F(Chains, ContextOfTheHandler) {
  auto c = served_.Client();
  // A failed ASSERT inside a lambda leaves only the lambda, so the test body carries on after it.
  // The header list is taken by value because the token is appended to it.
  auto post = [&](std::string target, std::string body = "", Headers h = {}) {
    h.emplace_back("Authorization", "Bearer " + Token());
    auto r = c.Post(target, body, h);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << target << " " << r->body;
  };
  post("/api/v1/policy/tiers/add");
  // This request has already ended, so the checks below read a context that outlived it.
  Context ctx = g_seen.Ctx();
  ASSERT_NE(ctx.Value(keystr{"user"}), nullptr);
  EXPECT_EQ(*ctx.Value(keystr{"user"}), "user1");
  EXPECT_EQ(*ctx.Value(keystr{"role"}), "rootadmin");
  // Key types keep apart keys of equal text.
  EXPECT_EQ(ctx.Value(CtxKeyT{"user"}), nullptr);
  // Two levels are checked: a non-null pointer means that the slot exists, and the null error
  // inside it means that nothing failed.
  ASSERT_NE(ctx.Value(RestCtxKeyError), nullptr);
  EXPECT_EQ(*ctx.Value(RestCtxKeyError), nullptr);
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Err()->Error(), "context canceled");  // cancelled when the request ended

  struct Case {
    std::string target, body, content_type;
    // The expected distance of the deadline from the moment of the request; nullopt where the
    // timeout is empty or unparsable and therefore sets none. Zero and negative values do set one,
    // at or before the present, and the request is still answered 200. A timeout in a form body
    // beats the query, giving 3600 seconds and not 5, while a JSON body is not searched.
    std::optional<std::chrono::seconds> deadline;  // from now
  } cases[] = {
      {"/api/v1/policy/tiers/add?timeout=5s", "", "", std::chrono::seconds(5)},
      {"/api/v1/policy/tiers/add?timeout=abc", "", "", std::nullopt},
      {"/api/v1/policy/tiers/add?timeout=", "", "", std::nullopt},
      {"/api/v1/policy/tiers/add?timeout=0", "", "", std::chrono::seconds(0)},
      {"/api/v1/policy/tiers/add?timeout=-1h", "", "", std::chrono::seconds(-3600)},
      {"/api/v1/policy/tiers/add?timeout=5s", "timeout=1h", "application/x-www-form-urlencoded",
       std::chrono::seconds(3600)},
      {"/api/v1/policy/tiers/add?timeout=5s", "timeout=1h", "application/json",
       std::chrono::seconds(5)},
  };
  for (const Case& tc : cases) {
    Headers h;
    if (!tc.content_type.empty()) h.emplace_back("Content-Type", tc.content_type);
    // Deadlines follow the real system clock, not the fixture's fake one, so the exact instant is
    // unknown. It is bracketed instead: for timeout=5s the deadline must lie between before + 5s
    // and after + 5s.
    auto before = std::chrono::system_clock::now();
    post(tc.target, tc.body, h);
    auto after = std::chrono::system_clock::now();
    auto d = g_seen.Ctx().Deadline();
    ASSERT_EQ(d.has_value(), tc.deadline.has_value()) << tc.target;
    if (d) {
      EXPECT_GE(*d, before + *tc.deadline) << tc.target;
      EXPECT_LE(*d, after + *tc.deadline) << tc.target;
    }
  }
}

TEST_F(Chains, FormBodiesAreReadOnceOtherBodiesStay) {
  auto c = served_.Client();
  // In "a=1&a=2" the first value wins, and the body's value comes ahead of the query's. With the
  // wrong boundary the multipart body is still consumed, but it yields no values, so "a" falls
  // back to the query. Bodies of other types, or without a type, reach the handler intact.
  struct Case {
    std::string content_type, body, seen_body, seen_a;
  } cases[] = {
      {"application/x-www-form-urlencoded", "a=1&a=2", "", "1"},
      {"multipart/form-data; boundary=XyZ", Multipart("a", "m"), "", "m"},
      {"MULTIPART/FORM-DATA; boundary=\"XyZ\"", Multipart("a", "q"), "", "q"},
      {"multipart/form-data; boundary=Other", Multipart("a", "m"), "", "query"},
      {"application/json", R"({"a":1})", R"({"a":1})", "query"},
      {"", "a=1", "a=1", "query"},
  };
  for (const Case& tc : cases) {
    Headers h;
    if (!tc.content_type.empty()) h.emplace_back("Content-Type", tc.content_type);
    auto r = c.Post("/api/v1/policy/collector/get_agents_by_name?a=query", tc.body, h);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    // Locks directly because these two fields have no accessor of their own. The lock ends with
    // each iteration, before the next request's handler needs it.
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(g_seen.body, tc.seen_body) << tc.content_type;
    EXPECT_EQ(g_seen.form_a, tc.seen_a) << tc.content_type;
  }
}

// Each log line as a letter: W WithContext, S/U/D Logger start lines, T/E
// Logger end lines, V the token check's URL, C the permission check, H a
// status, X the token check's error line.
std::string Trail(const Logs& logs) {
  std::string out;
  // Lines and messages are paired by index, so nothing may be logged between these two calls. The
  // tests call this after the response has arrived.
  auto lines = logs.Lines();
  auto msgs = logs.Msgs();
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const std::string& m = msgs[i];
    // The level is tested before the text, so an error line becomes X whatever it says.
    if (lines[i].starts_with("level=\"error\"")) {
      out += 'X';
    } else if (m.starts_with("WithContext: r=0x")) {
      out += 'W';
    } else if (m == "rest.HandlerFunc.ServeHTTP: Start\n") {
      out += 'S';
    } else if (m.starts_with("URL=")) {
      out += 'U';
    } else if (m.starts_with("{POST ")) {
      out += 'D';
    } else if (m.starts_with("POST\t")) {
      out += 'T';
    } else if (m == "rest.HandlerFunc.ServeHTTP: End\n") {
      out += 'E';
    } else if (m.starts_with("[/")) {
      out += 'V';
    } else if (m.starts_with("The claims is ")) {
      out += 'C';
    } else if (m.starts_with("http status=")) {
      out += 'H';
    } else {
      // An unexpected line still leaves a mark, so extra logging in a chain makes the comparison
      // fail and does not pass unnoticed.
      out += '?';
    }
  }
  return out;
}

TEST_F(Chains, LogOrderAndOneAnswer) {
  auto c = served_.Client();
  const Headers auth = {{"Authorization", "Bearer " + Token()}};
  struct Case {
    std::string target;
    Headers headers;
    int status;
    // Read the letters as run order. "WSUDVCTE" is kA: context, Logger's start lines, token check,
    // permission check, Logger's end lines. kB gives "SUDWVCTE", as Logger starts first. Without a
    // token the trail is "WSUDVXHTE": the check logs an error and a status and never reaches C.
    // For a failing handler H stands before T, so the error is answered while Logger is still
    // waiting for the inner chain.
    std::string trail;
  } cases[] = {
      {"/api/v1/policy/tiers/add", auth, 200, "WSUDVCTE"},
      {"/api/v1/policy/tiers/get_list", auth, 200, "SUDWVCTE"},
      {"/api/v1/policy/isalive", {}, 200, "SUDWTE"},
      {"/api/v1/policy/collector/get_agents_by_name", {}, 200, "WSUDTE"},
      {"/api/v1/policy/tiers/add", {}, 401, "WSUDVXHTE"},
      {"/api/v1/policy/tiers/delete", auth, 500, "WSUDVCHTE"},
      {"/api/v1/policy/tiers/modify?fail", auth, 500, "WSUDVCHTE"},
      {"/api/v1/policy/isalive?fail", {}, 500, "SUDWHTE"},
  };
  for (const Case& tc : cases) {
    logs_.Clear();
    // The raw bytes are needed here, because a parsed response would hide a second answer written
    // to the same connection.
    auto raw = c.Raw(restclient::RawRequest("POST", tc.target, "", tc.headers));
    ASSERT_TRUE(raw.ok()) << tc.target;
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 " + std::to_string(tc.status) + " ")) << *raw;
    // Counts status lines in the bytes received; one means that the failure was answered once, not
    // by both the handler's wrapper and an outer adapter.
    std::size_t answers = 0;
    for (std::size_t at = raw->find("HTTP/1.1 "); at != std::string::npos;
         at = raw->find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 1u) << tc.target;
    EXPECT_EQ(Trail(logs_), tc.trail) << tc.target;
    EXPECT_EQ(internal::StoreSize(), 0u);
  }
  // The later error in the slot wins; a refused token logs 401 with its phrase.
  auto r = c.Post("/api/v1/policy/tiers/delete", "", auth);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, Body("ErrNoSuchEntry", "The specified name or id does not exist", "second"));
  logs_.Clear();
  (void)c.Post("/api/v1/policy/tiers/add");
  int unauthorized = 0;
  // Each comparison adds 1 or 0, so this counts exact matches and catches a status that is logged
  // twice.
  for (const std::string& m : logs_.Msgs()) unauthorized += m == "http status=401(Unauthorized)\n";
  EXPECT_EQ(unauthorized, 1);
}

TEST_F(Chains, TheWriterFixesStatusAndHeadersOnce) {
  auto r = served_.Client().Post("/writer");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "body");
  EXPECT_TRUE(r->Header("X-Before").has_value());
  // Its absence shows that the headers were captured at the first WriteHeader and not when the
  // handler returned.
  EXPECT_FALSE(r->Header("X-After").has_value());
}

// An exception passes straight through Logger, so the trails stop at D with no T or E. In "/noctx"
// the W is absent as well, since WithContext is not in that chain.
TEST_F(Chains, BrokenChainsCloseTheConnectionUnanswered) {
  auto c = served_.Client();
  struct Case {
    std::string target, error, trail;
  } cases[] = {
      {"/throw", "boom", "WSUD"},
      {"/noctx", "Can't find ctx", "SUD"},
  };
  for (const Case& tc : cases) {
    logs_.Clear();
    auto raw = c.Raw(restclient::RawRequest("POST", tc.target));
    ASSERT_TRUE(raw.ok()) << tc.target;
    // The connection closes without a byte, so the client sees an empty reply and not a 500.
    EXPECT_EQ(*raw, "") << tc.target;
    auto errors = logs_.Errors();
    ASSERT_EQ(errors.size(), 1u) << tc.target;
    // The client's port follows the address and differs from run to run, so only the start and the
    // end of the line are compared.
    EXPECT_TRUE(errors[0].starts_with("http: panic serving 127.0.0.1:")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(": " + tc.error)) << errors[0];
    EXPECT_EQ(Trail(logs_), tc.trail) << tc.target;
    EXPECT_EQ(internal::StoreSize(), 0u) << tc.target;
  }
  // This is still the context of "/throw": the "/noctx" request had none to record, so it did not
  // replace it. It shows that cancellation also happens when the handler throws.
  EXPECT_EQ(g_seen.Ctx().Err()->Error(), "context canceled");
  // The server goes on serving.
  auto r = c.Post("/api/v1/policy/isalive");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
}

TEST_F(Chains, NoLineHoldsACredential) {
  const std::string token = Token();
  // One character too many on the signature gets the token refused, so the error paths are tested
  // for leaks as well as the successful ones.
  const std::string bad = Token() + "x";
  const std::string secret = "S3cr3tF0rmValue";
  auto c = served_.Client();
  // The cases vary where a credential can hide: headers, an escaped parameter name, a semicolon as
  // separator, form and multipart bodies, a path with a trailing slash, and a Referer. Statuses
  // differ between them and are not checked; what matters is the log.
  struct Case {
    std::string target, body;
    Headers headers;
  } cases[] = {
      {"/api/v1/policy/tiers/add", "", {{"Authorization", "Bearer " + token}}},
      {"/api/v1/policy/tiers/add", "", {{"Authorization", "Bearer " + bad}}},
      {"/api/v1/policy/tiers/add", "", {{"Proxy-Authorization", "Basic " + secret}}},
      {"/api/v1/policy/tiers/add?x=1&access_token=" + token, "", {}},
      {"/api/v1/policy/tiers/add?access%5Ftoken=" + bad, "", {}},
      {"/api/v1/policy/tiers/add?x=1;access_token=" + bad, "", {}},
      {"/api/v1/policy/tiers/add/?access_token=" + bad, "", {}},
      {"/api/v1/policy/tiers/get_list?access_token=" + bad, "", {}},
      {"/api/v1/policy/tiers/add",
       "pw=" + secret + "&access_token=" + token,
       {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"/api/v1/policy/tiers/add",
       Multipart("access_token", bad),
       {{"Content-Type", "multipart/form-data; boundary=XyZ"}}},
      {"/api/v1/policy/isalive?access_token=" + token,
       "pw=" + secret,
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Referer", "http://console/?access_token=" + token}}},
  };
  for (const Case& tc : cases) {
    logs_.Clear();
    auto r = c.Post(tc.target, tc.body, tc.headers);
    ASSERT_TRUE(r.ok());
    auto lines = logs_.Lines();
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find(token), std::string::npos) << l;
      // Looks for the last 20 characters alone, the end of the signature plus the added "x", so a
      // line that cuts or masks just the front of the token is caught too.
      EXPECT_EQ(l.find(bad.substr(bad.size() - 20)), std::string::npos) << l;
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
      EXPECT_EQ(l.find("Basic"), std::string::npos) << l;
    }
    // Header names must not appear in messages either, so a header may not be logged with its
    // value merely blanked. The search also matches Proxy-Authorization.
    for (const std::string& m : logs_.Msgs()) {
      EXPECT_EQ(m.find("Authorization"), std::string::npos) << m;
    }
  }
}

}  // namespace
}  // namespace rest
