// Placeholder start and stop steps until this journal is written.
#include "microservices/common/db/wyrsql/journals.h"

namespace wyrsql {

wyrerr::Err initCloudAccountJournal(SqlDB&) { return nullptr; }
void finiCloudAccountJournal(SqlDB&) {}

}  // namespace wyrsql
