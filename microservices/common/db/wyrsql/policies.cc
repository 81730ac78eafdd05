// Placeholder start and stop steps until this journal is written.
#include "microservices/common/db/wyrsql/journals.h"

namespace wyrsql {

wyrerr::Err initPolicyJournal(SqlDB&) { return nullptr; }
void finiPolicyJournal(SqlDB&) {}

}  // namespace wyrsql
