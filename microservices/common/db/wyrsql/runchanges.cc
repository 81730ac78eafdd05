#include "microservices/common/db/wyrsql/runchanges.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/internal/setlist.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::ToDBTime;

namespace {

std::atomic<const wyrtime::Clock*> g_clock{nullptr};

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

wyrtime::Time CutToSecond(const wyrtime::Time& t) {
  return t.Add(-wyrtime::Duration(t.Nanosecond()));
}

// A counter moved by a signed delta. The subtraction is only evaluated
// when it stays above 0, so an unsigned column never goes out of range.
void AddSignedDelta(internal::SetList& set, std::string_view column, std::int64_t delta) {
  if (delta == 0) return;
  const std::string col(column);
  // |delta| without overflow at the lowest value.
  const std::uint64_t magnitude =
      delta > 0 ? static_cast<std::uint64_t>(delta) : static_cast<std::uint64_t>(-(delta + 1)) + 1;
  const std::string fragment =
      delta > 0 ? col + " = " + col + " + ?"
                : col + " = CASE WHEN " + col + " > ? THEN " + col + " - ? ELSE 0 END";
  const sqlclient::Value v(magnitude);
  set.Add(true, fragment, v);
  if (delta < 0) set.AddArg(v);
}

// A change that adds to a counter runs in a transaction of its own: when
// the connection is lost before the answer arrives, the server drops the
// uncommitted change with the connection, so a change reported as failed
// is not counted anyway (only a loss during the commit itself stays open).
// The others are idempotent and go as one statement.
wyrerr::Err ExecRunChange(const SqlDB& db, qalmsg::RunIDT id, const RunModifySQL& q,
                          bool adds = false) {
  if (q.sql.empty()) return nullptr;
  Log(qlog::kOpModify).Debugf("Modify runinfo query: \"%s\"", q.sql);
  wyrerr::Err err;
  // The text takes one of a few shapes (the columns it sets): each is
  // prepared once per connection, not by the server at every report.
  const std::optional<sqlclient::Stmt> kept = db.db().Kept(q.sql);
  if (adds) {
    auto tx = db.db().Begin();
    if (!tx.ok()) {
      err = tx.err();
    } else if (auto r = kept ? tx->ExecStmtArgs(*kept, q.args) : tx->ExecArgs(q.sql, q.args);
               !r.ok()) {
      err = r.err();
    } else {
      err = tx->Commit();
    }
  } else if (auto r = kept ? kept->ExecArgs(q.args) : db.db().ExecArgs(q.sql, q.args); !r.ok()) {
    err = r.err();
  }
  if (err) {
    std::string msg = vfmt::Sprintf("Error updating run history table in WYR, runID: %d", id);
    Log(qlog::kOpModify, err).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, err);
  }
  return nullptr;
}

}  // namespace

void SetRunClock(const wyrtime::Clock* clock) { g_clock.store(clock); }

const wyrtime::Clock& RunClock() {
  const wyrtime::Clock* c = g_clock.load();
  return c != nullptr ? *c : wyrtime::SystemClock();
}

RunModifySQL BuildRunHistoryModify(qalmsg::RunIDT id, const qalmsg::RunHistoryModifyRequestT& req) {
  internal::SetList set;
  set.Add(req.InstanceChangeRequired, "instance = instance + ?", req.Instance);
  set.Add(req.EndTimeChangeRequired, "endtime = ?", ToDBTime(req.EndTime));
  set.Add(req.LastUpdateTimeChangeRequired, "lastupdatedtime = ?", ToDBTime(req.LastUpdateTime));
  set.Add(req.StatusChangeRequired, "status = ?", req.Status);
  set.Add(req.ErrorDetailsChangeRequired, "errordetails = ?", req.ErrorDetails);
  set.Add(req.FilesMigratedChangeRequired, "filesmigrated = filesmigrated + ?", req.FilesMigrated);
  set.Add(req.DataSizeChangeRequired, "datasize = datasize + ?", req.DataSize);
  set.Add(req.FilesDeletedChangeRequired, "filesdeleted = filesdeleted + ?", req.FilesDeleted);
  set.Add(req.DataSizeDeletedChangeRequired, "datasizedeleted = datasizedeleted + ?",
          req.DataSizeDeleted);
  set.Add(req.StopSourceChangeRequired, "stopsource = ?", req.StopSource);
  set.Add(req.EstimatedSpaceChangeRequired, "estimatedspace = ?", req.EstimatedSpace);
  set.Add(req.EstimateForRecallChangeRequired, "estimateforrecall = ?",
          static_cast<std::int32_t>(req.EstimateForRecall));
  RunModifySQL out;
  if (set.empty()) return out;
  out.sql = set.Statement("policy_runhistory");
  out.args = set.TakeArgs(id);
  return out;
}

RunModifySQL BuildMigrationStatsChange(qalmsg::RunIDT id, std::int64_t filesDelta,
                                       std::int64_t dataSizeDelta, const wyrtime::Time& at) {
  internal::SetList set;
  AddSignedDelta(set, "filesmigrated", filesDelta);
  AddSignedDelta(set, "datasize", dataSizeDelta);
  set.Add(true, "lastupdatedtime = ?", ToDBTime(at));
  RunModifySQL out;
  out.sql = set.Statement("policy_runhistory");
  out.args = set.TakeArgs(id);
  return out;
}

wyrerr::Err ModifyInRunHistory(const SqlDB& db, qalmsg::RunIDT id,
                               qalmsg::RunHistoryModifyRequestT req) {
  const bool adds = req.InstanceChangeRequired || req.FilesMigratedChangeRequired ||
                    req.DataSizeChangeRequired || req.FilesDeletedChangeRequired ||
                    req.DataSizeDeletedChangeRequired;
  return ExecRunChange(db, id, BuildRunHistoryModify(id, req), adds);
}

wyrerr::Err AddMigrationStatsInRunHistory(const SqlDB& db, qalmsg::RunIDT id,
                                          std::int64_t filesDelta, std::int64_t dataSizeDelta,
                                          const wyrtime::Time& at) {
  return ExecRunChange(db, id, BuildMigrationStatsChange(id, filesDelta, dataSizeDelta, at),
                       /*adds=*/true);
}

qalmsg::RunHistoryModifyRequestT CompleteJobChange(const wyrtime::Time& end,
                                                   std::uint64_t estimatedSpace,
                                                   std::uint8_t estimateKind) {
  qalmsg::RunHistoryModifyRequestT req;
  const wyrtime::Time at = end.UTC();
  req.StatusChangeRequired = true;
  req.Status = qalmsg::kRunCompleted;
  req.EndTimeChangeRequired = true;
  req.EndTime = at;
  req.LastUpdateTimeChangeRequired = true;
  req.LastUpdateTime = at;
  if (estimatedSpace != 0) {
    req.EstimatedSpaceChangeRequired = true;
    req.EstimatedSpace = estimatedSpace;
  }
  if (estimateKind != 0) {
    req.EstimateForRecallChangeRequired = true;
    req.EstimateForRecall = estimateKind;
  }
  return req;
}

qalmsg::RunHistoryModifyRequestT JobStatusChange(std::string_view status,
                                                 std::string_view errorDetails,
                                                 std::string_view stopSource,
                                                 const wyrtime::Time& at) {
  qalmsg::RunHistoryModifyRequestT req;
  const wyrtime::Time t = at.UTC();
  req.StatusChangeRequired = true;
  req.Status = status;
  req.ErrorDetailsChangeRequired = true;
  req.ErrorDetails = errorDetails;
  req.LastUpdateTimeChangeRequired = true;
  req.LastUpdateTime = t;
  if (status != qalmsg::kRunYetToStart && status != qalmsg::kRunRunning) {
    req.EndTimeChangeRequired = true;
    req.EndTime = t;
  }
  if (!stopSource.empty()) {
    req.StopSourceChangeRequired = true;
    req.StopSource = stopSource;
  }
  return req;
}

qalmsg::RunHistoryModifyRequestT JobFailureChange(std::string_view status,
                                                  std::string_view errorDetails,
                                                  const wyrtime::Time& at) {
  qalmsg::RunHistoryModifyRequestT req;
  req.StatusChangeRequired = true;
  req.Status = status;
  req.ErrorDetailsChangeRequired = true;
  req.ErrorDetails = errorDetails;
  req.LastUpdateTimeChangeRequired = true;
  req.LastUpdateTime = CutToSecond(at).UTC();
  return req;
}

wyrerr::Err CompleteJobInRunHistory(const SqlDB& db, qalmsg::RunIDT id, const wyrtime::Time& end,
                                    std::uint64_t estimatedSpace, std::uint8_t estimateKind) {
  wyrerr::Err err =
      ModifyInRunHistory(db, id, CompleteJobChange(end, estimatedSpace, estimateKind));
  if (err) {
    Log(qlog::kOpModify, err).Errorf("Error changing the status to completed for runID: %d", id);
  }
  return err;
}

wyrerr::Err UpdateJobStatusInRunHistory(const SqlDB& db, qalmsg::RunIDT id, std::string_view status,
                                        std::string_view errorDetails, std::string_view stopSource,
                                        const wyrtime::Time& at) {
  wyrerr::Err err =
      ModifyInRunHistory(db, id, JobStatusChange(status, errorDetails, stopSource, at));
  if (err) {
    Log(qlog::kOpModify, err)
        .Errorf("Error changing the status to \"%s\" for runID: %d", status, id);
    return err;
  }
  Log(qlog::kOpModify).Debugf("Updated status in run history for run: %d, status: %s", id, status);
  return nullptr;
}

wyrerr::Err UpdateJobFailureInRunHistory(const SqlDB& db, qalmsg::RunIDT id,
                                         std::string_view status, std::string_view errorDetails,
                                         const wyrtime::Time& at) {
  wyrerr::Err err = ModifyInRunHistory(db, id, JobFailureChange(status, errorDetails, at));
  if (err) {
    Log(qlog::kOpModify, err)
        .Errorf("Error changing the status to \"%s\" for runID: %d", status, id);
    return err;
  }
  Log(qlog::kOpModify)
      .Debugf("Updated status in run history for run: %d, status: %s, errordetails: %s", id, status,
              errorDetails);
  return nullptr;
}

wyrerr::Err IncrementInstanceInRunHistory(const SqlDB& db, qalmsg::RunIDT id) {
  qalmsg::RunHistoryModifyRequestT req;
  req.InstanceChangeRequired = true;
  req.Instance = 1;
  req.LastUpdateTimeChangeRequired = true;
  req.LastUpdateTime = RunClock().Now().UTC();
  if (wyrerr::Err err = ModifyInRunHistory(db, id, std::move(req))) {
    Log(qlog::kOpModify, err)
        .Errorf("Error updating the instance number by %d for runID: %d", 1, id);
    return err;
  }
  Log(qlog::kOpModify).Debugf("updated instance number in run history for run: %d", id);
  return nullptr;
}

}  // namespace wyrsql
