// The policy handlers: list, details, add, modify, delete. Names, versions,
// validation and storage are the engine's; these decode, convert the id and
// encode.

#include <optional>
#include <string>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/policies.h"
#include "microservices/common/qalmsg/policies.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/policyrules/policyrules.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

namespace {

// One policy as the client sees it, in the list as well as in the details answer. The key names in
// WYR_RECORD are the wire format, so renaming one breaks callers. A policy stored without rules is
// answered with "rules":{"groups":null}.
struct PolicyDetailsT {
  std::string ID;
  std::string Name;
  std::string Description;
  policyrules::PolicyNotNested Rules;
  WYR_RECORD(PolicyDetailsT, WYR_KEY(ID, "id"), WYR_KEY(Name, "name"),
             WYR_KEY(Description, "description"), WYR_KEY(Rules, "rules"));
};

// The id travels as text: {"id":"7"} is read, while {"id":7} already fails in decoding. A missing
// id leaves the string empty and is refused later, by the id conversion.
struct GetPolicyDetailsRequestT {
  std::string PolicyID;
  WYR_RECORD(GetPolicyDetailsRequestT, WYR_KEY(PolicyID, "id"));
};

// Keys the client leaves out keep their empty defaults, so {"name":"bare"} is a complete request.
// A missing name arrives as an empty string and is refused by the engine, not by the decoder.
struct CreatePolicyRequestT {
  std::string Name;
  std::string Description;
  policyrules::PolicyNotNested Rules;
  WYR_RECORD(CreatePolicyRequestT, WYR_KEY(Name, "name"), WYR_KEY(Description, "description"),
             WYR_KEY(Rules, "rules"));
};

// The add answer and the delete request.
struct CreatePolicyResponseT {
  std::string PolicyID;
  WYR_RECORD(CreatePolicyResponseT, WYR_KEY(PolicyID, "id"));
};

// The optionals tell a key that was not sent from one sent empty. "name":"" counts as a change and
// is refused as an empty name, while "name":null reads like an absent key and leaves the name
// alone.
struct ModifyPolicyRequestT {
  std::string PolicyID;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<policyrules::PolicyNotNested> Rules;
  WYR_RECORD(ModifyPolicyRequestT, WYR_KEY(PolicyID, "id"), WYR_KEY(Name, "name"),
             WYR_KEY(Description, "description"), WYR_KEY(Rules, "rules"));
};

using internal::Log;

// The policy id a request names; a bad one is logged.
wyrerr::Result<qalmsg::PolicyIDT> PolicyID(
    const std::string& text, qlog::SourceLocation site = qlog::SourceLocation::current()) {
  auto id = policy::ConvertPolicyIDFromStr(text);
  if (!id.ok()) {
    // As a default argument, site is evaluated where PolicyID is called, so the entry points at
    // the handler and not at this helper.
    qlog::LogFields{qlog::kModPolicy, qlog::kOpRead, nullptr}.Debugf(
        qlog::Fmt("Invalid policy ID: %s", site), text);
  }
  return id;
}

// Takes its argument by value and empties it, so callers hand over their copy with std::move. The
// initializers follow the field order of PolicyDetailsT; the first three are all strings, so the
// compiler would not notice two of them swapped.
PolicyDetailsT FromEngine(qalmsg::PolicyDetailsT p) {
  return PolicyDetailsT{std::move(p.ID), std::move(p.Name), std::move(p.Description),
                        std::move(p.Rules)};
}

}  // namespace

// The request body is never read, so any body, even one that is not JSON, gets the list.
void GetAllPolicies(rest::ResponseWriter& w, rest::Request& r) {
  // The handlers here share one pattern: a failing step stores its error in f.err and returns, and
  // f.Clear() is reached only after the answer has been written.
  internal::PlainFrame f(r, "GetVolumesListForAgent");
  auto got = policy::GetAllPolicies(policy::Instance());
  if (!got.ok()) {
    f.err = got.err();
    return;
  }
  // With nothing appended the list is encoded as null, not as [], and clients have to accept that.
  internal::BuiltList<PolicyDetailsT> list;
  for (qalmsg::PolicyDetailsT& p : *got) internal::Append(list, FromEngine(std::move(p)));
  (void)internal::WriteJSON(w, list);
  f.Clear();
}

void GetPolicyDetails(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetVolumesListForAgent");
  GetPolicyDetailsRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    // Only a read failure is logged.
    constexpr std::string_view kRead = "Error reading input data for get policy details request";
    const std::string decode = in.WithData("Error decoding get policy details request");
    f.err = in.Reported(Log(qlog::kOpRead), {kRead, decode, kRead, ""});
    return;
  }
  // Refuses text that is not a number and ids above 2147483647. The number 2147483647 itself
  // passes and is then reported by GetPolicy as not found.
  auto id = PolicyID(req.PolicyID);
  if (!id.ok()) {
    f.err = id.err();
    return;
  }
  auto got = policy::GetPolicy(policy::Instance(), *id);
  if (!got.ok()) {
    f.err = got.err();
    return;
  }
  (void)internal::WriteJSON(w, FromEngine(std::move(*got)));
  f.Clear();
}

void PostPolicies(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "PostPolicies");
  CreatePolicyRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    f.err = in.Coded("Error reading input data for policy details",
                     in.WithData("Error decoding policy details"));
    return;
  }
  qalmsg::CreatePolicyRequestT add;
  add.Name = req.Name;
  add.Description = req.Description;
  add.Rules = req.Rules;
  // Version, master and status are set here and not read from the request, so a client cannot
  // choose them.
  add.Version = 1;
  add.MasterID = 0;
  add.Status = qalmsg::kPolicyCurrent;
  Log(qlog::kOpCreate).Infof("Adding Policy: %v", add);
  policy::Engine& e = policy::Instance();
  // Asked before the add, so that a taken name is refused without trying to store anything.
  if (wyrerr::Err err = policy::CheckUniquePolicyName(e, add.Name)) {
    f.err = err;
    return;
  }
  auto added = policy::AddNewPolicy(e, nullptr, add);
  if (!added.ok()) {
    Log(qlog::kOpCreate).Debugf("Error adding policy, policy: %s", in.body);
    f.err = added.err();
    return;
  }
  CreatePolicyResponseT resp{std::to_string(added->PolicyID)};
  // The policy is already stored at this point, so an error in writing the answer does not undo
  // the add. Unlike the list and the details, this answer states a JSON content type.
  if (wyrerr::Err err = internal::WriteJSON(w, resp, "application/json; charset=UTF-8")) {
    Log(qlog::kOpCreate).Errorf("Error encoding policy data to JSON, data: %v", resp);
    f.err = wyrerr::New(wyrerr::ErrInternalError, "Error encoding policy data to JSON", err);
    return;
  }
  Log(qlog::kOpCreate).Infof("Successfully created Policy: %v", add.Name);
  f.Clear();
}

void ModifyPolicy(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "ModifyPolicy");
  ModifyPolicyRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    f.err = in.Coded("Error reading input data for modify policy details request",
                     in.WithData("Error decoding policy details"));
    return;
  }
  qalmsg::ModifyPolicyRequestT mod;
  // A value alone cannot say whether it is to be applied, since an empty description is a valid
  // one, so each is paired with a flag. A body with only "description":"new" sets
  // DescriptionChangeRequired and leaves the other two flags untouched.
  if (req.Name) {
    mod.Name = *req.Name;
    mod.NameChangeRequired = true;
  }
  if (req.Description) {
    mod.Description = *req.Description;
    mod.DescriptionChangeRequired = true;
  }
  if (req.Rules) {
    mod.Rules = *req.Rules;
    mod.RulesChangeRequired = true;
  }
  auto id = PolicyID(req.PolicyID);
  if (!id.ok()) {
    f.err = id.err();
    return;
  }
  Log(qlog::kOpModify).Infof("Modifying the Policy: %v", mod);
  // For a policy that runs have used, the engine stores the change as a new version under a new
  // id. The answer has no body, so the caller does not learn that id from it.
  if (wyrerr::Err err = policy::ModifyPolicy(policy::Instance(), *id, mod)) {
    Log(qlog::kOpModify).Debugf("Error updating policy, policy: %s", in.body);
    f.err = err;
    return;
  }
  Log(qlog::kOpModify).Infof("Successfully updated the policy: %v", mod);
  internal::WriteNoBody(w);
  f.Clear();
}

void DeletePolicies(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "DeletePolicies");
  CreatePolicyResponseT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    f.err = in.Coded("Error reading input data for policy details",
                     in.WithData("Error decoding delete policy request"));
    return;
  }
  auto id = policy::ConvertPolicyIDFromStr(req.PolicyID);
  if (!id.ok()) {
    f.err = id.err();
    return;
  }
  Log(qlog::kOpDelete).Infof("Deleting policy, id: %d", *id);
  // Refused with ErrPolicyInUse while tiers use the policy. After a successful delete its name can
  // be used for a new one.
  if (wyrerr::Err err = policy::DeletePolicy(policy::Instance(), *id)) {
    f.err = err;
    return;
  }
  Log(qlog::kOpDelete).Infof("Policy deleted, id: %d", *id);
  internal::WriteNoBody(w);
  f.Clear();
}

}  // namespace prest
