#pragma once
// Test helpers shared by the policy-rule tests.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qlog/qlog.h"
#include "shared/wyrerr/wyrerr.h"

namespace policyrules::testing {

// "code|message", then " <- " and each cause the same way; "ok" for none.
inline std::string Describe(const wyrerr::Err& err) {
  if (!err) return "ok";
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  if (e == nullptr) return err->Error();
  std::string out = e->Code().String() + "|" + e->Message();
  for (const wyrerr::Err& cause : e->OrigErrs()) out += " <- " + Describe(cause);
  return out;
}

// Collects the trace lines, without their date prefix and line break.
class TraceCapture {
 public:
  TraceCapture() {
    qlog::SetTraceHooks(
        [this](std::string_view line) {
          std::string s(line.substr(std::min<std::size_t>(line.size(), 20)));
          while (!s.empty() && s.back() == '\n') s.pop_back();
          lines.push_back(s);
        },
        nullptr);
  }
  ~TraceCapture() { qlog::SetTraceHooks(nullptr, nullptr); }
  std::vector<std::string> lines;
};

}  // namespace policyrules::testing
