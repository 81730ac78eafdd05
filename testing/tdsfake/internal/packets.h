#pragma once
// TDS packets (MS-TDS 2.2.3) and the byte buffers the messages are read
// from and written to. No sockets here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace tdsfake::internal
