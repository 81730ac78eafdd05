/*
 * Checks the text the formatter produces for scalars, containers, references, errors and formats
 * that do not fit their operands. A test builds a table of Case rows, so the formatting calls run
 * while the table is made, and RunCases then compares got with want. The record and error types
 * give the walk something to recurse into, such as nested records, absent members and a class
 * built on shared_ptr. Addresses differ between runs, so the pointer test computes its expected
 * text with Addr.
 */
#include "shared/vfmt/vfmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/wyrrec/wyrrec.h"

namespace {

using namespace std::chrono_literals;

struct Operand {
  std::string Field;
  std::string Op;
  std::string Value;
  WYR_RECORD(Operand, WYR_FIELD(Field), WYR_FIELD(Op), WYR_FIELD(Value));
};

struct RuleEntry {
  Operand Rule;
  std::string Conj;
  WYR_RECORD(RuleEntry, WYR_FIELD(Rule), WYR_FIELD(Conj));
};

struct Group {
  std::vector<RuleEntry> Rules;
  std::string Conj;
  WYR_RECORD(Group, WYR_FIELD(Rules), WYR_FIELD(Conj));
};

// The key strings differ from the member names; the %+v rows expect the member names, RunID and
// not runId.
struct RunTier {
  std::uint64_t RunID = 0;
  std::uint32_t TierID = 0;
  WYR_RECORD(RunTier, WYR_KEY(RunID, "runId"), WYR_KEY(TierID, "tierId"));
};

// The test leaves Shadow empty, which shows as two blanks between its neighbours, since an empty
// text still takes its slot.
struct TierRequest {
  std::string Primary, Secondary, Suffix, Shadow;
  bool YBR = false;
  WYR_RECORD(TierRequest, WYR_FIELD(Primary), WYR_FIELD(Secondary), WYR_FIELD(Suffix),
             WYR_FIELD(Shadow), WYR_FIELD(YBR));
};

// Covers three ways for a member to be absent: an optional text and a null pointer print <nil>,
// while an optional list prints [].
struct Holder {
  std::optional<std::string> Name;
  std::shared_ptr<const RunTier> Pair;
  std::optional<std::vector<int>> List;
  WYR_RECORD(Holder, WYR_FIELD(Name), WYR_FIELD(Pair), WYR_FIELD(List));
};

struct One {
  int N = 0;
  WYR_RECORD(One, WYR_FIELD(N));
};

// A record that declares its own printed form.
struct Masked {
  std::string Secret;
  WYR_RECORD(Masked, WYR_FIELD(Secret));
  std::string String() const { return "Masked{***}"; }
};
// Makes sure Masked also counts as a record, so that the row expecting Masked{***} proves that
// String wins over the fields.
static_assert(wyrrec::kFieldCount<Masked> == 1);

struct ErrBase {
  virtual ~ErrBase() = default;
  virtual std::string Error() const = 0;
};
struct TextErr : ErrBase {
  explicit TextErr(std::string t) : text(std::move(t)) {}
  std::string Error() const override { return text; }
  std::string text;
};
using ErrPtr = std::shared_ptr<const ErrBase>;
// A class built on the shared pointer, as wyrerr::Err is.
struct ErrHandle : ErrPtr {
  using ErrPtr::ErrPtr;
  // Lets an ErrPtr turn into an ErrHandle; the inherited constructors do not cover one that takes
  // the base type itself.
  ErrHandle(ErrPtr p) : ErrPtr(std::move(p)) {}  // NOLINT(google-explicit-constructor)
};

struct WithErr {
  int N = 0;
  ErrPtr Err;
  WYR_RECORD(WithErr, WYR_FIELD(N), WYR_FIELD(Err));
};

enum class Level { kError = 2 };

// Neither a record nor a type with String, so a pointer to it prints as an address; passing it by
// value would not compile.
struct Opaque {
  int x = 0;
};

std::string Addr(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

struct Case {
  const char* name;
  std::string got;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  // EXPECT_EQ carries on after a mismatch, so one bad row does not hide later ones, and the name
  // tells which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// The 8-bit integers are character types in C++, and their row makes sure they print as numbers.
// The extremes row needs separate signed and unsigned paths, since the largest uint64 does not fit
// in a signed 64-bit value.
TEST(VfmtTest, Scalars) {
  RunCases({
      {"text", vfmt::Sprintf("%s|%v", "ab", std::string("cd")), "ab|cd"},
      {"empty text prints nothing", vfmt::Sprintf("[%s][%v]", "", std::string_view()), "[][]"},
      {"null C text", vfmt::Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {"int", vfmt::Sprintf("%d %v %u", 42, -7, 5u), "42 -7 5"},
      {"uint8 is a number", vfmt::Sprintf("%d %v", std::uint8_t{7}, std::int8_t{-5}), "7 -5"},
      {"extremes",
       vfmt::Sprintf("%d %d", std::numeric_limits<std::uint64_t>::max(),
                     std::numeric_limits<std::int64_t>::min()),
       "18446744073709551615 -9223372036854775808"},
      {"bool", vfmt::Sprintf("%t %v", true, false), "true false"},
      {"enum as its number", vfmt::Sprintf("%v %d", Level::kError, Level::kError), "2 2"},
  });
}

TEST(VfmtTest, Floats) {
  RunCases({
      {"1.5", vfmt::Sprint(1.5), "1.5"},
      {"1e6", vfmt::Sprint(1e6), "1e+06"},
      {"1.7e9", vfmt::Sprint(1.7e9), "1.7e+09"},
      {"0.00001", vfmt::Sprint(0.00001), "1e-05"},
      {"0.0001", vfmt::Sprint(0.0001), "0.0001"},
      {"123456", vfmt::Sprint(123456.0), "123456"},
      {"1234567", vfmt::Sprint(1234567.0), "1.234567e+06"},
      {"shortest digits", vfmt::Sprint(0.1 + 0.2), "0.30000000000000004"},
      {"float32 shortest", vfmt::Sprint(0.1f), "0.1"},
      {"zero", vfmt::Sprint(0.0), "0"},
      {"negative", vfmt::Sprint(-2.25), "-2.25"},
      {"big exponent", vfmt::Sprint(1e100), "1e+100"},
      {"nan and inf",
       vfmt::Sprintf("%v %v %v", std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()),
       "NaN +Inf -Inf"},
  });
}

// Below a second the unit follows the size, so 1500ns is 1.5 microseconds. From a minute up the
// lower units stay even at zero, as in 72h0m0s. Under %d the same type gives its nanosecond count,
// 2000000 for 2ms.
TEST(VfmtTest, Durations) {
  RunCases({
      {"zero", vfmt::Sprint(0s), "0s"},
      {"ns", vfmt::Sprint(12ns), "12ns"},
      {"us", vfmt::Sprint(1500ns), "1.5\u00b5s"},
      {"whole us", vfmt::Sprint(750us), "750\u00b5s"},
      {"ms", vfmt::Sprint(1500us), "1.5ms"},
      {"s", vfmt::Sprint(1500ms), "1.5s"},
      {"m", vfmt::Sprint(61250ms), "1m1.25s"},
      {"90s", vfmt::Sprint(90s), "1m30s"},
      {"h", vfmt::Sprint(5400s), "1h30m0s"},
      {"72h", vfmt::Sprint(72h), "72h0m0s"},
      {"negative", vfmt::Sprint(-1500ms), "-1.5s"},
      {"%d is nanoseconds", vfmt::Sprintf("%d", 2ms), "2000000"},
  });
}

// The same byte list prints hi with %s and [104 105] with %v. The hash map must come out by key,
// since its own iteration order is unspecified. The Masked row also puts the value in a list under
// %+v, to show that String holds for nested values and that field names do not bring the secret
// back.
TEST(VfmtTest, RecordsAndLists) {
  const RuleEntry entry{{"fileSize", "greaterThanOrEqualTo", "1024"}, "and"};
  const Group group{{RuleEntry{{"fileName", "match", "*.tmp"}, ""}}, "or"};
  const std::vector<RunTier> pairs{{17, 3}, {18, 4}};
  RunCases({
      {"nested record", vfmt::Sprintf("%v", entry), "{{fileSize greaterThanOrEqualTo 1024} and}"},
      {"list in record, empty slot", vfmt::Sprintf("%v", group),
       "{[{{fileName match *.tmp} }] or}"},
      {"%s of a record", vfmt::Sprintf("%s", entry), "{{fileSize greaterThanOrEqualTo 1024} and}"},
      {"list of records", vfmt::Sprintf("%v", pairs), "[{17 3} {18 4}]"},
      {"%+v names, nested", vfmt::Sprintf("%+v", pairs),
       "[{RunID:17 TierID:3} {RunID:18 TierID:4}]"},
      {"%+v nested record", vfmt::Sprintf("%+v", entry),
       "{Rule:{Field:fileSize Op:greaterThanOrEqualTo Value:1024} Conj:and}"},
      {"empty text two blanks", vfmt::Sprintf("%v", TierRequest{"P1", "S1", "_cbv", "", false}),
       "{P1 S1 _cbv  false}"},
      {"text list", vfmt::Sprintf("%v", std::vector<std::string>{"volume offline", "running"}),
       "[volume offline running]"},
      {"empty list", vfmt::Sprintf("%v", std::vector<int>{}), "[]"},
      {"list of lists", vfmt::Sprint(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1 2] []]"},
      {"list of flags", vfmt::Sprint(std::vector<bool>{true, false}), "[true false]"},
      {"bytes with %s", vfmt::Sprintf("%s", std::vector<std::uint8_t>{'h', 'i'}), "hi"},
      {"bytes with %v", vfmt::Sprintf("%v", std::vector<std::uint8_t>{'h', 'i'}), "[104 105]"},
      {"map sorted", vfmt::Sprint(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {"hash map sorted",
       vfmt::Sprint(std::unordered_map<int, std::string>{{3, "c"}, {1, "a"}, {2, "b"}}),
       "map[1:a 2:b 3:c]"},
      {"empty map", vfmt::Sprint(std::map<int, int>{}), "map[]"},
      {"record's own String", vfmt::Sprintf("%v %+v", Masked{"pw"}, std::vector<Masked>{{"pw"}}),
       "Masked{***} [Masked{***}]"},
  });
}

// A shared pointer and a raw pointer to the same record must print alike. none is a typed null and
// goes through WalkPointer, while the literal nullptr has its own branch in Walk.
TEST(VfmtTest, AbsentValuesAndReferences) {
  const auto pair = std::make_shared<const RunTier>(RunTier{17, 3});
  const RunTier* none = nullptr;
  RunCases({
      {"all absent", vfmt::Sprintf("%v", Holder{}), "{<nil> <nil> []}"},
      {"all present", vfmt::Sprintf("%v", Holder{"n", pair, std::vector<int>{1}}),
       "{n {17 3} [1]}"},
      {"present with names", vfmt::Sprintf("%+v", Holder{"n", pair, std::nullopt}),
       "{Name:n Pair:{RunID:17 TierID:3} List:[]}"},
      {"reference prints its target", vfmt::Sprintf("%v", pair), "{17 3}"},
      {"raw pointer", vfmt::Sprintf("%v %v", &*pair, none), "{17 3} <nil>"},
      {"empty optional", vfmt::Sprintf("%v", std::optional<int>()), "<nil>"},
      {"nullptr", vfmt::Sprintf("%v", nullptr), "<nil>"},
      {"unique_ptr", vfmt::Sprintf("%v %v", std::make_unique<int>(4), std::unique_ptr<int>()),
       "4 <nil>"},
  });
}

// A null ErrPtr prints <nil> because WalkPointer tests it before Error() is called. A valid one is
// printed through the base class, and the virtual call supplies the text of TextErr.
TEST(VfmtTest, Errors) {
  const ErrPtr err = std::make_shared<TextErr>("ErrDBAccessFailed: m");
  const ErrPtr nil;
  RunCases({
      {"error text", vfmt::Sprintf("err %v / %s", err, err),
       "err ErrDBAccessFailed: m / ErrDBAccessFailed: m"},
      {"absent error", vfmt::Sprintf("Trigger qorintegrity check timer, err %v", nil),
       "Trigger qorintegrity check timer, err <nil>"},
      {"error by value", vfmt::Sprint(TextErr("x")), "x"},
      {"error in record", vfmt::Sprintf("%+v", WithErr{1, err}), "{N:1 Err:ErrDBAccessFailed: m}"},
      {"errors in list", vfmt::Sprint(std::vector<ErrPtr>{err, nil}),
       "[ErrDBAccessFailed: m <nil>]"},
      {"%d of an error", vfmt::Sprintf("%d", err), "%!d(error=ErrDBAccessFailed: m)"},
      {"error in a class on the pointer", vfmt::Sprintf("%v %v", ErrHandle(err), ErrHandle()),
       "ErrDBAccessFailed: m <nil>"},
  });
}

// &list and list give different addresses: the first is the vector object, the second its element
// storage. A null pointer and an empty optional both end in the nil event, which carries a null
// address. 42 and "ab" are plain values to %p, so they become markers.
TEST(VfmtTest, Pointers) {
  const std::vector<int> list{1, 2};
  const Opaque opaque;
  const int* nil = nullptr;
  const ErrPtr err = std::make_shared<TextErr>("e");
  RunCases({
      {"raw pointer", vfmt::Sprintf("%p", &list), Addr(&list)},
      {"list storage", vfmt::Sprintf("%p", list), Addr(list.data())},
      {"absent", vfmt::Sprintf("%p %p", nil, std::optional<int>()), "0x0 0x0"},
      {"empty list", vfmt::Sprintf("%p", std::vector<int>()), "0x0"},
      {"error", vfmt::Sprintf("%p", err), Addr(err.get())},
      {"unprintable target", vfmt::Sprintf("%p %v", &opaque, &opaque),
       Addr(&opaque) + " " + Addr(&opaque)},
      {"not a reference", vfmt::Sprintf("%p %p", 42, "ab"), "%!p(int64=42) %!p(string=ab)"},
  });
}

// A verb that does not fit still uses up its operand, so in the %x %q %z row the markers show 42,
// a and 1.5 in turn. The multibyte verb takes two bytes in UTF-8 and must be copied whole. In the
// no rescan row an operand contains %d, yet only the format string is parsed, so 5 goes to the %d
// in the format.
TEST(VfmtTest, MismatchedFormats) {
  RunCases({
      {"too few", vfmt::Sprintf("run %d of tier %d", 17), "run 17 of tier %!d(MISSING)"},
      {"too many", vfmt::Sprintf("run %d", 17, "x"), "run 17%!(EXTRA string=x)"},
      {"several extra", vfmt::Sprintf("", 1, "x", nullptr, RunTier{1, 2}),
       "%!(EXTRA int64=1, string=x, <nil>, RunTier={1 2})"},
      {"%d of text", vfmt::Sprintf("%d", "12a"), "%!d(string=12a)"},
      {"%t of number", vfmt::Sprintf("%t", 1), "%!t(int64=1)"},
      {"%d of flag", vfmt::Sprintf("%d", true), "%!d(bool=true)"},
      {"%d of float", vfmt::Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {"%d of uint32", vfmt::Sprintf("%t", 5u), "%!t(uint32=5)"},
      {"%d of record", vfmt::Sprintf("%d", RunTier{17, 3}), "%!d(RunTier={17 3})"},
      {"%d of record reference", vfmt::Sprintf("%d", std::make_shared<RunTier>(RunTier{1, 2})),
       "%!d(RunTier={1 2})"},
      {"%d of a String type", vfmt::Sprintf("%d", Masked{}), "%!d(Masked=Masked{***})"},
      {"%d of absent", vfmt::Sprintf("%d", std::optional<int>()), "%!d(<nil>)"},
      {"%d of list", vfmt::Sprintf("%d", std::vector<int>{1}), "%!d(list=[1])"},
      {"unknown verbs use the argument", vfmt::Sprintf("%x %q %z", 42, "a", 1.5),
       "%!x(int64=42) %!q(string=a) %!z(float64=1.5)"},
      {"multibyte verb", vfmt::Sprintf("%\u00e9", 1), "%!\u00e9(int64=1)"},
      {"lone percent", vfmt::Sprintf("50%"), "50%!(NOVERB)"},
      {"flags then end", vfmt::Sprintf("x%-0", 1), "x%!(NOVERB)%!(EXTRA int64=1)"},
      {"flags ignored", vfmt::Sprintf("%05d|%-10s|%.2v", 7, "a", 1.5), "7|a|1.5"},
      {"percent", vfmt::Sprintf("100%% of %d", 3), "100% of 3"},
      {"missing after percent", vfmt::Sprintf("%%%v"), "%%!v(MISSING)"},
      {"no rescan",
       vfmt::Sprintf("%s, cloud-account-id: %d", "Error updating cloud account in WYR, ID: %d", 5),
       "Error updating cloud account in WYR, ID: %d, cloud-account-id: 5"},
  });
}

// No operands and one empty text both print [], while two empty texts show the blank between them.
// A percent sign in a listed value is copied, since no format is parsed there.
TEST(VfmtTest, SprintAndList) {
  const ErrPtr err = std::make_shared<TextErr>("ErrDBAccessFailed: m");
  RunCases({
      {"blank only between non-texts", vfmt::Sprint("a", 5, 6, "b", "c"), "a5 6bc"},
      {"two numbers", vfmt::Sprint(1, 2), "1 2"},
      {"nothing", vfmt::Sprint(), ""},
      {"list", vfmt::SprintList("a", 5), "[a 5]"},
      {"list keeps percent", vfmt::SprintList("50% done %s"), "[50% done %s]"},
      {"empty", vfmt::SprintList(), "[]"},
      {"one empty text", vfmt::SprintList(""), "[]"},
      {"two empty texts", vfmt::SprintList("", ""), "[ ]"},
      {"nested values", vfmt::SprintList(std::vector<std::string>{"x", "y"}, One{1}),
       "[[x y] {1}]"},
      {"error", vfmt::SprintList(err), "[ErrDBAccessFailed: m]"},
  });
  // Append and AppendList add to what the string already holds, so the prefix must survive both
  // calls.
  std::string out = "pre:";
  vfmt::Append(out, "%d", 1);
  vfmt::AppendList(out, 2);
  EXPECT_EQ(out, "pre:1[2]");
}

}  // namespace
