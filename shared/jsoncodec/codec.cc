/*
 * Checks JSON text, turns it into Value trees and writes values back as JSON. Scanner makes one
 * pass over the bytes, testing the grammar and nesting depth without building anything, and
 * reports where the value ends or what is wrong. Cursor then walks the same text; it tests few
 * bounds and little syntax of its own, so the text must have passed the scan first. ReadValue
 * drives a Cursor to fill a tree, and WriteValue walks such a tree to text, both with a heap stack
 * instead of recursion. The remaining helpers convert numbers, compare names regardless of case
 * and word the type mismatch errors.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/textfold/textfold.h"

namespace jsoncodec {
namespace internal {
namespace {

// Bounds the containers open at once: the 10000th nested bracket is accepted and the 10001st fails
// the scan.
constexpr std::size_t kMaxDepth = 10000;

// Length of the valid UTF-8 sequence at p, or 0 when p begins none
// (overlong forms, surrogates and code points past U+10FFFF included).
int Utf8Len(const unsigned char* p, const unsigned char* end, char32_t* cp) {
  // The first byte is read without a bounds test, so p must be below end. When 0 is returned *cp
  // is left as it was.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // The end is tested before the byte is read, so a sequence cut off by the end of the text counts
  // as invalid and nothing past it is touched.
  auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 could only spell code points below 0x80, which one byte holds, so the
  // range starts at 0xC2. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // After E0 a second byte below A0 would spell a value under 0x800, an overlong form; after ED
    // one above 9F would land in the surrogates from 0xD800 on.
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;
    if (b0 == 0xED && p[1] > 0x9F) return 0;
    *cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // The same limits for four bytes: F0 needs 90 or more to reach 0x10000, and F4 at most 8F to
    // stay within 0x10FFFF.
    if (b0 == 0xF0 && p[1] < 0x90) return 0;
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;
    *cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Stands in for what has no valid decoding: a stray byte or an unpaired surrogate escape.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The scanner uses the -1 to reject an escape; the cursor combines the values without looking for
// it, relying on that earlier check.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as an error text shows it: quoted, escaped like a Go rune literal,
// bytes from 0x80 on as the Latin-1 character of that number.
std::string QuoteByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "'";
  switch (c) {
    case '\'':
      q += "\\'";
      break;
    case '\\':
      q += "\\\\";
      break;
    case '\a':
      q += "\\a";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\v':
      q += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else if ((c >= 0x80 && c < 0xA1) || c == 0xAD) {
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else {
        textfold::AppendUtf8(q, c);
      }
  }
  q += '\'';
  return q;
}

// Holds a position in text it does not own, so the text must outlive it. A token reader that
// returns false leaves i_ on the offending byte and sets either eof_ or bad_, from which Failed
// words the error.
class Scanner {
 public:
  Scanner(std::string_view t, bool stream)
      : b_(reinterpret_cast<const unsigned char*>(t.data())), n_(t.size()), stream_(stream) {}

  // Each turn skips white space and judges one byte by the state. For "[1]" the bracket is pushed,
  // the 1 moves kElemOrEnd to kValue without being consumed, the number completes a value, the
  // state becomes kArrNext, and the closing bracket empties the stack, which ends the loop.
  ScanResult Run() {
    // kKeyOrEnd and kElemOrEnd hold only just after an opening bracket, so "{}" and "[]" pass.
    // After a comma the state is kKey or kValue, which take no closing bracket, so "[1,]" fails.
    enum St { kValue, kKeyOrEnd, kKey, kColon, kObjNext, kElemOrEnd, kArrNext };
    std::vector<char> stack;
    St st = kValue;
    for (;;) {
      SkipWs();
      if (i_ == n_) return Eof();
      const unsigned char c = b_[i_];
      // Set only once a byte other than white space is seen, so a stream holding nothing but white
      // space ends with "EOF" and not "unexpected EOF".
      started_ = true;
      bool done = false;
      switch (st) {
        case kValue:
          if (c == '{' || c == '[') {
            if (stack.size() >= kMaxDepth) return Fail("exceeded max depth");
            stack.push_back(static_cast<char>(c));
            ++i_;
            st = c == '{' ? kKeyOrEnd : kElemOrEnd;
            continue;
          }
          if (c == '"') {
            if (!String()) return Failed();
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!Number()) return Failed();
          } else if (c == 't') {
            if (!Literal("true")) return Failed();
          } else if (c == 'f') {
            if (!Literal("false")) return Failed();
          } else if (c == 'n') {
            if (!Literal("null")) return Failed();
          } else {
            return Bad("looking for beginning of value");
          }
          done = true;
          break;
        case kKeyOrEnd:
          if (c == '}') {
            ++i_;
            stack.pop_back();
            done = true;
            break;
          }
          [[fallthrough]];
        case kKey:
          if (c != '"') return Bad("looking for beginning of object key string");
          if (!String()) return Failed();
          st = kColon;
          continue;
        case kColon:
          if (c != ':') return Bad("after object key");
          ++i_;
          st = kValue;
          continue;
        case kObjNext:
          if (c == ',') {
            ++i_;
            st = kKey;
            continue;
          }
          if (c != '}') return Bad("after object key:value pair");
          ++i_;
          stack.pop_back();
          done = true;
          break;
        case kElemOrEnd:
          if (c == ']') {
            ++i_;
            stack.pop_back();
            done = true;
            break;
          }
          // Nothing is consumed: the same byte is judged again as the start of a value.
          st = kValue;
          continue;
        case kArrNext:
          if (c == ',') {
            ++i_;
            st = kValue;
            continue;
          }
          if (c != ']') return Bad("after array element");
          ++i_;
          stack.pop_back();
          done = true;
          break;
      }
      if (!done) continue;
      if (stack.empty()) break;
      // A finished value, a closed container included, hands control back to the container around
      // it, whose opening bracket tells what may follow.
      st = stack.back() == '{' ? kObjNext : kArrNext;
    }
    ScanResult r;
    // Taken before trailing white space is skipped, so it lies just past the value. In stream mode
    // what follows is left unread and unchecked; otherwise anything but white space there is an
    // error.
    r.end = i_;
    if (!stream_) {
      SkipWs();
      if (i_ < n_) return Bad("after top-level value");
    }
    return r;
  }

 private:
  void SkipWs() {
    while (i_ < n_ && (b_[i_] == ' ' || b_[i_] == '\n' || b_[i_] == '\t' || b_[i_] == '\r')) ++i_;
  }
  ScanResult Fail(std::string text) {
    ScanResult r;
    r.err = wyrerr::Plain(std::move(text));
    return r;
  }
  ScanResult Bad(const char* where) {
    return Fail("invalid character " + QuoteByte(b_[i_]) + " " + where);
  }
  ScanResult Eof() {
    if (!stream_) return Fail("unexpected end of JSON input");
    return Fail(started_ ? "unexpected EOF" : "EOF");
  }
  // After a token reader returned false: it set eof_ or bad_.
  ScanResult Failed() { return eof_ ? Eof() : Bad(bad_); }
  // Used where the grammar needs another byte; recording the end makes Failed report a cut-off
  // text instead of quoting a byte that does not exist.
  bool AtEnd() {
    if (i_ < n_) return false;
    eof_ = true;
    return true;
  }
  // Keeps the pointer and not a copy, so the text must live until Failed has used it.
  bool SetBad(const char* where) {
    bad_ = where;
    return false;
  }

  // Starts on the opening quote and ends past the closing one. Only escapes and control characters
  // are checked: invalid UTF-8 and lone surrogates pass here and are replaced when Cursor::String
  // decodes them.
  bool String() {
    started_ = true;
    ++i_;
    for (;;) {
      if (AtEnd()) return false;
      const unsigned char c = b_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (AtEnd()) return false;
        const unsigned char e = b_[i_];
        if (e == 'u') {
          ++i_;
          for (int k = 0; k < 4; ++k) {
            if (AtEnd()) return false;
            if (HexVal(static_cast<char>(b_[i_])) < 0)
              return SetBad("in \\u hexadecimal character escape");
            ++i_;
          }
          continue;
        }
        // strchr also finds the terminating zero of its list, so a zero byte after the backslash
        // has to be refused separately.
        if (!std::strchr("\"\\/bfnrt", e) || e == 0) return SetBad("in string escape code");
        ++i_;
        continue;
      }
      if (c < 0x20) return SetBad("in string literal");
      ++i_;
    }
  }

  // Accepts an empty run too, so callers that need a digit test for the first one themselves.
  bool Digits() {
    while (i_ < n_ && b_[i_] >= '0' && b_[i_] <= '9') ++i_;
    return true;
  }
  bool IsDigit() const { return b_[i_] >= '0' && b_[i_] <= '9'; }

  bool Number() {
    started_ = true;
    if (b_[i_] == '-') {
      ++i_;
      if (AtEnd()) return false;
      if (!IsDigit()) return SetBad("in numeric literal");
    }
    // No digit may follow a leading zero. In "01" the number ends after the 0, and the 1 is then
    // refused by whatever state comes next, or left over in stream mode.
    if (b_[i_] == '0') {
      ++i_;
    } else {
      Digits();
    }
    // The number may rightly end with the text here, so this is a plain bounds test: AtEnd would
    // note a failure.
    if (i_ < n_ && b_[i_] == '.') {
      ++i_;
      if (AtEnd()) return false;
      if (!IsDigit()) return SetBad("after decimal point in numeric literal");
      Digits();
    }
    if (i_ < n_ && (b_[i_] == 'e' || b_[i_] == 'E')) {
      ++i_;
      if (AtEnd()) return false;
      if (b_[i_] == '+' || b_[i_] == '-') {
        ++i_;
        if (AtEnd()) return false;
      }
      if (!IsDigit()) return SetBad("in exponent of numeric literal");
      Digits();
    }
    return true;
  }

  bool Literal(const char* word) {
    started_ = true;
    // SetBad stores only a pointer, and Failed reads it after this function has returned, so the
    // text cannot be an ordinary local.
    static thread_local std::string where;
    // The caller has matched the first letter already. "trux" fails on the x, with 'e' named as
    // the expected character.
    ++i_;
    for (const char* w = word + 1; *w; ++w) {
      if (AtEnd()) return false;
      if (b_[i_] != static_cast<unsigned char>(*w)) {
        where = std::string("in literal ") + word + " (expecting '" + *w + "')";
        return SetBad(where.c_str());
      }
      ++i_;
    }
    return true;
  }

  const unsigned char* b_;
  std::size_t n_;
  std::size_t i_ = 0;
  bool stream_;
  bool started_ = false;
  bool eof_ = false;
  const char* bad_ = "";
};

// Simple case folding (Unicode statuses C and S); ASCII without a call.
char32_t Fold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return textfold::FoldCase(cp);
}

// Next code point of s at i; an invalid byte reads as U+FFFD.
char32_t NextCp(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  char32_t cp = 0xFFFD;
  int len = Utf8Len(p, end, &cp);
  // An invalid byte still advances i by one, so loops over the text make progress on any input.
  // The caller must ensure that i is below the size.
  if (len == 0) {
    cp = 0xFFFD;
    len = 1;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

ScanResult Scan(std::string_view text, bool stream) { return Scanner(text, stream).Run(); }

// Passes over one value without decoding it. The string loops have no end test and rely on the
// scan having found each closing quote.
void Cursor::Skip() {
  SkipWs();
  const char c = *p_;
  if (c == '"') {
    // A backslash is stepped over with the byte after it, so an escaped quote does not end the
    // string.
    ++p_;
    while (*p_ != '"') p_ += (*p_ == '\\') ? 2 : 1;
    ++p_;
    return;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    do {
      const char d = *p_;
      // Strings are passed whole, so brackets inside them do not count; the shared step below then
      // takes the closing quote. Both bracket kinds share one counter, since the scan has already
      // matched them: {"a":[1,"]"]} goes 1, 2, 1, 0.
      if (d == '"') {
        ++p_;
        while (*p_ != '"') p_ += (*p_ == '\\') ? 2 : 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        --depth;
      }
      ++p_;
    } while (depth > 0);
    return;
  }
  // A number or literal has no closing mark: it ends at a delimiter, or at the end of the text
  // when it is the top-level value.
  while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
         *p_ != '\t' && *p_ != '\r')
    ++p_;
}

// Collects by character and not by grammar, which the scan has checked. The result is a view into
// the text and lives no longer than it.
std::string_view Cursor::Number() {
  const char* start = p_;
  while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                       *p_ == 'e' || *p_ == 'E'))
    ++p_;
  return {start, static_cast<std::size_t>(p_ - start)};
}

// Appends to out without clearing it. The cursor must stand on the opening quote and ends past the
// closing one.
void Cursor::String(std::string& out) {
  ++p_;  // opening quote
  for (;;) {
    // Plain ASCII is copied a run at a time; a quote, a backslash or a byte from 0x80 on ends the
    // run and is handled below.
    const char* run = p_;
    while (*p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) < 0x80) ++p_;
    out.append(run, p_);
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto hex4 = [](const char* h) {
            return static_cast<char32_t>((HexVal(h[0]) << 12) | (HexVal(h[1]) << 8) |
                                         (HexVal(h[2]) << 4) | HexVal(h[3]));
          };
          char32_t cp = hex4(p_);
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate pairs only with a \u escape of a low one.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && HexVal(p_[2]) >= 0 &&
                HexVal(p_[3]) >= 0 && HexVal(p_[4]) >= 0 && HexVal(p_[5]) >= 0) {
              const char32_t lo = hex4(p_ + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                p_ += 6;
                textfold::AppendUtf8(out, cp);
                break;
              }
            }
            out.append(kReplacement);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.append(kReplacement);
          } else {
            textfold::AppendUtf8(out, cp);
          }
          break;
        }
        default:
          out.push_back(e);
          break;  // " \ /
      }
      continue;
    }
    char32_t cp;
    const int len = Utf8Len(reinterpret_cast<const unsigned char*>(p_),
                            reinterpret_cast<const unsigned char*>(end_), &cp);
    if (len == 0) {
      // One replacement for each bad byte: a three-byte sequence missing its last byte yields two.
      out.append(kReplacement);
      ++p_;
    } else {
      out.append(p_, static_cast<std::size_t>(len));
      p_ += len;
    }
  }
}

// A key of plain ASCII without escapes comes back as a view into the text, any other as a view
// into scratch, which the next such key overwrites. The cursor ends past the colon.
std::string_view Cursor::Key(std::string& scratch) {
  SkipWs();
  const char* start = p_ + 1;
  const char* q = start;
  while (*q != '"' && *q != '\\' && static_cast<unsigned char>(*q) < 0x80) ++q;
  std::string_view key;
  if (*q == '"') {
    key = {start, static_cast<std::size_t>(q - start)};
    p_ = q + 1;
  } else {
    // The search moved q and not p_, so the cursor is still on the opening quote, where String has
    // to start.
    scratch.clear();
    String(scratch);
    key = scratch;
  }
  SkipWs();
  ++p_;  // ':'
  return key;
}

// A repeated key keeps its first place and takes the last value.
void Dedupe(std::vector<Value::Member>& members) {
  if (members.size() < 2) return;
  // This first pass only looks for a repeat and holds views of the keys, so objects without one
  // are not copied or rebuilt.
  std::unordered_map<std::string_view, std::size_t> seen;
  bool dup = false;
  for (const auto& m : members) {
    if (!seen.emplace(m.first, 0).second) {
      dup = true;
      break;
    }
  }
  if (!dup) return;
  // This map owns its keys, because the members are moved away while it is in use and views of
  // them could dangle. Members a:1, b:2, a:3 become a:3, b:2.
  std::unordered_map<std::string, std::size_t> at;
  std::vector<Value::Member> unique;
  for (auto& m : members) {
    auto [it, fresh] = at.emplace(m.first, unique.size());
    if (fresh) {
      unique.push_back(std::move(m));
    } else {
      unique[it->second].second = std::move(m.second);
    }
  }
  members = std::move(unique);
}

// Iterative, so that 10000 levels of nesting need no deep native stack.
void ReadValue(Cursor& c, Value& root) {
  struct Frame {
    Value* v;
    bool first;
  };
  // The stacked pointers stay valid although adding an element may move its siblings: a container
  // grows only after the frames of its earlier children have been popped.
  std::vector<Frame> stack;
  std::string scratch;
  Value* target = &root;
  for (;;) {
    const char first = c.Peek();
    switch (first) {
      case 'n':
        c.Null();
        *target = Value();
        break;
      case 't':
      case 'f':
        *target = Value::Bool(c.Bool());
        break;
      case '"': {
        std::string s;
        c.String(s);
        *target = Value::String(std::move(s));
        break;
      }
      case '[':
      case '{':
        *target = first == '[' ? Value::Array() : Value::Object();
        c.Open();
        stack.push_back({target, true});
        break;
      // The scan leaves only a minus sign or a digit as other first bytes. The literal is kept as
      // text, so no precision is lost here.
      default:
        *target = Value::Number(std::string(c.Number()));
    }
    // Find the next slot to fill, closing finished containers.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      if (f.v->is_array()) {
        if (c.More(f.first, ']')) {
          // The slot is added empty and filled on the next turn of the outer loop.
          f.v->items().emplace_back();
          target = &f.v->items().back();
          break;
        }
      } else {
        if (c.More(f.first, '}')) {
          // The key is copied at once, since its view may point into scratch, which later keys
          // reuse.
          f.v->members().emplace_back(std::string(c.Key(scratch)), Value());
          target = &f.v->members().back().second;
          break;
        }
        // Done as the object closes, when its members are complete and no frame points into them
        // any more.
        Dedupe(f.v->members());
      }
      stack.pop_back();
    }
  }
}

void Ctx::Mismatch(std::string_view what, std::string_view type) {
  // The first mismatch is kept and later ones are dropped.
  if (mismatch) return;
  std::string text = "cannot unmarshal ";
  text.append(what);
  // With record() giving "T" and a path of a and b, a string met where an int belongs reads
  // "cannot unmarshal string into field T.a.b of type int".
  if (record != nullptr && !path.empty()) {
    text += " into field ";
    text += record();
    for (std::string_view p : path) {
      text += '.';
      text.append(p);
    }
  } else {
    text += " into value";
  }
  text += " of type ";
  text.append(type);
  mismatch = wyrerr::Plain(std::move(text));
}

std::string_view KindWord(char first) {
  switch (first) {
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case '[':
      return "array";
    case '{':
      return "object";
    default:
      return "number";
  }
}

// Cuts the type's name out of a compiler's function signature: "[with T = a::B<c::D>; ...]" gives
// "B<c::D>". Text without the marker is returned whole.
std::string ShortTypeName(std::string_view pretty) {
  // "... [with T = ns::Name; ...]" (g++) or "... [T = ns::Name]" (clang)
  std::size_t at = pretty.find("T = ");
  if (at == std::string_view::npos) return std::string(pretty);
  std::string_view name = pretty.substr(at + 4);
  int depth = 0;
  std::size_t end = 0;
  for (; end < name.size(); ++end) {
    const char c = name[end];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    // Only a mark outside template arguments ends the name, as an argument may hold a bracket of
    // its own.
    if (depth == 0 && (c == ';' || c == ']')) break;
  }
  name = name.substr(0, end);
  // Drop the namespaces of the outer name, keep template arguments whole.
  depth = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') last = i + 2;
  }
  return std::string(name.substr(last));
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (x != y && Fold(x) != Fold(y)) return false;
      ++i;
      ++j;
      continue;
    }
    // Reached as soon as one side is not ASCII, since such a character may fold to an ASCII one:
    // the Kelvin sign U+212A folds to k. Equal names can therefore differ in byte length, so the
    // two indexes move separately.
    if (Fold(NextCp(a, i)) != Fold(NextCp(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// The whole literal must be consumed, so "1.0" and "1e3" fail even though their values are whole.
// *out may be written on failure too: with a max of 255, "300" stores 300 and returns false.
bool ParseUnsigned(std::string_view lit, std::uint64_t max, std::uint64_t* out) {
  if (lit.empty() || lit[0] == '-') return false;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  return ec == std::errc() && p == lit.data() + lit.size() && *out <= max;
}

// The limits let one 64-bit parse serve narrower types; as above, *out counts only when true is
// returned.
bool ParseSigned(std::string_view lit, std::int64_t min, std::int64_t max, std::int64_t* out) {
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  return ec == std::errc() && p == lit.data() + lit.size() && *out >= min && *out <= max;
}

namespace {

// Whether a number literal from_chars found out of range lies below 1 in
// magnitude (so it underflowed rather than overflowed): the decimal
// exponent of its first significant digit is negative.
bool BelowOne(std::string_view lit) {
  std::size_t i = lit.starts_with('-') ? 1 : 0;
  auto digit = [&] { return i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; };
  // In "123e-400" the first digit stands for hundreds, so lead is 2, and 2 - 400 is negative:
  // below one. In "0.001e400" lead is -3 and the sum 397, so that literal overflowed.
  std::int64_t lead = 0;  // the exponent of the first significant digit, without e
  bool significant = false;
  for (; digit(); ++i) {
    if (significant) {
      ++lead;
    } else if (lit[i] != '0') {
      significant = true;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (; digit(); ++i) {
      if (significant) continue;
      // Counts the leading zeros after the point and the first nonzero digit itself, so a digit in
      // the third place gets -3.
      --lead;
      if (lit[i] != '0') significant = true;
    }
  }
  if (!significant) return true;  // zero
  std::int64_t exp = 0;
  bool negative = false;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    constexpr std::int64_t kCap = 1'000'000'000'000'000;  // beyond any literal's length
    for (; digit(); ++i) {
      // Digits past the cap are consumed but not added, which keeps an absurdly long exponent from
      // overflowing the integer.
      if (exp < kCap) exp = exp * 10 + (lit[i] - '0');
    }
  }
  return lead + (negative ? -exp : exp) < 0;
}

}  // namespace

bool ParseDouble(std::string_view lit, double* out) {
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  // from_chars moves p past the whole literal even when the value is out of range, so this refuses
  // only malformed text. The error code is the same for too large and too small, which is why
  // BelowOne has to decide; 1e400 ends as a failure.
  if (p != lit.data() + lit.size()) return false;
  if (ec == std::errc::result_out_of_range && BelowOne(lit)) {
    // Too small for a double: zero of its sign, as strtod reads it.
    *out = lit.starts_with('-') ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc();
}

void WriteKey(std::string& out, std::string_view key) {
  WriteString(out, key);
  out.push_back(':');
}

void WriteDouble(std::string& out, double d) {
  // JSON has no form for infinities and NaN.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Zero is kept out of the exponent form, which its magnitude below 1e-6 would otherwise choose.
  // Given no precision, to_chars writes the shortest digits that read back as the same double, and
  // with these limits even the fixed form stays well within the buffer.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    // 1e-07 is written 1e-7
    std::size_t e = s.find('e');
    // to_chars writes at least two exponent digits; a length of 4 from the e means a sign and
    // exactly two. A positive exponent starts at 21 here, so only negative ones such as e-07 lose
    // a zero.
    if (e != std::string_view::npos && s.size() - e == 4 && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return;
    }
  }
  out.append(s);
}

void WriteValue(std::string& out, const Value& root) {
  struct Frame {
    const Value* v;
    // The index of the child to write next; equal to the number of children, it means the
    // container can be closed.
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Value::Kind::kNull:
        out.append("null");
        break;
      case Value::Kind::kBool:
        out.append(v->boolean() ? "true" : "false");
        break;
      case Value::Kind::kNumber:
        // The stored literal goes out as it is, without a trip through a double.
        out.append(v->text());
        break;
      case Value::Kind::kString:
        WriteString(out, v->text());
        break;
      case Value::Kind::kArray:
        out.push_back('[');
        stack.push_back({v, 0});
        break;
      case Value::Kind::kObject:
        out.push_back('{');
        stack.push_back({v, 0});
        break;
    }
    v = nullptr;
    // Closes each finished container on the way up until one has a child left, or returns once the
    // root is done.
    while (v == nullptr) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      const bool array = f.v->is_array();
      const std::size_t n = array ? f.v->items().size() : f.v->members().size();
      if (f.next == n) {
        out.push_back(array ? ']' : '}');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      if (array) {
        v = &f.v->items()[f.next];
      } else {
        const auto& m = f.v->members()[f.next];
        WriteKey(out, m.first);
        v = &m.second;
      }
      ++f.next;
    }
  }
}

}  // namespace internal

// Appends s in quotes, and the output is valid UTF-8 whatever bytes s holds. <, > and & are
// escaped as well, so the text holds no raw HTML markup characters.
void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that need no escape: printable ASCII other than " \ < > &.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
  }();
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kPlain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++p;
      continue;
    }
    char32_t cp;
    const int len = internal::Utf8Len(p, end, &cp);
    if (len == 0) {
      // An invalid byte becomes the escape of U+FFFD, and the next byte is tried as a new start.
      out.append("\\ufffd");
      ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Both are legal in JSON strings but counted as line ends in older JavaScript string
      // literals, so they go out escaped.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      p += len;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
      p += len;
    }
  }
  out.push_back('"');
}

}  // namespace jsoncodec
