#pragma once
// The policies journal's row and a change of one row.

#include <cstdint>
#include <string>

#include "microservices/common/qalmsg/ids.h"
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

}  // namespace qalmsg
