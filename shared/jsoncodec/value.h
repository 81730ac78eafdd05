#pragma once
// A JSON value of unknown shape (tables such as stored metadata or the
// configuration map). Object members keep document order; numbers keep
// their literal text, so a value read and written again is unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jsoncodec {

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  // Copying, comparing, SortKeys and the destructor are iterative: a value
  // as deeply nested as the reader accepts needs no deep native stack.
  Value() = default;  // null
  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept = default;
  ~Value();
  static Value Bool(bool b);
  // `literal` must be a JSON number literal; it is written as given.
  static Value Number(std::string literal);
  static Value Int(std::int64_t n);
  static Value Uint(std::uint64_t n);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }
  // The string's content, or a number's literal.
  const std::string& text() const { return text_; }
  // A number as an exact integer or a double; nullopt when it is not one.
  // A double too small reads as zero (or a subnormal), one too large as
  // nullopt, as the reader takes floating-point members.
  std::optional<std::int64_t> AsInt64() const;
  std::optional<std::uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Exact key lookup in an object; nullptr when absent.
  const Value* Find(std::string_view key) const;
  // Replaces the member's value, or appends the member.
  Value& Set(std::string key, Value v);
  void Push(Value v) { items_.push_back(std::move(v)); }
  // Orders the members of every object, at every level, by key bytes.
  void SortKeys();

  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace jsoncodec
