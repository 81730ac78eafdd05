/*
 * Checks how agent ids are read from text, without a database. Accepted spellings must all give
 * the same bytes and the same canonical text; refused ones must all give the same coded error.
 */
#include <gtest/gtest.h>

#include <string>

#include "microservices/common/policy/agents.h"

namespace policy {
namespace {

// An error without a code becomes a fixed text, so a comparison fails readably instead of
// following a null pointer.
std::string Describe(const wyrerr::Err& err) {
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e == nullptr ? "not coded" : e->Code().String() + "|" + e->Message();
}

constexpr char kID[] = "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10";

TEST(ConvertAgentIDFromStr, ReadsTheUsualFormsInEitherCase) {
  // Each text spells the id in kID, so one expected value serves all the forms.
  for (const std::string& text : {
           std::string(kID),
           std::string("8C5E1D1E-5A5B-4C1E-9A51-0C3D2A1B4F10"),
           std::string("{8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10}"),
           std::string("urn:uuid:8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10"),
           std::string("URN:Uuid:8C5E1D1E-5a5b-4c1e-9a51-0c3d2a1b4f10"),
           std::string("8c5e1d1e5a5b4c1e9a510c3d2a1b4f10"),
       }) {
    SCOPED_TRACE(text);
    auto id = ConvertAgentIDFromStr(text);
    ASSERT_TRUE(id.ok()) << id.err()->Error();
    EXPECT_EQ(id->String(), kID);
    // The first and last byte pin the order: the text begins with "8c" and ends with "10".
    EXPECT_EQ(id->bytes[0], 0x8c);
    EXPECT_EQ(id->bytes[15], 0x10);
  }
}

TEST(ConvertAgentIDFromStr, RefusesEverythingElse) {
  // Some cases fail on length alone. Others have an accepted length of 32, 36, 38 or 45 and must
  // be caught by their digits, dashes, braces or prefix.
  for (const std::string& text : {
           std::string(""),
           std::string(kID).substr(0, 35),                       // 35 characters
           std::string(kID) + "0",                               // 37
           std::string("8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f1g"),  // not a digit
           std::string("8c5e1d1e5-a5b-4c1e-9a51-0c3d2a1b4f10"),  // "-" out of place
           std::string("8c5e1d1e-5a5b-4c1e-9a51+0c3d2a1b4f10"),
           std::string("(8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10}"),
           std::string("{8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10)"),
           std::string("urn:uuix:8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10"),
           std::string("urn:uuid:{8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10}"),
           std::string("8c5e1d1e5a5b4c1e9a510c3d2a1b4f1-"),  // 32, not all digits
           std::string(" 8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f1"),
       }) {
    SCOPED_TRACE(text);
    auto id = ConvertAgentIDFromStr(text);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(Describe(id.err()), "ErrUnknownAgent|Incorrect input format for AgentID");
    ASSERT_NE(wyrerr::AsErrorT(id.err()), nullptr);
    // The one wrapped error is the parser's specific reason.
    EXPECT_EQ(wyrerr::AsErrorT(id.err())->OrigErrs().size(), 1u);
  }
}

}  // namespace
}  // namespace policy
