#pragma once
// Strict decimal number text. Unsigned forms take ASCII digits only (leading
// zeros allowed; no sign, blank or other character); signed forms also take
// one leading '+' or '-'. The whole text must be a number that fits T.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/wyrerr/wyrerr.h"

namespace numtext {

enum class Fault { kSyntax, kRange };

// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
class NumError : public wyrerr::ErrorBase {
 public:
  NumError(std::string text, Fault fault) : text_(std::move(text)), fault_(fault) {}
  std::string Error() const override;
  Fault fault() const { return fault_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Fault fault_;
};

namespace internal {
// Magnitude of the digits in `text` (no sign), at most `limit`.
std::optional<std::uint64_t> Digits(std::string_view text, std::uint64_t limit, Fault* fault);
wyrerr::Err MakeError(std::string_view text, Fault fault);
}  // namespace internal

template <class T>
requires std::is_integral_v<T> && std::is_unsigned_v<T> &&
    (!std::is_same_v<T, bool>)wyrerr::Result<T> Uint(std::string_view text) {
  Fault fault;
  auto v =
      internal::Digits(text, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), &fault);
  if (!v) return internal::MakeError(text, fault);
  return static_cast<T>(*v);
}

template <class T>
requires std::is_integral_v<T> && std::is_signed_v<T> wyrerr::Result<T> Int(std::string_view text) {
  bool neg = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  using U = std::make_unsigned_t<T>;
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  Fault fault;
  auto v = internal::Digits(digits, neg ? max + 1 : max, &fault);
  if (!v) return internal::MakeError(text, fault);
  if (neg) return static_cast<T>(static_cast<U>(U{0} - static_cast<U>(*v)));  // modular in C++20
  return static_cast<T>(*v);
}

// Optional forms, for callers that only need "is it a number".
template <class T>
std::optional<T> ParseUint(std::string_view text) {
  auto r = Uint<T>(text);
  return r.ok() ? std::optional<T>(*r) : std::nullopt;
}
template <class T>
std::optional<T> ParseInt(std::string_view text) {
  auto r = Int<T>(text);
  return r.ok() ? std::optional<T>(*r) : std::nullopt;
}

// Forms whose failure is the caller's own plain error text.
template <class T>
wyrerr::Result<T> ParseUint(std::string_view text, std::string_view error_text) {
  auto v = ParseUint<T>(text);
  if (!v) return wyrerr::Plain(std::string(error_text));
  return *v;
}
template <class T>
wyrerr::Result<T> ParseInt(std::string_view text, std::string_view error_text) {
  auto v = ParseInt<T>(text);
  if (!v) return wyrerr::Plain(std::string(error_text));
  return *v;
}

// strconv.Atoi of the 64-bit platform: a signed 64-bit decimal.
inline wyrerr::Result<std::int64_t> Atoi(std::string_view text) { return Int<std::int64_t>(text); }

}  // namespace numtext
