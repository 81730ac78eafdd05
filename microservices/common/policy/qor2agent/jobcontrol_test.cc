/*
 * Tests StopJob and GetJobStatus against a fake agent and a test database. Each test adds the
 * agent and tier rows it needs, makes the call, and then checks the returned error or record, the
 * request that the peer saw and the captured log lines. A reply pushed for a path is used by the
 * next request to it; without one the peer gives a default answer with status 200.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "microservices/common/policy/qor2agent/jobcontrol.h"
#include "microservices/common/policy/qor2agent/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

using fakepeer::Reply;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

class JobControlTest : public test::AgentDBTest {
 protected:
  // Counts the requests that reached the fake agent, used to show that a failed look-up sends
  // nothing.
  size_t Sent() { return peer().Requests().size(); }
};

TEST_F(JobControlTest, StopJob) {
  std::string id = AddAgent("fs01", agent_->Host());
  qalmsg::TierIDT tier = AddTier(id, AddPolicy("p"));
  // A tier whose agent row went away.
  qalmsg::TierIDT orphan = AddTier(AddAgent("gone", agent_->Host()), AddPolicy("q"));
  // The foreign key has to go first, or the DELETE would be refused while the tier still refers to
  // the agent. What remains is a tier whose AgentID matches no row.
  Exec("ALTER TABLE policy_tiers DROP FOREIGN KEY policy_tiers_ibfk_1");
  Exec("DELETE FROM policy_agents WHERE name = 'gone'");
  // No tier has the id 9999, so this fails at the first look-up; the orphan tier passes that one
  // and fails at the second, with a different code.
  EXPECT_THAT(StopJob(9999, 1, db_), HasCode(wyrerr::ErrUnknownClTier));
  EXPECT_THAT(StopJob(orphan, 1, db_), HasCode(wyrerr::ErrUnknownAgent));
  EXPECT_EQ(Sent(), 0u);
  wyrtest::LogCapture logs;
  // No reply was pushed, so the default 200 answers this one.
  ASSERT_EQ(StopJob(tier, 17, db_), nullptr);
  EXPECT_EQ(peer().Requests().at(0).body, R"({"runId":17})");
  EXPECT_NE(logs.Text().find("Stop job request - HTTP response Status: 200 OK"), std::string::npos);
  Reply gone;
  gone.status = 404;
  gone.body = "no such run";
  peer().Push("/api/v1/stopjob", gone);
  wyrerr::Err err = StopJob(tier, 17, db_);
  // A 404 lies in the range counted as the agent's failure, so the error is a peer error with the
  // agent's own body as its text, not one of the coded errors.
  ASSERT_NE(wyrerr::AsPeer(err), nullptr);
  EXPECT_EQ(wyrerr::AsPeer(err)->PeerError(), "no such run");
  EXPECT_NE(logs.Text().find(
                "level=\"error\" msg=\"Agent failed to stop running job, Agent: " + id + "\""),
            std::string::npos);
}

TEST_F(JobControlTest, GetJobStatusReplies) {
  AddAgent("fs01", agent_->Host());
  // Each row is one reply to a request about run 17. A row with want_status set must be accepted;
  // one without it must be refused with the given code and message.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_status;  // accepted: the status
    wyrerr::ErrorCodeT code;  // refused: the code (peer errors: "")
    std::string message;
    bool cause;
  } cases[] = {
      {"running", 200, R"({"runId":17,"status":"running"})", "running", {}, "", false},
      {"other letter case",
       200,
       R"({"RUNID":17,"Status":"completed","x":1})",
       "completed",
       {},
       "",
       false},
      {"another run", 200, R"({"runId":18,"status":"running"})", "",
       wyrerr::ErrAgentResponseInvalidFormat,
       "Report bug, agent responded with incorrect run-id: 18, expected: 17, Agent: fs01", false},
      {"no run id", 200, R"({"status":"running"})", "", wyrerr::ErrAgentResponseInvalidFormat,
       "Report bug, agent responded with incorrect run-id: 0, expected: 17, Agent: fs01", false},
      {"run id as text", 200, R"({"runId":"17","status":"running"})", "",
       wyrerr::ErrAgentResponseInvalidFormat,
       "Error unmarshalling(JSON) response for job status request from Agent: fs01 with error ",
       true},
      {"empty body", 200, "", "", wyrerr::ErrAgentResponseInvalidFormat,
       "Error unmarshalling(JSON) response for job status request from Agent: fs01 with error ",
       true},
      {"missing status", 200, R"({"runId":17})", "", wyrerr::ErrAgentResponseInvalidFormat,
       "agent responded with empty status for run-id: 17, Agent: fs01", false},
      {"empty status", 200, R"({"runId":17,"status":""})", "",
       wyrerr::ErrAgentResponseInvalidFormat,
       "agent responded with empty status for run-id: 17, Agent: fs01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().Push("/api/v1/runstatus", Reply::Json(c.body, c.status));
    auto r = GetJobStatus("fs01", 17, 2, db_);
    // An accepted row is finished here; the checks below are for refusals only.
    if (!c.want_status.empty()) {
      ASSERT_THAT(r, wyrtest::IsOk());
      EXPECT_EQ(r->RunID, 17u);
      EXPECT_EQ(r->Status, c.want_status);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.err(), HasCode(c.code));
    // With a cause, the message ends in the JSON decoder's own text, so only its start is
    // compared. The refusals made after decoding have no cause, and their message must match in
    // full.
    if (c.cause) {
      EXPECT_THAT(r.err(), HasMessage(StartsWith(c.message)));
      EXPECT_THAT(r.err(), HasCauses(SizeIs(1u)));
    } else {
      EXPECT_THAT(r.err(), HasMessage(c.message));
      EXPECT_THAT(r.err(), HasCauses(IsEmpty()));
    }
  }
}

// Covers the request itself: the unknown agent, the path, body and content type, the log lines,
// and a failure status from the agent.
TEST_F(JobControlTest, GetJobStatusRequest) {
  AddAgent("fs01", agent_->Host());
  EXPECT_THAT(GetJobStatus("nobody", 17, 2, db_).err(), HasCode(wyrerr::ErrUnknownAgent));
  EXPECT_EQ(Sent(), 0u);
  // Captures at error level only, so that whatever is found below was written as an error.
  wyrtest::LogCapture logs({.level = "error"});
  auto r = GetJobStatus("fs01", 17, 2, db_);
  ASSERT_THAT(r, wyrtest::IsOk());
  EXPECT_TRUE(r->IsRunning());
  auto req = peer().Requests().at(0);
  EXPECT_EQ(req.target, "/api/v1/runstatus");
  // This body has 25 bytes, 11 up to the end of "17" and 14 from the comma on, which is the
  // body_length expected in the log line below.
  EXPECT_EQ(req.body, R"({"runId":17,"instance":2})");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The address line is written at error level, also at the default level.
  EXPECT_NE(logs.Text().find("level=\"error\" msg=\"request URL https://" + agent_->Host() +
                             "/api/v1/runstatus, body_length = 25\\n\""),
            std::string::npos)
      << logs.Text();
  Reply text;
  text.status = 404;
  text.body = "no route\n";
  peer().Push("/api/v1/runstatus", text);
  auto missing = GetJobStatus("fs01", 17, 2, db_);
  ASSERT_NE(wyrerr::AsPeer(missing.err()), nullptr);
  EXPECT_EQ(wyrerr::AsPeer(missing.err())->GetHTTPError(), 404);
  // The body comes through unchanged, with its final newline.
  EXPECT_EQ(wyrerr::AsPeer(missing.err())->PeerError(), "no route\n");
  EXPECT_NE(logs.Text().find("Agent failed to process job status request, Agent: fs01 with resp "
                             "status 404 \""),
            std::string::npos);
  // The same calls also log at debug; none of that may show at this level.
  EXPECT_EQ(logs.Text().find("level=\"debug\""), std::string::npos);
  qlog::ResetForTest();
}

// The comparison is exact: another letter case, a trailing space or an empty status does not count
// as running.
TEST(JobStatusResponseTest, IsRunning) {
  for (const char* s : {"Running", "running ", "", "RUNNING"}) {
    EXPECT_FALSE((JobStatusResponseT{1, s}.IsRunning())) << s;
  }
  EXPECT_TRUE((JobStatusResponseT{1, "running"}.IsRunning()));
}

}  // namespace
}  // namespace qor2agent
