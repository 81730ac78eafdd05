// Fuzzes the postfix reader, and the validation, conversion and evaluation
// of decoded stored forms. Checks the promise that ties them together: a
// stored form that validates converts to a postfix text the reader accepts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/policyrules/internal/textmatch.h"
#include "shared/policyrules/policyrules.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrtime/wyrtime.h"

namespace {

const policyrules::FileMetaData kFiles[] = {
    {"/data/Sub", "a.tmp", 1024, 0, 0, ""},
    {"", "", 0, ~0ull, ~0ull, ""},
    {"/a/../b//c/", "\xC3\xA9.txt", ~0ull, 1'799'999'999, 1'800'000'001, ""},
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

// Length of the character at s[0]: a valid UTF-8 sequence, else one byte.
std::size_t RefCharLen(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t len = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 1;
  if (len == 1 || len > s.size()) return 1;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (b1 < lo || b1 > hi) return 1;
  for (std::size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The glob rules written as plain backtracking, for well-formed patterns.
bool RefGlob(std::string_view p, std::string_view n) {
  if (p.empty()) return n.empty();
  if (p[0] == '*') {
    while (p.size() > 1 && p[1] == '*') p.remove_prefix(1);  // keeps the search small
    for (std::size_t k = 0;; k += RefCharLen(n.substr(k))) {
      if (RefGlob(p.substr(1), n.substr(k))) return true;
      if (k == n.size() || n[k] == '/') return false;
    }
  }
  if (p[0] == '?') {
    if (n.empty() || n[0] == '/') return false;
    return RefGlob(p.substr(1), n.substr(RefCharLen(n)));
  }
  if (p[0] == '\\') p.remove_prefix(1);
  if (n.empty()) return false;
  const std::size_t len = RefCharLen(p);
  return len == RefCharLen(n) && p.substr(0, len) == n.substr(0, len) &&
         RefGlob(p.substr(len), n.substr(len));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlog::SetTraceHooks([](std::string_view) {}, nullptr);  // keep the run quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const wyrtime::FakeClock clock(wyrtime::Time::Unix(1'800'000'000));

  policyrules::Policy postfix;
  if (!postfix.UnmarshalJSON(text)) {
    for (const auto& f : kFiles) {
      const policyrules::Verdict v = postfix.Evaluate(f, clock);
      // Accepted means balanced and every component valid: nothing can fail.
      Check(!v.err, "accepted postfix evaluates without failure");
    }
    postfix.PreCheckForFolderCriteria();
  }

  policyrules::PolicyNotNested stored;
  if (!jsoncodec::Decode(text, stored) && !stored.Validate()) {
    const policyrules::Policy p = stored.ConvertFromNotNested();
    wyrerr::Result<std::string> out = p.MarshalJSON();
    Check(out.ok(), "MarshalJSON succeeds");
    policyrules::Policy back;
    Check(!back.UnmarshalJSON(*out), "valid stored form reads back as postfix");
    Check(back == p, "postfix round trip keeps every component");
    for (const auto& f : kFiles) {
      const policyrules::Verdict v = p.Evaluate(f, clock);
      Check(!v.err, "converted policy evaluates without failure");
    }
  }

  // The text operations on raw halves of the input.
  const std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  const wyrerr::Result<bool> glob = policyrules::internal::GlobMatch(a, b);
  if (glob.ok() && a.size() <= 16 && b.size() <= 16) {
    Check(*glob == RefGlob(a, b), "GlobMatch agrees with plain backtracking");
  }
  const std::string cleaned = policyrules::internal::CleanPath(a);
  Check(policyrules::internal::CleanPath(cleaned) == cleaned, "CleanPath is idempotent");
  Check(!policyrules::internal::IsCleanPath(a) || cleaned == a,
        "IsCleanPath never accepts a dirty path");
  Check(policyrules::internal::EqualFold(a, b) == policyrules::internal::EqualFold(b, a),
        "EqualFold is symmetric");
  policyrules::internal::FolderInside(a, b);
  return 0;
}
