/*
 * Parses the bodies of requests that arrive after the login. Each of the three parsers first skips
 * ALL_HEADERS, then reads its fields through a Reader, whose sticky flag tells in the end whether
 * the payload was long enough. ParseRpc is the largest: it loops over the calls of a request and
 * their parameters, and ReadTypedValue turns each wire type into a type name and a Value. Failures
 * come back as false, and for RPCs also as a text.
 */
#include "testing/tdsfake/internal/requests.h"

#include <cstring>

#include "testing/tdsfake/internal/dates.h"

namespace tdsfake::internal {

// The total counts its own four bytes, so the body begins at start + total: a total of 22 at
// position 0 leaves the reader at 22. A total below 4 would point back into the length itself and
// is refused.
bool SkipAllHeaders(Reader& r) {
  std::size_t start = r.pos();
  std::uint32_t total = r.U32();
  if (!r.ok() || total < 4) return false;
  r.Seek(start + total);
  return r.ok();
}

// All that follows the headers is the SQL text in UTF-16LE, with no length of its own.
bool ParseBatch(std::string_view payload, std::string* text) {
  Reader r(payload);
  if (!SkipAllHeaders(r)) return false;
  *text = Utf16ToUtf8(r.Take(r.left()));
  return r.ok();
}

namespace {

// Gives nullptr for an id outside 1 to 15; ParseRpc then makes up a name such as "proc 99".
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

// The number is the one on the wire, which for NVARCHAR counts bytes: a parameter of 20 characters
// shows as NVARCHAR(40).
std::string Sized(const char* name, std::uint32_t n) {
  return std::string(name) + "(" + std::to_string(n) + ")";
}

// Widens a little-endian integer of 1 to 8 bytes. FE FF gives 0xFFFE, whose top bit is set, so the
// upper 48 bits are filled with ones and the result is -2.
std::int64_t SignedLE(std::string_view b) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    u |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  }
  // Eight bytes need no filling, and a shift by 64 would be undefined.
  if (b.size() < 8 && (u >> (8 * b.size() - 1)) != 0) u |= ~0ULL << (8 * b.size());
  return static_cast<std::int64_t>(u);
}

std::uint64_t UnsignedLE(std::string_view b) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    u |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  }
  return u;
}

// Four bytes are a float, any other length is read as a double. The bits are copied with memcpy,
// as a pointer cast would break the aliasing rules.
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
  std::uint64_t total = r.U64();
  if (!r.ok()) return false;
  // All ones stands for NULL, and no chunks follow it. Any other total is not used, so a sender
  // that does not know the length up front is read the same way.
  if (total == ~0ULL) {
    *v = kNull;
    return true;
  }
  // Chunks are joined before the text is converted, since a chunk may end inside a UTF-16 unit or
  // between the halves of a surrogate pair.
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

// TYPE_INFO and the value of one RPC parameter (MS-TDS 2.2.5.4-2.2.5.5).
bool ReadTypedValue(Reader& r, Param* p, std::string* error) {
  // On false, `error` is set only for an unknown type. Where the bytes run out it stays as it
  // came, and ParseRpc relies on finding it empty to add its own text.
  std::uint8_t t = r.U8();
  // Types whose length follows from the type byte alone. `decode` runs only when all n bytes were
  // there, so it may index them freely.
  auto fixed = [&](const char* name, std::size_t n, auto decode) {
    p->type = name;
    std::string_view b = r.Take(n);
    if (r.ok()) p->value = decode(b);
    return r.ok();
  };
  // Types with a largest length in the type and a one-byte length before the value. Length 0 is
  // NULL, so `decode` never sees an empty view.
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
  // Four bytes are days and minutes, both unsigned; eight are signed days, which reach back before
  // 1900, and ticks.
  auto legacy_datetime = [](std::string_view b) {
    DateTime dt;
    if (b.size() == 4) {
      dt = DateOf(kDay1900 + static_cast<std::int64_t>(UnsignedLE(b.substr(0, 2))));
      SetNanosOfDay(static_cast<std::int64_t>(UnsignedLE(b.substr(2, 2))) * 60'000'000'000LL, &dt);
    } else {
      dt = DateOf(kDay1900 + SignedLE(b.substr(0, 4)));
      // Ticks 1, 2 and 3 come out as 11 / 3 = 3, 21 / 3 = 7 and 31 / 3 = 10 milliseconds, in
      // integer division.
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
      return fixed("MONEY", 8, raw);
    case 0x7A:
      return fixed("MONEY4", 4, raw);
    case 0x26:
      // One byte is a tinyint, which has no sign: 0xFF is 255, not -1. The longer ones are signed.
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
      // Shows the largest length, precision and scale, as in DECIMALN(17,38,4). The value itself
      // is kept as its wire bytes, without decoding.
      p->type = std::string(name) + "(" + std::to_string(max) + "," + std::to_string(prec) + "," +
                std::to_string(scale) + ")";
      std::uint8_t n = r.U8();
      if (n == 0) {
        p->value = kNull;
      } else {
        p->value = ToBytes(r.Take(n));
      }
      return r.ok();
    }
    case 0x28: {  // DATEN
      p->type = "DATEN";
      // Unlike the types read by `bytelen`, the type has no largest length, so the length of the
      // value comes right after the type byte.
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
      // The scale is checked before it is used, since Pow10(9 - scale) below relies on 0 to 7.
      if (!r.ok() || scale > 7) return false;
      if (n == 0) {
        p->value = kNull;
        return true;
      }
      std::string_view b = r.Take(n);
      const std::size_t tb = static_cast<std::size_t>(TimeBytes(scale));
      if (!r.ok() || b.size() < tb) return false;
      // The time counts units of 10^-scale seconds since midnight. At scale 3, 45296789 units
      // times 10^6 ns make 12:34:56.789.
      std::int64_t units = static_cast<std::int64_t>(UnsignedLE(b.substr(0, tb)));
      DateTime dt;
      // The three-byte date follows the time, and TIMEN has none. The offset at the end of a
      // DATETIMEOFFSETN is not read, so the value holds the date and time as sent.
      if (t != 0x29 && b.size() >= tb + 3) {
        dt = DateOf(kDay0001 + static_cast<std::int64_t>(UnsignedLE(b.substr(tb, 3))));
      }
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
      std::uint16_t max = r.U16();
      if (text != Text::kBinary) r.Take(5);  // collation
      if (!r.ok()) return false;
      // This length marks a (MAX) type, whose value comes in chunks instead of after a two-byte
      // length.
      if (max == 0xFFFF) {
        p->type = std::string(name) + "(MAX)";
        return ReadPlp(r, text, &p->value);
      }
      p->type = Sized(name, max);
      std::uint16_t n = r.U16();
      if (!r.ok()) return false;
      // NULL has its own mark here, because length 0 is an empty string.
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
      // The collation, which IMAGE does not have.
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
    default: {
      // The length of an unknown type is unknown too, so nothing after it could be found and the
      // whole request is given up.
      static const char kHex[] = "0123456789abcdef";
      *error = std::string("an argument of type 0x") + kHex[t >> 4] + kHex[t & 15] +
               ", which the stand-in does not speak";
      return false;
    }
  }
}

}  // namespace

// Appends to `calls` without clearing it, so calls read before a failure stay there.
bool ParseRpc(std::string_view payload, std::vector<RpcCall>* calls, std::string* error) {
  Reader r(payload);
  if (!SkipAllHeaders(r)) {
    *error = "no ALL_HEADERS";
    return false;
  }
  while (!r.AtEnd()) {
    RpcCall call;
    std::uint16_t len = r.U16();
    // This length means that a ProcID follows in place of a name.
    if (len == 0xFFFF) {
      std::uint16_t id = r.U16();
      const char* name = ProcName(id);
      call.proc = name != nullptr ? name : "proc " + std::to_string(id);
    } else {
      call.proc = r.Utf16(len);
    }
    r.U16();  // option flags
    while (r.ok() && !r.AtEnd()) {
      // This byte is either a separator or the length of the next parameter's name, so it is only
      // peeked at and left for the read below.
      std::uint8_t next = r.Peek();
      // Separators of the calls of one request (7.2+: 0xFF, 0xFE; 0x80).
      if (next == 0x80 || next == 0xFE || next == 0xFF) {
        r.U8();
        break;
      }
      Param p;
      p.name = r.Utf16(r.U8());
      p.output = (r.U8() & 0x01) != 0;
      if (!r.ok()) break;
      if (!ReadTypedValue(r, &p, error)) {
        // An empty text here means that the value ended too early or had a scale out of range.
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

// Reads only what the answer depends on: the isolation level and name of a begin stay unread, as
// does what follows the flags of a commit or rollback.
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
      // The transaction name, skipped to reach the flags; its length is in bytes.
      r.Take(r.U8());
      // Bit 0 asks for a new transaction as soon as this one ends.
      out->begins_next = (r.U8() & 0x01) != 0;
      break;
    default:
      out->what = "request " + std::to_string(type);
  }
  return r.ok();
}

}  // namespace tdsfake::internal
