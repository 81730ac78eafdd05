/*
 * Implements the JSON tree type: building, copying, comparing, sorting and destroying values, and
 * converting numbers on request. A number is held as its literal text and parsed when asked for,
 * so writing it back loses nothing. Work that covers a whole tree uses a heap-allocated list of
 * pending nodes in place of recursion, so nesting depth costs heap and not native stack.
 */
#include "shared/jsoncodec/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "shared/jsoncodec/jsoncodec.h"

namespace jsoncodec {

// Moves all descendants into one flat list before they die. Left to the vectors' own destructors,
// every level would add stack frames.
Value::~Value() {
  // Also ends the process for the nodes emptied in the loop below: when their destructor runs,
  // there is nothing left to take.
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

// Copies the node's own fields first, then fills in children level by level from the pending list.
Value::Value(const Value& o) : kind_(o.kind_), bool_(o.bool_), text_(o.text_) {
  if (o.items_.empty() && o.members_.empty()) return;
  // Each pair is a source whose children are still to copy into its copy.
  std::vector<std::pair<const Value*, Value*>> pending{{&o, this}};
  // Leaves the children out on purpose; using the copy constructor here would bring the recursion
  // back.
  auto scalar = [](const Value& v) {
    Value c;
    c.kind_ = v.kind_;
    c.bool_ = v.bool_;
    c.text_ = v.text_;
    return c;
  };
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // Reserved up front, so that the addresses pushed stay valid.
    to->items_.reserve(from->items_.size());
    for (const Value& item : from->items_) {
      to->items_.push_back(scalar(item));
      if (!item.items_.empty() || !item.members_.empty()) {
        pending.emplace_back(&item, &to->items_.back());
      }
    }
    to->members_.reserve(from->members_.size());
    for (const Member& m : from->members_) {
      to->members_.emplace_back(m.first, scalar(m.second));
      if (!m.second.items_.empty() || !m.second.members_.empty()) {
        pending.emplace_back(&m.second, &to->members_.back().second);
      }
    }
  }
}

// The copy is complete before the old content is released, so assigning a value from one of its
// own descendants works.
Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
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

// Integers are stored as decimal text like any other number.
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

// The whole literal must be consumed: for 1.50 the parse stops at the point, giving nullopt.
// Overflow is reported through ec.
std::optional<std::int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return n;
}

// A leading minus is refused outright, so "-0" gives nullopt here but 0 from AsInt64.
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

// Linear scan; the pointer stays valid until the member list changes.
const Value* Value::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// A replaced member keeps its position. The returned reference may dangle after a later append,
// and kind_ is not changed.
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

// A node is sorted before its children's addresses are collected, because sorting moves the
// members.
void Value::SortKeys() {
  std::vector<Value*> pending{this};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    std::stable_sort(v->members_.begin(), v->members_.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    for (auto& item : v->items_) pending.push_back(&item);
    for (auto& m : v->members_) pending.push_back(&m.second);
  }
}

// Numbers compare by text, so 1.5 and 1.50 differ, and member order counts. Checking the sizes
// first keeps the index loops within both vectors.
bool Value::operator==(const Value& o) const {
  std::vector<std::pair<const Value*, const Value*>> pending{{this, &o}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind_ != b->kind_ || a->bool_ != b->bool_ || a->text_ != b->text_ ||
        a->items_.size() != b->items_.size() || a->members_.size() != b->members_.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a->items_.size(); ++i) {
      pending.emplace_back(&a->items_[i], &b->items_[i]);
    }
    for (std::size_t i = 0; i < a->members_.size(); ++i) {
      if (a->members_[i].first != b->members_[i].first) return false;
      pending.emplace_back(&a->members_[i].second, &b->members_[i].second);
    }
  }
  return true;
}

}  // namespace jsoncodec
