#pragma once
// The frame every handler shares: the plain handler's error with its
// reporter, reading the body whole or as a stream, the success answer, the
// lists that answer null when empty, the text form of times, and a body made
// fit for a log line.
//
// A plain handler:
//
//   void AddTier(rest::ResponseWriter& w, rest::Request& r) {
//     internal::PlainFrame f(r, "AddTier");  // preset "Bug in AddTier, ..."
//     CreateTierRequestT req;
//     internal::BodyRead in = internal::ReadWhole(r, req);
//     if (!in.ok()) {
//       f.err = in.Coded("<read-failure message>",
//                        vfmt::Sprintf("<decoding message>, data: %s", in.body));
//       return;  // the reporter hands f.err to the error slot
//     }
//     ...
//     (void)internal::WriteJSON(w, resp);  // no encoding-failure message
//     f.Clear();
//   }
//
// An error-returning handler returns internal::ReadWhole(...).Coded(...)
// and the like itself and nullptr after WriteJSON.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microservices/common/api/rest/rest.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace prest::internal {

// The fields of a handler's log line: the REST module, `op`, and the error
// it carries, if any.
inline qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPRest, op, std::move(err)};
}

// ---- the plain handler's error ----

// Holds the handler's error while it runs; when the frame goes out of scope,
// by any path, `on_return` (if set) sees the error and a set error goes to
// the request's error slot.
class PlainFrame {
 public:
  // Presets "Bug in <preset_name>, error code not updated properly".
  PlainFrame(rest::Request& r, std::string_view preset_name);
  // Presets nothing.
  explicit PlainFrame(rest::Request& r);
  ~PlainFrame();
  PlainFrame(const PlainFrame&) = delete;
  PlainFrame& operator=(const PlainFrame&) = delete;

  // After a successful answer: nothing is reported.
  void Clear() { err = nullptr; }

  wyrerr::Err err;
  // A reporter's own log line, for the handlers that write one.
  std::function<void(const wyrerr::Err&)> on_return;

 private:
  rest::Request& r_;
};

// "Bug in <name>, error code not updated properly" as an ErrInternalError.
wyrerr::Error Preset(std::string_view name);

// ---- reading the body ----

// What a handler tells of a failed whole-body read: the two messages as
// Coded takes them, and the debug line of each kind of failure, written on
// the handler's log fields from the handler's own call site; an empty line
// is not written.
struct ReadFailureTexts {
  std::string_view read_msg, decode_msg;
  std::string_view read_line, decode_line;
};

// What reading and decoding the body gave.
struct BodyRead {
  enum class Failure { kNone, kRead, kDecode };
  Failure failure = Failure::kNone;
  wyrerr::Err cause;  // the reader's or the decoder's error
  std::string body;   // the text read; empty after a read failure

  bool ok() const { return failure == Failure::kNone; }
  // The whole-body form's errors: "ErrInputError" `read_msg` or
  // "ErrInvalidInputFormat" `decode_msg`, the cause underneath; nullptr when ok.
  wyrerr::Err Coded(std::string_view read_msg, std::string_view decode_msg) const;
  // The stream form's: one code and message for both failures.
  wyrerr::Err CodedAs(const wyrerr::ErrorCodeT& code, std::string_view msg) const;

  // `msg`, ", data: " and the body, as decoding failures quote the text.
  std::string WithData(std::string_view msg) const;
  // A failed whole-body read as a handler reports it; nullptr when ok.
  wyrerr::Err Reported(const qlog::LogFields& log, const ReadFailureTexts& texts,
                       qlog::SourceLocation site = qlog::SourceLocation::current()) const;
};

// `text` as Debug's list form writes one value: "[text]".
std::string Bracketed(std::string_view text);

// The request's body. The server has read it whole before routing, so a
// read fails only through a source a test sets (nullptr restores the
// request's own).
using BodySource = std::function<wyrerr::Result<std::string>(rest::Request&)>;
void SetBodySourceForTest(BodySource source);
BodyRead ReadBody(rest::Request& r);

// Whole-body form: the body as one JSON value (white space may follow).
template <class T>
BodyRead ReadWhole(rest::Request& r, T& record) {
  BodyRead in = ReadBody(r);
  if (!in.ok()) return in;
  if (wyrerr::Err e = jsoncodec::Decode(in.body, record)) {
    in.failure = BodyRead::Failure::kDecode;
    in.cause = std::move(e);
  }
  return in;
}

// Stream form: the first JSON value of the body; what follows is ignored.
// An empty body fails with the decoder's "EOF".
template <class T>
BodyRead ReadStream(rest::Request& r, T& record) {
  BodyRead in = ReadBody(r);
  if (!in.ok()) return in;
  if (wyrerr::Err e = jsoncodec::DecodeStream(in.body, record)) {
    in.failure = BodyRead::Failure::kDecode;
    in.cause = std::move(e);
  }
  return in;
}

// ---- the success answer ----

// Sets `content_type` (when given) before anything is written, then writes
// the JSON of `value` and one line break; the status is the implied 200, so
// no status line is logged. An error only when the writer took fewer bytes.
wyrerr::Err WriteBody(rest::ResponseWriter& w, std::string body, std::string_view content_type);
template <class T>
wyrerr::Err WriteJSON(rest::ResponseWriter& w, const T& value, std::string_view content_type = {}) {
  std::string body = jsoncodec::Encode(value);
  body += '\n';
  return WriteBody(w, std::move(body), content_type);
}

// A success without a body: nothing written and no status set, so the
// answer is the implied 200 (no status line is logged), with `content_type`
// when given.
void WriteNoBody(rest::ResponseWriter& w, std::string_view content_type = {});

// A list the handler builds by appending: absent until the first element,
// so that an empty one is written null.
template <class T>
using BuiltList = std::optional<std::vector<T>>;
template <class T>
void Append(BuiltList<T>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

// A time as answers carry it: "2006-01-02 15:04:05.999999999 -0700 MST" in
// the service's local zone (a time a row does not hold stays UTC).
std::string TimeText(const wyrtime::Time& t);

// ---- logging ----

// `body` for a log line: the value of every member whose key is one of
// `secret_keys` (letter case ignored, as decoding ignores it) replaced by
// "***", at any depth. Works on text that is no valid JSON too.
std::string WithoutSecrets(std::string_view body,
                           std::initializer_list<std::string_view> secret_keys);

}  // namespace prest::internal
