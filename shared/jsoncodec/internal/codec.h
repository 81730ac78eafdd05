/*
 * Turns JSON text into C++ values and back, picking the branch for each type at compile time.
 * Decoding takes two passes: Scan checks the syntax, then Read walks the accepted text with a
 * Cursor and fills the target in place, so Scan has to run first. Read handles one value, calls
 * itself for elements and goes through ReadRecord and ReadMember for records. A value of the wrong
 * type is noted in the Ctx shared by the whole decode and skipped, so the surrounding loop finds
 * the cursor just past it and carries on. Write makes a similar choice of branches and appends to
 * one string.
 */
#pragma once
// Template machinery behind jsoncodec.h; not for direct use.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/jsoncodec/value.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace jsoncodec::internal {

struct ScanResult {
  wyrerr::Err err;
  std::size_t end = 0;  // just past the first value
};
// Checks the syntax of the whole input, or of its first value (stream).
ScanResult Scan(std::string_view text, bool stream);

// Walks text that Scan has accepted, so it checks nothing itself.
class Cursor {
 public:
  Cursor(const char* p, const char* end) : p_(p), end_(end) {}
  // First byte of the next value.
  char Peek() {
    // White space has to go first: callers choose a branch from the returned byte and then call
    // Null, Bool or Open, which act on the current position and skip nothing.
    SkipWs();
    return *p_;
  }
  void Skip();
  void Null() { p_ += 4; }
  bool Bool() {
    bool t = *p_ == 't';
    p_ += t ? 4 : 5;
    return t;
  }
  std::string_view Number();
  // Appends the unescaped string; invalid UTF-8 becomes U+FFFD.
  void String(std::string& out);
  // Reads a member key and its ':'. The view lives until the next call.
  std::string_view Key(std::string& scratch);
  void Open() { ++p_; }
  // Whether another element or member follows; consumes ',' or the closer.
  bool More(bool& first, char close) {
    SkipWs();
    if (*p_ == close) {
      ++p_;
      return false;
    }
    // No comma stands before the first element. For "[1, 2]", after Open, the first call stops at
    // 1, the second takes ',' and the space, and the third takes ']' and returns false.
    if (!first) {
      ++p_;  // ','
      SkipWs();
    }
    first = false;
    return true;
  }

 private:
  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  const char* p_;
  const char* end_;
};

void ReadValue(Cursor& c, Value& v);

// Decoding state: the first type mismatch and a member reader's own error.
struct Ctx {
  std::string (*record)() = nullptr;  // outermost record being read
  // Holds views only, into declared field keys or into the map key string inside Read, so an entry
  // must be popped before its string is moved or destroyed.
  std::vector<std::string_view> path;
  wyrerr::Err mismatch;
  wyrerr::Err own;
  void Mismatch(std::string_view what, std::string_view type);
  // A hook's own error wins even when a mismatch was noted earlier in the text.
  wyrerr::Err Result() const { return own ? own : mismatch; }
};

// "string", "number", "bool", "array", "object" for a value's first byte.
std::string_view KindWord(char first);
std::string ShortTypeName(std::string_view pretty);
bool EqualFold(std::string_view a, std::string_view b);
// Integer literal into [min, max]; false for fractions, exponents, overflow.
bool ParseSigned(std::string_view lit, std::int64_t min, std::int64_t max, std::int64_t* out);
bool ParseUnsigned(std::string_view lit, std::uint64_t max, std::uint64_t* out);
bool ParseDouble(std::string_view lit, double* out);
void WriteValue(std::string& out, const Value& v);
void WriteDouble(std::string& out, double d);
void WriteKey(std::string& out, std::string_view key);

// The compiler writes T into __PRETTY_FUNCTION__, which is how a type's name is had without a
// declaration for it.
template <class T>
std::string RecordName() {
  return ShortTypeName(__PRETTY_FUNCTION__);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasReadHook = requires(const Value& in, T& v) {
  { WyrJsonRead(in, v) } -> std::convertible_to<wyrerr::Err>;
};
template <class T>
concept HasWriteHook = requires(std::string& out, const T& v) {
  WyrJsonWrite(out, v);
};

// Names T for mismatch messages. An optional goes by its content, so std::optional<std::uint64_t>
// is "uint64". The bool test must stay ahead of the integral one, because bool is an integral type
// too and would come out as "uint8" where it takes one byte.
template <class T>
std::string TypeName() {
  if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (wyrrec::Record<T>) {
    return RecordName<T>();
  } else if constexpr (IsVector<T>::value) {
    return "list";
  } else if constexpr (IsStringMap<T>::value) {
    return "map";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else {
    return RecordName<T>();
  }
}

// Depends on T so that the static_assert in a final else branch fires only when that branch is
// instantiated for an unsupported type.
template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
void Read(Cursor& c, Ctx& x, T& v);

// Finds the member for key in two passes over the fields: exact bytes first, case folding only if
// that found nothing. With fields "id" and "ID", the key "ID" therefore reaches the second one
// although the first also matches when folded. Returns false with the value still unread if no
// field matches.
template <class T>
bool ReadMember(Cursor& c, Ctx& x, T& rec, std::string_view key) {
  static constexpr auto kFields = wyrrec::Fields<T>();
  bool done = false;
  auto read = [&](const auto& f) {
    // Set before reading, so the later fields in the fold are passed over and the value is read
    // once.
    done = true;
    // The declared key goes into the path, not the spelling used in the text.
    x.path.push_back(f.key());
    Read(c, x, rec.*(f.ptr));
    x.path.pop_back();
  };
  std::apply([&](const auto&... f) { ((!done && f.key() == key ? read(f) : void()), ...); },
             kFields);
  if (!done) {
    std::apply(
        [&](const auto&... f) { ((!done && EqualFold(f.key(), key) ? read(f) : void()), ...); },
        kFields);
  }
  return done;
}

template <class T>
void ReadRecord(Cursor& c, Ctx& x, T& rec) {
  const char first = c.Peek();
  if (first == 'n') {
    c.Null();
    return;
  }
  if (first != '{') {
    x.Mismatch(KindWord(first), RecordName<T>());
    // The value still has to be consumed, or the caller's next More would start in the middle of
    // it.
    c.Skip();
    return;
  }
  // Only the outermost record sets and clears the name; nested ones find it set and leave it,
  // adding to the path instead.
  const bool outer = x.record == nullptr;
  if (outer) x.record = &RecordName<T>;
  c.Open();
  std::string scratch;
  bool more = true;
  while (c.More(more, '}')) {
    std::string_view key = c.Key(scratch);
    if (!ReadMember(c, x, rec, key)) c.Skip();
  }
  if (outer) x.record = nullptr;
}

template <class T>
void Read(Cursor& c, Ctx& x, T& v) {
  // After a hook has failed, the remaining values are only stepped over. Peek moves to the value's
  // first byte before Skip.
  if (x.own) {
    c.Peek();
    c.Skip();
    return;
  }
  // Tested before the other forms, so a hook takes precedence over a record declaration and is
  // also given null.
  if constexpr (HasReadHook<T>) {
    Value in;
    ReadValue(c, in);
    if (wyrerr::Err e = WyrJsonRead(std::as_const(in), v)) x.own = std::move(e);
  } else if constexpr (std::is_same_v<T, Value>) {
    ReadValue(c, v);
  } else if constexpr (wyrrec::Record<T>) {
    ReadRecord(c, x, v);
  } else if constexpr (IsOptional<T>::value) {
    if (c.Peek() == 'n') {
      c.Null();
      v.reset();
      return;
    }
    // A value already present is kept and read into: a present Inner-like record given one key
    // keeps its other members.
    if (!v) v.emplace();
    Read(c, x, *v);
  } else if constexpr (IsVector<T>::value) {
    const char first = c.Peek();
    if (first == 'n') {
      c.Null();
      v.clear();
    } else if (first == '[') {
      // Old elements are dropped here, whereas the map branch keeps entries whose keys the text
      // does not mention.
      v.clear();
      c.Open();
      bool more = true;
      while (c.More(more, ']')) {
        // Appended before reading, so a null element still counts: [1,null] read into a vector of
        // int gives 1 and 0.
        v.emplace_back();
        Read(c, x, v.back());
      }
    } else {
      x.Mismatch(KindWord(first), "list");
      c.Skip();
    }
  } else if constexpr (IsStringMap<T>::value) {
    const char first = c.Peek();
    if (first == 'n') {
      c.Null();
      v.clear();
    } else if (first == '{') {
      c.Open();
      std::string scratch;
      bool more = true;
      while (c.More(more, '}')) {
        std::string key(c.Key(scratch));
        // Starts from a default each time, so a repeated key replaces the earlier entry instead of
        // merging with it.
        typename T::mapped_type elem{};
        x.path.push_back(key);
        Read(c, x, elem);
        x.path.pop_back();
        v.insert_or_assign(std::move(key), std::move(elem));
      }
    } else {
      x.Mismatch(KindWord(first), "map");
      c.Skip();
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    const char first = c.Peek();
    if (first == '"') {
      v.clear();
      c.String(v);
    } else if (first == 'n') {
      c.Null();
    } else {
      x.Mismatch(KindWord(first), "string");
      c.Skip();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    const char first = c.Peek();
    if (first == 't' || first == 'f') {
      v = c.Bool();
    } else if (first == 'n') {
      c.Null();
    } else {
      x.Mismatch(KindWord(first), "bool");
      c.Skip();
    }
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    const char first = c.Peek();
    if (first == 'n') {
      c.Null();
      return;
    }
    if (first != '-' && (first < '0' || first > '9')) {
      x.Mismatch(KindWord(first), TypeName<T>());
      c.Skip();
      return;
    }
    std::string_view lit = c.Number();
    bool ok;
    if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      ok = ParseDouble(lit, &d);
      if (ok) v = static_cast<T>(d);
    } else if constexpr (std::is_signed_v<T>) {
      std::int64_t n = 0;
      // The limits of T do the range check before the cast narrows: for std::int8_t, 127 passes,
      // while 128 is refused and leaves v as it was.
      ok = ParseSigned(lit, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &n);
      if (ok) v = static_cast<T>(n);
    } else {
      std::uint64_t n = 0;
      ok = ParseUnsigned(lit, std::numeric_limits<T>::max(), &n);
      if (ok) v = static_cast<T>(n);
    }
    // Number has already moved the cursor past the literal, so no Skip follows as in the other
    // mismatch cases.
    if (!ok) x.Mismatch(std::string("number ").append(lit), TypeName<T>());
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form");
  }
}

// Decides what omitempty leaves out. An optional is judged by presence alone, so one holding an
// empty list or a 0 is still written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value ||
                       std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;  // records are never empty
  }
}

// Appends one JSON value. The hook test comes first, so a type with a hook may also be a record or
// a container. Unsupported types fail to compile.
template <class T>
void Write(std::string& out, const T& v) {
  if constexpr (HasWriteHook<T>) {
    WyrJsonWrite(out, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(out, v);
  } else if constexpr (wyrrec::Record<T>) {
    out.push_back('{');
    bool first = true;
    wyrrec::ForEachField<T>([&](const auto& f) {
      const auto& m = v.*(f.ptr);
      // Returns from the lambda before first is cleared, so left-out members at the start cause no
      // stray comma.
      if (f.omitempty() && IsEmpty(m)) return;
      if (!first) out.push_back(',');
      first = false;
      WriteKey(out, f.key());
      Write(out, m);
    });
    out.push_back('}');
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Write(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Write(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteKey(out, k);
      Write(out, e);
    }
    out.push_back('}');
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Wider than the reading side, which takes std::string only: other types convertible to
    // std::string_view can be written as well.
    WriteString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    // The longest 64-bit integer takes 20 characters, sign included. to_chars adds no terminating
    // zero, so the length comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteDouble(out, static_cast<double>(v));
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form");
  }
}

}  // namespace jsoncodec::internal

namespace jsoncodec {
// Repeats the declaration in jsoncodec.h, which stands ahead of that header's include of this one
// and so is already visible to Write.
void WriteString(std::string& out, std::string_view s);
}
