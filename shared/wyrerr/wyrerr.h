#pragma once
// Error values of the service. Every failing operation returns an `Err`
// beside its result: a shared, immutable error seen through `ErrorBase`.
// Plain (uncoded) errors, coded `ErrorT`s and `PeerServiceErrorT`s are
// distinct types; callers tell them apart with AsErrorT / AsPeer, never by
// matching text.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wyrerr {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Error() const = 0;
};

// The general error value; nullptr means "no error".
using Err = std::shared_ptr<const ErrorBase>;

// A plain error that carries only its text (for example "Kafka producer is nil").
Err Plain(std::string text);

// Value or error. A default-made Result holds neither and must not be read.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Err err) : v_(std::move(err)) {}    // NOLINT(google-explicit-constructor)
  template <class E>
    requires std::is_convertible_v<std::shared_ptr<const E>, Err>
  Result(std::shared_ptr<const E> err) : v_(Err(std::move(err))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // The error, or nullptr when a value is held.
  Err err() const { return ok() ? nullptr : std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

}  // namespace wyrerr
