// The datascale graph route with 1,000 agents, 1,000 agent records, 100
// data servers and 10 gateways of 10 entries, set against the five reads it
// is built from, done alone in the same run (best of five alternating rounds).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/engine.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/qzk/agentconfig.h"
#include "shared/qzk/duvidedor.h"
#include "shared/qzk/qzk.h"
#include "shared/zkclient/testing.h"
#include "testing/benchreport/benchreport.h"
#include "testing/testenv/testenv.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times the graph route over HTTP against Reads(), which makes the underlying store calls
// in-process. main first points qzk and wyrsql at private test data, since certificates,
// environment, root prefix and database options must be in place before Populate makes the first
// store calls. Each round then times kCalls route calls followed by kCalls passes of Reads(), and
// the lowest mean per call of each side goes into the printed ratio. A failure in set-up or in a
// round ends the run with exit code 1.
constexpr int kAgents = 1000, kServers = 100, kGateways = 10, kRounds = 5, kCalls = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns false so that a caller can report and leave in one statement; main writes "Fail(...), 1"
// to turn that into its exit code. A null error prints as "failed".
bool Fail(const char* what, const wyrerr::Err& e) {
  std::fprintf(stderr, "prest_graph_bench: %s: %s\n", what, e ? e->Error().c_str() : "failed");
  return false;
}

bool Populate() {
  for (int i = 0; i < kAgents; ++i) {
    const std::string host = "fs" + std::to_string(i);
    auto a = wyrsql::AddToAgentsListJournal(wyrsql::Instance(), "id-" + host, host, false,
                                            host + ":9000", "fdn", {""});
    if (!a.ok()) return Fail("agent", a.err());
    qzk::AgtSpecInfo rec;
    rec.Fdn = host + ":9000";
    // Spreads the agents evenly: ds0:1 is named by agents 0, 100, ... 900, ten in all.
    rec.DataServers = std::vector<std::string>{"ds" + std::to_string(i % kServers) + ":1"};
    rec.AgentsIsEnabled = "yes";
    if (auto e = qzk::SetAgtInfobyName(host, rec)) return Fail("record", e);
  }
  for (int i = 0; i < kServers; ++i) {
    qzk::DataserverInfo d;
    d.ServerUri = "ds" + std::to_string(i) + ":1";
    d.Health = "ok";
    if (auto e = qzk::SetDuviDedorInfoByDataServer(d.ServerUri, d)) return Fail("server", e);
    // Set only after the record was stored under its server, so that copy has no gateway. With i %
    // 10, gw0:1 gets servers 0, 10, ... 90, which makes its ten entries.
    d.GatewayUri = "gw" + std::to_string(i % kGateways) + ":1";
    if (auto e = qzk::SetDuviDedorInfoByGateway(d.GatewayUri, d)) return Fail("gateway", e);
  }
  return true;
}

// The reads run one after another and stop at the first failure, so a true result means that all
// five were done and timed.
bool Reads() {
  return qzk::GetAllAgtInfo().ok() && policy::GetAllAgents(policy::Instance()).ok() &&
         qzk::GetAllDataServerInfo().ok() && qzk::GetAllGatewayInfo().ok() &&
         qzk::GetQorServerIp().ok();
}

}  // namespace

int main() {
  const testenv::Env* env = testenv::Get();
  std::string why;
  auto zk = zkclient::test::LoadZkEnv(&why);
  if (env == nullptr || !zk) {
    std::fprintf(stderr, "prest_graph_bench: local services not running: %s\n", why.c_str());
    return 1;
  }
  testenv::TempDir dir;
  fs::create_directories(dir.path() / "certs/rootCAs");
  fs::copy_file(zk->ca, dir.path() / "certs/rootCAs/SSCert.pem");
  fs::copy_file(zk->cert, dir.path() / "certs/servercert.pem");
  fs::copy_file(zk->key, dir.path() / "certs/serverkey.pem");
  // The second directory is never created here, so certificates can come only from the files
  // copied above.
  qzk::SetCertDirsForTest(dir.path().string(), (dir.path() / "no-fallback").string());
  const std::string servers = zk->host + ":" + std::to_string(zk->tls_port);
  ::setenv("ZK_URI", servers.c_str(), 1);
  ::setenv("ZK_DIGEST_USER", zk->user.c_str(), 1);
  ::setenv("ZK_DIGEST_PASSWORD", zk->password.c_str(), 1);
  // The process id keeps the records of separate runs apart on a shared server.
  qzk::SetRootPrefix("/prestbench-" + std::to_string(::getpid()));

  wyrsql::test::ScopedDatabase scoped(*env, "prestbench");
  wyrsql::SetInitOptions(
      wyrsql::test::MariadbOptions(*env, scoped.name(), wyrsql::test::MariadbCreds(*env)));
  if (auto e = wyrsql::Instance().Init()) return Fail("database", e), 1;
  if (!Populate()) return 1;

  int status = 0;
  {
    // Scoped so that the server is gone before the database and the qzk state it uses are closed
    // below.
    prest::test::Server server;
    restclient::Client client = server.Client();
    size_t bytes = 0;
    auto route = [&] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = client.Post("/api/v1/config/user/getdatascaleconfigforgraph");
        // Any status but 200 fails the run, since a quick error answer would otherwise count as a
        // fast route.
        if (!r.ok() || r->status != 200) return false;
        bytes = r->body.size();
      }
      return true;
    };
    auto reads = [&] {
      for (int i = 0; i < kCalls; ++i) {
        if (!Reads()) return false;
      }
      return true;
    };
    double best_route = 1e9, best_reads = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      if (!route()) return Fail("route", nullptr), 1;
      auto t1 = Clock::now();
      if (!reads()) return Fail("reads", nullptr), 1;
      auto t2 = Clock::now();
      best_route = std::min(best_route, Seconds(t1 - t0) / kCalls);
      best_reads = std::min(best_reads, Seconds(t2 - t1) / kCalls);
    }
    // The speed is the reads' time over the route's: 10 ms for the route against 8 ms for the
    // reads gives 0.8, just the target.
    benchreport::Print(
        stdout, "prest_graph_route", benchreport::SpeedFromTimes(best_route, best_reads), 0.8,
        "route %.1f ms, the five reads alone %.1f ms, answer %zu bytes; %d agents, %d records, "
        "%d data servers, %d gateways",
        best_route * 1e3, best_reads * 1e3, bytes, kAgents, kAgents, kServers, kGateways);
  }
  wyrsql::Instance().Fini();
  qzk::ResetForTest();
  return status;
}
