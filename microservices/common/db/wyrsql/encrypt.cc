// Placeholder start and stop steps until this journal is written.
#include "microservices/common/db/wyrsql/journals.h"

namespace wyrsql {

wyrerr::Err initEncryptJournal(SqlDB&) { return nullptr; }
void finiEncryptJournal(SqlDB&) {}

}  // namespace wyrsql
