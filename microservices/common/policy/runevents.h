#pragma once
// Run events: the JSON text of a run-history row, with no key, on
// "ReportingEvents", through the engine's one producer, made on the first
// event and kept for the engine's life. A creation that fails leaves no
// producer, so the next event tries again.

#include <string_view>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/mq/mq.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

inline constexpr char kReportingEventsTopic[] = "ReportingEvents";

// The producer's settings (default: the configuration store's); a
// producer made before is dropped, the next event makes a new one.
void SetRunEventOptions(Engine& e, mq::Options options);

struct RunEventResult {
  enum class Stage { kSent, kCreate, kSend };
  Stage stage = Stage::kSent;
  wyrerr::Err err;  // the producer's creation or send failure
};
RunEventResult PublishRunEvent(Engine& e, const qalmsg::DbRunHistory& row);

// Reads the run again and publishes it; each failure is only logged, with
// the stop event's texts. `emptyOnReadFailure`: a failed read still
// publishes, with the empty row.
void RepublishRun(Engine& e, qalmsg::RunIDT run, bool emptyOnReadFailure);

}  // namespace policy
