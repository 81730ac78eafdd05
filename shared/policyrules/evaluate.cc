// Evaluation of the postfix form against one file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/numtext/numtext.h"
#include "shared/policyrules/internal/textmatch.h"
#include "shared/policyrules/policyrules.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace policyrules {

using internal::FolderInside;
using internal::GlobMatch;
using internal::IsCleanPath;

namespace {

constexpr std::uint64_t kSecondsPerDay = 86400;

Verdict Fail(const wyrerr::ErrorCodeT& code, std::string message, wyrerr::Err cause = nullptr) {
  return Verdict{false, wyrerr::New(code, std::move(message), std::move(cause))};
}

// A path is cleaned into `buf` only when it is not clean already.
std::string_view Cleaned(std::string_view path, std::string& buf) {
  if (IsCleanPath(path)) return path;
  buf = CleanPath(path);
  return buf;
}

// Criteria bytes that end a pattern or need escaping.
enum : unsigned char { kComma = 1, kClassChar = 2 };
constexpr auto kNameRole = [] {
  std::array<unsigned char, 256> t{};
  t[','] = kComma;
  t['['] = t['^'] = t[']'] = kClassChar;
  return t;
}();

// Puts a backslash before each "[", "^" and "]" so that they stand for
// themselves.
std::string EscapeClassChars(std::string_view piece) {
  std::string out;
  out.reserve(piece.size() + 4);
  for (char ch : piece) {
    if (ch == '[' || ch == '^' || ch == ']') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// Truth values of the evaluation; a policy rarely nests deeper than a few
// levels, so the common case stays off the heap.
class Stack {
 public:
  void Push(bool v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  // False when the stack is empty.
  bool Pop(bool* v) {
    if (size_ == 0) return false;
    --size_;
    if (size_ < kInline) {
      *v = inline_[size_];
    } else {
      *v = spill_.back();
      spill_.pop_back();
    }
    return true;
  }
  bool IsEmpty() const { return size_ == 0; }

 private:
  static constexpr std::size_t kInline = 32;
  bool inline_[kInline];  // only [0, size_) is ever read
  std::vector<bool> spill_;
  std::size_t size_ = 0;
};

// The criteria as a number; the common case is read here, anything unusual
// goes to the shared parser, whose error then names the fault.
wyrerr::Result<std::uint64_t> ParseCriteria(std::string_view text) {
  if (!text.empty() && text.size() <= 19) {  // 19 digits cannot overflow
    std::uint64_t v = 0;
    bool digits = true;
    for (char ch : text) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (digits) return v;
  }
  return numtext::Uint<std::uint64_t>(text);
}

// `now`: seconds since 1970.
Verdict EvaluateAgeAt(std::string_view condition, std::string_view criteria, std::uint64_t time,
                      std::int64_t now) {
  wyrerr::Result<std::uint64_t> days = ParseCriteria(criteria);
  if (!days.ok()) {
    return Fail(wyrerr::ErrInvalidAgeRule, "Policy age creatirea is incorrect", days.err());
  }
  // A time after now (clock skew, a file touched in the future) is age 0:
  // the unsigned difference would otherwise wrap to an enormous age.
  const std::uint64_t age = (now > 0 && static_cast<std::uint64_t>(now) > time)
                                ? (static_cast<std::uint64_t>(now) - time) / kSecondsPerDay
                                : 0;
  if (condition == kCondLessThanOrEqualTo) return Verdict{age <= *days, nullptr};
  if (condition == kCondGreaterThanOrEqualTo) return Verdict{age >= *days, nullptr};
  std::string msg = vfmt::Sprintf("Policy age condition is invalid: %s", condition);
  qlog::TracePrintf("%s: %s", "EvaluateAge", msg);
  return Fail(wyrerr::ErrInvalidAgeRule, std::move(msg));
}

Verdict EvaluateOperand(const RuleOperand& op, const FileMetaData& file, std::int64_t now) {
  const std::string& rule = op.Rule;
  // The length tells the six words almost apart; this runs per rule per file.
  switch (rule.size()) {
    case kRulePath.size():
      if (rule == kRulePath) return EvaluatePath(op.Condition, op.Criteria, file.FolderPath);
      break;
    case kRuleDirectoryPath.size():
      if (rule == kRuleDirectoryPath) {
        return EvaluatePath(op.Condition, op.Criteria, file.FolderPath);
      }
      break;
    case kRuleFileName.size():  // == kRuleFileSize.size()
      if (rule == kRuleFileName) return EvaluateName(op.Condition, op.Criteria, file.FileName);
      if (rule == kRuleFileSize) return EvaluateSize(op.Condition, op.Criteria, file.FileSize);
      break;
    case kRuleAccessAge.size():
      if (rule == kRuleAccessAge) {
        return EvaluateAgeAt(op.Condition, op.Criteria, file.AccessTime, now);
      }
      break;
    case kRuleModificationAge.size():
      if (rule == kRuleModificationAge) {
        return EvaluateAgeAt(op.Condition, op.Criteria, file.ModifiedTime, now);
      }
      break;
    default:
      break;
  }
  std::string msg = vfmt::Sprintf("Invalid rule: %s", rule);
  qlog::TracePrintf("%s: %s\n", "RuleOperand::Evaluate", msg);
  return Fail(wyrerr::ErrInvalidRuleType, std::move(msg));
}

}  // namespace

Verdict EvaluateAge(std::string_view condition, std::string_view criteria, std::uint64_t time,
                    const wyrtime::Clock& clock) {
  return EvaluateAgeAt(condition, criteria, time, clock.Now().Unix());
}

Verdict EvaluateSize(std::string_view condition, std::string_view criteria, std::uint64_t size) {
  wyrerr::Result<std::uint64_t> kib = ParseCriteria(criteria);
  if (!kib.ok()) {
    return Fail(wyrerr::ErrInvalidFileSizeRule, "Policy filesize creatirea is incorrect",
                kib.err());
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = *kib > kMax / 1024 ? kMax : *kib * 1024;  // saturates
  if (condition == kCondLessThanOrEqualTo) return Verdict{size <= limit, nullptr};
  if (condition == kCondGreaterThanOrEqualTo) return Verdict{size >= limit, nullptr};
  std::string msg = vfmt::Sprintf("Policy filesize condition is incorrect: %s", condition);
  qlog::TracePrintf("%s: %s", "EvaluateSize", msg);
  return Fail(wyrerr::ErrInvalidFileSizeRule, std::move(msg));
}

Verdict EvaluatePath(std::string_view condition, std::string_view criteria,
                     std::string_view folder) {
  std::string criteria_buf, folder_buf;
  const bool inside = FolderInside(Cleaned(folder, folder_buf), Cleaned(criteria, criteria_buf));
  if (condition == kCondIncludes) return Verdict{inside, nullptr};
  if (condition == kCondExcludes) return Verdict{!inside, nullptr};
  std::string msg = vfmt::Sprintf("Invalid condition for path: %s", condition);
  qlog::TracePrintf("%s: %s\n", "EvaluatePath", msg);
  return Fail(wyrerr::ErrInvalidPathRule, std::move(msg));
}

Verdict EvaluateName(std::string_view condition, std::string_view criteria, std::string_view name) {
  bool matched = criteria.empty();
  for (std::size_t start = 0; !matched && start <= criteria.size();) {
    std::size_t end = start;
    bool class_chars = false;
    for (; end < criteria.size(); ++end) {
      const unsigned char role = kNameRole[static_cast<unsigned char>(criteria[end])];
      if (role == 0) continue;
      if (role == kComma) break;
      class_chars = true;
    }
    const std::string_view piece = criteria.substr(start, end - start);
    start = end + 1;
    std::string escaped;
    std::string_view pattern = piece;
    if (class_chars) {
      escaped = EscapeClassChars(piece);
      pattern = escaped;
    }
    wyrerr::Result<bool> m = GlobMatch(pattern, name);
    if (!m.ok()) {
      std::string msg = vfmt::Sprintf("Invalid pattern: %s", pattern);
      qlog::TracePrintf("%s: %s, err: %s\n", "EvaluateName", msg, m.err());
      return Fail(wyrerr::ErrInvalidFileNameRule, std::move(msg), m.err());
    }
    matched = *m;
  }
  if (condition == kCondMatch) return Verdict{matched, nullptr};
  if (condition == kCondDoesNotMatch) return Verdict{!matched, nullptr};
  std::string msg = vfmt::Sprintf("Invalid condition for file name: %s", condition);
  qlog::TracePrintf("%s: %s\n", "EvaluateName", msg);
  return Fail(wyrerr::ErrInvalidFileNameRule, std::move(msg));
}

Verdict RuleOperand::Evaluate(const FileMetaData& file, const wyrtime::Clock& clock) const {
  return EvaluateOperand(*this, file, clock.Now().Unix());
}

Verdict RuleOperator::Evaluate(bool first, bool second) const {
  if (Operator == kOperatorOr) return Verdict{first || second, nullptr};
  if (Operator == kOperatorAnd) return Verdict{first && second, nullptr};
  std::string msg = vfmt::Sprintf("Invalid rule: %s", Operator);
  qlog::TracePrintf("%s: %s\n", "RuleOperator::Evaluate", msg);
  return Fail(wyrerr::ErrInvalidRuleOperation, std::move(msg));
}

Verdict Policy::Evaluate(const FileMetaData& file, const wyrtime::Clock& clock) const {
  if (Components.empty()) return Verdict{true, nullptr};
  const std::int64_t now = clock.Now().Unix();
  constexpr std::string_view kShort = "Not enough data result to process operator";
  Stack stack;
  wyrerr::Err first_err;  // the first failing component's error
  for (const RuleComponent& c : Components) {
    Verdict v;
    if (const auto* operand = std::get_if<RuleOperand>(&c)) {
      v = EvaluateOperand(*operand, file, now);
    } else {
      bool first, second;
      if (!stack.Pop(&first) || !stack.Pop(&second)) {
        return Fail(wyrerr::ErrInvalidPolicyFormat, std::string(kShort));
      }
      v = std::get<RuleOperator>(c).Evaluate(first, second);
    }
    if (v.err && !first_err) first_err = v.err;
    stack.Push(v.value);
  }
  bool result;
  if (!stack.Pop(&result)) return Fail(wyrerr::ErrInvalidPolicyFormat, std::string(kShort));
  if (!stack.IsEmpty()) {
    return Fail(wyrerr::ErrInvalidPolicyFormat,
                "Too many parameters for policy enough data result to process operator");
  }
  return Verdict{result, first_err};
}

FolderCriteria Policy::PreCheckForFolderCriteria() const {
  FolderCriteria out;
  bool include_found = false, exclude_or_or = false;
  for (const RuleComponent& c : Components) {
    if (const auto* operand = std::get_if<RuleOperand>(&c)) {
      if (operand->Rule != kRuleDirectoryPath) continue;
      if (operand->Condition == kCondIncludes) {
        out.included.push_back(operand->Criteria);
        include_found = true;
      } else if (operand->Condition == kCondExcludes) {
        out.excluded.push_back(operand->Criteria);
        exclude_or_or = true;
      }
    } else if (std::get<RuleOperator>(c).Operator == kOperatorOr) {
      exclude_or_or = true;
    }
  }
  if (exclude_or_or) {
    out.included.clear();
    return out;
  }
  out.folders_only = include_found;
  out.excluded.clear();
  return out;
}

}  // namespace policyrules
