/*
 * Posts over HTTPS from a Client to a FakeAgent to check how a TLS value governs the connection.
 * SetUp takes the test PKI's file paths, and Make turns them, with optional version limits, into a
 * TLS value for a Client. Refusals are expected as transport errors at Stage::kSend, when posting.
 */
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "shared/httpclient/httpclient.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"

namespace httpclient {
namespace {

using fakepeer::FakeAgent;

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    pki_ = fakepeer::TestPKI();
    files_ = {pki_.ca, pki_.client_cert, pki_.client_key};
  }
  // A failed load is recorded with EXPECT, which lets the test run on, so the result can be null.
  std::shared_ptr<const TLS> Make(tlscipher::TLSConfig versions = {}) {
    auto tls = MakeTLS(files_, versions);
    EXPECT_TRUE(tls.ok()) << tls.err()->Error();
    return tls.ok() ? *tls : nullptr;
  }

  fakepeer::PKI pki_;
  tlscipher::ClientCertFiles files_;
  testenv::TempDir dir_;
};

TEST_F(TLSTest, PresentsTheClientCertificate) {
  FakeAgent agent;
  Client c({.tls = Make()});
  for (int i = 0; i < 3; ++i) {
    auto r = c.Post("https://" + agent.Host() + "/api/v1/jobs", {}, "{}");
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(r->status, 200);
  }
  auto reqs = agent.server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].client_subject, "CN=qorclient");
  // One handshake for three posts: the client reuses its connection.
  EXPECT_EQ(agent.server().Handshakes(), 1);
}

// The agent's certificate must chain to the trust store and name the host.
TEST_F(TLSTest, VerifiesTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> sans;
    bool unknown_ca;
    std::string address;
    bool ok;
  } cases[] = {
      {"test CA, right name", {"IP:127.0.0.1"}, false, "127.0.0.1", true},
      {"another CA", {"IP:127.0.0.1"}, true, "127.0.0.1", false},
      {"wrong name", {"DNS:elsewhere", "IP:127.0.0.2"}, false, "127.0.0.1", false},
      {"IPv6 literal", {"IP:::1"}, false, "::1", true},
  };
  auto tls = Make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fakepeer::Leaf leaf = fakepeer::MintLeaf(dir_.path(), k.sans, k.unknown_ca);
    FakeAgent agent({.address = k.address, .cert_file = leaf.cert_file, .key_file = leaf.key_file});
    Client c({.tls = tls});
    auto r = c.Post("https://" + agent.Host() + "/api/v1/jobs", {}, "{}");
    EXPECT_EQ(r.ok(), k.ok) << (r.ok() ? "ok" : r.err()->Error());
    if (!k.ok) {
      ASSERT_NE(AsTransport(r.err()), nullptr);
      EXPECT_EQ(AsTransport(r.err())->stage(), Stage::kSend);
      // Verification fails during the handshake, before any HTTP goes out.
      EXPECT_TRUE(agent.server().Requests().empty());
    }
  }
}

// The versions come from the TLS value, not from libcurl's defaults.
TEST_F(TLSTest, AppliesTheVersions) {
  FakeAgent capped({.max_tls_version = TLS1_2_VERSION});
  tlscipher::TLSConfig only13;
  // A minimum of 1.3 against an agent capped at 1.2 leaves no common version, so the handshake
  // fails.
  only13.min_version = tlscipher::kTLS13;
  Client tls13({.tls = Make(only13)});
  auto r = tls13.Post("https://" + capped.Host() + "/api/v1/jobs", {}, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsTransport(r.err())->stage(), Stage::kSend);
  // The same agent answers a client with default versions, which pins the refusal above on the
  // minimum.
  Client tls12({.tls = Make()});
  EXPECT_TRUE(tls12.Post("https://" + capped.Host() + "/api/v1/jobs", {}, "{}").ok());
}

// A trust store without certificates loads when asked to; requests then fail.
TEST_F(TLSTest, EmptyTrustStore) {
  auto empty = dir_.path() / "empty.pem";
  { std::ofstream(empty) << "no certificates here\n"; }
  tlscipher::ClientCertFiles files = files_;
  files.ca = empty.string();
  EXPECT_FALSE(MakeTLS(files, {}).ok());
  auto tls = MakeTLS(files, {}, /*require_ca=*/false);
  ASSERT_TRUE(tls.ok()) << tls.err()->Error();
  FakeAgent agent;
  Client c({.tls = *tls});
  // With no root in the store no chain can be completed, so the agent is refused rather than
  // accepted unchecked.
  auto r = c.Post("https://" + agent.Host() + "/api/v1/jobs", {}, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsTransport(r.err())->stage(), Stage::kSend);
}

}  // namespace
}  // namespace httpclient
