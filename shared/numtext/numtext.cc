/*
 * Accumulates decimal digits up to a caller's limit and builds the error for text that fails; the
 * fault is set only when no value is returned.
 */
#include "shared/numtext/numtext.h"

#include <memory>

namespace numtext {

std::string NumError::Error() const {
  std::string out = "parsing \"" + text_ + "\": ";
  out += fault_ == Fault::kSyntax ? "invalid syntax" : "value out of range";
  return out;
}

namespace internal {

std::optional<std::uint64_t> Digits(std::string_view text, std::uint64_t limit, Fault* fault) {
  if (text.empty()) {
    *fault = Fault::kSyntax;
    return std::nullopt;
  }
  std::uint64_t v = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      *fault = Fault::kSyntax;  // a bad character outranks an overflow
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against limit without overflowing; limit must be at least 9. For limit 255
    // and v 25, digit 5 passes (25 > 25 is false), 6 fails (25 > 24).
    if (range || v > (limit - d) / 10) {
      range = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (range) {
    *fault = Fault::kRange;
    return std::nullopt;
  }
  return v;
}

wyrerr::Err MakeError(std::string_view text, Fault fault) {
  return std::make_shared<NumError>(std::string(text), fault);
}

}  // namespace internal
}  // namespace numtext
