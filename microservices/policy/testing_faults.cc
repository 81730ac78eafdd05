// The fixture of the binary's fault tests and its helpers.
#include "microservices/policy/testing_faults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "shared/jsoncodec/jsoncodec.h"

namespace policymain::test {

using namespace std::chrono_literals;

namespace {

// One rule group as raw JSON text that TierBody splices into its policy body without further
// quoting, so it has to stay valid JSON by itself.
constexpr char kRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.tmp"},)"
    R"("operator":""}],"operator":""}]})";

}  // namespace

// A plain text search, not a JSON parse: the first match at any depth wins and escapes are not
// undone. With key "id", the body {"id":"17"} gives 17, while {"id":17} gives "" because the
// opening quote is part of what is searched for.
std::string Field(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  size_t at = body.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return body.substr(at, body.find('"', at) - at);
}

// The topic also carries other tests' messages, so one without a value, one that does not decode
// or one of another run is passed over rather than failing the test.
std::vector<qalmsg::DbRunHistory> RunEvents(const std::vector<Message>& messages,
                                            qalmsg::RunIDT run) {
  std::vector<qalmsg::DbRunHistory> out;
  for (const Message& m : messages) {
    qalmsg::DbRunHistory row;
    if (!m.value || jsoncodec::Decode(*m.value, row) != nullptr || row.ID != run) continue;
    out.push_back(row);
  }
  return out;
}

std::string EventsText(const std::vector<qalmsg::DbRunHistory>& events) {
  std::string out = "events:\n";
  for (const qalmsg::DbRunHistory& e : events) out += jsoncodec::Encode(e) + "\n";
  return out;
}

// Bytes that do not start with an HTTP/1.1 status line, or that end before the blank line after
// the headers, leave the default answer: status 0 and not whole.
RawAnswer ParseRaw(const std::string& bytes) {
  RawAnswer a;
  const size_t head = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return a;
  // The status code follows the nine characters of "HTTP/1.1 "; atoi stops at the space after it,
  // so "HTTP/1.1 200 OK" gives 200.
  a.status = std::atoi(bytes.c_str() + 9);
  a.body = bytes.substr(head + 4);
  const std::string header = bytes.substr(0, head);
  const size_t cl = header.find("Content-Length: ");
  // The length is read from behind the 16 characters of "Content-Length: ". When that header is
  // the last one, no line end follows it in `header`, and the huge count made from npos takes the
  // rest. An answer without the header does not count as whole.
  a.whole = cl != std::string::npos &&
            std::stoul(header.substr(cl + 16, header.find("\r\n", cl) - cl - 16)) == a.body.size();
  return a;
}

int ConnectSoon(int port) {
  // Non-blocking, so connect returns while the handshake is still under way; its result is ignored
  // for that reason. The caller owns the descriptor and has to close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process. A send may take part of the bytes, and the loop goes on with the
    // remainder.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RaiseOwnFileLimit(rlim_t want) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  // The soft limit goes all the way to the hard one, whatever `want` is; `want` just decides the
  // result.
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur >= want;
}

// LOCK TABLES belongs to the session that issued it, so the transaction is kept in tx_ to have the
// unlock run on that same session.
TableLock::TableLock(const sqlclient::DB& db, const std::string& table) {
  auto tx = db.Begin();
  if (!tx.ok()) {
    err_ = tx.err();
    return;
  }
  tx_.emplace(std::move(*tx));
  auto locked = tx_->Exec("LOCK TABLES " + table + " WRITE");
  if (!locked.ok()) err_ = locked.err();
}

// Without a transaction, because Begin failed or Release ran before, this does nothing; that lets
// the destructor follow an explicit call. An error of the unlock is returned ahead of one of the
// commit.
wyrerr::Err TableLock::Release() {
  if (!tx_) return nullptr;
  auto r = tx_->Exec("UNLOCK TABLES");
  wyrerr::Err err = tx_->Commit();
  tx_.reset();
  return r.ok() ? err : r.err();
}

// Counts sessions on this test's own database, so tests running beside it do not add to the
// figure. A test can poll it to learn that requests have really run into a TableLock.
std::int64_t Faults::WaitingOnLocks() {
  std::int64_t n = 0;
  wyrerr::Err err = admin_db_
                        .QueryRow(
                            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? "
                            "AND STATE = 'Waiting for table metadata lock'",
                            db_name_)
                        .Scan(&n);
  EXPECT_EQ(err, nullptr) << err->Error();
  return n;
}

void Faults::SetUp() {
  Binary::SetUp();
  // A skip or fatal failure inside Binary::SetUp returns from that function alone, so it has to be
  // checked here before going on.
  if (IsSkipped() || HasFatalFailure()) return;
  UsePeers(data_.URL(), metadata_.URL());
}

void Faults::TearDown() {
  // Comes before the agent server's stop: a handler blocked in Held has no time-out and would
  // otherwise stay blocked.
  Release();
  agent_.server().Stop();
  Binary::TearDown();
}

void Faults::Up() {
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
}

restclient::Reply Faults::Post(const std::string& path, const std::string& body, const char* roles,
                               const char* type) const {
  auto reply = Rest().Post(path, body, Bearer(roles, type));
  EXPECT_TRUE(reply.ok()) << path << ": " << reply.error();
  return reply.ok() ? *reply : restclient::Reply{};
}

void Faults::RegisterAgent() {
  restclient::Reply r = Post(kRegister,
                             R"({"name":")" + std::string(kAgent) + R"(","host":")" +
                                 agent_.Host() + R"(","fdn":"f","capabilities":[]})",
                             "server", "sauth");
  ASSERT_EQ(r.status, 200) << r.body;
}

restclient::Reply Faults::AddAccount(const std::string& name) const {
  return Post("/api/v1/policy/cloudaccounts/add",
              R"({"name":")" + name +
                  R"(","type":"AWS","uri":"https://h:443","region":"r1","secKeyId":"kid",)"
                  R"("secKey":"key"})",
              "executeadmin");
}

std::string Faults::TierBody() {
  RegisterAgent();
  // The ASSERT in RegisterAgent leaves that function alone. The empty body returned here is what
  // tells World to stop as well.
  if (HasFatalFailure()) return "";
  restclient::Reply account = AddAccount("acc");
  EXPECT_EQ(account.status, 200) << account.body;
  restclient::Reply policy = Post(
      "/api/v1/policy/policies/add",
      R"({"name":"p1","description":"d","rules":)" + std::string(kRules) + "}", "executeadmin");
  EXPECT_EQ(policy.status, 200) << policy.body;
  return R"({"agentName":")" + std::string(kAgent) +
         R"(","primaryVolume":"V:","secondaryVolume":"sec-v","cloudAccountId":")" +
         Field(account.body, "id") + R"(","bucketname":"bucket","region":"r1","policyId":")" +
         Field(policy.body, "id") + R"(","schedule":{"type":"daily","starttime":"60"}})";
}

std::string Faults::World() {
  const std::string body = TierBody();
  if (body.empty()) return "";
  restclient::Reply tier = Post(kAddTier, body, "executeadmin");
  EXPECT_EQ(tier.status, 200) << tier.body;
  // The local Kafka cluster is shared by every test running: run ids of
  // their own tell this test's events from the others'.
  std::random_device random;
  const std::uint64_t first =
      std::uniform_int_distribution<std::uint64_t>(1'000'000, 1'000'000'000'000)(random);
  // Has to happen before the first Trigger, since it affects rows inserted later. If `first` is
  // 5000000, the next run gets id 5000000 and the one after it normally 5000001.
  auto bumped = admin_db_.Exec("ALTER TABLE " + Table("policy_runhistory") +
                               " AUTO_INCREMENT = " + std::to_string(first));
  EXPECT_TRUE(bumped.ok()) << bumped.err()->Error();
  return Field(tier.body, "id");
}

RawAnswer Faults::Send(const std::string& path, const std::string& body, const char* roles,
                       std::chrono::milliseconds timeout) const {
  auto raw = Rest().Raw(restclient::RawRequest("POST", path, body, Bearer(roles)), timeout);
  // When no answer came, the body carries the reason, so a failing expectation can print it.
  return raw.ok() ? ParseRaw(*raw) : RawAnswer{0, false, raw.error()};
}

std::string Faults::Trigger(const std::string& tier) {
  restclient::Reply r = Post(kTrigger, R"({"id":")" + tier + R"("})", "executeadmin");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Field(r.body, "status"), "running") << r.body;
  return Field(r.body, "id");
}

// Tier and run go in as bare JSON numbers and must be decimal text; `details` is inserted without
// escaping, so it must hold no quotes or backslashes.
std::string Faults::ReportBody(const std::string& tier, const std::string& run,
                               const std::string& status, const std::string& details) {
  return R"({"tierId":)" + tier + R"(,"id":)" + run + R"(,"instance":1,"status":")" + status +
         R"(","errordetails":")" + details +
         R"(","deletestatus":0,"estimatedspace":0,)"
         R"("estimateForRecall":0})";
}

restclient::Reply Faults::Report(const std::string& tier, const std::string& run,
                                 const std::string& status, const std::string& details) const {
  return Post(kJobReport, ReportBody(tier, run, status, details), "server", "sauth");
}

restclient::Reply Faults::Stats(const std::string& run, int files, int bytes) const {
  return Post(kStats,
              R"({"runID":")" + run + R"(","fileCountDelta":")" + std::to_string(files) +
                  R"(","dataSizeDelta":")" + std::to_string(bytes) + R"("})",
              "readadmin");
}

// A fresh run with no details and nothing migrated would read "running||0|0|". "no row" stands for
// every result that is not exactly one row.
std::string Faults::Row(const std::string& run) {
  auto rows = Query(
      "SELECT status, errordetails, CAST(filesmigrated AS CHAR), "
      "CAST(datasize AS CHAR) FROM " +
          Table("policy_runhistory") + " WHERE id = ?",
      4, std::stoull(run));
  return rows.size() == 1 ? rows[0] : "no row";
}

std::vector<qalmsg::DbRunHistory> Faults::WaitForEvent(
    const std::string& bootstraps, std::int64_t from, const std::string& run,
    const std::function<bool(const qalmsg::DbRunHistory&)>& wanted) {
  // `run` must be decimal: stoull throws on the empty id that a failed Trigger returns.
  const qalmsg::RunIDT id = std::stoull(run);
  // The predicate gets all messages read so far and decodes them again on every call. When
  // ReadTopic's time runs out, the run's events are returned all the same, so the caller has to
  // check that the wanted one is among them.
  auto messages = ReadTopic(bootstraps, kEvents, from, [&](const std::vector<Message>& got) {
    for (const auto& e : RunEvents(got, id))
      if (wanted(e)) return true;
    return false;
  });
  return RunEvents(messages, id);
}

std::string Faults::SentLines() const {
  std::string out = "\nsent:\n";
  std::istringstream lines(Output());
  for (std::string line; std::getline(lines, line);)
    if (line.find("message queue") != std::string::npos ||
        line.find("Successfully sent message in topic " + std::string(kEvents)) !=
            std::string::npos)
      out += line + "\n";
  return out;
}

std::int64_t Faults::FirstSentOffset(const std::string& topic) const {
  const std::string mark = "Successfully sent message in topic " + topic + ", partition ";
  std::int64_t first = -1;
  std::istringstream lines(Output());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(mark);
    const size_t offset = line.find("offset: ", at);
    // Checked after both searches: a find starting at npos just yields npos again. A line ending
    // in "partition 0, offset: 42" passes and gives 42, read from behind the eight characters of
    // "offset: ".
    if (at == std::string::npos || offset == std::string::npos) continue;
    const std::int64_t got = std::strtoll(line.c_str() + offset + 8, nullptr, 10);
    // Keeps the minimum rather than the first line's offset, so the result does not depend on the
    // order in which the lines were logged.
    if (first < 0 || got < first) first = got;
  }
  return first;
}

std::vector<qalmsg::DbRunHistory> Faults::WaitForEvent(const std::string& bootstraps,
                                                       std::int64_t from, const std::string& run,
                                                       const std::string& status) {
  return WaitForEvent(bootstraps, from, run,
                      [&](const qalmsg::DbRunHistory& e) { return e.Status == status; });
}

// A sender thread makes the requests while this thread runs `restart`. `mu` guards the outcomes
// shared by both; after the join `flow` is read without it.
Faults::Flow Faults::FlowAcross(const std::function<std::string(int)>& request,
                                const std::function<bool()>& restart) {
  Flow flow;
  std::atomic<bool> restarted{false};
  std::mutex mu;
  std::thread sender([&] {
    int after_ok = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; after_ok < 5 && std::chrono::steady_clock::now() < deadline; ++i) {
      // Sampled before the request goes out, so one already under way when the restart returns
      // still counts as before it.
      const bool was_restarted = restarted.load();
      auto raw = Rest().Raw(request(i), 20s);
      RawAnswer a = raw.ok() ? ParseRaw(*raw) : RawAnswer{};
      std::lock_guard lock(mu);
      if (!raw.ok()) {
        flow.outcomes.emplace_back(0, raw.error());
      } else if (!a.whole) {
        flow.outcomes.emplace_back(0, "not whole: " + *raw);
      } else {
        flow.outcomes.emplace_back(a.status, a.body);
      }
      // Suppose the restart returns during the seventh request: restartedAt becomes 7 and stays
      // there, and five successes after it end the flow with 12 outcomes.
      if (!was_restarted) flow.restartedAt = flow.outcomes.size();
      // A status other than 200 sets the count back to zero, so the five successes must be
      // consecutive.
      after_ok = was_restarted && a.status == 200 ? after_ok + 1 : 0;
    }
  });
  // Some requests before the restart.
  for (;; std::this_thread::yield()) {
    std::lock_guard lock(mu);
    if (flow.outcomes.size() >= 3) break;
  }
  // A non-fatal check, so a failed restart still reaches the join; destroying a joinable
  // std::thread would terminate the process.
  EXPECT_TRUE(restart());
  restarted = true;
  sender.join();
  return flow;
}

void Faults::Summary(const Flow& flow) {
  std::map<int, int> by;
  for (const auto& o : flow.outcomes) ++by[o.first];
  std::cout << flow.outcomes.size() << " requests, " << flow.restartedAt
            << " before the restart had returned;";
  for (const auto& [status, n] : by) std::cout << " " << status << ": " << n;
  std::cout << "\n";
}

void Faults::ExpectClean(const Flow& flow) {
  for (const auto& [status, body] : flow.outcomes) {
    EXPECT_NE(status, 0) << body;
    // Status 0 has already been reported above with its reason, so the error code is looked for in
    // real answers.
    if (status != 0 && status != 200) {
      EXPECT_NE(Field(body, "code"), "") << status << " " << body;
    }
  }
  // Fatal, because with fewer than five outcomes the unsigned subtraction below would wrap around.
  ASSERT_GE(flow.outcomes.size(), 5u);
  for (size_t i = flow.outcomes.size() - 5; i < flow.outcomes.size(); ++i) {
    EXPECT_EQ(flow.outcomes[i].first, 200) << "the last ones succeed";
  }
}

// The wait tests the flag, so an answer that arrives after Release passes straight through.
// Nothing sets the flag back: one Release opens the gate for the rest of the test.
fakepeer::Reply Faults::Held(fakepeer::Reply reply) {
  std::unique_lock lock(hold_mu_);
  hold_cv_.wait(lock, [this] { return released_; });
  return reply;
}

void Faults::Release() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing it
    // and going to sleep.
    std::lock_guard lock(hold_mu_);
    released_ = true;
  }
  hold_cv_.notify_all();
}

}  // namespace policymain::test
