/*
 * Table tests that pin the text helpers behind path and file-name matching: path cleaning, case
 * folding, folder containment and globbing. Each table row holds the input and the expected
 * answer, and a loop feeds the rows to the function, printing the input on failure. CleanPath
 * serves as the yardstick for its cheaper companion IsCleanPath, which may answer false for a
 * clean path but must not answer true for a dirty one. The cases share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shared/policyrules/internal/textmatch.h"

namespace policyrules::internal {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"/vol//projects/../home/", "/vol/home"},
      {"/a/b/./c/..", "/a/b"},
      {"/../etc", "/etc"},
      {"/..", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/", "/"},
      {"", "."},
      {"a/../../b", "../b"},
      {"../x", "../x"},
      {"../../x/..", "../.."},
      {"abc/.", "abc"},
      {"abc/..", "."},
      {"/data/./x/..", "/data"},
      {"/data/", "/data"},
      {"/a/b/c/../../..", "/"},
      {"/é//ü/", "/é/ü"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "path: " << c.in;
    // The shortcut may refuse a clean path, never accept a dirty one.
    if (IsCleanPath(c.in)) {
      // Acceptance is held against the cleaned form, refusal is not: "../x" is refused because its
      // first element is "..", although CleanPath returns it unchanged.
      EXPECT_EQ(c.in, c.want) << "path: " << c.in;
    }
    // Cleaning its own output must change nothing, which also covers results that keep leading
    // dots, such as "../.." from "../../x/..".
    EXPECT_EQ(CleanPath(c.want), c.want) << "idempotent: " << c.want;
  }
  // The loop above would also pass if IsCleanPath refused everything, so these two require it to
  // accept plain rooted paths.
  EXPECT_TRUE(IsCleanPath("/vol/home"));
  EXPECT_TRUE(IsCleanPath("/"));
}

// Long folders are checked eight bytes at a time: a spoiling "//", "/."
// or "/.." at every offset, across the word boundaries, and the dotted
// names that only look suspicious.
TEST(IsCleanPathTest, EveryOffsetOfALongPath) {
  const std::string base = "/volume/projects/alpha/build/output/x";
  for (std::size_t at = 1; at < base.size(); ++at) {
    // Text is inserted only right behind a slash, here at offsets 1, 8, 17, 23, 29 and 36. The
    // word loop compares places 1 to 8, 9 to 16 and so on with their predecessors, so offset 8
    // tests the last place of a word and 17 the first.
    if (base[at - 1] != '/') continue;
    for (std::string_view spoil : {"/", "./", "../"}) {
      const std::string dirty = base.substr(0, at) + std::string(spoil) + base.substr(at);
      EXPECT_FALSE(IsCleanPath(dirty)) << dirty;
    }
    // ".hidden/" and "..x/" put a dot behind a slash, so the quick scan reports them and the
    // element-by-element loop has to clear them; "a.b/" passes the quick scan itself.
    for (std::string_view fine : {".hidden/", "..x/", "a.b/"}) {
      const std::string clean = base.substr(0, at) + std::string(fine) + base.substr(at);
      EXPECT_TRUE(IsCleanPath(clean)) << clean;
    }
  }
  EXPECT_TRUE(IsCleanPath(base));
  // The scan assumes a sound start and end, so both are tested apart: a final "." element, a
  // trailing slash and a leading "./".
  EXPECT_FALSE(IsCleanPath(base + "/."));
  EXPECT_FALSE(IsCleanPath(base + "/"));
  EXPECT_FALSE(IsCleanPath("./" + base.substr(1)));
}

TEST(EqualFoldTest, Table) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"SECKEYID", "secKeyId", true},
      {"/Ärger", "/ärger", true},
      {"/straße", "/STRASSE", false},  // no multi-letter folds
      {"/stra\u1E9Ee", "/straße", true},
      {"\u212Ait", "kit", true},  // lengths in bytes differ
      {"\u017Fx", "SX", true},
      {"\u0130", "i", false},
      {"ab", "abc", false},
      {"", "", true},
      {"a\xFF", "a\xFF", true},
      {"a\xFF", "a\xFE", false},  // invalid bytes equal only themselves
      {"\xC3", "\xC3\xA4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapped arguments must agree, since each text advances by its own character length: the
    // Kelvin sign takes three bytes where "k" takes one.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

// A prefix counts only when the folder ends there or a slash follows: "/database" starts with
// "/data", but the next byte is "b".
TEST(FolderInsideTest, Table) {
  struct Case {
    std::string_view folder, dir;
    bool want;
  };
  const Case cases[] = {
      {"/data", "/data", true},
      {"/data/sub", "/data", true},
      {"/database", "/data", false},
      {"/DATA/Sub", "/data", true},
      {"/dat", "/data", false},  // shorter
      {"/anything", "/", true},
      {"/", "/", true},
      {"rel/dir", "/", false},
      {"/\u212Ait/x", "/Kit", false},  // the byte cut breaks the Kelvin sign
      {"/\u212Ait/x", "/\u212Ait", true},
      {"/ärger/2024", "/Ärger", true},
      {"/ÄRGER", "/ärger", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderInside(c.folder, c.dir), c.want) << c.folder << " in " << c.dir;
  }
}

TEST(GlobMatchTest, Table) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  const Case cases[] = {
      {"*.log", "app.log", true},
      {"*.log", "app.LOG", false},
      {"*.log", "app.log.1", false},
      {"*", "", true},
      {"*", "x", true},
      {"*", "a/b", false},  // "*" never crosses "/"
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcx", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?.txt", "é.txt", true},  // one character, two bytes
      {"??.txt", "é.txt", false},
      {"?", "\xFF", true},  // an invalid byte is one character
      {"?", "/", false},
      {"*?", "é", true},
      {"*??", "é", false},
      {"b\\[2\\].log", "b[2].log", true},
      {"b\\[2\\].log", "b2.log", false},
      {"\\^x", "^x", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"日本*", "日本語.txt", true},
      // stray bytes of the pattern never match part of a character
      {"a\xC3*", "a\xC3\xA9", false},
      {"*\xA9", "\xC3\xA9", false},
      {"?\xA9", "\xC3\xA9", false},
      {"a\xC3", "a\xC3", true},
      {"*語?txt", "日本語.txt", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    wyrerr::Result<bool> got = GlobMatch(c.pattern, c.name);
    // ASSERT leaves the test before the next line reads a value that a failed result does not
    // hold.
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(GlobMatchTest, MalformedPatternsFailWhateverTheName) {
  // In order: a trailing backslash, a bare bracket behind an escaped backslash, a lone closing
  // bracket, a bracket class, and a star before a trailing backslash.
  for (std::string_view p : {"ab\\", "\\\\[", "x]", "[a]", "*\\"}) {
    // The pattern is scanned in full before the name is looked at, so an empty or hopeless name
    // must give the same error, not a plain "no match".
    for (std::string_view name : {"", "ab", "zzz"}) {
      wyrerr::Result<bool> got = GlobMatch(p, name);
      ASSERT_FALSE(got.ok()) << p;
      EXPECT_EQ(got.err()->Error(), "syntax error in pattern");
    }
  }
}

}  // namespace
}  // namespace policyrules::internal
