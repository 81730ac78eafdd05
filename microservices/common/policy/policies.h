#pragma once
// Policies: named rule sets kept as versions. A policy no run has used is
// changed in place; once a run used it, a change supersedes it with a new
// version that takes over its tiers, and the used version stays readable.
//
// The name checks and the writes that follow them run under the engine's
// policy lock, so two requests never make two current policies of one
// name (one process works on a database).

#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/policies.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// An unsigned decimal text below 2^31; 0 is accepted. ErrUnknownPolicy
// otherwise.
wyrerr::Result<qalmsg::PolicyIDT> ConvertPolicyIDFromStr(std::string_view text);

// Fills `target` from the row; the rules are decoded from their text.
wyrerr::Err ConvertPolicyFromDbFormat(qalmsg::PolicyDetailsT& target, const qalmsg::DbPolicy& row);

// ErrDuplicatePolicy "Policy already exists" when a current policy has
// exactly this name.
wyrerr::Err CheckUniquePolicyName(const Engine& e, std::string_view name);

// Validates and stores the policy inside `tx`, or on its own when `tx` is
// null; on its own the name is checked again under the policy lock, so the
// caller's earlier check cannot be raced. A caller passing `tx` holds the
// lock already.
wyrerr::Result<qalmsg::CreatePolicyResponseT> AddNewPolicy(Engine& e, sqlclient::Tx* tx,
                                                           const qalmsg::CreatePolicyRequestT& req);

// The current policies, newest first, without the global files policy.
wyrerr::Result<std::vector<qalmsg::PolicyDetailsT>> GetAllPolicies(const Engine& e);
// A row of any status.
wyrerr::Result<qalmsg::PolicyDetailsT> GetPolicy(const Engine& e, qalmsg::PolicyIDT id);

// Marks the policy deleted, with its family when it is a later version;
// refused (ErrPolicyInUse) while a tier uses any row the deletion marks.
wyrerr::Err DeletePolicy(Engine& e, qalmsg::PolicyIDT id);

// Changes the current version of a policy: in place while no run has used
// it, else as a new version (VersionUpdatePolicy). A superseded or deleted
// row is refused. Values equal to the stored ones are not written.
wyrerr::Err ModifyPolicy(Engine& e, qalmsg::PolicyIDT id, const qalmsg::ModifyPolicyRequestT& req);

// One transaction: `stored` becomes superseded, a new current version of
// it with the flagged fields overlaid is added, and its tiers move to the
// new version. Called by ModifyPolicy under the policy lock.
wyrerr::Err VersionUpdatePolicy(Engine& e, qalmsg::PolicyIDT id,
                                const qalmsg::ModifyPolicyRequestT& req,
                                const qalmsg::DbPolicy& stored);

}  // namespace policy
