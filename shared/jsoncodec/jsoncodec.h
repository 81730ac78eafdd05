#pragma once
// JSON reading and writing of the service's values. A record's WYR_RECORD
// declaration (shared/wyrrec) drives both directions; scalars, std::string,
// std::optional, std::vector, std::map<std::string, T> and Value work too.
//
// Reading (Decode: one whole value, only white space may follow;
// DecodeStream: the first value, the rest is left unread):
//  - syntax is strict RFC 8259, checked over the whole value before any
//    member is set; errors read like "invalid character '}' after object key";
//  - a key selects the member whose key is equal byte for byte, else the
//    first member equal under simple Unicode case folding; unknown keys are
//    ignored; members apply in document order, so a repeated key wins;
//  - null leaves texts, numbers, flags and records as they are and makes
//    optionals, lists and tables absent/empty;
//  - an integer member takes an integer literal that fits its width and sign;
//    texts take strings only, flags true/false only; the first mismatch in
//    document order is reported, e.g.
//    "cannot unmarshal string into field Req.id of type uint64";
//  - a floating-point member takes any number literal. One too small for a
//    double reads as the nearest subnormal or as zero of its sign, as strtod
//    reads it ("1e-400" is 0); one too large is a mismatch, e.g.
//    "cannot unmarshal number 1e400 into field Rec.real of type float64".
//    Value::AsDouble follows the same rule;
//  - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD.
//  - std::optional<T> is present whenever its key holds a non-null value.
//    Where absent and empty lists differ, use std::optional<std::vector<T>>:
//    it reads null/absent as nullopt and [] as an empty list, and writes them
//    back as null and []. A plain std::vector writes [] when empty.
//
// Writing (Encode): compact, members in declaration order, keys from the
// declaration (member names for WYR_FIELD), maps in key byte order. Strings
// escape '<' '>' '&' U+2028 U+2029 as \u escapes and every byte that begins
// no valid UTF-8 sequence as \ufffd, so any byte string can be written.
// A key option "omitempty" leaves the member out when it is empty ("", 0,
// false, an empty or absent list or optional). NaN and infinities are
// written as null.
//
// Customisation: a type may take over its JSON form with free functions
// found by argument-dependent lookup (declare them in the type's namespace):
//   void WyrJsonWrite(std::string& out, const T& v);  // append one JSON value
//   wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, T& v);
// WyrJsonRead sees every value, null included; an error it returns ends the
// decoding and is returned unchanged. jsoncodec::WriteString is there to
// escape texts inside a WyrJsonWrite.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/jsoncodec/value.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace jsoncodec {

template <class T>
std::string Encode(const T& v);
template <class T>
void EncodeTo(std::string& out, const T& v);  // appends

template <class T>
wyrerr::Err Decode(std::string_view text, T& out);
// `consumed` receives the offset just past the first value.
template <class T>
wyrerr::Err DecodeStream(std::string_view text, T& out, std::size_t* consumed = nullptr);

// Appends `s` as a JSON string with the escapes described above.
void WriteString(std::string& out, std::string_view s);

}  // namespace jsoncodec

#include "shared/jsoncodec/internal/codec.h"  // IWYU pragma: export

namespace jsoncodec {

template <class T>
void EncodeTo(std::string& out, const T& v) {
  internal::Write(out, v);
}

template <class T>
std::string Encode(const T& v) {
  std::string out;
  internal::Write(out, v);
  return out;
}

template <class T>
wyrerr::Err Decode(std::string_view text, T& out) {
  internal::ScanResult s = internal::Scan(text, /*stream=*/false);
  if (s.err) return s.err;
  internal::Cursor c(text.data(), text.data() + s.end);
  internal::Ctx x;
  internal::Read(c, x, out);
  return x.Result();
}

template <class T>
wyrerr::Err DecodeStream(std::string_view text, T& out, std::size_t* consumed) {
  internal::ScanResult s = internal::Scan(text, /*stream=*/true);
  if (consumed) *consumed = s.err ? 0 : s.end;
  if (s.err) return s.err;
  internal::Cursor c(text.data(), text.data() + s.end);
  internal::Ctx x;
  internal::Read(c, x, out);
  return x.Result();
}

}  // namespace jsoncodec
