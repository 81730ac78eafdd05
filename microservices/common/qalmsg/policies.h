#pragma once
// The policies journal's row and a change of one row; the policy records
// between the REST handlers and the engine.

#include <cstdint>
#include <string>

#include "microservices/common/qalmsg/ids.h"
#include "shared/policyrules/policyrules.h"
#include "shared/wyrrec/wyrrec.h"

namespace qalmsg {

// Policy row statuses.
inline constexpr std::uint8_t kPolicyCurrent = 1;
inline constexpr std::uint8_t kPolicySuperseded = 2;
inline constexpr std::uint8_t kPolicyDeleted = 3;

// One version of a policy. MasterID is 0 on a first version and the first
// version's id on every later one.
struct DbPolicy {
  PolicyIDT PolicyID = 0;
  std::string PolicyName;
  std::string PolicyDesc;
  std::uint16_t Version = 0;
  std::string PolicyRules;
  PolicyIDT MasterID = 0;
  std::uint8_t Status = 0;
  WYR_RECORD(DbPolicy, WYR_FIELD(PolicyID), WYR_FIELD(PolicyName), WYR_FIELD(PolicyDesc),
             WYR_FIELD(Version), WYR_FIELD(PolicyRules), WYR_FIELD(MasterID), WYR_FIELD(Status));
};

// A change of one row: only flagged fields are written.
struct PolicyModifyRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool DescriptionChangeRequired = false;
  std::string Description;
  bool RulesChangeRequired = false;
  std::string Rules;
  bool StatusChangeRequired = false;
  std::uint8_t Status = 0;
  WYR_RECORD(PolicyModifyRequestT, WYR_FIELD(NameChangeRequired), WYR_FIELD(Name),
             WYR_FIELD(DescriptionChangeRequired), WYR_FIELD(Description),
             WYR_FIELD(RulesChangeRequired), WYR_FIELD(Rules), WYR_FIELD(StatusChangeRequired),
             WYR_FIELD(Status));
};

// A policy to store.
struct CreatePolicyRequestT {
  std::string Name;
  std::string Description;
  policyrules::PolicyNotNested Rules;
  std::uint16_t Version = 0;
  PolicyIDT MasterID = 0;
  std::uint8_t Status = 0;
  bool NameChangeRequired = false;  // read by nothing
  WYR_RECORD(CreatePolicyRequestT, WYR_FIELD(Name), WYR_FIELD(Description), WYR_FIELD(Rules),
             WYR_FIELD(Version), WYR_FIELD(MasterID), WYR_FIELD(Status),
             WYR_FIELD(NameChangeRequired));
};

struct CreatePolicyResponseT {
  PolicyIDT PolicyID = 0;
  WYR_RECORD(CreatePolicyResponseT, WYR_FIELD(PolicyID));
};

// A change of a policy: each value counts only when its flag is set.
struct ModifyPolicyRequestT {
  std::string Name;
  bool NameChangeRequired = false;
  std::string Description;
  bool DescriptionChangeRequired = false;
  policyrules::PolicyNotNested Rules;
  bool RulesChangeRequired = false;
  WYR_RECORD(ModifyPolicyRequestT, WYR_FIELD(Name), WYR_FIELD(NameChangeRequired),
             WYR_FIELD(Description), WYR_FIELD(DescriptionChangeRequired), WYR_FIELD(Rules),
             WYR_FIELD(RulesChangeRequired));
};

// A policy as the engine gives it: the id as decimal text, the rules
// decoded.
struct PolicyDetailsT {
  std::string ID;
  std::string Name;
  std::string Description;
  policyrules::PolicyNotNested Rules;
  WYR_RECORD(PolicyDetailsT, WYR_FIELD(ID), WYR_FIELD(Name), WYR_FIELD(Description),
             WYR_FIELD(Rules));
};

}  // namespace qalmsg
