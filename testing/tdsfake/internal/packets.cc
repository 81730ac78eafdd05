/*
 * Converts text between UTF-8, UTF-16LE and Latin-1, and builds and reads the byte buffers that
 * messages are made of. Writer appends to a string, while Reader walks a view under one sticky
 * flag: after a read past the end, later reads give zeros or empty views, so a parser may read
 * several fields and check ok() once. Packets cuts a finished payload into packets, each with its
 * own header.
 */
#include "testing/tdsfake/internal/packets.h"

#include <algorithm>
#include <vector>

#include "shared/textfold/textfold.h"

namespace tdsfake::internal {

// ---------------------------------------------------------------- text

namespace {

// The code points of `utf8`; a broken sequence reads as U+FFFD.
std::vector<std::uint32_t> CodePoints(std::string_view s) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte announces, or -1 for a byte that cannot lead.
    int n = c < 0x80             ? 0
            : (c & 0xE0) == 0xC0 ? 1
            : (c & 0xF0) == 0xE0 ? 2
            : (c & 0xF8) == 0xF0 ? 3
                                 : -1;
    // The last continuation byte sits at i + n, so that index has to exist.
    bool bad = n < 0 || i + static_cast<std::size_t>(n) >= s.size();
    std::uint32_t cp = n <= 0 ? c : c & (0x3F >> n);
    for (int k = 1; !bad && k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      bad = (d & 0xC0) != 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (bad) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a cut three-byte sequence can give more than one U+FFFD.
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<std::size_t>(n) + 1;
    }
  }
  return out;
}

}  // namespace

// A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. An odd last byte is dropped.
std::string Utf16ToUtf8(std::string_view b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t u =
        static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      std::uint32_t lo =
          static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        textfold::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    textfold::AppendUtf8(out, u);
  }
  return out;
}

std::string Utf8ToUtf16(std::string_view utf8) {
  std::string out;
  auto put = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::uint32_t cp : CodePoints(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  for (char c : latin1) textfold::AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

// Gives one byte per code point; those above 0xFF, and so broken sequences too, become '?'.
std::string Utf8ToLatin1(std::string_view utf8) {
  std::string out;
  for (std::uint32_t cp : CodePoints(utf8)) out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  return out;
}

// ---------------------------------------------------------------- buffers

void Writer::U16(std::uint16_t v) {
  U8(v & 0xFF);
  U8(v >> 8);
}
void Writer::U16BE(std::uint16_t v) {
  U8(v >> 8);
  U8(v & 0xFF);
}
void Writer::U32(std::uint32_t v) {
  U16(v & 0xFFFF);
  U16(v >> 16);
}
void Writer::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v));
  U32(static_cast<std::uint32_t>(v >> 32));
}
// The count and the text are cut at the same 255 units, so a reader that trusts the count stays in
// step.
void Writer::BVarChar(std::string_view utf8) {
  std::string u = Utf8ToUtf16(utf8);
  U8(static_cast<std::uint8_t>(std::min<std::size_t>(u.size() / 2, 255)));
  Raw(std::string_view(u).substr(0, 2 * 255));
}
void Writer::USVarChar(std::string_view utf8) {
  std::string u = Utf8ToUtf16(utf8);
  U16(static_cast<std::uint16_t>(std::min<std::size_t>(u.size() / 2, 65535)));
  Raw(std::string_view(u).substr(0, 2 * 65535));
}
// Overwrites two bytes already written, low byte first; it does not grow the buffer.
void Writer::PatchU16(std::size_t at, std::uint16_t v) {
  s_[at] = static_cast<char>(v & 0xFF);
  s_[at + 1] = static_cast<char>(v >> 8);
}

void Reader::Seek(std::size_t at) {
  if (at > b_.size()) ok_ = false;
  pos_ = at;
}
// Comparing with the bytes left, not with pos_ + n, keeps a huge n from overflowing. The view
// points into the payload, which must outlive it.
std::string_view Reader::Take(std::size_t n) {
  if (!ok_ || b_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string_view v = b_.substr(pos_, n);
  pos_ += n;
  return v;
}
std::uint8_t Reader::U8() {
  auto v = Take(1);
  return v.empty() ? 0 : static_cast<std::uint8_t>(v[0]);
}
std::uint8_t Reader::Peek() {
  if (!ok_ || pos_ >= b_.size()) return 0;
  return static_cast<std::uint8_t>(b_[pos_]);
}
std::uint16_t Reader::U16() {
  // Read in its own statement, because the operands of | have no fixed order of evaluation.
  std::uint16_t lo = U8();
  return static_cast<std::uint16_t>(lo | (U8() << 8));
}
std::uint16_t Reader::U16BE() {
  std::uint16_t hi = U8();
  return static_cast<std::uint16_t>((hi << 8) | U8());
}
std::uint32_t Reader::U32() {
  std::uint32_t lo = U16();
  return lo | (static_cast<std::uint32_t>(U16()) << 16);
}
std::uint64_t Reader::U64() {
  std::uint64_t lo = U32();
  return lo | (static_cast<std::uint64_t>(U32()) << 32);
}

std::string Packets(std::uint8_t type, std::string_view payload, std::size_t packet_size,
                    std::uint16_t spid) {
  // The header counts towards the packet size, and sizes under 512 are taken as 512. With 4096, a
  // payload of 5000 bytes goes out as 4088 and 912.
  const std::size_t room = std::max<std::size_t>(packet_size, 512) - kHeaderSize;
  std::string out;
  std::uint8_t id = 1;
  std::size_t at = 0;
  // The body runs once even for an empty payload, which still needs a packet marked as the last.
  do {
    std::size_t n = std::min(room, payload.size() - at);
    bool last = at + n == payload.size();
    Writer h;
    h.U8(type);
    h.U8(last ? kStatusEom : 0);
    h.U16BE(static_cast<std::uint16_t>(n + kHeaderSize));
    h.U16BE(spid);
    h.U8(id++);
    h.U8(0);
    out += h.str();
    out.append(payload.substr(at, n));
    at += n;
  } while (at < payload.size());
  return out;
}

}  // namespace tdsfake::internal
