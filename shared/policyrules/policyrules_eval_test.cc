// Evaluation of the postfix form against one file.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shared/policyrules/policyrules.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/wyrtest/wyrtest.h"

namespace policyrules {
namespace {

using wyrtest::Describe;

// A verdict can hold and still carry a failure, as "E T or" does below, so both are shown. One
// without failure reads "true ok" or "false ok".
std::string Describe(const Verdict& v) { return (v.value ? "true " : "false ") + Describe(v.err); }

using wyrtest::TraceCapture;

// Fixed so that ages can be worked out by hand: a file time of 0 is 1800000000 / 86400 = 20833
// whole days old, and the age table tests exactly that boundary. Another value here would move it.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const wyrtime::Clock& Clock() {
  static const wyrtime::FakeClock clock(wyrtime::Time::Unix(kNow));
  return clock;
}

// Postfix from words: T and F are rules that hold and fail for any file,
// E a rule whose evaluation fails, X a rule word no evaluator knows.
Policy Postfix(std::string_view words) {
  // Components go in directly, past AddOperand and AddOperator, since those validate and would
  // refuse E, X and words such as "xor". The tests need such components to reach Evaluate.
  Policy p;
  std::istringstream in{std::string(words)};
  for (std::string w; in >> w;) {
    if (w == "T") {
      // An empty criteria matches any name, so the file under test does not matter; with
      // doesNotMatch the same criteria fails for any name.
      p.Components.emplace_back(RuleOperand{"fileName", "match", ""});
    } else if (w == "F") {
      p.Components.emplace_back(RuleOperand{"fileName", "doesNotMatch", ""});
    } else if (w == "E") {
      p.Components.emplace_back(RuleOperand{"fileSize", "lessThanOrEqualTo", "x"});
    } else if (w == "X") {
      p.Components.emplace_back(RuleOperand{"size", "lessThanOrEqualTo", "1"});
    } else {
      p.Components.emplace_back(RuleOperator{w});
    }
  }
  return p;
}

// Each rule leaves a result, each operator takes two and leaves one, and exactly one must remain
// at the end. "F F or T and" goes F, F, then F from the "or", then F and T, so false. A policy
// without components has nothing to fail and holds.
TEST(EvaluatePolicyTest, StackEvaluation) {
  struct Case {
    std::string_view postfix;
    std::string want;
  };
  const std::string kShort =
      "false ErrInvalidPolicyFormat|Not enough data result to process operator";
  // No leading value here, since E counts as false but its policy may still hold: "E T or" is
  // false or true, so true. "E X or" must show this text and not the one for X.
  const std::string kSize =
      "ErrInvalidFileSizeRule|Policy filesize creatirea is incorrect <- parsing \"x\": invalid "
      "syntax";
  const Case cases[] = {
      {"", "true ok"},
      {"T", "true ok"},
      {"F", "false ok"},
      {"T F and", "false ok"},
      {"T F or", "true ok"},
      {"F F or T and", "false ok"},
      {"T F and T or", "true ok"},  // ((T and F) or T): left to right, no precedence
      {"T T F or and", "true ok"},
      {"T and", kShort},
      {"and", kShort},
      {"T F",
       "false ErrInvalidPolicyFormat|Too many parameters for policy enough data result to "
       "process operator"},
      // A failing component counts as false and its error is reported.
      {"E T or", "true " + kSize},
      {"T E and", "false " + kSize},
      {"E X or", "false " + kSize},  // the first failure wins
      {"T T xor", "false ErrInvalidRuleOperation|Invalid rule: xor"},
      {"X", "false ErrInvalidRuleType|Invalid rule: size"},
  };
  const FileMetaData file{"/data", "f.txt", 10, 0, 0, "owner"};
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Postfix(c.postfix).Evaluate(file, Clock())), c.want) << c.postfix;
  }
}

// All 101 rules come before the first operator, so 101 results wait at once. The 100 operators
// then fold them into one. The single failing rule meets the first "and", and its false has to
// pass through the other 99.
TEST(EvaluatePolicyTest, DeepNestingSpillsOffTheInlineStack) {
  std::string words;
  for (int i = 0; i < 100; ++i) words += "T ";
  words += "F ";
  for (int i = 0; i < 100; ++i) words += "and ";
  EXPECT_EQ(Describe(Postfix(words).Evaluate(FileMetaData{}, Clock())), "false ok");
}

TEST(EvaluatePolicyTest, TraceLinesOfUnknownWords) {
  TraceCapture trace;
  Postfix("X").Evaluate(FileMetaData{}, Clock());
  Postfix("T T nand").Evaluate(FileMetaData{}, Clock());
  EXPECT_EQ(trace.Lines(),
            (std::vector<std::string>{"RuleOperand::Evaluate: Invalid rule: size",
                                      "RuleOperator::Evaluate: Invalid rule: nand"}));
}

// The ages differ, 10 days since access and 2 since modification, so reading the wrong time flips
// a row: accessAge >= 10 would fail on 2 days, and modificationAge <= 2 on 10. The 4096 bytes are
// 4 KiB, which passes >= 4 and fails >= 5.
TEST(EvaluateRuleTest, EachRuleReadsItsOwnFact) {
  const FileMetaData file{"/vol/Projects/x",
                          "report.pdf",
                          4096,
                          static_cast<std::uint64_t>(kNow - 10 * 86400),
                          static_cast<std::uint64_t>(kNow - 2 * 86400),
                          "bob"};
  struct Case {
    RuleOperand rule;
    bool want;
  };
  const Case cases[] = {
      {{"accessAge", "greaterThanOrEqualTo", "10"}, true},
      {{"accessAge", "greaterThanOrEqualTo", "11"}, false},
      {{"modificationAge", "lessThanOrEqualTo", "2"}, true},
      {{"modificationAge", "lessThanOrEqualTo", "1"}, false},
      {{"fileSize", "greaterThanOrEqualTo", "4"}, true},
      {{"fileSize", "greaterThanOrEqualTo", "5"}, false},
      {{"fileName", "match", "*.pdf"}, true},
      {{"fileName", "match", "*.doc"}, false},
      {{"path", "includes", "/vol/projects"}, true},
      {{"directoryPath", "includes", "/vol/projects"}, true},
      {{"directoryPath", "excludes", "/vol/projects/x"}, false},
  };
  for (const Case& c : cases) {
    const Verdict v = c.rule.Evaluate(file, Clock());
    EXPECT_EQ(Describe(v), std::string(c.want ? "true" : "false") + " ok")
        << c.rule.Rule << " " << c.rule.Condition << " " << c.rule.Criteria;
  }
}

// An age is the number of whole days between the time and now, rounded down: 172799 seconds are 1
// day, so that age passes <= 1 and fails >= 2, while one second more would make it 2.
TEST(EvaluateAgeTest, WholeDaysAndFutureTimes) {
  struct Case {
    std::string_view condition, criteria;
    std::uint64_t time;
    std::string want;
  };
  const std::uint64_t now = kNow;
  const Case cases[] = {
      {"lessThanOrEqualTo", "0", now, "true ok"},
      {"lessThanOrEqualTo", "0", now - 86399, "true ok"},  // still 0 days old
      {"lessThanOrEqualTo", "0", now - 86400, "false ok"},
      {"greaterThanOrEqualTo", "1", now - 86399, "false ok"},
      {"greaterThanOrEqualTo", "1", now - 86400, "true ok"},
      {"lessThanOrEqualTo", "1", now - 172799, "true ok"},
      {"greaterThanOrEqualTo", "2", now - 172799, "false ok"},
      {"greaterThanOrEqualTo", "20833", 0, "true ok"},
      {"greaterThanOrEqualTo", "20834", 0, "false ok"},
      // A time after now is 0 days old, not a wrapped huge age.
      {"greaterThanOrEqualTo", "30", now + 10, "false ok"},
      {"lessThanOrEqualTo", "0", now + 10, "true ok"},
      {"greaterThanOrEqualTo", "1", kMax, "false ok"},
      {"greaterThanOrEqualTo", "18446744073709551615", 0, "false ok"},
      {"lessThanOrEqualTo", "-1", now,
       "false ErrInvalidAgeRule|Policy age creatirea is incorrect <- parsing \"-1\": invalid "
       "syntax"},
      {"lessThanOrEqualTo", "18446744073709551616", now,
       "false ErrInvalidAgeRule|Policy age creatirea is incorrect <- parsing "
       "\"18446744073709551616\": value out of range"},
      {"match", "1", now, "false ErrInvalidAgeRule|Policy age condition is invalid: match"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(EvaluateAge(c.condition, c.criteria, c.time, Clock())), c.want)
        << c.condition << " " << c.criteria << " at now-" << (now - c.time);
  }
  // Without a clock argument the system clock gives now.
  const auto real_now = static_cast<std::uint64_t>(wyrtime::SystemClock().Now().Unix());
  // The system clock keeps running between the two reads, so the times stay away from a day
  // boundary: at 60 seconds almost a day is left before the age becomes 1, and 2 days is well past
  // the limit of 1.
  EXPECT_EQ(Describe(EvaluateAge("lessThanOrEqualTo", "0", real_now - 60)), "true ok");
  EXPECT_EQ(Describe(EvaluateAge("greaterThanOrEqualTo", "1", real_now - 2 * 86400)), "true ok");

  TraceCapture trace;
  EvaluateAge("x", "1", 0, Clock());
  EvaluateAge("x", "y", 0, Clock());  // the criteria is read first: no trace line
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"EvaluateAge: Policy age condition is invalid: x"});
}

// Limits are in KiB and sizes in bytes, and the comparison is exact to the byte: 1025 bytes fail
// <= 1, where a size rounded down to 1025 / 1024 = 1 would pass.
TEST(EvaluateSizeTest, KibLimitSaturates) {
  struct Case {
    std::string_view condition, criteria;
    std::uint64_t size;
    std::string want;
  };
  // 18014398509481983 * 1024 is 2^64 - 1024, the same as kMax - 1023, so a size one byte above it
  // fails <=. One KiB more makes the product 2^64, which would wrap to 0 and let every size pass
  // >=. The limit stops at 2^64 - 1 instead, so kMax - 1 fails >=.
  const Case cases[] = {
      {"lessThanOrEqualTo", "1", 1024, "true ok"},
      {"greaterThanOrEqualTo", "1", 1024, "true ok"},
      {"lessThanOrEqualTo", "1", 1025, "false ok"},
      {"greaterThanOrEqualTo", "1", 1025, "true ok"},
      {"greaterThanOrEqualTo", "1", 1023, "false ok"},
      {"lessThanOrEqualTo", "0", 0, "true ok"},
      {"greaterThanOrEqualTo", "0", 0, "true ok"},
      {"lessThanOrEqualTo", "0", 1, "false ok"},
      // 2^54 - 1 KiB is the last exact limit; from 2^54 on it is 2^64 - 1.
      {"greaterThanOrEqualTo", "18014398509481983", kMax - 1023, "true ok"},
      {"lessThanOrEqualTo", "18014398509481983", kMax - 1022, "false ok"},
      {"lessThanOrEqualTo", "18014398509481984", kMax, "true ok"},
      {"greaterThanOrEqualTo", "18014398509481984", kMax - 1, "false ok"},
      {"greaterThanOrEqualTo", "1152921504606846976", kMax, "true ok"},  // 2^60
      {"lessThanOrEqualTo", "18446744073709551615", kMax, "true ok"},
      {"greaterThanOrEqualTo", "18446744073709551615", 1, "false ok"},
      {"lessThanOrEqualTo", "1.5", 1,
       "false ErrInvalidFileSizeRule|Policy filesize creatirea is incorrect <- parsing \"1.5\": "
       "invalid syntax"},
      {"lessThanOrEqualTo", "", 1,
       "false ErrInvalidFileSizeRule|Policy filesize creatirea is incorrect <- parsing \"\": "
       "invalid syntax"},
      {"includes", "1", 1,
       "false ErrInvalidFileSizeRule|Policy filesize condition is incorrect: includes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(EvaluateSize(c.condition, c.criteria, c.size)), c.want)
        << c.condition << " " << c.criteria << " size " << c.size;
  }
  TraceCapture trace;
  EvaluateSize("x", "1", 0);
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"EvaluateSize: Policy filesize condition is incorrect: x"});
}

// Both paths are cleaned, then the criteria must equal the start of the folder without regard to
// case, and either the folder ends there or a "/" follows. That keeps "/database" out of "/data".
// The root is the exception, since it already ends in "/": "/anything" has no second slash after
// it.
TEST(EvaluatePathTest, CleanedCaseFoldedPrefix) {
  struct Case {
    std::string_view criteria, folder;
    bool inside;
  };
  // Folding goes letter by letter: "/straße" and "/STRASSE" are both 8 bytes long, yet one ß does
  // not equal two S.
  const Case cases[] = {
      {"/data", "/data", true},
      {"/data", "/data/sub", true},
      {"/data", "/database", false},
      {"/data", "/DATA/Sub", true},
      {"/data/", "/data/sub", true},
      {"/data/./x/..", "/data", true},
      {"/data//sub/", "/data/sub/deeper", true},
      {"/data", "/data/../etc", false},  // the folder is cleaned too
      {"/data", "/etc/../data/x", true},
      {"/a/../b", "/b", true},
      {"/../../b", "/b/c", true},  // ".." at the root goes
      {"/", "/anything", true},
      {"/", "/", true},
      {"/.", "/x", true},
      {"/", "", false},  // an empty folder cleans to "."
      {"/", "rel/dir", false},
      {"/data/sub", "/data", false},
      {"/Ärger", "/ärger/2024", true},
      {"/ΣΟΦΙΑ", "/σοφια", true},
      {"/Kit", "/\u212Ait/x", false},      // the byte cut breaks the Kelvin sign
      {"/\u212Aelvin", "/kelvin", false},  // folded forms of different byte length
      {"/straße", "/STRASSE", false},
      {"/ǅ", "/ǆ/x", true},  // title case folds with its family
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(EvaluatePath("includes", c.criteria, c.folder)),
              std::string(c.inside ? "true" : "false") + " ok")
        << c.criteria << " / " << c.folder;
    // Each row runs both ways because "excludes" must be the exact opposite of "includes". This
    // holds for an empty or relative folder too: it lies outside "/", so "excludes" selects it.
    EXPECT_EQ(Describe(EvaluatePath("excludes", c.criteria, c.folder)),
              std::string(c.inside ? "false" : "true") + " ok")
        << c.criteria << " / " << c.folder;
  }
  TraceCapture trace;
  EXPECT_EQ(Describe(EvaluatePath("Includes", "/", "/")),
            "false ErrInvalidPathRule|Invalid condition for path: Includes");
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"EvaluatePath: Invalid condition for path: Includes"});
}

// The criteria is split at commas and one matching piece is enough. Case counts here, unlike in
// paths. An empty criteria matches whatever the name is, but an empty piece in a longer list
// matches only the empty name, as "*.log," shows.
TEST(EvaluateNameTest, GlobLists) {
  struct Case {
    std::string_view criteria, name;
    bool match;
  };
  // "?" takes one character and not one byte: "é" is two bytes and matches a single "?", and the
  // nine bytes of "日本語" match three.
  const Case cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.TMP", false},
      {"*.tmp", "a.tmp.bak", false},
      {"a[1].txt", "a[1].txt", true},  // brackets stand for themselves
      {"a[1].txt", "a1.txt", false},
      {"[abc]", "a", false},
      {"x^y]", "x^y]", true},
      {"*.tmp, *.bak", "x.bak", false},  // pieces are not trimmed
      {"*.tmp, *.bak", " x.bak", true},
      {"*.log,*.tmp", "b.tmp", true},
      {"*.log,", "", true},  // an empty piece matches the empty name
      {"*.log,", "a", false},
      {"", "anything", true},
      {"?.txt", "é.txt", true},
      {"??.txt", "é.txt", false},
      {"日*.txt", "日本語.txt", true},
      {"???.txt", "日本語.txt", true},
      {"*", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(EvaluateName("match", c.criteria, c.name)),
              std::string(c.match ? "true" : "false") + " ok")
        << c.criteria << " ~ " << c.name;
    EXPECT_EQ(Describe(EvaluateName("doesNotMatch", c.criteria, c.name)),
              std::string(c.match ? "false" : "true") + " ok")
        << c.criteria << " ~ " << c.name;
  }
}

// Pieces are tried in order and the first match ends the search, so a malformed piece behind it
// goes unnoticed; with "a.log" the second piece is reached and reported. The condition is looked
// at only afterwards. Validation refuses a backslash in a name, so validated rules do not hold the
// malformed patterns used here.
TEST(EvaluateNameTest, MalformedPatternsAndConditions) {
  struct Case {
    std::string_view condition, criteria, name;
    std::string want;
  };
  const std::string kBad = "false ErrInvalidFileNameRule|Invalid pattern: ";
  const Case cases[] = {
      {"match", "ab\\", "ab", kBad + "ab\\ <- syntax error in pattern"},
      // the escaped piece is reported: a backslash before "[" leaves it bare
      {"match", "\\[x", "[x", kBad + "\\\\[x <- syntax error in pattern"},
      {"match", "*.tmp,ab\\", "a.tmp", "true ok"},  // never reached
      {"match", "*.tmp,ab\\", "a.log", kBad + "ab\\ <- syntax error in pattern"},
      {"bogus", "ab\\", "a", kBad + "ab\\ <- syntax error in pattern"},  // before the condition
      {"bogus", "*", "a", "false ErrInvalidFileNameRule|Invalid condition for file name: bogus"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(EvaluateName(c.condition, c.criteria, c.name)), c.want)
        << c.condition << " " << c.criteria << " ~ " << c.name;
  }
  TraceCapture trace;
  EvaluateName("match", "ab\\", "x");
  EvaluateName("Match", "", "x");
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                               "EvaluateName: Invalid pattern: ab\\, err: syntax error in pattern",
                               "EvaluateName: Invalid condition for file name: Match"}));
}

// In these rows folders_only holds just where "includes" rules are joined by "and" and no folder
// is excluded, and included is filled just then. With "or" a file outside /a may still pass by its
// size. An excluded folder is listed even though folders_only is false.
TEST(PreCheckForFolderCriteriaTest, Table) {
  struct Case {
    std::vector<RuleComponent> components;
    bool folders_only;
    std::vector<std::string> included, excluded;
  };
  const RuleOperand incA{"directoryPath", "includes", "/a"};
  const RuleOperand incC{"directoryPath", "includes", "/c"};
  const RuleOperand excB{"directoryPath", "excludes", "/b"};
  const RuleOperand pathA{"path", "includes", "/a"};
  const RuleOperand size{"fileSize", "greaterThanOrEqualTo", "1"};
  const RuleOperator And{"and"}, Or{"or"};
  const Case cases[] = {
      {{incA, size, And}, true, {"/a"}, {}},
      {{incA, size, Or}, false, {}, {}},
      {{incA, excB, And}, false, {}, {"/b"}},
      {{excB}, false, {}, {"/b"}},
      {{incA, incC, And}, true, {"/a", "/c"}, {}},
      {{pathA, size, And}, false, {}, {}},  // only "directoryPath" counts
      {{}, false, {}, {}},
  };
  for (const Case& c : cases) {
    const FolderCriteria got = Policy{c.components}.PreCheckForFolderCriteria();
    EXPECT_EQ(got.folders_only, c.folders_only);
    EXPECT_EQ(got.included, c.included);
    EXPECT_EQ(got.excluded, c.excluded);
  }
}

}  // namespace
}  // namespace policyrules
