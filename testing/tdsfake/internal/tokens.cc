/*
 * Writes the tokens of a reply into a Writer: messages, environment changes, the login answer,
 * return values and result sets. Tokens that carry a length are mostly built in a second Writer
 * first, because the length stands before the body. For a result set the order matters:
 * SettleColumns checks the values and fixes the column sizes, then PutColMetadata and PutRow both
 * go by those sizes, so a client can read the rows only if all three saw the same columns.
 */
#include "testing/tdsfake/internal/tokens.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testing/tdsfake/internal/dates.h"

namespace tdsfake::internal {

// Always 13 bytes, with the count in eight, as TDS 7.2 and later have it.
void PutDone(Writer& w, std::uint8_t token, std::uint16_t status, std::uint64_t count) {
  w.U8(token);
  w.U16(status);
  w.U16(0);  // current command
  w.U64(count);
}

// The caller's token decides whether this is an error or an information message; the body has the
// same layout for both. The length leaves out the token byte and the length field itself.
void PutMessage(Writer& w, std::uint8_t token, std::int32_t number, std::uint8_t state,
                std::uint8_t cls, std::string_view message) {
  Writer body;
  body.U32(static_cast<std::uint32_t>(number));
  body.U8(state);
  body.U8(cls);
  body.USVarChar(message);
  body.BVarChar("tdsfake");
  // The procedure name, empty here, which still takes one zero byte for its length.
  body.BVarChar("");
  body.U32(1);  // line
  w.U8(token);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Raw(body.str());
}

// The new value goes before the old one, and both are text. An empty one is a single zero byte.
void PutEnvChange(Writer& w, std::uint8_t type, std::string_view now, std::string_view was) {
  Writer body;
  body.U8(type);
  body.BVarChar(now);
  body.BVarChar(was);
  w.U8(kTokenEnvChange);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Raw(body.str());
}

// For values that are bytes and not text, so the lengths count bytes. Each value has to fit a
// one-byte length, at most 255.
void PutEnvChangeBytes(Writer& w, std::uint8_t type, std::string_view now, std::string_view was) {
  w.U8(kTokenEnvChange);
  // The 3 is the type and the two length bytes: 8 new bytes and no old ones make 11.
  w.U16(static_cast<std::uint16_t>(3 + now.size() + was.size()));
  w.U8(type);
  w.U8(static_cast<std::uint8_t>(now.size()));
  w.Raw(now);
  w.U8(static_cast<std::uint8_t>(was.size()));
  w.Raw(was);
}

// Writer::U32 would turn the version round, so it is written byte by byte: 0x74000004 goes out as
// 74 00 00 04.
void PutLoginAck(Writer& w, std::uint32_t tds_version) {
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
  // The build number, high byte first: 0x03E8 is 1000.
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
  // The largest length of the type, then the length of this value; a 0 in second place would mean
  // NULL.
  w.U8(4);
  w.U8(4);
  w.U32(static_cast<std::uint32_t>(v));
}

namespace {

bool IsText(Type t) { return t == Type::kVarChar || t == Type::kNVarChar; }
bool IsVar(Type t) { return IsText(t) || t == Type::kVarBinary; }

// Bytes of a var value on the wire.
std::string VarBytes(const Column& c, const Value& v) {
  // Needs a value that is not null and has passed Fits; std::get throws on anything else. Text in
  // a varbinary column goes out as its own bytes, unconverted.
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
  // Measured after conversion, as the UTF-8 length would mislead: "é" is two bytes there but
  // counts as 1 in both text types, and a character beyond U+FFFF counts as 2 in nvarchar.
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

// Null fits every type, since PutColMetadata declares each column nullable. An integer is also
// taken for bit, real and float; AsInt and AsDouble convert it when the row is written.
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

// Both the column's declared length and the length before each value come from here, so they
// agree. The types that give 0 get their lengths elsewhere.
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

// An integer beyond 2^53 may be rounded to the nearest double.
double AsDouble(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.data())) return static_cast<double>(*i);
  return std::get<double>(v.data());
}

std::int64_t AsInt(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.data())) return *b ? 1 : 0;
  return std::get<std::int64_t>(v.data());
}

}  // namespace

// Changes `columns` in place and throws std::invalid_argument at the first misfit; columns settled
// before that keep their new sizes.
void SettleColumns(std::vector<Column>& columns, const std::vector<std::vector<Value>>& rows) {
  // Every row is checked first, so that rows[i][k] below is in range.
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
      // The longest value is kept in the column's own unit, the one in which its size is given.
      if (IsVar(c.type) && !v.is_null()) longest = std::max(longest, VarLength(c, v));
    }
    if (c.type == Type::kDateTime2) {
      // A size of 0 means not set and becomes the finest scale.
      if (c.size == 0) c.size = 7;
      if (c.size < 0 || c.size > 7) throw std::invalid_argument("tdsfake: datetime2 scale 0-7");
    } else if (IsVar(c.type)) {
      // Both limits are 8000 bytes on the wire, as nvarchar takes two bytes per unit.
      const std::size_t limit = c.type == Type::kNVarChar ? 4000 : 8000;
      // An unset size follows the data: an nvarchar whose longest value has 12 units gets 4000,
      // one with 4001 becomes kMax.
      if (c.size == 0) c.size = longest > limit ? kMax : static_cast<int>(limit);
      if (c.size != kMax && (c.size < 1 || static_cast<std::size_t>(c.size) > limit)) {
        throw std::invalid_argument("tdsfake: column " + c.name + ": size 1 to " +
                                    std::to_string(limit) + ", or kMax");
      }
      // A size set by the caller is kept, so a longer value is an error and is not cut.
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
    w.U16(0x0001);  // nullable
    switch (c.type) {
      case Type::kTinyInt:
      case Type::kSmallInt:
      case Type::kInt:
      case Type::kBigInt:
        // The nullable forms of the types are used throughout, because only they put a length
        // before each value, and length 0 is how PutRow writes NULL.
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
        // The wire counts bytes, so nvarchar(4000) is declared as 8000. 0xFFFF announces the
        // chunked form, which PutRow then has to use for this column.
        std::uint16_t max = c.size == kMax              ? 0xFFFF
                            : c.type == Type::kNVarChar ? static_cast<std::uint16_t>(2 * c.size)
                                                        : static_cast<std::uint16_t>(c.size);
        w.U16(max);
        // Clients expect a collation after the length of text types only; in a varbinary column it
        // would be read as the name.
        if (IsText(c.type)) w.Raw(kCollation, sizeof kCollation);
        break;
      }
    }
    w.BVarChar(c.name);
  }
}

// Needs columns from SettleColumns and one value per column. The token has no length, so a single
// wrong field length would put the client out of step for the rest of the reply.
void PutRow(Writer& w, const std::vector<Column>& columns, const std::vector<Value>& row) {
  w.U8(kTokenRow);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Column& c = columns[k];
    const Value& v = row[k];
    if (IsVar(c.type)) {
      if (c.size == kMax) {
        if (v.is_null()) {
          // A null of a (MAX) column is this mark alone, without the closing zero chunk.
          w.U64(~0ULL);
          continue;
        }
        std::string b = VarBytes(c, v);
        // The total, the value as a single chunk, then a zero chunk to end it. "ab" as nvarchar
        // takes 8 + 4 + 4 + 4 = 20 bytes; an empty value has just the total and the end.
        w.U64(b.size());
        if (!b.empty()) {
          w.U32(static_cast<std::uint32_t>(b.size()));
          w.Raw(b);
        }
        w.U32(0);
        continue;
      }
      if (v.is_null()) {
        // Cannot be mistaken for a length, as values outside kMax columns have at most 8000 bytes.
        w.U16(0xFFFF);
        continue;
      }
      std::string b = VarBytes(c, v);
      w.U16(static_cast<std::uint16_t>(b.size()));
      w.Raw(b);
      continue;
    }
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
        // Any number but 0 is stored as 1, so 2 does not reach the client as a bit.
        if (c.type == Type::kBit) u = u != 0 ? 1 : 0;
        w.U8(n);
        // Low byte first, so -2 as a smallint is FE FF.
        for (std::uint8_t i = 0; i < n; ++i) w.U8(static_cast<std::uint8_t>(u >> (8 * i)));
        break;
      }
      case Type::kReal: {
        // Narrowed to float before the bits are copied, since the column holds four bytes.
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
        // Days before 1900 are negative and go out in two's complement.
        std::int64_t days =
            DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
            kDay1900;
        // 1/300 s ticks, rounded as the server rounds.
        std::int64_t ticks = std::llround(static_cast<double>(NanosOfDay(t)) * 3e-7);
        w.U8(8);
        w.U32(static_cast<std::uint32_t>(days));
        w.U32(static_cast<std::uint32_t>(ticks));
        break;
      }
      case Type::kDateTime2: {
        const auto& t = std::get<DateTime>(v.data());
        const int scale = c.size;
        // Digits beyond the scale are cut, not rounded: 1.9 ms at scale 3 is 1 unit. One second at
        // scale 7 is 10,000,000 units.
        std::int64_t units = NanosOfDay(t) / Pow10(9 - scale);
        std::int64_t days =
            DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
            kDay0001;
        const int tb = TimeBytes(scale);
        // Covers the time, whose width depends on the scale, and the three bytes of the date after
        // it.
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
