/*
 * Turns TDS bytes into values and values into TDS bytes. Writer and Reader carry the little-endian
 * primitives; a Reader that runs short stays failed and yields zeros, so the parsers read several
 * fields and then test ok() once. Requests go through the Parse functions, which fill the caller's
 * structs and return false on cut input, with ReadTypedValue decoding RPC arguments. Replies are
 * appended token by token to a Writer, and Packets cuts a finished payload into packets.
 * SettleColumns must come before PutColMetadata and PutRow, which rely on its checks and on the
 * sizes it fills in.
 */
#include "testing/tdsfake/internal/wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tdsfake::internal {

// ---------------------------------------------------------------- text

namespace {

// Picks the shortest form by range: 0xE9 is below 0x800 and becomes C3 A9.
void PutUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code points of `utf8`; a broken sequence reads as U+FFFD.
std::vector<std::uint32_t> CodePoints(std::string_view s) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte promises, or -1 for a byte that cannot start
    // a sequence.
    int n = c < 0x80             ? 0
            : (c & 0xE0) == 0xC0 ? 1
            : (c & 0xF0) == 0xE0 ? 2
            : (c & 0xF8) == 0xF0 ? 3
                                 : -1;
    // A sequence cut off by the end of the text is bad too; testing it here keeps the loop below
    // from reading past the end.
    bool bad = n < 0 || i + static_cast<std::size_t>(n) >= s.size();
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    std::uint32_t cp = n <= 0 ? c : c & (0x3F >> n);
    for (int k = 1; !bad && k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      bad = (d & 0xC0) != 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (bad) {
      out.push_back(0xFFFD);
      // Steps over one byte only, so a good character after a broken lead is kept: C3 41 reads as
      // U+FFFD and then 'A'.
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<std::size_t>(n) + 1;
    }
  }
  return out;
}

}  // namespace

// Reads little-endian units. The loop condition needs two whole bytes, so an odd last byte is
// dropped.
std::string Utf16ToUtf8(std::string_view b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t u =
        static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      std::uint32_t lo =
          static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
        // extra step of 2 below passes over the low half.
        PutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    PutUtf8(out, u);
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
      // Splits into a surrogate pair, the reverse of Utf16ToUtf8: U+1F600 leaves 0xF600, whose top
      // bits 0x3D and low bits 0x200 give D83D DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Each Latin-1 byte is its own code point, so no table is needed; the cast to unsigned keeps bytes
// from 0x80 up from turning negative.
std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  for (char c : latin1) PutUtf8(out, static_cast<unsigned char>(c));
  return out;
}

// Writes one byte per code point. Whatever lies above 0xFF becomes '?', and so does a broken byte,
// which CodePoints hands over as U+FFFD.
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
// Packet headers and PRELOGIN options are big-endian, unlike the integers inside tokens.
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
// The prefix counts UTF-16 units, not bytes. Count and text are cut at the same 255 units, so the
// prefix still matches what follows when the text is too long.
void Writer::BVarChar(std::string_view utf8) {
  std::string u = Utf8ToUtf16(utf8);
  U8(static_cast<std::uint8_t>(std::min<std::size_t>(u.size() / 2, 255)));
  Raw(std::string_view(u).substr(0, 2 * 255));
}
// The same with a two-byte count, cut at 65535 units.
void Writer::USVarChar(std::string_view utf8) {
  std::string u = Utf8ToUtf16(utf8);
  U16(static_cast<std::uint16_t>(std::min<std::size_t>(u.size() / 2, 65535)));
  Raw(std::string_view(u).substr(0, 2 * 65535));
}
// Overwrites two bytes already written, low byte first; at + 1 must lie inside the buffer.
void Writer::PatchU16(std::size_t at, std::uint16_t v) {
  s_[at] = static_cast<char>(v & 0xFF);
  s_[at + 1] = static_cast<char>(v >> 8);
}

// The end itself is a valid position. Past it the reader fails, and since Take tests ok_ first,
// its subtraction never sees a pos_ beyond the size.
void Reader::Seek(std::size_t at) {
  if (at > b_.size()) ok_ = false;
  pos_ = at;
}
std::string_view Reader::Take(std::size_t n) {
  // Compares with what is left instead of adding n to pos_, so a huge n cannot wrap around. The
  // failure sticks: every later Take returns an empty view.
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
// Returns 0 at the end without failing the reader, so a caller must rule out the end with AtEnd()
// if 0 means something to it.
std::uint8_t Reader::Peek() {
  if (!ok_ || pos_ >= b_.size()) return 0;
  return static_cast<std::uint8_t>(b_[pos_]);
}
std::uint16_t Reader::U16() {
  // The low half is read in a statement of its own because C++ does not fix the order in which the
  // operands of | are evaluated. The wider reads below do the same.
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

// Cuts `payload` into packets with a header each. With packet_size 512 and an 8-byte header, 600
// bytes go out as 504 without the end-of-message bit and 96 with it. The do-while gives an empty
// payload one packet that is only a header.
std::string Packets(std::uint8_t type, std::string_view payload, std::size_t packet_size,
                    std::uint16_t spid) {
  // Sizes under 512, 0 included, count as 512, which keeps `room` above zero and the loop moving.
  const std::size_t room = std::max<std::size_t>(packet_size, 512) - kHeaderSize;
  std::string out;
  std::uint8_t id = 1;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(room, payload.size() - at);
    // Decided from the remaining bytes, so a payload that exactly fills a packet ends there, with
    // no empty packet after it.
    bool last = at + n == payload.size();
    Writer h;
    h.U8(type);
    h.U8(last ? kStatusEom : 0);
    // The length includes the header and has 16 bits, so packet_size may not exceed 65535.
    h.U16BE(static_cast<std::uint16_t>(n + kHeaderSize));
    h.U16BE(spid);
    // Starts at 1 and wraps from 255 to 0.
    h.U8(id++);
    h.U8(0);
    out += h.str();
    out.append(payload.substr(at, n));
    at += n;
  } while (at < payload.size());
  return out;
}

// ---------------------------------------------------------------- dates

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // falls at the end of a year.
  y -= m <= 2;
  // Division in C++ rounds toward zero; the - 399 makes it round down for negative years, so year
  // -1 lands in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The days before a month, with March as 0: April is 1 and (153 * 1 + 2) / 5 = 31, the length of
  // March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Sets year, month and day only; the time of day in *t is left as it
// was.
void CivilFromDays(std::int64_t z, DateTime* t) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day number before dividing by 365; otherwise the last days of a
  // long span would slip into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  // January and February return to the calendar year they were moved out of.
  t->year = static_cast<int>(y + (m <= 2));
  t->month = static_cast<int>(m);
  t->day = static_cast<int>(d);
}

// The wire counts days of DATEN and DATETIME2N from 0001-01-01 and those of DATETIME from
// 1900-01-01; these constants shift both to the 1970 base of the functions above.
constexpr std::int64_t kDay0001 = -719162;  // 0001-01-01
constexpr std::int64_t kDay1900 = -25567;   // 1900-01-01

// The 60LL makes the whole product 64-bit; the nanoseconds of a day do not fit in 32 bits.
std::int64_t NanosOfDay(const DateTime& t) {
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1'000'000'000LL + t.nanos;
}

// Leaves the date alone. The hour is not reduced, so `ns` should be less than one day.
void SetNanosOfDay(std::int64_t ns, DateTime* t) {
  t->nanos = static_cast<int>(ns % 1'000'000'000);
  std::int64_t s = ns / 1'000'000'000;
  t->second = static_cast<int>(s % 60);
  t->minute = static_cast<int>(s / 60 % 60);
  t->hour = static_cast<int>(s / 3600);
}

std::int64_t Pow10(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// The fewest bytes that hold a day's count of units: 8,640,000 at scale 2 fits in 3 bytes,
// 864,000,000 at scale 4 in 4, and 864,000,000,000 at scale 7 needs 5.
int TimeBytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

}  // namespace

// ---------------------------------------------------------------- requests

bool ParsePreLogin(std::string_view payload, PreLoginAsk* out) {
  Reader r(payload);
  for (;;) {
    std::uint8_t token = r.U8();
    if (!r.ok()) return false;
    // The terminator has no offset or length after it, so it must be tested before those are read.
    if (token == 0xFF) return true;
    std::uint16_t off = r.U16BE();
    std::uint16_t len = r.U16BE();
    // Offsets count from the start of the payload. Both operands are promoted to int, so the sum
    // cannot wrap at 16 bits.
    if (!r.ok() || off + len > payload.size()) return false;
    // Options other than 1 and 4 are passed over, and fields of *out that the client does not
    // mention keep their old values.
    if (token == 1 && len >= 1) {
      out->encryption = static_cast<Encryption>(static_cast<std::uint8_t>(payload[off]));
    }
    if (token == 4 && len >= 1) out->mars = payload[off] != 0;
  }
}

std::string PreLoginReply() {
  // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator.
  static constexpr std::uint8_t kVersion[6] = {16, 0, 0x03, 0xE8, 0, 0};
  Writer w;
  // Five options of 5 bytes and the terminator take 26 bytes, so the data starts at 26. An option
  // added here moves every offset, and the data below must be written in the same order.
  const std::uint16_t data = 5 * 5 + 1;
  auto option = [&](std::uint8_t token, std::uint16_t off, std::uint16_t len) {
    w.U8(token);
    w.U16BE(off);
    w.U16BE(len);
  };
  option(0, data, 6);
  option(1, data + 6, 1);
  option(2, data + 7, 1);
  // An empty option, so it shares its offset with the MARS byte that follows.
  option(3, data + 8, 0);
  option(4, data + 8, 1);
  w.U8(0xFF);
  w.Raw(kVersion, sizeof kVersion);
  w.U8(static_cast<std::uint8_t>(Encryption::kNotSupported));
  w.U8(0);  // the instance matches
  w.U8(0);  // no MARS
  return w.str();
}

// Walks the fixed part in wire order, so each read matters even when its value is dropped.
// `password` is handed back apart from *out and holds UTF-16LE bytes, not UTF-8 like the other
// strings.
bool ParseLogin7(std::string_view p, Login* out, std::string* password) {
  Reader r(p);
  std::uint32_t length = r.U32();
  // The reads of `r` below take 86 bytes in all, so the 94-byte minimum covers them.
  if (!r.ok() || length > p.size() || p.size() < 94) return false;
  out->tds_version = r.U32();
  out->packet_size = r.U32();
  r.U32();  // client program version
  r.U32();  // process id
  r.U32();  // connection id
  out->option_flags1 = r.U8();
  out->option_flags2 = r.U8();
  out->type_flags = r.U8();
  out->option_flags3 = r.U8();
  out->read_only_intent = (out->type_flags & 0x20) != 0;
  r.U32();  // time zone
  r.U32();  // LCID
  // Offsets are in bytes from the start of the payload but lengths in UTF-16 units, hence the
  // doubling. A field that points outside the payload is left unchanged and does not fail the
  // login.
  auto field = [&](std::string* dst) {
    std::uint16_t off = r.U16();
    std::uint16_t cch = r.U16();
    if (dst == nullptr) return;
    if (off + 2u * cch > p.size()) return;
    *dst = Utf16ToUtf8(p.substr(off, 2u * cch));
  };
  field(&out->host);
  field(&out->user);
  {
    std::uint16_t off = r.U16();
    std::uint16_t cch = r.U16();
    // Set from the length alone, before the range is checked.
    out->password_given = cch > 0;
    password->clear();
    if (off + 2u * cch <= p.size()) {
      for (char c : p.substr(off, 2u * cch)) {
        // The client swaps the nibbles and then XORs with 0xA5, so the XOR is undone first. 'a'
        // (0x61) arrives as 0xB3; 0xB3 ^ 0xA5 = 0x16, which swaps back to 0x61.
        auto x = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ 0xA5);
        password->push_back(static_cast<char>((x << 4) | (x >> 4)));
      }
    }
  }
  field(&out->app);
  field(&out->server);
  // Not text, so it is read by hand. When the extension flag is set, it points at a 4-byte offset,
  // which in turn points at the feature list.
  std::uint16_t ext_off = r.U16();
  std::uint16_t ext_len = r.U16();
  field(&out->library);
  field(&out->language);
  field(&out->database);
  // Six raw bytes in the middle of the offset and length pairs; without this step the later pairs
  // would be misread.
  r.Take(6);  // client id
  r.U16();    // SSPI
  r.U16();
  field(&out->attach_db_file);
  if (!r.ok()) return false;
  if ((out->option_flags3 & 0x10) != 0 && ext_len >= 4 && ext_off + 4u <= p.size()) {
    // A second reader, so that a cut feature list ends the loop without failing the login.
    Reader e(p);
    e.Seek(ext_off);
    std::uint32_t feat = e.U32();
    if (e.ok() && feat < p.size()) {
      e.Seek(feat);
      while (e.ok() && !e.AtEnd()) {
        std::uint8_t id = e.U8();
        if (id == 0xFF) break;
        std::uint32_t len = e.U32();
        // Feature data is skipped undecoded; for 0x0A its presence is what counts.
        e.Take(len);
        if (id == 0x0A) out->utf8_feature = true;
      }
    }
  }
  return true;
}

// Leaves the reader at the request body on success. The total includes its own four bytes, so less
// than 4 is malformed and exactly 4 means there are no headers.
bool SkipAllHeaders(Reader& r) {
  std::size_t start = r.pos();
  std::uint32_t total = r.U32();
  if (!r.ok() || total < 4) return false;
  r.Seek(start + total);
  return r.ok();
}

// Everything after the headers is the SQL text in UTF-16LE; there is no length field.
bool ParseBatch(std::string_view payload, std::string* text) {
  Reader r(payload);
  if (!SkipAllHeaders(r)) return false;
  *text = Utf16ToUtf8(r.Take(r.left()));
  return r.ok();
}

namespace {

// Maps the procedure numbers that RPC requests may send in place of a name; nullptr for others,
// which ParseRpc then shows as "proc N".
const char* ProcName(std::uint16_t id) {
  switch (id) {
    case 1:
      return "sp_cursor";
    case 2:
      return "sp_cursoropen";
    case 3:
      return "sp_cursorprepare";
    case 4:
      return "sp_cursorexecute";
    case 5:
      return "sp_cursorprepexec";
    case 6:
      return "sp_cursorunprepare";
    case 7:
      return "sp_cursorfetch";
    case 8:
      return "sp_cursoroption";
    case 9:
      return "sp_cursorclose";
    case 10:
      return "sp_executesql";
    case 11:
      return "sp_prepare";
    case 12:
      return "sp_execute";
    case 13:
      return "sp_prepexec";
    case 14:
      return "sp_prepexecrpc";
    case 15:
      return "sp_unprepare";
    default:
      return nullptr;
  }
}

std::string Sized(const char* name, std::uint32_t n) {
  return std::string(name) + "(" + std::to_string(n) + ")";
}

// Needs 1 to 8 bytes. Shorter values have their top bit spread upward: FE FF reads as 0xFFFE, bit
// 15 is set, and the fill makes it -2. Eight bytes skip that step, as a shift by 64 is undefined.
std::int64_t SignedLE(std::string_view b) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    u |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  }
  if (b.size() < 8 && (u >> (8 * b.size() - 1)) != 0) u |= ~0ULL << (8 * b.size());
  return static_cast<std::int64_t>(u);
}

// Takes at most 8 bytes; an empty view gives 0.
std::uint64_t UnsignedLE(std::string_view b) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    u |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  }
  return u;
}

// Four bytes are a float, widened on return; any other size is read as a double. memcpy carries
// the bits over without breaking the aliasing rules.
double FloatLE(std::string_view b) {
  if (b.size() == 4) {
    std::uint32_t u = static_cast<std::uint32_t>(UnsignedLE(b));
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  std::uint64_t u = UnsignedLE(b);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

Bytes ToBytes(std::string_view b) { return Bytes(b.begin(), b.end()); }

// How the bytes of a string or binary argument are read: kBinary stays Bytes, the other two become
// UTF-8 strings.
enum class Text { kBinary, kLatin1, kUtf16 };

Value TextValue(std::string_view b, Text t) {
  switch (t) {
    case Text::kBinary:
      return Value(ToBytes(b));
    case Text::kLatin1:
      return Value(Latin1ToUtf8(b));
    case Text::kUtf16:
      return Value(Utf16ToUtf8(b));
  }
  return Value();
}

// A PLP value (the (MAX) types): total length, then chunks to a zero one.
bool ReadPlp(Reader& r, Text t, Value* v) {
  // All ones means NULL. Any other total goes unused, since the zero-length chunk marks the end; a
  // client that does not know the total in advance therefore needs no case of its own.
  std::uint64_t total = r.U64();
  if (!r.ok()) return false;
  if (total == ~0ULL) {
    *v = kNull;
    return true;
  }
  // Chunks are joined before decoding because a boundary may fall inside a UTF-16 unit or
  // surrogate pair.
  std::string all;
  for (;;) {
    std::uint32_t n = r.U32();
    if (!r.ok()) return false;
    if (n == 0) break;
    all.append(r.Take(n));
    if (!r.ok()) return false;
  }
  *v = TextValue(all, t);
  return true;
}

DateTime DateOf(std::int64_t days_since_1970) {
  DateTime t;
  CivilFromDays(days_since_1970, &t);
  return t;
}

// TYPE_INFO and the value of one RPC parameter (MS-TDS 2.2.5.4-2.2.5.5).
bool ReadTypedValue(Reader& r, Param* p, std::string* error) {
  // Returns false when the reader runs short, the scale is out of range or the type is unknown.
  // Only the unknown type sets *error; ParseRpc words the rest.
  std::uint8_t t = r.U8();
  // For types with no length byte, which therefore cannot be NULL. `decode` runs only once all n
  // bytes are there, so it may index them freely.
  auto fixed = [&](const char* name, std::size_t n, auto decode) {
    p->type = name;
    std::string_view b = r.Take(n);
    if (r.ok()) p->value = decode(b);
    return r.ok();
  };
  // For nullable types: the declared size, shown in the type name, then the size of this value,
  // where 0 means NULL.
  auto bytelen = [&](const char* name, auto decode) {
    std::uint8_t max = r.U8();
    p->type = Sized(name, max);
    std::uint8_t n = r.U8();
    if (!r.ok()) return false;
    if (n == 0) {
      p->value = kNull;
      return true;
    }
    std::string_view b = r.Take(n);
    if (r.ok()) p->value = decode(b);
    return r.ok();
  };
  auto integer = [](std::string_view b) { return Value(SignedLE(b)); };
  auto real = [](std::string_view b) { return Value(FloatLE(b)); };
  auto raw = [](std::string_view b) { return Value(ToBytes(b)); };
  auto legacy_datetime = [](std::string_view b) {
    DateTime dt;
    // The 4-byte form holds unsigned days and whole minutes, two bytes each.
    if (b.size() == 4) {
      dt = DateOf(kDay1900 + static_cast<std::int64_t>(UnsignedLE(b.substr(0, 2))));
      SetNanosOfDay(static_cast<std::int64_t>(UnsignedLE(b.substr(2, 2))) * 60'000'000'000LL, &dt);
    } else {
      // Signed, because dates before 1900 have negative day numbers.
      dt = DateOf(kDay1900 + SignedLE(b.substr(0, 4)));
      // Ticks of 1/300 s: (ticks * 10 + 1) / 3 turns 1, 2 and 3 into 3, 7 and 10 ms.
      std::int64_t ticks = static_cast<std::int64_t>(UnsignedLE(b.substr(4, 4)));
      // 1/300 s, shown to the millisecond as the server rounds it.
      SetNanosOfDay((ticks * 10 + 1) / 3 * 1'000'000, &dt);
    }
    return Value(dt);
  };
  switch (t) {
    case 0x1F:
      p->type = "NULL";
      p->value = kNull;
      return true;
    case 0x30:
      // The one-byte integer is unsigned on the server: 0xFF is 255, not -1. INTN makes the same
      // exception for size 1.
      return fixed("INT1", 1, [](std::string_view b) { return Value(UnsignedLE(b)); });
    case 0x32:
      return fixed("BIT", 1, [](std::string_view b) { return Value(b[0] != 0); });
    case 0x34:
      return fixed("INT2", 2, integer);
    case 0x38:
      return fixed("INT4", 4, integer);
    case 0x7F:
      return fixed("INT8", 8, integer);
    case 0x3B:
      return fixed("FLT4", 4, real);
    case 0x3E:
      return fixed("FLT8", 8, real);
    case 0x3D:
      return fixed("DATETIME", 8, legacy_datetime);
    case 0x3A:
      return fixed("DATETIM4", 4, legacy_datetime);
    case 0x3C:
      // Money, like GUID and decimal values below, is kept as its wire bytes.
      return fixed("MONEY", 8, raw);
    case 0x7A:
      return fixed("MONEY4", 4, raw);
    case 0x26:
      return bytelen("INTN", [](std::string_view b) {
        return b.size() == 1 ? Value(UnsignedLE(b)) : Value(SignedLE(b));
      });
    case 0x68:
      return bytelen("BITN", [](std::string_view b) { return Value(b[0] != 0); });
    case 0x6D:
      return bytelen("FLTN", real);
    case 0x6F:
      return bytelen("DATETIMN", legacy_datetime);
    case 0x6E:
      return bytelen("MONEYN", raw);
    case 0x24:
      return bytelen("GUID", raw);
    case 0x37:
    case 0x3F:
    case 0x6A:
    case 0x6C: {
      const char* name = t == 0x6A || t == 0x37 ? "DECIMALN" : "NUMERICN";
      std::uint8_t max = r.U8();
      std::uint8_t prec = r.U8();
      std::uint8_t scale = r.U8();
      p->type = std::string(name) + "(" + std::to_string(max) + "," + std::to_string(prec) + "," +
                std::to_string(scale) + ")";
      std::uint8_t n = r.U8();
      // A cut input also reads as n == 0; the r.ok() at the end turns that into a failure.
      if (n == 0) {
        p->value = kNull;
      } else {
        p->value = ToBytes(r.Take(n));
      }
      return r.ok();
    }
    case 0x28: {  // DATEN
      p->type = "DATEN";
      std::uint8_t n = r.U8();
      if (n == 0) {
        p->value = kNull;
        return r.ok();
      }
      std::string_view b = r.Take(n);
      if (r.ok()) p->value = DateOf(kDay0001 + static_cast<std::int64_t>(UnsignedLE(b)));
      return r.ok();
    }
    case 0x29:    // TIMEN
    case 0x2A:    // DATETIME2N
    case 0x2B: {  // DATETIMEOFFSETN
      std::uint8_t scale = r.U8();
      p->type = Sized(t == 0x29 ? "TIMEN" : t == 0x2A ? "DATETIME2N" : "DATETIMEOFFSETN", scale);
      std::uint8_t n = r.U8();
      // The scale must be checked before TimeBytes and Pow10(9 - scale) use it.
      if (!r.ok() || scale > 7) return false;
      if (n == 0) {
        p->value = kNull;
        return true;
      }
      std::string_view b = r.Take(n);
      const std::size_t tb = static_cast<std::size_t>(TimeBytes(scale));
      if (!r.ok() || b.size() < tb) return false;
      std::int64_t units = static_cast<std::int64_t>(UnsignedLE(b.substr(0, tb)));
      DateTime dt;
      // TIMEN carries no date, so the default one stays. The offset bytes of DATETIMEOFFSETN were
      // consumed by Take(n) but are not decoded.
      if (t != 0x29 && b.size() >= tb + 3) {
        dt = DateOf(kDay0001 + static_cast<std::int64_t>(UnsignedLE(b.substr(tb, 3))));
      }
      // At scale 3, 1500 units times 10^6 make 1,500,000,000 ns, or 1.5 s.
      SetNanosOfDay(units * Pow10(9 - scale), &dt);
      p->value = dt;
      return true;
    }
    case 0xA5:    // BIGVARBINARY
    case 0xAD:    // BIGBINARY
    case 0xA7:    // BIGVARCHAR
    case 0xAF:    // BIGCHAR
    case 0xE7:    // NVARCHAR
    case 0xEF: {  // NCHAR
      const char* name = t == 0xA5   ? "BIGVARBINARY"
                         : t == 0xAD ? "BIGBINARY"
                         : t == 0xA7 ? "BIGVARCHAR"
                         : t == 0xAF ? "BIGCHAR"
                         : t == 0xE7 ? "NVARCHAR"
                                     : "NCHAR";
      Text text = t == 0xA5 || t == 0xAD   ? Text::kBinary
                  : t == 0xE7 || t == 0xEF ? Text::kUtf16
                                           : Text::kLatin1;
      // A size in bytes even for UTF-16, so an nvarchar(100) argument shows as NVARCHAR(200).
      // 0xFFFF means (MAX) and a different value layout.
      std::uint16_t max = r.U16();
      if (text != Text::kBinary) r.Take(5);  // collation
      if (!r.ok()) return false;
      if (max == 0xFFFF) {
        p->type = std::string(name) + "(MAX)";
        return ReadPlp(r, text, &p->value);
      }
      p->type = Sized(name, max);
      std::uint16_t n = r.U16();
      if (!r.ok()) return false;
      // NULL has its own mark here, so a length of 0 is an empty string and not NULL as in the
      // byte-length types.
      if (n == 0xFFFF) {
        p->value = kNull;
        return true;
      }
      std::string_view b = r.Take(n);
      if (r.ok()) p->value = TextValue(b, text);
      return r.ok();
    }
    case 0x23:    // TEXT
    case 0x63:    // NTEXT
    case 0x22: {  // IMAGE
      p->type = t == 0x23 ? "TEXT" : t == 0x63 ? "NTEXT" : "IMAGE";
      Text text = t == 0x22 ? Text::kBinary : t == 0x63 ? Text::kUtf16 : Text::kLatin1;
      r.U32();  // the largest length
      // IMAGE is binary and has no collation to skip.
      if (t != 0x22) r.Take(5);
      std::uint32_t n = r.U32();
      if (!r.ok()) return false;
      if (n == 0xFFFFFFFFu) {
        p->value = kNull;
        return true;
      }
      std::string_view b = r.Take(n);
      if (r.ok()) p->value = TextValue(b, text);
      return r.ok();
    }
    // The length of an unknown type is unknown too, so nothing after it can be found and the
    // request is given up.
    default: {
      static const char kHex[] = "0123456789abcdef";
      *error = std::string("an argument of type 0x") + kHex[t >> 4] + kHex[t & 15] +
               ", which the stand-in does not speak";
      return false;
    }
  }
}

}  // namespace

// A request may hold several calls. Calls read before a failure stay in *calls, so the caller
// should look at the result first.
bool ParseRpc(std::string_view payload, std::vector<RpcCall>* calls, std::string* error) {
  Reader r(payload);
  if (!SkipAllHeaders(r)) {
    *error = "no ALL_HEADERS";
    return false;
  }
  while (!r.AtEnd()) {
    RpcCall call;
    std::uint16_t len = r.U16();
    // 0xFFFF in place of a name length says that a procedure number follows.
    if (len == 0xFFFF) {
      std::uint16_t id = r.U16();
      const char* name = ProcName(id);
      call.proc = name != nullptr ? name : "proc " + std::to_string(id);
    } else {
      call.proc = r.Utf16(len);
    }
    r.U16();  // option flags
    while (r.ok() && !r.AtEnd()) {
      // Peeked, not read: if it is no separator, the same byte is the length of the parameter's
      // name.
      std::uint8_t next = r.Peek();
      // Separators of the calls of one request (7.2+: 0xFF, 0xFE; 0x80).
      if (next == 0x80 || next == 0xFE || next == 0xFF) {
        r.U8();
        break;
      }
      Param p;
      p.name = r.Utf16(r.U8());
      // Bit 0 of the status byte marks an output parameter.
      p.output = (r.U8() & 0x01) != 0;
      // Leaves the inner loop only; the check after it reports the cut call.
      if (!r.ok()) break;
      if (!ReadTypedValue(r, &p, error)) {
        // Keeps a message ReadTypedValue has set. The test is for emptiness, so *error must come
        // in empty.
        if (error->empty()) *error = "a cut argument of " + call.proc;
        return false;
      }
      call.params.push_back(std::move(p));
    }
    if (!r.ok()) {
      *error = "a cut call of " + call.proc;
      return false;
    }
    calls->push_back(std::move(call));
  }
  return true;
}

bool ParseTransaction(std::string_view payload, TransactionAsk* out) {
  Reader r(payload);
  if (!SkipAllHeaders(r)) return false;
  std::uint16_t type = r.U16();
  switch (type) {
    case 5:  // TM_BEGIN_XACT: isolation, name
      out->what = "begin";
      break;
    case 7:  // TM_COMMIT_XACT: name, flags, [isolation, name]
    case 8:  // TM_ROLLBACK_XACT
      out->what = type == 7 ? "commit" : "rollback";
      // Steps over the transaction name to reach the flags.
      r.Take(r.U8());
      // Bit 0 asks for a new transaction right after this one ends; its isolation level and name
      // are left unread.
      out->begins_next = (r.U8() & 0x01) != 0;
      break;
    default:
      // An unknown type is not a parse failure; the caller gets its number in `what`.
      out->what = "request " + std::to_string(type);
  }
  return r.ok();
}

// ---------------------------------------------------------------- tokens

void PutDone(Writer& w, std::uint8_t token, std::uint16_t status, std::uint64_t count) {
  w.U8(token);
  w.U16(status);
  w.U16(0);  // current command
  w.U64(count);
}

void PutMessage(Writer& w, std::uint8_t token, std::int32_t number, std::uint8_t state,
                std::uint8_t cls, std::string_view message) {
  // The token's length comes before its contents, so the contents are built in a Writer of their
  // own and measured first. PutEnvChange and PutLoginAck work the same way.
  Writer body;
  body.U32(static_cast<std::uint32_t>(number));
  body.U8(state);
  body.U8(cls);
  body.USVarChar(message);
  body.BVarChar("tdsfake");
  // No procedure name, but the empty string still needs its zero length byte.
  body.BVarChar("");
  body.U32(1);  // line
  w.U8(token);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Raw(body.str());
}

void PutEnvChange(Writer& w, std::uint8_t type, std::string_view now, std::string_view was) {
  Writer body;
  body.U8(type);
  body.BVarChar(now);
  body.BVarChar(was);
  w.U8(kTokenEnvChange);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Raw(body.str());
}

void PutEnvChangeBytes(Writer& w, std::uint8_t type, std::string_view now, std::string_view was) {
  w.U8(kTokenEnvChange);
  // The 3 covers the type and the two length bytes: 5 new bytes and no old ones give 8.
  w.U16(static_cast<std::uint16_t>(3 + now.size() + was.size()));
  w.U8(type);
  w.U8(static_cast<std::uint8_t>(now.size()));
  w.Raw(now);
  w.U8(static_cast<std::uint8_t>(was.size()));
  w.Raw(was);
}

void PutLoginAck(Writer& w, std::uint32_t tds_version) {
  // U32 would write 0x74000004 as 04 00 00 74, so the version is written byte by byte as 74 00 00
  // 04.
  Writer body;
  body.U8(1);  // SQL interface
  // The version goes most significant byte first here.
  body.U8(tds_version >> 24);
  body.U8((tds_version >> 16) & 0xFF);
  body.U8((tds_version >> 8) & 0xFF);
  body.U8(tds_version & 0xFF);
  body.BVarChar("Microsoft SQL Server");
  body.U8(16);  // 16.0.1000
  body.U8(0);
  body.U8(0x03);
  body.U8(0xE8);
  w.U8(kTokenLoginAck);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Raw(body.str());
}

void PutReturnStatus(Writer& w, std::int32_t status) {
  w.U8(kTokenReturnStatus);
  w.U32(static_cast<std::uint32_t>(status));
}

void PutReturnValueInt(Writer& w, std::uint16_t ordinal, std::string_view name, std::int32_t v) {
  w.U8(kTokenReturnValue);
  w.U16(ordinal);
  w.BVarChar(name);
  w.U8(0x01);  // an output parameter
  w.U32(0);    // user type
  w.U16(0);    // flags
  w.U8(0x26);  // INTN(4)
  // The declared size, then the size of this value, the layout that `bytelen` reads in
  // ReadTypedValue.
  w.U8(4);
  w.U8(4);
  w.U32(static_cast<std::uint32_t>(v));
}

namespace {

bool IsText(Type t) { return t == Type::kVarChar || t == Type::kNVarChar; }
bool IsVar(Type t) { return IsText(t) || t == Type::kVarBinary; }

// Bytes of a var value on the wire.
std::string VarBytes(const Column& c, const Value& v) {
  // A string in a varbinary column passes through unchanged. Anything other than a string or Bytes
  // makes std::get throw, which Fits has ruled out for settled rows.
  if (const auto* s = std::get_if<std::string>(&v.data())) {
    if (c.type == Type::kNVarChar) return Utf8ToUtf16(*s);
    if (c.type == Type::kVarChar) return Utf8ToLatin1(*s);
    return *s;
  }
  const auto& b = std::get<Bytes>(v.data());
  return std::string(b.begin(), b.end());
}

// The column's length in characters (bytes for binary) of a value.
std::size_t VarLength(const Column& c, const Value& v) {
  // Encodes the value to measure it, so the length is that of the wire form: a character beyond
  // U+FFFF counts as two in an nvarchar column.
  std::string b = VarBytes(c, v);
  return c.type == Type::kNVarChar ? b.size() / 2 : b.size();
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kTinyInt:
      return "tinyint";
    case Type::kSmallInt:
      return "smallint";
    case Type::kInt:
      return "int";
    case Type::kBigInt:
      return "bigint";
    case Type::kBit:
      return "bit";
    case Type::kReal:
      return "real";
    case Type::kFloat:
      return "float";
    case Type::kDateTime:
      return "datetime";
    case Type::kDateTime2:
      return "datetime2";
    case Type::kVarChar:
      return "varchar";
    case Type::kNVarChar:
      return "nvarchar";
    case Type::kVarBinary:
      return "varbinary";
  }
  return "?";
}

// Checks the kind of value, not its magnitude. What it admits must match what AsInt, AsDouble and
// VarBytes can unpack, or PutRow throws halfway through a row.
bool Fits(Type t, const Value& v) {
  const auto& d = v.data();
  if (v.is_null()) return true;
  switch (t) {
    case Type::kTinyInt:
    case Type::kSmallInt:
    case Type::kInt:
    case Type::kBigInt:
      return std::holds_alternative<std::int64_t>(d);
    case Type::kBit:
      return std::holds_alternative<bool>(d) || std::holds_alternative<std::int64_t>(d);
    case Type::kReal:
    case Type::kFloat:
      return std::holds_alternative<double>(d) || std::holds_alternative<std::int64_t>(d);
    case Type::kDateTime:
    case Type::kDateTime2:
      return std::holds_alternative<DateTime>(d);
    case Type::kVarChar:
    case Type::kNVarChar:
      return std::holds_alternative<std::string>(d);
    case Type::kVarBinary:
      return std::holds_alternative<Bytes>(d) || std::holds_alternative<std::string>(d);
  }
  return false;
}

// Returns 0 for types whose size depends on the column or the value.
std::uint8_t FixedSize(Type t) {
  switch (t) {
    case Type::kTinyInt:
      return 1;
    case Type::kSmallInt:
      return 2;
    case Type::kInt:
      return 4;
    case Type::kBigInt:
      return 8;
    case Type::kBit:
      return 1;
    case Type::kReal:
      return 4;
    case Type::kFloat:
      return 8;
    case Type::kDateTime:
      return 8;
    default:
      return 0;
  }
}

double AsDouble(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.data())) return static_cast<double>(*i);
  return std::get<double>(v.data());
}

std::int64_t AsInt(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.data())) return *b ? 1 : 0;
  return std::get<std::int64_t>(v.data());
}

}  // namespace

void SettleColumns(std::vector<Column>& columns, const std::vector<std::vector<Value>>& rows) {
  // Row widths are checked for all rows first, because the loop over the columns indexes
  // rows[i][k].
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != columns.size()) {
      throw std::invalid_argument("tdsfake: row " + std::to_string(i) + " has " +
                                  std::to_string(rows[i].size()) + " values for " +
                                  std::to_string(columns.size()) + " columns");
    }
  }
  for (std::size_t k = 0; k < columns.size(); ++k) {
    Column& c = columns[k];
    std::size_t longest = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Value& v = rows[i][k];
      if (!Fits(c.type, v)) {
        throw std::invalid_argument("tdsfake: column " + c.name + " (" + TypeName(c.type) +
                                    ") cannot hold " + v.ToString());
      }
      if (IsVar(c.type) && !v.is_null()) longest = std::max(longest, VarLength(c, v));
    }
    if (c.type == Type::kDateTime2) {
      if (c.size == 0) c.size = 7;
      if (c.size < 0 || c.size > 7) throw std::invalid_argument("tdsfake: datetime2 scale 0-7");
    } else if (IsVar(c.type)) {
      // Both limits are 8000 bytes on the wire, as an nvarchar unit takes two.
      const std::size_t limit = c.type == Type::kNVarChar ? 4000 : 8000;
      // An unset size follows the data: for nvarchar, a longest value of 10 gives 4000 and one of
      // 5000 gives kMax.
      if (c.size == 0) c.size = longest > limit ? kMax : static_cast<int>(limit);
      // `c.size < 1` comes before the cast, which would turn a negative size into a huge one.
      if (c.size != kMax && (c.size < 1 || static_cast<std::size_t>(c.size) > limit)) {
        throw std::invalid_argument("tdsfake: column " + c.name + ": size 1 to " +
                                    std::to_string(limit) + ", or kMax");
      }
      if (c.size != kMax && longest > static_cast<std::size_t>(c.size)) {
        throw std::invalid_argument("tdsfake: column " + c.name + " holds a value longer than " +
                                    std::to_string(c.size));
      }
    }
  }
}

void PutColMetadata(Writer& w, const std::vector<Column>& columns) {
  w.U8(kTokenColMetadata);
  w.U16(static_cast<std::uint16_t>(columns.size()));
  for (const Column& c : columns) {
    w.U32(0);       // user type
    // Every column is nullable, which is why the nullable type numbers are used below even for
    // plain integers; PutRow can then send NULL as a length of 0.
    w.U16(0x0001);  // nullable
    switch (c.type) {
      case Type::kTinyInt:
      case Type::kSmallInt:
      case Type::kInt:
      case Type::kBigInt:
        w.U8(0x26);
        w.U8(FixedSize(c.type));
        break;
      case Type::kBit:
        w.U8(0x68);
        w.U8(1);
        break;
      case Type::kReal:
      case Type::kFloat:
        w.U8(0x6D);
        w.U8(FixedSize(c.type));
        break;
      case Type::kDateTime:
        w.U8(0x6F);
        w.U8(8);
        break;
      case Type::kDateTime2:
        w.U8(0x2A);
        w.U8(static_cast<std::uint8_t>(c.size));
        break;
      case Type::kVarChar:
      case Type::kNVarChar:
      case Type::kVarBinary: {
        w.U8(c.type == Type::kVarChar ? 0xA7 : c.type == Type::kNVarChar ? 0xE7 : 0xA5);
        // In bytes: an nvarchar column of size 50 sends 100. 0xFFFF announces the chunked layout,
        // so this choice and the kMax branch in PutRow have to agree.
        std::uint16_t max = c.size == kMax              ? 0xFFFF
                            : c.type == Type::kNVarChar ? static_cast<std::uint16_t>(2 * c.size)
                                                        : static_cast<std::uint16_t>(c.size);
        w.U16(max);
        if (IsText(c.type)) w.Raw(kCollation, sizeof kCollation);
        break;
      }
    }
    w.BVarChar(c.name);
  }
}

// Values carry no type of their own; the client reads them by the column metadata, so `columns`
// must be the same settled list that PutColMetadata got.
void PutRow(Writer& w, const std::vector<Column>& columns, const std::vector<Value>& row) {
  w.U8(kTokenRow);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Column& c = columns[k];
    const Value& v = row[k];
    if (IsVar(c.type)) {
      if (c.size == kMax) {
        if (v.is_null()) {
          w.U64(~0ULL);
          continue;
        }
        std::string b = VarBytes(c, v);
        w.U64(b.size());
        // An empty value sends no chunk, since a chunk of length 0 is the end mark and a second
        // one would be read as the next column. "abc" goes out as total 3, chunk length 3, the
        // bytes, then 0.
        if (!b.empty()) {
          w.U32(static_cast<std::uint32_t>(b.size()));
          w.Raw(b);
        }
        w.U32(0);
        continue;
      }
      if (v.is_null()) {
        // 0xFFFF is NULL; an empty value has length 0.
        w.U16(0xFFFF);
        continue;
      }
      std::string b = VarBytes(c, v);
      w.U16(static_cast<std::uint16_t>(b.size()));
      w.Raw(b);
      continue;
    }
    // For all the remaining types a length byte of 0 is NULL.
    if (v.is_null()) {
      w.U8(0);
      continue;
    }
    switch (c.type) {
      case Type::kTinyInt:
      case Type::kSmallInt:
      case Type::kInt:
      case Type::kBigInt:
      case Type::kBit: {
        std::uint8_t n = FixedSize(c.type);
        auto u = static_cast<std::uint64_t>(AsInt(v));
        // Any nonzero integer counts as 1. This happens before the low byte is taken, or 256 would
        // be sent as 0.
        if (c.type == Type::kBit) u = u != 0 ? 1 : 0;
        w.U8(n);
        // Sends the low n bytes, which keeps the sign: -2 as a smallint is FE FF.
        for (std::uint8_t i = 0; i < n; ++i) w.U8(static_cast<std::uint8_t>(u >> (8 * i)));
        break;
      }
      case Type::kReal: {
        float f = static_cast<float>(AsDouble(v));
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        w.U8(4);
        w.U32(u);
        break;
      }
      case Type::kFloat: {
        double d = AsDouble(v);
        std::uint64_t u;
        std::memcpy(&u, &d, 8);
        w.U8(8);
        w.U64(u);
        break;
      }
      case Type::kDateTime: {
        const auto& t = std::get<DateTime>(v.data());
        std::int64_t days =
            DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
            kDay1900;
        // 1/300 s ticks, rounded as the server rounds.
        std::int64_t ticks = std::llround(static_cast<double>(NanosOfDay(t)) * 3e-7);
        w.U8(8);
        // Days before 1900 are negative; the cast keeps their two's complement bits.
        w.U32(static_cast<std::uint32_t>(days));
        w.U32(static_cast<std::uint32_t>(ticks));
        break;
      }
      case Type::kDateTime2: {
        const auto& t = std::get<DateTime>(v.data());
        const int scale = c.size;
        // Cuts digits beyond the scale instead of rounding them: 1.2345678 s at scale 3 is 1234
        // units.
        std::int64_t units = NanosOfDay(t) / Pow10(9 - scale);
        std::int64_t days =
            DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
            kDay0001;
        const int tb = TimeBytes(scale);
        // Time bytes plus three for the date, so 8 at scale 7 and 6 at scale 0 to 2.
        w.U8(static_cast<std::uint8_t>(tb + 3));
        for (int i = 0; i < tb; ++i) w.U8(static_cast<std::uint8_t>(units >> (8 * i)));
        for (int i = 0; i < 3; ++i) w.U8(static_cast<std::uint8_t>(days >> (8 * i)));
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace tdsfake::internal
