/*
 * Carries the bytes between the fake server and one client, in the clear or through TLS that works
 * on two memory BIOs instead of the socket. StartTls runs the handshake inside pre-login packets
 * and then sets records_, which switches Send and Recv to TLS records; StopTls switches back.
 * ReadMessage builds on Recv, which serves spill_ before anything newer. Once attached, in_ and
 * out_ belong to ssl_, so the three are cleared together.
 */
#include "testing/tdsfake/internal/channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "testing/tdsfake/internal/packets.h"

namespace tdsfake::internal {
namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into
// an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// False also means the stream ended partway, in which case p may already hold some of the bytes.
bool RecvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Asks for the pending size first, because reading an empty memory BIO returns an error value
// rather than 0.
std::string Drain(BIO* b) {
  std::string out(static_cast<std::size_t>(BIO_ctrl_pending(b)), '\0');
  if (!out.empty()) {
    int n = BIO_read(b, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

}  // namespace

tlscipher::SslCtxPtr MakeServerContext(const std::string& cert_file, const std::string& key_file) {
  tlscipher::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("tdsfake: " + tlscipher::OpenSSLErrorText());
  if (wyrerr::Err err = tlscipher::UseKeyPair(ctx.get(), cert_file, key_file)) {
    throw std::runtime_error("tdsfake: " + err->Error());
  }
  // Minimum and maximum are the same, so a handshake either settles on TLS 1.2 or fails.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

bool Channel::StartTls(SSL_CTX* ctx, std::string* error) {
  ssl_.reset(SSL_new(ctx));
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!ssl_ || in_ == nullptr || out_ == nullptr) {
    *error = tlscipher::OpenSSLErrorText();
    // Without an SSL object nobody owns the BIOs and they are freed by hand; otherwise they are
    // handed to it and go with it. BIO_free accepts null, so it does not matter which allocation
    // failed.
    if (ssl_ == nullptr) {
      BIO_free(in_);
      BIO_free(out_);
    } else {
      SSL_set_bio(ssl_.get(), in_, out_);
      ssl_.reset();
    }
    in_ = out_ = nullptr;
    return false;
  }
  SSL_set_bio(ssl_.get(), in_, out_);
  SSL_set_accept_state(ssl_.get());
  // Until the handshake is done its records travel as pre-login packets.
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a plain
    // WANT_READ look like a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    // Sent before r is examined: the last handshake flight comes with success and an alert with
    // failure, and the client needs both.
    std::string out = Drain(out_);
    if (!out.empty() && !SendAll(fd_, Packets(kPacketPreLogin, out, 4096, 0))) {
      *error = "the client went away";
      break;
    }
    if (r == 1) {
      // From here on TLS records go straight to the socket, without packet headers around them.
      records_ = true;
      return true;
    }
    // WANT_READ only says that in_ has run dry, which is the normal cue to read the client's next
    // packet.
    if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) {
      *error = tlscipher::OpenSSLErrorText();
      if (error->empty()) *error = "the client ended the connection";
      break;
    }
    Message m;
    // records_ is still false here, so ReadMessage takes the packet from the socket in the clear.
    if (!ReadMessage(&m)) {
      *error = "the client ended the connection";
      break;
    }
    if (m.type != kPacketPreLogin) {
      *error = "packet type " + std::to_string(m.type) + " inside the handshake";
      break;
    }
    BIO_write(in_, m.payload.data(), static_cast<int>(m.payload.size()));
  }
  // Only failures get here. Resetting ssl_ frees both BIOs, so the pointers must not outlive it.
  ssl_.reset();
  in_ = out_ = nullptr;
  return false;
}

std::string Channel::TlsVersion() const { return records_ ? SSL_get_version(ssl_.get()) : ""; }

void Channel::StopTls() {
  // What the TLS layer holds beyond its records came in the clear.
  // (SSL_read only while records are decrypted: past them it would take
  // the clear bytes for a record.)
  char buf[4096];
  while (SSL_pending(ssl_.get()) > 0) {
    int n = SSL_read(ssl_.get(), buf, std::min<int>(sizeof buf, SSL_pending(ssl_.get())));
    if (n <= 0) break;
    spill_.append(buf, static_cast<std::size_t>(n));
  }
  // Order matters: the decrypted bytes taken above arrived before those still in in_. in_ must
  // also be drained before ssl_.reset() frees it.
  spill_ += Drain(in_);
  records_ = false;
  ssl_.reset();
  in_ = out_ = nullptr;
}

// Takes whatever one recv delivers, which may reach past the current record; StopTls saves that
// surplus.
bool Channel::Fill() {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return BIO_write(in_, buf, static_cast<int>(n)) == n;
  }
}

bool Channel::Flush() {
  std::string out = Drain(out_);
  return out.empty() || SendAll(fd_, out);
}

bool Channel::Send(std::string_view data) {
  if (!records_) return SendAll(fd_, data);
  while (!data.empty()) {
    int n = SSL_write(ssl_.get(), data.data(),
                      static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    // SSL_write only fills out_, so nothing reaches the client until it is flushed.
    if (!Flush()) return false;
  }
  return true;
}

// Delivers exactly n bytes or false. With n = 8 and 3 bytes in spill_, those 3 are copied first
// and the other 5 come from the socket or from TLS.
bool Channel::Recv(char* p, std::size_t n) {
  while (n > 0) {
    if (!spill_.empty()) {
      std::size_t k = std::min(n, spill_.size());
      std::copy_n(spill_.data(), k, p);
      spill_.erase(0, k);
      p += k;
      n -= k;
      continue;
    }
    if (!records_) return RecvAll(fd_, p, n);
    int got = SSL_read(ssl_.get(), p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (got > 0) {
      p += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    // Pending output goes out before the blocking read, since the client may be waiting for it
    // before it sends more.
    if (SSL_get_error(ssl_.get(), got) != SSL_ERROR_WANT_READ || !Flush() || !Fill()) {
      return false;
    }
  }
  return true;
}

// Returns 1 for data, 0 for a timeout and -1 for an error. Buffered bytes are checked first
// because poll sees only the socket; a signal restarts the wait with the full timeout.
int Channel::Wait(int timeout_ms) {
  if (!spill_.empty()) return 1;
  if (records_ && (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(in_) > 0)) return 1;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n > 0 ? 1 : 0;
  }
}

bool Channel::ReadMessage(Message* m) {
  m->payload.clear();
  for (;;) {
    unsigned char h[kHeaderSize];
    if (!Recv(reinterpret_cast<char*>(h), sizeof h)) return false;
    // The length is big-endian and includes the header: bytes 0x01 0x08 mean 264 in total, with
    // kHeaderSize of them already read.
    std::size_t len = (static_cast<std::size_t>(h[2]) << 8) | h[3];
    // A smaller length would make the subtraction below wrap around to a huge size.
    if (len < kHeaderSize) return false;
    std::string body(len - kHeaderSize, '\0');
    if (!body.empty() && !Recv(body.data(), body.size())) return false;
    // With one_packet_ set, TLS covers a single packet. It stops only after the whole body is
    // read, and clearing the flag keeps a later TLS session from ending the same way.
    if (one_packet_ && records_) {
      one_packet_ = false;
      StopTls();
    }
    m->type = h[0];
    // Bodies of successive packets are joined until one carries the end-of-message bit; the type
    // is that of the last packet.
    m->payload += body;
    if ((h[1] & kStatusIgnore) != 0) {
      m->payload.clear();  // the client dropped this message
      // The end of a dropped message is not returned as an empty one; reading goes on with the
      // next message.
      if ((h[1] & kStatusEom) != 0) continue;
    }
    if ((h[1] & kStatusEom) != 0) return true;
  }
}

}  // namespace tdsfake::internal
