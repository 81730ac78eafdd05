/*
 * Checks the Kafka brokers of the test environment: one test reads the cluster's metadata, the
 * other produces a message and reads that same message back. Both build their configuration with
 * MakeConf. The delivery report links the two halves of the round trip: its callback stores the
 * partition and offset the broker assigned, and the consumer is then pointed at exactly that
 * position. The producer must therefore be flushed before the consumer is set up.
 */
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/testenv/testenv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void; a failed set is
// recorded and the configuration is still returned.
std::unique_ptr<RdKafka::Conf> MakeConf(const testenv::Env& e) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  EXPECT_EQ(conf->set("bootstrap.servers", e.KafkaBootstrap(), err), RdKafka::Conf::CONF_OK) << err;
  return conf;
}

// Keeps the delivery report of the one message the test produces.
class DeliveryReport : public RdKafka::DeliveryReportCb {
 public:
  // librdkafka calls this from within the producer's poll or flush, on the calling thread, so the
  // fields need no lock.
  void dr_cb(RdKafka::Message& message) override {
    err = message.err();
    partition = message.partition();
    offset = message.offset();
    done = true;
  }
  // Tells a report of success from no report at all, since err starts as ERR_NO_ERROR.
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  int32_t partition = -1;
  int64_t offset = -1;
};

TEST(KafkaSelftest, TopicsExist) {
  WYR_REQUIRE_SERVICES();
  auto conf = MakeConf(*testenv::Get());
  std::string err;
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  ASSERT_TRUE(producer) << err;
  RdKafka::Metadata* raw = nullptr;
  // true with a null topic asks for the whole cluster's topics, waiting up to 10 seconds. The
  // caller owns the result, hence the unique_ptr below.
  ASSERT_EQ(producer->metadata(true, nullptr, &raw, 10000), RdKafka::ERR_NO_ERROR);
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  EXPECT_EQ(metadata->brokers()->size(), 3u);
  std::set<std::string> topics;
  for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
    // Metadata can list a topic together with an error, so a topic counts only when it has no
    // error and at least one partition.
    if (t->err() == RdKafka::ERR_NO_ERROR && !t->partitions()->empty()) topics.insert(t->topic());
  }
  for (const char* want : {"ReportingEvents", "CloudAccounts", "EncryptionPolicy"}) {
    EXPECT_TRUE(topics.count(want)) << want;
  }
}

TEST(KafkaSelftest, ProducedMessageComesBack) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  const std::string topic = "ReportingEvents";
  // The clock count makes the payload differ between runs, so an older message is unlikely to pass
  // for this one.
  const std::string payload =
      "{\"selftest\":" + std::to_string(Clock::now().time_since_epoch().count()) + "}";
  const std::string key = "selftest-key";

  DeliveryReport report;
  std::string err;
  auto pconf = MakeConf(e);
  // The configuration takes a pointer, so report has to outlive the producer; it is declared first
  // and thus destroyed last.
  ASSERT_EQ(pconf->set("dr_cb", &report, err), RdKafka::Conf::CONF_OK) << err;
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(pconf.get(), err));
  ASSERT_TRUE(producer) << err;

  RdKafka::Headers* headers = RdKafka::Headers::create();
  headers->add("origin", "selftest");
  // All ten arguments: with nine, the call binds to the opaque-pointer
  // overload and the headers are silently dropped.
  RdKafka::ErrorCode rc =
      producer->produce(topic, 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(payload.data()),
                        payload.size(), key.data(), key.size(), 0, headers, nullptr);
  if (rc != RdKafka::ERR_NO_ERROR) delete headers;  // owned by librdkafka on success
  ASSERT_EQ(rc, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(rc);
  // produce only queues the message. flush waits up to 10 seconds for delivery and runs dr_cb, so
  // report can be read after it.
  ASSERT_EQ(producer->flush(10000), RdKafka::ERR_NO_ERROR);
  ASSERT_TRUE(report.done);
  ASSERT_EQ(report.err, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(report.err);

  // assign() instead of a group subscription: no group join to wait for.
  auto cconf = MakeConf(e);
  // KafkaConsumer::create insists on a group.id even though no group is joined.
  ASSERT_EQ(cconf->set("group.id", "wyr-selftest", err), RdKafka::Conf::CONF_OK) << err;
  ASSERT_EQ(cconf->set("enable.auto.commit", "false", err), RdKafka::Conf::CONF_OK) << err;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(cconf.get(), err));
  ASSERT_TRUE(consumer) << err;
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(topic, report.partition, report.offset));
  std::vector<RdKafka::TopicPartition*> assignment = {tp.get()};
  ASSERT_EQ(consumer->assign(assignment), RdKafka::ERR_NO_ERROR);

  const auto deadline = Clock::now() + std::chrono::seconds(15);
  bool seen = false;
  while (!seen && Clock::now() < deadline) {
    // consume returns a message object on a timeout too, with the reason in err(). The short 200
    // ms wait lets the loop check its deadline.
    std::unique_ptr<RdKafka::Message> m(consumer->consume(200));
    if (m->err() == RdKafka::ERR__TIMED_OUT || m->err() == RdKafka::ERR__PARTITION_EOF) continue;
    ASSERT_EQ(m->err(), RdKafka::ERR_NO_ERROR) << m->errstr();
    if (m->offset() != report.offset) continue;
    seen = true;
    // Built with an explicit length, because a Kafka payload has no terminating NUL.
    EXPECT_EQ(std::string(static_cast<const char*>(m->payload()), m->len()), payload);
    ASSERT_NE(m->key(), nullptr);
    EXPECT_EQ(*m->key(), key);
    // The headers belong to the message, so got is valid only while m lives.
    RdKafka::Headers* got = m->headers();
    ASSERT_NE(got, nullptr) << "headers were lost";
    RdKafka::Headers::Header h = got->get_last("origin");
    EXPECT_EQ(h.err(), RdKafka::ERR_NO_ERROR);
    ASSERT_NE(h.value(), nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(h.value()), h.value_size()), "selftest");
  }
  EXPECT_TRUE(seen) << "message at offset " << report.offset << " did not come back";
  consumer->close();
}

}  // namespace
