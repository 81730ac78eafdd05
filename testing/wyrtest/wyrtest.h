#pragma once
// Test support shared by every package's tests: the capture of qlog's
// output, gtest matchers for errors and results, and printers that show an
// error's text when a check on it fails.
//
//   EXPECT_THAT(SaveTier(db, t), wyrtest::IsOk());
//   EXPECT_THAT(got, wyrtest::HasCode(wyrerr::ErrDBAccessFailed));
//   EXPECT_THAT(got, wyrtest::HasMessage(HasSubstr("tier")));
//   EXPECT_THAT(plain, wyrtest::HasText(StartsWith("connection refused")));
//
// The matchers take a wyrerr::Err or any wyrerr::Result<T>.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

// gtest finds printers by argument-dependent lookup, so they live in the
// namespace of the types they print.
namespace wyrerr {

// "<nil>", or the error's text; a coded error adds its code, a peer error
// its status.
void PrintTo(const Err& err, std::ostream* os);
void PrintTo(const ErrorCodeT& code, std::ostream* os);

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "value " << ::testing::PrintToString(*r);
  } else {
    *os << "error ";
    PrintTo(r.err(), os);
  }
}

}  // namespace wyrerr

namespace wyrtest {

// The error a matcher looks at: an Err as it is, the error of a Result.
inline const wyrerr::Err& ErrOf(const wyrerr::Err& err) { return err; }
template <class T>
wyrerr::Err ErrOf(const wyrerr::Result<T>& r) {
  return r.err();
}

// No error: a null Err, a Result that holds a value.
MATCHER(IsOk, negation ? "is an error" : "is no error") {
  const wyrerr::Err err = ErrOf(arg);
  if (err) *result_listener << "the error is " << err->Error();
  return !err;
}

// A coded error (wyrerr::New) with this code.
MATCHER_P(HasCode, code,
          std::string(negation ? "is not a coded error with code "
                               : "is a coded error with code ") +
              std::string(wyrerr::ErrorCodeT(code).View())) {
  const wyrerr::Err err = ErrOf(arg);
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(err);
  if (coded == nullptr) {
    *result_listener << (err ? "the error is not coded: " + err->Error() : "there is no error");
    return false;
  }
  *result_listener << "the error is " << coded->Error();
  return coded->Code() == wyrerr::ErrorCodeT(code);
}

// A coded error whose message (without its causes) matches: a text is
// compared whole, or give a matcher (HasSubstr, StartsWith).
MATCHER_P(HasMessage, message,
          std::string(negation ? "is not a coded error whose message "
                               : "is a coded error whose message ") +
              ::testing::DescribeMatcher<std::string>(message, false)) {
  const wyrerr::Err err = ErrOf(arg);
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(err);
  if (coded == nullptr) {
    *result_listener << (err ? "the error is not coded: " + err->Error() : "there is no error");
    return false;
  }
  *result_listener << "the message is \"" << coded->Message() << "\"";
  return ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(message))(
      coded->Message());
}

// An error whose whole text (Error(): for a coded error "code: message"
// and its causes) matches: a text is compared whole, or give a matcher.
MATCHER_P(HasText, text,
          std::string(negation ? "is not an error whose text " : "is an error whose text ") +
              ::testing::DescribeMatcher<std::string>(text, false)) {
  const wyrerr::Err err = ErrOf(arg);
  if (!err) {
    *result_listener << "there is no error";
    return false;
  }
  *result_listener << "the text is \"" << err->Error() << "\"";
  return ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(text))(err->Error());
}

// A coded error whose causes (the errors it wraps, oldest first) match, as
// in HasCauses(SizeIs(1)) or HasCauses(IsEmpty()).
MATCHER_P(HasCauses, causes,
          std::string(negation ? "is not a coded error whose causes "
                               : "is a coded error whose causes ") +
              ::testing::DescribeMatcher<const std::vector<wyrerr::Err>&>(causes, false)) {
  const wyrerr::Err err = ErrOf(arg);
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(err);
  if (coded == nullptr) {
    *result_listener << (err ? "the error is not coded: " + err->Error() : "there is no error");
    return false;
  }
  return ::testing::ExplainMatchResult(causes, coded->OrigErrs(), result_listener);
}

// An error and its causes in one line for tables of expected errors:
// "code|message", then " <- " and each cause the same way; a plain error
// as its text; "ok" for none.
std::string Describe(const wyrerr::Err& err);

// Collects what qlog writes while it lives, one entry per line (line break
// included), from any thread. It starts a fresh logger (qlog::ResetForTest)
// whose set-up reads `level` as the store's text; and puts the default
// sink, exit hook and logger back when it ends.
class LogCapture {
 public:
  struct Options {
    // nullopt: no level source; the test installs one (the store's own).
    std::optional<std::string> level = "debug";
    // Fatal entries are recorded (Exits) instead of ending the process.
    bool record_exits = false;
  };
  LogCapture() : LogCapture(Options{}) {}
  explicit LogCapture(Options options);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The text the level source answers from now on (installs one).
  void SetLevelText(std::string level);

  std::vector<std::string> Lines() const;
  // Every line so far as one text.
  std::string Text() const;
  // The same, then forgets it.
  std::string Take();
  void Clear();
  // The lines that contain `text`; with a level ("error", as written),
  // only the entries at that level.
  int Count(std::string_view text) const;
  int Count(std::string_view level, std::string_view text) const;
  bool Has(std::string_view text) const { return Count(text) > 0; }
  bool Has(std::string_view level, std::string_view text) const { return Count(level, text) > 0; }
  // The statuses fatal entries asked to exit with (record_exits).
  std::vector<int> Exits() const;
  void ClearExits();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Collects qlog's trace lines while it lives, without their date prefix
// ("2024/03/05 14:07:09 ") and line break.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> Lines() const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace wyrtest
