/*
 * Sends run-history rows as JSON through a producer held in the engine's RunState and shared by
 * its events. The producerMu lock covers only the options and the shared pointer; connecting,
 * sending and closing happen outside it, so a slow queue does not hold up others at the lock.
 * RepublishRun reads a row, passes it to PublishRunEvent and picks the log text by the stage that
 * failed.
 */
#include "microservices/common/policy/runevents.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/policy/internal/runstate.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"

namespace policy {

namespace internal {

RunState::RunState(const wyrtime::Clock& c) : clock(c) { wyrsql::SetRunClock(&clock); }

// A later RunState may have installed its own clock; comparing addresses leaves that one in place
// and removes only this object's.
RunState::~RunState() {
  if (&wyrsql::RunClock() == &clock) wyrsql::SetRunClock(nullptr);
}

}  // namespace internal

void SetRunEventOptions(Engine& e, mq::Options options) {
  internal::RunState& s = e.runState();
  std::shared_ptr<mq::LazyProducer> old;
  {
    std::lock_guard g(s.producerMu);
    // Options and producer change under one lock, so an event cannot make a producer from the old
    // options after the old one is taken out.
    s.producerOptions = std::move(options);
    old = std::exchange(s.producer, nullptr);
  }
  // An event in flight on it still finishes: it holds its own reference.
  if (old != nullptr) (void)old->Close();
}

RunEventResult PublishRunEvent(Engine& e, const qalmsg::DbRunHistory& row) {
  internal::RunState& s = e.runState();
  std::shared_ptr<mq::LazyProducer> lazy;
  {
    std::lock_guard g(s.producerMu);
    if (s.producer == nullptr) s.producer = std::make_shared<mq::LazyProducer>(s.producerOptions);
    lazy = s.producer;
  }
  auto producer = lazy->Get();
  if (!producer.ok()) return {RunEventResult::Stage::kCreate, producer.err()};
  // A row always encodes: numbers, texts and times.
  mq::Message msg{mq::Topic(kReportingEventsTopic), std::nullopt, jsoncodec::Encode(row)};
  if (wyrerr::Err err = (*producer)->Send(msg)) return {RunEventResult::Stage::kSend, err};
  return {};
}

void RepublishRun(Engine& e, qalmsg::RunIDT run, bool emptyOnReadFailure) {
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), run);
  if (!row.ok()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpRead, row.err()}.Warnf(
        "%s, request: %v", "Error getting run info from db", row.err());
    if (!emptyOnReadFailure) return;
  }
  // After a failed read this is reached only with `emptyOnReadFailure` set.
  const qalmsg::DbRunHistory sent = row.ok() ? *row : qalmsg::DbRunHistory{};
  RunEventResult r = PublishRunEvent(e, sent);
  qlog::LogFields log{qlog::kModPolicy, qlog::kOpRead, r.err};
  switch (r.stage) {
    case RunEventResult::Stage::kSent:
      return;
    case RunEventResult::Stage::kCreate:
      log.Errorf("%s, : %v", "Error initializing message queue sync producer for job stop event ",
                 r.err);
      return;
    case RunEventResult::Stage::kSend:
      log.Errorf("%s, : %v", "Error sending message to message queue for job stop event", r.err);
      return;
  }
}

}  // namespace policy
