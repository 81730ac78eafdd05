// Runs the real policy binary on the local services, each test with a node
// tree and a database of its own: start-up order, a second start that changes
// nothing, stop signals, exit statuses, and the failures of start-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testkeys.h"
#include "shared/qzk/testfixture.h"
#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"
#include "testing/restclient/restclient.h"
#include "testing/testenv/testenv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace testkeys = wyrcrypt::test;

// A listening socket on a free port of all interfaces.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd, port;
};

int FreePort() { return Listener().port; }

// Sends a GET to loopback and returns the status line, "" when refused.
std::string StatusLine(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The positions of `lines` in `out`; npos where one is missing or out of order.
std::vector<size_t> InOrder(const std::string& out, const std::vector<std::string>& lines) {
  std::vector<size_t> at;
  size_t from = 0;
  for (const std::string& l : lines) {
    size_t p = out.find(l, from);
    at.push_back(p);
    if (p != std::string::npos) from = p + l.size();
  }
  return at;
}

std::string Msg(const std::string& text) { return "msg=\"[" + text + "]\""; }

class Binary : public qzk::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    env_file_ = testenv::Get();
    if (env_file_ == nullptr || env_file_->MariadbPort() == 0) {
      GTEST_SKIP() << "local MariaDB not running";
    }
    static std::atomic<int> n{0};
    db_name_ = "policyproc_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    sqlclient::ConnString cs;
    cs.Set("DRIVER", sqlclient::kMariaDBDriver)
        .Set("SERVER", env_file_->MariadbHost())
        .Set("PORT", std::to_string(env_file_->MariadbPort()))
        .Set("UID", env_file_->MariadbUser())
        .Set("PWD", env_file_->MariadbPass());
    auto db = sqlclient::DB::Open(*cs.Build());
    ASSERT_TRUE(db.ok()) << db.err()->Error();
    admin_db_ = std::move(*db);

    const fs::path dir = dir_->path();
    fs::create_directories(dir / "keys");
    testkeys::WriteFile(dir / "keys/epublickey.pem", testkeys::Rsa().pkcs1_public_pem);
    testkeys::WriteFile(dir / "keys/eprivatekey.pem", testkeys::Rsa().pkcs1_private_pem);
    std::string& master = master_;
    master.assign(32, '\0');
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(master.data()), 32), 1);
    fs::create_directories(dir / ".creds");
    testkeys::WriteFile(dir / ".creds/.encQORKey", testkeys::Wrap(testkeys::Rsa(), master));
    auto sealed = wyrcrypt::EncryptGCM(env_file_->MariadbPass(), master);
    ASSERT_TRUE(sealed.ok());

    AdminPut(Cfg("/loglevel"), "debug");
    AdminPut(Cfg("/dburi"),
             env_file_->MariadbHost() + ":" + std::to_string(env_file_->MariadbPort()));
    AdminPut(Cfg("/dbuser"), env_file_->MariadbUser());
    AdminPut(Cfg("/db_cred"), *sealed);
    AdminPut(Cfg("/dbsecure"), "no");

    env_ = {{"WYR_REST_PORT", std::to_string(FreePort())},
            {"WYR_PPROF_PORT", std::to_string(FreePort())},
            {"WYR_CERTS_DIR", (dir / "keys").string()},
            {"WYR_ZK_ROOT", prefix_},
            {"WYR_DB_NAME", db_name_}};
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!db_name_.empty()) (void)admin_db_.Exec("DROP DATABASE IF EXISTS " + db_name_);
    admin_db_.Close();
    StoreTest::TearDown();
  }
  int RestPort() { return std::stoi(env_["WYR_REST_PORT"]); }
  int PprofPort() { return std::stoi(env_["WYR_PPROF_PORT"]); }

  void Start() {
    std::string out = (dir_->path() / "out.txt").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_->path().c_str()) != 0) ::_exit(126);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const char* v : {"QOR_NOHTTPS", "UUID", "DB_URI", "DB_USER", "DB_PASS",
                            "CONNECT_DB_USING_IP", "POLICY_THREADS"}) {
        ::unsetenv(v);
      }
      for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(POLICY_BINARY, POLICY_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Exit status, or -1 when the process is still running after `wait`.
  int Wait(std::chrono::milliseconds wait = 60s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Waits until the REST port answers, while the process lives.
  bool WaitServing() {
    for (int i = 0; i < 3000; ++i) {
      if (!StatusLine(RestPort(), "/").empty()) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Starts, waits until serving, stops with SIGTERM; the exit status.
  int StartAndStop() {
    Start();
    if (!WaitServing()) return -2;
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  std::string Output() {
    std::ifstream in(dir_->path() / "out.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Every node below the test's prefix with its data and version.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> out;
    std::vector<std::string> todo{prefix_};
    while (!todo.empty()) {
      std::string path = todo.back();
      todo.pop_back();
      auto got = Admin().Get(path);
      if (!got.ok()) {
        ADD_FAILURE() << path << ": " << got.err()->Error();
        continue;
      }
      out[path] = got->first + " @" + std::to_string(got->second.version);
      auto kids = Admin().Children(path);
      if (kids.ok()) {
        for (const auto& k : *kids) todo.push_back(path + "/" + k);
      }
    }
    return out;
  }

  // Rows of a query on information_schema, each row's columns joined.
  std::vector<std::string> Rows(const std::string& sql, int columns) {
    std::vector<std::string> out;
    auto rows = admin_db_.Query(sql, db_name_);
    if (!rows.ok()) {
      ADD_FAILURE() << sql << ": " << rows.err()->Error();
      return out;
    }
    std::vector<std::optional<std::string>> v(columns);
    std::vector<sqlclient::ScanTarget> targets;
    for (auto& c : v) targets.emplace_back(&c);
    while (rows->Next()) {
      if (wyrerr::Err e = rows->ScanInto(targets)) {
        ADD_FAILURE() << e->Error();
        break;
      }
      std::string line;
      for (auto& c : v) line += (c ? *c : "NULL") + "|";
      out.push_back(line);
    }
    return out;
  }
  // The database's tables, views, columns, indexes and triggers, and the row
  // count of each table.
  std::vector<std::string> Schema() {
    std::vector<std::string> out;
    auto add = [&](std::vector<std::string> rows) {
      out.insert(out.end(), rows.begin(), rows.end());
    };
    add(
        Rows("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
             "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME",
             2));
    add(
        Rows("SELECT TABLE_NAME, COLUMN_NAME, CAST(ORDINAL_POSITION AS CHAR), COLUMN_TYPE, "
             "IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
             "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION",
             7));
    add(
        Rows("SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME, CAST(SEQ_IN_INDEX AS CHAR) "
             "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? "
             "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX",
             4));
    add(
        Rows("SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS "
             "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME",
             2));
    add(
        Rows("SELECT TRIGGER_NAME, ACTION_STATEMENT FROM information_schema.TRIGGERS "
             "WHERE TRIGGER_SCHEMA = ? ORDER BY TRIGGER_NAME",
             2));
    for (const std::string& t :
         Rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
              "AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME",
              1)) {
      std::string name = t.substr(0, t.size() - 1);
      std::optional<std::string> n;
      auto row = admin_db_.QueryRow("SELECT CAST(COUNT(*) AS CHAR) FROM `" + db_name_ + "`.`" +
                                    name + "`");
      EXPECT_EQ(row.Scan(&n), nullptr) << name;
      out.push_back(name + " rows=" + n.value_or("?"));
    }
    return out;
  }
  bool DatabaseExists() {
    return !Rows("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", 1)
                .empty();
  }

  const testenv::Env* env_file_ = nullptr;
  std::string db_name_;
  sqlclient::DB admin_db_;
  std::map<std::string, std::string> env_;
  std::string master_;  // the provisioned master key, unwrapped
  pid_t pid_ = -1;
};

TEST_F(Binary, StartsInOrderAndStopsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Start();
    ASSERT_TRUE(WaitServing()) << Output();
    EXPECT_EQ(StatusLine(RestPort(), "/api/v1/anything"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusLine(PprofPort(), "/debug/pprof/"), "HTTP/1.1 200 OK");
    EXPECT_TRUE(DatabaseExists());
    ::kill(pid_, sig);
    ::kill(pid_, sig);  // a second signal changes nothing
    EXPECT_EQ(Wait(), 0);
    std::string out = Output();
    // Start-up 1 to 6 and the stop sequence, each step after the one before.
    std::vector<std::string> steps = {
        Msg("Registered signal handlers (Interrupt only for now).."),
        Msg("Corvanthia Policy Service in action..."),
        Msg("Initialized QOR keys successfully"),
        "Successfully opened SQL package",
        "Init Core journals succeeded",
        "cloudBrokers Pool Inited with workers=1",
        Msg("NewHTTPRest for Data called"),
        Msg("Received SIGINT.."),
        Msg("Corvanthia Policy Service going down..."),
        Msg("cloudBrokers Pool stopped"),
        "Closing out DB",
        "level=\"info\" " + Msg("http: Server closed"),
    };
    std::vector<size_t> at = InOrder(out, steps);
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_NE(at[i], std::string::npos) << "missing or out of order: " << steps[i] << "\n" << out;
    }
    EXPECT_EQ(Count(out, Msg("Received SIGINT..")), 1u) << out;
    EXPECT_EQ(Count(out, Msg("Corvanthia Policy Service going down...")), 1u) << out;
    EXPECT_EQ(Count(out, "level=\"fatal\""), 0u) << out;
  }
}

TEST_F(Binary, ServesTheRoutes) {
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
  restclient::Client client(RestPort());
  auto alive = client.Post("/api/v1/policy/isalive");
  ASSERT_TRUE(alive.ok()) << alive.error();
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(alive->body, "");

  const std::string tiers = "/api/v1/policy/tiers/get_list";
  auto refused = client.Post(tiers);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->body.find("no token present in request"), std::string::npos);
  auto admitted = client.Post(
      tiers, "", {{"Authorization", "Bearer " + restclient::UserToken("readadmin", master_)}});
  ASSERT_TRUE(admitted.ok());
  EXPECT_NE(admitted->status, 401) << admitted->body;
  auto denied = client.Post(
      tiers, "", {{"Authorization", "Bearer " + restclient::UserToken("server", master_)}});
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 401);
  EXPECT_NE(denied->body.find("Permission denied"), std::string::npos);
  EXPECT_EQ(StatusLine(RestPort(), "/api/v1/anything"), "HTTP/1.1 404 Not Found");

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  std::string out = Output();
  EXPECT_NE(out.find(R"(msg="http status=200(OK)\n")"), std::string::npos) << out;
}

TEST_F(Binary, SecondStartChangesNeitherDatabaseNorStore) {
  ASSERT_EQ(StartAndStop(), 0) << Output();
  const auto tree = Tree();
  const auto schema = Schema();
  ASSERT_FALSE(schema.empty());
  ASSERT_TRUE(tree.count(Cfg("/loglevel"))) << "no loglevel node";

  ASSERT_EQ(StartAndStop(), 0) << Output();
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(Schema(), schema);
}

// A store or database that cannot be reached ends start-up at its step.
TEST_F(Binary, UnreachableStoreOrDatabaseEndsStartUp) {
  struct Case {
    const char* name;
    const char* env;
    std::string fatal;
  } cases[] = {
      {"store", "ZK_URI", "level=\"fatal\" msg=\"Failed to initialize the QOR key\""},
      {"database", "", "level=\"fatal\" msg=\"Error initializing DB, exiting, err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener closed;  // a port nobody answers on once closed below
    int port = closed.port;
    ::close(closed.fd);
    closed.fd = -1;
    const std::string dead = "127.0.0.1:" + std::to_string(port);
    std::string saved_zk = servers_;
    if (std::string(c.env) == "ZK_URI") {
      ::setenv("ZK_URI", dead.c_str(), 1);
    } else {
      AdminPut(Cfg("/dburi"), dead);
    }
    Start();
    int status = Wait(120s);
    ::setenv("ZK_URI", saved_zk.c_str(), 1);
    std::string out = Output();
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(Count(out, c.fatal), 1u) << out;
    EXPECT_EQ(out.find("NewHTTPRest"), std::string::npos) << out;
  }
}

TEST_F(Binary, MissingPublicKeyEndsStartUpBeforeKeysAndDatabase) {
  fs::remove(dir_->path() / "keys/epublickey.pem");
  Start();
  EXPECT_EQ(Wait(), 1);
  std::string out = Output();
  EXPECT_NE(out.find("level=\"fatal\" msg=\"Failed to initialize the verify keys\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("qorKey"), std::string::npos) << out;
  EXPECT_FALSE(DatabaseExists());
}

// At level panic nothing is written, and a failed start still says so in
// its status.
TEST_F(Binary, FailedStartUpAtPanicWritesNothingAndExitsOne) {
  AdminPut(Cfg("/loglevel"), "PANIC");
  fs::remove(dir_->path() / "keys/epublickey.pem");
  Start();
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Output(), "");
}

TEST_F(Binary, AgentClientFilesMissingEndsAtLoad) {
  fs::remove(dir_->path() / "certs/serverkey.pem");
  env_["QOR_NOHTTPS"] = "false";
  Start();
  int status = Wait();
  std::string out = Output();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("level=\"fatal\" msg=\"Failed to initialize HTTPs client.\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Registered signal handlers"), std::string::npos) << out;
}

TEST_F(Binary, RestPortTakenEndsWithStatusOneAfterClosingTheDatabase) {
  Listener taken;
  env_["WYR_REST_PORT"] = std::to_string(taken.port);
  Start();
  EXPECT_EQ(Wait(), 1);
  std::string out = Output();
  std::vector<size_t> at =
      InOrder(out, {"Closing out DB",
                    "level=\"fatal\" msg=\"Error starting web server, err: "
                    "listen tcp :" +
                        std::to_string(taken.port) + ": bind: Address already in use\""});
  EXPECT_NE(at[0], std::string::npos) << out;
  EXPECT_NE(at[1], std::string::npos) << out;
}

TEST_F(Binary, ProfilingPortTakenIsOnlyLogged) {
  Listener taken;
  env_["WYR_PPROF_PORT"] = std::to_string(taken.port);
  EXPECT_EQ(StartAndStop(), 0) << Output();
  std::string out = Output();
  EXPECT_NE(out.find("level=\"info\" msg=\"[listen tcp :" + std::to_string(taken.port) +
                     ": bind: Address already in use]\""),
            std::string::npos)
      << out;
}

}  // namespace
