// The producer settings read from the real configuration store.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdlib>

#include "shared/mq/mq.h"
#include "shared/qzk/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace mq {
namespace {

// The environment names a port other than the mock cluster's, so the brokers found in a result
// show which source was used.
class StoreSettings : public qzk::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base SetUp does not leave this function by itself. TearDown still runs after
    // it, which is why both pointers start null and are checked there.
    if (IsSkipped()) return;
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    ::setenv("KAFKA_URI", "127.0.0.1:1", 1);
    ::setenv("KAFKA_SECURE_MODE", "no", 1);
  }
  void TearDown() override {
    ::unsetenv("KAFKA_URI");
    ::unsetenv("KAFKA_SECURE_MODE");
    // The mock cluster was made on `rk_`, so it has to go first.
    if (mc_) rd_kafka_mock_cluster_destroy(mc_);
    if (rk_) rd_kafka_destroy(rk_);
    StoreTest::TearDown();
  }
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

TEST_F(StoreSettings, StoreFirstThenEnvironment) {
  const std::string brokers = rd_kafka_mock_cluster_bootstraps(mc_);

  // A fresh store: "kafkauri" is created empty, so the environment counts.
  auto cfg = getConfig();
  ASSERT_THAT(cfg, wyrtest::IsOk());
  EXPECT_EQ(cfg->brokers, "127.0.0.1:1");
  EXPECT_EQ(AdminGet(Cfg("/kafkauri")), "");

  // Set in the store: the store's brokers and its default secure mode "yes".
  AdminPut(Cfg("/kafkauri"), brokers);
  cfg = getConfig();
  ASSERT_THAT(cfg, wyrtest::IsOk());
  EXPECT_EQ(cfg->brokers, brokers);
  EXPECT_TRUE(cfg->tls);

  // With the default mode the producer would look for certificate files; "NO" also shows that the
  // case does not matter.
  ASSERT_TRUE(Admin().Set(Cfg("/kafkasecuremode"), "NO", -1).ok());
  Options o;
  o.attempts = 1;
  o.attempt_pause = std::chrono::milliseconds(0);
  auto p = NewProducer(o);
  ASSERT_THAT(p, wyrtest::IsOk());
  // An acknowledged send proves the store's brokers were used, since the environment names a
  // different address.
  EXPECT_EQ((*p)->Send({Topic("ReportingEvents"), std::nullopt, "from the store's brokers"}),
            nullptr);
  EXPECT_EQ((*p)->Close(), nullptr);
}

}  // namespace
}  // namespace mq
