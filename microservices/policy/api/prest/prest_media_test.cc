// The media volume picked for an agent out of the store's two lists.
#include <gtest/gtest.h>

#include <string>

#include "microservices/policy/api/prest/internal/media.h"

namespace prest::internal {
namespace {

TEST(GetMediaForHost, PicksByPosition) {
  struct Case {
    std::string paths, servers, host, want;
  };
  const Case cases[] = {
      {"/m1,/m2,/m3", "srv1, srv2,srv3", "srv2", "/m2"},
      {"/m1,/m2,/m3", "srv1, srv2,srv3", "srv1", "/m1"},
      {"/m1,/m2,/m3", "srv1, srv2,srv3", "srv3", "/m3"},
      // The host is compared as it comes, letter case included.
      {"/m1,/m2,/m3", "srv1, srv2,srv3", "SRV2", ""},
      {"/m1,/m2,/m3", "srv1, srv2,srv3", " srv2", ""},
      {"/m1,/m2,/m3", "srv1, srv2,srv3", "srv", ""},
      // The first of a name listed twice wins.
      {"/a,/b", "dup,dup", "dup", "/a"},
      // A short path list: only the positions it has.
      {"/only", "s1,s2,s3", "s1", "/only"},
      {"/only", "s1,s2,s3", "s2", ""},
      {"/only", "s1,s2,s3", "s3", ""},
      // The path is trimmed; blanks only give none.
      {"/a,  /b \t", "s1,s2", "s2", "/b"},
      {"/a,   ", "s1,s2", "s2", ""},
      // Both empty: one empty entry each, which no named host matches...
      {"", "", "s1", ""},
      // ...and an empty name matches only an empty entry, whose path is "".
      {"", "", "", ""},
      {"/x,/y", ",s", "", "/x"},
      // Unicode white space around a server name (NBSP, ideographic space,
      // line separator) is trimmed like ASCII blanks.
      {"/a,/b,/c", "\xC2\xA0s1,\xE3\x80\x80s2\xE3\x80\x80,s3\xE2\x80\xA8", "s1", "/a"},
      {"/a,/b,/c", "\xC2\xA0s1,\xE3\x80\x80s2\xE3\x80\x80,s3\xE2\x80\xA8", "s2", "/b"},
      {"/a,/b,/c", "\xC2\xA0s1,\xE3\x80\x80s2\xE3\x80\x80,s3\xE2\x80\xA8", "s3", "/c"},
      // A character that only looks like a blank's first byte is kept.
      {"/a", "\xC2\xA9s1", "s1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("paths=\"" + c.paths + "\" servers=\"" + c.servers + "\" host=\"" + c.host + "\"");
    EXPECT_EQ(GetMediaForHost(c.paths, c.servers, c.host), c.want);
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\x85\xE2\x80\x8A"
                      "x"
                      "\xE2\x81\x9F\xE1\x9A\x80"),
            "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"
                      "x"),
            "\xE2\x80\x8B"
            "x");  // zero width: no white space
  EXPECT_EQ(TrimSpace(" \xC2\xA0 "), "");
}

}  // namespace
}  // namespace prest::internal
