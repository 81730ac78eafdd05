#pragma once
// The service's one client of the agents' REST interface: HTTPS with the
// service's client certificate (plain HTTP when QOR_NOHTTPS is "true" or
// "TRUE"), made while the process loads and read-only afterwards, and the
// address of an agent. Every agent request goes through here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/httpclient/httpclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace qor2agent {

inline constexpr std::uint16_t kDefaultAgentPort = 8000;

struct AgentClient {
  std::string scheme;  // "https://" or "http://"
  std::shared_ptr<const httpclient::Client> client;
};

// The load step: with QOR_NOHTTPS exactly "true" or "TRUE" a warning and a
// plain client that reads no file, else InitClient. The error is what the
// process ends on ("Failed to initialize HTTPs client.").
wyrerr::Err Load(const std::string& work_dir = ".");

// Builds the HTTPS client from certs/rootCAs/SSCert.pem (every certificate
// in it; none is accepted), certs/servercert.pem with any chain after it and
// certs/serverkey.pem (not encrypted), below `work_dir`, with the versions of
// the "server" TLS settings read now. Plain error texts.
wyrerr::Err InitClient(const std::string& work_dir = ".");

// The client in force: the loaded one, else an HTTPS client without
// certificates (every request fails at sending).
std::shared_ptr<const AgentClient> Current();
// Tests: replace the client (nullptr: back to the unloaded state).
void SetForTest(std::shared_ptr<const AgentClient> client);
// Tests: the plain or HTTPS client with a shorter time-out.
std::shared_ptr<const AgentClient> MakeClient(
    std::shared_ptr<const httpclient::TLS> tls,
    std::chrono::milliseconds timeout = httpclient::kDefaultTimeout);

// An agent's host as its row holds it: a DNS name or IPv4 address with an
// optional ":port", an IPv6 address bare (no port) or in brackets with an
// optional ":port". Ports 1-65535, no zone index, nothing else (no user,
// path, query, blank or control character).
struct AgentHost {
  std::string host;  // without brackets
  std::optional<std::uint16_t> port;
  bool ipv6 = false;
};
wyrerr::Result<AgentHost> ParseAgentHost(std::string_view text);
// nullptr when ParseAgentHost accepts the text.
wyrerr::Err CheckAgentHost(std::string_view text);

// The base address of the agent at `host`: the scheme, the host (an IPv6
// address in brackets) and its port, 8000 when it names none; never ends in
// "/". A host that ParseAgentHost refuses is an error: nothing may be sent.
wyrerr::Result<std::string> GetAgentURI(std::string_view host);
// The same with the scheme of `client`, for a caller that holds it already.
wyrerr::Result<std::string> GetAgentURI(std::string_view host, const AgentClient& client);

}  // namespace qor2agent
