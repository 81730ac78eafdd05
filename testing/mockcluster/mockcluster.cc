/*
 * Wraps librdkafka's mock cluster for tests. A producer handle, never used to publish here, hosts
 * the three brokers; tests connect through Bootstraps or ProducerOptions, cause faults, and check
 * with ReadBack what was stored.
 */
#include "testing/mockcluster/mockcluster.h"

#include <librdkafka/rdkafkacpp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace mockcluster {

MockCluster::MockCluster() {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk_ == nullptr) throw std::runtime_error(std::string("mockcluster: ") + err);
  mc_ = rd_kafka_mock_cluster_new(rk_, 3);
  if (mc_ == nullptr) {
    // The destructor does not run when a constructor throws, so the handle is freed here.
    rd_kafka_destroy(rk_);
    throw std::runtime_error("mockcluster: no mock cluster");
  }
}

MockCluster::~MockCluster() {
  // The cluster lives on rk_, so it goes first.
  rd_kafka_mock_cluster_destroy(mc_);
  rd_kafka_destroy(rk_);
}

std::string MockCluster::Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc_); }

void MockCluster::CreateTopic(const std::string& topic) {
  // One partition with one replica, so ReadBack finds every message in partition 0.
  rd_kafka_mock_topic_create(mc_, topic.c_str(), 1, 1);
}

void MockCluster::PushProduceError(rd_kafka_resp_err_t e) {
  rd_kafka_mock_push_request_errors(mc_, 0 /* Produce */, 1, e);
}

void MockCluster::SetAllDown(bool down) {
  // Broker ids run from 1 to the count given to the constructor; change both together.
  for (int32_t id = 1; id <= 3; ++id) {
    if (down) {
      rd_kafka_mock_broker_set_down(mc_, id);
    } else {
      rd_kafka_mock_broker_set_up(mc_, id);
    }
  }
}

std::vector<MockCluster::Read> MockCluster::ReadBack(const std::string& topic, std::size_t n,
                                                     std::chrono::seconds wait) const {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", Bootstraps(), err);
  conf->set("group.id", "mockcluster", err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) throw std::runtime_error("mockcluster: no consumer: " + err);
  // Partition 0 from offset 0. parts only borrows this pointer, so tp must outlive its use.
  std::unique_ptr<RdKafka::TopicPartition> tp(RdKafka::TopicPartition::create(topic, 0, 0));
  std::vector<RdKafka::TopicPartition*> parts = {tp.get()};
  c->assign(parts);
  std::vector<Read> out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(c->consume(200));
    // A poll that times out after 200 ms also lands here, and the loop tries again until the
    // deadline.
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    Read r;
    // A null key or payload leaves the optional empty, which tells it apart from an empty string.
    if (m->key()) r.key = *m->key();
    if (m->payload()) r.value = std::string(static_cast<const char*>(m->payload()), m->len());
    out.push_back(std::move(r));
  }
  c->close();
  return out;
}

mq::Options MockCluster::ProducerOptions() const {
  std::string brokers = Bootstraps();
  mq::Options o;
  // brokers is captured by value, so the lookup does not depend on this object or on the local
  // variable.
  o.params = [brokers](std::string_view name) -> wyrerr::Result<std::string> {
    if (name == "kafkauri") return brokers;
    if (name == "kafkasecuremode") return std::string("no");
    return wyrerr::Plain("mockcluster: no parameter " + std::string(name));
  };
  // Returns at once, so a caller that pauses through it loses no time.
  o.pause = [](std::chrono::milliseconds) {};
  o.attempt_pause = std::chrono::milliseconds(7);
  o.metadata_retries = 1;
  o.metadata_backoff = std::chrono::milliseconds(300);
  o.send_timeout = std::chrono::milliseconds(1500);
  o.close_timeout = std::chrono::milliseconds(500);
  return o;
}

}  // namespace mockcluster
