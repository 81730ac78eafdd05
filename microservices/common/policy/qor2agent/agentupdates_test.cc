/*
 * Runs the three agent updates against a fake agent and checks both sides of each call: the target
 * and body the agent received, and the error and log lines the caller got. Replies are queued per
 * path with Push before a call, so one test can go through success, refusal and recovery.
 * Transport cases use hosts that are refused, ports without a listener and replies that never
 * come. Counts of recorded requests and captured log lines show what was not sent or logged.
 */
#include "microservices/common/policy/qor2agent/agentupdates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "microservices/common/policy/qor2agent/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

using namespace std::chrono_literals;
using fakepeer::Reply;
using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

class AgentUpdatesTest : public test::AgentDBTest {
 protected:
  // Counts the requests recorded since the last ClearRecords, or since the start of the test.
  size_t Sent() { return peer().Requests().size(); }
};

// A configuration with some fields left unset, so the expected JSON also shows how missing values
// are encoded: the data servers as null, the strings as "".
qzk::AgtQorInfo Config() {
  qzk::AgtQorInfo c;
  c.Agi = {3, "fdn-g", "no"};
  c.Asi.Version = 2;
  c.Asi.Fdn = "fdn-a";
  c.Asi.Id = "id-fs01";
  c.Asi.GatewayServers = std::vector<std::string>{"gw1", "gw2"};
  c.Asi.AgentsIsEnabled = "yes";
  c.Asi.AgtPort = "8000";
  c.Asi.Throttleduration = 60;
  c.Asi.Throttlefilelimit = 1000;
  c.Asi.IsOfflineModeActive = "false";
  return c;
}

TEST_F(AgentUpdatesTest, SetAgentConfig) {
  wyrtest::LogCapture logs;
  ASSERT_EQ(SetAgentConfig(agent_->Host(), Config()), nullptr);
  auto reqs = peer().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/updateagentconfig");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compares the whole text, so the key order and the mixed spelling of the keys are part of what
  // is checked.
  EXPECT_EQ(reqs[0].body,
            R"({"Agi":{"version":3,"fdn":"fdn-g","useinsecure":"no"},)"
            R"("Asi":{"version":2,"fdn":"fdn-a","id":"id-fs01","gatewayservers":["gw1","gw2"],)"
            R"("dataservers":null,"agentisenabled":"yes","agtport":"8000","rcagtport":"",)"
            R"("scanport":"","loglvl":"","throttleenabled":"","throttleduration":60,)"
            R"("Throttlefilelimit":1000,"IsOfflineModeActive":"false"}})");
  // The one line of a success is the one before sending.
  EXPECT_EQ(logs.Lines().size(), 1u) << logs.Text();
  // "{{3 " is the start of the printed configuration: the outer record, then Agi with its version
  // 3.
  EXPECT_TRUE(logs.Has("msg=\"Updating configuration to: " + agent_->Host() + " config: {{3 "))
      << logs.Text();

  // 204 succeeds without a line of its own.
  Reply none;
  none.status = 204;
  peer().Push(std::string(fakepeer::kUpdateAgentConfig), none);
  // A fresh capture, so that the count below covers this call alone.
  wyrtest::LogCapture quiet;
  EXPECT_EQ(SetAgentConfig(agent_->Host(), Config()), nullptr);
  EXPECT_EQ(quiet.Lines().size(), 1u) << quiet.Text();

  // 404: the agent's body byte for byte.
  Reply missing;
  missing.status = 404;
  // The length is given because the text holds a NUL, where a plain literal would end: 9 letters
  // and blanks, CR, LF, NUL and 0xff make 13 bytes.
  missing.body = std::string("not found\r\n\0\xff", 13);
  peer().Push(std::string(fakepeer::kUpdateAgentConfig), missing);
  wyrtest::LogCapture failed;
  wyrerr::Err err = SetAgentConfig(agent_->Host(), Config());
  // Must hold before the pointer is used; it also shows that a refusal comes back as a peer error.
  ASSERT_NE(wyrerr::AsPeer(err), nullptr);
  EXPECT_EQ(wyrerr::AsPeer(err)->GetHTTPError(), 404);
  EXPECT_EQ(wyrerr::AsPeer(err)->PeerError(), missing.body);
  EXPECT_TRUE(failed.Has(
      "level=\"error\" msg=\"Agent failed to update the agent configuration to: " + agent_->Host() +
      "\""));
}

// A host without a port is the agent's at port 8000, on an address of the
// loopback range that nothing else here uses.
TEST_F(AgentUpdatesTest, SetAgentConfigDefaultPort) {
  const std::string address = "127.0.80.1";
  // The certificate names the address, which the HTTPS client compares with the host it connects
  // to.
  fakepeer::Leaf leaf = fakepeer::MintLeaf(certs_.path(), {"IP:" + address});
  std::optional<fakepeer::FakeAgent> at8000;
  // Port 8000 is fixed by the default under test, so another process may hold it. The fake agent
  // then throws and the test is skipped instead of failing.
  try {
    at8000.emplace(fakepeer::FakeAgent::Options{.address = address,
                                                .port = kDefaultAgentPort,
                                                .cert_file = leaf.cert_file,
                                                .key_file = leaf.key_file});
  } catch (const std::exception& e) {
    GTEST_SKIP() << address << ":8000 is taken: " << e.what();
  }
  ASSERT_EQ(SetAgentConfig(address, Config()), nullptr);
  ASSERT_EQ(at8000->server().Requests().size(), 1u);
  // The address was passed without a port, so ":8000" in the header was added by the client side.
  EXPECT_EQ(at8000->server().Requests()[0].Header("Host"), address + ":8000");
}

// A host the check refuses and a port nobody listens on: the configuration
// is logged at error, not the message.
TEST_F(AgentUpdatesTest, SetAgentConfigTransport) {
  // A port that was free a moment ago, so the connection is expected to be refused.
  const std::string dead = "127.0.0.1:" + std::to_string(testenv::FreePort());
  // '@' is not allowed in a host name, so this fails while the request is being prepared, before a
  // connection is tried.
  const std::string bad = "u@" + agent_->Host();
  struct Case {
    std::string host;
    std::string message;
  } cases[] = {
      {bad, "Error while preparing to updating new agent configuration to: " + bad},
      {dead, "Error while updating new agent configuration to: " + dead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    wyrtest::LogCapture logs;
    wyrerr::Err err = SetAgentConfig(c.host, Config());
    EXPECT_THAT(err, HasCode(wyrerr::ErrContactingAgentFailed));
    EXPECT_THAT(err, HasMessage(c.message));
    // The coded error keeps the underlying failure as its one cause.
    EXPECT_THAT(err, HasCauses(SizeIs(1u)));
    EXPECT_TRUE(logs.Has("level=\"error\" msg=\"Updating configuration to: " + c.host +
                         " failed config: {{3 "))
        << logs.Text();
    // The message goes to the caller in the error; the log gets the configuration line in its
    // place.
    EXPECT_FALSE(logs.Has(c.message));
  }
  // Neither host leads to the fake agent, so it must have recorded nothing.
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(AgentUpdatesTest, RemoveCBVForceDelete) {
  std::string id = AddAgent("fs01", agent_->Host());
  qalmsg::PolicyIDT policy = AddPolicy("p");
  // One tier without a shadow volume and one with both, to cover the two choices of the volume
  // sent.
  qalmsg::TierIDT plain = AddTier(id, policy, 0, "", "prim");
  qalmsg::TierIDT ybr = AddTier(id, policy, 0, "shadow", "prim2");
  struct Case {
    qalmsg::TierIDT tier;
    std::string body;
  } cases[] = {{plain, R"({"volume":"prim"})"}, {ybr, R"({"volume":"shadow"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops the previous case's request, so that index 0 below is the one from this case.
    peer().ClearRecords();
    wyrtest::LogCapture logs;
    ASSERT_EQ(RemoveCBVForceDelete(c.tier, db_), nullptr);
    ASSERT_EQ(Sent(), 1u);
    EXPECT_EQ(peer().Requests()[0].target, "/api/v1/removecbv");
    EXPECT_EQ(peer().Requests()[0].body, c.body);
    EXPECT_TRUE(logs.Has("Remove cbv request - HTTP response Status: 200 OK"));
  }

  peer().ClearRecords();
  // No tier has this id, so the lookup fails first and nothing reaches the agent.
  EXPECT_THAT(RemoveCBVForceDelete(9999, db_), HasCode(wyrerr::ErrUnknownClTier));
  EXPECT_EQ(Sent(), 0u);

  Reply refused;
  refused.status = 409;
  refused.body = "in use";
  // The queued reply serves the next request on this path, which is the call below.
  peer().Push(std::string(fakepeer::kRemoveCBV), refused);
  wyrtest::LogCapture logs;
  wyrerr::Err err = RemoveCBVForceDelete(plain, db_);
  ASSERT_NE(wyrerr::AsPeer(err), nullptr);
  EXPECT_EQ(wyrerr::AsPeer(err)->PeerError(), "in use");
  // The tier's agent id, not its name.
  EXPECT_TRUE(logs.Has("level=\"error\" msg=\"Agent failed to remove cbv , Agent: " + id + "\""));
}

// Goes through a success, a 500, another success and a refused host, in that order; the later
// checks build on the requests made before them.
TEST_F(AgentUpdatesTest, PingEpochInAgent) {
  wyrtest::LogCapture logs;
  ASSERT_EQ(PingEpochInAgent("fs01", agent_->Host(), "shadow", "epoch-7"), nullptr);
  ASSERT_EQ(Sent(), 1u);
  EXPECT_EQ(peer().Requests()[0].target, "/api/v1/pingepoch");
  EXPECT_EQ(peer().Requests()[0].body, R"({"shadowVol":"shadow","epoch":"epoch-7"})");
  // Nothing before the request, one line after it.
  EXPECT_EQ(logs.Lines().size(), 1u) << logs.Text();
  EXPECT_TRUE(logs.Has("Ping epoch request - HTTP response Status: 200 OK"));

  Reply broken;
  broken.status = 500;
  broken.body = "epoch store down";
  peer().Push(std::string(fakepeer::kPingEpoch), broken);
  wyrtest::LogCapture failed;
  wyrerr::Err err = PingEpochInAgent("fs01", agent_->Host(), "shadow", "epoch-7");
  ASSERT_NE(wyrerr::AsPeer(err), nullptr);
  // The status and the body text must come through unchanged.
  EXPECT_EQ(wyrerr::AsPeer(err)->GetHTTPError(), 500);
  EXPECT_EQ(wyrerr::AsPeer(err)->PeerError(), "epoch store down");
  EXPECT_TRUE(failed.Has("level=\"error\" msg=\"Agent failed to ping epoch , Agent: fs01\""));
  // The connection stays usable: the reply was read whole.
  EXPECT_EQ(PingEpochInAgent("fs01", agent_->Host(), "shadow", "epoch-7"), nullptr);
  // Three requests have been sent by now, the failed one among them, and all share one connection.
  EXPECT_EQ(peer().Connections(), 1);

  // A slash is no host character, so the error is the one for building the request, not for
  // sending it.
  const std::string bad = "fs01/x";
  EXPECT_THAT(PingEpochInAgent("fs01", bad, "s", "e"),
              HasMessage("Error generating ping epoch request for Agent: fs01"));
}

// An agent that takes the request and never answers: each call ends at the
// client's time-out with the send failure.
TEST_F(AgentUpdatesTest, AgentNeverAnswers) {
  // Shortens the wait, since each of the three calls below runs into the time-out.
  UseTimeout(700ms);
  std::string id = AddAgent("fs01", agent_->Host());
  qalmsg::TierIDT tier = AddTier(id, AddPolicy("p"));
  Reply hang;
  hang.hang = true;
  for (auto path : {fakepeer::kUpdateAgentConfig, fakepeer::kRemoveCBV, fakepeer::kPingEpoch}) {
    peer().On(std::string(path), hang);
  }
  // The calls are stored as functions, so each one runs inside the loop and is timed by itself.
  struct Case {
    const char* name;
    std::function<wyrerr::Err()> call;
    std::string message;
  } cases[] = {
      {"config", [&] { return SetAgentConfig(agent_->Host(), Config()); },
       "Error while updating new agent configuration to: " + agent_->Host()},
      {"remove cbv", [&] { return RemoveCBVForceDelete(tier, db_); },
       "Error sending remove cbv request to Agent: " + id},
      {"ping epoch", [&] { return PingEpochInAgent("fs01", agent_->Host(), "s", "e"); },
       "Error sending ping epoch request to Agent: fs01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    auto start = std::chrono::steady_clock::now();
    wyrerr::Err err = c.call();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(err, HasCode(wyrerr::ErrContactingAgentFailed));
    EXPECT_THAT(err, HasMessage(c.message));
    // libcurl's timer may fire a little before the time-out by our clock.
    EXPECT_GE(took, 650ms);
  }
  // One request per call did arrive, so the failures come from the missing answer, and no call was
  // sent twice.
  EXPECT_EQ(Sent(), 3u);
}

}  // namespace
}  // namespace qor2agent
