/*
 * Removes a tier in a fixed order: the in-use check, the watch rows, the metadata request, the two
 * agent requests, one transaction for the runs and the tier row, and last the scheduler entry. The
 * first failing step returns its error and nothing after it runs. The tier row goes late because
 * the agent request takes its agent name and volumes from the stored tier.
 */
#include "microservices/common/policy/tierdelete.h"

#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/db/wyrsql/tierviews.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/agentupdates.h"
#include "microservices/common/policy/qor2agent/tiers.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

// Watch rows go in statements of at most this many.
constexpr std::int64_t kWatchBatch = 1000;

qlog::LogFields Log(const wyrerr::Err& err = nullptr) {
  return {qlog::kModPolicy, qlog::kOpDelete, err};
}

}  // namespace

wyrerr::Err DeleteTier(Engine& e, qalmsg::TierIDT tier, bool force, bool final) {
  const wyrsql::SqlDB& db = e.db();
  Log().Infof("Deleting tier: %v and forcedelete %t", tier, force);
  auto inUse = wyrsql::IsSourceInUse(db, tier);
  if (!inUse.ok()) {
    Log(inUse.err())
        .Errorf("Error occurred during checking for existing data for tier id: %d", tier);
    return inUse.err();
  }
  // Either flag alone lifts the refusal, and beyond this test `final` is only logged. A tier
  // without data needs neither.
  if (*inUse && !force && !final) {
    Log().Errorf("Delete tier: %d not allowed because data already migrated for this", tier);
    return wyrerr::New(wyrerr::ErrClTierInUse, "Tier is in use, can't delete");
  }
  // The batch size bounds each statement, so 2500 watch rows need at least three. This runs before
  // the metadata request, so the watch rows are gone even when that request fails.
  if (wyrerr::Err err = wyrsql::DeletefromFileStatusMonitor(db, kWatchBatch, tier)) {
    auto coded =
        wyrerr::New(wyrerr::ErrDBAccessFailed,
                    vfmt::Sprintf("Deleting from file status monitor failed, Err: %v", err), err);
    Log(err).Errorf("%s", coded->Message());
    return coded;
  }
  Log().Debugf("Deleting tier: metadata delete with final delete %v", final);
  if (wyrerr::Err err = pol2metadata::DeleteMetaDataForceTierDeletion(tier)) {
    Log(err).Errorf("Error removing metadata for tier %d, Err: %v", tier, err);
    return err;
  }
  Log().Debugf("Deleting tier: run delete %v", tier);
  // An unknown tier is first noticed here, after the metadata request has gone out. The view must
  // be read while the row still exists, since the untier request below is built from it.
  auto view = wyrsql::FindByIDInTiersView(db, tier);
  if (!view.ok()) {
    Log(view.err()).Errorf("Error finding cloudtier: %d with error %v", tier, view.err());
    return view.err();
  }
  if (wyrerr::Err err = qor2agent::RemoveCBVForceDelete(tier, db)) {
    Log(err).Errorf("Error removing cbv attributes from tier: %v with error %v", tier, err);
    return err;
  }
  Log().Debugf("Deleting tier: Requesting agent %v", tier);
  if (wyrerr::Err err =
          qor2agent::DeleteTier(view->AgentName, view->PrimaryVolume, view->ShadowVol, db)) {
    Log(err).Errorf("Agent failed to untier for tier: %v with error %v", tier, err);
    return err;
  }

  // The transaction opens only after the agent has answered, so none is held open during the
  // requests. The runs and the tier row go together or not at all.
  auto tx = db.Begin();
  if (!tx.ok()) {
    Log(tx.err()).Debugf("%s", "Creating a transaction failed");
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Creating a transaction failed", tx.err());
  }
  // Leaving this scope without the commit rolls the transaction back.
  if (wyrerr::Err err = wyrsql::DeletefromRunHistoryForTierIDwithTx(db, *tx, tier)) {
    Log(err).Errorf("Error deleting from run history: %v", err);
    return err;
  }
  Log().Debugf("Deleting tier: run delete 2 %v", tier);
  if (wyrerr::Err err = wyrsql::DeleteFromTiersWithTx(db, *tx, tier)) {
    Log(err).Errorf("Error deleting cloudtier: %v", err);
    return err;
  }
  // Returning here on a failed commit also leaves the scheduler entry in place, next to the row it
  // belongs to.
  if (wyrerr::Err err = tx->Commit()) {
    (void)tx->Rollback();  // after a failed commit it changes nothing more
    return err;
  }
  Log().Debugf("Deleting tier: Completed %v", tier);
  // A tier whose schedule was "none" has no entry.
  (void)e.tierScheduler().DeleteSchedule(tier);
  return nullptr;
}

}  // namespace policy
