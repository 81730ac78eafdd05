#include "shared/jsoncodec/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "shared/jsoncodec/jsoncodec.h"

namespace jsoncodec {

Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    for (auto& item : v.items_) pending.push_back(std::move(item));
    for (auto& m : v.members_) pending.push_back(std::move(m.second));
    v.items_.clear();
    v.members_.clear();
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(std::int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(std::uint64_t n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

std::optional<std::int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> Value::AsUint64() const {
  if (kind_ != Kind::kNumber || text_.starts_with('-')) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::AsDouble() const {
  double d = 0;
  // The reader's own rules, underflow to zero included.
  if (kind_ != Kind::kNumber || Decode(text_, d) != nullptr) return std::nullopt;
  return d;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

void Value::SortKeys() {
  for (auto& item : items_) item.SortKeys();
  for (auto& m : members_) m.second.SortKeys();
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
}

bool Value::operator==(const Value& o) const {
  return kind_ == o.kind_ && bool_ == o.bool_ && text_ == o.text_ && items_ == o.items_ &&
         members_ == o.members_;
}

}  // namespace jsoncodec
