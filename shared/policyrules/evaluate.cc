// Evaluation of the postfix form against one file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Whether `text` is the rule word `word`: with the word's length known
// here the comparison is a few loads, not a library call per rule per file.
inline bool Is(std::string_view text, std::string_view word) {
  // The sizes are compared first, so memcmp never reads past the end of either text.
  return text.size() == word.size() && std::memcmp(text.data(), word.data(), word.size()) == 0;
}

// A path is cleaned into `buf` only when it is not clean already.
std::string_view Cleaned(std::string_view path, std::string& buf) {
  // The result views either `path` or `buf`, so both must outlive it and `buf` must not change
  // meanwhile.
  if (IsCleanPath(path)) return path;
  buf = CleanPath(path);
  return buf;
}

// Criteria bytes that end a pattern or need escaping.
enum : unsigned char { kComma = 1, kClassChar = 2 };
// Bytes not named here keep role 0, which lets Name pass over ordinary characters with one table
// lookup each.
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
    // For example, "a[1]" becomes "a\[1\]". GlobMatch would reject the bare brackets as malformed.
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
    // Entries 0 to 31 live in inline_ and later ones in spill_, so the 33rd value pushed becomes
    // spill_[0]. Pop relies on the same split.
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
    // Lowered first, size_ is then the index of the top entry. With 33 values it becomes 32, which
    // is not below kInline, so the value comes from spill_.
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

// The criteria as a number in *v, or false with the shared parser's error
// in *err; the common case is read here, anything unusual goes to that
// parser, whose error then names the fault.
bool ParseCriteria(std::string_view text, std::uint64_t* v, wyrerr::Err* err) {
  // The largest 19-digit number, 9999999999999999999, is below the 64-bit limit of
  // 18446744073709551615. Valid 20-digit numbers exist too, but they need the overflow check of
  // the shared parser.
  if (!text.empty() && text.size() <= 19) {  // 19 digits cannot overflow
    std::uint64_t n = 0;
    bool digits = true;
    for (char ch : text) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      // "42" takes n from 0 to 4 and then to 42.
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (digits) {
      *v = n;
      return true;
    }
  }
  // Empty text, text with a non-digit and text longer than 19 characters arrive here. Long text
  // may still be valid, for instance a small number with many leading zeros.
  wyrerr::Result<std::uint64_t> parsed = numtext::Uint<std::uint64_t>(text);
  if (!parsed.ok()) {
    *err = parsed.err();
    return false;
  }
  *v = *parsed;
  return true;
}

// The evaluators give the truth value and leave a failure's error in *err:
// they run per rule per file, and a Verdict, which holds a shared pointer,
// comes back through memory.
bool Failed(wyrerr::Err* err, const wyrerr::ErrorCodeT& code, std::string message,
            wyrerr::Err cause = nullptr) {
  *err = wyrerr::New(code, std::move(message), std::move(cause));
  return false;
}

// `now`: seconds since 1970.
bool AgeAt(std::string_view condition, std::string_view criteria, std::uint64_t time,
           std::int64_t now, wyrerr::Err* err) {
  std::uint64_t days;
  // The criteria are read before the condition is looked at, so when both are bad the criteria's
  // error is the one reported.
  if (wyrerr::Err cause; !ParseCriteria(criteria, &days, &cause)) {
    return Failed(err, wyrerr::ErrInvalidAgeRule, "Policy age creatirea is incorrect",
                  std::move(cause));
  }
  // A time after now (clock skew, a file touched in the future) is age 0:
  // the unsigned difference would otherwise wrap to an enormous age.
  const std::uint64_t age = (now > 0 && static_cast<std::uint64_t>(now) > time)
                                ? (static_cast<std::uint64_t>(now) - time) / kSecondsPerDay
                                : 0;
  // The age counts whole days, rounded down: 172799 seconds, one short of two days, give 1. Such a
  // file passes lessThanOrEqualTo "1" and fails greaterThanOrEqualTo "2".
  if (Is(condition, kCondLessThanOrEqualTo)) return age <= days;
  if (Is(condition, kCondGreaterThanOrEqualTo)) return age >= days;
  std::string msg = vfmt::Sprintf("Policy age condition is invalid: %s", condition);
  qlog::TracePrintf("%s: %s", "EvaluateAge", msg);
  return Failed(err, wyrerr::ErrInvalidAgeRule, std::move(msg));
}

bool Size(std::string_view condition, std::string_view criteria, std::uint64_t size,
          wyrerr::Err* err) {
  std::uint64_t kib;
  if (wyrerr::Err cause; !ParseCriteria(criteria, &kib, &cause)) {
    return Failed(err, wyrerr::ErrInvalidFileSizeRule, "Policy filesize creatirea is incorrect",
                  std::move(cause));
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The criteria count KiB and the size counts bytes, so "3" means 3072. Without the cap,
  // 18014398509481984 (2^54) times 1024 would wrap to 0 and turn a huge limit into none; with it,
  // every size is within the limit.
  const std::uint64_t limit = kib > kMax / 1024 ? kMax : kib * 1024;  // saturates
  if (Is(condition, kCondLessThanOrEqualTo)) return size <= limit;
  if (Is(condition, kCondGreaterThanOrEqualTo)) return size >= limit;
  std::string msg = vfmt::Sprintf("Policy filesize condition is incorrect: %s", condition);
  qlog::TracePrintf("%s: %s", "EvaluateSize", msg);
  return Failed(err, wyrerr::ErrInvalidFileSizeRule, std::move(msg));
}

bool Path(std::string_view condition, std::string_view criteria, std::string_view folder,
          wyrerr::Err* err) {
  // Cleaned may return views into these buffers, so they are declared here to outlive the
  // comparison, one for each path.
  std::string criteria_buf, folder_buf;
  // FolderInside expects cleaned paths: folder "/a//b/" becomes "/a/b", which lies inside "/a".
  const bool inside = FolderInside(Cleaned(folder, folder_buf), Cleaned(criteria, criteria_buf));
  if (Is(condition, kCondIncludes)) return inside;
  if (Is(condition, kCondExcludes)) return !inside;
  std::string msg = vfmt::Sprintf("Invalid condition for path: %s", condition);
  qlog::TracePrintf("%s: %s\n", "EvaluatePath", msg);
  return Failed(err, wyrerr::ErrInvalidPathRule, std::move(msg));
}

bool Name(std::string_view condition, std::string_view criteria, std::string_view name,
          wyrerr::Err* err) {
  // Empty criteria match every name and skip the loop, so "match" then gives true and
  // "doesNotMatch" gives false.
  bool matched = criteria.empty();
  // Tries the comma-separated patterns from left to right and stops at the first match, so a
  // malformed pattern after it goes unnoticed. The `<=` also admits an empty last piece: "a,"
  // yields "a" and then "".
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
    // Steps over the comma. After the last piece, end equals criteria.size(), so start lands one
    // past it and the loop ends.
    start = end + 1;
    // Declared outside the `if` because `pattern` may view it until GlobMatch returns.
    std::string escaped;
    std::string_view pattern = piece;
    if (class_chars) {
      escaped = EscapeClassChars(piece);
      pattern = escaped;
    }
    wyrerr::Result<bool> m = GlobMatch(pattern, name);
    // A malformed pattern fails the rule under either condition, so "doesNotMatch" does not turn
    // it into true.
    if (!m.ok()) {
      std::string msg = vfmt::Sprintf("Invalid pattern: %s", pattern);
      qlog::TracePrintf("%s: %s, err: %s\n", "EvaluateName", msg, m.err());
      return Failed(err, wyrerr::ErrInvalidFileNameRule, std::move(msg), m.err());
    }
    matched = *m;
  }
  if (Is(condition, kCondMatch)) return matched;
  if (Is(condition, kCondDoesNotMatch)) return !matched;
  std::string msg = vfmt::Sprintf("Invalid condition for file name: %s", condition);
  qlog::TracePrintf("%s: %s\n", "EvaluateName", msg);
  return Failed(err, wyrerr::ErrInvalidFileNameRule, std::move(msg));
}

// Picks the evaluator for the rule word and hands it the matching field of the file. `now` comes
// from the caller, so all operands of one policy measure age from the same moment.
bool Operand(const RuleOperand& op, const FileMetaData& file, std::int64_t now, wyrerr::Err* err) {
  const std::string& rule = op.Rule;
  // The length tells the six words almost apart.
  switch (rule.size()) {
    // A word that has the right length but different letters breaks out of the switch and ends in
    // the invalid-rule error below.
    case kRulePath.size():
      if (Is(rule, kRulePath)) return Path(op.Condition, op.Criteria, file.FolderPath, err);
      break;
    case kRuleDirectoryPath.size():
      // Evaluated just like "path". The two words differ in PreCheckForFolderCriteria, which
      // collects folders from this one only.
      if (Is(rule, kRuleDirectoryPath)) {
        return Path(op.Condition, op.Criteria, file.FolderPath, err);
      }
      break;
    // Both words have eight letters, and a second case label with the same value would not
    // compile, so one case tests both.
    case kRuleFileName.size():  // == kRuleFileSize.size()
      if (Is(rule, kRuleFileName)) return Name(op.Condition, op.Criteria, file.FileName, err);
      if (Is(rule, kRuleFileSize)) return Size(op.Condition, op.Criteria, file.FileSize, err);
      break;
    case kRuleAccessAge.size():
      if (Is(rule, kRuleAccessAge)) {
        return AgeAt(op.Condition, op.Criteria, file.AccessTime, now, err);
      }
      break;
    case kRuleModificationAge.size():
      if (Is(rule, kRuleModificationAge)) {
        return AgeAt(op.Condition, op.Criteria, file.ModifiedTime, now, err);
      }
      break;
    default:
      break;
  }
  std::string msg = vfmt::Sprintf("Invalid rule: %s", rule);
  qlog::TracePrintf("%s: %s\n", "RuleOperand::Evaluate", msg);
  return Failed(err, wyrerr::ErrInvalidRuleType, std::move(msg));
}

// Turns the evaluators' bool and error pointer into a Verdict. `eval` writes directly into v.err,
// which stays null unless it fails.
template <class F>
Verdict AsVerdict(F eval) {
  Verdict v;
  v.value = eval(&v.err);
  return v;
}

}  // namespace

Verdict EvaluateAge(std::string_view condition, std::string_view criteria, std::uint64_t time,
                    const wyrtime::Clock& clock) {
  const std::int64_t now = clock.Now().Unix();
  return AsVerdict([&](wyrerr::Err* err) { return AgeAt(condition, criteria, time, now, err); });
}

Verdict EvaluateSize(std::string_view condition, std::string_view criteria, std::uint64_t size) {
  return AsVerdict([&](wyrerr::Err* err) { return Size(condition, criteria, size, err); });
}

Verdict EvaluatePath(std::string_view condition, std::string_view criteria,
                     std::string_view folder) {
  return AsVerdict([&](wyrerr::Err* err) { return Path(condition, criteria, folder, err); });
}

Verdict EvaluateName(std::string_view condition, std::string_view criteria, std::string_view name) {
  return AsVerdict([&](wyrerr::Err* err) { return Name(condition, criteria, name, err); });
}

Verdict RuleOperand::Evaluate(const FileMetaData& file, const wyrtime::Clock& clock) const {
  // Read whatever the rule is, though only the two age rules use it.
  const std::int64_t now = clock.Now().Unix();
  return AsVerdict([&](wyrerr::Err* err) { return Operand(*this, file, now, err); });
}

// Both inputs are finished truth values, so nothing is skipped by short-circuiting. An unknown
// word gives false with an error.
Verdict RuleOperator::Evaluate(bool first, bool second) const {
  if (Operator == kOperatorOr) return Verdict{first || second, nullptr};
  if (Operator == kOperatorAnd) return Verdict{first && second, nullptr};
  std::string msg = vfmt::Sprintf("Invalid rule: %s", Operator);
  qlog::TracePrintf("%s: %s\n", "RuleOperator::Evaluate", msg);
  return Fail(wyrerr::ErrInvalidRuleOperation, std::move(msg));
}

// Walks the postfix list once: an operand pushes its truth value, an operator pops two and pushes
// their join. For A, B, "or" the stack holds A, then A and B, then A || B, and the single value
// left is the result.
Verdict Policy::Evaluate(const FileMetaData& file, const wyrtime::Clock& clock) const {
  // Without this early return an empty policy would find no result on the stack and fail as badly
  // formed.
  if (Components.empty()) return Verdict{true, nullptr};
  const std::int64_t now = clock.Now().Unix();
  constexpr std::string_view kShort = "Not enough data result to process operator";
  Stack stack;
  wyrerr::Err first_err;  // the first failing component's error
  wyrerr::Err later;      // the errors after it, which go unreported
  for (const RuleComponent& c : Components) {
    // Evaluators write *err only when they fail, so the target moves to `later` once first_err is
    // set and the first error is never overwritten.
    wyrerr::Err* err = first_err ? &later : &first_err;
    bool v;
    if (const auto* operand = std::get_if<RuleOperand>(&c)) {
      // A failed operand yields false and the walk goes on. Its value must still be pushed, or the
      // operators after it would find too few.
      v = Operand(*operand, file, now, err);
    } else {
      bool first, second;
      // `first` is the value pushed last; the order does not matter, as "and" and "or" are
      // symmetric. Too few values end the evaluation at once, and this format error replaces any
      // first_err collected so far.
      if (!stack.Pop(&first) || !stack.Pop(&second)) {
        return Fail(wyrerr::ErrInvalidPolicyFormat, std::string(kShort));
      }
      const std::string& op = std::get<RuleOperator>(c).Operator;
      // The two known words are joined here without building a Verdict. Any other word goes to
      // RuleOperator::Evaluate, which supplies the false value and the error.
      if (Is(op, kOperatorAnd)) {
        v = first && second;
      } else if (Is(op, kOperatorOr)) {
        v = first || second;
      } else {
        Verdict bad = std::get<RuleOperator>(c).Evaluate(first, second);
        v = bad.value;
        *err = std::move(bad.err);
      }
    }
    stack.Push(v);
  }
  bool result;
  if (!stack.Pop(&result)) return Fail(wyrerr::ErrInvalidPolicyFormat, std::string(kShort));
  // Values left over mean too few operators, as with A, B and nothing to join them. AddOperand
  // does not check placement, so a policy built that way can get here.
  if (!stack.IsEmpty()) {
    return Fail(wyrerr::ErrInvalidPolicyFormat,
                "Too many parameters for policy enough data result to process operator");
  }
  return Verdict{result, first_err};
}

// Reads the components without evaluating them, to learn whether the policy is confined to certain
// folders. It looks only at which words occur, not at their place in the postfix order.
FolderCriteria Policy::PreCheckForFolderCriteria() const {
  FolderCriteria out;
  bool include_found = false, exclude_or_or = false;
  for (const RuleComponent& c : Components) {
    if (const auto* operand = std::get_if<RuleOperand>(&c)) {
      // Other operands, "path" among them, are passed over: joined by "and" they can only narrow
      // the selection, so the included folders still bound it.
      if (operand->Rule != kRuleDirectoryPath) continue;
      if (operand->Condition == kCondIncludes) {
        out.included.push_back(operand->Criteria);
        include_found = true;
      } else if (operand->Condition == kCondExcludes) {
        out.excluded.push_back(operand->Criteria);
        exclude_or_or = true;
      }
    } else if (std::get<RuleOperator>(c).Operator == kOperatorOr) {
      // One "or" anywhere is enough to give up the restriction: with "includes /a" or a size rule,
      // a file in /b may be selected by its size alone.
      exclude_or_or = true;
    }
  }
  // The included folders no longer bound the selection, so they are dropped and folders_only stays
  // false. The excluded folders gathered so far are still returned.
  if (exclude_or_or) {
    out.included.clear();
    return out;
  }
  // Reached when every join is "and" and nothing is excluded. Without any include the flag stays
  // false, since an empty list restricts nothing.
  out.folders_only = include_found;
  out.excluded.clear();
  return out;
}

}  // namespace policyrules
