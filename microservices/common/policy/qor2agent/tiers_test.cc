/*
 * Runs ListVolumes, AddNewTier and DeleteTier against a fake agent and a test database, checking
 * the bytes sent, the decoded replies, the error codes and texts and the log lines. A test first
 * stores an agent with AddAgent, because the calls look up the host there, by name or, for
 * AddNewTier, by the id in the tier. It then queues replies for a path with Push, makes the call
 * with db_ and inspects the result and the requests the peer recorded. A call with nothing queued
 * gets the fake agent's default answer. Log captures are opened just before the call they observe.
 */
#include "microservices/common/policy/qor2agent/tiers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/policy/qor2agent/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

using namespace std::chrono_literals;
using fakepeer::Reply;
using qalmsg::VolumeInfoT;
using ::testing::Gt;
using ::testing::SizeIs;
using ::testing::StartsWith;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

class AgentTiersTest : public test::AgentDBTest {
 protected:
  // Counts the requests of the whole test, not those since the last call, so the checks for 0 come
  // before the first call that reaches the agent.
  size_t Sent() { return peer().Requests().size(); }
  static Reply Status(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // Fills a tier in memory only; nothing is stored. Its fixed values come back in expectations:
  // "vol1" and "sec1" in the bodies of TierBodies, 41 in the log text for an unknown agent.
  qalmsg::DbTier Tier(const std::string& agentID, const std::string& shadow = "") {
    qalmsg::DbTier t;
    t.ID = 41;
    t.AgentID = agentID;
    t.PrimaryVolume = "vol1";
    t.SecondaryVolume = "sec1";
    t.ShadowVolume = shadow;
    return t;
  }
};

TEST_F(AgentTiersTest, ListVolumesReplies) {
  AddAgent("fs01", agent_->Host());
  // Expected from both spellings of the keys. In the lower-case reply "C" has no other keys, so
  // false and "" there come from the defaults, and the unknown "Size" in the first reply is
  // skipped.
  const std::vector<VolumeInfoT> two{{"A", true, "B"}, {"C", false, ""}};
  struct Case {
    const char* name;
    std::string body;
    std::vector<VolumeInfoT> want;
    // When set, decoding must fail and `want` is not looked at. JSON null decodes to an empty
    // record, but a body of zero bytes is not JSON and fails.
    bool invalid = false;
  } cases[] = {
      {"field names, the agent's order",
       R"({"volumes":[{"VolName":"A","TierExists":true,"ShadowVolume":"B"},)"
       R"({"VolName":"C","TierExists":false,"ShadowVolume":"","Size":7}]})",
       two},
      {"lower-case keys",
       R"({"volumes":[{"volname":"A","tierexists":true,"shadowvolume":"B"},{"volname":"C"}]})",
       two},
      {"null volumes", R"({"volumes":null})", {}},
      {"no volumes", "{}", {}},
      {"empty volumes", R"({"volumes":[]})", {}},
      {"null", "null", {}},
      {"empty body", "", {}, true},
      {"volumes a text", R"({"volumes":"x"})", {}, true},
      {"not json", "<html>", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is queued for one call, which keeps replies and cases in step.
    peer().Push(std::string(fakepeer::kVolumes), Reply::Json(c.body));
    auto r = ListVolumes("fs01", false, true, "", db_);
    if (!c.invalid) {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.err(), HasCode(wyrerr::ErrAgentResponseInvalidFormat));
    EXPECT_THAT(
        r.err(),
        HasMessage("Error unmarshalling(JSON) response for volumes request from Agent: fs01"));
    // The message names only the agent, so the underlying failure has to be kept as a cause.
    EXPECT_THAT(r.err(), HasCauses(SizeIs(1u)));
  }
}

TEST_F(AgentTiersTest, ListVolumesRequest) {
  AddAgent("fs01", agent_->Host());
  {
    // The block closes this capture before the next one opens. The unknown name fails at the
    // look-up, before anything is sent.
    wyrtest::LogCapture logs;
    auto r = ListVolumes("nobody", false, false, "", db_);
    EXPECT_THAT(r.err(), HasCode(wyrerr::ErrUnknownAgent));
    EXPECT_TRUE(logs.Has(R"(level="error" msg="Error while retriving info for agent: \"nobody\"")"))
        << logs.Text();
    EXPECT_EQ(Sent(), 0u);
  }
  wyrtest::LogCapture logs;
  // The quotes in the path show that texts are escaped in the JSON body. The failed look-up above
  // sent nothing, so this request is at index 0.
  ASSERT_TRUE(ListVolumes("fs01", true, false, "/media/\"m\"", db_).ok());
  auto req = peer().Requests().at(0);
  EXPECT_EQ(req.target, "/api/v1/volumes");
  // Differs from the tier requests, for which TierBodies expects application/json.
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The comparison is on the exact text, so the key order of the request's WYR_RECORD matters as
  // well as the names.
  EXPECT_EQ(req.body, R"({"agentName":"fs01","ybrpair":true,"tocheckmedia":false,)"
                      R"("mediavolpath":"/media/\"m\""})");
  // No reply was queued, so this is the default answer, with its quotes escaped by the logger.
  EXPECT_TRUE(logs.Has("reply-data = {\\\"volumes\\\":[]}")) << logs.Text();

  // Status and body must come through unchanged in the peer error, for a common status as well as
  // for one without a standard meaning.
  for (int status : {404, 599}) {
    SCOPED_TRACE(status);
    peer().Push(std::string(fakepeer::kVolumes), Status(status, "no volumes here"));
    wyrtest::LogCapture failed;
    auto r = ListVolumes("fs01", false, true, "", db_);
    ASSERT_NE(wyrerr::AsPeer(r.err()), nullptr);
    EXPECT_EQ(wyrerr::AsPeer(r.err())->GetHTTPError(), status);
    EXPECT_EQ(wyrerr::AsPeer(r.err())->PeerError(), "no volumes here");
    EXPECT_TRUE(
        failed.Has(R"(level="error" msg="Agent failed to fetch volumes from Agent: fs01")"));
  }

  // Transport failures are logged at error.
  std::string dead = "127.0.0.1:" + std::to_string(testenv::FreePort());
  // FreePort gives a port with no listener, so the connection itself fails and there is no status
  // to report.
  AddAgent("dead", dead);
  wyrtest::LogCapture failed;
  auto r = ListVolumes("dead", false, true, "", db_);
  EXPECT_THAT(r.err(), HasCode(wyrerr::ErrContactingAgentFailed));
  EXPECT_THAT(r.err(), HasMessage("Error sending fetch volumes request to Agent: dead"));
  EXPECT_TRUE(
      failed.Has(R"(level="error" msg="Error sending fetch volumes request to Agent: dead")"));
}

TEST_F(AgentTiersTest, AddNewTierReplies) {
  std::string id = AddAgent("fs01", agent_->Host());
  // Tier creation texts name the agent as name(host), while the volume texts carry the name alone.
  const std::string where = "fs01(" + agent_->Host() + ")";
  struct Case {
    const char* name;
    Reply reply;
    bool exists;
    std::string secondary;
    int peer_status = 0;  // a peer error with this status
    bool invalid = false;
  } cases[] = {
      {"no volume: the name is dropped", Reply::Json(R"({"volumeExists":false,"secVolName":"X"})"),
       false, ""},
      {"created", Reply::Json(R"({"volumeExists":true,"secVolName":"X"})"), true, "X"},
      {"upper-case keys", Reply::Json(R"({"VOLUMEEXISTS":true,"SECVOLNAME":"Y","z":1})"), true,
       "Y"},
      {"null: an empty record", Reply::Json("null"), false, ""},
      {"201 counts", Reply::Json(R"({"volumeExists":true,"secVolName":"Z"})", 201), true, "Z"},
      {"empty body", Reply::Json(""), false, "", 0, true},
      {"secVolName a number", Reply::Json(R"({"volumeExists":true,"secVolName":5})"), false, "", 0,
       true},
      {"404", Status(404, "no such volume"), false, "", 404},
      {"599", Status(599, ""), false, "", 599},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().Push(std::string(fakepeer::kTiers), c.reply);
    wyrtest::LogCapture logs;
    AddNewTierResult r = AddNewTier("-cbv", Tier(id), db_);
    // Each case gets an answer, so the request did go out, and `asked` holds for failures and
    // successes alike.
    EXPECT_TRUE(r.asked);
    if (c.peer_status != 0) {
      ASSERT_NE(wyrerr::AsPeer(r.err), nullptr);
      EXPECT_EQ(wyrerr::AsPeer(r.err)->GetHTTPError(), c.peer_status);
      // The body is kept as received, including the empty one of the 599 case.
      EXPECT_EQ(wyrerr::AsPeer(r.err)->PeerError(), c.reply.body);
      EXPECT_TRUE(logs.Has("level=\"error\" msg=\"Agent failed to create tier: " + where));
    } else if (c.invalid) {
      EXPECT_THAT(r.err, HasCode(wyrerr::ErrAgentResponseInvalidFormat));
      EXPECT_THAT(r.err, HasMessage("Error decoding create tier response from Agent: " + where));
      EXPECT_TRUE(logs.Has("level=\"error\" msg=\"Error decoding create tier response"));
    } else {
      ASSERT_EQ(r.err, nullptr) << r.err->Error();
      EXPECT_EQ(r.volumeExists, c.exists);
      EXPECT_EQ(r.secondaryName, c.secondary);
      EXPECT_TRUE(logs.Has("Agent: " + where + ", HTTP response Status: "));
    }
  }
}

// Creation and deletion share one path and one record; the "delete" key tells them apart.
// DeleteTier takes no secondary volume or suffix, so those keys go out as "".
TEST_F(AgentTiersTest, TierBodies) {
  std::string id = AddAgent("fs01", agent_->Host());
  ASSERT_EQ(AddNewTier("-cbv", Tier(id), db_).err, nullptr);
  ASSERT_EQ(AddNewTier("", Tier(id, "sh1"), db_).err, nullptr);
  // 200 with an empty body: the deletion's reply is not decoded.
  peer().Push(std::string(fakepeer::kTiers), Reply::Json(""));
  ASSERT_EQ(DeleteTier("fs01", "vol1", "", db_), nullptr);
  ASSERT_EQ(DeleteTier("fs01", "vol2", "sh2", db_), nullptr);
  // In the order of the four calls above: two creations, then two deletions.
  const char* want[] = {
      R"({"primary":"vol1","secondary":"sec1","suffix":"-cbv","ShadowVolume":"","delete":false})",
      R"({"primary":"vol1","secondary":"sec1","suffix":"","ShadowVolume":"sh1","delete":false})",
      R"({"primary":"vol1","secondary":"","suffix":"","ShadowVolume":"","delete":true})",
      R"({"primary":"vol2","secondary":"","suffix":"","ShadowVolume":"sh2","delete":true})",
  };
  auto reqs = peer().Requests();
  // Stops the test on a wrong count, since the loop below indexes four requests.
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].target, "/api/v1/tiers");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].body, want[i]);
  }
}

TEST_F(AgentTiersTest, DeleteTierFailures) {
  AddAgent("fs01", agent_->Host());
  // Comes first so that the count of 0 proves the unknown agent caused no traffic.
  EXPECT_THAT(DeleteTier("nobody", "vol1", "", db_), HasCode(wyrerr::ErrUnknownAgent));
  EXPECT_EQ(Sent(), 0u);
  peer().Push(std::string(fakepeer::kTiers), Status(404, "tier not found\n"));
  wyrtest::LogCapture logs;
  wyrerr::Err err = DeleteTier("fs01", "vol1", "", db_);
  ASSERT_NE(wyrerr::AsPeer(err), nullptr);
  EXPECT_EQ(wyrerr::AsPeer(err)->GetHTTPError(), 404);
  // The trailing newline of the agent's text is kept.
  EXPECT_EQ(wyrerr::AsPeer(err)->PeerError(), "tier not found\n");
  EXPECT_TRUE(logs.Has(R"(level="error" msg="Agent failed to delete tier: fs01/vol1")"));
}

// Whether a failed creation may have reached the agent: only then may the
// caller clean up the agent's side.
TEST_F(AgentTiersTest, AddNewTierAsked) {
  // Bounds the wait in the hanging case. It must still leave time to connect and finish the
  // handshake with the live agent, or that case would fail before sending and `asked` would be
  // false.
  UseTimeout(700ms);
  std::string live = AddAgent("fs01", agent_->Host());
  std::string dead_host = "127.0.0.1:" + std::to_string(testenv::FreePort());
  std::string dead = AddAgent("dead", dead_host);
  // The user part before "@" makes the host unacceptable while the request is being built, hence
  // "generating" rather than "sending" in the expected text.
  std::string bad = AddAgent("bad", "u@" + agent_->Host());
  fakepeer::Leaf stranger = fakepeer::MintLeaf(certs_.path(), {"IP:127.0.0.1"}, true);
  fakepeer::FakeAgent untrusted({.cert_file = stranger.cert_file, .key_file = stranger.key_file});
  std::string tls = AddAgent("tls", untrusted.Host());
  Reply hang;
  hang.hang = true;
  struct Case {
    const char* name;
    std::string agentID;
    // Set only for the case that reaches the live agent. A reply queued for a call that never
    // arrives would be left for a later one.
    std::optional<Reply> reply;
    bool asked;
    wyrerr::ErrorCodeT code;
    std::string message;  // prefix
  } cases[] = {
      {"unknown agent", "id-nobody", std::nullopt, false, wyrerr::ErrUnknownAgent, ""},
      {"refused host", bad, std::nullopt, false, wyrerr::ErrContactingAgentFailed,
       "Error generating create tier request for Agent: bad(u@" + agent_->Host() + ")"},
      {"refused port", dead, std::nullopt, false, wyrerr::ErrContactingAgentFailed,
       "Error sending create tier request to Agent: dead(" + dead_host + ") with error "},
      {"unknown certificate", tls, std::nullopt, false, wyrerr::ErrContactingAgentFailed,
       "Error sending create tier request to Agent: tls(" + untrusted.Host() + ") with error "},
      {"hang after the request", live, hang, true, wyrerr::ErrContactingAgentFailed,
       "Error sending create tier request to Agent: fs01(" + agent_->Host() + ") with error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) peer().Push(std::string(fakepeer::kTiers), *c.reply);
    wyrtest::LogCapture logs;
    AddNewTierResult r = AddNewTier("-cbv", Tier(c.agentID), db_);
    EXPECT_EQ(r.asked, c.asked);
    EXPECT_THAT(r.err, HasCode(c.code)) << (r.err ? r.err->Error() : "");
    EXPECT_THAT(r.err, HasMessage(StartsWith(c.message)));
    if (c.code == wyrerr::ErrContactingAgentFailed) {
      // A send error follows its message; logged at debug.
      if (c.message.ends_with("with error ")) {
        // The prefix match would also pass with nothing after it; the greater length shows that
        // the error text follows.
        EXPECT_THAT(r.err, HasMessage(SizeIs(Gt(c.message.size()))));
      }
      EXPECT_TRUE(logs.Has("level=\"debug\" msg=\"" + c.message)) << logs.Text();
    } else {
      // The look-up goes by id, so the log has the tier's ID and the agent's id, not a name.
      EXPECT_TRUE(
          logs.Has("level=\"debug\" msg=\"Error adding new tier with ID: 41, agent: "
                   "id-nobody\""));
    }
  }
  // Seen from the server's side, the handshake ended before a request arrived, which agrees with
  // `asked` being false.
  EXPECT_EQ(untrusted.server().Requests().size(), 0u);
}

// A reply whose status line does not parse is a request that got no answer
// (the send texts, the agent's contact code), and one the agent may have
// acted on.
TEST_F(AgentTiersTest, UnparsableStatusLine) {
  std::string id = AddAgent("fs01", agent_->Host());
  const std::string sending = "Error sending fetch volumes request to Agent: fs01";
  // Four digits, two digits, letters in place of the status, an unknown protocol version, and no
  // HTTP at all.
  for (std::string line :
       {"HTTP/1.1 2000 WAT", "HTTP/1.1 20 OK", "HTTP/1.1 abc", "HTTP/7.0 200 OK", "garbage"}) {
    SCOPED_TRACE(line);
    Reply volumes = Reply::Json(R"({"volumes":[]})");
    // The body stays a valid one, so only the status line can make the call fail.
    volumes.status_line = line;
    peer().Push(std::string(fakepeer::kVolumes), volumes);
    wyrtest::LogCapture logs;
    auto r = ListVolumes("fs01", false, true, "", db_);
    EXPECT_THAT(r.err(), HasCode(wyrerr::ErrContactingAgentFailed));
    // ListVolumes has a fixed message and keeps the detail as its one cause; AddNewTier below
    // appends the detail to the message, hence the prefix match there.
    EXPECT_THAT(r.err(), HasMessage(sending));
    EXPECT_THAT(r.err(), HasCauses(SizeIs(1u)));
    EXPECT_TRUE(logs.Has("level=\"error\" msg=\"" + sending + "\"")) << logs.Text();

    Reply tier = Reply::Json(R"({"volumeExists":true,"secVolName":"X"})");
    tier.status_line = line;
    peer().Push(std::string(fakepeer::kTiers), tier);
    AddNewTierResult t = AddNewTier("-cbv", Tier(id), db_);
    // Bytes went out before the bad answer came back, so the agent may have created the tier.
    EXPECT_TRUE(t.asked);
    EXPECT_THAT(t.err, HasCode(wyrerr::ErrContactingAgentFailed));
    EXPECT_THAT(t.err, HasMessage(StartsWith("Error sending create tier request to Agent: fs01(" +
                                             agent_->Host() + ") with error ")));
  }
}

}  // namespace
}  // namespace qor2agent
