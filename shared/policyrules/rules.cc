// Validation of the stored form and its conversion to the postfix form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/numtext/numtext.h"
#include "shared/policyrules/policyrules.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrerr/wyrerr.h"

namespace policyrules {
namespace {

bool IsAgeRule(std::string_view r) { return r == kRuleAccessAge || r == kRuleModificationAge; }
bool IsPathRule(std::string_view r) { return r == kRulePath || r == kRuleDirectoryPath; }
bool IsSizeOrAgeCondition(std::string_view c) {
  return c == kCondLessThanOrEqualTo || c == kCondGreaterThanOrEqualTo;
}

template <class T>
const std::vector<T>& OrEmpty(const std::optional<std::vector<T>>& list) {
  // Absent and empty lists look alike to the callers. The static gives the empty case something
  // that outlives the call; the result is a reference, so the optional passed in must outlive its
  // use.
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

}  // namespace

wyrerr::Err ValidateRule(std::string_view rule) {
  if (IsAgeRule(rule) || IsPathRule(rule) || rule == kRuleFileSize || rule == kRuleFileName) {
    return nullptr;
  }
  return wyrerr::New(wyrerr::ErrInvalidRuleType, vfmt::Sprintf("Invalid rule: %s", rule), nullptr);
}

// The rule decides both which conditions are allowed and which error code a refusal carries, so a
// caller can tell the kind of rule from the code alone.
wyrerr::Err ValidateCondition(std::string_view rule, std::string_view condition) {
  const auto refuse = [&](const wyrerr::ErrorCodeT& code) -> wyrerr::Err {
    return wyrerr::New(
        code, vfmt::Sprintf("Invalid condition for rule: %s, condition: %s\n", rule, condition),
        nullptr);
  };
  if (IsAgeRule(rule)) {
    return IsSizeOrAgeCondition(condition) ? nullptr : refuse(wyrerr::ErrInvalidAgeRule);
  }
  if (rule == kRuleFileSize) {
    return IsSizeOrAgeCondition(condition) ? nullptr : refuse(wyrerr::ErrInvalidFileSizeRule);
  }
  if (rule == kRuleFileName) {
    return condition == kCondMatch || condition == kCondDoesNotMatch
               ? nullptr
               : refuse(wyrerr::ErrInvalidFileNameRule);
  }
  if (IsPathRule(rule)) {
    return condition == kCondIncludes || condition == kCondExcludes
               ? nullptr
               : refuse(wyrerr::ErrInvalidPathRule);
  }
  // RuleOperand::Validate stops at ValidateRule before this can happen; it answers direct callers
  // that pass an unknown rule.
  return wyrerr::New(wyrerr::ErrInvalidRuleType, vfmt::Sprintf("Invalid rule: %s\n", rule),
                     nullptr);
}

wyrerr::Err ValidateCriteria(std::string_view rule, std::string_view criteria) {
  if (IsPathRule(rule)) {
    // Tested before the leading slash, so criteria such as "a\b", wrong on both counts, get this
    // message.
    if (criteria.find('\\') != std::string_view::npos) {
      return wyrerr::New(wyrerr::ErrInvalidPathRule,
                         vfmt::Sprintf("Invalid file-path criteria: %s", criteria), nullptr);
    }
    // The empty test has to come first, as it keeps criteria[0] from reading an empty text.
    // Nothing is normalised here: "/a/../b" passes as written.
    if (criteria.empty() || criteria[0] != '/') {
      return wyrerr::New(
          wyrerr::ErrInvalidPathRule,
          vfmt::Sprintf("Invalid file-path (missing leading /) criteria: %s", criteria), nullptr);
    }
    return nullptr;
  }
  if (rule == kRuleFileSize) {
    // Parsed only to see whether it is a number; the value is dropped and the criteria stays text.
    if (numtext::ParseUint<std::uint64_t>(criteria)) return nullptr;
    return wyrerr::New(wyrerr::ErrInvalidFileSizeRule,
                       vfmt::Sprintf("Invalid size criteria: %s", criteria), nullptr);
  }
  if (IsAgeRule(rule)) {
    if (numtext::ParseUint<std::uint64_t>(criteria)) return nullptr;
    return wyrerr::New(wyrerr::ErrInvalidAgeRule,
                       vfmt::Sprintf("Invalid age criteria: %s", criteria), nullptr);
  }
  if (rule == kRuleFileName) {
    // Wildcards and brackets pass, and so does an empty name, because only the two separators are
    // searched for.
    if (criteria.find_first_of("/\\") == std::string_view::npos) return nullptr;
    return wyrerr::New(wyrerr::ErrInvalidFileNameRule,
                       vfmt::Sprintf("Invalid file-name criteria: %s", criteria), nullptr);
  }
  qlog::TracePrintf("%s: %s", "ValidateCriteria", rule);
  return wyrerr::New(wyrerr::ErrInvalidRuleType, vfmt::Sprintf("Invalid rule: %s", rule), nullptr);
}

wyrerr::Err ValidateOperator(std::string_view op) {
  if (op == kOperatorAnd || op == kOperatorOr) return nullptr;
  return wyrerr::New(wyrerr::ErrInvalidRuleOperation,
                     vfmt::Sprintf("Invalid operator type: %s", op), nullptr);
}

// The rule is checked first because the other two checks pick their tests by it. The first failure
// is returned and the rest is not looked at.
wyrerr::Err RuleOperand::Validate() const {
  if (wyrerr::Err err = ValidateRule(Rule)) return err;
  if (wyrerr::Err err = ValidateCondition(Rule, Condition)) return err;
  return ValidateCriteria(Rule, Criteria);
}

wyrerr::Err RuleOperator::Validate() const { return ValidateOperator(Operator); }

// Checks the whole policy and stops at the first error, giving its zero-based position and, where
// a nested check failed, that error as the cause. Absent lists and groups without rules are
// accepted.
wyrerr::Err PolicyNotNested::Validate() const {
  const std::vector<Group>& groups = OrEmpty(Groups);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group& grp = groups[i];
    const std::vector<Rules>& rules = OrEmpty(grp.Rules);
    for (std::size_t j = 0; j < rules.size(); ++j) {
      const Rules& rule = rules[j];
      if (wyrerr::Err err = rule.Rule.Validate()) {
        return wyrerr::New(
            wyrerr::ErrInvalidPolicyFormat,
            vfmt::Sprintf("Invalid rule at group-ind: %d, rule-ind: %d, rule: %v", i, j, rule),
            err);
      }
      // An operator joins its rule to the next one, so every rule but the last needs a valid one
      // and the last must have none: three rules carry two operators. Groups follow the same
      // scheme below.
      if (j + 1 < rules.size()) {
        if (wyrerr::Err err = ValidateOperator(rule.Operator)) {
          return wyrerr::New(
              wyrerr::ErrInvalidPolicyFormat,
              vfmt::Sprintf("Invalid operator at group-ind: %d, rule-ind: %d, rule: %v", i, j,
                            rule),
              err);
        }
      } else if (!rule.Operator.empty()) {
        return wyrerr::New(
            wyrerr::ErrInvalidPolicyFormat,
            vfmt::Sprintf("Invalid operator(at end) at group-ind: %d, rule-ind: %d, rule: %v", i, j,
                          rule),
            nullptr);
      }
    }
    // A group's operator is required even if that group has no rules, and ConvertFromNotNested
    // relies on this when it reads the operator of the group just before.
    if (i + 1 < groups.size()) {
      if (wyrerr::Err err = ValidateOperator(grp.Operator)) {
        return wyrerr::New(wyrerr::ErrInvalidPolicyFormat,
                           vfmt::Sprintf("Invalid operator at group-ind: %d, grp: %v", i, grp),
                           err);
      }
    } else if (!grp.Operator.empty()) {
      return wyrerr::New(
          wyrerr::ErrInvalidPolicyFormat,
          vfmt::Sprintf("Invalid operator(at end) at group-ind: %d, grp: %v", i, grp), nullptr);
    }
  }
  return nullptr;
}

// Writes operands before the operator that joins them, strictly left to right with no precedence
// between operators. Groups (A and B) or (C and D) become A B and C D and or: N rules give 2N-1
// components, and no rules give an empty list. Nothing is checked here, so operators are copied as
// they stand; run Validate first.
Policy PolicyNotNested::ConvertFromNotNested() const {
  Policy p;
  const std::vector<Group>& groups = OrEmpty(Groups);
  bool have_result = false;  // a non-empty group has been emitted
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::vector<Rules>& rules = OrEmpty(groups[i].Rules);
    // A group without rules has no value to join: emitting its operator
    // would leave the postfix list short of an operand.
    if (rules.empty()) continue;
    for (std::size_t j = 0; j < rules.size(); ++j) {
      p.Components.emplace_back(rules[j].Rule);
      // The operator is stored on the left rule but written after the right one, hence j - 1. The
      // first rule has nothing to its left, and the last rule's own operator is not read.
      if (j > 0) p.Components.emplace_back(RuleOperator{rules[j - 1].Operator});
    }
    // Joined to what came before by the operator written just before it.
    if (have_result) p.Components.emplace_back(RuleOperator{groups[i - 1].Operator});
    have_result = true;
  }
  return p;
}

}  // namespace policyrules
