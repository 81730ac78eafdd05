/*
 * Decodes the client's pre-login and login messages and builds the pre-login answer. Both messages
 * open with a fixed or tabular part holding offsets from the start of the payload, so the data is
 * reached by offset and checked against the payload's size before use.
 */
#include "testing/tdsfake/internal/login.h"

#include "testing/tdsfake/internal/packets.h"

namespace tdsfake::internal {

// Walks five-byte entries of token, offset and length up to the 0xFF terminator; running out of
// payload before it fails the parse. Unknown tokens are skipped.
bool ParsePreLogin(std::string_view payload, PreLoginAsk* out) {
  Reader r(payload);
  for (;;) {
    std::uint8_t token = r.U8();
    if (!r.ok()) return false;
    if (token == 0xFF) return true;
    std::uint16_t off = r.U16BE();
    std::uint16_t len = r.U16BE();
    if (!r.ok() || off + len > payload.size()) return false;
    if (token == 1 && len >= 1) {
      out->encryption = static_cast<Encryption>(static_cast<std::uint8_t>(payload[off]));
    }
    if (token == 4 && len >= 1) out->mars = payload[off] != 0;
  }
}

std::string PreLoginReply(Encryption encryption) {
  // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator.
  static constexpr std::uint8_t kVersion[6] = {16, 0, 0x03, 0xE8, 0, 0};
  Writer w;
  // Five entries of 5 bytes and the terminator make 26, so the version sits at 26, the encryption
  // byte at 32, the instance byte at 33 and MARS at 34. Adding an option shifts them all.
  const std::uint16_t data = 5 * 5 + 1;
  auto option = [&](std::uint8_t token, std::uint16_t off, std::uint16_t len) {
    w.U8(token);
    w.U16BE(off);
    w.U16BE(len);
  };
  option(0, data, 6);
  option(1, data + 6, 1);
  option(2, data + 7, 1);
  option(3, data + 8, 0);
  option(4, data + 8, 1);
  w.U8(0xFF);
  w.Raw(kVersion, sizeof kVersion);
  w.U8(static_cast<std::uint8_t>(encryption));
  w.U8(0);  // the instance matches
  w.U8(0);  // no MARS
  return w.str();
}

bool ParseLogin7(std::string_view p, Login* out, std::string* password) {
  Reader r(p);
  std::uint32_t length = r.U32();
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
  auto field = [&](std::string* dst) {
    std::uint16_t off = r.U16();
    std::uint16_t cch = r.U16();
    if (dst == nullptr) return;
    // Lengths count UTF-16 units, hence the doubling. A field that points outside the message is
    // left unset and does not fail the login.
    if (off + 2u * cch > p.size()) return;
    *dst = Utf16ToUtf8(p.substr(off, 2u * cch));
  };
  field(&out->host);
  field(&out->user);
  {
    std::uint16_t off = r.U16();
    std::uint16_t cch = r.U16();
    out->password_given = cch > 0;
    password->clear();
    if (off + 2u * cch <= p.size()) {
      for (char c : p.substr(off, 2u * cch)) {
        auto x = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ 0xA5);
        // Undoes the client's scrambling: 0xB3 ^ 0xA5 is 0x16, and swapping its halves gives 0x61,
        // "a". The result stays UTF-16, the form Handshake compares.
        password->push_back(static_cast<char>((x << 4) | (x >> 4)));
      }
    }
  }
  field(&out->app);
  field(&out->server);
  std::uint16_t ext_off = r.U16();
  std::uint16_t ext_len = r.U16();
  field(&out->library);
  field(&out->language);
  field(&out->database);
  r.Take(6);  // client id
  r.U16();    // SSPI
  r.U16();
  field(&out->attach_db_file);
  if (!r.ok()) return false;
  // The extension field does not hold the features itself: it points to a 4-byte offset, which in
  // turn points to the feature list.
  if ((out->option_flags3 & 0x10) != 0 && ext_len >= 4 && ext_off + 4u <= p.size()) {
    Reader e(p);
    e.Seek(ext_off);
    std::uint32_t feat = e.U32();
    if (e.ok() && feat < p.size()) {
      e.Seek(feat);
      while (e.ok() && !e.AtEnd()) {
        std::uint8_t id = e.U8();
        if (id == 0xFF) break;
        std::uint32_t len = e.U32();
        // Skips the feature's data by its length, which also steps over unknown features to reach
        // the next id.
        e.Take(len);
        if (id == 0x0A) out->utf8_feature = true;
      }
    }
  }
  return true;
}

}  // namespace tdsfake::internal
