// The request as handlers see it: the target read once, the form read once.

#include <algorithm>
#include <optional>

#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"

namespace rest {
namespace {

// Turns a raw HTTP request into the path, query and form values that handlers read. The
// constructor splits and decodes the target at once, while the form is parsed on first use and
// then kept. ParseForm picks a parser by media type, puts the body's values first and adds the
// query's after them, so a lookup by name prefers the body. Malformed query pairs are dropped one
// by one, but a malformed multipart body gives no values at all.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus` also turns "+" into a blank (query texts).
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  // Text with nothing to decode is copied as it is. Otherwise "%41+b" gives "A b" with plus and
  // "A+b" without.
  if (s.find_first_of(plus ? "%+" : "%") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the percent sign, so "%4" at the end fails the whole text.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (plus && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Query text: pairs split at "&"; a pair with ";" or a bad escape is skipped.
void ParseQuery(std::string_view q, Values& out) {
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // In "a=1&b;c=2&d" the middle pair is skipped, leaving a with "1" and d with an empty value.
    // Repeated names are all kept, in order.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    if (!name) continue;
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
}

// The value of a parameter in "; name=value" text (token or quoted string).
std::optional<std::string> Param(std::string_view params, std::string_view name) {
  // Each turn starts by finding a ";" and drops what stands before it. The first parameter with a
  // matching name wins.
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    params.remove_prefix(semi + 1);
    params = Trim(params);
    std::size_t eq = params.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = Trim(params.substr(0, eq));
    params.remove_prefix(eq + 1);
    params = Trim(params);
    std::string value;
    // Quoted text is read character by character so that a ";" inside it does not end the value:
    // name="a;b" gives a;b. A backslash makes the next character literal.
    if (!params.empty() && params.front() == '"') {
      std::size_t i = 1;
      for (; i < params.size() && params[i] != '"'; ++i) {
        if (params[i] == '\\' && i + 1 < params.size()) ++i;
        value += params[i];
      }
      if (i >= params.size()) return std::nullopt;  // unterminated
      params.remove_prefix(i + 1);
    } else {
      std::size_t end = params.find(';');
      value = std::string(Trim(params.substr(0, end)));
      // Leaves the ";" in place, because the next turn looks for it.
      params = end == std::string_view::npos ? std::string_view() : params.substr(end);
    }
    if (IEquals(key, name)) return value;
    std::size_t next = params.find(';');
    if (next == std::string_view::npos) return std::nullopt;
    params.remove_prefix(next);
  }
  return std::nullopt;
}

// The media type of a Content-Type value in lower case, and its parameters.
std::string MediaType(std::string_view content_type, std::string_view* params) {
  // The parameters keep their leading ";" as Param expects: "Multipart/Form-Data; boundary=x"
  // gives "multipart/form-data" and "; boundary=x".
  std::size_t semi = content_type.find(';');
  std::string type(Trim(content_type.substr(0, semi)));
  for (char& c : type) c = Lower(c);
  *params = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi);
  return type;
}

// The values of a multipart/form-data body: every part with a name and no
// file name. All or nothing: a body that does not parse whole gives none.
bool ParseMultipart(std::string_view body, std::string_view boundary, Values& out) {
  // RFC 2046 limits a boundary to 70 characters.
  if (boundary.empty() || boundary.size() > 70) return false;
  const std::string delim = "--" + std::string(boundary);
  Values parts;
  // The first delimiter line, after any preamble.
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = body.find(delim, pos);
    if (at == std::string_view::npos) return false;
    // The delimiter counts only at the start of a line; the same text inside a preamble line is
    // passed over.
    if (at == 0 || body[at - 1] == '\n') {
      pos = at;
      break;
    }
    pos = at + 1;
  }
  // Every turn begins with pos on a delimiter and handles the one part after it.
  for (;;) {
    pos += delim.size();
    // Whatever follows the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    // Rest of the delimiter line: optional blanks, then a line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return false;
    }
    // Headers up to the empty line.
    std::optional<std::string> name;
    bool file = false;
    for (;;) {
      std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return false;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      if (!IEquals(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string_view params;
      if (MediaType(line.substr(colon + 1), &params) != "form-data") continue;
      name = Param(params, "name");
      file = Param(params, "filename").has_value();
    }
    // The content ends at the line break before the next delimiter.
    std::size_t end = pos;
    std::size_t content_end = 0;
    for (;;) {
      std::size_t at = body.find(delim, end);
      if (at == std::string_view::npos) return false;
      // The line break before the delimiter belongs to the delimiter, not to the content. For
      // "5s\r\n--b", at is pos + 4, content_end first becomes pos + 3, and dropping the "\r" makes
      // it pos + 2, leaving "5s". Delimiter text in mid-line is content, and the search goes on.
      if (at >= pos + 1 && body[at - 1] == '\n') {
        content_end = at - 1;
        if (content_end > pos && body[content_end - 1] == '\r') --content_end;
        if (content_end < pos) content_end = pos;
        end = at;
        break;
      }
      end = at + 1;
    }
    // File parts and parts without a usable name are parsed like the others but not kept.
    if (name && !file && !name->empty()) {
      parts.emplace_back(std::move(*name), std::string(body.substr(pos, content_end - pos)));
    }
    pos = end;
  }
  // Values reach the caller only here, after the closing delimiter was found, so an early return
  // leaves out untouched.
  for (auto& p : parts) out.push_back(std::move(p));
  return true;
}

}  // namespace

Request::Request(const httpcore::Request& raw) : raw_(raw) {
  std::string_view target = raw_.target;
  // An absolute target names the path after its authority.
  if (std::size_t scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with("/")) {
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) {
    // Tells "/a?" with an empty query from "/a" with none.
    has_query_ = true;
    raw_query_ = target.substr(q + 1);
  }
  // Decoding follows the split at "?", so an encoded "%3F" stays part of the path, and "+" is kept
  // because it means a blank only in queries.
  auto decoded = Unescape(path, false);
  if (!decoded) {
    valid_ = false;
    return;
  }
  path_ = std::move(*decoded);
}

std::string Request::Proto() const {
  // The version is held as one number: 11 gives "HTTP/1.1".
  return "HTTP/" + std::to_string(raw_.version / 10) + "." + std::to_string(raw_.version % 10);
}

void Request::ParseForm() {
  if (form_parsed_) return;
  // Set before parsing, so even a body that fails to parse is tried only once.
  form_parsed_ = true;
  std::string_view params;
  std::string type = MediaType(raw_.Header("Content-Type"), &params);
  if (type == "application/x-www-form-urlencoded") {
    ParseQuery(raw_.body, form_);
    body_consumed_ = true;
  } else if (type == "multipart/form-data") {
    if (auto boundary = Param(params, "boundary")) ParseMultipart(raw_.body, *boundary, form_);
    // Marked as consumed even if the boundary is missing or the body is malformed; a body of
    // another type is left unmarked.
    body_consumed_ = true;
  }
  // Comes last so that FormValue, which takes the first match, prefers a body value to a query
  // value of the same name.
  ParseQuery(raw_query_, form_);
}

const std::vector<std::pair<std::string, std::string>>& Request::Form() {
  ParseForm();
  return form_;
}

// The view points into form_, which does not change after parsing. A missing name and an empty
// value both give an empty view.
std::string_view Request::FormValue(std::string_view name) {
  ParseForm();
  for (const auto& [k, v] : form_) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace rest
