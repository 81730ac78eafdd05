/*
 * Holds the plumbing the handlers share: the scope object that reports a handler's error on exit,
 * the reading of a body and the turning of its failures into coded errors, the writing of replies,
 * and the masking of secret members in text meant to be shown. A body comes from the request
 * itself unless a replacement source has been installed; that source is the one piece of shared
 * state here, and a mutex guards it. A failed read is kept as a kind and a cause, and the caller
 * later picks the code and texts to answer with.
 */
#include <algorithm>
#include <mutex>

#include "microservices/policy/api/prest/internal/frame.h"

namespace prest::internal {

namespace {

std::mutex g_mu;
// Built on first use and empty until a test sets it; empty means that the request's own body is
// used. Callers must hold g_mu.
BodySource& Source() {
  static BodySource source;
  return source;
}

}  // namespace

// The error a frame starts with when a name is given, so that a handler which leaves without
// settling its result answers an internal error instead of success.
wyrerr::Error Preset(std::string_view name) {
  return wyrerr::New(wyrerr::ErrInternalError,
                     "Bug in " + std::string(name) + ", error code not updated properly");
}

PlainFrame::PlainFrame(rest::Request& r, std::string_view preset_name)
    : err(Preset(preset_name)), r_(r) {}

PlainFrame::PlainFrame(rest::Request& r) : r_(r) {}

// on_return runs first, so it sees the error exactly as the handler left it. The request is held
// by the frame and must outlive it.
PlainFrame::~PlainFrame() {
  if (on_return) on_return(err);
  if (err) rest::SetRestHandlerError(r_, err);
}

wyrerr::Err BodyRead::Coded(std::string_view read_msg, std::string_view decode_msg) const {
  switch (failure) {
    case Failure::kNone:
      return nullptr;
    case Failure::kRead:
      return wyrerr::New(wyrerr::ErrInputError, std::string(read_msg), cause);
    case Failure::kDecode:
      // A decode failure leaves the switch for the return below.
      break;
  }
  return wyrerr::New(wyrerr::ErrInvalidInputFormat, std::string(decode_msg), cause);
}

wyrerr::Err BodyRead::CodedAs(const wyrerr::ErrorCodeT& code, std::string_view msg) const {
  if (ok()) return nullptr;
  return wyrerr::New(code, std::string(msg), cause);
}

std::string BodyRead::WithData(std::string_view msg) const {
  std::string out(msg);
  out += ", data: ";
  out += body;
  return out;
}

// Logs the line for the kind of failure, then returns the coded error. An empty line text turns
// the logging off but not the error.
wyrerr::Err BodyRead::Reported(const qlog::LogFields& log, const ReadFailureTexts& texts,
                               qlog::SourceLocation site) const {
  if (ok()) return nullptr;
  std::string_view line = failure == Failure::kRead ? texts.read_line : texts.decode_line;
  if (!line.empty()) log.Debugf(qlog::Fmt("%s", site), line);
  return Coded(texts.read_msg, texts.decode_msg);
}

std::string Bracketed(std::string_view text) {
  std::string out = "[";
  out += text;
  out += ']';
  return out;
}

void SetBodySourceForTest(BodySource source) {
  std::lock_guard<std::mutex> lock(g_mu);
  Source() = std::move(source);
}

BodyRead ReadBody(rest::Request& r) {
  BodySource source;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The source is copied under the lock and called outside it, so a slow source holds nobody up
    // and a replacement made meanwhile does not affect this call.
    source = Source();
  }
  BodyRead in;
  if (!source) {
    in.body = std::string(r.Body());
    return in;
  }
  wyrerr::Result<std::string> got = source(r);
  if (!got.ok()) {
    in.failure = BodyRead::Failure::kRead;
    in.cause = got.err();
    return in;
  }
  in.body = std::move(*got);
  return in;
}

wyrerr::Err WriteBody(rest::ResponseWriter& w, std::string body, std::string_view content_type) {
  if (!content_type.empty()) w.Header().Set("Content-Type", std::string(content_type));
  // Taken before the move, after which body can no longer be asked for its size.
  const std::size_t size = body.size();
  if (w.WriteOwned(std::move(body)) < size) return wyrerr::Plain("short write");
  return nullptr;
}

void WriteNoBody(rest::ResponseWriter& w, std::string_view content_type) {
  // No status is set: the answer goes out with the implied 200 and no
  // status line is logged for it.
  if (!content_type.empty()) w.Header().Set("Content-Type", std::string(content_type));
}

std::string TimeText(const wyrtime::Time& t) { return t.Local().String(); }

namespace {

// A lexical walk over JSON-like text: strings, and values that follow a
// member's colon.
class Masker {
 public:
  // Keeps views only: the text and the keys must outlive the object.
  Masker(std::string_view in, std::initializer_list<std::string_view> keys)
      : in_(in), keys_(keys) {}

  // Copies everything but the values of secret members: with the key "pw", {"pw":"a","n":1}
  // becomes {"pw":"***","n":1}. The output is moved out at the end, so an object serves one run.
  std::string Run() {
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c != '"') {
        out_ += c;
        ++i_;
        continue;
      }
      std::size_t start = i_;
      std::string text = ReadString();
      out_.append(in_.substr(start, i_ - start));
      // The order matters: FollowedByColon copies text and advances, so it may run only for a
      // matching key. A string value that happens to equal a key has no colon after it and is left
      // alone.
      if (IsSecret(text) && FollowedByColon()) MaskValue();
    }
    return std::move(out_);
  }

 private:
  // From an opening quote past the closing one (or the end); the raw text
  // between, escapes undone only as far as comparing keys needs.
  std::string ReadString() {
    std::string text;
    ++i_;
    while (i_ < in_.size() && in_[i_] != '"') {
      // Taking the escaped character together with its backslash keeps an escaped quote from
      // ending the string.
      if (in_[i_] == '\\' && i_ + 1 < in_.size()) {
        text += in_[i_ + 1];
        i_ += 2;
        continue;
      }
      text += in_[i_++];
    }
    if (i_ < in_.size()) ++i_;
    return text;
  }

  // Keys match as decoding matches them.
  bool IsSecret(const std::string& text) const {
    return std::any_of(keys_.begin(), keys_.end(),
                       [&](std::string_view k) { return jsoncodec::internal::EqualFold(k, text); });
  }

  // Copies white space and the colon when one follows.
  bool FollowedByColon() {
    // Looks ahead with its own index, so that nothing is consumed when no colon follows and Run
    // copies the white space itself.
    std::size_t j = i_;
    while (j < in_.size() && IsSpace(in_[j])) ++j;
    if (j >= in_.size() || in_[j] != ':') return false;
    ++j;
    while (j < in_.size() && IsSpace(in_[j])) ++j;
    out_.append(in_.substr(i_, j - i_));
    i_ = j;
    return true;
  }

  // Skips one value (a string, a nested object or list, or a scalar) and
  // writes "***" for it.
  void MaskValue() {
    // The mask is a quoted string whatever the value was, so a number or a list is replaced by
    // something that still parses as JSON.
    out_ += "\"***\"";
    if (i_ >= in_.size()) return;
    char c = in_[i_];
    if (c == '"') {
      ReadString();
      return;
    }
    if (c == '{' || c == '[') {
      // The opening bracket itself raises the depth to 1, and the value ends when it is back at 0:
      // [1,{"a":2}] goes 1, 2, 1, 0. Strings are skipped whole, so brackets inside them do not
      // count.
      int depth = 0;
      while (i_ < in_.size()) {
        char d = in_[i_];
        if (d == '"') {
          ReadString();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return;
      }
      return;
    }
    // Stops in front of the delimiter, which Run then copies as ordinary text.
    while (i_ < in_.size() && in_[i_] != ',' && in_[i_] != '}' && in_[i_] != ']' &&
           !IsSpace(in_[i_])) {
      ++i_;
    }
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::string_view in_;
  std::size_t i_ = 0;
  std::vector<std::string_view> keys_;
  std::string out_;
};

}  // namespace

std::string WithoutSecrets(std::string_view body,
                           std::initializer_list<std::string_view> secret_keys) {
  return Masker(body, secret_keys).Run();
}

}  // namespace prest::internal
