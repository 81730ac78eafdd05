#pragma once
// The integrity tool's runs (integrity_runhistory). While a row reads
// "Running" the engine starts no policy run and skips its file-status
// pass. Every write takes the current time of RunClock() (runchanges.h),
// cut to whole seconds.

#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace wyrsql {

// A new row with the status; each call makes one, running rows or not.
wyrerr::Err AddToIntegrityRunHistoryJournal(const SqlDB& db, std::string_view status);
// Every running row gets the status, a last update and an end.
wyrerr::Err UpdateIntegrityStausInRunHistory(const SqlDB& db, std::string_view status);
// Every running row gets a last update.
wyrerr::Err UpdateIntegrityLastUpdateInRunHistory(const SqlDB& db);
// The newest running row's last update, in UTC. Without a running row the
// SQL client's no-rows error; a bad text gives the parse error.
wyrerr::Result<wyrtime::Time> GetLastModifiedTimeForIntegrityRunningHistory(const SqlDB& db);
// True while a row reads "Running"; other failures as the client gave them.
wyrerr::Result<bool> CheckRunningHistoryStatusForIntegrity(const SqlDB& db);

// A time column's text as the client gives it ("2024-05-01 10:00:00",
// with a fraction or a zone or not) read as RFC 3339: a text without a
// zone is UTC.
wyrerr::Result<wyrtime::Time> ParseIntegrityTime(std::string_view text);

// The start step's statements in one dialect.
struct IntegritySchemaSQL {
  std::string create;
  std::string insert;
  std::string status;
  std::string lastUpdate;
  std::string newestRunning;
};
IntegritySchemaSQL IntegritySchema(DatastoreType type);

}  // namespace wyrsql
