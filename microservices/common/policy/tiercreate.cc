/*
 * Creates a tier in steps ordered by how hard they are to undo. AddNewTier first runs the checks
 * that write nothing, then inserts the row in a transaction, asks the agent for its tier while
 * that transaction is open, and commits only once the agent has answered. The scheduler entry and
 * the notice follow the commit, so neither can name a tier that was rolled back. The agent's side
 * is not covered by the rollback; DeleteOrphanCloudTier is the separate call that removes it.
 */
#include "microservices/common/policy/tiercreate.h"

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/encryption.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/qor2agent/tiers.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/schedule/schedule.h"
#include "shared/qlog/qlog.h"

namespace policy {
namespace {

qlog::LogFields Log(const wyrerr::Err& err = nullptr) {
  return {qlog::kModPolicy, qlog::kOpCreate, err};
}

}  // namespace

wyrerr::Result<qalmsg::CreateTierResponseT> AddNewTier(Engine& e,
                                                       const qalmsg::CreateTierRequestT& req,
                                                       bool* agentAsked) {
  // Stands in for a caller that passed no flag, so the code below can write through the pointer
  // without testing it. The reset that follows makes every early return report false, whatever the
  // caller's variable held.
  bool asked = false;
  if (agentAsked == nullptr) agentAsked = &asked;
  *agentAsked = false;
  const wyrsql::SqlDB& db = e.db();
  Log().Debugf("The input request is %v", req);
  // Logs the error with the request's agent and volume and hands it back unchanged, so a check can
  // log and return in one statement.
  const auto failed = [&](const wyrerr::Err& err) {
    Log(err).Debugf("Error adding tier with agent: \"%s\", volume: %s", req.AgentID,
                    req.PrimaryVolume);
    return err;
  };

  qalmsg::DbTier row;
  if (wyrerr::Err err = ConvertCreateTierRequestToDbFormat(row, req)) return failed(err);
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, row.AgentID);
  if (!agent.ok()) return failed(agent.err());
  auto account = wyrsql::FindByIDInCloudAccountJournal(db, row.CloudAccountID);
  if (!account.ok()) return failed(account.err());
  // Only the existence of the policy matters here; its contents are not used.
  if (auto p = wyrsql::FindByPolicyIDInPoliciesJournal(db, row.PolicyID); !p.ok()) {
    return failed(p.err());
  }
  // Runs before the transaction begins, so waiting for the data service holds no transaction open.
  if (wyrerr::Err err = pol2data::ValidateCloudStorageResrcName(
          account->Name, account->Type, account->ID, row.CloudStorageResrcName, row.Region)) {
    Log(err).Debug("Error adding cloud tier");
    return err;
  }

  auto decoded = schedule::ValidateAndGetScheduleFromStr(row.Schedule);
  if (!decoded.ok()) return failed(decoded.err());
  auto start = schedule::CalcNextTriggerTimeForSchedule("0", false, *decoded, e.clock());
  if (!start.ok()) {
    Log(start.err()).Debugf("Invalid schedule: %v", row.Schedule);
    return start.err();
  }
  row.NextRun = start->UTC();
  // The stop is counted from the start just computed, so the start has to come first.
  auto stop = schedule::CalcNextStopRunTimeForSchedule("0", *start, decoded->Duration);
  if (!stop.ok()) {
    Log(stop.err()).Debugf("Invalid schedule: %v", row.Schedule);
    return stop.err();
  }
  row.NextStopRun = stop->UTC();

  if (row.Encryption != 0) {
    auto configured = isEncPolicyConfigured(e);
    // Both failures share the exit below: the lookup's own error, or a lookup that worked and
    // found no policy. The result is read only when there is no error.
    wyrerr::Err err = configured.err();
    if (err == nullptr && !*configured) {
      err = wyrerr::New(
          wyrerr::ErrEncryptPolicyNotFound,
          "Encryption policy should be configured prior to enabling encryption for any tier");
    }
    if (err != nullptr) {
      Log(err).Errorf("Failed adding cloud tier. Err: %v", err);
      return err;
    }
  }

  auto tx = db.Begin();
  if (!tx.ok()) {
    Log(tx.err()).Debugf("%s", "Creating a transaction failed");
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Creating a transaction failed", tx.err());
  }
  // From here every way out but the commit rolls the transaction back,
  // exceptions included (Tx does on destruction).
  auto stored = wyrsql::AddToTiersWithTx(db, *tx, row);
  // A duplicate agent:volume pair ends here, before the agent hears of it and with the flag still
  // false.
  if (!stored.ok()) return failed(stored.err());
  // The pair was free: whatever the agent now does is this call's.
  qor2agent::AddNewTierResult created = qor2agent::AddNewTier(req.SecondaryNameSuffix, *stored, db);
  *agentAsked = created.asked;
  // The row goes with the transaction, but the agent may have built its tier, for instance when
  // only its answer was lost. The flag set above tells the caller so.
  if (created.err != nullptr) {
    Log(created.err).Debug("Error adding new cloudtier, Agent failed to create");
    return created.err;
  }
  // An answer rather than an error: the caller gets an ok result with VolumeExists false and id 0.
  // The flag stays true, since the request did go out.
  if (!created.volumeExists) {
    Log().Errorf("Error adding new cloudtier, Volume does not exist.");
    if (wyrerr::Err err = tx->Rollback()) Log(err).Debugf("Rollback failed: %v", err);
    return qalmsg::CreateTierResponseT{false, 0};
  }
  // The agent has the last word on the secondary volume's name. With suffix "_CBV" and no name in
  // the request it may answer "P1_CBV", which is written in the same transaction as the insert, so
  // no reader of committed data sees the row without it.
  if (created.secondaryName != stored->SecondaryVolume) {
    qalmsg::ModifyTierRequestT secondary;
    secondary.SecondaryVolume = created.secondaryName;
    secondary.SecondaryVolumeChangeRequired = true;
    if (wyrerr::Err err = wyrsql::ModifyInTiersWithTx(db, *tx, stored->ID, secondary)) {
      Log(err).Debugf("Error updating cloudtier, secondary name: %s with error %v",
                      created.secondaryName, err);
      return err;
    }
  }
  // If this fails the agent already has its tier while the row is lost, and the flag is still
  // true.
  if (wyrerr::Err err = tx->Commit()) {
    Log(err).Debugf("Error updating cloudtier with error %v", err);
    (void)tx->Rollback();  // after a failed commit it changes nothing more
    return err;
  }
  Log().Debugf("New Tier with agent: \"%s\", primary: \"%s\", secondary: \"%s\" created, id: %d",
               agent->AgentName, row.PrimaryVolume, created.secondaryName, stored->ID);

  if (decoded->Type != schedule::kNone) {
    e.tierScheduler().AddNewSchedule(stored->ID, row.NextRun, row.NextStopRun);
  }
  // The tier is committed by now. Returning this error with the flag true would look like a failed
  // creation and lead the caller to untier a live tier.
  if (wyrerr::Err err = pol2data::AddModifyCloudAccount(true, row.CloudAccountID, stored->ID)) {
    Log(err).Debugf("Error adding cloud account to data-service with error %v", err);
  }
  return qalmsg::CreateTierResponseT{true, stored->ID};
}

wyrerr::Err DeleteOrphanCloudTier(const Engine& e, std::string_view agentName,
                                  std::string_view primaryVolume, std::string_view shadowVolume) {
  // The database serves to find the agent by its name; an unknown name comes back as an error like
  // any refusal by the agent.
  if (wyrerr::Err err = qor2agent::DeleteTier(agentName, primaryVolume, shadowVolume, e.db())) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpDelete, err}.Error(
        "Agent failed to untier for tier with agent name and primary vol: %s", agentName,
        primaryVolume);
    return err;
  }
  return nullptr;
}

}  // namespace policy
