/*
 * Turns a C++ value into a series of Printer events, choosing the branch by type at compile time.
 * MakeArg reduces an operand to its address and a function pointer; calling that function restores
 * the type and enters Walk, which emits one scalar event or recurses through pointers, optionals,
 * lists, maps and record fields. The Printer keeps the state between events: the verb, the nesting
 * depth and whether output is muted. Its first event decides whether the verb fits, so an operand
 * needs a fresh Printer, its events in order, and then Finish.
 */
#pragma once
// Internal to vfmt: how a C++ value is described to the printer. Each type
// turns into a few calls on `Printer` (defined in vfmt.cc), which decides
// what the verb makes of them. Include "shared/vfmt/vfmt.h" instead.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "shared/wyrrec/wyrrec.h"

namespace vfmt::internal {

class Printer {
 public:
  // Scalars. `bytes` is the width of the C++ type.
  void Int(long long v, int bytes);
  void Uint(unsigned long long v, int bytes);
  void Float(double v, bool single);
  void Bool(bool v);
  void Text(std::string_view v);
  void Nil();
  void Address(const void* p);  // a reference to something that cannot be printed
  void ErrorText(std::string_view text, const void* addr);
  void StringerText(std::string_view text, const std::type_info& type);
  void Duration(long long nanos);
  void Bytes(const unsigned char* data, std::size_t n);

  // A reference to a value that follows; only %p reads its address.
  void Ref(const void* addr);

  // Compound values; i is the index of the field, element or entry.
  void BeginRecord(const std::type_info& type);
  void Field(std::string_view name, std::size_t i);
  void EndRecord();
  void BeginList(const void* storage);
  void Elem(std::size_t i);
  void EndList();
  void BeginMap(const void* addr);
  void Key(std::size_t i);
  void Value();
  void EndMap();

  // Used by vfmt.cc only.
  enum class Mode { kVerb, kExtra };
  Printer(std::string& out, std::string_view verb, bool plus, Mode mode)
      : out_(out), verb_(verb), plus_(plus), mode_(mode) {}
  void Finish();

 private:
  enum class Kind {
    kInt,
    kUint,
    kFloat,
    kBool,
    kText,
    kNil,
    kPointer,
    kError,
    kOther,
    kDuration,
    kRecord,
    kList,
    kMap
  };
  // Called by the first event of the top-level value; false when the value
  // itself is not to be printed (already fully handled).
  bool Top(Kind kind, std::string_view type_name, const void* addr);
  bool Emit() const { return !mute_; }
  // depth_ alone is not enough: a finished scalar leaves it at 0, and started_ keeps a later event
  // from being judged against the verb again.
  bool AtTop() const { return depth_ == 0 && !started_; }
  // Returns whether the caller may write its value. A caller that gets false must leave depth_
  // alone, because the matching End call returns early when muted.
  bool Begin(Kind kind, std::string_view type_name, const void* addr);

  std::string& out_;
  // Replaced by v once a mismatch marker opens, so the value inside it prints in its default form.
  std::string_view verb_;
  bool plus_;
  Mode mode_;
  int depth_ = 0;
  bool started_ = false;
  // Set when the operand's output is complete, as after %p; the walk still runs to its end but
  // writes nothing.
  bool mute_ = false;
  bool marker_ = false;
  bool decimal_ = false;  // %d accepted for the top-level value
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Declared for overload resolution and not defined. A pointer to a class derived from shared_ptr
// deduces U here; other object pointers fall back to the const void* overload.
template <class U>
std::true_type SharedPtrBase(const std::shared_ptr<U>*);
std::false_type SharedPtrBase(const void*);
// A shared_ptr, or a class built on one (wyrerr::Err).
template <class T>
struct IsSmartPtr : decltype(SharedPtrBase(static_cast<const T*>(nullptr))) {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasError = requires(const T& t) {
  { t.Error() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept CharPtr =
    std::is_pointer_v<T> && std::is_same_v < std::remove_cv_t<std::remove_pointer_t<T>>,
char > ;
template <class T>
concept CharArray =
    std::is_array_v<T> && std::is_same_v < std::remove_cv_t<std::remove_extent_t<T>>,
char > ;
template <class T>
concept TextLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    CharPtr<T> || CharArray<T>;
template <class T>
concept MapLike = std::ranges::range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept ListLike = std::ranges::range<const T> && !TextLike<T> && !MapLike<T>;
template <class T>
concept ByteList = ListLike<T> && std::ranges::contiguous_range<const T> &&
    (std::is_same_v<std::ranges::range_value_t<const T>, unsigned char> ||
     std::is_same_v<std::ranges::range_value_t<const T>, std::byte>);

// Must list the same kinds as the branches of Walk. WalkPointer consults it to print an address
// for a target such as a plain struct, where Walk would stop at its static_assert.
template <class T>
inline constexpr bool kPrintable =
    HasError<T> || HasString<T> || TextLike<T> || std::is_arithmetic_v<T> || std::is_enum_v<T> ||
    IsDuration<T>::value || IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T> ||
    std::is_null_pointer_v<T> || wyrrec::Record<T> || MapLike<T> || ListLike<T>;

template <class T>
void Walk(Printer& p, const T& v);

template <class P>
void WalkPointer(Printer& p, const P* ptr) {
  using T = std::remove_cv_t<P>;
  if (ptr == nullptr) {
    p.Nil();
  } else if constexpr (std::is_void_v<T> || std::is_function_v<T> || !kPrintable<T>) {
    p.Address(static_cast<const void*>(ptr));
  } else {
    // Ref goes first so that %p can take the address and mute the target. For other verbs it does
    // nothing, and the target's first event is judged instead.
    p.Ref(static_cast<const void*>(ptr));
    Walk(p, *ptr);
  }
}

template <class M>
void WalkMap(Printer& p, const M& m) {
  p.BeginMap(&m);
  // Sorting pointers avoids copying keys and values. The key type must provide <, and the result
  // is ascending by < whatever comparator the map itself uses.
  std::vector<const typename M::value_type*> entries;
  entries.reserve(std::ranges::distance(m));
  for (const auto& e : m) entries.push_back(&e);
  // Ordered maps already are; hashed ones are sorted here, as Go prints maps.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::size_t i = 0;
  for (const auto* e : entries) {
    p.Key(i++);
    Walk(p, e->first);
    p.Value();
    Walk(p, e->second);
  }
  p.EndMap();
}

template <class L>
void WalkList(Printer& p, const L& list) {
  // Bytes go out in one event because the Printer, which knows the verb, chooses between raw text
  // and a list of numbers.
  if constexpr (ByteList<L>) {
    p.Bytes(reinterpret_cast<const unsigned char*>(std::ranges::data(list)),
            std::ranges::size(list));
  } else {
    if constexpr (std::ranges::contiguous_range<const L>) {
      p.BeginList(static_cast<const void*>(std::ranges::data(list)));
    } else {
      p.BeginList(&list);
    }
    std::size_t i = 0;
    for (auto&& e : list) {
      p.Elem(i++);
      using E = std::ranges::range_value_t<const L>;
      // std::vector<bool> may yield proxy objects instead of bool, so the range's value type
      // decides and the element is cast.
      if constexpr (std::is_same_v<E, bool>) {
        p.Bool(static_cast<bool>(e));
      } else {
        Walk(p, e);
      }
    }
    p.EndList();
  }
}

// The order of the branches matters because a type can satisfy several. bool is also an unsigned
// integral type, so tested later it would print 1 or 0; a char pointer is also a pointer, so
// tested later it would print the number of its first character.
template <class T>
void Walk(Printer& p, const T& v) {
  if constexpr (HasError<T>) {
    const std::string text = v.Error();
    p.ErrorText(text, &v);
  } else if constexpr (HasString<T>) {
    const std::string text = v.String();
    p.StringerText(text, typeid(T));
  } else if constexpr (CharPtr<T>) {
    // Building a string_view from a null char pointer is undefined, so null is caught first.
    if (v == nullptr) {
      p.Nil();
    } else {
      p.Text(v);
    }
  } else if constexpr (CharArray<T>) {
    // The length ends at the first zero byte or at the array's extent, so an array without a
    // terminator is not read past its end. The literal "ab" has extent 3 and gives 2.
    p.Text(std::string_view(v, strnlen(v, std::extent_v<T>)));
  } else if constexpr (TextLike<T>) {
    p.Text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    p.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Walk(p, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    p.Int(static_cast<long long>(v), static_cast<int>(sizeof(T)));
  } else if constexpr (std::is_integral_v<T>) {
    p.Uint(static_cast<unsigned long long>(v), static_cast<int>(sizeof(T)));
  } else if constexpr (std::is_floating_point_v<T>) {
    p.Float(static_cast<double>(v), std::is_same_v<T, float>);
  } else if constexpr (IsDuration<T>::value) {
    // The count must fit in a long long, about 292 years of nanoseconds; parts below a nanosecond
    // are cut off.
    p.Duration(
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (std::is_null_pointer_v<T>) {
    p.Nil();
  } else if constexpr (IsOptional<T>::value) {
    using V = typename T::value_type;
    if (v.has_value()) {
      p.Ref(&*v);
      Walk(p, *v);
    } else if constexpr (MapLike<V>) {
      p.BeginMap(nullptr);
      p.EndMap();
    } else if constexpr (ListLike<V>) {
      // An absent list prints as an empty one.
      p.BeginList(nullptr);
      p.EndList();
    } else {
      p.Nil();
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    WalkPointer(p, v.get());
  } else if constexpr (std::is_pointer_v<T>) {
    WalkPointer(p, v);
  } else if constexpr (wyrrec::Record<T>) {
    p.BeginRecord(typeid(T));
    std::size_t i = 0;
    wyrrec::ForEachField<T>([&](const auto& field) {
      p.Field(field.name, i++);
      Walk(p, v.*(field.ptr));
    });
    p.EndRecord();
  } else if constexpr (MapLike<T>) {
    WalkMap(p, v);
  } else if constexpr (ListLike<T>) {
    WalkList(p, v);
  } else {
    static_assert(sizeof(T) == 0,
                  "vfmt cannot print this type: declare it with WYR_RECORD or give it "
                  "std::string String() const");
  }
}

using WalkFn = void (*)(Printer&, const void*);

// Does not own the operand, which must stay alive until the walk is done. A default-made Arg has a
// null walk, so it must not be counted in the n given to the functions below.
struct Arg {
  const void* value = nullptr;
  WalkFn walk = nullptr;
  bool text = false;  // a text operand, for Sprint's blanks
};

// The cast is right only for the T that MakeArg saw, which is why MakeArg fills in the address and
// the function together.
template <class T>
void WalkErased(Printer& p, const void* v) {
  Walk(p, *static_cast<const T*>(v));
}

template <class T>
Arg MakeArg(const T& v) {
  return Arg{static_cast<const void*>(std::addressof(v)), &WalkErased<T>, TextLike<T>};
}

void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t n);
void AppendSprint(std::string& out, const Arg* args, std::size_t n);
void AppendList(std::string& out, const Arg* args, std::size_t n);

}  // namespace vfmt::internal
