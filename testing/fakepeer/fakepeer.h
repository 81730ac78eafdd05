#pragma once
// Loopback stand-ins for the peers the service calls over HTTP: a small
// server, plain or TLS with a required client certificate, that answers each
// path as the test scripts it and records what it received. FakeAgent is
// the server set up as an agent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakepeer {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct Received {
  std::string method;
  std::string target;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  int connection = 0;          // 1 for the first connection accepted, and so on
  std::string client_subject;  // the client certificate's subject ("CN=..."), "" without
  // First value of a header, name matched without regard to letter case.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  enum class Body {
    kWhole,    // the body, with its Content-Length
    kCut,      // announces the whole body, sends `cut_after` bytes, closes
    kEndless,  // chunked, never ends (until the client goes or the server stops)
    kSlow,     // the body in pieces of `slow_piece` bytes, `slow_pause` apart
  };
  int status = 200;
  std::string reason;  // "" gives the standard phrase
  Headers headers;     // sent as given, before Content-Length
  std::string body;
  std::chrono::milliseconds delay{0};  // before the reply header
  bool hang = false;                   // never answer; released by Stop
  Body mode = Body::kWhole;
  std::size_t cut_after = 0;
  std::size_t slow_piece = 1;
  std::chrono::milliseconds slow_pause{10};
  bool close = false;             // Connection: close, then close
  bool drop_before_body = false;  // read the request header only, then close
  // Sent as it is in place of the status line (without its CRLF) when not
  // empty: a line that is not "HTTP/1.1 <status> <reason>".
  std::string status_line{};

  static Reply Json(std::string body, int status = 200);
};

using Script = std::function<Reply(const Received&)>;

struct Options {
  std::string address = "127.0.0.1";  // "::1" for IPv6
  std::uint16_t port = 0;             // 0: a free port; else that one (throws when taken)
  bool tls = false;
  // PEM files of the server's certificate chain and key (TLS).
  std::string cert_file{};
  std::string key_file{};
  // The CA that client certificates must chain to; "" asks for none.
  std::string client_ca_file{};
  std::uint16_t max_tls_version = 0;  // e.g. TLS1_2_VERSION; 0 leaves the library's
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // "127.0.0.1:port" or "[::1]:port".
  std::string Host() const;
  // "http://" or "https://", then Host().
  std::string URL() const;

  // The answer of a path (the target without its query); unknown paths
  // get 404. Push queues one-shot answers, used before the path's own.
  void On(std::string path, Reply reply);
  void On(std::string path, Script script);
  void Push(std::string path, Reply reply);

  std::vector<Received> Requests() const;
  // Waits until at least `n` requests were recorded; false on time-out.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int Connections() const;  // accepted
  int Handshakes() const;   // completed TLS handshakes
  // Forgets the records and counters (scripts stay).
  void ClearRecords();

  // Closes the listener and every connection, releasing hung replies.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The twelve agent operations' paths.
inline constexpr std::string_view kVolumes = "/api/v1/volumes";
inline constexpr std::string_view kTiers = "/api/v1/tiers";
inline constexpr std::string_view kJobs = "/api/v1/jobs";
inline constexpr std::string_view kYBRMigration = "/api/v1/ybrtoqormigration";
inline constexpr std::string_view kStopJob = "/api/v1/stopjob";
inline constexpr std::string_view kRunStatus = "/api/v1/runstatus";
inline constexpr std::string_view kFileStatus = "/api/v1/filestatus";
inline constexpr std::string_view kFileStatusV2 = "/api/v2/filestatus";
inline constexpr std::string_view kUpdateAgentConfig = "/api/v1/updateagentconfig";
inline constexpr std::string_view kRemoveCBV = "/api/v1/removecbv";
inline constexpr std::string_view kPingEpoch = "/api/v1/pingepoch";

// The test PKI's files (testing/testenv); empty when the services are down.
struct PKI {
  std::string ca, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
};
PKI TestPKI();

// An agent over HTTPS with the test PKI's server certificate, requiring a
// client certificate of the test CA. Every agent path answers 200:
// volumes {"volumes":[]}, tiers {"volumeExists":true,"secVolName":""},
// runstatus {"runId":<the request's>,"status":"running"}, filestatus
// {"modified":false}, the others an empty body.
class FakeAgent {
 public:
  struct Options {
    bool tls = true;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;   // 0: a free port
    std::string cert_file{};  // "" keeps the test PKI's server certificate
    std::string key_file{};
    std::uint16_t max_tls_version = 0;
  };
  FakeAgent();
  explicit FakeAgent(Options options);

  Server& server() { return server_; }
  const Server& server() const { return server_; }
  // The host as an agent row holds it: "127.0.0.1:port" ("[::1]:port").
  std::string Host() const { return server_.Host(); }

 private:
  Server server_;
};

// Writes certs/rootCAs/SSCert.pem, certs/servercert.pem and
// certs/serverkey.pem below `dir` from the test PKI, as scripts/run does.
void WriteCertsDir(const std::filesystem::path& dir);

// A server certificate and key minted for a test: signed by the test CA,
// or by a CA made for the purpose when `unknown_ca`. `sans` are
// "DNS:name" or "IP:address" entries.
struct Leaf {
  std::string cert_file;
  std::string key_file;
};
Leaf MintLeaf(const std::filesystem::path& dir, const std::vector<std::string>& sans,
              bool unknown_ca = false);

}  // namespace fakepeer
