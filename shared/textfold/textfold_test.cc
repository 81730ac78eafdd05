#include "shared/textfold/textfold.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(FoldCaseTest, SimpleFoldingBeyondAscii) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {U'A', U'a'},         {U'z', U'z'},     {U'@', U'@'},
      {U'Ä', U'ä'},         {U'Ø', U'ø'},     {U'×', U'×'},  // U+00D7 is no letter
      {0x212A, U'k'},                                        // KELVIN SIGN
      {0x017F, U's'},                                        // LONG S
      {0x212B, U'å'},                                        // ANGSTROM SIGN
      {0x1E9E, U'ß'},                                        // CAPITAL SHARP S (status S)
      {0x0130, 0x0130},  // dotted capital I: only a Turkic / full folding
      {0x0131, 0x0131},  // dotless i
      {U'Σ', U'σ'},         {U'ς', U'σ'},     {U'Ж', U'ж'},
      {0x0100, 0x0101},     {0x0101, 0x0101},  // alternating Latin Extended-A
      {0x10400, 0x10428},                      // Deseret, outside the BMP
      {0x1E921, 0x1E943},                      // Adlam, last range of the table
      {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(textfold::FoldCase(c.in)),
              static_cast<std::uint32_t>(c.want))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

}  // namespace
