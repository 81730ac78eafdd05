#pragma once
// A connection's byte stream: whole writes, whole reads, whole TDS
// messages, in the clear or under TLS. The TLS handshake goes inside
// pre-login packets (MS-TDS 3.2.5.2); afterwards the records go on the
// socket itself, carrying the TDS packets.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/tlscipher/certfiles.h"

namespace tdsfake::internal {

struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

// The server side's TLS settings: its certificate chain and key, TLS 1.2
// (SQL Server speaks no TLS 1.3 before TDS 8), no session tickets (one
// sent after the handshake would land in the packets the client no
// longer reads). Throws std::runtime_error when the files do not load.
tlscipher::SslCtxPtr MakeServerContext(const std::string& cert_file, const std::string& key_file);

class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(std::string_view data);
  // One whole message, its packets joined; false when the peer is gone.
  bool ReadMessage(Message* m);
  // Whether a message has begun to arrive: 1 yes, 0 not within
  // `timeout_ms` (-1: no limit), -1 the socket failed.
  int Wait(int timeout_ms);

  // The server's side of the handshake; `error` says why it failed.
  bool StartTls(SSL_CTX* ctx, std::string* error);
  // Only the next packet read is under TLS (a login when the server
  // answered "encryption off"); everything after it goes in the clear.
  void TlsForOnePacket() { one_packet_ = true; }
  bool tls() const { return records_; }
  std::string TlsVersion() const;

 private:
  bool Recv(char* p, std::size_t n);
  bool Fill();   // a read of the socket into the TLS input
  bool Flush();  // the TLS output onto the socket
  void StopTls();

  int fd_;
  tlscipher::SslPtr ssl_;
  BIO* in_ = nullptr;     // owned by ssl_
  BIO* out_ = nullptr;    // owned by ssl_
  bool records_ = false;  // TLS records on the socket
  bool one_packet_ = false;
  std::string spill_;  // clear bytes that came after the TLS part
};

}  // namespace tdsfake::internal
