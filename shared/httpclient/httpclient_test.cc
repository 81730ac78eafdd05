/*
 * Runs a Client against a fake HTTP peer and checks both ends: the reply or TransportError the
 * caller gets, and the requests and connections the peer recorded. A test first sets what the peer
 * answers on a path, then posts to it from one thread. Posts made one after another on one Client
 * normally run on the same pooled handle, so many cases also show that nothing of one request,
 * failed or not, carries over into the next.
 */
#include "shared/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "shared/peerturn/testing.h"
#include "testing/fakepeer/fakepeer.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using fakepeer::Reply;

// Reply here is fakepeer::Reply: the using-declaration in this inner namespace hides
// httpclient::Reply, the type Post returns.
Reply Status(int status, std::string body = "") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// For null or an error of another type the EXPECT has already failed the test; kBuild is then only
// a value to return.
Stage StageOf(const wyrerr::Err& err) {
  const TransportError* t = AsTransport(err);
  EXPECT_NE(t, nullptr) << (err ? err->Error() : "no error");
  return t != nullptr ? t->stage() : Stage::kBuild;
}

// A port nobody listens on: bound, never listening.
class DeadPort {
 public:
  // sin_port stays 0, so the kernel picks a free port and getsockname tells which. The socket
  // stays open until the destructor, which keeps the port taken, and a connect to it is refused
  // because nothing listens.
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// GoogleTest makes a new fixture for each test, so each has a peer of its own and its counts start
// from nothing.
class ClientTest : public ::testing::Test {
 protected:
  fakepeer::Server peer_{fakepeer::Options{}};
  std::string Url(std::string_view path = "/p") const { return peer_.URL() + std::string(path); }
};

// What goes on the wire: the caller's headers, Host and Content-Length, and
// nothing of libcurl's own (Accept, Expect, the form Content-Type).
TEST_F(ClientTest, SendsOnlyTheGivenHeaders) {
  peer_.On("/p", Status(200, "ok"));
  Client c;
  std::string big(2u << 20, 'b');  // large enough for libcurl's Expect: 100-continue
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    PostOptions opts;
    std::vector<std::string> want;
  } cases[] = {
      {"typed",
       {{"Content-Type", "application/json"}},
       R"({"runId":17})",
       {},
       {"Host", "Content-Type", "Content-Length"}},
      // The same handle again with another value: its header list is new.
      {"retyped",
       {{"Content-Type", "text/plain"}},
       "x",
       {},
       {"Host", "Content-Type", "Content-Length"}},
      {"untyped", {}, "x", {}, {"Host", "Content-Length"}},
      {"large body",
       {{"Content-Type", "application/json"}},
       big,
       {},
       {"Host", "Content-Type", "Content-Length"}},
      {"close",
       {{"Content-Type", "application/json"}},
       "{}",
       {.close = true},
       {"Host", "Content-Type", "Connection", "Content-Length"}},
      {"empty body",
       {{"Content-Type", "application/json"}},
       "",
       {},
       {"Host", "Content-Type", "Content-Length"}},
  };
  // The order of the cases matters, as the handle keeps its header list between requests:
  // "untyped" after "retyped" shows that the old Content-Type is gone, and "empty body" after
  // "close" that Connection: close does not stay.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    peer_.ClearRecords();
    auto r = c.Post(Url(), k.headers, k.body, k.opts);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->status_text, "200 OK");
    EXPECT_EQ(r->body, "ok");
    auto reqs = peer_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::string> names;
    for (const auto& h : reqs[0].headers) names.push_back(h.first);
    // Compares the order too: the caller's headers and Connection go out as one list, after Host
    // and before Content-Length.
    EXPECT_EQ(names, k.want);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/p");
    EXPECT_EQ(reqs[0].body, k.body);
    EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(k.body.size()));
    for (const auto& [name, value] : k.headers) EXPECT_EQ(reqs[0].Header(name), value);
    if (k.opts.close) {
      EXPECT_EQ(reqs[0].Header("Connection"), "close");
    }
  }
}

// Every status is a reply, body byte for byte; a redirect is not followed.
TEST_F(ClientTest, AnyStatusIsAReply) {
  Client c;
  for (int status : {200, 204, 299, 300, 301, 404, 503, 599, 600, 999}) {
    SCOPED_TRACE(status);
    // The length 5 is needed: built from the bare literal, the string would end at the NUL and
    // hold only "b". The other bytes show that line ends and non-ASCII bytes arrive unchanged.
    Reply r = Status(status, status == 204 ? "" : std::string("b\0\r\n\xff", 5));
    if (status == 301 || status == 300) r.headers = {{"Location", peer_.URL() + "/other"}};
    peer_.Push("/p", r);
    peer_.ClearRecords();
    auto got = c.Post(Url(), {}, "x");
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, r.body);
    EXPECT_TRUE(got->body_read);
    EXPECT_EQ(peer_.Requests().size(), 1u);
  }
  Reply odd = Status(418, "tea");
  odd.reason = "Short And Stout";
  peer_.Push("/p", odd);
  auto got = c.Post(Url(), {}, "x");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status_text, "418 Short And Stout");
}

// Connections are reused unless a request asks to close its own.
TEST_F(ClientTest, ReusesConnectionsUnlessClosed) {
  peer_.On("/p", Status(200));
  Client c;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Post(Url(), {}, "x").ok());
  EXPECT_EQ(peer_.Connections(), 1);
  peer_.ClearRecords();
  // A new client, because the idle handle of c still holds an open connection: the first closing
  // request could use that one, leaving four new connections instead of five.
  Client fresh;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fresh.Post(Url(), {}, "x", {.close = true}).ok());
  EXPECT_EQ(peer_.Connections(), 5);
  auto reqs = peer_.Requests();
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].connection, static_cast<int>(i + 1));
}

// With status_first, a status other than 200 returns without the body, also
// when the body never ends.
TEST_F(ClientTest, StatusFirstSkipsTheBody) {
  Reply endless = Status(404);
  endless.mode = Reply::Body::kEndless;
  peer_.On("/p", endless);
  peer_.On("/ok", Status(200, "{\"modified\":true}"));
  Client c({.timeout = 5s});
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Post(Url(), {}, "x", {.close = true, .status_first = true});
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  // A client that read on would end only at the reply cap or the 5 s time-out, and with an error;
  // a quick return shows that it stopped at the header.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->body_read);
  EXPECT_EQ(r->body, "");
  auto ok = c.Post(Url("/ok"), {}, "x", {.close = true, .status_first = true});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->body_read);
  EXPECT_EQ(ok->body, "{\"modified\":true}");
}

// With headers_only, a 200 with an endless body returns at its header too.
TEST_F(ClientTest, HeadersOnlySkipsEveryBody) {
  // Status 200 passes the status_first rule, so only headers_only can stop this transfer. OnHeader
  // ends it at the blank line, and Post turns the aborted transfer into a reply.
  Reply endless = Status(200);
  endless.mode = Reply::Body::kEndless;
  peer_.On("/p", endless);
  Client c({.timeout = 5s});
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Post(Url(), {}, "x", {.close = true, .headers_only = true});
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "200 OK");
  EXPECT_FALSE(r->body_read);
}

// Where each failure lands, and that the client goes on working after it.
TEST_F(ClientTest, FailuresByStage) {
  Client c({.timeout = 700ms, .max_reply = 1000});
  DeadPort dead;
  Reply hang;
  hang.hang = true;
  Reply cut = Status(200, std::string(100, 'c'));
  cut.mode = Reply::Body::kCut;
  cut.cut_after = 10;
  // 200 bytes at 10 per 100 ms take about 2 s: the header arrives in time, but the 700 ms time-out
  // falls within the body, hence kRead and not kSend.
  Reply slow = Status(200, std::string(200, 's'));
  slow.mode = Reply::Body::kSlow;
  slow.slow_piece = 10;
  slow.slow_pause = 100ms;
  Reply drop;
  drop.drop_before_body = true;
  peer_.On("/hang", hang);
  peer_.On("/cut", cut);
  // OnBody refuses a body only when its size would exceed max_reply, so 1001 bytes fail here and
  // the 1000 of "/cap" pass.
  peer_.On("/big", Status(200, std::string(1001, 'b')));
  peer_.On("/cap", Status(200, std::string(1000, 'b')));
  peer_.On("/slow", slow);
  peer_.On("/drop", drop);
  peer_.On("/ok", Status(200, "fine"));
  // 32 MiB is more than socket buffers usually take, so the client is still writing when the peer
  // closes. GlobalInit ignores SIGPIPE, which could otherwise end the process here.
  std::string large(32u << 20, 'L');
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    Stage stage;
    bool sent;
  } cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(dead.port()) + "/p", "x", Stage::kSend,
       false},
      {"hang before the header", Url("/hang"), "x", Stage::kSend, true},
      {"cut body", Url("/cut"), "x", Stage::kRead, true},
      {"over the cap", Url("/big"), "x", Stage::kRead, true},
      {"slow body past the time-out", Url("/slow"), "x", Stage::kRead, true},
      {"closed during a large send", Url("/drop"), large, Stage::kSend, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Post(k.url, {}, k.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(StageOf(r.err()), k.stage) << r.err()->Error();
    EXPECT_EQ(AsTransport(r.err())->request_sent(), k.sent) << r.err()->Error();
    auto after = c.Post(Url("/ok"), {}, "x");
    ASSERT_TRUE(after.ok()) << after.err()->Error();
    EXPECT_EQ(after->body, "fine");
  }
  auto at_cap = c.Post(Url("/cap"), {}, "x");
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->body.size(), 1000u);
}

// The status comes from the line as libcurl parses it, whatever its
// spacing; a line that does not parse is a failure to get an answer, not
// a request that could not be made, and the client goes on working.
TEST_F(ClientTest, StatusLines) {
  peer_.On("/ok", Status(200, "fine"));
  Client c({.timeout = 5s});
  struct Valid {
    std::string line;
    int status;
    std::string text;
  } valid[] = {
      {"HTTP/1.1  404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 200", 200, "200"},
      {"HTTP/1.0 503 Busy", 503, "503 Busy"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created", 201, "201 Created"},
  };
  // OnHeader takes the text after the first blank and drops further ones, so two blanks before 404
  // still give "404 Not Found". The blank line after the interim 100 does not end the transfer,
  // although 100 is not 200; the one after 201 does.
  for (const Valid& k : valid) {
    SCOPED_TRACE(k.line);
    Reply r = Status(0, "b");
    r.status_line = k.line;
    peer_.Push("/p", r);
    auto got = c.Post(Url(), {}, "x", {.status_first = true});
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(got->status, k.status);
    EXPECT_EQ(got->status_text, k.text);
    EXPECT_EQ(got->body_read, k.status == 200);
  }
  for (std::string line : {"HTTP/1.1 2000 WAT", "HTTP/1.1 20 OK", "HTTP/1.1 2x0 OK",
                           "HTTP/1.1 -200 OK", "HTTP/1.1200 OK", "HTTP/1.1 abc", "HTTP/1.1",
                           "HTTP/9.1 200 OK", "FOO/1.1 200 OK", "garbage", "\x16\x03\x01"}) {
    SCOPED_TRACE(line);
    Reply r = Status(200, "b");
    r.status_line = line;
    peer_.Push("/p", r);
    auto got = c.Post(Url(), {}, "x");
    ASSERT_FALSE(got.ok());
    // libcurl may give a bad status line the same code as an unsupported URL scheme. Post tells
    // them apart by the bytes sent: more than 0 means kSend.
    EXPECT_EQ(StageOf(got.err()), Stage::kSend) << got.err()->Error();
    EXPECT_TRUE(AsTransport(got.err())->request_sent());
    auto after = c.Post(Url("/ok"), {}, "x");
    ASSERT_TRUE(after.ok()) << after.err()->Error();
    EXPECT_EQ(after->body, "fine");
  }
}

// A URL or header that does not parse is refused before anything is sent,
// also on a handle whose last request went out.
TEST_F(ClientTest, BuildFailuresSendNothing) {
  peer_.On("/p", Status(200));
  Client c;
  // Leaves a handle with a checked URL and header list in the pool. Each refused request below
  // takes it and gives it back unchanged, so the peer's two counts stay at 1.
  ASSERT_TRUE(c.Post(Url(), {}, "x").ok());
  struct Case {
    const char* name;
    std::string url;
    Headers headers;
  } cases[] = {
      {"no scheme", peer_.Host() + "/p", {}},
      {"bad port", "http://127.0.0.1:99999/p", {}},
      {"other scheme", "file:///etc/passwd", {}},
      {"blank in host", "http://fs 01:8000/p", {}},
      {"CRLF in a header", Url(), {{"Content-Type", "a\r\nX-Evil: 1"}}},
      {"colon in a name", Url(), {{"X:Y", "1"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Post(k.url, k.headers, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(StageOf(r.err()), Stage::kBuild) << r.err()->Error();
    EXPECT_FALSE(AsTransport(r.err())->request_sent());
  }
  EXPECT_EQ(peer_.Connections(), 1);
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

// Each request is first a wait on a peer: the hook is asked before
// anything else, and a refusal fails the request with nothing sent.
TEST_F(ClientTest, AsksForATurnBeforeEachRequest) {
  peerturn::test::CountingHook hook;
  peer_.On("/p", Status(200));
  Client c;
  ASSERT_TRUE(c.Post(Url(), {}, "x").ok());
  EXPECT_EQ(hook.asked(), 1);
  hook.Grant(false);
  auto r = c.Post(Url(), {}, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StageOf(r.err()), Stage::kBuild) << r.err()->Error();
  EXPECT_FALSE(AsTransport(r.err())->request_sent());
  // The refused request was asked for as well, but only the first one reached the peer.
  EXPECT_EQ(hook.asked(), 2);
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

// A proxy named by the environment is not used.
TEST_F(ClientTest, IgnoresProxyEnvironment) {
  peer_.On("/p", Status(200, "direct"));
  // A request sent through this proxy would be refused, so a reply proves a direct connection.
  // SetUp gives libcurl an empty proxy string, which overrides the environment.
  DeadPort dead;
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  Client c;
  auto r = c.Post(Url(), {}, "x");
  // Unset before the ASSERT, which returns from the test when it fails and would leave the
  // variables set for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_EQ(r->body, "direct");
}

}  // namespace
}  // namespace httpclient
