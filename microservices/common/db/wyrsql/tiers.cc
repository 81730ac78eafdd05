// Placeholder start and stop steps until this journal is written.
#include "microservices/common/db/wyrsql/journals.h"

namespace wyrsql {

wyrerr::Err initTiersJournal(SqlDB&) { return nullptr; }
void finiCloudTiersJournal(SqlDB&) {}

}  // namespace wyrsql
