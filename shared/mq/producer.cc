#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <thread>

#include "shared/mq/mq.h"
#include "shared/peerturn/peerturn.h"
#include "shared/qlog/qlog.h"
#include "shared/tlscipher/tlscipher.h"

namespace mq {
namespace {

const qlog::LogFields kLog{qlog::kModMessageQueue, qlog::kOpInit, nullptr};

using Clock = std::chrono::steady_clock;
using Properties = std::vector<std::pair<std::string, std::string>>;

int Ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

// A delivery report later than this makes the send a wait on a peer
// (peerturn): a broker that answers at once costs its sender nothing more,
// one that stalls no longer holds the caller's place among the quick ones.
constexpr std::chrono::milliseconds kLongWait{20};

void DoPause(const Options& opts, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  if (opts.pause) {
    opts.pause(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

wyrerr::Err Kafka(RdKafka::ErrorCode code, std::string text) {
  return std::make_shared<const KafkaError>(static_cast<int>(code), std::move(text));
}

// The outcome of one message, shared by its sender and the delivery report;
// the report owns one reference so that a sender that stopped waiting
// leaves nothing dangling.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool serve = false;  // handed the client's reports to serve, under mu
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string text;
  int32_t partition = -1;
  int64_t offset = -1;
};

class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    std::unique_ptr<std::shared_ptr<Delivery>> owner(
        static_cast<std::shared_ptr<Delivery>*>(m.msg_opaque()));
    if (!owner) return;
    Delivery& d = **owner;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      d.err = m.err();
      d.text = m.errstr();
      d.partition = m.partition();
      d.offset = m.offset();
      d.done.store(true);
    }
    d.cv.notify_all();
  }
};

DeliveryReports g_reports;

// Keeps the client's last error so that a failed probe can say why (a
// refused connection, a failed handshake) instead of only "timed out".
class LastError final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    if (e.type() != RdKafka::Event::EVENT_ERROR) return;
    std::lock_guard<std::mutex> lock(mu_);
    text_ = e.str();
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

std::string_view VersionName(uint16_t v) {
  switch (v) {
    case tlscipher::kTLS10:
      return "TLS10";
    case tlscipher::kTLS11:
      return "TLS11";
    case tlscipher::kTLS12:
      return "TLS12";
    case tlscipher::kTLS13:
      return "TLS13";
  }
  return "unknown";
}

}  // namespace

const KafkaError* AsKafkaError(const wyrerr::Err& err) {
  return dynamic_cast<const KafkaError*>(err.get());
}

Properties ProducerProperties(const BrokerConfig& cfg, const TLSSettings* tls,
                              const Options& opts) {
  Properties p = {
      {"bootstrap.servers", Join(SplitBrokers(cfg.brokers))},
      {"client.id", "QORSyncProducer"},
      {"delivery.report.only.error", "false"},
      {"message.max.bytes", "32000012"},
      // A failed message goes back to its sender and is never sent again.
      {"message.send.max.retries", "0"},
      // One message at a time: waiting to batch would only add latency.
      {"linger.ms", "0"},
      {"message.timeout.ms", std::to_string(opts.send_timeout.count())},
  };
  if (tls == nullptr) {
    p.emplace_back("security.protocol", "plaintext");
    return p;
  }
  // The client has no setting for a protocol version range: OpenSSL 3's
  // security level already refuses anything below TLS 1.2.
  p.emplace_back("security.protocol", "ssl");
  p.emplace_back("ssl.ca.pem", tls->ca_pem);
  p.emplace_back("ssl.certificate.pem", tls->cert_pem);
  p.emplace_back("ssl.key.pem", tls->key_pem);
  p.emplace_back("enable.ssl.certificate.verification", tls->verify_peer ? "true" : "false");
  return p;
}

// The client and its callbacks' state; the client goes before the callbacks
// it calls. The client's reports are served by the senders themselves: one
// waiting sender at a time polls, so that a lone sender takes its own report
// without a hand-over between threads.
class Producer::Handle {
 public:
  Handle(Options opts, std::unique_ptr<LastError> errors, std::unique_ptr<RdKafka::Producer> p)
      : opts_(std::move(opts)), errors_(std::move(errors)), client_(std::move(p)) {}

  ~Handle() {
    if (client_->outq_len() > 0) {
      client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      client_->poll(0);  // frees the purged messages' reports
    }
  }

  // Asks the cluster for its metadata until it answers or the retries run out.
  wyrerr::Err Probe() {
    for (int i = 0;; ++i) {
      const auto start = Clock::now();
      RdKafka::Metadata* md = nullptr;
      RdKafka::ErrorCode rc = client_->metadata(false, nullptr, &md, Ms(opts_.metadata_backoff));
      delete md;
      if (rc == RdKafka::ERR_NO_ERROR) return nullptr;
      client_->poll(0);  // takes in the error events that say why
      if (i >= opts_.metadata_retries) {
        std::string text = RdKafka::err2str(rc);
        std::string last = errors_->Get();
        if (!last.empty()) text += " (" + last + ")";
        return Kafka(rc, std::move(text));
      }
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      DoPause(opts_, opts_.metadata_backoff - spent);
    }
  }

  wyrerr::Err Send(const Message& msg) {
    const std::optional<std::string>& key = msg.key;
    const std::optional<std::string>& value = msg.value;
    // A non-null pointer with length 0 is an empty field; null leaves it out.
    static char empty = 0;
    void* payload = nullptr;
    if (value) payload = value->empty() ? &empty : const_cast<char*>(value->data());
    const void* key_ptr = nullptr;
    if (key) key_ptr = key->empty() ? &empty : key->data();

    auto d = std::make_shared<Delivery>();
    auto* opaque = new std::shared_ptr<Delivery>(d);
    // Nine arguments: the overload with the opaque pointer and no headers.
    RdKafka::ErrorCode rc = client_->produce(
        msg.topic.name(), RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY, payload,
        value ? value->size() : 0, key_ptr, key ? key->size() : 0, 0, static_cast<void*>(opaque));
    if (rc != RdKafka::ERR_NO_ERROR) {
      delete opaque;
      return Kafka(rc, RdKafka::err2str(rc));
    }
    // The client reports every message within its message time-out; the
    // margin only guards against a report that never comes.
    const auto start = Clock::now();
    const auto last = start + opts_.send_timeout + std::chrono::seconds(5);
    if (!Wait(*d, std::min(last, start + kLongWait))) {
      if (!peerturn::Await()) {
        return wyrerr::Plain("the delivery report was not waited for: no turn to wait on a peer");
      }
      if (!Wait(*d, last)) {
        return Kafka(RdKafka::ERR__MSG_TIMED_OUT, RdKafka::err2str(RdKafka::ERR__MSG_TIMED_OUT));
      }
    }
    std::lock_guard<std::mutex> lock(d->mu);
    if (d->err != RdKafka::ERR_NO_ERROR) return Kafka(d->err, d->text);
    kLog.Debugf("Successfully sent message in topic %v, partition %v, offset: %v\n",
                msg.topic.name(), d->partition, d->offset);
    return nullptr;
  }

  // Until `d` is reported or `until`: serves the client's reports while no
  // other sender does, else sleeps until its report comes or the serving
  // sender hands the reports over to it on leaving. True when reported.
  bool Wait(Delivery& d, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(serve_mu_);
    if (serving_) {
      auto place = waiting_.insert(waiting_.end(), &d);
      lock.unlock();
      {
        std::unique_lock<std::mutex> own(d.mu);
        d.cv.wait_until(own, until, [&] { return d.done.load() || d.serve; });
      }
      lock.lock();
      // A hand-over is made under serve_mu_: from here d.serve holds still.
      bool handed;
      {
        std::lock_guard<std::mutex> own(d.mu);
        handed = std::exchange(d.serve, false);
      }
      if (!handed) {
        waiting_.erase(place);
        return d.done.load();
      }
    } else {
      serving_ = true;
    }
    lock.unlock();
    while (!d.done.load()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      // Returns once it has served a report (or an event), or after `left`.
      client_->poll(static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
    }
    lock.lock();
    if (waiting_.empty()) {
      serving_ = false;
    } else {
      Delivery* next = waiting_.front();
      waiting_.pop_front();
      std::lock_guard<std::mutex> own(next->mu);
      next->serve = true;
      next->cv.notify_all();
    }
    return d.done.load();
  }

  // Flushes within the close time-out and drops what is left, whose senders
  // then get the purge error.
  wyrerr::Err Shutdown() {
    client_->flush(Ms(opts_.close_timeout));
    int left = client_->outq_len();
    if (left == 0) return nullptr;
    client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    kLog.Errorf("Kafka producer closed with %d message(s) not delivered\n", left);
    return Kafka(RdKafka::ERR__TIMED_OUT,
                 std::to_string(left) + " message(s) not delivered before the producer closed");
  }

 private:
  const Options opts_;
  std::unique_ptr<LastError> errors_;
  std::unique_ptr<RdKafka::Producer> client_;
  std::mutex serve_mu_;           // guards the two below
  bool serving_ = false;          // a sender polls the client
  std::list<Delivery*> waiting_;  // the other senders, first come first
};

namespace {

// One creation attempt: the client, then the probe.
wyrerr::Result<std::shared_ptr<Producer::Handle>> Attempt(const Properties& props,
                                                          const Options& opts) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  auto errors = std::make_unique<LastError>();
  std::string err;
  for (const auto& [name, value] : props) {
    if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) {
      // The value may be a key: only the name goes into the error.
      return Kafka(RdKafka::ERR__INVALID_ARG, "setting " + name + ": " + err);
    }
  }
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&g_reports), err) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", static_cast<RdKafka::EventCb*>(errors.get()), err) !=
          RdKafka::Conf::CONF_OK) {
    return Kafka(RdKafka::ERR__INVALID_ARG, err);
  }
  std::unique_ptr<RdKafka::Producer> client(RdKafka::Producer::create(conf.get(), err));
  if (!client) return Kafka(RdKafka::ERR__INVALID_ARG, err);
  auto h = std::make_shared<Producer::Handle>(opts, std::move(errors), std::move(client));
  if (wyrerr::Err probe = h->Probe()) return probe;
  return h;
}

}  // namespace

Producer::Producer(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

// A destructor has no caller to tell; Close logs undelivered messages.
Producer::~Producer() { (void)Close(); }

std::shared_ptr<Producer::Handle> Producer::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return handle_;
}

wyrerr::Err Producer::Send(const Message& msg) {
  const std::string& topic = msg.topic.name();
  if (topic.empty()) {
    kLog.Errorf("Invalid topic details\n");
    return wyrerr::New(wyrerr::ErrInvalidInput, "Invalid topic details");
  }
  // A copy of the handle keeps the client alive through a concurrent Close.
  std::shared_ptr<Handle> h = Current();
  if (!h) {
    kLog.Errorf("Error while sending the message to topic since producer is nil %v\n", topic);
    return wyrerr::Plain("Kafka producer is nil");
  }
  wyrerr::Err err = h->Send(msg);
  if (err) kLog.Errorf("Error while sending the message to topic %v, %v\n", topic, err);
  return err;
}

wyrerr::Err Producer::Close() {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = std::move(handle_);
  }
  if (!h) return nullptr;
  return h->Shutdown();
}

wyrerr::Result<std::shared_ptr<Producer>> NewProducer(const Options& opts) {
  wyrerr::Result<BrokerConfig> cfg = getConfig(opts);
  if (!cfg.ok()) {
    kLog.Errorf("Error while getting configured Kafka details, %v\n", cfg.err());
    return cfg.err();
  }
  std::optional<TLSSettings> tls;
  if (cfg->tls) {
    wyrerr::Result<TLSSettings> t = initTLS(opts);
    if (!t.ok()) {
      kLog.Errorf("Error while initializing TLS, %v\n", t.err());
      return t.err();
    }
    tls = std::move(*t);
    if (tls->min_version != tlscipher::kTLS12 || tls->max_version != tlscipher::kTLS13) {
      kLog.Warnf(
          "TLS versions %s to %s of the settings file cannot be applied to the Kafka client, "
          "which offers TLS12 to TLS13\n",
          VersionName(tls->min_version), VersionName(tls->max_version));
    }
  }
  const Properties props = ProducerProperties(*cfg, tls ? &*tls : nullptr, opts);
  wyrerr::Err last;
  for (int i = 0; i < opts.attempts; ++i) {
    wyrerr::Result<std::shared_ptr<Producer::Handle>> h = Attempt(props, opts);
    if (h.ok()) return std::make_shared<Producer>(std::move(*h));
    last = h.err();
    DoPause(opts, opts.attempt_pause);
  }
  kLog.Errorf("Error while initializing kafka sync producer, %v\n", last);
  return last;
}

LazyProducer::LazyProducer(Options opts) : opts_(std::move(opts)) {}

wyrerr::Result<std::shared_ptr<Producer>> LazyProducer::Get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (producer_) return producer_;
  }
  // The guard admits one creation at a time; a caller that waited on it
  // finds the producer the first one made.
  std::lock_guard<std::mutex> guard(create_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (producer_) return producer_;
  }
  wyrerr::Result<std::shared_ptr<Producer>> made = NewProducer(opts_);
  if (!made.ok()) return made.err();
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed = closed_;
    if (!producer_) producer_ = *made;
  }
  // Closed while it was being made: it must not outlive the stop. Nothing
  // was sent through it, so its closing has nothing to report.
  if (closed) (void)(*made)->Close();
  return *made;
}

wyrerr::Err LazyProducer::Send(const Message& msg) {
  wyrerr::Result<std::shared_ptr<Producer>> p = Get();
  if (!p.ok()) return p.err();
  return (*p)->Send(msg);
}

wyrerr::Err LazyProducer::Close() {
  std::shared_ptr<Producer> p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    p = producer_;
    // Later sends find a closed producer instead of making a new one.
    if (!p) producer_ = std::make_shared<Producer>(nullptr);
  }
  return p ? p->Close() : nullptr;
}

}  // namespace mq
