/*
 * Runs tables of agent host strings through the address functions of the client header. An
 * accepted host must give the expected base address, split into host and optional port, and pass
 * CheckAgentHost. A refused one must fail both CheckAgentHost and GetAgentURI, so that the check
 * and the address builder agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "microservices/common/policy/qor2agent/client.h"

namespace qor2agent {
namespace {

// Accepted hosts and their base addresses, over HTTPS and plain HTTP.
TEST(AgentHostTest, AddressOfAcceptedHosts) {
  struct Case {
    std::string host;
    std::string https;
    std::string plain_host;  // ParseAgentHost's host
    int port;                // 0: none given
  } cases[] = {
      {"fs01", "https://fs01:8000", "fs01", 0},
      {"fs01:9443", "https://fs01:9443", "fs01", 9443},
      {"fs01.corp.example.", "https://fs01.corp.example.:8000", "fs01.corp.example.", 0},
      {"10.1.2.3:1", "https://10.1.2.3:1", "10.1.2.3", 1},
      {"my_server-2:65535", "https://my_server-2:65535", "my_server-2", 65535},
      {"fe80::1", "https://[fe80::1]:8000", "fe80::1", 0},
      {"[fe80::1]", "https://[fe80::1]:8000", "fe80::1", 0},
      {"[::1]:9443", "https://[::1]:9443", "::1", 9443},
      {"::ffff:10.0.0.1", "https://[::ffff:10.0.0.1]:8000", "::ffff:10.0.0.1", 0},
  };
  for (bool plain : {false, true}) {
    // With no client set the addresses are HTTPS; with a client made from nullptr they are plain
    // HTTP.
    SetForTest(plain ? MakeClient(nullptr) : nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      auto uri = GetAgentURI(c.host);
      ASSERT_TRUE(uri.ok()) << uri.err()->Error();
      EXPECT_EQ(*uri, plain ? "http://" + c.https.substr(8) : c.https);
      auto h = ParseAgentHost(c.host);
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->host, c.plain_host);
      EXPECT_EQ(h->port.value_or(0), c.port);
      EXPECT_EQ(CheckAgentHost(c.host), nullptr);
    }
  }
  // The client set here outlives the test body, so it is cleared for the tests that follow.
  SetForTest(nullptr);
}

// Everything else is refused: nothing could be sent to it.
TEST(AgentHostTest, RefusedHosts) {
  // The explicit length 3 keeps the NUL byte, which a plain literal would drop, leaving the valid
  // name "fs". The last entry starts with a label of 64 characters, one more than DNS allows.
  const std::string refused[] = {
      "",
      "fs01:",
      "fs01:0",
      "fs01:65536",
      "fs01:+80",
      "fs01:80:90",
      "u@fs01",
      "h@evil",
      "fs01/x",
      "evil/x?",
      "fs01?x",
      "fs01#x",
      "fs 01",
      "fs01\r\nX: y",
      "fs01\n",
      std::string("fs\0", 3),
      "[fe80::1",
      "[fe80::1]x",
      "[fe80::1]:",
      "[fe80::1]:0",
      "fe80::1%eth0",
      "[fe80::1%25eth0]:8000",
      "[fs01]:80",
      "fe80::zz",
      ".fs01",
      "fs01..corp",
      std::string(64, 'a').append(".corp"),
  };
  for (const std::string& h : refused) {
    SCOPED_TRACE(h);
    EXPECT_NE(CheckAgentHost(h), nullptr);
    EXPECT_FALSE(GetAgentURI(h).ok());
  }
}

}  // namespace
}  // namespace qor2agent
