#pragma once
// printf-style formatting with the service's verbs: %v %+v %s %d %u %t %p %%.
// Arguments are type-erased here; parsing and printing live in vfmt.cc.
//
//   vfmt::Sprintf("run %d of tier %v", 17, tier)   -> "run 17 of tier {5 fs01}"
//   vfmt::Sprint("a", 5, 6)                        -> "a5 6"
//   vfmt::SprintList("a", 5)                       -> "[a 5]"
//
// Default forms: numbers and flags as Go prints them; texts as they are; a
// record (wyrrec) as "{v1 v2}", with %+v "{Name1:v1 Name2:v2}"; lists as
// "[a b]"; maps as "map[k:v]" with sorted keys; absent values as "<nil>"; a
// type with `std::string Error() const` as its error text, one with
// `std::string String() const` as that text (Error wins over String, and both
// win over the record form). A format that does not fit its arguments never
// fails: it prints Go's markers "%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA string=x)", "%!(NOVERB)".

#include <string>
#include <string_view>

#include "shared/vfmt/internal/walk.h"

namespace vfmt {

// Appends the filled format to `out`.
template <class... A>
void Append(std::string& out, std::string_view format, const A&... args) {
  const internal::Arg erased[] = {internal::MakeArg(args)..., internal::Arg{}};
  internal::AppendFormat(out, format, erased, sizeof...(A));
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  Append(out, format, args...);
  return out;
}

// Go's Sprint: the operands in their default form, with a blank between two
// operands when neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  const internal::Arg erased[] = {internal::MakeArg(args)..., internal::Arg{}};
  std::string out;
  internal::AppendSprint(out, erased, sizeof...(A));
  return out;
}

// The values as one list, "[a b c]", as a log call without a format writes
// them. No verb inside the values is expanded.
template <class... A>
void AppendList(std::string& out, const A&... args) {
  const internal::Arg erased[] = {internal::MakeArg(args)..., internal::Arg{}};
  internal::AppendList(out, erased, sizeof...(A));
}

template <class... A>
std::string SprintList(const A&... args) {
  std::string out;
  AppendList(out, args...);
  return out;
}

}  // namespace vfmt
