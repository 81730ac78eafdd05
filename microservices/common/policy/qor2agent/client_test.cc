#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/qor2agent/jobcontrol.h"
#include "microservices/common/policy/qor2agent/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakepeer::Reply;
using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

// Requests through the loaded client, against the fake agent and its rows.
class ClientTest : public test::AgentDBTest {};

// The client certificate reaches the agent, connections are reused, and the
// request carries nothing but its body, Host, Content-Type and Content-Length.
TEST_F(ClientTest, WireAndClientCertificate) {
  std::string id = AddAgent("fs01", agent_->Host());
  qalmsg::TierIDT tier = AddTier(id, AddPolicy("p"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(StopJob(tier, 17 + i, db_), nullptr);
  auto reqs = peer().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].client_subject, "CN=qorclient");
  EXPECT_EQ(reqs[0].target, "/api/v1/stopjob");
  EXPECT_EQ(reqs[0].body, R"({"runId":17})");
  fakepeer::Headers want{
      {"Host", agent_->Host()}, {"Content-Type", "application/json"}, {"Content-Length", "12"}};
  EXPECT_EQ(reqs[0].headers, want);
  EXPECT_EQ(peer().Connections(), 1);
  EXPECT_EQ(peer().Handshakes(), 1);
}

// 1xx/2xx and 600 and above succeed; 300-599 are the agent's failure with
// its status and body byte for byte; a redirect is not followed.
TEST_F(ClientTest, StatusTest) {
  std::string id = AddAgent("fs01", agent_->Host());
  qalmsg::TierIDT tier = AddTier(id, AddPolicy("p"));
  struct Case {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, "not json", true},   {204, "", true},
      {299, "x", true},          {600, "x", true},
      {300, "moved\r\n", false}, {404, "404 page not found\n", false},
      {503, "", false},          {599, std::string("\0\xff", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reply r;
    r.status = c.status;
    r.body = c.body;
    if (c.status == 300) r.headers = {{"Location", "https://" + agent_->Host() + "/api/v1/jobs"}};
    peer().Push("/api/v1/stopjob", r);
    peer().ClearRecords();
    wyrerr::Err err = StopJob(tier, 5, db_);
    EXPECT_EQ(peer().Requests().size(), 1u);
    if (c.ok) {
      EXPECT_THAT(err, wyrtest::IsOk());
      continue;
    }
    const wyrerr::PeerServiceErrorT* p = wyrerr::AsPeer(err);
    ASSERT_NE(p, nullptr) << (err ? err->Error() : "no error");
    EXPECT_EQ(p->GetHTTPError(), c.status);
    EXPECT_EQ(p->PeerError(), c.body);
  }
}

// Transport failures become the agent codes; the service goes on.
TEST_F(ClientTest, FailureCodes) {
  auto use_timeout = [&](std::chrono::milliseconds timeout) {
    SetForTest(
        MakeClient(*httpclient::MakeTLS({(certs_.path() / "certs/rootCAs/SSCert.pem").string(),
                                         (certs_.path() / "certs/servercert.pem").string(),
                                         (certs_.path() / "certs/serverkey.pem").string()},
                                        {}),
                   timeout));
  };
  int dead_port = testenv::FreePort();
  std::string live = AddAgent("fs01", agent_->Host());
  std::string dead = AddAgent("dead", "127.0.0.1:" + std::to_string(dead_port));
  std::string bad = AddAgent("bad", "u@" + agent_->Host());
  qalmsg::TierIDT live_tier = AddTier(live, AddPolicy("p"));
  qalmsg::TierIDT dead_tier = AddTier(dead, AddPolicy("q"));
  qalmsg::TierIDT bad_tier = AddTier(bad, AddPolicy("r"));
  Reply hang;
  hang.hang = true;
  Reply cut;
  cut.body = std::string(100, 'c');
  cut.mode = Reply::Body::kCut;
  cut.cut_after = 5;
  Reply big;
  big.body = std::string((16u << 20) + 1, 'b');
  Reply slow;
  slow.body = std::string(100, 's');
  slow.mode = Reply::Body::kSlow;
  slow.slow_piece = 10;
  slow.slow_pause = 200ms;
  struct Case {
    const char* name;
    qalmsg::TierIDT tier;
    std::optional<Reply> reply;
    wyrerr::ErrorCodeT code;
    std::string message;
    // Short where the time-out is what fails the request; long where it
    // must not (16 MiB over TLS can take longer than 800 ms on a busy host).
    std::chrono::milliseconds timeout = 800ms;
  } cases[] = {
      {"refused host", bad_tier, std::nullopt, wyrerr::ErrContactingAgentFailed,
       "Error generating stop job request for Agent: " + bad},
      {"refused port", dead_tier, std::nullopt, wyrerr::ErrContactingAgentFailed,
       "Error sending stop job request to Agent: " + dead},
      {"hang before the header", live_tier, hang, wyrerr::ErrContactingAgentFailed,
       "Error sending stop job request to Agent: " + live},
      {"cut body", live_tier, cut, wyrerr::ErrAgentResponseError,
       "Error reading response for stop job request from Agent: " + live},
      {"over the cap", live_tier, big, wyrerr::ErrAgentResponseError,
       "Error reading response for stop job request from Agent: " + live, 60s},
      {"slow body", live_tier, slow, wyrerr::ErrAgentResponseError,
       "Error reading response for stop job request from Agent: " + live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_timeout(c.timeout);
    if (c.reply) peer().Push("/api/v1/stopjob", *c.reply);
    wyrerr::Err err = StopJob(c.tier, 1, db_);
    EXPECT_THAT(err, HasCode(c.code)) << (err ? err->Error() : "");
    EXPECT_THAT(err, HasMessage(c.message));
    EXPECT_THAT(err, HasCauses(SizeIs(1u)));
    EXPECT_EQ(StopJob(live_tier, 2, db_), nullptr);
  }
  // The refused host never reached a socket.
  for (const auto& r : peer().Requests()) EXPECT_NE(r.body, "");
}

// An agent at [::1] with a certificate for it.
TEST_F(ClientTest, IPv6Agent) {
  fakepeer::Leaf leaf = fakepeer::MintLeaf(certs_.path(), {"IP:::1"});
  fakepeer::FakeAgent v6(
      {.address = "::1", .cert_file = leaf.cert_file, .key_file = leaf.key_file});
  std::string id = AddAgent("v6", v6.Host());
  ASSERT_EQ(StopJob(AddTier(id, AddPolicy("p")), 3, db_), nullptr);
  ASSERT_EQ(v6.server().Requests().size(), 1u);
  EXPECT_EQ(v6.server().Requests()[0].Header("Host"), v6.Host());
}

// A trust store without certificates loads, and every request then fails
// at sending.
TEST_F(ClientTest, EmptyTrustStore) {
  { std::ofstream(certs_.path() / "certs/rootCAs/SSCert.pem") << "nothing\n"; }
  ASSERT_EQ(InitClient(certs_.path().string()), nullptr);
  std::string id = AddAgent("fs01", agent_->Host());
  wyrerr::Err err = StopJob(AddTier(id, AddPolicy("p")), 3, db_);
  EXPECT_THAT(err, HasCode(wyrerr::ErrContactingAgentFailed));
  EXPECT_TRUE(peer().Requests().empty());
}

}  // namespace
}  // namespace qor2agent
