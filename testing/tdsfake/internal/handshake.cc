/*
 * Takes a new connection from its first packet to an accepted login: an optional pre-login that
 * settles encryption, then the login itself and its reply. What is learned goes into the
 * connection's record in the hub in stages, so a test can see how far a failed attempt got. The
 * record must be added before it is edited, because edits find it by connection number. The packet
 * size settled here governs later replies.
 */
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "testing/tdsfake/internal/conversation.h"
#include "testing/tdsfake/internal/login.h"

namespace tdsfake::internal {
namespace {

std::string Hex(std::uint32_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}

}  // namespace

// The pre-login and the login, up to the first request.
bool Conversation::Handshake() {
  Message m;
  if (!ch_.ReadMessage(&m)) return false;
  // A client may skip the pre-login and open with the login; its record is then added further
  // down.
  bool recorded = false;
  if (m.type == kPacketPreLogin) {
    PreLoginAsk ask;
    if (!ParsePreLogin(m.payload, &ask)) {
      std::fprintf(stderr, "tdsfake: connection %d: a pre-login it cannot read\n", number_);
      return false;
    }
    Login l;
    l.connection = number_;
    l.encryption = ask.encryption;
    l.mars = ask.mars;
    hub_->AddLogin(std::move(l));
    recorded = true;
    if (!Encrypt(ask.encryption) || !ch_.ReadMessage(&m)) return false;
  }
  if (m.type != kPacketLogin7) {
    std::fprintf(stderr, "tdsfake: connection %d: packet type %d where a login was due\n", number_,
                 m.type);
    return false;
  }
  if (!recorded) {
    Login l;
    l.connection = number_;
    hub_->AddLogin(std::move(l));
  }
  Login got;
  std::string password;
  bool parsed = ParseLogin7(m.payload, &got, &password);
  // Only whether it matched is kept.
  const bool password_ok =
      hub_->opts.password.empty() || password == Utf8ToUtf16(hub_->opts.password);
  // The decoded password is overwritten once compared, so the comparison has to stay above this
  // line.
  std::fill(password.begin(), password.end(), '\0');
  if (!parsed) {
    hub_->EditLogin(number_, [](Login& l) {
      l.refused = true;
      l.refusal = "a login it cannot read";
    });
    return false;
  }
  std::string refusal;
  bool refuse;
  {
    // Copied under the lock because the script may change the flag from another thread.
    std::lock_guard l(hub_->mu);
    refuse = hub_->refuse_logins;
  }
  if (got.tds_version < 0x72000000u) {
    refusal = "TDS version " + Hex(got.tds_version) + " (the stand-in speaks 7.2 to 7.4)";
  }
  // A refusal by the script takes precedence over a wrong password, and in the record a version
  // refusal takes precedence over both.
  const char* failed = refuse         ? "logins refused by the script"
                       : !password_ok ? "the password is not the one of the options"
                                      : nullptr;
  // The assignment replaces the whole record, so what the pre-login stage stored is saved first
  // and put back. The outcome is recorded before any reply, so it is there by the time the client
  // learns of it.
  hub_->EditLogin(number_, [&](Login& l) {
    Login keep = l;
    l = got;
    l.connection = keep.connection;
    l.encryption = keep.encryption;
    l.answered = keep.answered;
    l.tls = keep.tls;
    l.tls_version = keep.tls_version;
    l.mars = keep.mars;
    l.refused = !refusal.empty() || failed != nullptr;
    l.refusal = !refusal.empty() ? refusal : failed != nullptr ? failed : "";
  });
  // An unsupported version closes the connection without a reply, while the failures below send
  // error 18456 first.
  if (!refusal.empty()) {
    std::fprintf(stderr, "tdsfake: connection %d: %s\n", number_, refusal.c_str());
    return false;
  }
  Writer w;
  if (failed != nullptr) {
    PutMessage(w, kTokenError, 18456, 1, 14, "Login failed for user '" + got.user + "'.");
    PutDone(w, kTokenDone, kDoneError, 0);
    Send(w.str());
    return false;
  }
  // 0 asks for the default; other sizes are clamped, so 100 becomes 512 and 65535 becomes 32767.
  // It is set before the reply is sent, so the login reply is already cut to this size.
  packet_size_ = got.packet_size == 0 ? 4096 : std::clamp<std::size_t>(got.packet_size, 512, 32767);
  PutEnvChange(w, kEnvDatabase, got.database.empty() ? "master" : got.database, "master");
  PutEnvChangeBytes(w, kEnvCollation,
                    std::string_view(reinterpret_cast<const char*>(kCollation), sizeof kCollation),
                    "");
  PutEnvChange(w, kEnvLanguage, "us_english", "");
  // Acknowledges the client's own version, capped at the highest one spoken here.
  PutLoginAck(w, std::min(got.tds_version, 0x74000004u));
  PutEnvChange(w, kEnvPacketSize, std::to_string(packet_size_), std::to_string(packet_size_));
  PutDone(w, kTokenDone, 0, 0);
  return Send(w.str());
}

// As a server with a certificate (or without one) answers each ask
// (MS-TDS 2.2.6.5): the login goes under TLS whenever both sides can, the
// rest only when either side asks for it.
bool Conversation::Encrypt(Encryption asked) {
  // With a certificate and no forcing, a client asking "off" is answered "off" and gets TLS for
  // the login only; "on" or "required" is answered "on" and covers the whole connection. Forcing
  // answers "required" whatever was asked.
  const bool cert = hub_->tls != nullptr;
  const bool force = cert && hub_->opts.force_encryption;
  const bool client_can = asked != Encryption::kNotSupported;
  Encryption answer = Encryption::kNotSupported;
  if (force) {
    answer = Encryption::kRequired;
  } else if (cert && client_can) {
    answer = asked == Encryption::kOff ? Encryption::kOff : Encryption::kOn;
  }
  // Recorded before the answer goes: the client may give up at once.
  std::string refusal;
  if (!cert && (asked == Encryption::kOn || asked == Encryption::kRequired)) {
    refusal = "the client requires encryption, and the stand-in has no certificate";
  } else if (force && !client_can) {
    refusal = "the client supports no encryption, which the stand-in requires";
  }
  auto record = [&] {
    if (!refusal.empty()) {
      std::fprintf(stderr, "tdsfake: connection %d: %s\n", number_, refusal.c_str());
    }
    hub_->EditLogin(number_, [&](Login& l) {
      l.answered = answer;
      l.tls = !ch_.tls() ? Tls::kNone : answer == Encryption::kOff ? Tls::kLoginOnly : Tls::kWhole;
      l.tls_version = ch_.TlsVersion();
      l.refused = !refusal.empty();
      l.refusal = refusal;
    });
  };
  record();
  // No packet size has been agreed yet, so the default of 4096 is used.
  if (!ch_.Send(Packets(kPacketReply, PreLoginReply(answer), 4096, 0))) return false;
  if (force && !client_can) return false;
  // Goes on in the clear even if the client wanted encryption: the refusal is recorded, and the
  // client decides whether to send its login or leave.
  if (answer == Encryption::kNotSupported) return true;
  std::string error;
  if (!ch_.StartTls(hub_->tls.get(), &error)) refusal = "the TLS handshake failed: " + error;
  if (answer == Encryption::kOff) ch_.TlsForOnePacket();
  // Recorded a second time, now with the TLS version or the reason the handshake failed.
  record();
  return ch_.tls();
}

}  // namespace tdsfake::internal
