/*
 * Tests the router from outside and from inside. Requests to a real loopback server check the 200,
 * 301, 400, 404 and 405 answers, first as parsed replies, then some of them byte for byte. Direct
 * calls check the helpers that clean and escape paths, and a generated set of paths compares the
 * quick test for a clean path with the full cleaning. The test handlers echo what they received
 * and raise a shared counter, which shows whether a route ran.
 */
#include <atomic>
#include <string>

#include "microservices/common/api/rest/testing.h"

namespace rest {
namespace {

using test::Logs;
using test::Served;

// Atomic because handlers run on the server's side while the test's thread resets and reads it.
std::atomic<int> g_served{0};

// The echo holds the route's name, the decoded path and the raw query, so the body tells which
// route ran and what it saw. Without a query the body still ends in a space, as in "first /twice
// ".
Route Plain(std::string name, std::string pattern, std::string method = "POST") {
  return Route{name, method, pattern, [name](ResponseWriter& w, Request& r) {
                 ++g_served;
                 w.Write(name + " " + r.Path() + " " + std::string(r.RawQuery()));
               }};
}

// "/twice" is listed two times with the same method to pin that the earlier route wins. "/dir/"
// has the slash in its pattern, so there "/dir" is the spelling that gets redirected.
std::vector<Route> Routes() {
  return {Plain("add", "/api/v1/policy/tiers/add"), Plain("alive", "/api/v1/policy/isalive"),
          Plain("first", "/twice"), Plain("second", "/twice"), Plain("slashed", "/dir/")};
}

TEST(Router, OwnAnswersAndRoutes) {
  Logs logs;
  Served s(Routes());
  auto c = s.Client();
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // for 301
    std::string body;
  } cases[] = {
      {"POST", "/api/v1/policy/tiers/add", 200, "", "add /api/v1/policy/tiers/add "},
      {"POST", "/api/v1/policy/tiers/add?timeout=5s", 200, "",
       "add /api/v1/policy/tiers/add timeout=5s"},
      {"POST", "/api/v1/policy/tiers/add/", 301, "/api/v1/policy/tiers/add", ""},
      {"POST", "/api/v1/policy/tiers/add/?x=1&y", 301, "/api/v1/policy/tiers/add?x=1&y", ""},
      {"GET", "/api/v1/policy/tiers/add", 405, "", ""},
      {"HEAD", "/api/v1/policy/tiers/add", 405, "", ""},
      {"GET", "/api/v1/policy/tiers/add/", 405, "", ""},
      {"POST", "/api/v1/policy/tiers/nope", 404, "", "404 page not found\n"},
      {"GET", "/nope", 404, "", "404 page not found\n"},
      {"POST", "/api//v1/policy/tiers/add?x=1", 301, "/api/v1/policy/tiers/add?x=1", ""},
      {"POST", "/api/v1/policy/./tiers/add", 301, "/api/v1/policy/tiers/add", ""},
      {"POST", "/api/v1/config/../policy/isalive", 301, "/api/v1/policy/isalive", ""},
      {"POST", "/api//v1/policy/isalive/", 301, "/api/v1/policy/isalive/", ""},
      {"POST", "/api/v1/policy/isalive/", 301, "/api/v1/policy/isalive", ""},
      {"POST", "/../api/v1/policy/isalive", 301, "/api/v1/policy/isalive", ""},
      // Routed by the decoded path.
      {"POST", "/api/v1/policy/tiers%2Fadd", 200, "", "add /api/v1/policy/tiers/add "},
      {"POST", "/api/v1/policy/tiers/ad%64", 200, "", "add /api/v1/policy/tiers/add "},
      {"POST", "/api/v1/policy/tiers/add%zz", 400, "", "400 Bad Request"},
      {"POST", "/twice", 200, "", "first /twice "},
      {"POST", "/dir", 301, "/dir/", ""},
      {"POST", "/dir/", 200, "", "slashed /dir/ "},
      {"POST", "/a//b%20c%3F?q=%20", 301, "/a/b%20c%3F?q=%20", ""},
      {"POST", "/a//b?", 301, "/a/b?", ""},
  };
  // Redirects are checked and not followed. "/api//v1/policy/isalive/" gets a 301 that keeps the
  // trailing slash; a second request, to that Location, would get the 301 that drops it, as the
  // next entry shows.
  for (const Case& tc : cases) {
    g_served = 0;
    auto r = c.Do(tc.method, tc.target);
    ASSERT_TRUE(r.ok()) << tc.target << ": " << r.error();
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(r->Header("Location").value_or(""), tc.location) << tc.target;
    if (tc.method != "HEAD") {
      EXPECT_EQ(r->body, tc.body) << tc.target;
    }
    // A redirect or an error must be answered without running a handler.
    EXPECT_EQ(g_served.load(), tc.status == 200 ? 1 : 0) << tc.target;
  }
  // The message is evaluated only when the check fails, so Lines()[0] is not read from an empty
  // list.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines()[0];
  EXPECT_EQ(internal::StoreSize(), 0u);
}

TEST(Router, AnswersByteForByte) {
  Served s(Routes());
  auto c = s.Client();
  struct Case {
    std::string request, answer;
  } cases[] = {
      {restclient::RawRequest("GET", "/api/v1/policy/tiers/add"),
       "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {restclient::RawRequest("POST", "/nope"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 19\r\n\r\n"
       "404 page not found\n"},
      {restclient::RawRequest("POST", "/api/v1/policy/tiers/add/?a=1"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/v1/policy/tiers/add?a=1\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n"},
      // A line break smuggled in as an escape stays escaped in the Location.
      {restclient::RawRequest("POST", "//x%0d%0aSet-Cookie:%20a=b?q=%0d%0aX-Evil:%201"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: "
       "/x%0D%0ASet-Cookie:%20a=b?q=%0d%0aX-Evil:%201\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    auto got = c.Raw(tc.request);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, tc.answer);
  }
}

TEST(Router, CleanPathAndEscapes) {
  struct Case {
    const char* in;
    const char* clean;
  } cases[] = {
      {"", "/"},          {"/", "/"},          {"a/b", "/a/b"}, {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/..", "/"},    {"//", "/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"/x/.", "/x"},
  };
  // A trailing slash is kept only if the input itself ends in one: "/a/b/../" gives "/a/", but
  // "/a/b/.." gives "/a".
  for (const Case& c : cases) EXPECT_EQ(internal::CleanRoutePath(c.in), c.clean) << c.in;
  // Escaping works on bytes, so the two UTF-8 bytes of é become two escapes, %C3%A9.
  EXPECT_EQ(internal::EscapePath("/a b/\r\n?#%é$&+,:;=@~-_."),
            "/a%20b/%0D%0A%3F%23%25%C3%A9$&+,:;=@~-_.");
}

// The router skips the cleaning for a path it finds clean: that shortcut
// must never accept a path the cleaning would change.
TEST(Router, TheCleanShortcutAgreesWithTheCleaning) {
  const char* parts[] = {"", "/", "a", ".", "..", "...", ".a", "a.", "//", "ab/", "%2F"};
  std::vector<std::string> paths = {"/api/v1/policy/isalive", "/api/v1/policy/isalive/"};
  // Three picks from 11 parts in two layouts give 2 * 1331 paths, 2664 with the two above, repeats
  // included. The empty part yields shorter paths and doubled slashes.
  for (const char* a : parts) {
    for (const char* b : parts) {
      for (const char* c : parts) {
        paths.push_back(std::string(a) + b + c);
        paths.push_back("/" + std::string(a) + "/" + b + c);
      }
    }
  }
  int clean = 0;
  for (const std::string& p : paths) {
    // A path counts as clean when the cleaning leaves it unchanged, so a clean path wrongly
    // refused fails here too.
    const bool same = internal::CleanRoutePath(p) == p;
    EXPECT_EQ(internal::IsCleanRoutePath(p), same) << '"' << p << '"';
    clean += same;
  }
  EXPECT_GT(clean, 50);  // the table holds clean paths, not only dirty ones
}

}  // namespace
}  // namespace rest
