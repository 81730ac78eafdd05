/*
 * Applies an agent's reports to stored tiers and passes on its volume list. Both updates fill a
 * ModifyTierRequestT, in which a flag beside a value says that the value is to be written. A
 * migration goes through ModifyCloudTier, whereas an epoch is written straight to the tiers
 * journal.
 */
#include "microservices/common/policy/ybrtiers.h"

#include <string>

#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/tiers.h"
#include "microservices/common/policy/tiermodify.h"
#include "shared/qlog/qlog.h"

namespace policy {

wyrerr::Err UpdateYBRMigration(Engine& e, qalmsg::TierIDT tier, qalmsg::PolicyIDT policy,
                               std::string_view scheduleText) {
  qalmsg::ModifyTierRequestT req;
  req.PolicyID = policy;
  req.PolicyChangeRequired = true;
  req.Schedule = std::string(scheduleText);
  req.ScheduleChangeRequired = true;
  // Flagged while ShadowVolume and Epoch stay empty in `req`, which is what clears both; without
  // the flags the tier would keep its YBR values.
  req.ShadowVolumeChangeRequired = true;
  req.EpochChangeRequired = true;
  if (wyrerr::Err err = ModifyCloudTier(e, tier, std::move(req))) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpExecute, err}.Errorf(
        "Error modifying tier data for tier: %u with error %v", tier, err);
    return err;
  }
  return nullptr;
}

wyrerr::Err UpdateYBRTierData(const Engine& e, qalmsg::TierIDT tier, std::string_view epoch) {
  // Read first for two reasons: an unknown tier is refused here with the lookup's own error, and
  // the stored epoch is needed for the comparison below.
  auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier);
  if (!row.ok()) return row.err();
  // MariaDB counts only changed rows: the same epoch written again would
  // fail as "No rows effected".
  if (row->Epoch == epoch) return nullptr;
  qalmsg::ModifyTierRequestT req;
  req.Epoch = std::string(epoch);
  req.EpochChangeRequired = true;
  if (wyrerr::Err err = wyrsql::ModifyInTiersJournal(e.db(), tier, req)) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpModify, err}.Debugf(
        "Error modifying optional data for id: %d, req: %v", tier, req);
    return err;
  }
  return nullptr;
}

wyrerr::Result<std::vector<qalmsg::VolumeInfoT>> ListVolumes(const Engine& e,
                                                             std::string_view agentName,
                                                             bool ybrPair, bool toCheckMedia,
                                                             std::string_view mediaVolPath) {
  return qor2agent::ListVolumes(agentName, ybrPair, toCheckMedia, mediaVolPath, e.db());
}

}  // namespace policy
