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
#include "shared/policyrules/policyrules.h"
#include "shared/policyrules/textmatch.h"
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
  policyrules::GlobMatch(a, b);
  const std::string cleaned = policyrules::CleanPath(a);
  Check(policyrules::CleanPath(cleaned) == cleaned, "CleanPath is idempotent");
  Check(!policyrules::IsCleanPath(a) || cleaned == a, "IsCleanPath never accepts a dirty path");
  Check(policyrules::EqualFold(a, b) == policyrules::EqualFold(b, a), "EqualFold is symmetric");
  policyrules::FolderInside(a, b);
  return 0;
}
