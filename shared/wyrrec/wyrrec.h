#pragma once
// One declaration per record: its members, their names and their JSON keys.
// The JSON codec (jsoncodec) and the value formatter (vfmt) both read it, so a
// record's wire form and its printed form never drift apart.
//
//   struct AgtQorInfo {
//     std::string QorIP;
//     int Port = 0;
//     WYR_RECORD(AgtQorInfo, WYR_KEY(QorIP, "qorip"), WYR_KEY(Port, "port"));
//   };
//
// WYR_FIELD(m) declares a member without a JSON key: it travels under its
// member name. A key may carry options after a comma ("name,omitempty").
// WYR_RECORD_OUTSIDE(T, ...) declares the same outside the struct, in the
// struct's namespace, for records whose definition cannot change.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace wyrrec {

template <class C, class M>
struct Field {
  std::string_view name;  // member name, as %+v prints it
  std::string_view tag;   // JSON key, then options after ','
  M C::*ptr;

  constexpr std::string_view key() const { return tag.substr(0, tag.find(',')); }
  constexpr bool has_option(std::string_view opt) const {
    std::string_view rest = tag;
    std::size_t comma = rest.find(',');
    while (comma != std::string_view::npos) {
      rest = rest.substr(comma + 1);
      comma = rest.find(',');
      if (rest.substr(0, comma) == opt) return true;
    }
    return false;
  }
  constexpr bool omitempty() const { return has_option("omitempty"); }
};

template <class C, class M>
Field(std::string_view, std::string_view, M C::*) -> Field<C, M>;

// A record is any type for which ADL finds WyrRecordFields(const T*).
template <class T>
concept Record = requires(const T* p) {
  WyrRecordFields(p);
};

template <Record T>
constexpr auto Fields() {
  return WyrRecordFields(static_cast<const T*>(nullptr));
}

template <Record T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Fields<T>())>;

// Calls f(field) for each declared member, in declaration order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Fields<T>());
}

}  // namespace wyrrec

#define WYR_KEY(member, key) \
  ::wyrrec::Field { #member, key, &Self::member }
#define WYR_FIELD(member) \
  ::wyrrec::Field { #member, #member, &Self::member }

#define WYR_RECORD(Type, ...)                          \
  friend constexpr auto WyrRecordFields(const Type*) { \
    using Self = Type;                                 \
    return std::make_tuple(__VA_ARGS__);               \
  }

#define WYR_RECORD_OUTSIDE(Type, ...)                                   \
  [[maybe_unused]] inline constexpr auto WyrRecordFields(const Type*) { \
    using Self = Type;                                                  \
    return std::make_tuple(__VA_ARGS__);                                \
  }
