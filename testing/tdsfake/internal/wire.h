#pragma once
// The TDS wire forms the stand-in reads and writes (MS-TDS 2.2): packets,
// the pre-login and login messages, the request bodies, the response
// tokens. No sockets here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/tdsfake/tdsfake.h"

namespace tdsfake::internal {

// Packet types (MS-TDS 2.2.3.1.1).
enum PacketType : std::uint8_t {
  kPacketBatch = 0x01,
  kPacketRpc = 0x03,
  kPacketReply = 0x04,
  kPacketAttention = 0x06,
  kPacketBulk = 0x07,
  kPacketTransaction = 0x0E,
  kPacketLogin7 = 0x10,
  kPacketSspi = 0x11,
  kPacketPreLogin = 0x12,
};

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint8_t kStatusEom = 0x01;
inline constexpr std::uint8_t kStatusIgnore = 0x02;

// DONE status bits.
inline constexpr std::uint16_t kDoneMore = 0x0001;
inline constexpr std::uint16_t kDoneError = 0x0002;
inline constexpr std::uint16_t kDoneCount = 0x0010;
inline constexpr std::uint16_t kDoneAttn = 0x0020;

// Tokens the stand-in sends.
enum Token : std::uint8_t {
  kTokenReturnStatus = 0x79,
  kTokenColMetadata = 0x81,
  kTokenError = 0xAA,
  kTokenInfo = 0xAB,
  kTokenReturnValue = 0xAC,
  kTokenLoginAck = 0xAD,
  kTokenRow = 0xD1,
  kTokenEnvChange = 0xE3,
  kTokenDone = 0xFD,
  kTokenDoneProc = 0xFE,
  kTokenDoneInProc = 0xFF,
};

// ENVCHANGE types.
enum EnvType : std::uint8_t {
  kEnvDatabase = 1,
  kEnvLanguage = 2,
  kEnvPacketSize = 4,
  kEnvCollation = 7,
  kEnvBeginTx = 8,
  kEnvCommitTx = 9,
  kEnvRollbackTx = 10,
};

// SQL_Latin1_General_CP1_CI_AS.
inline constexpr std::uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// ---- text ----

std::string Utf16ToUtf8(std::string_view utf16le);
std::string Utf8ToUtf16(std::string_view utf8);
std::string Latin1ToUtf8(std::string_view latin1);
std::string Utf8ToLatin1(std::string_view utf8);

// ---- byte buffers ----

class Writer {
 public:
  void U8(std::uint8_t v) { s_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v);
  void U16BE(std::uint16_t v);
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void Raw(std::string_view b) { s_.append(b); }
  void Raw(const std::uint8_t* p, std::size_t n) { s_.append(reinterpret_cast<const char*>(p), n); }
  // UTF-16LE of `utf8`, preceded by its length in UTF-16 units as one byte
  // (B_VARCHAR) or two (US_VARCHAR).
  void BVarChar(std::string_view utf8);
  void USVarChar(std::string_view utf8);
  void PatchU16(std::size_t at, std::uint16_t v);
  std::size_t size() const { return s_.size(); }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
  bool AtEnd() const { return !ok_ || pos_ >= b_.size(); }
  void Seek(std::size_t at);
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint16_t U16BE();
  std::uint32_t U32();
  std::uint64_t U64();
  std::string_view Take(std::size_t n);
  std::uint8_t Peek();
  // `n` UTF-16 units as UTF-8.
  std::string Utf16(std::size_t n) { return Utf16ToUtf8(Take(2 * n)); }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The message in packets of at most `packet_size` bytes each.
std::string Packets(std::uint8_t type, std::string_view payload, std::size_t packet_size,
                    std::uint16_t spid);

// ---- requests ----

struct PreLoginAsk {
  Encryption encryption = Encryption::kOff;
  bool mars = false;
};
bool ParsePreLogin(std::string_view payload, PreLoginAsk* out);
std::string PreLoginReply();

// Fills the login fields of `out` (not connection, encryption, mars);
// `password` gets the password in UTF-16LE, its obfuscation undone.
bool ParseLogin7(std::string_view payload, Login* out, std::string* password);

// Skips ALL_HEADERS (TDS 7.2+) at the start of a request.
bool SkipAllHeaders(Reader& r);

bool ParseBatch(std::string_view payload, std::string* text);

// One procedure call of an RPC request.
struct RpcCall {
  std::string proc;  // by name, or the name of its ProcID
  std::vector<Param> params;
};
// `error` says what could not be read.
bool ParseRpc(std::string_view payload, std::vector<RpcCall>* calls, std::string* error);

struct TransactionAsk {
  std::string what;  // "begin", "commit", "rollback", or "request <n>"
  bool begins_next = false;
};
bool ParseTransaction(std::string_view payload, TransactionAsk* out);

// ---- response tokens ----

void PutDone(Writer& w, std::uint8_t token, std::uint16_t status, std::uint64_t count);
void PutMessage(Writer& w, std::uint8_t token, std::int32_t number, std::uint8_t state,
                std::uint8_t cls, std::string_view message);
void PutEnvChange(Writer& w, std::uint8_t type, std::string_view now, std::string_view was);
void PutEnvChangeBytes(Writer& w, std::uint8_t type, std::string_view now, std::string_view was);
void PutLoginAck(Writer& w, std::uint32_t tds_version);
void PutReturnStatus(Writer& w, std::int32_t status);
void PutReturnValueInt(Writer& w, std::uint16_t ordinal, std::string_view name, std::int32_t v);
void PutColMetadata(Writer& w, const std::vector<Column>& columns);
void PutRow(Writer& w, const std::vector<Column>& columns, const std::vector<Value>& row);

// Settles the sizes of `columns` (0 -> the default or kMax) and checks
// every cell against its column; throws std::invalid_argument.
void SettleColumns(std::vector<Column>& columns, const std::vector<std::vector<Value>>& rows);

}  // namespace tdsfake::internal
