/*
 * Checks the number parsers against tables of text and expected outcome. Got turns a result into
 * one string, either the decimal value or the fault text with its prefix checked and cut off, so a
 * single column can hold both. The first table covers 64 bits, the second the narrower widths, and
 * the last test looks at the error object and at messages supplied by the caller.
 */
#include "shared/numtext/numtext.h"

#include <gtest/gtest.h>

#include <string>

namespace numtext {
namespace {

constexpr const char* kSyntax = "invalid syntax";
constexpr const char* kRange = "value out of range";

// want: the value, or the fault text after `parsing "<text>": `.
struct Case {
  std::string text;
  std::string u64;
  std::string i64;
};

std::string Show(const wyrerr::Err& e) { return e ? e->Error() : std::string(); }

template <class R>
std::string Got(const R& r, const std::string& text) {
  // to_string promotes std::uint8_t to int, so 255 prints as "255" and not as a character.
  if (r.ok()) return std::to_string(*r);
  std::string prefix = "parsing \"" + text + "\": ";
  std::string msg = Show(r.err());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return a string.
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
  return msg.substr(prefix.size());
}

TEST(NumText, Uint64AndInt64) {
  // Values sit on both sides of each limit. The last row overflows before its bad character, yet a
  // syntax fault is expected: syntax wins over range.
  const Case cases[] = {
      {"0", "0", "0"},
      {"0042", "42", "42"},
      {std::string(29, '0') + "1", "1", "1"},
      {"18446744073709551615", "18446744073709551615", kRange},
      {"18446744073709551616", kRange, kRange},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808", kRange},
      {"-9223372036854775808", kSyntax, "-9223372036854775808"},
      {"-9223372036854775809", kSyntax, kRange},
      {"+5", kSyntax, "5"},
      {"-5", kSyntax, "-5"},
      {"-0", kSyntax, "0"},
      {" 5", kSyntax, kSyntax},
      {"5 ", kSyntax, kSyntax},
      {"", kSyntax, kSyntax},
      {"+", kSyntax, kSyntax},
      {"-", kSyntax, kSyntax},
      {"--5", kSyntax, kSyntax},
      {"1_000", kSyntax, kSyntax},
      {"0x1F", kSyntax, kSyntax},
      {"1e3", kSyntax, kSyntax},
      {"1.0", kSyntax, kSyntax},
      {"\xd9\xa3", kSyntax, kSyntax},  // ARABIC-INDIC DIGIT THREE
      {"99999999999999999999x", kSyntax, kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Got(Uint<std::uint64_t>(c.text), c.text), c.u64);
    EXPECT_EQ(Got(Int<std::int64_t>(c.text), c.text), c.i64);
    // Atoi shares the std::int64_t column, so both must agree on every row.
    EXPECT_EQ(Got(Atoi(c.text), c.text), c.i64);
    EXPECT_EQ(ParseUint<std::uint64_t>(c.text).has_value(), c.u64 != kSyntax && c.u64 != kRange);
  }
}

TEST(NumText, NarrowWidths) {
  // A minus sign is a syntax fault for the unsigned widths, however small the number.
  struct Narrow {
    std::string text;
    std::string u8, u16, u32, i32;
  } cases[] = {
      {"255", "255", "255", "255", "255"},
      {"256", kRange, "256", "256", "256"},
      {"65535", kRange, "65535", "65535", "65535"},
      {"65536", kRange, kRange, "65536", "65536"},
      {"4294967295", kRange, kRange, "4294967295", kRange},
      {"4294967296", kRange, kRange, kRange, kRange},
      {"2147483647", kRange, kRange, "2147483647", "2147483647"},
      {"-2147483648", kSyntax, kSyntax, kSyntax, "-2147483648"},
      {"-2147483649", kSyntax, kSyntax, kSyntax, kRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Got(Uint<std::uint8_t>(c.text), c.text), c.u8);
    EXPECT_EQ(Got(Uint<std::uint16_t>(c.text), c.text), c.u16);
    EXPECT_EQ(Got(Uint<std::uint32_t>(c.text), c.text), c.u32);
    EXPECT_EQ(Got(Int<std::int32_t>(c.text), c.text), c.i32);
  }
}

TEST(NumText, FaultKindAndCallerText) {
  auto r = Uint<std::uint64_t>("18446744073709551616");
  auto* ne = dynamic_cast<const NumError*>(r.err().get());
  // ASSERT, since the next line dereferences ne.
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->fault(), Fault::kRange);

  // The caller's text replaces the whole message, including the `parsing` prefix.
  auto own = ParseUint<std::uint16_t>("65536", "Incorrect port");
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.err()->Error(), "Incorrect port");
  auto ok = ParseInt<std::int64_t>("+60", "bad");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 60);
}

}  // namespace
}  // namespace numtext
