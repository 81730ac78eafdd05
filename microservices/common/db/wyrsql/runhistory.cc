// Placeholder start and stop steps until this journal is written.
#include "microservices/common/db/wyrsql/journals.h"

namespace wyrsql {

wyrerr::Err initRunHistoryJournal(SqlDB&) { return nullptr; }
void finiRunHistoryJournal(SqlDB&) {}

}  // namespace wyrsql
