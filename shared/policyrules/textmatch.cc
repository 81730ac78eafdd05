#include "shared/policyrules/textmatch.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>

namespace policyrules {
namespace {

// Simple case folding, Unicode 15.0 (CaseFolding.txt statuses C and S), as
// ranges: every code point c in [lo, hi] with (c - lo) % stride == 0 folds
// to c + delta. Derived from ICU 72 u_foldCase(c, U_FOLD_CASE_DEFAULT) over
// all planes; nothing outside the table folds. Full (F) and Turkic (T)
// foldings are not simple foldings and are left out on purpose, so "ß" does
// not equal "ss" and "İ" folds to nothing else.
struct FoldRange {
  char32_t lo;
  char32_t hi;
  int delta;
  int stride;
};

constexpr FoldRange kFold[] = {
    {0x0041, 0x005A, 32, 1},
    {0x00B5, 0x00B5, 775, 1},
    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},
    {0x017F, 0x017F, -268, 1},
    {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},
    {0x0345, 0x0345, 116, 1},
    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},
    {0x03C2, 0x03C2, 1, 1},
    {0x03CF, 0x03CF, 8, 1},
    {0x03D0, 0x03D0, -30, 1},
    {0x03D1, 0x03D1, -25, 1},
    {0x03D5, 0x03D5, -15, 1},
    {0x03D6, 0x03D6, -22, 1},
    {0x03D8, 0x03EE, 1, 2},
    {0x03F0, 0x03F0, -54, 1},
    {0x03F1, 0x03F1, -48, 1},
    {0x03F4, 0x03F4, -60, 1},
    {0x03F5, 0x03F5, -64, 1},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},
    {0x13F8, 0x13FD, -8, 1},
    {0x1C80, 0x1C80, -6222, 1},
    {0x1C81, 0x1C81, -6221, 1},
    {0x1C82, 0x1C82, -6212, 1},
    {0x1C83, 0x1C84, -6210, 1},
    {0x1C85, 0x1C85, -6211, 1},
    {0x1C86, 0x1C86, -6204, 1},
    {0x1C87, 0x1C87, -6180, 1},
    {0x1C88, 0x1C88, 35267, 1},
    {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},
    {0x1E9B, 0x1E9B, -58, 1},
    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FBE, 0x1FBE, -7173, 1},
    {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},
    {0xAB70, 0xABBF, -38864, 1},
    {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},
    {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

// Pattern bytes by role, so the per-file pattern scan is one load a byte.
enum : unsigned char { kLiteral = 0, kStar, kQuestion, kEscape, kBracket };
constexpr auto kPatternRole = [] {
  std::array<unsigned char, 256> t{};
  t['*'] = kStar;
  t['?'] = kQuestion;
  t['\\'] = kEscape;
  t['['] = kBracket;
  t[']'] = kBracket;
  return t;
}();

constexpr unsigned char LowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Marks a byte that begins no valid UTF-8 sequence: outside the code point
// range, so it equals only the same byte.
constexpr char32_t kInvalidBase = 0x110000;

// Decodes the character at s[i]; returns its length in bytes (1 for an
// invalid byte, which gives kInvalidBase + byte).
std::size_t Decode(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *cp = kInvalidBase + b0;
    return 1;
  }
  if (i + len > s.size()) {
    *cp = kInvalidBase + b0;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      *cp = kInvalidBase + b0;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return len;
}

std::size_t CharLen(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  char32_t ignored;
  return Decode(s, i, &ignored);
}

// Matches a star-free chunk at the start of s; returns the unmatched rest.
std::optional<std::string_view> MatchChunk(std::string_view chunk, std::string_view s) {
  std::size_t i = 0, j = 0;
  while (i < chunk.size()) {
    if (j == s.size()) return std::nullopt;
    if (chunk[i] == '?') {
      if (s[j] == '/') return std::nullopt;
      j += CharLen(s, j);
      ++i;
      continue;
    }
    if (chunk[i] == '\\') ++i;  // well-formed: a character follows
    if (chunk[i] != s[j]) return std::nullopt;
    if (static_cast<unsigned char>(chunk[i]) < 0x80) {
      ++i;
      ++j;
      continue;
    }
    // Characters match as wholes: a stray byte of the pattern never matches
    // part of a character of the name.
    const std::size_t len = CharLen(chunk, i);
    if (len != CharLen(s, j) || chunk.substr(i, len) != s.substr(j, len)) return std::nullopt;
    i += len;
    j += len;
  }
  return s.substr(j);
}

// A star followed by the pattern's last chunk: the chunk must match the end
// of the name and the star the rest, which holds no "/". A chunk without
// "?" has a fixed length in bytes, so only one place needs trying.
bool MatchLastChunk(std::string_view chunk, std::string_view name) {
  bool fixed = true;
  std::size_t len = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i, ++len) {
    if (chunk[i] == '?') fixed = false;
    if (chunk[i] == '\\') ++i;
  }
  if (fixed) {
    if (len > name.size()) return false;
    const std::size_t at = name.size() - len;
    for (std::size_t i = 0; i < at; ++i) {
      if (name[i] == '/') return false;
    }
    // The star ends on a character boundary only.
    if (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) {
      std::size_t i = 0;
      while (i < at) i += CharLen(name, i);
      if (i != at) return false;
    }
    std::optional<std::string_view> rest = MatchChunk(chunk, name.substr(at));
    return rest && rest->empty();
  }
  for (std::size_t i = 0;;) {
    std::optional<std::string_view> rest = MatchChunk(chunk, name.substr(i));
    if (rest && rest->empty()) return true;
    if (i >= name.size() || name[i] == '/') return false;
    i += CharLen(name, i);
  }
}

// Splits off leading stars and the chunk up to the next unescaped star.
std::string_view ScanChunk(std::string_view* pattern, bool* star) {
  std::string_view p = *pattern;
  *star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    *star = true;
  }
  std::size_t i = 0;
  while (i < p.size() && p[i] != '*') i += (p[i] == '\\' && i + 1 < p.size()) ? 2 : 1;
  *pattern = p.substr(i);
  return p.substr(0, i);
}

}  // namespace

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kFold), std::end(kFold), c,
                             [](char32_t v, const FoldRange& r) { return v < r.lo; });
  if (it == std::begin(kFold)) return c;
  --it;
  if (c > it->hi || (c - it->lo) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int>(c) + it->delta);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if ((x | y) < 0x80) {
      if (x != y && LowerAscii(x) != LowerAscii(y)) return false;
      ++i;
      ++j;
      continue;
    }
    char32_t ca, cb;
    i += Decode(a, i, &ca);
    j += Decode(b, j, &cb);
    if (ca != cb && FoldCase(ca) != FoldCase(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

bool FolderInside(std::string_view folder, std::string_view dir) {
  if (folder.size() < dir.size()) return false;
  if (dir == "/") return !folder.empty() && folder[0] == '/';
  return EqualFold(folder.substr(0, dir.size()), dir) &&
         (folder.size() == dir.size() || folder[dir.size()] == '/');
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsCleanPath(std::string_view path) {
  // Conservative: false sends the caller to CleanPath, which is always right.
  // One pass, no library scans: folders are short and this runs per file.
  const std::size_t n = path.size();
  if (n == 0) return false;
  if (n == 1) return path[0] != '.';
  if (path[n - 1] == '/') return false;
  std::size_t start = path[0] == '/' ? 1 : 0;  // first byte of the element
  for (std::size_t i = start; i <= n; ++i) {
    if (i < n && path[i] != '/') continue;
    const std::size_t len = i - start;
    if (len == 0) return false;  // "//" or a leading "/" twice
    if (path[start] == '.' && (len == 1 || (len == 2 && path[start + 1] == '.'))) return false;
    start = i + 1;
  }
  return true;
}

wyrerr::Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  // One look at the pattern: is it well formed, and is it one of the common
  // shapes "literal" or "*literal", which need no chunk search?
  std::size_t stars = 0;
  bool plain = true;  // no "?" and no backslash
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char role = kPatternRole[static_cast<unsigned char>(pattern[i])];
    if (role == kLiteral) continue;
    if (role == kStar) {
      ++stars;
    } else if (role == kQuestion) {
      plain = false;
    } else if (role == kEscape) {
      if (++i == pattern.size()) return wyrerr::Plain("syntax error in pattern");
      plain = false;
    } else {
      // Classes are not supported: pre-escaping leaves a bare bracket only
      // behind a backslash of the criteria's own, an unclosed class.
      return wyrerr::Plain("syntax error in pattern");
    }
  }
  if (plain && stars == 0) return name == pattern;
  if (plain && stars == 1 && pattern[0] == '*') {
    const std::string_view suffix = pattern.substr(1);
    if (suffix.size() > name.size()) return false;
    const std::size_t at = name.size() - suffix.size();
    if (name.substr(at) != suffix) return false;  // the usual rejection, so first
    for (std::size_t i = 0; i < at; ++i) {
      if (name[i] == '/') return false;
    }
    if (at == name.size() || (static_cast<unsigned char>(name[at]) & 0xC0) != 0x80) return true;
    std::size_t i = 0;  // the star must end on a character boundary
    while (i < at) i += CharLen(name, i);
    return i == at;
  }
  while (!pattern.empty()) {
    bool star;
    const std::string_view chunk = ScanChunk(&pattern, &star);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    if (star && pattern.empty()) return MatchLastChunk(chunk, name);
    // The leftmost place where the chunk matches leaves the most for the
    // rest; only the last chunk must reach the end of the name.
    std::optional<std::string_view> rest = MatchChunk(chunk, name);
    if (rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    if (!star) return false;
    bool found = false;
    for (std::size_t i = 0; i < name.size() && name[i] != '/';) {
      i += CharLen(name, i);
      rest = MatchChunk(chunk, name.substr(i));
      if (rest) {
        name = *rest;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace policyrules
