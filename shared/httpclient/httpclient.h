#pragma once
// The HTTP client of the service's calls to its peers, over libcurl: POST
// only, HTTP/1.1, one whole-request time-out, a cap on reply bodies, no
// proxy, no redirects, no system CA store. HTTPS takes its trust store,
// client certificate and versions from a TLS value made once (MakeTLS).
// A Client is safe for concurrent use; connections are reused between
// requests unless a request asks to close its connection. Each transfer
// handle costs descriptors (its open connections and libcurl's wake-up
// socket pair), so only a few idle ones are kept, and none for long.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/tlscipher/certfiles.h"
#include "shared/tlscipher/tlscipher.h"
#include "shared/wyrerr/wyrerr.h"

namespace httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{300000};
inline constexpr std::size_t kDefaultMaxReply = 16u << 20;
inline constexpr std::size_t kDefaultMaxIdle = 16;
inline constexpr std::chrono::milliseconds kDefaultIdleTime{30000};

// Where a request failed.
enum class Stage {
  kBuild,  // the request could not be made (a URL or header that does not parse)
  // before the reply header was complete: connect, TLS, writing, time-out,
  // a status line or header that does not parse
  kSend,
  kRead,  // while reading the reply body: cut, time-out, over the cap
};

class TransportError final : public wyrerr::ErrorBase {
 public:
  TransportError(Stage stage, std::string text, bool sent)
      : stage_(stage), text_(std::move(text)), sent_(sent) {}
  std::string Error() const override { return text_; }
  Stage stage() const { return stage_; }
  // True once bytes of the request went out: the peer may have acted on it.
  bool request_sent() const { return sent_; }

 private:
  Stage stage_;
  std::string text_;
  bool sent_;
};

// The transport failure behind `err`, or nullptr.
const TransportError* AsTransport(const wyrerr::Err& err);

struct Reply {
  int status = 0;
  std::string status_text;  // the code and the reason phrase as sent: "200 OK"
  std::string body;
  bool body_read = true;  // false when status_first stopped before the body
};

struct PostOptions {
  // Connection: close, and the connection is not used again.
  bool close = false;
  // A status other than 200 ends the transfer without reading the body.
  bool status_first = false;
  // Every status ends the transfer at the reply header: no body is read.
  bool headers_only = false;
};

// The TLS side of a client: one configured context whose trust store,
// certificate chain and key every connection takes, and the versions to
// apply. Made once; shared read-only by every connection.
class TLS {
 public:
  // Applies the settings to a fresh context of a connection.
  wyrerr::Err Apply(SSL_CTX* ctx) const;

 private:
  friend wyrerr::Result<std::shared_ptr<const TLS>> MakeTLS(const tlscipher::ClientCertFiles&,
                                                            const tlscipher::TLSConfig&,
                                                            bool require_ca);
  tlscipher::SslCtxPtr base_;
  tlscipher::TLSConfig versions_;
};

// Reads the three files through tlscipher (an encrypted key fails: nothing
// prompts for a pass phrase). With require_ca false a CA file without a
// certificate is accepted; every HTTPS request then fails at sending.
wyrerr::Result<std::shared_ptr<const TLS>> MakeTLS(const tlscipher::ClientCertFiles& files,
                                                   const tlscipher::TLSConfig& versions,
                                                   bool require_ca = true);

struct ClientOptions {
  std::chrono::milliseconds timeout = kDefaultTimeout;  // connect to the last byte
  std::size_t max_reply = kDefaultMaxReply;
  std::shared_ptr<const TLS> tls{};  // nullptr: plain HTTP only
  // Idle transfer handles kept for the next requests; a burst wider than
  // this closes the rest of its handles, and their connections, as it ends.
  std::size_t max_idle = kDefaultMaxIdle;
  // A handle left idle this long is closed with its connections; no
  // connection idle longer than this is used again.
  std::chrono::milliseconds idle_time = kDefaultIdleTime;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `headers` are sent as given; libcurl's own Accept, Expect and form
  // Content-Type are not sent. Only Host, Content-Length and Connection
  // join them. A reply of any status is a Reply; failures are
  // TransportErrors. Each request is first a wait on a peer
  // (peerturn::Await); refused, it fails at kBuild with nothing sent.
  wyrerr::Result<Reply> Post(const std::string& url, const Headers& headers, std::string_view body,
                             const PostOptions& opts = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Handle;
  struct Pool;
  void SetUp(void* handle) const;  // a new libcurl easy handle
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace httpclient
