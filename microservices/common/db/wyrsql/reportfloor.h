#pragma once
// The floor of the job-report benchmarks: the statements an agent's status
// report makes (the row read, the status update, the row read again), sent
// by hand through sqlclient on statements prepared once.

#include <cstdint>
#include <optional>
#include <string>

#include "microservices/common/qalmsg/ids.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrtime/wyrtime.h"

namespace wyrsql::test {

class ReportFloor {
 public:
  explicit ReportFloor(const sqlclient::DB& db)
      : by_id_(db.Prepare(
            "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
            "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
            "datasizedeleted, estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = "
            "? ")),
        update_(db.Prepare("UPDATE policy_runhistory SET lastupdatedtime = ?, status = ?, "
                           "errordetails = ? WHERE id = ?")) {}

  bool ok() const { return by_id_.ok() && update_.ok(); }

  // One report of `status` on run `id`; false on any failure.
  bool Report(qalmsg::RunIDT id, const std::string& status) const {
    const wyrtime::Time::Civil c = wyrtime::SystemClock().Now().UTC().Calendar();
    const sqlclient::DateTime at{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond};
    return ReadRow(id) && update_->Exec(at, status, "", id).ok() && ReadRow(id);
  }

 private:
  // The row read as the database layer reads it, without the conversions.
  bool ReadRow(qalmsg::RunIDT id) const {
    std::uint64_t rid = 0, dataSize = 0;
    std::uint32_t tier = 0;
    std::optional<std::uint32_t> instance;
    std::optional<sqlclient::DateTime> start, end, last;
    std::optional<std::string> status, details, trigger, stop;
    std::optional<std::uint64_t> files, filesDeleted, sizeDeleted, estimated;
    std::optional<std::int32_t> kind;
    return by_id_->QueryRow(id).Scan(&rid, &instance, &tier, &start, &end, &last, &status, &details,
                                     &trigger, &stop, &files, &dataSize, &filesDeleted,
                                     &sizeDeleted, &estimated, &kind) == nullptr;
  }

  wyrerr::Result<sqlclient::Stmt> by_id_;
  wyrerr::Result<sqlclient::Stmt> update_;
};

}  // namespace wyrsql::test
