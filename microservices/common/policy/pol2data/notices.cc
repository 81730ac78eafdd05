/*
 * Sends the notices to the message queue through one producer shared by the whole process. Each
 * public notice builds its value and hands it to Notify, which gets the producer and sends, and
 * turns either failure into a logged internal error. The holder of the producer is made on first
 * use under a mutex, and the tests can swap it for a fresh one.
 */
#include "microservices/common/policy/pol2data/notices.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "microservices/common/qalmsg/cloudaccounts.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"

namespace pol2data {
namespace {

const qlog::LogFields kLog{qlog::kModPolicy, qlog::kOpRead, nullptr};

std::mutex g_mu;
std::shared_ptr<mq::LazyProducer> g_notices;  // guarded by g_mu

// The lock covers the pointer only. Callers get their own share, so creating the producer and
// sending happen outside g_mu.
std::shared_ptr<mq::LazyProducer> Notices() {
  std::lock_guard lock(g_mu);
  if (g_notices == nullptr) g_notices = std::make_shared<mq::LazyProducer>();
  return g_notices;
}

wyrerr::Err Failed(const char* msg, const wyrerr::Err& cause) {
  qlog::LogFields{kLog.module, kLog.operation, cause}.Errorf("%s, : %v", msg, cause);
  // The cause goes into the log and is also wrapped in the error, so callers can still reach it.
  return wyrerr::New(wyrerr::ErrInternalError, msg, cause);
}

// Gets the producer, then sends: a creation failure and a send failure
// each carry their own message.
wyrerr::Err Notify(const char* topic, std::optional<std::string> value, const char* createMsg,
                   const char* sendMsg) {
  auto producer = Notices()->Get();
  if (!producer.ok()) return Failed(createMsg, producer.err());
  if (wyrerr::Err err = (*producer)->Send({mq::Topic(topic), std::nullopt, std::move(value)})) {
    return Failed(sendMsg, err);
  }
  return nullptr;
}

}  // namespace

wyrerr::Err AddModifyCloudAccount(bool isAdd, qalmsg::CloudAccountIDT clAcID,
                                  qalmsg::TierIDT tierID) {
  // A record of a flag and two numbers always encodes.
  std::string value = jsoncodec::Encode(
      qalmsg::AddModifyCloudAccountRequest{.IsAdd = isAdd, .ClAcID = clAcID, .TierID = tierID});
  return Notify(kCloudAccountsTopic, std::move(value),
                "Error initializing message queue sync producer",
                "Error sending message to message queue");
}

wyrerr::Err UpdateEncryptionPolToDS() {
  return Notify(kEncryptionPolicyTopic, std::string(),
                "Error initializing message queue sync producer, Update Encryption Policy",
                "Error sending message to message queue, Update Encryption Policy");
}

// Makes the holder when there is none yet, so that a Close before the first notice leaves a closed
// holder behind for later notices to find.
void Close() { (void)Notices()->Close(); }

void SetProducerOptionsForTest(mq::Options options) {
  auto fresh = std::make_shared<mq::LazyProducer>(std::move(options));
  std::shared_ptr<mq::LazyProducer> old;
  {
    std::lock_guard lock(g_mu);
    // Swapped under the lock but closed after it, so notices on other threads don't wait for the
    // old producer to close.
    old = std::exchange(g_notices, std::move(fresh));
  }
  if (old != nullptr) (void)old->Close();
}

}  // namespace pol2data
