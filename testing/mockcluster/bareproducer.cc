/*
 * Publishes one message at a time through librdkafka and waits for its delivery report. Send
 * passes the address of a local flag with the message; the report callback sets it, run either by
 * the poller thread or by Send's own polling.
 */
#include "testing/mockcluster/bareproducer.h"

#include <atomic>

#include "shared/mq/mq.h"

namespace mockcluster {

BareProducer::BareProducer(const std::string& brokers, bool shared) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  mq::BrokerConfig cfg{brokers, false};
  for (const auto& [k, v] : mq::ProducerProperties(cfg, nullptr)) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      // Construction goes on after a refused setting, so error() can be set although a client
      // exists.
      error_ = err;
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    auto* done = static_cast<std::atomic<int>*>(m->_private);
    // 0 means still waiting, 1 delivered, 2 failed.
    done->store(m->err == RD_KAFKA_RESP_ERR_NO_ERROR ? 1 : 2);
    done->notify_one();
  });
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk_ == nullptr) {
    error_ = err;
    return;
  }
  if (shared) {
    poller_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) rd_kafka_poll(rk_, 50);
    });
  }
}

BareProducer::~BareProducer() {
  // The poller uses rk_, so it must have ended before the client is destroyed.
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
  if (rk_ != nullptr) {
    rd_kafka_flush(rk_, 2000);
    rd_kafka_destroy(rk_);
  }
}

bool BareProducer::Send(const std::string& topic, const std::string& value) {
  if (rk_ == nullptr) return false;
  std::atomic<int> done{0};
  rd_kafka_resp_err_t e = rd_kafka_producev(
      rk_, RD_KAFKA_V_TOPIC(topic.c_str()),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&done), RD_KAFKA_V_END);
  // A message refused here gets no report, so waiting would never end.
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return false;
  if (poller_.joinable()) {
    done.wait(0);
  } else {
    while (done.load() == 0) rd_kafka_poll(rk_, 1);
  }
  return done.load() == 1;
}

}  // namespace mockcluster
