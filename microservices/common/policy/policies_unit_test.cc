/*
 * Checks how ConvertPolicyIDFromStr turns text into a policy id and which coded error it gives for
 * text it refuses. A table pairs each text with one expected string, and errors are flattened into
 * the same form, so one comparison covers both outcomes.
 */
#include <gtest/gtest.h>

#include <string>

#include "microservices/common/policy/policies.h"

namespace policy {
namespace {

std::string Describe(const wyrerr::Err& err) {
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e == nullptr ? "not coded" : e->Code().String() + "|" + e->Message();
}

TEST(ConvertPolicyIDFromStr, TakesUnsignedDecimalsBelowTwoToThe31) {
  struct Case {
    std::string text;
    std::string want;  // the id, or "code|message"
    // True where the text does not parse as an unsigned 64-bit number. 18446744073709551615 still
    // parses and is merely too big, so it has no cause; one more overflows the parse and carries
    // one.
    bool cause = false;
  };
  const Case cases[] = {
      {"0", "0"},
      {"2147483647", "2147483647"},
      {"007", "7"},
      {"2147483648", "ErrUnknownPolicy|PolicyID too big, incorrect ID: 2147483648"},
      {"18446744073709551615",
       "ErrUnknownPolicy|PolicyID too big, incorrect ID: 18446744073709551615"},
      {"18446744073709551616",
       "ErrUnknownPolicy|Incorrect input for policyID: 18446744073709551616", true},
      {"+1", "ErrUnknownPolicy|Incorrect input for policyID: +1", true},
      {"-1", "ErrUnknownPolicy|Incorrect input for policyID: -1", true},
      {" 1", "ErrUnknownPolicy|Incorrect input for policyID:  1", true},
      {"1 ", "ErrUnknownPolicy|Incorrect input for policyID: 1 ", true},
      {"0x1", "ErrUnknownPolicy|Incorrect input for policyID: 0x1", true},
      {"", "ErrUnknownPolicy|Incorrect input for policyID: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ConvertPolicyIDFromStr(c.text);
    EXPECT_EQ(id.ok() ? std::to_string(*id) : Describe(id.err()), c.want);
    if (!id.ok()) {
      // Stops here on an uncoded error, since the next line dereferences the pointer.
      ASSERT_NE(wyrerr::AsErrorT(id.err()), nullptr);
      EXPECT_EQ(wyrerr::AsErrorT(id.err())->OrigErrs().size(), c.cause ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace policy
