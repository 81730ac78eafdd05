/*
 * Turns a Response into the head and body strings that a session sends back to back in one write.
 * Status is checked first, then fields are put in order by pointer, then the head is built as
 * text, and the body is moved out last. Handler-supplied names and values pass through the
 * cleaning helpers, so a CR or LF in them cannot start a new header line.
 */
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <boost/beast/http/status.hpp>
#include <string_view>
#include <vector>

#include "shared/httpcore/internal/frame.h"

namespace httpcore::internal {

namespace {

char Safe(char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compared as sent: cleaned, without regard to ASCII letter case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(Safe(a[i])) != Lower(Safe(b[i]))) return false;
  }
  return true;
}

bool Is(std::string_view name, std::string_view field) {
  if (name.size() != field.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(name[i]) != Lower(field[i])) return false;
  }
  return true;
}

void AppendClean(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(Safe(c));
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool FrameResponse(Response& res, bool keep, std::string& head, std::string& body) {
  // Returns before head, body or res is touched; Session::Write then frames a 500 instead. The
  // range also keeps each of the three status digits below within '0' to '9'.
  if (res.status < 0 || res.status > 999) return false;
  const auto code = static_cast<unsigned>(res.status);
  if (code / 100 == 1 || code == 204 || code == 304) res.body.clear();

  // Where each field goes: after the last one of its name, else last.
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(res.headers.size());
  bool has_type = false;
  for (const auto& field : res.headers) {
    const std::string& name = field.first;
    // Length and connection handling are decided below from the actual body and `keep`, so a
    // handler's own values would conflict with them.
    if (Is(name, "Content-Length") || Is(name, "Transfer-Encoding") || Is(name, "Connection")) {
      continue;
    }
    if (Is(name, "Content-Type")) has_type = true;
    auto at = order.end();
    // Searching from the back finds the last match: A, B, a becomes A, a, B, since a lands right
    // after A.
    for (auto it = order.end(); it != order.begin();) {
      --it;
      if (SameName((*it)->first, name)) {
        at = it + 1;
        break;
      }
    }
    order.insert(at, &field);
  }

  head.clear();
  head.append("HTTP/1.1 ");
  head.push_back(static_cast<char>('0' + code / 100));
  // For 404 the digits are 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4; 7 gives 007.
  head.push_back(static_cast<char>('0' + code / 10 % 10));
  head.push_back(static_cast<char>('0' + code % 10));
  head.push_back(' ');
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  head.append(reason.data(), reason.size());
  head.append("\r\n");
  for (const auto* field : order) {
    AppendClean(head, field->first);
    head.append(": ");
    std::string_view v = field->second;
    // Cleaned first: a CR or LF at either end is a blank that goes too.
    while (!v.empty() && (Blank(Safe(v.front())))) v.remove_prefix(1);
    while (!v.empty() && (Blank(Safe(v.back())))) v.remove_suffix(1);
    AppendClean(head, v);
    head.append("\r\n");
  }
  if (!has_type && !res.body.empty()) head.append("Content-Type: text/plain; charset=utf-8\r\n");
  if (!keep) head.append("Connection: close\r\n");
  head.append("Content-Length: ");
  head.append(std::to_string(res.body.size()));
  head.append("\r\n");
  head.append("\r\n");
  // Moved only now, because the type default and Content-Length above read the body.
  body = std::move(res.body);
  return true;
}

}  // namespace httpcore::internal
