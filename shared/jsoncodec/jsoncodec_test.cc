/*
 * Pins down the JSON codec from the outside: small record types are declared with key tables, text
 * is decoded into them or into a Value, and the results, error texts and re-encoded output are
 * compared literally. Decode expects one document filling the input, while DecodeStream stops
 * after the first value, so the same text can pass one and fail the other. Most tests walk a table
 * of cases, with a SCOPED_TRACE or a streamed input naming the failing row. The later tests cover
 * Value itself, including deep nesting on a small thread stack, and a type that supplies its own
 * read and write functions.
 */
#include "shared/jsoncodec/jsoncodec.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jsoncodec {
namespace {

// Nested record, reached through an optional member or as a list element. The members are strings,
// so a time sent as a bare number is a type mismatch.
struct ScheduleT {
  std::string Type, StartDate, StartTime, Duration;
  WYR_RECORD(ScheduleT, WYR_KEY(Type, "type"), WYR_KEY(StartDate, "startdate"),
             WYR_KEY(StartTime, "starttime"), WYR_KEY(Duration, "duration"));
};

// Main record for key matching, null and duplicate handling. WYR_FIELD takes the member's own name
// as key, so ForceDelete is written with its capitals, while WYR_KEY gives the key separately. The
// two optionals can hold "absent" apart from "empty"; the plain members cannot.
struct CreateTierRequestT {
  std::string Name;
  std::string Host;
  bool IsCluster = false;
  std::string SecKeyID;
  std::string IsRecall;
  bool ForceDelete = false;
  std::optional<std::vector<std::string>> Capabilities;
  std::optional<ScheduleT> Schedule;
  std::map<std::string, Value> Metadata;
  WYR_RECORD(CreateTierRequestT, WYR_KEY(Name, "name"), WYR_KEY(Host, "host"),
             WYR_KEY(IsCluster, "iscluster"), WYR_KEY(SecKeyID, "secKeyId"),
             WYR_KEY(IsRecall, "isrecall"), WYR_FIELD(ForceDelete),
             WYR_KEY(Capabilities, "capabilities"), WYR_KEY(Schedule, "schedule"),
             WYR_KEY(Metadata, "metadata"));
};

// One member for each number width under test, so that a literal such as 256 can be refused by one
// member and accepted by the next.
struct AgentUpdateJobStatusRequest {
  std::uint8_t EstimateForRecall = 0;
  std::uint16_t Version = 0;
  std::uint32_t TierID = 0;
  std::uint64_t ID = 0;
  std::int64_t DeleteStatus = 0;
  double Exp = 0;
  WYR_RECORD(AgentUpdateJobStatusRequest, WYR_KEY(EstimateForRecall, "estimateForRecall"),
             WYR_KEY(Version, "version"), WYR_KEY(TierID, "tierId"), WYR_KEY(ID, "id"),
             WYR_KEY(DeleteStatus, "deletestatus"), WYR_KEY(Exp, "exp"));
};

// Two keys that differ in case alone, so a case-insensitive match on its own cannot choose between
// them.
struct Twin {
  std::string Lower, Upper;
  WYR_RECORD(Twin, WYR_KEY(Lower, "ab"), WYR_KEY(Upper, "AB"));
};

// Key with a letter outside ASCII, for which folding by ASCII rules would not be enough.
struct Umlaut {
  std::string V;
  WYR_RECORD(Umlaut, WYR_KEY(V, "\xC3\xA5r"));  // "år"
};

// Key whose uppercase forms include both a single code point and the two-letter "SS", to show
// which kind of folding applies.
struct SharpS {
  std::string V;
  WYR_RECORD(SharpS, WYR_KEY(V, "\xC3\x9F"));  // ß
};

// Optional scalars, which let a caller tell a member sent as zero or empty from one that was not
// sent.
struct Modify {
  std::optional<std::string> Name;
  std::optional<std::uint32_t> Count;
  WYR_RECORD(Modify, WYR_KEY(Name, "name"), WYR_KEY(Count, "count"));
};

// The ",omitempty" suffix in a key is an option and not part of the written name. B goes without
// it, so its zero value still appears in the output.
struct Omit {
  std::string A;
  std::uint64_t B = 0;
  std::optional<std::vector<int>> C;
  std::int64_t Source = 0;
  WYR_RECORD(Omit, WYR_KEY(A, "a,omitempty"), WYR_KEY(B, "b"), WYR_KEY(C, "c,omitempty"),
             WYR_KEY(Source, "source,omitempty"));
};

// Turns a null error into "ok", so success and failure can share one expected-text column.
std::string ErrText(const wyrerr::Err& e) { return e ? e->Error() : "ok"; }

// Each row gives the expected outcome for the whole input and for a stream read. Input that breaks
// off is "unexpected end" for Decode, but DecodeStream separates nothing at all (EOF) from a value
// cut short (unexpected EOF). Text after the first value fails only the whole read: "01" is a
// complete 0 followed by a stray 1. A bad byte is reported as the code point of the same number,
// so a leading 0xEF shows as U+00EF. Nesting of 10000 passes and 10001 fails.
TEST(JsonRead, SyntaxAndEndOfInput) {
  struct Case {
    std::string in, whole, stream;
  } cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {"  \n\t", "unexpected end of JSON input", "EOF"},
      {R"({"name":"a")", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"name":"a)", "unexpected end of JSON input", "unexpected EOF"},
      {"{\"name\":\"a\"}\r\n", "ok", "ok"},
      {R"({"name":"a"}{"name":"b"})", "invalid character '{' after top-level value", "ok"},
      {R"({"name":"a"} xyz)", "invalid character 'x' after top-level value", "ok"},
      {"null", "ok", "ok"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", ""},
      {"[1,]", "invalid character ']' looking for beginning of value", ""},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)", ""},
      {R"({"a" 1})", "invalid character '1' after object key", ""},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", ""},
      {"[1 2]", "invalid character '2' after array element", ""},
      {R"({"a":01})", "invalid character '1' after object key:value pair", ""},
      {"01", "invalid character '1' after top-level value", "ok"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal", ""},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal", ""},
      {R"({"a":-})", "invalid character '}' in numeric literal", ""},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value", ""},
      {R"({"a":.5})", "invalid character '.' looking for beginning of value", ""},
      {R"({"a":NaN})", "invalid character 'N' looking for beginning of value", ""},
      {R"({"a":True})", "invalid character 'T' looking for beginning of value", ""},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')", ""},
      {R"({"a":nul})", "invalid character '}' in literal null (expecting 'l')", ""},
      {"/*c*/{}", "invalid character '/' looking for beginning of value", ""},
      {"\f{}", R"(invalid character '\f' looking for beginning of value)", ""},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)", ""},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)", ""},
      {R"("\x")", "invalid character 'x' in string escape code", ""},
      {R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)", ""},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)", ""},
      {R"({"name":5,"host":})", "invalid character '}' looking for beginning of value", ""},
      {std::string(10000, '[') + std::string(10000, ']'), "ok", "ok"},
      {std::string(10001, '['), "exceeded max depth", "exceeded max depth"},
      {"12", "ok", "ok"},
      {"-", "unexpected end of JSON input", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the nesting rows are thousands of brackets long.
    SCOPED_TRACE(c.in.substr(0, 40));
    Value v;
    EXPECT_EQ(ErrText(Decode(c.in, v)), c.whole);
    // An empty stream column means the stream result is not checked for that row.
    if (!c.stream.empty()) {
      Value s;
      EXPECT_EQ(ErrText(DecodeStream(c.in, s)), c.stream);
    }
  }
}

// The reported offset lets a caller resume at the next value. Here it is 13: one leading space
// plus the 12 characters of the first object.
TEST(JsonRead, StreamReadsOnlyTheFirstValue) {
  CreateTierRequestT r;
  std::size_t used = 0;
  const std::string in = R"( {"name":"a"}{"name":"b"})";
  ASSERT_EQ(DecodeStream(in, r, &used), nullptr);
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(in.substr(used), R"({"name":"b"})");
}

TEST(JsonRead, KeyMatching) {
  struct Case {
    std::string key;     // as written in the input, escapes included
    const char* member;  // which member it fills, "" for none
  } cases[] = {
      {"secKeyId", "secKeyId"},
      {"SECKEYID", "secKeyId"},
      {"seckeyid", "secKeyId"},
      {"\xC5\xBF"
       "ecKeyId",
       "secKeyId"},                    // LONG S
      {"sec\\u212AeyId", "secKeyId"},  // KELVIN SIGN
      {"\\u0073ecKeyId", "secKeyId"},
      {"\xC4\xB0srecall", ""},  // capital I with dot
      {"\xC4\xB1srecall", ""},  // dotless i
      {"is recall", ""},
      {"isrecall ", ""},
      {"ISRECALL", "isrecall"},
      {"forcedelete", "ForceDelete"},
      {"FORCEDELETE", "ForceDelete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CreateTierRequestT r;
    // ForceDelete is a bool and needs true; the other rows send a string. Rows that match no
    // member also decode without error, since unknown keys are skipped.
    ASSERT_EQ(Decode("{\"" + c.key +
                         "\":" + (std::string(c.member) == "ForceDelete" ? "true" : "\"x\"") + "}",
                     r),
              nullptr);
    const std::string m = c.member;
    // The three members are checked on every row, so a value landing in the wrong one fails as
    // well as a value that is lost.
    EXPECT_EQ(r.SecKeyID, m == "secKeyId" ? "x" : "");
    EXPECT_EQ(r.IsRecall, m == "isrecall" ? "x" : "");
    EXPECT_EQ(r.ForceDelete, m == "ForceDelete");
  }
}

// "AB" equals the second key exactly and goes to Upper, although the first key would match by
// folding. "Ab" equals neither, so the first declared member that folds to it, Lower, takes it.
TEST(JsonRead, ExactKeyWinsOverFoldedOne) {
  Twin t;
  ASSERT_EQ(Decode(R"({"AB":"u","Ab":"first-fold"})", t), nullptr);
  EXPECT_EQ(t.Upper, "u");
  EXPECT_EQ(t.Lower, "first-fold");
}

// The declared key is lowercase a-ring plus r. The uppercase letter, the separate ANGSTROM SIGN
// code point and an uppercase R must all reach it.
TEST(JsonRead, NonAsciiKeysFold) {
  for (std::string key : {"\xC3\x85r", "\\u212Br", "\xC3\xA5R"}) {  // Å, ANGSTROM SIGN, åR
    Umlaut u;
    ASSERT_EQ(Decode("{\"" + key + "\":\"x\"}", u), nullptr);
    EXPECT_EQ(u.V, "x") << key;
  }
  // Folding maps one code point to one code point. Capital sharp s (U+1E9E) therefore matches the
  // declared key, while the two-letter "ss" does not.
  SharpS s1, s2;
  ASSERT_EQ(Decode(R"({"\u1E9E":"x"})", s1), nullptr);
  EXPECT_EQ(s1.V, "x");
  ASSERT_EQ(Decode(R"({"ss":"x"})", s2), nullptr);
  EXPECT_EQ(s2.V, "");
}

// Repeated keys are applied in input order, and what a repeat does depends on the member. A string
// takes the later value, a list is replaced, and an object is read into the record already there:
// starttime 60 survives a second schedule that sets just the type, giving "none/60". Null leaves a
// plain member as it was but resets an optional to absent. A top-level null changes nothing.
TEST(JsonRead, NullDuplicatesAndUnknownKeys) {
  struct Case {
    std::string in;
    std::string name;
    bool iscluster;
    std::string caps;      // "absent", or the elements joined by ","
    std::string schedule;  // "absent", or type/starttime
  } cases[] = {
      {R"({"name":"a","x":{"y":[1,null]}})", "a", false, "absent", "absent"},
      {R"({"name":"a","name":"b"})", "b", false, "absent", "absent"},
      {R"({"name":"a","NAME":"b"})", "b", false, "absent", "absent"},
      {R"({"name":null})", "", false, "absent", "absent"},
      {R"({"name":"a","name":null})", "a", false, "absent", "absent"},
      {R"({"iscluster":null})", "", false, "absent", "absent"},
      {R"({"capabilities":["x","y"],"capabilities":["z"]})", "", false, "z", "absent"},
      {R"({"capabilities":["g1"],"capabilities":null})", "", false, "absent", "absent"},
      {R"({"capabilities":[]})", "", false, "", "absent"},
      {R"({"schedule":{}})", "", false, "absent", "/"},
      {R"({"schedule":{"type":"daily","starttime":"60"},"schedule":{"type":"none"}})", "", false,
       "absent", "none/60"},
      {R"({"schedule":{"type":"daily"},"schedule":null})", "", false, "absent", "absent"},
      {"null", "", false, "absent", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    CreateTierRequestT r;
    ASSERT_EQ(Decode(c.in, r), nullptr);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.IsCluster, c.iscluster);
    // Starts as "absent" so that a missing list differs from an empty one, which joins to an empty
    // string.
    std::string caps = "absent";
    if (r.Capabilities) {
      caps.clear();
      for (const auto& s : *r.Capabilities) caps += (caps.empty() ? "" : ",") + s;
    }
    EXPECT_EQ(caps, c.caps);
    // An engaged but empty schedule shows as "/", which keeps it apart from "absent".
    EXPECT_EQ(r.Schedule ? r.Schedule->Type + "/" + r.Schedule->StartTime : "absent", c.schedule);
  }
}

// An optional is engaged by a present value even when that value is empty or zero; a missing key
// and an explicit null both leave it disengaged.
TEST(JsonRead, OptionalScalars) {
  struct Case {
    std::string in;
    bool name_given;
    bool count_given;
  } cases[] = {
      {R"({"name":""})", true, false},
      {"{}", false, false},
      {R"({"name":null,"count":null})", false, false},
      {R"({"count":0})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Modify m;
    ASSERT_EQ(Decode(c.in, m), nullptr);
    EXPECT_EQ(m.Name.has_value(), c.name_given);
    EXPECT_EQ(m.Count.has_value(), c.count_given);
  }
}

// Each literal is tried against four members at and just past their limits. Refusal goes by the
// form of the literal as well as its value: 17.0 and 1e2 are whole numbers but are refused because
// of the point or exponent. "-0" is refused by the unsigned members and read as 0 by the signed
// one.
TEST(JsonRead, IntegerWidths) {
  // Cannot be mistaken for a decoded result, since std::to_string of an integer gives just digits
  // and a sign.
  const std::string kBad = "x";
  struct Case {
    std::string lit;
    std::string u8, u32, u64, i64;  // decoded value, or kBad
  } cases[] = {
      {"0", "0", "0", "0", "0"},
      {"255", "255", "255", "255", "255"},
      {"256", kBad, "256", "256", "256"},
      {"4294967295", kBad, "4294967295", "4294967295", "4294967295"},
      {"4294967296", kBad, kBad, "4294967296", "4294967296"},
      {"18446744073709551615", kBad, kBad, "18446744073709551615", kBad},
      {"18446744073709551616", kBad, kBad, kBad, kBad},
      {"-1", kBad, kBad, kBad, "-1"},
      {"-0", kBad, kBad, kBad, "0"},
      {"9223372036854775808", kBad, kBad, "9223372036854775808", kBad},
      {"-9223372036854775808", kBad, kBad, kBad, "-9223372036854775808"},
      {"17.0", kBad, kBad, kBad, kBad},
      {"1e2", kBad, kBad, kBad, kBad},
      {"1E2", kBad, kBad, kBad, kBad},
      {"0.5", kBad, kBad, kBad, kBad},
      {"\"17\"", kBad, kBad, kBad, kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lit);
    // Decodes the literal into a fresh record under one key, so an earlier refusal cannot affect
    // the next width. The getter picks the member to print.
    auto one = [&](const char* key, auto get) {
      AgentUpdateJobStatusRequest r;
      wyrerr::Err e = Decode(std::string("{\"") + key + "\":" + c.lit + "}", r);
      return e ? kBad : std::to_string(get(r));
    };
    EXPECT_EQ(one("estimateForRecall", [](auto& r) { return unsigned(r.EstimateForRecall); }),
              c.u8);
    EXPECT_EQ(one("tierId", [](auto& r) { return r.TierID; }), c.u32);
    EXPECT_EQ(one("id", [](auto& r) { return r.ID; }), c.u64);
    EXPECT_EQ(one("deletestatus", [](auto& r) { return r.DeleteStatus; }), c.i64);
  }
}

// Too small for a double reads as zero of its sign (or the nearest
// subnormal), as strtod does; too large stays a mismatch.
TEST(JsonRead, FloatRange) {
  // The smallest positive double, about 4.94e-324. Rounding to nearest puts the border at half of
  // it, about 2.47e-324, so 2e-324 becomes zero and 3e-324 becomes this value.
  const double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string lit;
    std::optional<double> want;  // nullopt: refused
  } cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1000e-400", 0.0},
      {"0.1e-323", 0.0},
      {"2e-324", 0.0},
      {"3e-324", kTiny},
      {"4.9e-324", kTiny},
      {"1e-310", 1e-310},
      {"1E-99999999999999999999", 0.0},
      {"-0", -0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e400", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
      {"0.00001e99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lit);
    AgentUpdateJobStatusRequest r;
    // A non-zero start, so a result of zero proves that the member was written and not merely left
    // alone.
    r.Exp = 7;
    wyrerr::Err e = Decode("{\"exp\":" + c.lit + "}", r);
    Value v;
    // Decoding into a Value succeeds even for 1e309, because a Value keeps the literal as text.
    // The range matters later, when AsDouble converts it.
    ASSERT_EQ(Decode(c.lit, v), nullptr);
    std::optional<double> d = v.AsDouble();
    if (!c.want) {
      // The error quotes the literal as it stood in the input, not a reformatted number.
      EXPECT_EQ(ErrText(e), "cannot unmarshal number " + c.lit +
                                " into field AgentUpdateJobStatusRequest.exp of type float64");
      EXPECT_EQ(d, std::nullopt);
      continue;
    }
    EXPECT_EQ(ErrText(e), "ok");
    EXPECT_EQ(r.Exp, e ? 7 : *c.want);
    // -0.0 compares equal to 0.0, so the sign of an underflowed result needs its own check.
    EXPECT_EQ(std::signbit(r.Exp), std::signbit(*c.want));
    EXPECT_EQ(d, c.want);
    // The fallback of 1 stands in for a missing result, which keeps this line from dereferencing
    // an empty optional after the check above has failed.
    EXPECT_EQ(std::signbit(d.value_or(1)), std::signbit(*c.want));
  }
}

// The exact texts are part of the contract. A number appears with its literal when a numeric
// member cannot hold it ("number 256 ... uint8"), but without it when the target is no number at
// all. The path starts at the record's type name and joins nested keys with dots; a mismatch at
// the top level says "value" instead of "field".
TEST(JsonRead, TypeMismatchTexts) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {R"({"estimateForRecall":256})",
       "cannot unmarshal number 256 into field AgentUpdateJobStatusRequest.estimateForRecall of "
       "type uint8"},
      {R"({"id":"17"})",
       "cannot unmarshal string into field AgentUpdateJobStatusRequest.id of type uint64"},
      {R"({"version":1.5})",
       "cannot unmarshal number 1.5 into field AgentUpdateJobStatusRequest.version of type uint16"},
      {R"({"exp":"soon"})",
       "cannot unmarshal string into field AgentUpdateJobStatusRequest.exp of type float64"},
      {"[]", "cannot unmarshal array into value of type AgentUpdateJobStatusRequest"},
      {"5", "cannot unmarshal number into value of type AgentUpdateJobStatusRequest"},
  };
  for (const auto& c : cases) {
    AgentUpdateJobStatusRequest r;
    EXPECT_EQ(ErrText(Decode(c.in, r)), c.err) << c.in;
  }
  // Same check against the record with nested and container members. When two members mismatch,
  // the first one in the input is reported, and a bad list element is reported under the list's
  // key without an index.
  struct Tier {
    std::string in;
    std::string err;
  } tier[] = {
      {R"({"schedule":{"starttime":36000}})",
       "cannot unmarshal number into field CreateTierRequestT.schedule.starttime of type string"},
      {R"({"name":5,"iscluster":"y"})",
       "cannot unmarshal number into field CreateTierRequestT.name of type string"},
      {R"({"iscluster":"yes"})",
       "cannot unmarshal string into field CreateTierRequestT.iscluster of type bool"},
      {R"({"iscluster":1})",
       "cannot unmarshal number into field CreateTierRequestT.iscluster of type bool"},
      {R"({"capabilities":{}})",
       "cannot unmarshal object into field CreateTierRequestT.capabilities of type list"},
      {R"({"capabilities":["a",2]})",
       "cannot unmarshal number into field CreateTierRequestT.capabilities of type string"},
      {R"({"schedule":[]})",
       "cannot unmarshal array into field CreateTierRequestT.schedule of type ScheduleT"},
      {R"({"metadata":[1]})",
       "cannot unmarshal array into field CreateTierRequestT.metadata of type map"},
  };
  for (const auto& c : tier) {
    CreateTierRequestT r;
    EXPECT_EQ(ErrText(Decode(c.in, r)), c.err) << c.in;
  }
  std::string s;
  EXPECT_EQ(ErrText(Decode("true", s)), "cannot unmarshal bool into value of type string");
  // The list has no field name of its own, so the path begins at the element's record type.
  std::vector<ScheduleT> list;
  EXPECT_EQ(ErrText(Decode(R"([{"type":"a"},{"type":1}])", list)),
            "cannot unmarshal number into field ScheduleT.type of type string");
}

// A type mismatch is remembered and returned at the end while reading goes on. A caller that gets
// an error may therefore hold a partly filled record.
TEST(JsonRead, MismatchDoesNotStopTheRest) {
  CreateTierRequestT r;
  EXPECT_NE(Decode(R"({"name":5,"host":"h"})", r), nullptr);
  EXPECT_EQ(r.Host, "h");
}

TEST(JsonRead, StringsAndInvalidUtf8) {
  struct Case {
    std::string in;  // JSON string literal
    std::string want;
  } cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
  };
  for (const auto& c : cases) {
    // Preset text, so that a decode which reports success without storing anything is noticed.
    std::string got = "untouched";
    ASSERT_EQ(Decode(c.in, got), nullptr) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"\xFF", R"("\ufffd")"},
      {"\xC3\x28", R"("\ufffd(")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in;
}

// Members are written in declaration order. An absent optional becomes null, while a plain map
// with no entries becomes {}.
TEST(JsonWrite, RecordsListsAndScalars) {
  ScheduleT s{"weekly", "2", "36000", "90"};
  EXPECT_EQ(Encode(s), R"({"type":"weekly","startdate":"2","starttime":"36000","duration":"90"})");

  CreateTierRequestT r;
  r.Name = "a<b";
  EXPECT_EQ(Encode(r),
            R"({"name":"a\u003cb","host":"","iscluster":false,"secKeyId":"","isrecall":"",)"
            R"("ForceDelete":false,"capabilities":null,"schedule":null,"metadata":{}})");
  // An engaged optional with nothing in it is written as [] or as a full object, not as null.
  r.Capabilities.emplace();
  r.Schedule = ScheduleT{};
  EXPECT_NE(Encode(r).find(R"("capabilities":[],"schedule":{"type":"")"), std::string::npos);

  EXPECT_EQ(Encode(Omit{}), R"({"b":0})");
  // For an optional, omitempty asks whether it is engaged: the empty list is present and so is
  // written as [].
  EXPECT_EQ(Encode(Omit{"x", 18446744073709551615ull, std::vector<int>{}, -3}),
            R"({"a":"x","b":18446744073709551615,"c":[],"source":-3})");

  EXPECT_EQ(Encode(std::vector<std::string>{}), "[]");
  EXPECT_EQ(Encode(std::optional<std::vector<std::string>>{}), "null");
  // Map keys come out in byte order: Z (0x5A), z (0x7A), then the key starting with 0xC3.
  EXPECT_EQ(Encode(std::map<std::string, int>{{"z", 1}, {"Z", 2}, {"\xC3\xA9", 3}}),
            "{\"Z\":2,\"z\":1,\"\xC3\xA9\":3}");
  EXPECT_EQ(Encode(std::uint8_t{7}), "7");
  EXPECT_EQ(Encode(1.5), "1.5");
  // Very large and very small doubles switch to exponent form, without padding the exponent to two
  // digits; 100.0 is written without a fraction.
  EXPECT_EQ(Encode(1e21), "1e+21");
  EXPECT_EQ(Encode(1e-7), "1e-7");
  EXPECT_EQ(Encode(100.0), "100");
}

// A repeated key keeps its first position but takes the last value, so mtime stays in front and
// becomes 6. Numbers are kept as text: 1.50 keeps its trailing zero, and the twenty-digit integer,
// which is too large for int64 and would lose digits as a double, comes back unchanged.
TEST(JsonValue, KeepsLiteralsOrderAndSorts) {
  Value v;
  ASSERT_EQ(Decode(R"({"mtime":5,"Attr":{"z":1,"b":[{"y":2,"x":1}]},"_k":"v","n":1.50,)"
                   R"("big":12345678901234567890,"mtime":6})",
                   v),
            nullptr);
  EXPECT_EQ(Encode(v), R"({"mtime":6,"Attr":{"z":1,"b":[{"y":2,"x":1}]},"_k":"v","n":1.50,)"
                       R"("big":12345678901234567890})");
  // Sorting is by bytes, so "Attr" precedes "_k", which precedes "big". It reaches objects inside
  // arrays, but the array elements themselves keep their order.
  v.SortKeys();
  EXPECT_EQ(Encode(v), R"({"Attr":{"b":[{"x":1,"y":2}],"z":1},"_k":"v","big":12345678901234567890,)"
                       R"("mtime":6,"n":1.50})");
  ASSERT_NE(v.Find("mtime"), nullptr);
  EXPECT_EQ(v.Find("mtime")->AsInt64(), 6);
  EXPECT_EQ(v.Find("Mtime"), nullptr);  // tables keep keys exactly
}

// Values as deep as the reader accepts, on a thread stack as small as a
// busy service gives its threads.
TEST(JsonValue, DeepValuesOnASmallStack) {
  // The deepest nesting the reader accepts; one more level gives "exceeded max depth".
  constexpr int kDepth = 10000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  // Arrays and objects in turn; `sorted` is the same with keys in order.
  std::string objects, sorted;
  // Even levels open an array and odd levels an object. For a depth of two, objects ends up as
  // [2,{"b":1,"a":null}] and sorted as [2,{"a":null,"b":1}].
  for (int i = 0; i < kDepth; ++i) {
    objects += i % 2 ? R"({"b":1,"a":)" : "[2,";
    sorted += i % 2 ? R"({"a":)" : "[2,";
  }
  objects += "null";
  sorted += "null";
  // Closes from the innermost level outward. In the sorted text, "b" has to follow the nested
  // value, so it is added here and not on the way in.
  for (int i = kDepth - 1; i >= 0; --i) {
    objects += i % 2 ? "}" : "]";
    sorted += i % 2 ? R"(,"b":1})" : "]";
  }

  // Results are carried out as plain strings and flags and checked on the main thread. The flags
  // start at their failing values, so an early return from the body cannot pass as success.
  struct Result {
    std::string arrays_copy, objects_assigned, sorted;
    bool equal = false, unequal = true;
  } got;
  // Runs on the small stack: decoding, copying, assigning, comparing, sorting and encoding, and
  // also the destruction of the deep values when the body returns.
  auto run = [&] {
    Value a, o;
    if (Decode(arrays, a) != nullptr || Decode(objects, o) != nullptr) return;
    Value a2(a);
    got.arrays_copy = Encode(a2);
    Value o2;
    o2 = o;
    got.objects_assigned = Encode(o2);
    got.equal = a2 == a && o2 == o;
    // Sorted on a copy, because the unsorted original is needed for the comparison below.
    Value o3 = o;
    o3.SortKeys();
    got.sorted = Encode(o3);
    Value one, two;  // unequal at the bottom only
    if (Decode(std::string(kDepth, '[') + "1" + std::string(kDepth, ']'), one) != nullptr ||
        Decode(std::string(kDepth, '[') + "2" + std::string(kDepth, ']'), two) != nullptr) {
      return;
    }
    got.unequal = o3 == o || one == two;  // the order of members counts
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Half a megabyte for 10000 levels leaves about 52 bytes a level, too little for a recursion
  // that takes a stack frame at every level.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t t;
  // pthread_create takes a plain function pointer. A lambda without captures converts to one, and
  // the capturing body travels through the void pointer.
  auto body = [](void* arg) -> void* {
    (*static_cast<decltype(run)*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &run), 0);
  // The join must come before got is read. It also keeps run and the strings it refers to alive
  // for as long as the thread uses them.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  // Compared inside EXPECT_TRUE so that a failure does not print strings of tens of thousands of
  // characters.
  EXPECT_TRUE(got.arrays_copy == arrays);
  EXPECT_TRUE(got.objects_assigned == objects);
  EXPECT_TRUE(got.sorted == sorted);
  EXPECT_TRUE(got.equal);
  EXPECT_FALSE(got.unequal);
}

// A repeated object key adds to a map, unlike a list, which a repeat replaces.
TEST(JsonValue, TablesAddKeysAcrossRepeats) {
  CreateTierRequestT r;
  ASSERT_EQ(Decode(R"({"metadata":{"a":1},"metadata":{"b":"x"}})", r), nullptr);
  EXPECT_EQ(Encode(r.Metadata), R"({"a":1,"b":"x"})");
}

}  // namespace

// A type with its own JSON: a decimal-text identifier.
struct TextID {
  std::uint32_t v = 0;
};
// WriteString supplies the quotes, so the number 42 is written as a JSON string.
void WyrJsonWrite(std::string& out, const TextID& id) { WriteString(out, std::to_string(id.v)); }
wyrerr::Err WyrJsonRead(const Value& in, TextID& id) {
  // Null leaves the identifier as it was, in line with how the codec treats null for plain
  // members.
  if (in.is_null()) return nullptr;
  if (!in.is_string()) return wyrerr::Plain("TextID: want a string");
  id.v = static_cast<std::uint32_t>(std::stoul(in.text()));
  return nullptr;
}

namespace {

// Places the custom type next to an ordinary member, so that errors from both sources can meet in
// one decode.
struct Holder {
  std::string Name;
  TextID ID;
  WYR_RECORD(Holder, WYR_KEY(Name, "name"), WYR_KEY(ID, "id"));
};

// The record reader and writer must go through the type's own functions, which is why the
// identifier is a quoted string in both directions.
TEST(JsonHooks, OwnFormAndOwnErrorWins) {
  Holder h;
  ASSERT_EQ(Decode(R"({"id":"42"})", h), nullptr);
  EXPECT_EQ(h.ID.v, 42u);
  EXPECT_EQ(Encode(h), R"({"name":"","id":"42"})");
  // The hook's own error outranks an earlier type mismatch.
  EXPECT_EQ(ErrText(Decode(R"({"name":5,"id":7,"name":"z"})", h)), "TextID: want a string");
}

}  // namespace
}  // namespace jsoncodec
