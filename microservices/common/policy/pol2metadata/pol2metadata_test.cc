/*
 * Checks the metadata-service client over real HTTP against a fake peer: first the bodies it
 * sends, then how it judges a status, then the errors it gives when no usable reply comes. The
 * client's target is process-wide, so the fixture sets it before a test and resets it afterwards,
 * and tests must not overlap in one process. Replies are either set for a path or queued on it,
 * and queued ones are used up in order, which ties the order of calls to the order of queueing.
 */
#include "microservices/common/policy/pol2metadata/pol2metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/fakepeer/dataservices.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace pol2metadata {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using wyrtest::HasCode;
using wyrtest::HasMessage;

class MetadataServiceTest : public ::testing::Test {
 protected:
  // The target is set anew for each test, since each has a fake of its own with its own URL.
  void SetUp() override { SetForTest(fake_.URL(), {.timeout = milliseconds(5000)}); }
  void TearDown() override { ResetForTest(); }
  // Keeps the error lines out of the test's output.
  wyrtest::LogCapture log_{{.level = "error"}};
  fakepeer::FakeMetadataService fake_;
};

TEST_F(MetadataServiceTest, BodiesCarryTheTierAsANumberAndTheFileAsAText) {
  // No reply is scripted here, so the fake's default answer must be 200, the one status that a
  // deletion accepts.
  ASSERT_EQ(DeleteMetaDataForceTierDeletion(7), nullptr);
  ASSERT_EQ(DeleteMetaDataForModifiedFiles("12"), nullptr);
  ASSERT_EQ(InitDBConnectionInMetadata(), nullptr);
  // The records are in the order of the calls above, which the indexes below depend on.
  auto got = fake_.server().Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, fakepeer::kMetadataForceDelete);
  EXPECT_EQ(got[0].body, R"({"tierid":7})");
  EXPECT_EQ(got[1].target, fakepeer::kMetadataDelete);
  // The file id "12" stays a quoted text although it looks like a number, while the tier id 7 is
  // sent bare. The other three fields are fixed by the client.
  EXPECT_EQ(got[1].body, R"({"fileid":"12","runid":0,"undotx":false,"adminrecall":true})");
  EXPECT_EQ(got[2].target, fakepeer::kMetadataInitDB);
  EXPECT_EQ(got[2].body, "");
  for (const fakepeer::Received& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
}

// The deletions pass on 200 alone; the database-connection request fails
// only from 300 to 599.
TEST_F(MetadataServiceTest, Statuses) {
  // Lets one loop run every status against every request; `deletion` selects the rule for success
  // and the longer peer text.
  struct Op {
    const char* name;
    std::string_view path;
    std::function<wyrerr::Err()> call;
    bool deletion;
  };
  const Op ops[] = {
      {"forcedelete", fakepeer::kMetadataForceDelete,
       [] { return DeleteMetaDataForceTierDeletion(3); }, true},
      {"delete", fakepeer::kMetadataDelete, [] { return DeleteMetaDataForModifiedFiles("f"); },
       true},
      {"initdb", fakepeer::kMetadataInitDB, [] { return InitDBConnectionInMetadata(); }, false},
  };
  // 201, 204, 299 and 600 separate the two rules: the deletions fail on them, the
  // database-connection request does not.
  struct Case {
    int status;
    std::string body;
  } cases[] = {{200, "ok"}, {201, ""},     {204, ""}, {299, "x"},
               {300, "m"},  {500, "boom"}, {599, ""}, {600, "odd"}};
  for (const Op& op : ops) {
    const std::string url = fake_.URL() + std::string(op.path);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(c.status));
      fakepeer::Reply r;
      r.status = c.status;
      r.body = c.body;
      // Replaces the reply set for this path by the case before.
      fake_.server().On(std::string(op.path), r);
      wyrerr::Err err = op.call();
      const bool fails = op.deletion ? c.status != 200 : c.status >= 300 && c.status <= 599;
      if (!fails) {
        EXPECT_EQ(err, nullptr) << err->Error();
        continue;
      }
      const wyrerr::PeerServiceErrorT* p = wyrerr::AsPeer(err);
      ASSERT_NE(p, nullptr) << (err ? err->Error() : "no error");
      EXPECT_EQ(p->GetHTTPError(), c.status);
      // For a "delete" answered with 500 and "boom" the whole text is "Meta data service failed to
      // process <url> request with err 500::boom"; "initdb" has no "with err" part.
      std::string want = "Meta data service failed to process " + url + " request";
      if (op.deletion) want += " with err " + std::to_string(c.status);
      EXPECT_EQ(p->PeerError(), want + "::" + c.body);
    }
  }
}

// A service that cannot be reached and one that stays silent give the same code and text, but the
// code differs from one operation to the other. Replies that break off or are too long share a
// single code.
TEST_F(MetadataServiceTest, NoAnswerGivesEachOperationsCode) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
  fakepeer::Reply hang;
  hang.hang = true;
  fakepeer::Reply cut;
  cut.body = std::string(50, 'c');
  cut.mode = fakepeer::Reply::Body::kCut;
  cut.cut_after = 5;
  fakepeer::Reply huge;
  huge.body = std::string(httpclient::kDefaultMaxReply + 1, 'h');
  // Each deletion path gets its own queue of three, taken in this order by the calls below.
  // Adding, removing or moving a call shifts the replies of those after it.
  for (std::string_view p : {fakepeer::kMetadataForceDelete, fakepeer::kMetadataDelete}) {
    fake_.server().Push(std::string(p), hang);  // the time-out
    fake_.server().Push(std::string(p), cut);
    fake_.server().Push(std::string(p), huge);
  }
  // The round against the closed port does not reach the fake and so takes nothing from the
  // queues; the second round takes both hanging replies.
  for (const std::string& base : {closed, fake_.URL()}) {
    SCOPED_TRACE(base);
    // Kept short, because the calls to the hanging fake wait out the full time.
    SetForTest(base, {.timeout = milliseconds(500)});
    EXPECT_THAT(DeleteMetaDataForceTierDeletion(1),
                AllOf(HasCode(wyrerr::ErrUplAgentTierDeletionFailed),
                      HasMessage("Error sending " + base +
                                 "/api/v1/metadata/forcedelete request to Metadata service")));
    EXPECT_THAT(DeleteMetaDataForModifiedFiles("f"),
                AllOf(HasCode(wyrerr::ErrMarshallingFailed),
                      HasMessage("Error sending " + base +
                                 "/api/v1/metadata/delete request to Metadata service")));
  }
  // Longer: a slow (sanitized) run may take long to send the body over the
  // cap.
  SetForTest(fake_.URL(), {.timeout = milliseconds(20000)});
  // `what` only labels the trace. Which reply a round gets follows from the queues: the cut one
  // first, then the one a byte over the cap.
  for (const char* what : {"cut", "over the cap"}) {
    SCOPED_TRACE(what);
    EXPECT_THAT(DeleteMetaDataForceTierDeletion(1),
                AllOf(HasCode(wyrerr::ErrReadingRestResponse),
                      HasMessage("Error reading response for " + fake_.URL() +
                                 "/api/v1/metadata/forcedelete request from metadata service")));
    EXPECT_THAT(DeleteMetaDataForModifiedFiles("f"),
                AllOf(HasCode(wyrerr::ErrReadingRestResponse),
                      HasMessage("Error reading response for " + fake_.URL() +
                                 "/api/v1/metadata/delete request from metadata service")));
  }
  // Back to the closed port, as no reply was queued for the database-connection request.
  SetForTest(closed, {.timeout = milliseconds(500)});
  EXPECT_THAT(InitDBConnectionInMetadata(),
              AllOf(HasCode(wyrerr::ErrUnknownClAccount),
                    HasMessage("Error sending " + closed +
                               "/api/v1/metadata/initdb request to Metadata service")));
  // The bracket of the IPv6 host is never closed, so the URL is refused before anything is sent.
  // Each operation then reports its own fixed text, without the URL.
  SetForTest("http://[::1", {});
  EXPECT_THAT(DeleteMetaDataForceTierDeletion(1),
              AllOf(HasCode(wyrerr::ErrUnableToCreateNewRequest),
                    HasMessage("Unable to create metadata request")));
  EXPECT_THAT(DeleteMetaDataForModifiedFiles("f"),
              AllOf(HasCode(wyrerr::ErrUnableToCreateNewRequest),
                    HasMessage("Unable to create metadata delete request")));
  EXPECT_THAT(InitDBConnectionInMetadata(), AllOf(HasCode(wyrerr::ErrUnableToCreateNewRequest),
                                                  HasMessage("Unable to create client request")));
  // Lets go of the two replies that still hang, one for each deletion path, before the fixture is
  // torn down.
  fake_.server().Stop();
}

// Runs without the fixture and resets first, so that the address comes from the built-in constants
// and not from an earlier test.
TEST(MetadataServiceAddress, BuiltInHostAndPort) {
  ResetForTest();
  EXPECT_EQ(BaseURL(), "http://wyrmetadataservice:6000");
}

}  // namespace
}  // namespace pol2metadata
