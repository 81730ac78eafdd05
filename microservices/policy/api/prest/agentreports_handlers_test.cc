// The agents' reports through the server: a tier's YBR epoch, rate-limit
// counts added up per client, and the configuration parameters.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/policy/api/prest/testing.h"
#include "microservices/policy/throttle/throttle.h"
#include "shared/qzk/params.h"
#include "shared/qzk/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// Posts to the three report routes of a running server and checks the replies together with what
// they leave behind: the tier row, the throttle's running totals and the log lines.
// ReportHandlersTest builds on HandlerTest with a posting helper and a stored tier. RateLimitTest
// runs the throttle between its SetUp and TearDown and reads the totals out of the captured log.
// ParamsTest starts a configuration store next to the server and empties it before filling in its
// own nodes.
constexpr char kEpoch[] = "/api/v1/policy/ybrtiers/agent_update_ybr_tier";
constexpr char kRate[] = "/api/v1/policy/recall/rate_limit_report";
constexpr char kParams[] = "/api/v1/policy/config/get_params";
constexpr char kBad[] = "An error occurred while reading the input request";

// Builds the whole error answer, final newline included, for an exact comparison. The arguments
// are pasted in without escaping, so a detail with quotes must be passed in its JSON form, as in
// \"-1\".
std::string ErrorBody(const std::string& code, const std::string& message,
                      const std::string& detail) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","detail":")" +
         detail + "\"}}\n";
}

class ReportHandlersTest : public test::HandlerTest {
 protected:
  // A transport failure is recorded as a test failure and a default Reply is returned, so callers
  // can go on to compare fields without checking for an error first.
  restclient::Reply Post(std::string_view path, std::string_view body) {
    auto reply = Client().Post(path, body, Auth("server"));
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? *reply : restclient::Reply{};
  }
  // Stores an agent, a cloud account and a policy, then a tier that refers to all three. It
  // returns 0 when a step fails, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The names are fixed, so it is meant to run once in a test.
  qalmsg::TierIDT AddTier() {
    auto agent = wyrsql::AddToAgentsListJournal(DB(), "id-a1", "a1", false, "h1:8000", "f", {});
    EXPECT_TRUE(agent.ok());
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    EXPECT_TRUE(account.ok());
    auto pol = wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "pol-1", "d", 1, "{}", 0, 1});
    EXPECT_TRUE(pol.ok());
    if (!agent.ok() || !account.ok() || !pol.ok()) return 0;
    qalmsg::DbTier t;
    t.AgentID = "id-a1";
    t.PrimaryVolume = "vol";
    t.SecondaryVolume = "sec";
    t.CloudAccountID = *account;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.PolicyID = pol->PolicyID;
    t.Schedule = "{}";
    // A known starting value, so that EpochRefusals can tell an untouched row from a changed one.
    t.Epoch = "old";
    auto tx = DB().Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    // gtest evaluates the streamed text only when the expectation fails, so err() is not
    // dereferenced for a tier that was stored.
    EXPECT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }
  std::string EpochOf(qalmsg::TierIDT id) {
    auto t = wyrsql::FindByIDInTiersJournal(DB(), id);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->Epoch : "<none>";
  }
};

TEST_F(ReportHandlersTest, EpochIsStoredAsSent) {
  const qalmsg::TierIDT tier = AddTier();
  ASSERT_NE(tier, 0u);
  const std::string id = std::to_string(tier);
  // The empty text comes second on purpose: it has to replace "epoch-9", which shows that an empty
  // epoch is written and not taken as absent.
  for (const std::string epoch : {"epoch-9", ""}) {
    SCOPED_TRACE(epoch);
    restclient::Reply got = Post(kEpoch, R"({"id":")" + id + R"(","epoch":")" + epoch + "\"}");
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "");
    EXPECT_FALSE(got.Header("Content-Type").has_value());
    EXPECT_EQ(EpochOf(tier), epoch);
  }
}

TEST_F(ReportHandlersTest, EpochRefusals) {
  const qalmsg::TierIDT tier = AddTier();
  struct Case {
    std::string body;
    // 0 means that the status is not compared; the case for the unknown tier uses it.
    int status;
    // The detail is compared by its beginning, since the cause that follows it is not spelled out
    // here.
    std::string code, detail_start;
  };
  // The first id is one above the largest signed 32-bit value, 2147483647. The id 7 is a JSON
  // number where a string is expected, so it fails in decoding, with another code than the id "x",
  // which decodes and then fails in conversion. An empty body is a decoding failure as well.
  const Case cases[] = {
      {R"({"id":"2147483648","epoch":"e"})", 400, "ErrInputError",
       "Error converting tier id from string, "},
      {R"({"id":"x","epoch":"e"})", 400, "ErrInputError", "Error converting tier id from string, "},
      {R"({"id":7,"epoch":"e"})", 400, "ErrInvalidInputFormat",
       R"(Error decoding update tier optional data request, data: {\"id\":7,\"epoch\":\"e\"})"},
      {"", 400, "ErrInvalidInputFormat",
       "Error decoding update tier optional data request, data: "},
      // A tier that is not stored: the engine's error.
      {R"({"id":")" + std::to_string(tier + 100) + R"(","epoch":"e"})", 0, "ErrUnknownClTier", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    restclient::Reply got = Post(kEpoch, c.body);
    if (c.status != 0) {
      EXPECT_EQ(got.status, c.status);
    }
    EXPECT_NE(got.body.find(R"({"error":{"code":")" + c.code + "\""), std::string::npos)
        << got.body;
    EXPECT_NE(got.body.find(R"("detail":")" + c.detail_start), std::string::npos) << got.body;
  }
  // One check after the loop covers the whole table: if a refused request had written its epoch
  // "e", the row would no longer hold "old".
  EXPECT_EQ(EpochOf(tier), "old");
}

// Runs the throttle inside the server fixture's lifetime: it is started after the base SetUp and
// stopped before the base TearDown, so each test begins with zero totals.
class RateLimitTest : public ReportHandlersTest {
 protected:
  void SetUp() override {
    ReportHandlersTest::SetUp();
    throttle::Init();  // fresh totals
  }
  void TearDown() override {
    throttle::Fini();
    ReportHandlersTest::TearDown();
  }
  // The task's running totals line of `client` once the task has added
  // every report taken so far: a report handed over after them is taken
  // only when the task is done with the one before.
  std::string Totals(const std::string& client) {
    // The extra event counts under its own client, "flush", and adds zeros, so it leaves the
    // totals being read as they are.
    throttle::ReportEvent({"flush", 0, 0});
    const std::string text = log_.Text();
    const std::string head = "Client: " + client + ", total: ";
    // The log holds a totals line for every report added, so the search runs from the end to find
    // the newest. The cut stops at the quote that closes the logged message.
    std::size_t at = text.rfind(head);
    if (at == std::string::npos) return "<none>";
    return text.substr(at, text.find('"', at) - at);
  }
  // The arguments are raw JSON values: R"("3")" sends a string and "1" sends a number. This lets a
  // test choose between a count that decodes and one that does not.
  restclient::Reply Report(const std::string& total, const std::string& rejected) {
    return Post(kRate, R"({"totalRequests":)" + total + R"(,"rejectedRequests":)" + rejected + "}");
  }
  // As a member it is built before SetUp runs and outlives TearDown, so it captures the throttle's
  // lines from Init() on.
  wyrtest::LogCapture log_;
};

// Two posts of 3 and 4 total, 1 and 2 rejected, must end as one client with 7 and 3. A key that
// included the port would leave two separate entries.
TEST_F(RateLimitTest, ConnectionsOfOneAddressAddUp) {
  restclient::Reply first = Report(R"("3")", R"("1")");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "");
  EXPECT_FALSE(first.Header("Content-Type").has_value());
  // A second connection, from another port of the same address.
  EXPECT_EQ(Report(R"("4")", R"("2")").status, 200);
  EXPECT_EQ(Totals("127.0.0.1"), "Client: 127.0.0.1, total: 7, rejected: 3");
}

TEST_F(RateLimitTest, AnIPv6PeerCountsUnderItsAddress) {
  // Replaces the default server with one listening on the IPv6 loopback. Port 0 asks the system
  // for a free port; if Port() is still 0 afterwards, the address could not be used and the test
  // is skipped.
  server_.reset();
  ServerOptions v6;
  v6.address = "[::1]:0";
  server_.emplace(v6);
  if (server_->Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  const restclient::Client client(server_->Port(), "::1");
  for (const char* total : {"5", "6"}) {
    auto got = client.Post(
        kRate, std::string(R"({"totalRequests":")") + total + R"(","rejectedRequests":"1"})",
        Auth("server"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 200) << got->body;
  }
  // 5 + 6 total and 1 + 1 rejected, under the address without its brackets.
  EXPECT_EQ(Totals("::1"), "Client: ::1, total: 11, rejected: 2");
  // Cutting "[::1]:port" at its first colon would leave "[" as the client, which this line rules
  // out.
  EXPECT_EQ(log_.Text().find("Client: [, total"), std::string::npos);
}

TEST_F(RateLimitTest, CountsAreStrictUnsigned64BitTexts) {
  // 18446744073709551615 is 2^64 - 1, the largest value that fits. It must be accepted and logged
  // without loss.
  EXPECT_EQ(Report(R"("18446744073709551615")", R"("0")").status, 200);
  EXPECT_EQ(Totals("127.0.0.1"), "Client: 127.0.0.1, total: 18446744073709551615, rejected: 0");
  struct Case {
    // `want` is the whole answer with the parser's reason; `line` is the shorter message expected
    // in the log.
    std::string total, rejected, want, line;
  };
  // One above the range, then a minus sign, a plus sign and an empty text. The last two pair a
  // valid total with a bad rejected count, so they also show that the total alone is not added.
  const Case cases[] = {
      {R"("18446744073709551616")", R"("0")",
       ErrorBody("ErrInputError", kBad,
                 "Error converting total request count: 18446744073709551616, parsing "
                 R"(\"18446744073709551616\": value out of range)"),
       "Error converting total request count: 18446744073709551616"},
      {R"("-1")", R"("0")",
       ErrorBody("ErrInputError", kBad,
                 R"(Error converting total request count: -1, parsing \"-1\": invalid syntax)"),
       "Error converting total request count: -1"},
      {R"("1")", R"("+1")",
       ErrorBody("ErrInputError", kBad,
                 R"(Error converting rejected request count: +1, parsing \"+1\": invalid syntax)"),
       "Error converting rejected request count: +1"},
      {R"("1")", R"("")",
       ErrorBody("ErrInputError", kBad,
                 R"(Error converting rejected request count: , parsing \"\": invalid syntax)"),
       "Error converting rejected request count: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total + " " + c.rejected);
    // The debug line carries the message; the parser's text is only in the answer.
    const std::string line = "level=\"debug\" msg=\"" + c.line + "\"";
    // The captured log grows through the whole test, so the check is for one more match than
    // before the request. The closing quote in `line` keeps the message with an empty count from
    // matching longer ones.
    const int before = log_.Count(line);
    restclient::Reply got = Report(c.total, c.rejected);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, c.want);
    EXPECT_EQ(log_.Count(line), before + 1) << log_.Text();
  }
  // Counts sent as JSON numbers are refused by the decoder, hence ErrInvalidInputFormat and not
  // the ErrInputError of the cases above.
  restclient::Reply number = Report("1", "0");
  EXPECT_EQ(number.status, 400);
  EXPECT_NE(number.body.find(R"("code":"ErrInvalidInputFormat")"), std::string::npos);
  EXPECT_NE(number.body.find("Error decoding rate limit report request, data: "),
            std::string::npos);
  // Nothing refused was added.
  EXPECT_EQ(Totals("127.0.0.1"), "Client: 127.0.0.1, total: 18446744073709551615, rejected: 0");
}

// Lets ParamsTest hold a gtest fixture as an ordinary member, since it already has a base fixture
// of its own. TestBody is pure virtual in testing::Test and needs a body before the type can be
// created; the using lines make the fixture's members callable from outside.
struct Store : qzk::test::StoreTest {
  void TestBody() override {}
  using StoreTest::Admin;
  using StoreTest::AdminPut;
  using StoreTest::Cfg;
  using StoreTest::SetUp;
  using StoreTest::TearDown;
};

class ParamsTest : public ReportHandlersTest {
 protected:
  void SetUp() override {
    ReportHandlersTest::SetUp();
    // When the base fixture skipped or failed, the store is not started and ready_ stays false, so
    // TearDown leaves the store alone.
    if (IsSkipped() || HasFatalFailure()) return;
    store_.SetUp();
    ready_ = !IsSkipped();
  }
  void TearDown() override {
    // The server goes down first, while the store it reads from is still running.
    ReportHandlersTest::TearDown();
    if (ready_) store_.TearDown();
  }
  // Removes every node below the configuration node that opening the
  // store made.
  void EmptyConfigNode() {
    ASSERT_TRUE(qzk::GetAllConfig().ok());  // the service opens the store
    // Walks the tree with a stack. Each node is added to `all` before its own children are
    // visited, so reading the list backwards puts children ahead of parents. The configuration
    // node itself is not in the list and therefore stays.
    std::vector<std::string> todo = {store_.Cfg("")};
    std::vector<std::string> all;
    while (!todo.empty()) {
      std::string at = todo.back();
      todo.pop_back();
      auto children = store_.Admin().Children(at);
      ASSERT_TRUE(children.ok()) << children.err()->Error();
      for (const std::string& c : *children) {
        all.push_back(at + "/" + c);
        todo.push_back(at + "/" + c);
      }
    }
    // Children before their parents.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      ASSERT_EQ(store_.Admin().Delete(*it, -1), nullptr) << *it;
    }
  }
  Store store_;
  bool ready_ = false;
};

// The body is not JSON and the request still succeeds, because the handler does not read it. With
// no nodes left, the answer is an empty object without a newline.
TEST_F(ParamsTest, EmptyConfigurationNode) {
  EmptyConfigNode();
  restclient::Reply got = Post(kParams, "not even JSON");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.body, "{}");
}

// Byte order puts "Zeta" first, since capitals sort before small letters, and "db_cred" ahead of
// "dbsecure", since '_' sorts before 's'.
TEST_F(ParamsTest, EveryNodeInByteOrderAndNoValueLogged) {
  // The parameter nodes as provisioning leaves them, with the sealed ones
  // holding values that must not reach a log line.
  const std::pair<std::string, std::string> nodes[] = {
      {"loglevel", "error"},           {"dbsecure", "no"},          {"cbvprefix", "_CBV"},
      {"db_cred", "sealed-cred-7f3a"}, {"qorkey", "wrapped-k-9b2"}, {"dbuser", "svc-user-41"},
      {"Zeta", "upper-case-v"},        {"mediavolume", ""},
  };
  EmptyConfigNode();
  for (const auto& [name, value] : nodes) store_.AdminPut(store_.Cfg("/" + name), value);
  // A node one level further down. The expected body has "mediavolume" with its empty value and no
  // "servername", so only direct children are answered.
  store_.AdminPut(store_.Cfg("/mediavolume/servername"), "srv-x");
  // Capturing starts after the nodes are written, so the search below sees the lines of the
  // request and not those of the setup.
  wyrtest::LogCapture log;
  restclient::Reply got = Post(kParams, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"Zeta":"upper-case-v","cbvprefix":"_CBV","db_cred":"sealed-cred-7f3a",)"
            R"("dbsecure":"no","dbuser":"svc-user-41","loglevel":"error","mediavolume":"",)"
            R"("qorkey":"wrapped-k-9b2"})");
  const std::string text = log.Text();
  EXPECT_NE(text.find("GetConfigParams Params requested.: [Zeta cbvprefix db_cred"),
            std::string::npos)
      << text;
  // The list includes an ordinary value, "upper-case-v", next to the credentials: values are kept
  // out of the log whatever their name.
  for (const char* secret : {"sealed-cred-7f3a", "wrapped-k-9b2", "svc-user-41", "upper-case-v"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace prest
