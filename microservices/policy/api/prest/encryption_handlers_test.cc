// The encryption-policy handlers through the server: the answers, the
// version the store takes, the pool a set leaves, the notices, the exit log
// lines and concurrent sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/crypt/testing.h"
#include "microservices/common/policy/encryption.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/mq/mq.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

constexpr char kGet[] = "/api/v1/policy/encrypt/get_encryptconfig";
constexpr char kSet[] = "/api/v1/policy/encrypt/set_encryptconfig";

// Runs the handlers through the test server with a mock cluster behind the notice producer, so
// that a test can compare the HTTP answer, the tables, the topic and the log after the same
// request.
class CryptHandlersTest : public test::HandlerTest {
 protected:
  // The topic and the producer options are in place before the base fixture starts, so that
  // whatever it brings up already finds the mock cluster.
  void SetUp() override {
    mc_.CreateTopic(pol2data::kEncryptionPolicyTopic);
    pol2data::SetProducerOptionsForTest(mc_.ProducerOptions());
    test::HandlerTest::SetUp();
  }
  // Background backup tasks are waited for first, while the base fixture they may rely on is still
  // up. The producer options are reset last, so that the next test does not inherit this cluster.
  void TearDown() override {
    policy::WaitBackupTasks();
    test::HandlerTest::TearDown();
    pol2data::SetProducerOptionsForTest(mq::Options{});
  }
  // A transport failure is recorded without ending the test, and an empty reply is returned in its
  // place. An HTTP error status is still a reply here and is left to the caller to check.
  restclient::Reply Post(const char* path, const std::string& body) {
    auto reply = Client().Post(path, body, Auth("rootadmin"));
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? *reply : restclient::Reply{};
  }
  // Joins status and body with a space, so a successful set, which has no body, reads "200 " with
  // the trailing space.
  std::string Set(const std::string& body) {
    restclient::Reply r = Post(kSet, body);
    return std::to_string(r.status) + " " + r.body;
  }
  std::int64_t Count(const std::string& sql) {
    // Starts at -1, which no row count can equal, so a failed query cannot pass for an empty
    // table.
    std::int64_t n = -1;
    EXPECT_EQ(DB().db().QueryRow(sql).Scan(&n), nullptr) << sql;
    return n;
  }
  // The empty notices since the last call; a keyed sentinel sent behind
  // them marks the end, so no wait is needed.
  std::size_t NewNotices() {
    // The sentinel's producer is made on the first call and kept for the later ones.
    if (!sentinel_) {
      auto p = mq::NewProducer(mc_.ProducerOptions());
      EXPECT_TRUE(p.ok());
      if (!p.ok()) return 0;
      sentinel_ = *p;
    }
    EXPECT_EQ(sentinel_->Send({mq::Topic(pol2data::kEncryptionPolicyTopic), "sentinel", "s"}),
              nullptr);
    std::size_t notices = 0;
    // Each pass asks for one more message and looks at the last one. With seen_ at 0 and one
    // notice sent, message 1 is counted, message 2 is the sentinel, seen_ becomes 2 and the result
    // is 1; a call straight after finds its own sentinel at message 3 and returns 0.
    for (std::size_t want = seen_ + 1;; ++want) {
      auto all = mc_.ReadBack(pol2data::kEncryptionPolicyTopic, want);
      // Fewer messages than asked for ends the count without moving seen_.
      if (all.size() < want) break;
      if (all.back().key == std::optional<std::string>("sentinel")) {
        seen_ = want;
        break;
      }
      ++notices;
    }
    return notices;
  }

  wyrtest::LogCapture log_;
  mockcluster::MockCluster mc_;
  // Declared after mc_, so it is destroyed before the cluster it sends to.
  std::shared_ptr<mq::Producer> sentinel_;
  // Messages of the topic already accounted for, sentinels included.
  std::size_t seen_ = 0;
};

// The steps build on each other and cannot be reordered: no policy, version 1, a repetition that
// stays at version 1, then a changed key size that gives version 2.
TEST_F(CryptHandlersTest, SetAndGet) {
  restclient::Reply none = Post(kGet, "ignored");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(
      none.body,
      R"({"error":{"code":"ErrEncryptPolicyNotFound","message":"Unable to enable encryption, Encryption Policy is not configured","detail":"Encryption Policy not configured"}})"
      "\n");
  EXPECT_EQ(log_.Count("debug", "Returning from Get encrypt policy, err: ErrEncryptPolicyNotFound"),
            1);

  // The request's version is only compared: the store takes its own + 1.
  restclient::Reply set =
      Post(kSet, R"({"encMgmtType":2,"version":9,"encryptKeySize":128,"encryptPoolSize":127})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "");
  EXPECT_EQ(set.Header("Content-Type"), "application/json");
  EXPECT_EQ(log_.Count("debug", "Returning from Set encrypt policy, err: <nil>"), 1);
  EXPECT_EQ(NewNotices(), 1u);
  // Key length is stored in bytes: 128 bits make 16, and the 256-bit keys further down make 32.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool WHERE LENGTH(encryptKey) = 16"), 127);
  // Type 2, version 1, index 1 in the high bytes of the id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool WHERE encryptid = " +
                  std::to_string((std::uint64_t{2} << 56) + (std::uint64_t{1} << 40) +
                                 (std::uint64_t{1} << 24))),
            1);

  restclient::Reply got = Post(kGet, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"encMgmtType":2,"version":1,"encryptKeySize":128,"encryptPoolSize":127})"
                      "\n");
  EXPECT_EQ(log_.Count("debug", "Returning from Get encrypt policy, err: <nil>"), 1);

  // A repetition of the stored policy changes nothing.
  EXPECT_EQ(Set(R"({"encMgmtType":2,"version":1,"encryptKeySize":128,"encryptPoolSize":127})"),
            "200 ");
  EXPECT_EQ(NewNotices(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool"), 127);
  // The same sizes under another version make a new pool.
  EXPECT_EQ(Set(R"({"encMgmtType":2,"version":1,"encryptKeySize":256,"encryptPoolSize":127})"),
            "200 ");
  EXPECT_EQ(NewNotices(), 1u);
  // The request named version 1, which was the stored one, yet the changed key size was enough for
  // the store to move on to version 2.
  EXPECT_EQ(Post(kGet, "").body,
            R"({"encMgmtType":2,"version":2,"encryptKeySize":256,"encryptPoolSize":127})"
            "\n");
  // Filtering on 32 bytes counts just the keys of the second set, whatever remains of the first
  // pool.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool WHERE LENGTH(encryptKey) = 32"), 127);
}

TEST_F(CryptHandlersTest, RefusedSets) {
  const std::string refused =
      R"(400 {"error":{"code":"ErrInvalidInput","message":"Input data is invalid","detail":"Invalid Policy"}})"
      "\n";
  // Cut off inside the detail on purpose: the cause that follows differs from case to case.
  const std::string bad_input =
      R"(400 {"error":{"code":"ErrInputError","message":"An error occurred while reading the input request","detail":"Error reading input data for update job status(mgmt) request)";
  struct Case {
    std::string body, want;
  };
  // The first four bodies decode and are then refused by the policy layer, for the type, the key
  // size, the pool size and a missing type. The last four fail before that, while the body is read
  // into the request.
  const std::vector<Case> cases = {
      {R"({"encMgmtType":1,"encryptKeySize":128,"encryptPoolSize":127})", refused},
      {R"({"encMgmtType":2,"encryptKeySize":192,"encryptPoolSize":127})", refused},
      {R"({"encMgmtType":2,"encryptKeySize":128,"encryptPoolSize":126})", refused},
      {R"({"encryptKeySize":128,"encryptPoolSize":127})", refused},
      {R"({"encMgmtType":300,"encryptKeySize":128,"encryptPoolSize":127})", bad_input},
      {R"({"encMgmtType":2,"encryptKeySize":-1,"encryptPoolSize":127})", bad_input},
      {R"({"encMgmtType":2,"encryptKeySize":"128","encryptPoolSize":127})", bad_input},
      {"", bad_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string got = Set(c.body);
    // Compares only as much of the answer as the expected text covers, which is what lets
    // bad_input be a prefix.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  // A refused set must leave no trace: no policy row, no keys and no notice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_policy"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool"), 0);
  EXPECT_EQ(NewNotices(), 0u);
  // One exit line for each of the eight cases; the text stops after "err: " so that it matches
  // whichever error follows.
  EXPECT_EQ(log_.Count("debug", "Returning from Set encrypt policy, err: "), 8);
}

TEST_F(CryptHandlersTest, AnUnreadableStoreIsTheDatabasesFailure) {
  // With the table gone the read itself fails, which must be answered differently from a table
  // that merely holds no policy.
  auto r = DB().db().Exec("DROP TABLE encrypt_policy");
  ASSERT_TRUE(r.ok());
  restclient::Reply got = Post(kGet, "");
  EXPECT_EQ(got.status, 429);
  EXPECT_NE(got.body.find(R"("code":"ErrDBAccessFailed")"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(R"("detail":"Failed to read encryption policy from database)"),
            std::string::npos)
      << got.body;
}

// However concurrent sets interleave, what is stored is one whole version.
TEST_F(CryptHandlersTest, ConcurrentSetsCommitWholeVersions) {
  constexpr int kSets = 4;
  std::vector<std::string> got(kSets);
  {
    // The threads join when this inner block ends, so got is complete before it is read. Each
    // thread writes its own element, and the vector is never resized, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSets; ++i) {
      threads.emplace_back([&, i] {
        // The versions 100 to 103 can't equal a stored one, which reaches 4 at most, so no set is
        // taken for a repetition.
        got[i] = Set(R"({"encMgmtType":2,"version":)" + std::to_string(100 + i) +
                     R"(,"encryptKeySize":128,"encryptPoolSize":127})");
      });
    }
  }
  int ok = 0;
  for (const std::string& g : got) ok += g == "200 " ? 1 : 0;
  // A set that loses the race may fail, so one success is enough; the checks below are scaled by
  // the number that succeeded.
  ASSERT_GE(ok, 1);
  restclient::Reply stored = Post(kGet, "");
  ASSERT_EQ(stored.status, 200);
  // The shift and the 16-bit mask take the version out of the key id and drop the type above it.
  // With three successful sets this gives 3 distinct versions, 381 keys and a stored version of 3.
  const std::int64_t versions =
      Count("SELECT COUNT(DISTINCT (encryptid >> 40) & 65535) FROM encrypt_pool");
  EXPECT_EQ(versions, ok);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM encrypt_pool"), 127 * ok);
  EXPECT_EQ(stored.body, R"({"encMgmtType":2,"version":)" + std::to_string(versions) +
                             R"(,"encryptKeySize":128,"encryptPoolSize":127})"
                             "\n");
}

}  // namespace
}  // namespace prest
