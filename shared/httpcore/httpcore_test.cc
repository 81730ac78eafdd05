// The server's reading of requests, framing, answers, time-outs and
// shutdown.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/httpcore.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "shared/httpcore/internal/frame.h"
#include "shared/httpcore/testing.h"

namespace httpcore {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::Get;
using test::ReadAnswers;
using test::Running;
using test::StatusOf;

TEST(Server, PassesRequestAndWritesResponse) {
  Request seen;
  Running r([&](const Request& req) {
    seen = req;
    return Response{
        201, {{"Content-Type", "application/json"}, {"X-A", "b\r\nX-Evil: 1"}}, R"({"ok":true})"};
  });
  Conn c(r.port);
  ASSERT_TRUE(c.ok());
  c.Send(
      "POST /api/v1/x?q=1 HTTP/1.1\r\nHost: t\r\nX-Token: abc\r\n"
      "Content-Length: 5\r\n\r\nhello");
  std::string res = c.Read();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 201 Created\r\n")) << res;
  EXPECT_NE(res.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(res.find("\r\nX-Evil"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\n{\"ok\":true}")) << res;
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/x?q=1");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.Header("x-token"), "abc");
  EXPECT_EQ(seen.Header("missing"), "");
  EXPECT_EQ(seen.remote_ip, "127.0.0.1");
  EXPECT_TRUE(seen.remote_address.starts_with("127.0.0.1:"));
  EXPECT_TRUE(seen.remote_is_loopback);

  // Keep-alive: a second request on the same connection.
  c.Send(Get("/again"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 201"));
  EXPECT_EQ(seen.target, "/again");
}

// However the bytes of requests are cut into sends, each request is read
// whole and answered in order on the same connection.
TEST(Server, ReadsRequestsHoweverTheyArrive) {
  Running r([](const Request& req) { return Response{200, {}, req.target + "=" + req.body}; });
  const std::string post = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;
    std::vector<std::string> bodies;
  } cases[] = {
      {"pipelined in one send", {Get("/a") + post + Get("/b")}, {"/a=", "/p=hello", "/b="}},
      {"head cut mid-line", {"POST /p HTTP/1.1\r\nHo", post.substr(20)}, {"/p=hello"}},
      {"body in a later send", {post.substr(0, post.size() - 5), "hel", "lo"}, {"/p=hello"}},
      {"second request cut",
       {post + "GET /b HT", "TP/1.1\r\nHost: t\r\n\r\n"},
       {"/p=hello", "/b="}},
      {"chunked, byte by byte", {}, {"/c=abc"}},
      {"chunked last after another coding, any case",
       {"POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n"
        "Transfer-Encoding: x ,CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       {"/c=abc"}},
  };
  for (char ch : chunked) cases[4].sends.emplace_back(1, ch);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    for (const std::string& part : tc.sends) {
      c.Send(part);
      std::this_thread::sleep_for(1ms);  // separate reads, most of the time
    }
    for (const std::string& body : tc.bodies) {
      std::string res = c.Read();
      EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK\r\n")) << res;
      EXPECT_TRUE(res.ends_with("\r\n\r\n" + body)) << res;
    }
  }
}

TEST(Server, AnswersBrokenRequestsItself) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 413 "},
  };
  Options o;
  o.body_limit = 10;
  Running r([](const Request&) { return Response{}; }, o);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    c.Send(tc.request);
    EXPECT_TRUE(c.Read().starts_with(tc.status_line));
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

// A body whose length the server could read otherwise than a proxy in
// front of it: what one takes for the body the other takes for a request of
// its own. Refused before any handler runs, and the connection closed
// before the rest is read.
TEST(Server, RefusesAmbiguousFraming) {
  const std::string smuggled = Get("/smuggled");
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  auto post = [](std::string_view fields) {
    return "POST /p HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"coding other than chunked", post("Transfer-Encoding: gzip\r\n") + smuggled},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n") + chunk + smuggled},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + chunk + smuggled},
      {"chunked twice over two fields",
       post("Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n") + chunk +
           smuggled},
      {"chunked field then another",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + chunk + smuggled},
      {"empty coding list", post("Transfer-Encoding: \r\n") + smuggled},
      {"other coding beside a length", post("Transfer-Encoding: gzip\r\nContent-Length: " +
                                            std::to_string(smuggled.size()) + "\r\n") +
                                           smuggled},
      {"length then chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + chunk},
      {"chunked then length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + chunk},
      {"two lengths", post("Content-Length: 1\r\nContent-Length: 3\r\n") + "abc"},
  };
  std::atomic<int> handled{0};
  Running r([&](const Request&) {
    ++handled;
    return Response{};
  });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    c.Send(tc.request);
    std::string res = c.Read();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 400 ")) << res;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(Server, HandlerFailureIs500) {
  Running r([](const Request&) -> Response { throw std::runtime_error("x"); });
  Conn c(r.port);
  c.Send(Get("/"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 500 "));
}

TEST(Server, AnAbandonedRequestClosesTheConnectionUnanswered) {
  Running r([](const Request& req) -> Response {
    if (req.target == "/drop") throw AbandonRequest();
    return Response{200, {}, "v" + std::to_string(req.version)};
  });
  Conn c(r.port);
  c.Send("GET /keep HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\nv10"));
  c.Send(Get("/drop"));
  EXPECT_EQ(c.Read(), "");
  EXPECT_TRUE(c.ClosedByPeer());
  Conn other(r.port);  // the server itself serves on
  other.Send(Get("/keep"));
  EXPECT_TRUE(other.Read().ends_with("\r\n\r\nv11"));
}

TEST(Server, BlockedHandlersDoNotStallOthers) {
  std::latch release(1);
  std::atomic<int> blocked{0};
  Options o;
  o.io_threads = 1;
  Running r(
      [&](const Request& req) {
        if (req.target == "/slow") {
          ++blocked;
          release.wait();
        }
        return Response{200, {}, req.target};
      },
      o);
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Conn>(r.port));
    slow.back()->Send(Get("/slow"));
  }
  while (blocked.load() < 4) std::this_thread::sleep_for(1ms);
  Conn fast(r.port);
  fast.Send(Get("/fast"));
  EXPECT_TRUE(fast.Read().ends_with("/fast"));
  release.count_down();
  for (auto& c : slow) EXPECT_TRUE(c->Read().ends_with("/slow"));
}

TEST(Server, GracefulShutdown) {
  std::latch entered(1), release(1);
  auto server =
      std::make_unique<Server>(Options{.address = "127.0.0.1:0"}, [&](const Request& req) {
        if (req.target == "/slow") {
          entered.count_down();
          release.wait();
        }
        return Response{200, {}, "done"};
      });
  ASSERT_EQ(server->Listen(), nullptr);
  int port = server->Port();
  auto served = std::async(std::launch::async, [&] { return server->Serve(); });

  Conn idle(port);
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.Read().ends_with("done"));  // now idle, kept alive
  Conn busy(port);
  busy.Send(Get("/slow"));
  entered.wait();

  auto stopped = std::async(std::launch::async, [&] { server->Shutdown(); });
  EXPECT_TRUE(IsServerClosed(served.get()));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(Conn(port).ok());  // no longer listening
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout)
      << "Shutdown returned with a request in progress";

  release.count_down();
  std::string res = busy.Read();
  EXPECT_TRUE(res.ends_with("done")) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos);
  stopped.get();
  server->Shutdown();  // again: returns at once
}

TEST(Server, ShutdownBeforeServe) {
  Server s(Options{.address = "127.0.0.1:0"}, [](const Request&) { return Response{}; });
  s.Shutdown();
  EXPECT_TRUE(IsServerClosed(s.Serve()));
}

TEST(Server, PortInUseIsAnotherError) {
  Running first([](const Request&) { return Response{}; });
  Server second(Options{.address = "127.0.0.1:" + std::to_string(first.port)},
                [](const Request&) { return Response{}; });
  wyrerr::Err err = second.Serve();
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(IsServerClosed(err));
  EXPECT_NE(err->Error().find("already in use"), std::string::npos) << err->Error();

  for (const char* bad : {"nocolon", "127.0.0.1:http", "127.0.0.1:70000"}) {
    Server s(Options{.address = bad}, [](const Request&) { return Response{}; });
    wyrerr::Err e = s.Listen();
    EXPECT_NE(e, nullptr) << bad;
    EXPECT_FALSE(IsServerClosed(e)) << bad;
  }
}

// A request must come whole within the header time-out for its head and
// at the least rate on average once the grace is over: a head or a body
// dripping is cut off long before the read time-out, a new connection that
// sends nothing at the header time-out; a request at the rate and a client
// kept alive between requests are not. Before, only the read time-out
// bounded them, and a byte now and then held a connection for all of it.
TEST(Server, SlowRequestsAreCutOff) {
  Options o;
  o.read_timeout = 6s;
  o.header_timeout = 300ms;
  o.min_data_rate = 1000;
  o.min_rate_grace = 300ms;
  Running r(
      [](const Request& req) {
        return Response{200, {}, std::to_string(req.body.size())};
      },
      o);
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string piece;  // then every 50 ms, until the 2000 bytes of the body are in
    bool cut;
  } cases[] = {
      {"nothing sent", "", "", true},
      {"a head dripping", "P", "O", true},
      {"a body dripping, 200 bytes a second", head, std::string(10, 'd'), true},
      {"a body at 2,000 bytes a second", head, std::string(100, 'f'), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    const auto start = std::chrono::steady_clock::now();
    c.Send(tc.first);
    size_t body = tc.first == head ? 0 : 2000;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 5s) {
      if (!tc.piece.empty() && body < 2000) {
        c.Send(tc.piece);
        if (tc.first == head) body += tc.piece.size();
      }
      pollfd p{c.fd(), POLLIN, 0};
      closed = ::poll(&p, 1, 50) == 1;
      if (closed && !tc.cut) break;  // the answer
    }
    if (tc.cut) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(c.Read(0ms), "");
    } else {
      EXPECT_TRUE(c.Read().ends_with("\r\n\r\n2000"));
      // Kept alive between requests past the header time-out and the grace.
      EXPECT_FALSE(c.ClosedByPeer(700ms));
      c.Send(Get("/"));
      EXPECT_TRUE(c.Read().ends_with("\r\n\r\n0"));
    }
  }
}

TEST(Server, TimeOuts) {
  Options o;
  o.read_timeout = 200ms;
  o.write_timeout = 200ms;
  const std::string big(64u << 20, 'b');  // beyond what the socket buffers hold
  Running r(
      [&](const Request& req) {
        if (req.target == "/late") std::this_thread::sleep_for(600ms);
        return Response{200, {}, req.target == "/big" ? big : "x"};
      },
      o);
  {
    Conn c(r.port);  // a request that never completes
    c.Send("GET / HTTP/1.1\r\nHost:");
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  {
    Conn c(r.port);  // idle keep-alive ends at the read time-out too
    c.Send(Get("/"));
    EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  {
    // A handler that outlasts the write time-out: its time is not the
    // writing's, so the answer goes out and the connection serves on.
    Conn c(r.port);
    c.Send(Get("/late"));
    EXPECT_TRUE(c.Read(2s).ends_with("\r\n\r\nx"));
    c.Send(Get("/"));
    EXPECT_TRUE(c.Read(2s).ends_with("\r\n\r\nx"));
  }
  {
    Conn c(r.port);  // a client that does not take its answer is cut off
    c.Send(Get("/big"));
    // The clock starts at the first byte written, not at the request:
    // a slow build (sanitizers) must not let the whole answer through.
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    std::this_thread::sleep_for(600ms);
    size_t got = c.Drain(5s);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, big.size());
  }
}

// The bytes Beast's own serializer writes for an answer built field by
// field, as a response object is: what FrameResponse must match.
std::string BeastBytes(const Response& r, bool keep) {
  namespace http = boost::beast::http;
  auto clean = [](std::string s) {
    for (char& c : s) {
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return s;
  };
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(r.status));
  bool has_type = false;
  for (const auto& [k, v] : r.headers) {
    if (boost::beast::iequals(k, "Content-Length") ||
        boost::beast::iequals(k, "Transfer-Encoding") || boost::beast::iequals(k, "Connection")) {
      continue;
    }
    if (boost::beast::iequals(k, "Content-Type")) has_type = true;
    res.insert(clean(k), clean(v));
  }
  if (!has_type && !r.body.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = r.body;
  res.keep_alive(keep);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

std::string Framed(Response r, bool keep) {
  std::string head, body;
  if (!internal::FrameResponse(r, keep, head, body)) return "(refused)";
  return head + body;
}

TEST(Frame, SameBytesAsBeastsSerializer) {
  struct Case {
    const char* name;
    Response res;
  } cases[] = {
      {"json", {200, {{"Content-Type", "application/json"}}, R"({"a":1})"}},
      {"body without a type", {404, {}, "404 page not found\n"}},
      {"empty body", {405, {{"Allow", "POST"}}, ""}},
      {"same names kept together, first place and order kept",
       {200, {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}, {"X-B", "5"}}, "b"}},
      {"framing is ours",
       {200,
        {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"CONNECTION", "keep-alive"}},
        "abc"}},
      {"no field can start another",
       {201, {{"X-A", "b\r\nX-Evil: 1"}, {"X\nB", "v\0w"}, {"X-C", "\r\nlead"}}, "x"}},
      {"blanks around values", {200, {{"X-A", " \t v w \t"}, {"X-B", ""}, {"X-C", "   "}}, ""}},
      {"unknown and odd statuses", {299, {}, "x"}},
      {"no reason known", {599, {}, ""}},
      {"two digits", {42, {}, ""}},
      {"no content", {204, {{"X-A", "1"}}, ""}},
      {"not modified", {304, {}, ""}},
      {"503", {503, {}, "503 Service Unavailable"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool keep : {true, false}) {
      EXPECT_EQ(Framed(tc.res, keep), BeastBytes(tc.res, keep)) << "keep " << keep;
    }
  }
}

// Answers the serializer threw on (which ended the process) are sent or
// refused instead.
TEST(Frame, AnswersBeyondTheSerializer) {
  EXPECT_EQ(Framed({204, {}, "dropped"}, true),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Framed({1000, {}, ""}, true), "(refused)");
  EXPECT_EQ(Framed({-1, {}, ""}, true), "(refused)");
  std::string big(70000, 'v');
  EXPECT_NE(Framed({200, {{"X-Big", big}}, ""}, true).find("X-Big: " + big + "\r\n"),
            std::string::npos);

  // Through the server: a status no status line carries is the handler's failure.
  Running r([](const Request& req) {
    return Response{req.target == "/bad" ? 1000 : 204, {}, "body"};
  });
  Conn c(r.port);
  c.Send(Get("/"));
  EXPECT_EQ(c.Read(), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  c.Send(Get("/bad"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(c.ClosedByPeer());
}

}  // namespace
}  // namespace httpcore
