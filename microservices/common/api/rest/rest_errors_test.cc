/*
 * Checks how an error returned by a handler becomes an HTTP answer: status, headers, body and log
 * lines. One table pairs errors with the expected answers, and the test handler picks its error by
 * the index given in the query, so test and server walk the same table. The first test sends a
 * request for each entry, the second compares one answer with the exact bytes on the wire.
 */
#include <string>

#include "microservices/common/api/rest/testing.h"

namespace rest {
namespace {

using test::Logs;
using test::Served;

struct ErrCase {
  std::string name;
  wyrerr::Err err;
  int status;
  std::string body;  // without the final line break
};

// Entries are addressed by position, and the byte test relies on the plain error being last, so
// new entries go before it. The peer entries pin which statuses pass through: 404 and 503 are
// kept, while 0, 204, 302, 399 and 600 become 502, and the peer's text is the body with no JSON
// around it.
std::vector<ErrCase> Cases() {
  using wyrerr::New;
  return {
      {"db", New(wyrerr::ErrDBAccessFailed, "m"), 429,
       R"({"error":{"code":"ErrDBAccessFailed","message":"An unknown error occurred while accessing the database","detail":"m"}})"},
      {"no such entry", New(wyrerr::ErrNoSuchEntry, "tier 5"), 500,
       R"({"error":{"code":"ErrNoSuchEntry","message":"The specified name or id does not exist","detail":"tier 5"}})"},
      {"code without text", New(wyrerr::ErrTokenInvalidOrExpired, "x"), 401,
       R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"x"}})"},
      {"two plain causes",
       New(wyrerr::ErrInvalidInput, "m",
           std::vector<wyrerr::Err>{wyrerr::Plain("A"), wyrerr::Plain("B")}),
       400,
       R"({"error":{"code":"ErrInvalidInput","message":"Input data is invalid","detail":"m, AB"}})"},
      {"coded cause",
       New(wyrerr::ErrTokenInvalidOrExpired, "Token validataion failed",
           New(wyrerr::ErrTokenInvalidOrExpired, "User provided token invalid",
               wyrerr::Plain("no token present in request"))),
       401,
       R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"Token validataion failed, ErrTokenInvalidOrExpired: User provided token invalid, no token present in request"}})"},
      {"escapes", New(wyrerr::ErrInternalError, "<a> & b"), 500,
       R"({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"\u003ca\u003e \u0026 b"}})"},
      {"peer 404", wyrerr::NewPeerServiceError(404, "T"), 404, "T"},
      {"peer 503", wyrerr::NewPeerServiceError(503, "busy::{\"x\":1}"), 503, "busy::{\"x\":1}"},
      {"peer 204", wyrerr::NewPeerServiceError(204, "T"), 502, "T"},
      {"peer 302", wyrerr::NewPeerServiceError(302, "T"), 502, "T"},
      {"peer 399", wyrerr::NewPeerServiceError(399, "T"), 502, "T"},
      {"peer 600", wyrerr::NewPeerServiceError(600, "T"), 502, "T"},
      {"peer 0", wyrerr::NewPeerServiceError(0, ""), 502, ""},
      {"plain", wyrerr::Plain("Kafka producer is nil"), 500,
       R"({"error":{"code":"ErrInternalError","message":"Kafka producer is nil","detail":""}})"},
  };
}

// Returns the error whose index is the query string, after setting headers that the error answer
// has to replace.
class Failing final : public RestHandler {
 public:
  wyrerr::Err ServeHTTP(ResponseWriter& w, Request& r) const override {
    // Neither value may reach the client: a stale length of 99 would put the end of the body in
    // the wrong place.
    w.Header().Set("Content-Length", "99");
    w.Header().Set("Content-Type", "text/html");
    return Cases()[std::stoul(std::string(r.RawQuery()))].err;
  }
};

TEST(ErrorResponses, EachKindWithItsStatusHeadersAndBody) {
  auto cases = Cases();
  std::vector<Route> routes = {{"err", "POST", "/err",
                                Adapt(ErrorHandler(std::make_shared<Failing>()),
                                      {ContextErrorAdapter, Logger, WithContext})}};
  Served s(routes);
  Logs logs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ErrCase& c = cases[i];
    auto r = s.Client().Post("/err?" + std::to_string(i));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // The answer ends in a line break that the table leaves out. For "peer 0" that break is the
    // whole body, so its Content-Length is 1.
    EXPECT_EQ(r->body, c.body + "\n") << c.name;
    EXPECT_EQ(r->Header("Content-Type").value_or(""), "application/json; charset=UTF-8") << c.name;
    // A count of 1 shows that the handler's text/html was replaced and not joined by a second
    // header.
    EXPECT_EQ(r->HeaderCount("Content-Type"), 1) << c.name;
    EXPECT_EQ(r->Header("X-Content-Type-Options").value_or(""), "nosniff") << c.name;
    EXPECT_EQ(r->Header("Content-Length").value_or(""), std::to_string(c.body.size() + 1))
        << c.name;
  }
  // Just the plain error has neither a code nor a peer status, so the default line is expected
  // once, against one status line per request.
  int unknown = 0, status_lines = 0;
  for (const std::string& m : logs.Msgs()) {
    if (m == "ErrorHandler: default - ErrUnknown: Kafka producer is nil") ++unknown;
    if (m.starts_with("http status=")) ++status_lines;
  }
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(status_lines, static_cast<int>(cases.size()));
}

TEST(ErrorResponses, ByteForByte) {
  auto cases = Cases();
  std::vector<Route> routes = {
      {"err", "POST", "/err",
       Adapt(ErrorHandler(std::make_shared<Failing>()), {ContextErrorAdapter, WithContext})}};
  Logs logs;
  Served s(routes);
  // size() - 1 picks the plain error; its 83 bytes of JSON and the line break make the
  // Content-Length of 84.
  auto got =
      s.Client().Raw(restclient::RawRequest("POST", "/err?" + std::to_string(cases.size() - 1)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "Content-Length: 84\r\n\r\n"
            R"({"error":{"code":"ErrInternalError","message":"Kafka producer is nil","detail":""}})"
            "\n");
}

}  // namespace
}  // namespace rest
