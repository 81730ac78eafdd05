#include <utility>  // before Asio (Boost 1.74 with g++ 12)
// Requests per second of prest's server under wrk (64 connections, 10 s
// rounds, best of 3 alternating rounds) on the health probe and on a token
// route whose handler answers an empty 200, against two baselines answering
// the same bytes: httpcore with a fixed handler, and a bare Beast server with
// as many I/O threads. The ratio is ours over the bare server's.
//
// Servers run on the first cores (WYR_BENCH_SERVER_CPUS, default 0-3), wrk on
// its own (WYR_BENCH_WRK_CPUS, default 4-5); WYR_BENCH_ROUND_SECONDS shortens
// a round. WYR_BENCH_PIPELINE=N instead runs each route's pipeline N times
// in-process on 1 and 4 threads, no socket, and prints its CPU time per
// request: a figure a loaded machine changes little, and the one to profile.

#include <sched.h>
#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/prest.h"
#include "shared/httpcore/httpcore.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/restclient/restclient.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

int kIoThreads = 2;  // prest's own setting; WYR_BENCH_IO_THREADS for trials

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// "0-3" or "0,2,4".
void PinTo(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::regex range(R"((\d+)(?:-(\d+))?)");
  for (std::sregex_iterator it(cpus.begin(), cpus.end(), range), end; it != end; ++it) {
    int a = std::stoi((*it)[1]);
    int b = (*it)[2].matched ? std::stoi((*it)[2]) : a;
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

std::string_view Key() {
  static const std::string key(32, 'B');
  return key;
}

// A bare Beast server: read a request, write the fixed bytes, keep alive.
class BareServer {
 public:
  explicit BareServer(std::string answer) : answer_(std::move(answer)), acceptor_(ioc_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, const std::string& a) : stream(std::move(s)), answer(a) {}
    void Read() {
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        net::async_write(self->stream, net::buffer(self->answer),
                         [self](beast::error_code ec2, size_t) {
                           if (!ec2) self->Read();
                         });
      });
    }
    beast::tcp_stream stream;
    const std::string& answer;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
  };

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s), answer_)->Read();
      Accept();
    });
  }

  std::string answer_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

struct Figures {
  double rps = 0;
  double p99_ms = 0;
};

double ToMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Figures RunWrk(int port, const std::string& path, const std::string& auth, int seconds,
               const std::string& wrk_cpus) {
  std::filesystem::path script = std::filesystem::temp_directory_path() / "prest_bench_post.lua";
  {
    std::ofstream f(script);
    f << "wrk.method = \"POST\"\n";
    if (!auth.empty()) f << "wrk.headers[\"Authorization\"] = \"" << auth << "\"\n";
  }
  std::string cmd = "taskset -c " + wrk_cpus + " wrk -t2 -c64 -d" + std::to_string(seconds) +
                    "s --latency -s " + script.string() +
                    " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.rps = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    f.p99_ms = ToMs(std::stod(m[1]), m[2]);
  }
  if (out.find("Non-2xx") != std::string::npos || f.rps == 0) {
    std::fprintf(stderr, "wrk on %s:\n%s\n", path.c_str(), out.c_str());
  }
  return f;
}

// The answer's bytes as a keep-alive connection gets them.
std::string AnswerBytes(const restclient::Reply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(r.status == 200 ? "OK" : "Status") + "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (beast::iequals(k, "Connection")) continue;
    out += k + ": " + v + "\r\n";
  }
  return out + "\r\n" + r.body;
}

httpcore::Response AsResponse(const restclient::Reply& r) {
  httpcore::Response res{r.status, {}, r.body};
  for (const auto& [k, v] : r.headers) {
    if (beast::iequals(k, "Connection") || beast::iequals(k, "Content-Length")) continue;
    res.headers.emplace_back(k, v);
  }
  return res;
}

// The pipeline alone: the router's answer to one request in a loop, no
// socket, on `threads` threads at once; CPU time per request (so that a
// loaded machine changes it little).
double PipelineCpuNs(const rest::Router& router, const httpcore::Request& req, int threads,
                     int per_thread) {
  std::vector<std::thread> ts;
  std::atomic<long long> cpu_ns{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        httpcore::Response res = router.Serve(req);
        if (res.status != 200) std::abort();
      }
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpu_ns += static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    });
  }
  for (auto& t : ts) t.join();
  return static_cast<double>(cpu_ns.load()) / (static_cast<double>(threads) * per_thread);
}

}  // namespace

int main() {
  const std::string server_cpus = Env("WYR_BENCH_SERVER_CPUS", "0-3");
  const std::string wrk_cpus = Env("WYR_BENCH_WRK_CPUS", "4-5");
  const int seconds = std::stoi(Env("WYR_BENCH_ROUND_SECONDS", "10"));
  kIoThreads = std::stoi(Env("WYR_BENCH_IO_THREADS", "2"));
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "wrk is not installed (scripts/packages.txt)\n");
    return 1;
  }
  PinTo(server_cpus);  // every thread started from here on inherits it

  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });
  qlog::QlogInit();
  qjwtclient::SetTokenKeySource(&Key);
  // The token route's handler answers an empty 200; router, chain A and
  // token check stay as they are.
  prest::internal::SwapHandlerForTest("GetAllTiers", [](rest::ResponseWriter&, rest::Request&) {});

  pqal::QAL qal;
  prest::SetServerOptions({.address = "127.0.0.1:0", .io_threads = kIoThreads});
  std::shared_ptr<prest::HTTPRest> h = prest::NewHTTPRest(qal);
  auto served = std::async(std::launch::async, [h] { return h->Do(); });
  std::optional<int> port = prest::internal::WaitListeningForTest(std::chrono::seconds(10));
  if (!port) {
    std::fprintf(stderr, "prest did not listen: %s\n", served.get()->Error().c_str());
    return 1;
  }

  struct Target {
    const char* name;
    std::string path, auth;
  };
  const std::vector<Target> targets = {
      {"rest/isalive", "/api/v1/policy/isalive", ""},
      {"rest/token", "/api/v1/policy/tiers/get_list",
       "Bearer " + restclient::UserToken("readadmin", Key())},
  };
  if (std::getenv("WYR_BENCH_PIPELINE") != nullptr) {
    rest::Router router = rest::NewRouter(prest::internal::RouteList());
    const int n = std::stoi(Env("WYR_BENCH_PIPELINE", "200000"));
    for (const Target& t : targets) {
      httpcore::Request req;
      req.method = "POST";
      req.target = t.path;
      req.headers = {{"Host", "127.0.0.1:8080"}};
      if (!t.auth.empty()) req.headers.emplace_back("Authorization", t.auth);
      req.remote_address = "127.0.0.1:40000";
      req.remote_ip = "127.0.0.1";
      for (int threads : {1, 4}) {
        std::printf("%s pipeline %d threads: %.0f ns CPU/request\n", t.name, threads,
                    PipelineCpuNs(router, req, threads, n));
      }
    }
    prest::Shutdown();
    (void)served.get();
    return 0;
  }
  for (const Target& t : targets) {
    restclient::Headers hdrs;
    if (!t.auth.empty()) hdrs.emplace_back("Authorization", t.auth);
    auto reply = restclient::Client(*port).Post(t.path, "", hdrs);
    if (!reply.ok() || reply->status != 200) {
      std::fprintf(stderr, "%s: no 200 from prest\n", t.name);
      return 1;
    }
    httpcore::Response fixed = AsResponse(*reply);
    httpcore::Options o;
    o.address = "127.0.0.1:0";
    o.io_threads = kIoThreads;
    httpcore::Server core(o, [fixed](const httpcore::Request&) { return fixed; });
    (void)core.Listen();
    auto core_served = std::async(std::launch::async, [&core] { return core.Serve(); });
    BareServer bare(AnswerBytes(*reply));

    Figures best[3];
    const int ports[3] = {*port, core.Port(), bare.port()};
    for (int round = 0; round < 3; ++round) {
      for (int s = 0; s < 3; ++s) {
        Figures f = RunWrk(ports[s], t.path, t.auth, seconds, wrk_cpus);
        if (f.rps > best[s].rps) best[s] = f;
      }
    }
    core.Shutdown();
    (void)core_served.get();
    double speed = benchreport::SpeedFromRates(best[0].rps, best[2].rps);
    (void)benchreport::Print(stdout, t.name, speed, 0.8,
                             "prest %.0f req/s p99 %.2f ms, httpcore %.0f req/s p99 %.2f ms, "
                             "bare Beast %.0f req/s p99 %.2f ms",
                             best[0].rps, best[0].p99_ms, best[1].rps, best[1].p99_ms, best[2].rps,
                             best[2].p99_ms);
  }
  prest::Shutdown();
  (void)served.get();
  return 0;
}
