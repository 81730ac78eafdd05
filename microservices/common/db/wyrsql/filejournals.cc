// Placeholder start and stop steps until these journals are written.
#include "microservices/common/db/wyrsql/journals.h"

namespace wyrsql {

wyrerr::Err initObjectJournal(SqlDB&) { return nullptr; }
void finiObjectJournal(SqlDB&) {}
wyrerr::Err initChunkJournal(SqlDB&) { return nullptr; }
void finiChunkJournal(SqlDB&) {}
wyrerr::Err initFileJournal(SqlDB&) { return nullptr; }
void finiFileJournal(SqlDB&) {}
wyrerr::Err initMetadataJournal(SqlDB&) { return nullptr; }
void finiMetadataJournal(SqlDB&) {}

}  // namespace wyrsql
