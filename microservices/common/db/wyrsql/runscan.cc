/*
 * Reads one run-history row in two steps: Targets lists where each column goes, and after the row
 * is scanned Fill turns the held values into the record. Columns that may be NULL wait in members
 * of the scan, while the id, the tier and the data size go straight into the record. Both steps
 * follow the same column flags, so they must see the same record and the same scan object.
 */
#include "microservices/common/db/wyrsql/internal/runscan.h"

#include "microservices/common/db/wyrsql/internal/nulltime.h"

namespace wyrsql::internal {

std::span<const sqlclient::ScanTarget> RunScan::Targets(
    qalmsg::DbRunHistory& r, std::array<sqlclient::ScanTarget, kMaxColumns>& t) {
  // Counts the targets bound so far: 13 without optional columns, 16 with the stop source and both
  // estimate columns. The order must match the SELECT list, since targets are bound by position.
  std::size_t n = 0;
  t[n++] = &r.ID;
  t[n++] = &instance_;
  t[n++] = &r.ClTierID;
  t[n++] = &start_;
  t[n++] = &end_;
  t[n++] = &last_;
  t[n++] = &status_;
  t[n++] = &details_;
  t[n++] = &trigger_;
  if (columns_.stopSource) t[n++] = &stop_;
  t[n++] = &files_migrated_;
  t[n++] = &r.DataSize;
  t[n++] = &files_deleted_;
  t[n++] = &size_deleted_;
  if (columns_.estimate) {
    t[n++] = &estimated_;
    t[n++] = &estimate_kind_;
  }
  return {t.data(), n};
}

wyrerr::Err RunScan::Fill(qalmsg::DbRunHistory& r) const {
  NullTime ts, te, tl;
  wyrerr::Err err;
  // All three times are converted before Fill writes anything, so a bad time leaves its fields of
  // the record untouched.
  if ((err = ts.Scan(start_)) || (err = te.Scan(end_)) || (err = tl.Scan(last_))) return err;
  r.Instance = instance_.value_or(0);
  r.StartTime = ts.LocalOrZero();
  r.EndTime = te.LocalOrZero();
  r.LastUpdateTime = tl.LocalOrZero();
  r.Status = status_.value_or("");
  r.ErrorDetails = details_.value_or("");
  r.TriggerSource = trigger_.value_or("");
  if (columns_.stopSource) r.StopSource = stop_.value_or("");
  r.FilesMigrated = files_migrated_.value_or(0);
  r.FilesDeleted = files_deleted_.value_or(0);
  r.DataSizeDeleted = size_deleted_.value_or(0);
  // Without these columns in the query the two fields keep what the record held before.
  if (columns_.estimate) {
    r.EstimatedSpace = estimated_.value_or(0);
    r.EstimateForRecall = static_cast<std::uint8_t>(estimate_kind_.value_or(0));
  }
  return nullptr;
}

}  // namespace wyrsql::internal
