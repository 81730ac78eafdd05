// The handler frame, on test handlers served through prest's server: body
// reading in both forms, the preset, success answers, built lists, and the
// log helper that leaves secrets out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/api/rest/testing.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/vfmt/vfmt.h"

namespace prest {
namespace {

// Serves two test handlers behind real routes and checks the exact bytes, headers and log lines
// that come back. PlainTest answers through a PlainFrame, with the request's query choosing its
// path, while ErrTest returns its error and leaves the answering to the server. The fixture swaps
// both in before it builds the server, and each test then posts to kPlain or kErr. The FrameText
// tests need no server and call the text helpers directly.
struct Rec {
  std::string name;
  int count = 0;
  WYR_RECORD(Rec, WYR_KEY(name, "name"), WYR_KEY(count, "count"));
};

// Plain: the query picks what it does.
void PlainTest(rest::ResponseWriter& w, rest::Request& r) {
  // The frame holds an error from the start and answers whatever it still holds when it goes out
  // of scope. Returning early without setting err therefore gives the 500 "Bug in TestHandler",
  // and a path that succeeds has to reach Clear().
  internal::PlainFrame f(r, "TestHandler");
  std::string mode(r.RawQuery());
  if (mode == "preset") return;  // a path that forgets its error
  Rec rec;
  // The two forms differ on what follows the first value: for {"name":"a"} {"name":"b"} the stream
  // form decodes "a" and leaves the rest, while the whole form refuses the body.
  internal::BodyRead in =
      mode == "stream" ? internal::ReadStream(r, rec) : internal::ReadWhole(r, rec);
  if (!in.ok()) {
    // The stream form has one message for any failure. The whole form takes two, the first for a
    // failed read and the second for a failed decode; the cause follows after a comma, as in
    // "stream msg, EOF".
    f.err = mode == "stream" ? in.CodedAs(wyrerr::ErrInputError, "stream msg")
                             : in.Coded("read msg", vfmt::Sprintf("decode msg, data: %s", in.body));
    return;
  }
  if (mode == "list") {
    // A list that nothing was appended to encodes as null, not []. Both lists go into one answer,
    // so the body is "null", a newline, then the array.
    internal::BuiltList<Rec> none, one;
    internal::Append(one, rec);
    (void)internal::WriteJSON(w, none);
    (void)internal::WriteJSON(w, one);
  } else if (mode == "typed") {
    (void)internal::WriteJSON(w, rec, "application/json");
  } else if (mode == "nobody") {
    internal::WriteNoBody(w, "application/json");
  } else {
    (void)internal::WriteJSON(w, rec);
  }
  f.Clear();
}

class ErrTest final : public rest::RestHandler {
 public:
  wyrerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const override {
    Rec rec;
    internal::BodyRead in = internal::ReadWhole(r, rec);
    // The decode message leaves the body out here, so the expected detail differs from
    // PlainTest's, which carries "data: ".
    if (!in.ok()) return in.Coded("read msg", "decode msg");
    return internal::WriteJSON(w, rec);
  }
};

constexpr char kPlain[] = "/api/v1/policy/collector/get_agents_by_name";  // D, no token
constexpr char kErr[] = "/api/v1/policy/integrity/update_run_info";       // D+EH, no token

std::string ErrBody(std::string_view code, std::string_view message, std::string_view detail) {
  rest::ErrResponse r;
  r.Err = {std::string(code), std::string(message), std::string(detail)};
  // Encoded answers end in a newline; without it the whole-body comparisons would fail.
  return jsoncodec::Encode(r) + "\n";
}
std::string Invalid(std::string_view detail) {
  return ErrBody("ErrInvalidInputFormat", "Input data format is invalid", detail);
}
std::string InputError(std::string_view detail) {
  return ErrBody("ErrInputError", "An error occurred while reading the input request", detail);
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers are swapped by name, not by path, so these names must be the ones that the routes
    // in kPlain and kErr use.
    internal::SwapHandlerForTest("GetAgentByNameForCollector", rest::Handler(PlainTest));
    internal::SwapHandlerForTest("UpdateIntegrityRunningInfo", std::make_shared<ErrTest>());
    srv_ = std::make_unique<test::Server>();
  }
  // The body source is set globally, not on srv_, so a source left in place would break the reads
  // of later tests.
  void TearDown() override { internal::SetBodySourceForTest(nullptr); }
  std::unique_ptr<test::Server> srv_;
};

TEST_F(Frame, ReadsDecodesAndAnswers) {
  struct Case {
    std::string target, body;
    int status;
    std::string want;
  };
  const std::string two = R"({"name":"a"} {"name":"b"})";
  const std::vector<Case> cases = {
      {"?whole", "", 400, Invalid("decode msg, data: , unexpected end of JSON input")},
      {"?stream", "", 400, InputError("stream msg, EOF")},
      {"?whole", "null", 200, "{\"name\":\"\",\"count\":0}\n"},
      {"?whole", "{}", 200, "{\"name\":\"\",\"count\":0}\n"},
      {"?stream", two, 200, "{\"name\":\"a\",\"count\":0}\n"},
      {"?whole", R"({"NAME":"x","Count":2,"other":[1]})", 200, "{\"name\":\"x\",\"count\":2}\n"},
      {"?whole", R"({"name":"<&>"})", 200, "{\"name\":\"\\u003c\\u0026\\u003e\",\"count\":0}\n"},
      {"?preset", "{}", 500,
       ErrBody("ErrInternalError", "An internal error occurred",
               "Bug in TestHandler, error code not updated properly")},
      {"?list", R"({"name":"a"})", 200, "null\n[{\"name\":\"a\",\"count\":0}]\n"},
      {"?nobody", "{}", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto reply = srv_->Client().Post(kPlain + c.target, c.body);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.want);
  }
  // Refused whole: the second value, and a value of the wrong type.
  for (const std::string& body : {two, std::string(R"({"count":"2"})")}) {
    auto reply = srv_->Client().Post(std::string(kPlain) + "?whole", body);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 400);
    // Only the start of the detail is compared, since the body and the decoder's own text follow
    // it.
    EXPECT_NE(reply->body.find("\"detail\":\"decode msg, data: "), std::string::npos)
        << reply->body;
    EXPECT_NE(reply->body.find("\"code\":\"ErrInvalidInputFormat\""), std::string::npos);
  }
}

TEST_F(Frame, ContentTypeAndStatusLine) {
  struct Case {
    std::string target;
    std::optional<std::string> type;
    bool status_logged;
  };
  const std::vector<Case> cases = {
      {"?whole", "text/plain; charset=utf-8", false},  // no type of its own
      {"?typed", "application/json", false},
      {"?nobody", "application/json", false},  // the implied 200, set by nobody
      {"?preset", "application/json; charset=UTF-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Made anew for each case before the post, so a status line from an earlier case can't count
    // for this one.
    rest::test::Logs logs;
    auto reply = srv_->Client().Post(kPlain + c.target, "{}");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->Header("Content-Type"), c.type);
    if (c.target != "?preset") {
      EXPECT_EQ(reply->status, 200);
    }
    std::vector<std::string> msgs = logs.Msgs();
    bool logged = std::any_of(msgs.begin(), msgs.end(),
                              [](const std::string& m) { return m.starts_with("http status="); });
    EXPECT_EQ(logged, c.status_logged);
  }
}

TEST_F(Frame, ReadFailureOnlyThroughAnInjectedSource) {
  internal::SetBodySourceForTest(
      [](rest::Request&) -> wyrerr::Result<std::string> { return wyrerr::Plain("read broke"); });
  auto plain = srv_->Client().Post(std::string(kPlain) + "?whole", "{}");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, InputError("read msg, read broke"));
  // The raw reply shows everything sent: ending in the blank line plus this body means that
  // nothing was written before or after the error.
  auto err = srv_->Client().Raw(restclient::RawRequest("POST", kErr, "{}"));
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(err->ends_with("\r\n\r\n" + InputError("read msg, read broke"))) << *err;
}

TEST_F(Frame, ErrorReturningHandlerAnswersItsFailureOnce) {
  auto bad = srv_->Client().Raw(restclient::RawRequest("POST", kErr, "{"));
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(bad->ends_with("\r\n\r\n" + Invalid("decode msg, unexpected end of JSON input")))
      << *bad;
  // A null error from the handler adds nothing to the answer already written.
  auto good = srv_->Client().Post(kErr, R"({"name":"n"})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->body, "{\"name\":\"n\",\"count\":0}\n");
}

TEST(FrameText, WithoutSecrets) {
  struct Case {
    std::string in, want;
  };
  // Keys match in any letter case, and a value of any type, nested objects included, becomes the
  // string "***" while the spacing around it stays. An escaped quote or a brace inside a string
  // must not end the value early, and an unterminated value is masked to the end of the text.
  const std::vector<Case> cases = {
      {R"({"name":"a","secKey":"s3cr\"et","n":1})", R"({"name":"a","secKey":"***","n":1})"},
      {R"({"SECKEY" : "x", "serviceAccountInfo": {"k":"v","a":[1,"}"]}})",
       R"({"SECKEY" : "***", "serviceAccountInfo": "***"})"},
      {R"([{"seckey":12},{"x":{"secKey":true}}])", R"([{"seckey":"***"},{"x":{"secKey":"***"}}])"},
      // A value named like a key is no key; text that is no JSON is masked too.
      {R"({"name":"secKey","secKey":"abc)", R"({"name":"secKey","secKey":"***")"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::WithoutSecrets(c.in, {"secKey", "serviceAccountInfo"}), c.want) << c.in;
  }
}

TEST(FrameText, TimeText) {
  // The zero time is printed in UTC, unlike the times below, which are shown in the local zone.
  EXPECT_EQ(internal::TimeText(wyrtime::Time()), "0001-01-01 00:00:00 +0000 UTC");
  wyrtime::Time t = wyrtime::Time::FromSys(std::chrono::system_clock::from_time_t(1'700'000'000) +
                                           std::chrono::milliseconds(250));
  EXPECT_EQ(internal::TimeText(t.UTC()), t.Local().String());
  // 1,700,000,000 leaves 20 when divided by 60, and 250 ms prints as .25 with its trailing zero
  // dropped. Only the seconds are checked because the hour depends on the machine's zone.
  EXPECT_NE(internal::TimeText(t).find(":20.25 "), std::string::npos) << internal::TimeText(t);
}

}  // namespace
}  // namespace prest
