/*
 * Checks the notices against a mock cluster: the values sent, the message of each kind of failure,
 * and how often a producer is made. Each test first installs fresh producer options, because the
 * producer is shared by the process and would otherwise carry over from the test before. Counted
 * wraps those options so that a test can tell creating a producer from reusing one.
 */
#include "microservices/common/policy/pol2data/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/qlog/qlog.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace pol2data {
namespace {

using mockcluster::MockCluster;

// The cluster's options, counting the creations (one broker-list read
// each).
struct Counted {
  mq::Options options;
  std::shared_ptr<std::atomic<int>> creations = std::make_shared<std::atomic<int>>(0);
  explicit Counted(const MockCluster& mc) : options(mc.ProducerOptions()) {
    auto inner = options.params;
    // The lookup shares ownership of the counter, so it stays valid in copies of the options that
    // live longer than this object.
    auto n = creations;
    options.params = [inner, n](std::string_view name) {
      // Only the broker list is counted. Other parameters may be looked up too and would spoil the
      // count.
      if (name == "kafkauri") ++*n;
      return inner(name);
    };
  }
};

class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace(wyrtest::LogCapture::Options{.level = "error"});
    mc_.CreateTopic(kCloudAccountsTopic);
    mc_.CreateTopic(kEncryptionPolicyTopic);
  }
  void TearDown() override {
    // Comes before the members are destroyed, so the producer is closed while the cluster it talks
    // to still exists.
    SetProducerOptionsForTest(mq::Options{});  // drops the test's producer
    log_.reset();
  }
  bool Logged(std::string_view text) { return log_->Has("error", text); }

  MockCluster mc_;
  std::optional<wyrtest::LogCapture> log_;
};

// Exactly one cause is expected: the failure from the queue, wrapped once by the notice.
void ExpectInternal(const wyrerr::Err& err, std::string_view msg) {
  EXPECT_THAT(err, wyrtest::HasCode(wyrerr::ErrInternalError));
  EXPECT_THAT(err, wyrtest::HasMessage(std::string(msg)));
  EXPECT_THAT(err, wyrtest::HasCauses(::testing::SizeIs(1u)));
}

TEST_F(NoticesTest, ValuesWithoutKey) {
  SetProducerOptionsForTest(mc_.ProducerOptions());
  ASSERT_EQ(AddModifyCloudAccount(true, 5, 9), nullptr);
  ASSERT_EQ(AddModifyCloudAccount(false, 3, 0), nullptr);
  ASSERT_EQ(UpdateEncryptionPolToDS(), nullptr);

  auto accounts = mc_.ReadBack(kCloudAccountsTopic, 2);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].value, R"({"isAdd":true,"cloudAccountId":5,"tierId":9})");
  EXPECT_EQ(accounts[1].value, R"({"isAdd":false,"cloudAccountId":3,"tierId":0})");
  EXPECT_EQ(accounts[0].key, std::nullopt);
  auto enc = mc_.ReadBack(kEncryptionPolicyTopic, 1);
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].key, std::nullopt);
  EXPECT_EQ(enc[0].value, std::optional<std::string>(""));  // present, not null
}

TEST_F(NoticesTest, BrokersDownFailsCreationAndTheNextNoticeCreatesAgain) {
  Counted counted(mc_);
  SetProducerOptionsForTest(counted.options);
  mc_.SetAllDown(true);
  ExpectInternal(AddModifyCloudAccount(true, 1, 0),
                 "Error initializing message queue sync producer");
  ExpectInternal(UpdateEncryptionPolToDS(),
                 "Error initializing message queue sync producer, Update Encryption Policy");
  // Two notices, two attempts: a failed creation is not remembered, so the next notice tries
  // again.
  EXPECT_EQ(*counted.creations, 2);
  EXPECT_TRUE(Logged("Error initializing message queue sync producer, : "));

  mc_.SetAllDown(false);
  ASSERT_EQ(AddModifyCloudAccount(true, 2, 0), nullptr);
  ASSERT_EQ(UpdateEncryptionPolToDS(), nullptr);
  // The two failures plus one success make 3. The second notice after the recovery reuses the
  // producer and adds nothing.
  EXPECT_EQ(*counted.creations, 3);  // made once, then kept
}

TEST_F(NoticesTest, SendFailureHasItsOwnMessage) {
  SetProducerOptionsForTest(mc_.ProducerOptions());
  // The producer has to exist before the error is queued, so that the failure falls on the send
  // and not on the creation.
  ASSERT_EQ(AddModifyCloudAccount(true, 1, 0), nullptr);  // the producer is made
  mc_.PushProduceError(RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  ExpectInternal(AddModifyCloudAccount(true, 2, 0), "Error sending message to message queue");
  // One error is queued for each notice that should fail.
  mc_.PushProduceError(RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  ExpectInternal(UpdateEncryptionPolToDS(),
                 "Error sending message to message queue, Update Encryption Policy");
  EXPECT_TRUE(Logged("Error sending message to message queue, : "));
}

TEST_F(NoticesTest, ConcurrentFirstNoticesMakeOneProducer) {
  Counted counted(mc_);
  SetProducerOptionsForTest(counted.options);
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    // Eight threads race for the first notice. Leaving the inner scope joins them, so the checks
    // below see their final counts.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (AddModifyCloudAccount(true, static_cast<qalmsg::CloudAccountIDT>(i), 0) != nullptr) {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(*counted.creations, 1);
  EXPECT_EQ(mc_.ReadBack(kCloudAccountsTopic, 8).size(), 8u);
}

TEST_F(NoticesTest, AfterCloseNoticesFailAndMakeNoProducer) {
  for (bool used : {false, true}) {
    SCOPED_TRACE(used ? "used before Close" : "never used");
    Counted counted(mc_);
    SetProducerOptionsForTest(counted.options);
    if (used) {
      ASSERT_EQ(AddModifyCloudAccount(true, 1, 0), nullptr);
    }
    Close();
    // The send message appears even when the producer was never used, so after Close it is the
    // send that fails, not the step that gets the producer.
    ExpectInternal(AddModifyCloudAccount(true, 1, 0), "Error sending message to message queue");
    ExpectInternal(UpdateEncryptionPolToDS(),
                   "Error sending message to message queue, Update Encryption Policy");
    // One creation comes from the notice before Close, none when there was no such notice. The
    // failed notices after Close add nothing in either case.
    EXPECT_EQ(*counted.creations, used ? 1 : 0);
    Close();  // a second Close does nothing more
  }
}

}  // namespace
}  // namespace pol2data
