#pragma once
// A bare librdkafka producer with the service's producer settings, for the
// floors of the benchmarks that publish: each Send waits for its own
// delivery report, as the service's sends do.

#include <librdkafka/rdkafka.h>

#include <string>
#include <thread>

namespace mockcluster {

class BareProducer {
 public:
  // Shared by several threads (as the service shares its one producer):
  // a thread of its own polls and wakes the sender. Not shared: the sender
  // polls the client itself.
  BareProducer(const std::string& brokers, bool shared);
  ~BareProducer();
  BareProducer(const BareProducer&) = delete;
  BareProducer& operator=(const BareProducer&) = delete;

  // Why the client could not be made or set up; empty when it was.
  const std::string& error() const { return error_; }

  // True once the message is delivered.
  bool Send(const std::string& topic, const std::string& value);

 private:
  rd_kafka_t* rk_ = nullptr;
  std::string error_;
  std::jthread poller_;
};

}  // namespace mockcluster
