#pragma once
// An in-process Kafka cluster of three brokers (librdkafka's mock cluster)
// for the tests of the producers and of what they publish: topics, produce
// errors, brokers down and up, and the messages read back.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "shared/mq/mq.h"

namespace mockcluster {

class MockCluster {
 public:
  MockCluster();
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  std::string Bootstraps() const;
  void CreateTopic(const std::string& topic);
  // The next produce request is answered with `e`.
  void PushProduceError(rd_kafka_resp_err_t e);
  void SetAllDown(bool down);

  struct Read {
    std::optional<std::string> key, value;
  };
  // Up to `n` messages from the start of partition 0, read with assign():
  // no group join. Waits for all `n` only as long as `wait` allows.
  std::vector<Read> ReadBack(const std::string& topic, std::size_t n,
                             std::chrono::seconds wait = std::chrono::seconds(15)) const;

  // Producer options for this cluster without TLS and with short waits:
  // the store is not read, nothing sleeps for long.
  mq::Options ProducerOptions() const;

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

}  // namespace mockcluster
