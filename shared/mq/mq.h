#pragma once
// The message-queue producer: finds the brokers and the TLS switch (store
// first, environment as the fall-back), builds the TLS settings from the
// service's certificate files and sends one message at a time, waiting for
// the broker's acknowledgement.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/tlscipher/certfiles.h"
#include "shared/wyrerr/wyrerr.h"

namespace mq {

// Reads one named configuration parameter.
using ParamSource = std::function<wyrerr::Result<std::string>(std::string_view name)>;
using Pause = std::function<void(std::chrono::milliseconds)>;

// What a creation and its producer may be told; the defaults are the
// service's. Tests shorten the waits and inject the sources.
struct Options {
  ParamSource params;  // nullptr: the configuration store
  Pause pause;         // nullptr: sleep
  // Creation attempts, each followed by a pause when it fails, the last
  // included.
  int attempts = 3;
  std::chrono::milliseconds attempt_pause{3000};
  // Each attempt asks the cluster for its metadata: one request and up to
  // `metadata_retries` more, each waiting at most `metadata_backoff`, spaced
  // that far apart.
  int metadata_retries = 5;
  std::chrono::milliseconds metadata_backoff{2000};
  // The longest a Send waits for its delivery report.
  std::chrono::milliseconds send_timeout{30000};
  // How long Close waits for messages still in flight.
  std::chrono::milliseconds close_timeout{10000};
  // Certificate files: the relative names are taken against `work_dir`
  // ("" = the working directory), the absolute ones below `fallback_dir`.
  std::string work_dir;
  std::string fallback_dir = std::string(tlscipher::kDefaultCertDir);
};

// A failure reported by the Kafka client: its error code and its text.
class KafkaError final : public wyrerr::ErrorBase {
 public:
  KafkaError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  int Code() const { return code_; }  // an RdKafka::ErrorCode

 private:
  int code_;
  std::string text_;
};
const KafkaError* AsKafkaError(const wyrerr::Err& err);

// ---- settings ----

struct BrokerConfig {
  std::string brokers;  // comma-separated, as configured
  bool tls = true;
};

// "kafkauri"/"kafkasecuremode" from the store, else KAFKA_URI and
// KAFKA_SECURE_MODE.
wyrerr::Result<BrokerConfig> getConfig(const Options& opts = {});

struct TLSSettings {
  std::string ca_pem;    // the CA file's parseable certificates only
  std::string cert_pem;  // the client certificate file as read
  std::string key_pem;   // the client key file as read
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  bool verify_peer = true;
};

// The TLS settings from the three certificate files.
wyrerr::Result<TLSSettings> initTLS(const Options& opts = {});

// The broker list split at every ",", entries untrimmed.
std::vector<std::string> SplitBrokers(std::string_view list);

// The client properties a creation applies, in order; `tls` is null when
// TLS is off.
std::vector<std::pair<std::string, std::string>> ProducerProperties(const BrokerConfig& cfg,
                                                                    const TLSSettings* tls,
                                                                    const Options& opts = {});

// ---- producer ----

// A topic name. Explicit, so that a key or value text never passes for one.
class Topic {
 public:
  explicit Topic(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  bool operator==(const Topic&) const = default;

 private:
  std::string name_;
};

// One message. An absent key or value is left out of the message; an empty
// one is sent empty.
struct Message {
  Topic topic;
  std::optional<std::string> key;
  std::optional<std::string> value;
  bool operator==(const Message&) const = default;
};

class Producer {
 public:
  class Handle;
  explicit Producer(std::shared_ptr<Handle> handle);
  ~Producer();  // closes
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Publishes one message and waits for its delivery report. The broker's
  // error is returned as it came; nothing is sent again. After Close: the
  // plain error "Kafka producer is nil". A report that has not come within
  // 20 ms makes the rest a wait on a peer (peerturn::Await); when that is
  // refused, a plain error at once (the message may still be delivered).
  wyrerr::Err Send(const Message& msg);
  // Waits a bounded time for messages in flight, drops the rest (their
  // senders get the error) and releases the client. An error tells how many
  // were not delivered; a second call does nothing.
  wyrerr::Err Close();

 private:
  std::shared_ptr<Handle> Current();

  std::mutex mu_;
  std::shared_ptr<Handle> handle_;
};

// Creates a producer: settings, TLS, then up to `attempts` tries to create
// the client and reach the cluster.
wyrerr::Result<std::shared_ptr<Producer>> NewProducer(const Options& opts = {});

// A producer made once, on first use, under a guard. A failed creation is
// returned and leaves no producer, so the next use tries again. After Close
// no new producer is made: later sends get "Kafka producer is nil".
class LazyProducer {
 public:
  explicit LazyProducer(Options opts = {});

  // The producer, created when there is none; the creation error otherwise.
  wyrerr::Result<std::shared_ptr<Producer>> Get();
  // Get, then Send; a creation error is returned unchanged.
  wyrerr::Err Send(const Message& msg);
  // Closes the producer when one was made; its result is returned.
  wyrerr::Err Close();

 private:
  const Options opts_;
  std::mutex create_mu_;  // one creation at a time
  std::mutex mu_;         // guards the two fields below, never held across I/O
  std::shared_ptr<Producer> producer_;
  bool closed_ = false;
};

}  // namespace mq
