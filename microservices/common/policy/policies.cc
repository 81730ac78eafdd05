/*
 * Stores, reads, changes and deletes policies as versioned rows: typed requests go down to the
 * wyrsql functions, and stored rows come back as details with their rules decoded from text. A
 * change to a row that a run refers to leaves its contents alone and adds a successor; otherwise
 * the row itself is updated. The writers share the engine's policy lock, which covers the name and
 * usage checks together with the writes that depend on them. It is taken once per request, so
 * VersionUpdatePolicy, and AddNewPolicy when given a transaction, rely on their caller to hold it.
 */
#include "microservices/common/policy/policies.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "microservices/common/db/wyrsql/columns.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tierviews.h"
#include "microservices/common/policy/storedtext.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// Exclusive bound for IDs: 2147483647 is the largest accepted, 2147483648 is refused.
constexpr std::uint64_t kIDLimit = std::uint64_t{1} << 31;

// Shared by AddNewPolicy and the in-place path of ModifyPolicy, so an empty name gives the same
// error on both.
wyrerr::Error EmptyName() {
  return wyrerr::New(wyrerr::ErrInputError, "Policy name can't be empty");
}

wyrerr::Err DecodeStoredRules(const qalmsg::DbPolicy& row, policyrules::PolicyNotNested& rules) {
  // Cleared first, so nothing the caller's object held before can mix with the decoded rules.
  rules = {};
  if (wyrerr::Err err = jsoncodec::Decode(row.PolicyRules, rules)) {
    return wyrerr::New(wyrerr::ErrInvalidInputFormat,
                       vfmt::Sprintf("Error converting Rules JSON data for policy: %s, rules, %s",
                                     row.PolicyName, row.PolicyRules),
                       err);
  }
  return nullptr;
}

// A change may be addressed only to the current version: writing a
// superseded row would make a second current version of its policy, and a
// versioned change of a deleted row would revive it. Rows from before the
// status column (0) are current.
wyrerr::Err CheckChangeable(const qalmsg::DbPolicy& stored) {
  // A deleted row is reported with the unknown-policy code, as if the ID did not exist.
  if (stored.Status == qalmsg::kPolicyDeleted) {
    return wyrerr::New(
        wyrerr::ErrUnknownPolicy,
        vfmt::Sprintf("Requested policy not found in WYR, Policy ID: %d", stored.PolicyID));
  }
  if (stored.Status == qalmsg::kPolicySuperseded) {
    return wyrerr::New(
        wyrerr::ErrInvalidInput,
        vfmt::Sprintf("Policy ID: %d is a superseded version, modify the current version",
                      stored.PolicyID));
  }
  return nullptr;
}

}  // namespace

wyrerr::Result<qalmsg::PolicyIDT> ConvertPolicyIDFromStr(std::string_view text) {
  // Parsed as 64 bits so that a value such as 5000000000 is still seen whole by the range check
  // below, not cut down to a valid-looking ID.
  auto n = numtext::Uint<std::uint64_t>(text);
  if (!n.ok()) {
    return wyrerr::New(wyrerr::ErrUnknownPolicy,
                       vfmt::Sprintf("Incorrect input for policyID: %s", text), n.err());
  }
  if (*n >= kIDLimit) {
    return wyrerr::New(wyrerr::ErrUnknownPolicy,
                       vfmt::Sprintf("PolicyID too big, incorrect ID: %d", *n));
  }
  return static_cast<qalmsg::PolicyIDT>(*n);
}

wyrerr::Err ConvertPolicyFromDbFormat(qalmsg::PolicyDetailsT& target, const qalmsg::DbPolicy& row) {
  target.ID = std::to_string(row.PolicyID);
  target.Name = row.PolicyName;
  target.Description = row.PolicyDesc;
  return DecodeStoredRules(row, target.Rules);
}

// Returns null when the name is free. The answer holds only as long as the policy lock is held, so
// a caller that goes on to write must take the lock before calling.
wyrerr::Err CheckUniquePolicyName(const Engine& e, std::string_view name) {
  auto free = wyrsql::CheckForUniqueName(e.db(), name);
  if (!free.ok()) return free.err();
  if (!*free) {
    Log(qlog::kOpCreate)
        .Errorf("Error adding policy with name = \"%s\" , Policy name should be unique", name);
    return wyrerr::New(wyrerr::ErrDuplicatePolicy, "Policy already exists");
  }
  return nullptr;
}

wyrerr::Result<qalmsg::CreatePolicyResponseT> AddNewPolicy(
    Engine& e, sqlclient::Tx* tx, const qalmsg::CreatePolicyRequestT& req) {
  // The name, text and rules checks need no database state, so they run before the lock is taken
  // and a refused request never waits for it.
  if (req.Name.empty()) return EmptyName();
  if (wyrerr::Err err = CheckStoredTexts(
          {{"name", req.Name, wyrsql::columns::kPolicyName},
           {"description", req.Description, wyrsql::columns::kPolicyDescription}})) {
    return err;
  }
  if (wyrerr::Err err = req.Rules.Validate()) {
    Log(qlog::kOpCreate, err)
        .Debugf("Error adding policy with name = \"%s\", Invalid policy rules format: %v", req.Name,
                err);
    return err;
  }
  // The ID is 0 here because the row has none yet; the real one comes back in `stored` after the
  // insert.
  const qalmsg::DbPolicy row{
      0,         req.Name, req.Description, req.Version, jsoncodec::Encode(req.Rules), req.MasterID,
      req.Status};
  // Declared outside the branch so that, once taken, the lock lives until the function returns and
  // covers the insert. With a transaction it stays empty: the caller already holds this
  // non-recursive mutex, and locking it again would hang.
  std::unique_lock<std::mutex> lock;
  if (tx == nullptr) {
    // The caller's check ran before this lock was held.
    lock = std::unique_lock(e.policyLock());
    if (wyrerr::Err err = CheckUniquePolicyName(e, req.Name)) return err;
  }
  auto stored = wyrsql::AddToPoliciesJournalTx(e.db(), tx, row);
  if (!stored.ok()) {
    Log(qlog::kOpCreate, stored.err()).Errorf("Error adding policy with name = \"%s\"", req.Name);
    return stored.err();
  }
  Log(qlog::kOpCreate)
      .Debugf("New policy with name: \"%s\" created, ID: %d", req.Name, stored->PolicyID);
  return qalmsg::CreatePolicyResponseT{stored->PolicyID};
}

wyrerr::Result<std::vector<qalmsg::PolicyDetailsT>> GetAllPolicies(const Engine& e) {
  auto rows = wyrsql::GetAllFromPoliciesJournal(e.db());
  if (!rows.ok()) {
    Log(qlog::kOpGet, rows.err()).Debugf("Error fetching policy details");
    return rows.err();
  }
  // Sized up front and filled by index, so the result keeps the order of the rows.
  std::vector<qalmsg::PolicyDetailsT> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // One row that fails to decode fails the whole call; no partial list is returned.
    if (wyrerr::Err err = ConvertPolicyFromDbFormat(out[i], (*rows)[i])) {
      Log(qlog::kOpGet, err).Debugf("Error fetching policy details");
      return err;
    }
  }
  return out;
}

wyrerr::Result<qalmsg::PolicyDetailsT> GetPolicy(const Engine& e, qalmsg::PolicyIDT id) {
  auto row = wyrsql::FindByPolicyIDInPoliciesJournal(e.db(), id);
  // Lookup and decoding failures share `err` and one log line; the row is dereferenced only when
  // the lookup succeeded.
  wyrerr::Err err = row.err();
  qalmsg::PolicyDetailsT out;
  if (!err) err = ConvertPolicyFromDbFormat(out, *row);
  if (err) {
    Log(qlog::kOpGet, err).Debugf("Error fetching policy details for ID: %d", id);
    return err;
  }
  return out;
}

wyrerr::Err DeletePolicy(Engine& e, qalmsg::PolicyIDT id) {
  // Against a change making a new version (and moving tiers) meanwhile.
  std::lock_guard lock(e.policyLock());
  // The deletion marks the whole family of a later version, so every row
  // it marks must be free of tiers, not only `id`.
  auto used = wyrsql::IsPolicyFamilyUsedByTiers(e.db(), id);
  // A failed usage check stops the deletion: unknown usage is not taken as unused.
  if (!used.ok()) {
    Log(qlog::kOpDelete, used.err())
        .Errorf("Error deleting policy details for ID: %d, error checking for usage", id);
    return used.err();
  }
  if (*used) return wyrerr::New(wyrerr::ErrPolicyInUse, "Policy is in use by tiers, can't delete");
  if (wyrerr::Err err = wyrsql::DeleteFromPolicyListJournal(e.db(), id)) {
    Log(qlog::kOpDelete, err).Errorf("Error deleting policy details for ID: %d", id);
    return err;
  }
  return nullptr;
}

wyrerr::Err ModifyPolicy(Engine& e, qalmsg::PolicyIDT id, const qalmsg::ModifyPolicyRequestT& req) {
  // A field that is not flagged is passed as empty text, so leftover content in the request is not
  // checked or refused.
  if (wyrerr::Err err = CheckStoredTexts(
          {{"name", req.NameChangeRequired ? req.Name : "", wyrsql::columns::kPolicyName},
           {"description", req.DescriptionChangeRequired ? req.Description : "",
            wyrsql::columns::kPolicyDescription}})) {
    return err;
  }
  // Held from the name check through the write.
  std::lock_guard lock(e.policyLock());
  auto stored = wyrsql::FindByPolicyIDInPoliciesJournal(e.db(), id);
  if (!stored.ok()) return stored.err();
  if (wyrerr::Err err = CheckChangeable(*stored)) return err;
  // Skipped when the name stays the same, because the policy's own current row would be found and
  // reported as a duplicate.
  if (req.NameChangeRequired && req.Name != stored->PolicyName) {
    if (wyrerr::Err err = CheckUniquePolicyName(e, req.Name)) return err;
  }
  // Run history picks the path. A run refers to its policy by row ID, so editing a used row would
  // change what that run appears to have applied.
  auto used = wyrsql::CheckForPolicyIDInRHist(e.db(), id);
  if (!used.ok()) return used.err();
  // The lock guard is still alive during this call, as VersionUpdatePolicy requires.
  if (*used) return VersionUpdatePolicy(e, id, req, *stored);

  qalmsg::PolicyModifyRequestT change;
  if (req.NameChangeRequired) {
    if (req.Name.empty()) return EmptyName();
    change.NameChangeRequired = true;
    change.Name = req.Name;
  }
  if (req.DescriptionChangeRequired) {
    change.DescriptionChangeRequired = true;
    change.Description = req.Description;
  }
  if (req.RulesChangeRequired) {
    // Only the in-place path validates here; on the version path AddNewPolicy does it.
    if (wyrerr::Err err = req.Rules.Validate()) {
      Log(qlog::kOpModify, err)
          .Debugf("Error modifying policy: %d, Invalid policy rules format: %v", id, err);
      return err;
    }
    change.RulesChangeRequired = true;
    change.Rules = jsoncodec::Encode(req.Rules);
  }
  // MariaDB counts only the rows an UPDATE changes, so writing the stored
  // values back would read as a missing row: leave them out.
  if (change.Name == stored->PolicyName) change.NameChangeRequired = false;
  // For an unflagged field the value in `change` is empty and the flag already false, so these
  // comparisons can only clear a flag, never set one.
  if (change.Description == stored->PolicyDesc) change.DescriptionChangeRequired = false;
  // Compares encoded text, not meaning: stored rules that differ only in formatting count as
  // changed and are rewritten.
  if (change.Rules == stored->PolicyRules) change.RulesChangeRequired = false;
  if (wyrerr::Err err = wyrsql::ModifyInPolicyListJournal(e.db(), id, nullptr, change)) {
    Log(qlog::kOpModify, err).Errorf("Error modifying policy details for ID: %d", id);
    return err;
  }
  return nullptr;
}

wyrerr::Err VersionUpdatePolicy(Engine& e, qalmsg::PolicyIDT id,
                                const qalmsg::ModifyPolicyRequestT& req,
                                const qalmsg::DbPolicy& stored) {
  // The new version is the stored one with the flagged fields overlaid.
  qalmsg::CreatePolicyRequestT next;
  next.Name = req.NameChangeRequired ? req.Name : stored.PolicyName;
  next.Description = req.DescriptionChangeRequired ? req.Description : stored.PolicyDesc;
  // Stored rules are decoded because AddNewPolicy takes typed rules and encodes them again. Text
  // that no longer decodes fails here, before a transaction is opened.
  if (req.RulesChangeRequired) {
    next.Rules = req.Rules;
  } else if (wyrerr::Err err = DecodeStoredRules(stored, next.Rules)) {
    return err;
  }
  next.Version = static_cast<std::uint16_t>(stored.Version + 1);
  // The master is the first version's ID. If row 7 has version 1 and master 0, its successor, say
  // row 9, gets version 2 and master 7; the successor of row 9 gets version 3 and again master 7.
  next.MasterID = stored.MasterID != 0 ? stored.MasterID : stored.PolicyID;
  next.Status = qalmsg::kPolicyCurrent;

  auto tx = e.db().Begin();
  if (!tx.ok()) return tx.err();
  // Every return before the commit destroys `tx`, which rolls it back.
  qalmsg::PolicyModifyRequestT supersede;
  supersede.StatusChangeRequired = true;
  supersede.Status = qalmsg::kPolicySuperseded;
  // Only the status is flagged, so the old row keeps the name, description and rules its runs were
  // made with.
  if (wyrerr::Err err = wyrsql::ModifyInPolicyListJournal(e.db(), id, &*tx, supersede)) return err;
  // Passing the transaction skips the lock and the name check. That check reads through `e.db()`,
  // not through `tx`, and ModifyPolicy has already checked a changed name. An empty name or
  // invalid rules are refused in here, which undoes the superseding too.
  auto added = AddNewPolicy(e, &*tx, next);
  if (!added.ok()) return added.err();
  // The tiers move last because the new row's ID is known only after the insert.
  if (wyrerr::Err err = wyrsql::UpdatePolicyIDinTier(e.db(), id, added->PolicyID, *tx)) return err;
  return tx->Commit();
}

}  // namespace policy
