#pragma once
// The policy rule language. The console writes, and the database keeps, a
// policy's rules in the "not nested" form (groups of rules); agents receive
// them as a postfix list of operands and "and"/"or" operators, which a stack
// evaluates against one file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace jsoncodec {
class Value;
}

namespace policyrules {

// Words, compared byte for byte.
using RuleType = std::string;
using ConditionType = std::string;
using OperatorType = std::string;
using ComponentType = std::string;

inline constexpr std::string_view kRuleAccessAge = "accessAge";
inline constexpr std::string_view kRuleModificationAge = "modificationAge";
inline constexpr std::string_view kRuleFileSize = "fileSize";
inline constexpr std::string_view kRuleFileName = "fileName";
inline constexpr std::string_view kRulePath = "path";
inline constexpr std::string_view kRuleDirectoryPath = "directoryPath";

inline constexpr std::string_view kCondLessThanOrEqualTo = "lessThanOrEqualTo";
inline constexpr std::string_view kCondGreaterThanOrEqualTo = "greaterThanOrEqualTo";
inline constexpr std::string_view kCondMatch = "match";
inline constexpr std::string_view kCondDoesNotMatch = "doesNotMatch";
inline constexpr std::string_view kCondIncludes = "includes";
inline constexpr std::string_view kCondExcludes = "excludes";

inline constexpr std::string_view kOperatorAnd = "and";
inline constexpr std::string_view kOperatorOr = "or";

inline constexpr std::string_view kComponentOperand = "operand";
inline constexpr std::string_view kComponentOperator = "operator";

// The facts of one file that the rules look at.
struct FileMetaData {
  std::string FolderPath;          // "/"-separated
  std::string FileName;            // without folder
  std::uint64_t FileSize = 0;      // bytes
  std::uint64_t AccessTime = 0;    // seconds since 1970 UTC
  std::uint64_t ModifiedTime = 0;  // seconds since 1970 UTC
  std::string OwnerName;           // read by no rule
  WYR_RECORD(FileMetaData, WYR_FIELD(FolderPath), WYR_FIELD(FileName), WYR_FIELD(FileSize),
             WYR_FIELD(AccessTime), WYR_FIELD(ModifiedTime), WYR_FIELD(OwnerName));
};

// Outcome of an evaluation: every failure gives false with its error. A
// policy's result may be true with an error when a failed component was
// outvoted by an "or".
struct Verdict {
  bool value = false;
  wyrerr::Err err;
};

// One rule: a rule word, a condition and the criteria it compares with.
struct RuleOperand {
  RuleType Rule;
  ConditionType Condition;
  std::string Criteria;
  WYR_RECORD(RuleOperand, WYR_KEY(Rule, "rule"), WYR_KEY(Condition, "condition"),
             WYR_KEY(Criteria, "criteria"));

  ComponentType Type() const { return ComponentType(kComponentOperand); }
  // The rule word, then its condition, then its criteria.
  wyrerr::Err Validate() const;
  Verdict Evaluate(const FileMetaData& file,
                   const wyrtime::Clock& clock = wyrtime::SystemClock()) const;

  bool operator==(const RuleOperand&) const = default;
};

struct RuleOperator {
  OperatorType Operator;
  WYR_RECORD(RuleOperator, WYR_KEY(Operator, "operator"));

  ComponentType Type() const { return ComponentType(kComponentOperator); }
  wyrerr::Err Validate() const;
  Verdict Evaluate(bool first, bool second) const;

  bool operator==(const RuleOperator&) const = default;
};

// ---- stored form ----

struct Rules {
  RuleOperand Rule;
  OperatorType Operator;  // joins this rule to the next; empty on the last
  WYR_RECORD(Rules, WYR_KEY(Rule, "rule"), WYR_KEY(Operator, "operator"));
};

struct Group {
  // Absent (null) and empty lists travel apart: a list a request left out
  // is stored and written back as null.
  std::optional<std::vector<::policyrules::Rules>> Rules;
  OperatorType Operator;  // joins this group to the next; empty on the last
  WYR_RECORD(Group, WYR_KEY(Rules, "rules"), WYR_KEY(Operator, "operator"));
};

struct Policy;

struct PolicyNotNested {
  std::optional<std::vector<Group>> Groups;
  WYR_RECORD(PolicyNotNested, WYR_KEY(Groups, "groups"));

  // The first failure in group order, rule order, rule before its operator.
  wyrerr::Err Validate() const;
  // The postfix form; never fails. Groups without rules are skipped together
  // with the operator that would join them.
  Policy ConvertFromNotNested() const;
};

// Checks of one word each; failures are ErrorT values.
wyrerr::Err ValidateRule(std::string_view rule);
wyrerr::Err ValidateCondition(std::string_view rule, std::string_view condition);
wyrerr::Err ValidateCriteria(std::string_view rule, std::string_view criteria);
// "and" or "or".
wyrerr::Err ValidateOperator(std::string_view op);

// ---- postfix form ----

using RuleComponent = std::variant<RuleOperand, RuleOperator>;
ComponentType Type(const RuleComponent& c);
wyrerr::Err Validate(const RuleComponent& c);

// Folder restriction of a policy (see PreCheckForFolderCriteria).
struct FolderCriteria {
  bool folders_only = false;
  std::vector<std::string> included;
  std::vector<std::string> excluded;
};

struct Policy {
  std::vector<RuleComponent> Components;

  // {"components":[{"type":...,"args":{...}},...]}, compact, fixed key order.
  wyrerr::Result<std::string> MarshalJSON() const;
  // Checks every component and the operand/operator balance. Components read
  // before a failure stay; reading appends to what the policy holds.
  wyrerr::Err UnmarshalJSON(std::string_view data);
  // Append a validated copy; placement is not checked.
  wyrerr::Err AddOperand(const RuleOperand& operand);
  wyrerr::Err AddOperator(const RuleOperator& op);

  // Whether the policy selects the file; a policy without components selects
  // every file. With several failing components the first error is reported.
  // The clock is read once per call.
  Verdict Evaluate(const FileMetaData& file,
                   const wyrtime::Clock& clock = wyrtime::SystemClock()) const;

  // True when every file the policy selects lies in or below each included
  // "directoryPath" folder: all joins are "and", at least one include and no
  // exclude.
  FolderCriteria PreCheckForFolderCriteria() const;

  bool operator==(const Policy&) const = default;
};

// The records a Policy's JSON passes through.
struct RawArgs {
  std::string json;  // one JSON value; empty when absent or null
  bool operator==(const RawArgs&) const = default;
};
void WyrJsonWrite(std::string& out, const RawArgs& v);
wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, RawArgs& v);

struct IntermediateComponent {
  ComponentType Type;
  RawArgs Args;
  WYR_RECORD(IntermediateComponent, WYR_KEY(Type, "type"), WYR_KEY(Args, "args"));
};

struct IntermediatePolicy {
  std::optional<std::vector<IntermediateComponent>> Components;
  WYR_RECORD(IntermediatePolicy, WYR_KEY(Components, "components"));
};

// Where the codec meets a Policy: MarshalJSON and UnmarshalJSON.
void WyrJsonWrite(std::string& out, const Policy& p);
wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, Policy& p);

// ---- evaluation of single rules ----

Verdict EvaluateAge(std::string_view condition, std::string_view criteria, std::uint64_t time,
                    const wyrtime::Clock& clock = wyrtime::SystemClock());
Verdict EvaluateSize(std::string_view condition, std::string_view criteria, std::uint64_t size);
Verdict EvaluatePath(std::string_view condition, std::string_view criteria,
                     std::string_view folder);
Verdict EvaluateName(std::string_view condition, std::string_view criteria, std::string_view name);

// Lexical cleaning of a "/"-separated path: repeated "/" collapse, "." elements
// go, ".." removes the element before it, a trailing "/" goes except on the
// root, the empty path becomes ".". The rules and the REST router both clean
// paths this way.
std::string CleanPath(std::string_view path);

}  // namespace policyrules
