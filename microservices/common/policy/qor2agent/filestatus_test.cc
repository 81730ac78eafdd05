/*
 * Runs both versions of the file-status call against a fake agent, with the tier and agent rows
 * read from a test database. The fixture adds one agent, policy and tier; the tests then script
 * the fake's replies or add rows that lead nowhere, and check results, error codes, messages and
 * causes. They also check what the fake recorded: targets, exact body bytes, headers and
 * connections. Replies are queued per endpoint path, so each has to be pushed before the call that
 * is to receive it.
 */
#include "microservices/common/policy/qor2agent/filestatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/policy/qor2agent/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

using namespace std::chrono_literals;
using fakepeer::Reply;
using ::testing::Gt;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::SizeIs;
using ::testing::StartsWith;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;
using Paths = std::optional<std::vector<std::string>>;
using Chunks = std::optional<std::vector<qalmsg::ChunkInfo>>;

// Holds an `info_` that leads to the fake agent, for tests to use directly or copy and redirect.
// `where_` is the "name(host)" text that the send and status messages contain.
class AgentFileStatusTest : public test::AgentDBTest {
 protected:
  // The rows go in by dependency: the tier needs the ids of both the agent and the policy, and
  // `info_.Source` needs the tier's.
  void Prepare() override {
    AgentDBTest::Prepare();
    std::string id = AddAgent("fs01", agent_->Host());
    info_.FileID = "f1";
    info_.Source = AddTier(id, AddPolicy("p"));
    where_ = "fs01(" + agent_->Host() + ")";
  }
  // Counts what the fake has recorded since the last ClearRecords(), over both endpoints.
  size_t Sent() { return peer().Requests().size(); }
  static Reply Status(int status, std::string body = "") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // Both shorthands pass neither path nor chunks, which is why version 1's log line is expected to
  // end in "for file []".
  wyrerr::Result<bool> V1() { return GetFileStatus("f1", "vol", "a.txt", {}, info_, {}, db_); }
  FileStatusV2Result V2() { return GetFileStatusV2("f1", "vol", "a.txt", {}, info_, {}, db_); }

  qalmsg::MetadataInfo info_;
  std::string where_;
};

// Compares whole bodies byte for byte, so key order, escaping and number spelling all count, and
// both versions must send the same text.
TEST_F(AgentFileStatusTest, Body) {
  // Keys are out of order at three depths, one of them inside an array. 9007199254740993 is 2^53 +
  // 1, which a double can't hold, and 1.50 would lose its zero if it were parsed and printed
  // again; both must arrive as written.
  ASSERT_EQ(jsoncodec::Decode(R"({"b":1,"a":"x","n":{"z":1,"y":[{"k":2,"c":3}]},)"
                              R"("big":9007199254740993,"f":1.50})",
                              info_.Metadata),
            nullptr);
  using Metadata = std::optional<std::map<std::string, jsoncodec::Value>>;
  // The last two rows keep absent and empty apart: nullopt must be written as null, an empty list
  // as [] and an empty table as {}. In the first row "d<2>" must arrive with its angle brackets
  // escaped.
  struct Case {
    const char* name;
    Paths path;
    Chunks chunks;
    Metadata metadata;
    std::string want;
  } cases[] = {
      {"everything", std::vector<std::string>{"d1", "d<2>"},
       std::vector<qalmsg::ChunkInfo>{{"c1", 0, "h1"}, {"c2", 4096, "h2"}}, info_.Metadata,
       R"({"fileid":"f1","path":["d1","d\u003c2\u003e"],"volname":"vol","name":"a.txt",)"
       R"("metadata":{"a":"x","b":1,"big":9007199254740993,"f":1.50,)"
       R"("n":{"y":[{"c":3,"k":2}],"z":1}},)"
       R"("chunkinfos":[{"chunkid":"c1","offset":0,"hash":"h1"},)"
       R"({"chunkid":"c2","offset":4096,"hash":"h2"}]})"},
      {"none", std::nullopt, std::nullopt, std::nullopt,
       R"({"fileid":"f1","path":null,"volname":"vol","name":"a.txt","metadata":null,)"
       R"("chunkinfos":null})"},
      {"empty", std::vector<std::string>{}, std::vector<qalmsg::ChunkInfo>{},
       Metadata::value_type{},
       R"({"fileid":"f1","path":[],"volname":"vol","name":"a.txt","metadata":{},)"
       R"("chunkinfos":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qalmsg::MetadataInfo info = info_;
    info.Metadata = c.metadata;
    for (bool v2 : {false, true}) {
      // Clearing the records first makes Requests()[0] the request of this call and not of the
      // previous round.
      peer().ClearRecords();
      if (v2) {
        EXPECT_EQ(GetFileStatusV2("f1", "vol", "a.txt", c.path, info, c.chunks, db_).err, nullptr);
      } else {
        EXPECT_TRUE(GetFileStatus("f1", "vol", "a.txt", c.path, info, c.chunks, db_).ok());
      }
      ASSERT_EQ(Sent(), 1u);
      auto req = peer().Requests()[0];
      EXPECT_EQ(req.target, v2 ? "/api/v2/filestatus" : "/api/v1/filestatus");
      EXPECT_EQ(req.body, c.want);
    }
  }
}

// Every request on a connection of its own, asking for it to be closed.
TEST_F(AgentFileStatusTest, ConnectionPerRequest) {
  // Two rounds of both versions make four requests, so reuse within a version and between versions
  // would both show.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(V1().ok());
    ASSERT_EQ(V2().err, nullptr);
  }
  auto reqs = peer().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Header("Connection"), "close");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    // The fake numbers connections from 1, so request 0 must be on connection 1 and request 3 on
    // connection 4.
    EXPECT_EQ(reqs[i].connection, static_cast<int>(i + 1));
  }
  EXPECT_EQ(peer().Handshakes(), 4);
}

TEST_F(AgentFileStatusTest, Version1Answers) {
  // Bounds the endless-body case. Its expected message names the status, so the call has to judge
  // the 404 without waiting for the body to end; a read that ran into the limit would carry a
  // different message.
  UseTimeout(20s);
  Reply endless = Status(404);
  endless.mode = Reply::Body::kEndless;
  // An empty `message` marks a row that must succeed, and only then is `want` compared; `code` is
  // read only in the failing rows.
  struct Case {
    const char* name;
    Reply reply;
    bool want;
    wyrerr::ErrorCodeT code;  // with a message
    std::string message;
  } cases[] = {
      {"modified", Reply::Json(R"({"modified":true})"), true, {}, ""},
      {"other letter case", Reply::Json(R"({"MODIFIED":true,"x":[]})"), true, {}, ""},
      {"not modified", Reply::Json("{}"), false, {}, ""},
      {"empty body", Reply::Json(""), false, wyrerr::ErrAgentResponseInvalidFormat,
       "Error unmarshalling(JSON) response for File status request from Agent: fs01"},
      {"201", Reply::Json(R"({"modified":true})", 201), false, wyrerr::ErrContactingAgentFailed,
       "Error sending file status request to Agent: " + where_ + ": Error code 201"},
      {"204", Status(204), false, wyrerr::ErrContactingAgentFailed,
       "Error sending file status request to Agent: " + where_ + ": Error code 204"},
      {"404 with a body that never ends", endless, false, wyrerr::ErrContactingAgentFailed,
       "Error sending file status request to Agent: " + where_ + ": Error code 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().Push(std::string(fakepeer::kFileStatus), c.reply);
    // The capture has to exist before the call, since the log line is written during it.
    wyrtest::LogCapture logs;
    auto r = V1();
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(*r, c.want);
      EXPECT_NE(logs.Text().find("File modified status " + std::string(c.want ? "true" : "false") +
                                 " for file []"),
                std::string::npos);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.err(), HasCode(c.code));
    EXPECT_THAT(r.err(), HasMessage(c.message));
    // A status failure has no cause: nothing beneath it was wrong.
    EXPECT_THAT(r.err(), HasCauses(SizeIs(c.code == wyrerr::ErrContactingAgentFailed ? 0u : 1u)));
    // The failure must also be logged, at debug level and with the same message the error carries.
    EXPECT_NE(logs.Text().find("level=\"debug\" msg=\"" + c.message), std::string::npos);
  }
}

TEST_F(AgentFileStatusTest, Version2Answers) {
  UseTimeout(20s);
  Reply endless = Status(200);
  endless.mode = Reply::Body::kEndless;
  // A `status` of 0 marks the rows where the agent answers 200 and the call must succeed. Neither
  // HTML nor an endless body may matter there, because version 2 doesn't read the body of a 200.
  struct Case {
    const char* name;
    Reply reply;
    int status;
  } cases[] = {
      {"200, not JSON", Status(200, "<html>"), 0},
      {"200 with a body that never ends", endless, 0},
      {"201", Status(201, "{}"), 201},
      {"404: ask version 1", Status(404, "404 page not found"), 404},
      {"500", Status(500, "broken"), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().Push(std::string(fakepeer::kFileStatusV2), c.reply);
    FileStatusV2Result r = V2();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, nullptr) << r.err->Error();
      continue;
    }
    EXPECT_THAT(r.err, HasCode(wyrerr::ErrContactingAgentFailed));
    EXPECT_THAT(r.err, HasMessage("Error sending file status request to Agent: " + where_ +
                                  ": Error code " + std::to_string(c.status)));
    // The status failure is built without a cause, as in version 1.
    EXPECT_THAT(r.err, HasCauses(IsEmpty()));
  }
}

// Failures before an answer: status 0 and nothing, or nothing more, sent.
TEST_F(AgentFileStatusTest, NoAnswer) {
  // Nothing is started on this port, so the connection itself fails.
  std::string dead_host = "127.0.0.1:" + std::to_string(testenv::FreePort());
  qalmsg::MetadataInfo dead = info_;
  dead.Source = AddTier(AddAgent("dead", dead_host), AddPolicy("q"));
  // This host is refused while the request is being built, so the expected message is the
  // "generating" one and not the "sending" one.
  qalmsg::MetadataInfo bad = info_;
  bad.Source = AddTier(AddAgent("bad", "fs01:0"), AddPolicy("r"));
  qalmsg::MetadataInfo orphan = info_;
  orphan.Source = AddTier(AddAgent("gone", agent_->Host()), AddPolicy("s"));
  // The foreign key goes first so that the agent row can be deleted while the tier still names it.
  // All tiers have been added by then.
  Exec("ALTER TABLE policy_tiers DROP FOREIGN KEY policy_tiers_ibfk_1");
  Exec("DELETE FROM policy_agents WHERE name = 'gone'");
  qalmsg::MetadataInfo unknown = info_;
  unknown.Source = 9999;
  // `info` is a reference, so the four objects above must outlive the table. For "bad" the prefix
  // and the equal length together demand the exact version 2 message; for "dead" the text must go
  // on after the ", ".
  struct Case {
    const char* name;
    const qalmsg::MetadataInfo& info;
    wyrerr::ErrorCodeT code;
    std::string v1;  // messages; "" : the look-up's own
    std::string v2;
  } cases[] = {
      {"tier row gone", unknown, wyrerr::ErrUnknownClTier, "", ""},
      {"agent row gone", orphan, wyrerr::ErrUnknownAgent, "", ""},
      {"refused host", bad, wyrerr::ErrContactingAgentFailed,
       "Error generating file status request for Agent: bad",
       "Error generating file status request for Agent: bad"},
      {"unreachable", dead, wyrerr::ErrContactingAgentFailed,
       "Error sending file status request to Agent: dead(" + dead_host + ")",
       "Error sending file status request to Agent: dead(" + dead_host + "), "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r1 = GetFileStatus("f1", "vol", "a.txt", {}, c.info, {}, db_);
    FileStatusV2Result r2 = GetFileStatusV2("f1", "vol", "a.txt", {}, c.info, {}, db_);
    EXPECT_THAT(r1.err(), HasCode(c.code));
    EXPECT_THAT(r2.err, HasCode(c.code));
    EXPECT_EQ(r2.status, 0);
    // The look-up rows end here: their code and the zero status are checked, but not the wording,
    // which belongs to the database layer.
    if (c.v1.empty()) continue;
    EXPECT_THAT(r1.err(), HasMessage(c.v1));
    // Version 2 names the send failure in its message.
    EXPECT_THAT(r2.err, HasMessage(StartsWith(c.v2)));
    // A send error follows a message that ends in ", ".
    EXPECT_THAT(r2.err, HasMessage(SizeIs(c.v2.ends_with(", ") ? Matcher<size_t>(Gt(c.v2.size()))
                                                               : Matcher<size_t>(c.v2.size()))));
    // Unlike a bad status, a refused host or a failed connection has an underlying error, and
    // version 1 must keep it as the single cause.
    EXPECT_THAT(r1.err(), HasCauses(SizeIs(1u)));
  }
  // The "gone" agent was given the live fake's host, so a request sent despite the missing row
  // would be counted here.
  EXPECT_EQ(Sent(), 0u);
}

}  // namespace
}  // namespace qor2agent
