/*
 * Runs the data-service client over real HTTP against a fake peer in the same process, and checks
 * both ends of a call: the request as the fake recorded it and the error as the caller got it. The
 * fixture points the process-wide client at the fake before a test and puts the built-in host back
 * afterwards, so these tests share state and must not run at the same time in one process. Replies
 * are scripted by path before the call that takes them. Status failures are read through the peer
 * error, while transport failures are told apart by code and message.
 */
#include "microservices/common/policy/pol2data/pol2data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/crypt/crypt.h"
// The master key of a test, set as crypt's own tests set it.
#include "microservices/common/crypt/internal/keys.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace pol2data {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using wyrtest::HasCode;
using wyrtest::HasMessage;

// Seals a text under the current master key, giving the stored form that ValidateCloudAccount
// opens. The key must already be set, as SetUp does. If sealing fails, the test is marked failed
// and goes on with an empty string.
std::string Sealed(std::string_view plain) {
  auto s = wyrcrypt::EncryptWithQOREncKeyStr(plain);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : "";
}

// Gives a test a master key, a log capture and a client that talks to its own fake. The log
// capture is declared before the fake, so it is built first and destroyed last and spans the
// fake's whole life.
class DataServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wyrcrypt::ResetForTest();
    // Comes after the reset, so that the reset cannot undo it. Sealed and the code under test must
    // see the same key, or the secrets would not open.
    wyrcrypt::internal::SetMasterKey(std::string(32, 'K'));
    // Long enough that a healthy call does not time out; the tests of slow or dead peers set their
    // own limit.
    SetForTest(fake_.URL(), {.timeout = milliseconds(5000)});
  }
  void TearDown() override {
    ResetForTest();
    wyrcrypt::ResetForTest();
  }
  std::vector<fakepeer::Received> Requests() { return fake_.server().Requests(); }

  wyrtest::LogCapture log_;
  fakepeer::FakeDataService fake_;
};

// Returns the peer error behind `err`, failing the test when it is another.
const wyrerr::PeerServiceErrorT* Peer(const wyrerr::Err& err) {
  const wyrerr::PeerServiceErrorT* p = wyrerr::AsPeer(err);
  // An EXPECT, because gtest's ASSERT macros need a function that returns void. The caller
  // therefore gets the null pointer back and must test it before use.
  EXPECT_NE(p, nullptr) << (err ? err->Error() : "no error");
  return p;
}

TEST_F(DataServiceTest, ValidateCloudAccountSendsTheOpenedSecretInTheHeaderOnly) {
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      {"GCS", R"({"name":"n","type":"GCS","uri":"u","region":"r","storageAccountName":"sa",)"
              R"("secKeyId":"kid","secKey":"","serviceAccountInfo":"{\"k\":\"\u003cx\u003e\"}",)"
              R"("projectId":"p"})"},
      {"gcs", R"({"name":"n","type":"gcs","uri":"u","region":"r","storageAccountName":"sa",)"
              R"("secKeyId":"kid","secKey":"plain-key","serviceAccountInfo":"","projectId":""})"},
      {"AWS", R"({"name":"n","type":"AWS","uri":"u","region":"r","storageAccountName":"sa",)"
              R"("secKeyId":"kid","secKey":"plain-key","serviceAccountInfo":"","projectId":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Without this the count below would be 2 in the second case, and got[0] would still be the
    // first case's request.
    fake_.server().ClearRecords();
    wyrerr::Err err = ValidateCloudAccount("n", c.type, "u", "r", "sa", "kid", Sealed("plain-key"),
                                           Sealed(R"({"k":"<x>"})"), "p");
    // gtest evaluates the streamed text only when the assertion fails, so a null error is not
    // dereferenced on success.
    ASSERT_EQ(err, nullptr) << err->Error();
    auto got = Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, fakepeer::kDataValidateCloudAccount);
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[0].Header("Wyr-Arg"), c.want);
    bool canonical = false;
    // Compares the recorded names byte for byte, so another spelling such as "WYR-Arg" would not
    // pass.
    for (const auto& [name, value] : got[0].headers) canonical |= name == "Wyr-Arg";
    EXPECT_TRUE(canonical);
    EXPECT_FALSE(got[0].HasHeader("Content-Type"));
    EXPECT_FALSE(got[0].HasHeader("Authorization"));
  }
  // Looks at the lines logged by all three cases together: the opened key may travel in the header
  // but must not reach the log.
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("plain-key"), std::string::npos) << line;
  }
}

// Neither stored value can be opened here. The failure names secKey for "GCS" too, although a
// "GCS" request carries no secret key.
TEST_F(DataServiceTest, UndecryptableSecretSendsNothing) {
  for (const char* type : {"AWS", "GCS"}) {
    SCOPED_TRACE(type);
    wyrerr::Err err = ValidateCloudAccount("n", type, "u", "r", "", "kid", "not sealed",
                                           "not sealed either", "p");
    EXPECT_THAT(err, AllOf(HasCode(wyrerr::ErrInvalidInputFormat),
                           HasMessage("Error decrypting secKey validate cloud account request")));
    EXPECT_TRUE(log_.Has("error", "Error decrypting secKey before validation of cloud account"));
  }
  // Nothing clears the records in this test, so this covers both types.
  EXPECT_TRUE(Requests().empty());
}

// Every status from 300 on is the data service's refusal, 511 to 599 and
// beyond included; the body is the text as it came.
TEST_F(DataServiceTest, StatusesOfTheRequestsThroughPostToDataService) {
  // The pair 299 and 300 pins the edge between success and refusal, and 600 shows that there is no
  // upper limit.
  struct Case {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, "", true},   {299, "fine", true}, {300, "moved", false},
      {404, "", false},  {510, "ext", false}, {511, "auth", false},
      {599, "x", false}, {600, "odd", false}, {500, "down", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fakepeer::Reply r;
    r.status = c.status;
    r.body = c.body;
    fake_.server().On(std::string(fakepeer::kDataValidateResrcName), r);
    fake_.server().On(std::string(fakepeer::kDataDeleteChunk), r);
    // A braced list is evaluated from left to right, so the validation is sent before the
    // deletion. The check of got[0] after the loop relies on this order.
    wyrerr::Err errs[] = {ValidateCloudStorageResrcName("acct", "AWS", 7, "bucket", "r"),
                          DeleteChunks("f1", {{"c1", 0}})};
    for (const wyrerr::Err& err : errs) {
      if (c.ok) {
        EXPECT_EQ(err, nullptr) << err->Error();
        continue;
      }
      const wyrerr::PeerServiceErrorT* p = Peer(err);
      // Peer has already marked the test failed; skip the checks that would dereference the null
      // pointer.
      if (p == nullptr) continue;
      EXPECT_EQ(p->GetHTTPError(), c.status);
      // The peer text is the body alone, with nothing put before it, unlike that of
      // InitDBConnectionInData.
      EXPECT_EQ(p->PeerError(), c.body);
    }
  }
  EXPECT_TRUE(log_.Has("error",
                       "Data service failed to process validate cloudStorage resrc name request, "
                       "resp.StatusCode 511"));
  EXPECT_TRUE(log_.Has("error",
                       "Data service failed to process delete request on move on modified request, "
                       "resp.StatusCode 500"));
  auto got = Requests();
  ASSERT_FALSE(got.empty());
  // The records are kept across the cases, so this is the validation sent in the 200 case. The
  // account id 7 must arrive as a number without quotes.
  EXPECT_EQ(got[0].target, fakepeer::kDataValidateResrcName);
  EXPECT_EQ(got[0].Header("Wyr-Arg"),
            R"({"cloudAccountName":"acct","cloudAccountType":"AWS","cloudAccountId":7,)"
            R"("cloudStorageResrcName":"bucket","region":"r"})");
  EXPECT_EQ(got[0].body, "");
}

// Here the failing range is closed at both ends: 600 passes, while the requests through
// PostToDataService refuse it. The peer text also carries more than the body: a 599 with body "x"
// ends in "/api/v1/data/initdb request::x", and an empty body still leaves the "::" at the end.
TEST_F(DataServiceTest, InitDBFailsFrom300To599WithTheURLInItsText) {
  const std::string url = fake_.URL() + "/api/v1/data/initdb";
  struct Case {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, "", true}, {204, "", true}, {300, "", false}, {599, "x", false}, {600, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fakepeer::Reply r;
    r.status = c.status;
    r.body = c.body;
    fake_.server().On(std::string(fakepeer::kDataInitDB), r);
    wyrerr::Err err = InitDBConnectionInData();
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << err->Error();
      continue;
    }
    const wyrerr::PeerServiceErrorT* p = Peer(err);
    if (p == nullptr) continue;
    EXPECT_EQ(p->GetHTTPError(), c.status);
    EXPECT_EQ(p->PeerError(), "Data service failed to process " + url + " request::" + c.body);
  }
  auto got = Requests();
  ASSERT_FALSE(got.empty());
  // The request carries its meaning in the path alone, with neither a body nor an argument header.
  EXPECT_EQ(got[0].body, "");
  EXPECT_FALSE(got[0].HasHeader("Wyr-Arg"));
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
}

// An empty list is encoded as null, not as []. Of each chunk only the id is sent, so the 4096
// given with "c2" does not appear. The file id is not in the body either; it shows up only in the
// log line checked at the end.
TEST_F(DataServiceTest, DeleteChunksSendsTheIdsInTheBody) {
  struct Case {
    std::vector<qalmsg::FileChunkInfo> chunks;
    const char* want;
  } cases[] = {
      {{}, R"({"Chunks":null,"runid":0})"},
      {{{"c1", 0}, {"c2", 4096}}, R"({"Chunks":[{"chunkid":"c1"},{"chunkid":"c2"}],"runid":0})"},
  };
  for (const Case& c : cases) {
    fake_.server().ClearRecords();
    ASSERT_EQ(DeleteChunks("file-9", c.chunks), nullptr);
    auto got = Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, fakepeer::kDataDeleteChunk);
    EXPECT_EQ(got[0].body, c.want);
    EXPECT_FALSE(got[0].HasHeader("Wyr-Arg"));
    EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  }
  EXPECT_TRUE(log_.Has("info", "Sending delete chunk event for file file-9"));
}

// The stage at which a call breaks decides its code: a URL that cannot be used fails before
// anything is sent, a refused connection or a time-out counts as a sending error, and a reply that
// breaks off or grows too long counts as a reading error.
TEST_F(DataServiceTest, TransportFailures) {
  fakepeer::Reply hang;
  hang.hang = true;
  fakepeer::Reply cut;
  cut.body = std::string(100, 'b');
  cut.mode = fakepeer::Reply::Body::kCut;
  // Stops after 10 of the 100 bytes, so the failure comes while the body is being read.
  cut.cut_after = 10;
  fakepeer::Reply huge;
  // One byte more than the cap, against exactly the cap in at_cap: together they show that the
  // limit itself is still allowed.
  huge.body = std::string(httpclient::kDefaultMaxReply + 1, 'h');
  fakepeer::Reply at_cap;
  at_cap.body = std::string(httpclient::kDefaultMaxReply, 'h');
  fake_.server().Push(std::string(fakepeer::kDataValidateResrcName), at_cap);

  // The whole cap is read and accepted.
  EXPECT_EQ(ValidateCloudStorageResrcName("a", "AWS", 1, "b", "r"), nullptr);

  // Nothing is expected to listen on this port, so connecting fails without waiting for the
  // time-out.
  const int closed = testenv::FreePort();
  const std::string closed_base = "http://127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* name;
    std::string base;
    fakepeer::Reply reply;
    wyrerr::ErrorCodeT code;
    std::string msg;
  } cases[] = {
      {"closed port",
       closed_base,
       {},
       wyrerr::ErrUnknownClAccount,
       "Error sending validate cloudStorage resrc name request to Data service"},
      {"hang", fake_.URL(), hang, wyrerr::ErrUnknownClAccount,
       "Error sending validate cloudStorage resrc name request to Data service"},
      {"cut body", fake_.URL(), cut, wyrerr::ErrReadingRestResponse,
       "Error reading response for validate cloudStorage resrc name request from Data service"},
      {"over the cap", fake_.URL(), huge, wyrerr::ErrReadingRestResponse,
       "Error reading response for validate cloudStorage resrc name request from Data service"},
      {"bad URL",
       "http://[::1",
       {},
       wyrerr::ErrUnableToCreateNewRequest,
       "Unable to create client request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Short for the hang only: a slow (sanitized) run may take long to
    // send the body over the cap.
    SetForTest(c.base, {.timeout = milliseconds(std::string_view(c.name) == "hang" ? 500 : 20000)});
    // Only a request that reaches the fake takes its queued reply.
    if (c.base == fake_.URL()) {
      // A reply queued for "closed port" would stay in the queue, and the "hang" case would take
      // it instead of its own.
      fake_.server().Push(std::string(fakepeer::kDataValidateResrcName), c.reply);
    }
    EXPECT_THAT(ValidateCloudStorageResrcName("a", "AWS", 1, "b", "r"),
                AllOf(HasCode(c.code), HasMessage(c.msg)));
  }
  fake_.server().Stop();  // releases the hung reply

  // The fake is stopped by now, so the last two requests go to the closed port. The first names
  // the full URL in its message; the second has a fixed text.
  SetForTest(closed_base, {.timeout = milliseconds(500)});
  EXPECT_THAT(InitDBConnectionInData(),
              AllOf(HasCode(wyrerr::ErrUnknownClAccount),
                    HasMessage("Error sending " + closed_base +
                               "/api/v1/data/initdb request to Data service")));
  EXPECT_THAT(
      DeleteChunks("f", {}),
      AllOf(
          HasCode(wyrerr::ErrUnknownClAccount),
          HasMessage("Error sending delete request on move on modified request to Data service")));
}

// Does without the fixture, which would point the client at a fake. The reset makes the result
// independent of tests that ran earlier in the process.
TEST(DataServiceAddress, BuiltInHostAndPort) {
  ResetForTest();
  EXPECT_EQ(BaseURL(), "http://wyrdataservice:5000");
}

}  // namespace
}  // namespace pol2data
