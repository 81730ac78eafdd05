// Stored form, validation, conversion to the postfix form and its JSON.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/policyrules/policyrules.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrerr/wyrerr.h"
#include "testing/wyrtest/wyrtest.h"

namespace policyrules {
namespace {

using wyrtest::Describe;

using wyrtest::TraceCapture;

// The default empty operator marks the last rule of a group; a rule followed by another needs
// "and" or "or".
Rules R(std::string rule, std::string cond, std::string crit, std::string op = "") {
  return Rules{RuleOperand{std::move(rule), std::move(cond), std::move(crit)}, std::move(op)};
}
Group G(std::vector<Rules> rules, std::string op = "") {
  return Group{std::move(rules), std::move(op)};
}
// The group list is present here even when it is empty, so an absent one has to be written as
// PolicyNotNested{}, which JSON shows as null.
PolicyNotNested P(std::vector<Group> groups) { return PolicyNotNested{std::move(groups)}; }

const Rules kSize = R("fileSize", "greaterThanOrEqualTo", "1024");
const Rules kTmp = R("fileName", "match", "*.tmp");

// Each rule accepts its own pair of conditions: the two limits for ages and sizes, match and
// doesNotMatch for names, includes and excludes for paths. A condition that belongs to another
// rule is refused under the code of the rule it was given to, not under a general one.
TEST(ValidateRuleOperandTest, WordsConditionsAndCriteria) {
  struct Case {
    RuleOperand rule;
    std::string want;
  };
  const std::string kMax = "18446744073709551615";
  // A leading zero is fine, as in "007", but a sign, a blank or an empty text is not, and
  // 18446744073709551616 is one more than fits. Paths need not be clean: "/a b/ü/.." passes,
  // because evaluation resolves the dots.
  const Case cases[] = {
      {{"accessAge", "lessThanOrEqualTo", "0"}, "ok"},
      {{"modificationAge", "greaterThanOrEqualTo", kMax}, "ok"},
      {{"fileSize", "lessThanOrEqualTo", "007"}, "ok"},
      {{"fileName", "match", ""}, "ok"},
      {{"fileName", "doesNotMatch", "*.tmp,*.bak"}, "ok"},
      {{"path", "includes", "/"}, "ok"},
      {{"directoryPath", "excludes", "/a b/ü/.."}, "ok"},
      // rule words are exact
      {{"FileSize", "lessThanOrEqualTo", "1"}, "ErrInvalidRuleType|Invalid rule: FileSize"},
      {{"", "", ""}, "ErrInvalidRuleType|Invalid rule: "},
      // each rule's own code for a wrong condition, with the line break
      {{"fileName", "includes", "*"},
       "ErrInvalidFileNameRule|Invalid condition for rule: fileName, condition: includes\n"},
      {{"accessAge", "match", "1"},
       "ErrInvalidAgeRule|Invalid condition for rule: accessAge, condition: match\n"},
      {{"modificationAge", "LessThanOrEqualTo", "1"},
       "ErrInvalidAgeRule|Invalid condition for rule: modificationAge, condition: "
       "LessThanOrEqualTo\n"},
      {{"fileSize", "excludes", "1"},
       "ErrInvalidFileSizeRule|Invalid condition for rule: fileSize, condition: excludes\n"},
      {{"path", "match", "/"},
       "ErrInvalidPathRule|Invalid condition for rule: path, condition: match\n"},
      {{"directoryPath", "", "/"},
       "ErrInvalidPathRule|Invalid condition for rule: directoryPath, condition: \n"},
      // numbers: digits only, 64 bits
      {{"fileSize", "lessThanOrEqualTo", "1.5"},
       "ErrInvalidFileSizeRule|Invalid size criteria: 1.5"},
      {{"fileSize", "lessThanOrEqualTo", "-1"}, "ErrInvalidFileSizeRule|Invalid size criteria: -1"},
      {{"fileSize", "lessThanOrEqualTo", "+1"}, "ErrInvalidFileSizeRule|Invalid size criteria: +1"},
      {{"fileSize", "lessThanOrEqualTo", " 1"}, "ErrInvalidFileSizeRule|Invalid size criteria:  1"},
      {{"fileSize", "lessThanOrEqualTo", ""}, "ErrInvalidFileSizeRule|Invalid size criteria: "},
      {{"fileSize", "lessThanOrEqualTo", "18446744073709551616"},
       "ErrInvalidFileSizeRule|Invalid size criteria: 18446744073709551616"},
      {{"accessAge", "greaterThanOrEqualTo", "30d"}, "ErrInvalidAgeRule|Invalid age criteria: 30d"},
      {{"modificationAge", "greaterThanOrEqualTo", ""}, "ErrInvalidAgeRule|Invalid age criteria: "},
      // names: no "/" and no backslash
      {{"fileName", "match", "a/b"}, "ErrInvalidFileNameRule|Invalid file-name criteria: a/b"},
      {{"fileName", "match", "a\\b"}, "ErrInvalidFileNameRule|Invalid file-name criteria: a\\b"},
      // paths: a backslash is reported before a missing leading "/"
      {{"path", "includes", ""},
       "ErrInvalidPathRule|Invalid file-path (missing leading /) criteria: "},
      {{"path", "includes", "data"},
       "ErrInvalidPathRule|Invalid file-path (missing leading /) criteria: data"},
      {{"directoryPath", "includes", "/a\\b"},
       "ErrInvalidPathRule|Invalid file-path criteria: /a\\b"},
      {{"path", "excludes", "a\\b"}, "ErrInvalidPathRule|Invalid file-path criteria: a\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(c.rule.Validate()), c.want)
        << c.rule.Rule << " " << c.rule.Condition << " " << c.rule.Criteria;
    EXPECT_EQ(Describe(Validate(RuleComponent(c.rule))), c.want);
  }
}

TEST(ValidateWordTest, OperatorsAndUnknownRules) {
  EXPECT_EQ(Describe(ValidateOperator("and")), "ok");
  EXPECT_EQ(Describe(ValidateOperator("or")), "ok");
  // Operator words are exact: letter case and surrounding blanks count. The free function and the
  // member must refuse with the same text, because the errors of a whole policy carry it as their
  // cause.
  for (std::string_view op : {"AND", "Or", " and", "and ", "", "xor"}) {
    EXPECT_EQ(Describe(ValidateOperator(op)),
              "ErrInvalidRuleOperation|Invalid operator type: " + std::string(op));
    EXPECT_EQ(Describe(RuleOperator{std::string(op)}.Validate()),
              "ErrInvalidRuleOperation|Invalid operator type: " + std::string(op));
  }
  // The same unknown rule reads differently by function: ValidateCondition ends its message with a
  // line break, while ValidateCriteria does not and also writes a trace line. Code that compares
  // the texts depends on this difference.
  EXPECT_EQ(Describe(ValidateCondition("size", "match")),
            "ErrInvalidRuleType|Invalid rule: size\n");
  TraceCapture trace;
  EXPECT_EQ(Describe(ValidateCriteria("size", "1")), "ErrInvalidRuleType|Invalid rule: size");
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"ValidateCriteria: size"});
}

// An operator joins its rule or group to the next one, so all but the last need "and" or "or" and
// the last must have none. Two rules that both have "and" fail at rule-ind 1; two that both lack
// one fail at rule-ind 0. A group without rules is valid, but its operator is held to the same
// rule, so a lone one with "and" fails.
TEST(ValidatePolicyTest, StructureAndOrder) {
  struct Case {
    std::string name;
    PolicyNotNested policy;
    std::string want;
  };
  // Indexes count from 0. A rule prints as {{rule condition criteria} operator} and a group as
  // {[rules] operator}. An empty word leaves its blank behind, hence the "} }" after a rule
  // without operator, and an absent rule list prints as [].
  const Case cases[] = {
      {"no groups", P({}), "ok"},
      {"absent groups", PolicyNotNested{}, "ok"},
      {"group without rules", P({G({})}), "ok"},
      {"group with absent rules", P({Group{std::nullopt, ""}}), "ok"},
      {"empty groups joined", P({G({kSize}, "and"), G({}, "or"), G({kTmp})}), "ok"},
      {"A and B", P({G({R("fileSize", "greaterThanOrEqualTo", "1024", "and"), kTmp})}), "ok"},
      {"last rule with operator",
       P({G({R("fileSize", "greaterThanOrEqualTo", "1024", "and"),
             R("accessAge", "lessThanOrEqualTo", "30", "and")})}),
       "ErrInvalidPolicyFormat|Invalid operator(at end) at group-ind: 0, rule-ind: 1, rule: "
       "{{accessAge lessThanOrEqualTo 30} and}"},
      {"inner rule without operator", P({G({kSize, kTmp})}),
       "ErrInvalidPolicyFormat|Invalid operator at group-ind: 0, rule-ind: 0, rule: "
       "{{fileSize greaterThanOrEqualTo 1024} } <- ErrInvalidRuleOperation|Invalid operator "
       "type: "},
      {"inner rule with upper-case operator", P({G({R("fileName", "match", "x", "AND"), kTmp})}),
       "ErrInvalidPolicyFormat|Invalid operator at group-ind: 0, rule-ind: 0, rule: "
       "{{fileName match x} AND} <- ErrInvalidRuleOperation|Invalid operator type: AND"},
      {"groups without operator", P({G({kTmp}), G({kSize})}),
       "ErrInvalidPolicyFormat|Invalid operator at group-ind: 0, grp: {[{{fileName match *.tmp} }] "
       "} <- ErrInvalidRuleOperation|Invalid operator type: "},
      {"last group with operator", P({G({kTmp}, "or"), G({kSize}, "or")}),
       "ErrInvalidPolicyFormat|Invalid operator(at end) at group-ind: 1, grp: "
       "{[{{fileSize greaterThanOrEqualTo 1024} }] or}"},
      {"lone empty group with operator", P({Group{std::nullopt, "and"}}),
       "ErrInvalidPolicyFormat|Invalid operator(at end) at group-ind: 0, grp: {[] and}"},
      {"bad rule wrapped",
       P({G({kTmp}, "and"),
          G({R("path", "includes", "/a", "or"), R("fileName", "includes", "x")})}),
       "ErrInvalidPolicyFormat|Invalid rule at group-ind: 1, rule-ind: 1, rule: "
       "{{fileName includes x} } <- ErrInvalidFileNameRule|Invalid condition for rule: fileName, "
       "condition: includes\n"},
      // first failure wins: a rule before its own operator, earlier groups first
      {"rule before its operator", P({G({R("FileSize", "x", "y", "xor"), kTmp})}),
       "ErrInvalidPolicyFormat|Invalid rule at group-ind: 0, rule-ind: 0, rule: {{FileSize x y} "
       "xor} "
       "<- ErrInvalidRuleType|Invalid rule: FileSize"},
      {"earlier group first",
       P({G({kTmp, kSize}, "and"), G({R("fileSize", "lessThanOrEqualTo", "x")})}),
       "ErrInvalidPolicyFormat|Invalid operator at group-ind: 0, rule-ind: 0, rule: "
       "{{fileName match *.tmp} } <- ErrInvalidRuleOperation|Invalid operator type: "},
      {"rules before the group operator", P({G({R("path", "includes", "")}, "nand"), G({kTmp})}),
       "ErrInvalidPolicyFormat|Invalid rule at group-ind: 0, rule-ind: 0, rule: {{path includes } "
       "} "
       "<- ErrInvalidPathRule|Invalid file-path (missing leading /) criteria: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(c.policy.Validate()), c.want) << c.name;
  }
}

TEST(StoredFormTest, JsonReadAndWrite) {
  PolicyNotNested p;
  // Keys in any letter case, unknown keys ignored, absent fields empty.
  ASSERT_EQ(Describe(jsoncodec::Decode(
                R"({"GROUPS":[{"Rules":[{"rule":{"RULE":"fileName","condition":"match"},"x":1}],)"
                R"("operator":""}],"extra":{"a":[1]}})",
                p)),
            "ok");
  // Stops the test before the next line reads through the two optionals, which would be undefined
  // behaviour if either list were absent.
  ASSERT_TRUE(p.Groups && p.Groups->size() == 1 && (*p.Groups)[0].Rules);
  EXPECT_EQ((*(*p.Groups)[0].Rules)[0].Rule, (RuleOperand{"fileName", "match", ""}));
  // Writing uses fixed lower-case keys and puts in every field, so the text that was read does not
  // come back as it was: "GROUPS" turns into "groups", the unknown keys are gone and the missing
  // criteria appears as "".
  EXPECT_EQ(jsoncodec::Encode(p),
            R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":""},)"
            R"("operator":""}],"operator":""}]})");
  // A list left out stays null, an empty one stays [].
  EXPECT_EQ(jsoncodec::Encode(P({Group{std::nullopt, ""}, G({})})),
            R"({"groups":[{"rules":null,"operator":""},{"rules":[],"operator":""}]})");
  EXPECT_EQ(jsoncodec::Encode(PolicyNotNested{}), R"({"groups":null})");
}

// Postfix notation of a policy: operands by their criteria, operators as words.
std::string Notation(const Policy& p) {
  // Shows the order of the components and little else: two policies that differ only in a rule
  // word or a condition print alike. The conversion test therefore also compares whole policies
  // after the round trip.
  std::string out;
  for (const RuleComponent& c : p.Components) {
    if (!out.empty()) out += ' ';
    if (const auto* o = std::get_if<RuleOperand>(&c)) {
      out += o->Criteria;
    } else {
      out += std::get<RuleOperator>(c).Operator;
    }
  }
  return out;
}

// Both arguments go into the JSON text unescaped, so they must not hold a quote or a backslash.
std::string Rule(std::string_view name, std::string_view op) {
  return R"({"rule":{"rule":"fileName","condition":"match","criteria":")" + std::string(name) +
         R"("},"operator":")" + std::string(op) + R"("})";
}

// Joining runs left to right without precedence. A rule's operator waits until the next rule is
// written: A with "and", B with "or", then C gives A, B, "and", C, "or". A group's operator
// likewise waits for the next group, so joining a group with only D by "and" adds D and then "and"
// at the end.
TEST(ConvertTest, StoredFormToPostfix) {
  struct Case {
    std::string stored;
    std::string want;
  };
  const std::string A = Rule("A", ""), Aand = Rule("A", "and"), Bor = Rule("B", "or");
  const std::string B = Rule("B", ""), C = Rule("C", ""), D = Rule("D", "");
  // An empty group in the middle shows which operator survives: with A "or", an empty group "and",
  // then C, the "or" is dropped and the "and" joins A to C. At either end none may be left over,
  // since an operator without a second operand would make the postfix unreadable.
  const Case cases[] = {
      {"{}", ""},
      {R"({"groups":[]})", ""},
      {R"({"groups":[{"rules":[)" + A + R"(],"operator":""}]})", "A"},
      {R"({"groups":[{"rules":[)" + Aand + "," + Bor + "," + C + R"(],"operator":""}]})",
       "A B and C or"},
      {R"({"groups":[{"rules":[)" + A + R"(],"operator":"or"},{"rules":[)" + B +
           R"(],"operator":""}]})",
       "A B or"},
      {R"({"groups":[{"rules":[)" + A + R"(],"operator":"and"},{"rules":[)" + B +
           R"(],"operator":"or"},{"rules":[)" + C + R"(],"operator":""}]})",
       "A B and C or"},
      {R"({"groups":[{"rules":[)" + Aand + "," + Bor + "," + C +
           R"(],"operator":"and"},{"rules":[)" + D + R"(],"operator":""}]})",
       "A B and C or D and"},
      // Groups without rules take their joining operator with them.
      {R"({"groups":[{"rules":[)" + A + R"(],"operator":"and"},{"rules":[],"operator":""}]})", "A"},
      {R"({"groups":[{"rules":null,"operator":"and"},{"rules":[)" + B + R"(],"operator":""}]})",
       "B"},
      {R"({"groups":[{"rules":[)" + A +
           R"(],"operator":"or"},{"rules":[],"operator":"and"},)"
           R"({"rules":[)" +
           C + R"(],"operator":""}]})",
       "A C and"},
      {R"({"groups":[{"rules":[],"operator":"or"},{"operator":""}]})", ""},
  };
  for (const Case& c : cases) {
    PolicyNotNested stored;
    ASSERT_EQ(Describe(jsoncodec::Decode(c.stored, stored)), "ok") << c.stored;
    // The converted text is promised to be readable only for a stored form that validates, so each
    // row has to pass here first.
    ASSERT_EQ(Describe(stored.Validate()), "ok") << c.stored;
    const Policy p = stored.ConvertFromNotNested();
    EXPECT_EQ(Notation(p), c.want) << c.stored;
    // Whatever a valid stored policy converts to, an agent can read back.
    wyrerr::Result<std::string> text = p.MarshalJSON();
    ASSERT_TRUE(text.ok());
    // Must start empty, because UnmarshalJSON appends: with components already in it, the
    // comparison with p would fail.
    Policy back;
    EXPECT_EQ(Describe(back.UnmarshalJSON(*text)), "ok") << *text;
    EXPECT_EQ(back, p) << *text;
  }
}

// The text is compared character by character, so key names and their order are fixed by this
// test. The "and" comes last although it is stored with the first rule, because both operands have
// to precede it.
TEST(PostfixJsonTest, GoldenTexts) {
  const PolicyNotNested stored = P({G({R("fileSize", "greaterThanOrEqualTo", "1024", "and"),
                                       R("accessAge", "greaterThanOrEqualTo", "30")})});
  EXPECT_EQ(*stored.ConvertFromNotNested().MarshalJSON(),
            R"({"components":[{"type":"operand","args":{"rule":"fileSize",)"
            R"("condition":"greaterThanOrEqualTo","criteria":"1024"}},{"type":"operand",)"
            R"("args":{"rule":"accessAge","condition":"greaterThanOrEqualTo","criteria":"30"}},)"
            R"({"type":"operator","args":{"operator":"and"}}]})");
  EXPECT_EQ(*Policy{}.MarshalJSON(), R"({"components":[]})");

  // The codec reaches a Policy through MarshalJSON and UnmarshalJSON.
  const Policy escaped{{RuleOperand{"fileName", "match", "a&b<c>\u2028\xFF"}}};
  const std::string text = jsoncodec::Encode(escaped);
  EXPECT_EQ(text,
            R"({"components":[{"type":"operand","args":{"rule":"fileName","condition":"match",)"
            R"("criteria":"a\u0026b\u003cc\u003e\u2028\ufffd"}}]})");
  Policy back;
  ASSERT_EQ(Describe(jsoncodec::Decode(text, back)), "ok");
  ASSERT_EQ(back.Components.size(), 1u);
  EXPECT_EQ(std::get<RuleOperand>(back.Components[0]).Criteria, "a&b<c>\u2028\uFFFD");
  Policy empty;
  EXPECT_EQ(Describe(empty.UnmarshalJSON(R"({"components":[]})")), "ok");
  EXPECT_EQ(Describe(empty.UnmarshalJSON("null")), "ok");
  EXPECT_EQ(Describe(empty.UnmarshalJSON(R"({"components":null})")), "ok");
  EXPECT_TRUE(empty.Components.empty());
}

// The rule and condition are valid, so a row controls validation through the criteria alone, as
// with "a/b". The criteria is inserted unescaped.
std::string Operand(std::string_view crit) {
  return R"({"type":"operand","args":{"rule":"fileName","condition":"match","criteria":")" +
         std::string(crit) + R"("}})";
}
std::string Operator(std::string_view op) {
  return R"({"type":"operator","args":{"operator":")" + std::string(op) + R"("}})";
}
std::string Components(const std::vector<std::string>& items) {
  std::string out = R"({"components":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// Components are added one by one and a failure does not take them back, so kept counts those
// accepted before it. For A and then "and", A is added, then 1 operator against 1 operand is
// refused, so 1 stays. Too many operands can only be noticed at the end, so A, B leaves both in
// the policy.
TEST(PostfixJsonTest, UnmarshalFailures) {
  struct Case {
    std::string in;
    std::string want;  // a prefix when it ends in " <- ": the decoder's own text follows
    std::size_t kept;  // components left in the policy
  };
  const std::string kDecode = "ErrInvalidPolicyFormat|Error decoding policy from JSON format <- ";
  // The args of a component are decoded apart from the text around them, so bad args are reported
  // with this message although the outer text was readable.
  const std::string kArgs =
      "ErrInvalidPolicyFormat|Error decoding policy component from JSON format <- ";
  // Keys may be in any letter case, but the type word is exact, so "Operand" is refused. Args that
  // are missing or null fail as if the JSON were empty, while {} decodes and then fails on its
  // empty rule word.
  const Case cases[] = {
      {"", kDecode + "unexpected end of JSON input", 0},
      {R"({"components":[)", kDecode + "unexpected end of JSON input", 0},
      {R"({"components":{}})", kDecode, 0},
      {"[]", kDecode, 0},
      {Components({Operand("A"), Operator("and")}),
       "ErrInvalidPolicyFormat|Invalid placement for operator, operands: 1, operators: 1\n", 1},
      {Components({Operator("or")}),
       "ErrInvalidPolicyFormat|Invalid placement for operator, operands: 0, operators: 1\n", 0},
      {Components({Operand("A"), Operand("B")}),
       "ErrInvalidPolicyFormat|Operand and operator mismatch, not enough operators, operands: 2, "
       "operators: 0\n",
       2},
      {Components({Operand("A"), Operand("B"), Operator("and"), R"({"type":"Operand","args":{}})"}),
       "ErrInvalidRuleType|Invalid component(Operand) type at index: 3\n", 3},
      {Components({"null"}), "ErrInvalidRuleType|Invalid component() type at index: 0\n", 0},
      {Components({R"({"type":"operand","args":{}})"}), "ErrInvalidRuleType|Invalid rule: ", 0},
      {Components({Operand("A"), Operand("B"), Operator("xor")}),
       "ErrInvalidRuleOperation|Invalid operator type: xor", 2},
      {Components({Operand("a/b")}), "ErrInvalidFileNameRule|Invalid file-name criteria: a/b", 0},
      {Components({R"({"type":"operand"})"}), kArgs + "unexpected end of JSON input", 0},
      {Components({R"({"type":"operator","args":null})"}), kArgs + "unexpected end of JSON input",
       0},
      {Components({R"({"type":"operand","args":"x"})"}), kArgs, 0},
      {Components({R"({"type":"operand","args":{"rule":5}})"}), kArgs, 0},
  };
  for (const Case& c : cases) {
    Policy p;
    const std::string got = Describe(p.UnmarshalJSON(c.in));
    // The decoder's own wording is left open, but there must be some: the length check refuses an
    // error that stops right after the prefix.
    if (c.want.ends_with(" <- ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.in << "\n" << got;
    } else {
      EXPECT_EQ(got, c.want) << c.in;
    }
    EXPECT_EQ(p.Components.size(), c.kept) << c.in;
  }
}

// The policy already holds one component. Balance is checked for the text alone: its two operands
// and one operator pass, though with the old operand the policy would now leave two results, which
// Evaluate reports as a failure. To replace a policy instead of extending it, read into an empty
// one.
TEST(PostfixJsonTest, UnmarshalKeysAndAppending) {
  Policy p{{RuleOperand{"fileSize", "lessThanOrEqualTo", "1"}}};
  TraceCapture trace;
  ASSERT_EQ(Describe(p.UnmarshalJSON(
                R"({"COMPONENTS":[{"Type":"operand","ARGS":{"Rule":"path","CONDITION":"includes",)"
                R"("criteria":"/a","x":[]}},)" +
                Operand("B") + "," + Operator("or") + "]}")),
            "ok");
  EXPECT_EQ(Notation(p), "1 /a B or");
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"Number of Components: 3"});
}

TEST(AddComponentTest, ValidatedCopies) {
  Policy p;
  TraceCapture trace;
  EXPECT_EQ(Describe(p.AddOperand({"fileName", "match", "*.tmp"})), "ok");
  // A refused component is not added: the notation below shows only the three accepted ones.
  EXPECT_EQ(Describe(p.AddOperand({"fileSize", "match", "1"})),
            "ErrInvalidFileSizeRule|Invalid condition for rule: fileSize, condition: match\n");
  EXPECT_EQ(Describe(p.AddOperator({"and"})), "ok");  // placement is not checked
  EXPECT_EQ(Describe(p.AddOperator({"Or"})), "ErrInvalidRuleOperation|Invalid operator type: Or");
  // The copy is what JSON carries: an invalid byte arrives as U+FFFD.
  EXPECT_EQ(Describe(p.AddOperand({"fileName", "match", "x\xFF"})), "ok");
  EXPECT_EQ(Notation(p), "*.tmp and x\uFFFD");
  // One line for each operand that was added: the refused operand writes none, and neither do the
  // operators.
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"Type: operand", "Type: operand"}));

  // Drops the lines of the calls above, so that what follows shows MarshalJSON alone. It succeeds
  // although "and" has a single operand before it, so writing does not check placement either;
  // UnmarshalJSON would refuse the resulting text.
  trace.Clear();
  ASSERT_TRUE(p.MarshalJSON().ok());
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"Policy::MarshalJSON: start"});
}

}  // namespace
}  // namespace policyrules
