#include <utility>  // before Asio (Boost 1.74 with g++ 12)
// Requests per second of prest's server under wrk (64 connections, 10 s
// rounds, best of 3 alternating rounds) on the health probe and on a token
// route whose handler answers an empty 200, against two baselines answering
// the same bytes: httpcore with a fixed handler (prest's time-outs and body
// cap), and a bare Beast server with as many I/O threads. The ratio is ours
// over the bare server's. Then rest/read: the real tier list over 100 tiers
// on the private MariaDB (scripts/testenv) against a bare Beast server that
// runs the same statement through sqlclient on the same pool and encodes
// the rows itself; its bytes and the statement text the server receives
// are checked equal first. rest/read is our throughput over the floor's,
// rest/read_p99 the floor's p99 over ours (so 0.5 is twice the floor's
// tail): the best rate and the lowest p99 of four rounds of each, after a
// round that warms them up. Every
// line carries the load average, and the servers' CPU time per request
// (the process's, over a round) of the round with the best rate: a figure
// the machine's load changes little.
//
// The allocator is limited to the service's two arenas. Servers run on the
// first cores (WYR_BENCH_SERVER_CPUS, default 0-3), wrk on
// its own (WYR_BENCH_WRK_CPUS, default 4-5); WYR_BENCH_ROUND_SECONDS shortens
// a round; WYR_BENCH_READ_THREADS sets the read floor's threads (4, its best);
// WYR_BENCH_ONLY=0|1|2 runs only prest, httpcore or the bare server (for a
// profile), WYR_BENCH_READ_ONLY=1 only rest/read. WYR_BENCH_PIPELINE=N
// instead runs each route's pipeline N times in-process on 1 and 4 threads,
// no socket, and prints its CPU time per request: a figure a loaded machine
// changes little, and the one to profile.

#include <malloc.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/schedule/schedule.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/prest.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/httpcore/httpcore.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/sqlclient/sqlclient.h"
#include "testing/benchreport/benchreport.h"
#include "testing/restclient/restclient.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

int kIoThreads = prest::ServerOptions{}.io_threads;  // WYR_BENCH_IO_THREADS for trials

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

// A bare Beast server: read a request, write the answer's bytes, keep alive.
// The bytes are fixed, or made for each request on the I/O thread that
// read it.
class BareServer {
 public:
  explicit BareServer(std::string answer) : BareServer(nullptr, kIoThreads) {
    answer_ = std::move(answer);
  }
  BareServer(std::function<std::string()> make, int threads)
      : make_(std::move(make)), acceptor_(ioc_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, const BareServer& srv) : stream(std::move(s)), server(srv) {}
    void Read() {
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        const std::string* out = &self->server.answer_;
        if (self->server.make_) {
          self->made = self->server.make_();
          out = &self->made;
        }
        net::async_write(self->stream, net::buffer(*out), [self](beast::error_code ec2, size_t) {
          if (!ec2) self->Read();
        });
      });
    }
    beast::tcp_stream stream;
    const BareServer& server;
    std::string made;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
  };

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s), *this)->Read();
      Accept();
    });
  }

  std::string answer_;
  std::function<std::string()> make_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  long long requests = 0;
  double cpu_us = 0;  // the process's CPU time per request, when measured
};

// The best of the rounds: the highest rate with its CPU time, and the
// lowest p99 of any round. A round's tail on this shared machine is set
// by what else runs during it; the round with the best rate was often not
// the one with the best tail.
void KeepBest(Figures& best, const Figures& f) {
  if (f.rps == 0) return;
  const double p99 = best.rps == 0 ? f.p99_ms : std::min(best.p99_ms, f.p99_ms);
  if (f.rps > best.rps) best = f;
  best.p99_ms = p99;
}

// User and system CPU time of the whole process (the servers; wrk is
// another process).
double ProcessCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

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
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) {
    f.requests = std::stoll(m[1]);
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

// The same answer with another body: its length where the length was.
std::string AnswerBytes(const restclient::Reply& shape, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(shape.status) + " " +
                    std::string(shape.status == 200 ? "OK" : "Status") + "\r\n";
  for (const auto& [k, v] : shape.headers) {
    if (beast::iequals(k, "Connection")) continue;
    out +=
        k + ": " + (beast::iequals(k, "Content-Length") ? std::to_string(body.size()) : v) + "\r\n";
  }
  return out + "\r\n" + body;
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

// ---- rest/read: the tier list over 100 tiers against the same query ----

constexpr int kReadTiers = 100;
constexpr int kReadRounds = 4;

// The statement wyrsql's GetAllInTiersView runs (checked against what the
// server receives, by its general log, before measuring).
constexpr std::string_view kTierListSQL =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, "
    "region, encryption, active, policyname, isrecall, schedule, shadowvolume FROM "
    "policy_tiers_view ORDER BY createtime DESC";

// One tier as the list answers it.
struct BareTier {
  std::string ID, AgentName, PrimaryVolume, SecondaryVolume, CloudAccountName, BucketName, Region,
      Encryption, Active, PolicyName, IsRecall;
  schedule::ScheduleT Schedule;
  std::string ShadowVolume;
  WYR_RECORD(BareTier, WYR_KEY(ID, "id"), WYR_KEY(AgentName, "agentName"),
             WYR_KEY(PrimaryVolume, "primaryVolume"), WYR_KEY(SecondaryVolume, "secondaryVolume"),
             WYR_KEY(CloudAccountName, "cloudAccountName"), WYR_KEY(BucketName, "bucketName"),
             WYR_KEY(Region, "region"), WYR_KEY(Encryption, "encryption"),
             WYR_KEY(Active, "active"), WYR_KEY(PolicyName, "policyName"),
             WYR_KEY(IsRecall, "isrecall"), WYR_KEY(Schedule, "schedule"),
             WYR_KEY(ShadowVolume, "shadowvolume"));
};

// The floor's handler: the query through sqlclient, its rows as the list's
// JSON.
wyrerr::Result<std::string> BareTierList(const sqlclient::DB& db) {
  auto rows = db.Query(kTierListSQL);
  if (!rows.ok()) return rows.err();
  std::vector<BareTier> out;
  out.reserve(kReadTiers);
  while (rows->Next()) {
    BareTier t;
    std::uint32_t id = 0;
    std::int32_t enc = 0, active = 0, recall = 0;
    std::optional<std::string> sched, shadow;
    if (wyrerr::Err err = rows->Scan(&id, &t.AgentName, &t.PrimaryVolume, &t.SecondaryVolume,
                                     &t.CloudAccountName, &t.BucketName, &t.Region, &enc, &active,
                                     &t.PolicyName, &recall, &sched, &shadow)) {
      return err;
    }
    if (wyrerr::Err err = jsoncodec::DecodeStream(sched.value_or(""), t.Schedule)) return err;
    t.ID = std::to_string(id);
    t.Encryption = std::to_string(enc);
    t.Active = std::to_string(active);
    t.IsRecall = std::to_string(recall);
    t.ShadowVolume = shadow.value_or("");
    out.push_back(std::move(t));
  }
  if (wyrerr::Err err = rows->Err()) return err;
  std::string body = jsoncodec::Encode(out);
  body += '\n';
  return body;
}

// 100 agents, an account, a policy and the tiers, each created at its own
// second: the list is ordered by creation time, and ties would come back in
// any order.
std::string SeedTiers(const wyrsql::SqlDB& db) {
  auto acct =
      wyrsql::AddToCloudAccount(db, {"acct", "AWS", "https://s3:443", "r1", "", "k", "s", "", ""});
  auto pol = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "pol", "d", 1, "{}", 0, 1});
  if (!acct.ok() || !pol.ok()) return (acct.ok() ? pol.err() : acct.err())->Error();
  const std::string seeds[] = {
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) SELECT "
      "CONCAT('agent-id-', seq), CONCAT('agent-', seq), 0, 'h:8000', 'f', '' FROM seq_1_to_100",
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
      "nextstoprun, shadowvolume, epoch, createtime) SELECT CONCAT('agent-id-', 1 + seq % 100), "
      "CONCAT('vol', seq), CONCAT('sec', seq), " +
          std::to_string(*acct) + ", 'bucket<1>', 'r1', seq % 2, seq % 2, " +
          std::to_string(pol->PolicyID) +
          ", 0, '{\"type\":\"daily\",\"starttime\":\"3600\"}', '2027-01-01 00:00:00', NULL, "
          "'', '', '2026-01-01 00:00:00' + INTERVAL seq SECOND FROM seq_1_to_" +
          std::to_string(kReadTiers),
  };
  for (const std::string& sql : seeds) {
    if (auto r = db.db().Exec(sql); !r.ok()) return r.err()->Error();
  }
  return "";
}

// The texts of the tier-list statements MariaDB received while `send` ran:
// "" when each is kTierListSQL, else what differs or why it was not seen.
std::string CheckQueryText(const testenv::Env& env, const std::function<void()>& send) {
  sqlclient::DB admin = wyrsql::test::AdminPool(env);
  for (const char* sql : {"SET GLOBAL log_output = 'TABLE'", "TRUNCATE TABLE mysql.general_log",
                          "SET GLOBAL general_log = 'ON'"}) {
    if (auto r = admin.Exec(sql); !r.ok()) return "general log unavailable: " + r.err()->Error();
  }
  send();
  (void)admin.Exec("SET GLOBAL general_log = 'OFF'");
  auto rows = admin.Query(
      "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE argument LIKE "
      "'%FROM policy_tiers_view ORDER BY%'");
  if (!rows.ok()) return "general log unreadable: " + rows.err()->Error();
  int seen = 0;
  std::string differs;
  while (rows->Next()) {
    std::string text;
    if (rows->Scan(&text) == nullptr) {
      ++seen;
      if (text != kTierListSQL) differs = text;
    }
  }
  (void)admin.Exec("TRUNCATE TABLE mysql.general_log");
  admin.Close();
  if (seen == 0) return "no tier-list statement in the general log";
  if (!differs.empty()) return "the route ran: " + differs;
  return "";
}

// "load 12.3 11.8 10.9": the machine is shared, so each figure says how busy it was.
std::string Load() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", a, b, c);
  return text;
}

// rest/read: prest's tier-list route over kReadTiers tiers against a bare
// Beast server whose handler runs the same statement through sqlclient on
// the same pool and answers the same bytes. False when it could not run.
bool ReadBench(int seconds, const std::string& wrk_cpus, int only) {
  const testenv::Env* env = testenv::Get();
  if (env == nullptr) {
    std::fprintf(stderr, "rest/read: no local services (scripts/testenv start)\n");
    return false;
  }
  wyrsql::test::ScopedDatabase scoped(*env, "prestread");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*env, scoped.name(), wyrsql::test::MariadbCreds(*env)));
  if (wyrerr::Err err = wyrsql::Instance().Init()) {
    std::fprintf(stderr, "rest/read: database: %s\n", err->Error().c_str());
    return false;
  }
  struct Fini {
    ~Fini() {
      wyrsql::Instance().Fini();
      wyrsql::SetInitOptions({});
    }
  } fini;
  if (std::string err = SeedTiers(wyrsql::Instance()); !err.empty()) {
    std::fprintf(stderr, "rest/read: seed: %s\n", err.c_str());
    return false;
  }
  // Its handler blocks on the statement: with 4 threads (the server cores) it
  // answered more than with 16 or 64, which only queue more statements.
  const int threads = std::stoi(Env("WYR_BENCH_READ_THREADS", "4"));
  const std::string path = "/api/v1/policy/tiers/get_list";

  prest::test::Server srv({.io_threads = kIoThreads});
  const std::string auth = "Bearer " + prest::test::Server::Token("readadmin");
  const restclient::Headers hdrs = {{"Authorization", auth}};
  auto reply = srv.Client().Post(path, "", hdrs);
  if (!reply.ok() || reply->status != 200) {
    std::fprintf(stderr, "rest/read: no 200 from prest\n");
    return false;
  }
  const sqlclient::DB& db = wyrsql::Instance().db();
  const restclient::Reply shape = *reply;
  auto make = [&db, shape]() -> std::string {
    auto body = BareTierList(db);
    return AnswerBytes(shape, body.ok() ? *body : "floor failed: " + body.err()->Error());
  };
  const std::string ours = AnswerBytes(*reply);
  if (const std::string floor = make(); floor != ours) {
    std::size_t at = 0;
    while (at < ours.size() && at < floor.size() && ours[at] == floor[at]) ++at;
    std::fprintf(stderr,
                 "rest/read: the floor answers other bytes (%zu vs %zu, from byte %zu):\n%s\n",
                 floor.size(), ours.size(), at, floor.substr(at, 200).c_str());
    return false;
  }
  if (std::string differs = CheckQueryText(*env,
                                           [&] {
                                             (void)srv.Client().Post(path, "", hdrs);
                                             (void)make();
                                           });
      !differs.empty()) {
    std::fprintf(stderr, "rest/read: statement text not the same: %s\n", differs.c_str());
    return false;
  }
  BareServer bare(make, threads);

  Figures best[2];
  const int ports[2] = {srv.Port(), bare.port()};
  // Round 0 warms each side up and is not counted: the first load on prest
  // had its p99 at 98-102 ms in every run, against 38-75 ms after it (the
  // pool opening connections for 64 callers), which the best of three
  // rounds did not always leave behind.
  for (int round = 0; round <= kReadRounds; ++round) {
    for (int s = 0; s < 2; ++s) {
      if (only >= 0 && s != (only == 0 ? 0 : 1)) continue;
      const double cpu_before = ProcessCpuUs();
      Figures f =
          RunWrk(ports[s], path, auth, round == 0 ? std::max(1, seconds / 2) : seconds, wrk_cpus);
      if (f.requests > 0) f.cpu_us = (ProcessCpuUs() - cpu_before) / f.requests;
      std::printf("rest/read %s %d %s: %.0f req/s p99 %.2f ms %.0f us CPU/request\n",
                  round == 0 ? "warm-up" : "round", round, s == 0 ? "prest" : "floor", f.rps,
                  f.p99_ms, f.cpu_us);
      std::fflush(stdout);
      if (round > 0) KeepBest(best[s], f);
    }
  }
  char figures[640];
  std::snprintf(figures, sizeof figures,
                "prest (%d I/O threads) %.0f req/s p99 %.2f ms %.0f us CPU/request, bare Beast "
                "with sqlclient (%d threads) %.0f req/s p99 %.2f ms %.0f us CPU/request; %d "
                "tiers, answer %zu bytes, same bytes and statement checked; %s",
                kIoThreads, best[0].rps, best[0].p99_ms, best[0].cpu_us, threads, best[1].rps,
                best[1].p99_ms, best[1].cpu_us, kReadTiers, reply->body.size(), Load().c_str());
  (void)benchreport::Print(stdout, "rest/read",
                           benchreport::SpeedFromRates(best[0].rps, best[1].rps), 0.9, "%s",
                           figures);
  (void)benchreport::Print(stdout, "rest/read_p99",
                           benchreport::SpeedFromTimes(best[0].p99_ms, best[1].p99_ms), 0.5, "%s",
                           figures);
  return true;
}

}  // namespace

int main() {
  // The allocator as the service's main sets it (policymain's
  // LimitMallocArenas): with an arena per thread, each answer freed gave
  // its pages back and took them again, and the page-table flushes that
  // cost on every core were an eighth of prest's CPU time on rest/read.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  const std::string server_cpus = Env("WYR_BENCH_SERVER_CPUS", "0-3");
  const std::string wrk_cpus = Env("WYR_BENCH_WRK_CPUS", "4-5");
  const int seconds = std::stoi(Env("WYR_BENCH_ROUND_SECONDS", "10"));
  kIoThreads = std::stoi(Env("WYR_BENCH_IO_THREADS", std::to_string(kIoThreads).c_str()));
  // For profiling one server: 0 prest, 1 httpcore, 2 bare Beast.
  const int only = std::stoi(Env("WYR_BENCH_ONLY", "-1"));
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
    if (std::getenv("WYR_BENCH_READ_ONLY") != nullptr) break;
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
    // prest's own time-outs and body cap: the core as prest runs it.
    o.read_timeout = std::chrono::seconds(30);
    o.write_timeout = std::chrono::seconds(300);
    o.body_limit = prest::ServerOptions{}.body_limit;
    httpcore::Server core(o, [fixed](const httpcore::Request&) { return fixed; });
    (void)core.Listen();
    auto core_served = std::async(std::launch::async, [&core] { return core.Serve(); });
    BareServer bare(AnswerBytes(*reply));

    Figures best[3];
    const int ports[3] = {*port, core.Port(), bare.port()};
    for (int round = 0; round < 3; ++round) {
      for (int s = 0; s < 3; ++s) {
        if (only >= 0 && s != only) continue;
        const double cpu_before = ProcessCpuUs();
        Figures f = RunWrk(ports[s], t.path, t.auth, seconds, wrk_cpus);
        if (f.requests > 0) f.cpu_us = (ProcessCpuUs() - cpu_before) / f.requests;
        KeepBest(best[s], f);
      }
    }
    core.Shutdown();
    (void)core_served.get();
    double speed = benchreport::SpeedFromRates(best[0].rps, best[2].rps);
    (void)benchreport::Print(stdout, t.name, speed, 0.8,
                             "prest %.0f req/s p99 %.2f ms %.1f us CPU/request, httpcore %.0f "
                             "req/s p99 %.2f ms %.1f us CPU/request, bare Beast %.0f req/s p99 "
                             "%.2f ms %.1f us CPU/request; %s",
                             best[0].rps, best[0].p99_ms, best[0].cpu_us, best[1].rps,
                             best[1].p99_ms, best[1].cpu_us, best[2].rps, best[2].p99_ms,
                             best[2].cpu_us, Load().c_str());
  }
  prest::Shutdown();
  (void)served.get();
  prest::internal::ResetForTest();
  prest::internal::ResetHandlersForTest();
  return ReadBench(seconds, wrk_cpus, only) ? 0 : 1;
}
