#include "shared/policyrules/internal/textmatch.h"
#include "shared/policyrules/policyrules.h"

#include "shared/textfold/textfold.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

namespace policyrules::internal {
namespace {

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

// Bytes of `w` equal to `c`, as their high bits.
inline std::uint64_t BytesEqual(std::uint64_t w, unsigned char c) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t t = w ^ (0x0101010101010101ull * c);
  return ~(((t & kLow7) + kLow7) | t | kLow7);
}

inline std::uint64_t Load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether some "/" is followed by "/" or "."; past a sound first byte and a
// sound end only these can spoil a path. Eight places at a time: it runs per
// file.
bool SlashBeforeSlashOrDot(std::string_view path) {
  const char* p = path.data();
  const std::size_t n = path.size();
  std::size_t i = 1;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t next = Load8(p + i);
    if (BytesEqual(Load8(p + i - 1), '/') & (BytesEqual(next, '/') | BytesEqual(next, '.'))) {
      return true;
    }
  }
  for (; i < n; ++i) {
    if (p[i - 1] == '/' && (p[i] == '/' || p[i] == '.')) return true;
  }
  return false;
}

// Equality of short texts without a library call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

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
    if (ca != cb && textfold::FoldCase(ca) != textfold::FoldCase(cb)) return false;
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
  // This runs per file, on folders that are nearly always clean.
  const std::size_t n = path.size();
  if (n == 0) return false;
  if (n == 1) return path[0] != '.';
  if (path[n - 1] == '/') return false;
  if (path[0] != '.' && !SlashBeforeSlashOrDot(path)) return true;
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
  if (plain && stars == 0) return SameBytes(name, pattern);
  if (plain && stars == 1 && pattern[0] == '*') {
    const std::string_view suffix = pattern.substr(1);
    if (suffix.size() > name.size()) return false;
    const std::size_t at = name.size() - suffix.size();
    if (!SameBytes(name.substr(at), suffix)) return false;  // the usual rejection, so first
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

}  // namespace policyrules::internal

namespace policyrules {
std::string CleanPath(std::string_view path) { return internal::CleanPath(path); }
}  // namespace policyrules
