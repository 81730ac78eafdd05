/*
 * Test support that runs the policy binary as a child process against local services and watches
 * it from outside. SetUp prepares a database name of its own, key files and store nodes, and holds
 * two ports; Start lets the ports go and forks. The wait methods then poll the child's output, its
 * REST port or its exit. Whichever method reaps the child sets pid_ to -1, so that TearDown kills
 * only a child not yet reaped. The Kafka helpers read partition 0 directly.
 */
#include "microservices/policy/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "shared/sqlclient/connstr.h"
#include "testing/wyrtest/wyrtest.h"

namespace policymain::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Listener::Listener() {
  // Not inherited: a child that kept it would hold the port after we let go.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address asks for port 0, so the kernel picks a free one; getsockname below tells
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

// Returns the first line of the answer to one GET, such as "HTTP/1.1 200 OK". A refused connection
// or an empty answer gives an empty string, which WaitServing takes as not serving yet. The
// request asks the server to close the connection, because the read loop ends only at end of
// stream or on an error.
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
  // Moves on by one character after a match, so overlapping matches count too: "aa" in "aaa" gives
  // 2.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Each search starts where the last line found ended. A missing line adds npos and leaves the
// start where it was, so the lines after it are still looked for: "a b c" with a, x, c gives 0,
// npos, 4.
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

// ---- Kafka ----

namespace {

std::unique_ptr<RdKafka::KafkaConsumer> Consumer(const std::string& bootstraps) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps, err);
  conf->set("group.id", "policyprocesstest", err);
  // Without auto-commit, reading here leaves no committed offset behind for the group.
  conf->set("enable.auto.commit", "false", err);
  conf->set("log_level", "0", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) throw std::runtime_error("no Kafka consumer: " + err);
  return c;
}

}  // namespace

// The high watermark is the offset the next message will get. Taken before an action and passed to
// ReadTopic as its start, it leaves out everything older. Throws when the broker gives no answer
// within 10 seconds.
std::int64_t EndOffset(const std::string& bootstraps, const std::string& topic) {
  auto c = Consumer(bootstraps);
  int64_t low = 0, high = 0;
  RdKafka::ErrorCode e = c->query_watermark_offsets(topic, 0, &low, &high, 10000);
  c->close();
  if (e != RdKafka::ERR_NO_ERROR) {
    throw std::runtime_error("watermarks of " + topic + ": " + RdKafka::err2str(e));
  }
  return high;
}

std::vector<Message> ReadTopic(const std::string& bootstraps, const std::string& topic,
                               std::int64_t from, const MessagesDone& done,
                               std::chrono::milliseconds wait) {
  auto c = Consumer(bootstraps);
  std::unique_ptr<RdKafka::TopicPartition> tp(RdKafka::TopicPartition::create(topic, 0, from));
  std::vector<RdKafka::TopicPartition*> parts = {tp.get()};
  // Assigning the partition, in place of subscribing, starts exactly at the given offset and needs
  // no group rebalance. The list holds plain pointers; tp keeps the ownership.
  c->assign(parts);
  std::vector<Message> out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The condition is asked before each read, so one that accepts an empty list returns at once.
  // When time runs out, the messages read so far are returned without an error, so the caller has
  // to check them.
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    // An empty 100 ms poll also arrives as an error code; the loop goes on until the deadline.
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    Message r;
    r.offset = m->offset();
    if (m->key()) r.key = *m->key();
    if (m->payload()) r.value = std::string(static_cast<const char*>(m->payload()), m->len());
    out.push_back(std::move(r));
  }
  c->close();
  return out;
}

// ---- Binary ----

void Binary::SetUp() {
  StoreTest::SetUp();
  // A skip in the base class returns only from the base's SetUp, so it has to be looked for here.
  if (IsSkipped()) return;
  env_file_ = testenv::Get();
  if (env_file_ == nullptr || env_file_->MariadbPort() == 0) {
    GTEST_SKIP() << "local MariaDB not running";
  }
  // The process id keeps parallel test processes apart, and the counter keeps the tests of one
  // process apart, as in policyproc_4242_0.
  static std::atomic<int> n{0};
  db_name_ = "policyproc_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
  // No database is named in this connection, which is why Table puts db_name_ before each table
  // name.
  sqlclient::ConnString cs;
  cs.Set("DRIVER", sqlclient::kMariaDBDriver)
      .Set("SERVER", env_file_->MariadbHost())
      .Set("PORT", std::to_string(env_file_->MariadbPort()))
      .Set("UID", env_file_->MariadbUser())
      .Set("PWD", env_file_->MariadbPass());
  auto db = sqlclient::DB::Open(*cs.Build());
  ASSERT_THAT(db, wyrtest::IsOk());
  admin_db_ = std::move(*db);

  const fs::path dir = dir_->path();
  fs::create_directories(dir / "keys");
  wyrcrypt::test::WriteFile(dir / "keys/epublickey.pem", wyrcrypt::test::Rsa().pkcs1_public_pem);
  wyrcrypt::test::WriteFile(dir / "keys/eprivatekey.pem", wyrcrypt::test::Rsa().pkcs1_private_pem);
  // One random key serves three uses that must agree: it is wrapped with the RSA key into
  // .encQORKey, seals the database password stored below, and signs the tokens made by Token.
  master_.assign(32, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(master_.data()), 32), 1);
  fs::create_directories(dir / ".creds");
  wyrcrypt::test::WriteFile(dir / ".creds/.encQORKey",
                            wyrcrypt::test::Wrap(wyrcrypt::test::Rsa(), master_));
  auto sealed = wyrcrypt::EncryptGCM(env_file_->MariadbPass(), master_);
  ASSERT_THAT(sealed, wyrtest::IsOk());

  AdminPut(Cfg("/loglevel"), "debug");
  AdminPut(Cfg("/dburi"),
           env_file_->MariadbHost() + ":" + std::to_string(env_file_->MariadbPort()));
  AdminPut(Cfg("/dbuser"), env_file_->MariadbUser());
  AdminPut(Cfg("/db_cred"), *sealed);
  AdminPut(Cfg("/dbsecure"), "no");

  // The two listeners keep their ports occupied until Start, so that nothing else is given them
  // while the test is still being set up.
  rest_hold_.emplace();
  pprof_hold_.emplace();
  env_ = {{"WYR_REST_PORT", std::to_string(rest_hold_->port)},
          {"WYR_PPROF_PORT", std::to_string(pprof_hold_->port)},
          {"WYR_CERTS_DIR", (dir / "keys").string()},
          {"WYR_ZK_ROOT", prefix_},
          {"WYR_DB_NAME", db_name_}};
}

void Binary::TearDown() {
  // The child is killed and reaped first, so that it cannot use or recreate the database while
  // that is being dropped.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The name is still empty when SetUp skipped before choosing one; then there is nothing to drop.
  if (!db_name_.empty()) (void)admin_db_.Exec("DROP DATABASE IF EXISTS " + db_name_);
  admin_db_.Close();
  StoreTest::TearDown();
}

// Read from env_, so the helpers follow a test that changes the variable before Start.
int Binary::RestPort() const { return std::stoi(env_.at("WYR_REST_PORT")); }
int Binary::PprofPort() const { return std::stoi(env_.at("WYR_PPROF_PORT")); }

void Binary::UseKafka() {
  // The skip returns only from this method; the calling test must check IsSkipped itself before it
  // goes on.
  if (KafkaBootstrap().empty()) GTEST_SKIP() << "local Kafka mock cluster not running";
  AdminPut(Cfg("/kafkauri"), KafkaBootstrap());
  AdminPut(Cfg("/kafkasecuremode"), "no");
}

std::string Binary::KafkaBootstrap() const {
  const testenv::Env* e = testenv::Get();
  return e == nullptr ? std::string() : e->KafkaBootstrap();
}

// Call before Start: the child gets env_ once, between fork and exec.
void Binary::UsePeers(const std::string& data_url, const std::string& metadata_url) {
  env_["WYR_DATA_URL"] = data_url;
  env_["WYR_METADATA_URL"] = metadata_url;
}

void Binary::Start() {
  // Must come before the fork, since the child cannot listen on a port that is still held here.
  rest_hold_.reset();
  pprof_hold_.reset();
  std::string out = (dir_->path() / "out.txt").string();
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    // Exit codes tell the failures before the program runs apart: 126 for the directory, 125 for
    // the file limit, 127 for exec. _exit skips the exit handlers and buffered output copied from
    // the test process.
    if (::chdir(dir_->path().c_str()) != 0) ::_exit(126);
    // Truncating means that a second Start in one test begins with an empty log, so WaitForLog
    // does not count lines of the earlier run.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Cleared so that the tester's own environment does not leak into the child. This comes before
    // env_ is applied, so a test can still set one of them, such as POLICY_THREADS.
    for (const char* v :
         {"QOR_NOHTTPS", "UUID", "DB_URI", "DB_USER", "DB_PASS", "CONNECT_DB_USING_IP",
          "POLICY_THREADS", "KAFKA_URI", "KAFKA_SECURE_MODE"}) {
      ::unsetenv(v);
    }
    for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    // Set in the child only: the limit survives exec, while the test process keeps its own.
    if (nofile_ && ::setrlimit(RLIMIT_NOFILE, &*nofile_) != 0) ::_exit(125);
    ::execl(POLICY_BINARY, POLICY_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// Returns the exit status, or 128 plus the signal number for a killed child, such as 137 for
// SIGKILL. It returns -1 when the child still runs at the deadline, and pid_ then stays set for
// TearDown. Needs a child that has not been reaped yet.
int Binary::Wait(std::chrono::milliseconds wait) {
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

// Any status line counts as serving, whatever its code. The 3000 rounds with 10 ms pauses give the
// child at least 30 seconds, but an early exit ends the wait at once; its exit status is dropped
// here.
bool Binary::WaitServing() {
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

int Binary::StartAndStop() {
  Start();
  // -2 means the child never served, as distinct from the -1 of Wait for one that did not end in
  // time.
  if (!WaitServing()) return -2;
  ::kill(pid_, SIGTERM);
  return Wait();
}

void Binary::Signal(int sig) {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Binary::Output() const {
  std::ifstream in(dir_->path() / "out.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Binary::WaitForLog(const std::string& text, std::chrono::milliseconds wait, size_t times) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Read before looking at the process, so that a line written just
    // before the exit is still seen.
    if (Count(Output(), text) >= times) return true;
    // A child reaped by an earlier call writes nothing more, so the one look above was enough.
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= end) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // The child may have written more between the read above and its exit, so the finished file
      // is read once more.
      return Count(Output(), text) >= times;
    }
    std::this_thread::sleep_for(10ms);
  }
}

long Binary::StatusKiB(std::string_view field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // "VmRSS:   1234 kB" gives 1234: stol skips the blanks and stops at the unit. The colon in the
    // search text keeps a longer field name from matching.
    if (line.starts_with(want)) return std::stol(line.substr(want.size()));
  }
  return -1;
}

int Binary::OpenFds() const {
  std::error_code ec;
  int n = 0;
  // The error_code forms do not throw when the process has gone; the count then stays 0.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string Binary::FileLimits() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    // 14 is the length of "Max open files". The next two words are the soft and hard limits, kept
    // as text because either may be "unlimited".
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

std::string Binary::Token(std::string_view roles, std::string_view type) const {
  restclient::ClaimSet c;
  c.type = std::string(type);
  c.roles = std::string(roles);
  // The expiry lies 3600 seconds ahead, so a token does not run out during a test.
  c.exp = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600;
  return restclient::MintHS("HS256", restclient::ClaimsJSON(c), master_);
}

restclient::Headers Binary::Bearer(std::string_view roles, std::string_view type) const {
  return {{"Authorization", "Bearer " + Token(roles, type)}};
}

// Walks the nodes below prefix_ with a stack; the map sorts the result, so the visiting order does
// not matter.
std::map<std::string, std::string> Binary::Tree() {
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
    // The version is part of the text, so writing the same value again still shows as a change,
    // from "x @0" to "x @1".
    out[path] = got->first + " @" + std::to_string(got->second.version);
    auto kids = Admin().Children(path);
    if (kids.ok()) {
      for (const auto& k : *kids) todo.push_back(path + "/" + k);
    }
  }
  return out;
}

std::string Binary::Table(std::string_view name) const {
  return "`" + db_name_ + "`.`" + std::string(name) + "`";
}

std::vector<std::string> Binary::Collect(const std::string& sql, int columns,
                                         wyrerr::Result<sqlclient::Rows> rows) {
  std::vector<std::string> out;
  if (!rows.ok()) {
    ADD_FAILURE() << sql << ": " << rows.err()->Error();
    return out;
  }
  std::vector<std::optional<std::string>> v(columns);
  std::vector<sqlclient::ScanTarget> targets;
  // The targets point at the elements of v, so v must not be resized from here on; each row
  // overwrites the same slots.
  for (auto& c : v) targets.emplace_back(&c);
  while (rows->Next()) {
    if (wyrerr::Err e = rows->ScanInto(targets)) {
      ADD_FAILURE() << e->Error();
      break;
    }
    std::string line;
    // Every column ends in a bar, so the row (a, null) becomes "a|NULL|".
    for (auto& c : v) line += (c ? *c : "NULL") + "|";
    out.push_back(line);
  }
  return out;
}

// Lists tables, columns, indexes, views, triggers and row counts in a fixed order, so that two
// listings can be compared directly.
std::vector<std::string> Binary::Schema() {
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
    // Cuts the bar that Collect puts after the single column: "t1|" gives "t1".
    std::string name = t.substr(0, t.size() - 1);
    std::optional<std::string> count;
    auto row = admin_db_.QueryRow("SELECT CAST(COUNT(*) AS CHAR) FROM " + Table(name));
    EXPECT_EQ(row.Scan(&count), nullptr) << name;
    out.push_back(name + " rows=" + count.value_or("?"));
  }
  return out;
}

bool Binary::DatabaseExists() {
  // Asking the catalogue gives no row for a missing database, where naming the database itself
  // would give an error.
  return !Rows("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", 1)
              .empty();
}

}  // namespace policymain::test
