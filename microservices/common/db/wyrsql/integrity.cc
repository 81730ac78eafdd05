// Placeholder start step until this journal is written.
#include "microservices/common/db/wyrsql/journals.h"

namespace wyrsql {

wyrerr::Err initIntegrityRunHistoryJournal(SqlDB&) { return nullptr; }

}  // namespace wyrsql
