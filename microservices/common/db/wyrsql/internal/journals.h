#pragma once
// Start and stop steps of the journals, in the order Init starts them
// (the journal table in wyrsql.cc). Each is defined in its journal's own
// .cc. A start step creates or
// migrates its tables, views and indexes, re-creates its SQL Server
// triggers and prepares its statements; it returns the first failure
// (as a rule ErrInitDBFailed naming the step, the driver's error beneath).
// A stop step closes the statements its start step prepared.

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql::internal {

// Service journals (kEngineJournals, started 1-7).
wyrerr::Err initCloudAccountJournal(SqlDB& db);  // cloudaccounts.cc
void finiCloudAccountJournal(SqlDB& db);
wyrerr::Err initAgentsListJournal(SqlDB& db);  // agents.cc
void finiAgentsListJournal(SqlDB& db);
wyrerr::Err initPolicyJournal(SqlDB& db);  // policies.cc
void finiPolicyJournal(SqlDB& db);
wyrerr::Err initTiersJournal(SqlDB& db);  // tiers.cc
void finiCloudTiersJournal(SqlDB& db);
wyrerr::Err initRunHistoryJournal(SqlDB& db);  // runhistory.cc
void finiRunHistoryJournal(SqlDB& db);
wyrerr::Err initEncryptJournal(SqlDB& db);  // encrypt.cc
void finiEncryptJournal(SqlDB& db);
wyrerr::Err initIntegrityRunHistoryJournal(SqlDB& db);  // integrity.cc (no stop step)

// Shared file journals (kCoreJournals, started 8-11), filejournals.cc.
wyrerr::Err initObjectJournal(SqlDB& db);
void finiObjectJournal(SqlDB& db);
wyrerr::Err initChunkJournal(SqlDB& db);
void finiChunkJournal(SqlDB& db);
wyrerr::Err initFileJournal(SqlDB& db);
void finiFileJournal(SqlDB& db);
wyrerr::Err initMetadataJournal(SqlDB& db);
void finiMetadataJournal(SqlDB& db);

}  // namespace wyrsql::internal
