#include "microservices/common/policy/encryption.h"

namespace policy {

wyrerr::Result<std::optional<wyrsql::CryptPolicy>> GetEncryptPolicy(const Engine& e) {
  return wyrsql::GetEncryptPolicy(e.db());
}

wyrerr::Result<bool> isEncPolicyConfigured(const Engine& e) {
  auto p = GetEncryptPolicy(e);
  if (!p.ok()) return p.err();
  return p->has_value();
}

}  // namespace policy
