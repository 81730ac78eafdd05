#include "microservices/common/policy/tiercreate.h"

#include "microservices/common/policy/qor2agent/tiers.h"
#include "shared/qlog/qlog.h"

namespace policy {

wyrerr::Err DeleteOrphanCloudTier(const Engine& e, std::string_view agentName,
                                  std::string_view primaryVolume, std::string_view shadowVolume) {
  if (wyrerr::Err err = qor2agent::DeleteTier(agentName, primaryVolume, shadowVolume, e.db())) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpDelete, err}.Error(
        "Agent failed to untier for tier with agent name and primary vol: %s", agentName,
        primaryVolume);
    return err;
  }
  return nullptr;
}

}  // namespace policy
