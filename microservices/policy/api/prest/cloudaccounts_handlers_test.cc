// The cloud-account handlers through the server: where the credential
// fields go by type, which pairs a change flags, the three bad-id answers,
// the notices, and that no answer or log line carries a secret.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/keys.h"
#include "microservices/common/crypt/testing.h"
#include "microservices/common/policy/cloudaccounts.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

constexpr char kAdd[] = "/api/v1/policy/cloudaccounts/add";
constexpr char kModify[] = "/api/v1/policy/cloudaccounts/modify";
constexpr char kDelete[] = "/api/v1/policy/cloudaccounts/delete";
constexpr char kList[] = "/api/v1/policy/cloudaccounts/get_list";
constexpr char kDetails[] = "/api/v1/policy/cloudaccounts/get_details";

// Every secret of these tests carries the marker.
constexpr std::string_view kMarker = "s3cr3t";
// The key the engine seals with and Unseal opens with; both must use the same 32 characters.
const std::string kMasterKey(32, 'K');
// The largest unsigned 32-bit number. Ids above 2147483647 are refused by the handlers, so no
// account of a test can have it, and NewNotices can recognise it by its digits.
constexpr qalmsg::CloudAccountIDT kSentinel = 4294967295u;

// The result is JSON text that travels as a string value, so callers encode it once more before
// putting it in a body.
std::string ServiceAccount(std::string_view project) {
  return vfmt::Sprintf(R"({"type":"service_account","project_id":"%s","private_key":"s3cr3t-pk"})",
                       project);
}

struct ErrorBody {
  struct Inner {
    std::string Code, Message, Detail;
    WYR_RECORD(Inner, WYR_KEY(Code, "code"), WYR_KEY(Message, "message"),
               WYR_KEY(Detail, "detail"));
  } Error;
  WYR_RECORD(ErrorBody, WYR_KEY(Error, "error"));
};

struct IdBody {
  std::string ID;
  WYR_RECORD(IdBody, WYR_KEY(ID, "id"));
};

// Runs the real handlers against a fake data service and a mock cluster. Two checks need no call
// from a test: Post looks for the marker in each answer, and TearDown looks for it in each
// captured log line.
class AccountHandlersTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    // The key, the data service's address and the topic are all in place before the base class
    // sets up. TearDown goes the other way round and resets them after the base class has
    // finished.
    wyrcrypt::ResetForTest();
    wyrcrypt::internal::SetMasterKey(kMasterKey);
    pol2data::SetForTest(fake_.URL(), {.timeout = std::chrono::seconds(10)});
    mc_.CreateTopic(pol2data::kCloudAccountsTopic);
    pol2data::SetProducerOptionsForTest(mc_.ProducerOptions());
    test::HandlerTest::SetUp();
  }
  void TearDown() override {
    // Scans the log of the whole test, set-up included, before anything is torn down.
    for (const std::string& line : log_.Lines())
      EXPECT_EQ(line.find(kMarker), std::string::npos) << line;
    test::HandlerTest::TearDown();
    pol2data::SetProducerOptionsForTest(mq::Options{});
    pol2data::ResetForTest();
    wyrcrypt::ResetForTest();
  }

  // Sends as "rootadmin" with any extra headers behind the authorization. A transport failure is
  // recorded and an empty reply returned, so the caller goes on and its own checks fail as well.
  restclient::Reply Post(const std::string& path, const std::string& body,
                         restclient::Headers extra = {}) {
    restclient::Headers h = Auth("rootadmin");
    h.insert(h.end(), extra.begin(), extra.end());
    auto reply = Client().Post(path, body, h);
    EXPECT_TRUE(reply.ok()) << reply.error();
    if (!reply.ok()) return {};
    EXPECT_EQ(reply->body.find(kMarker), std::string::npos) << reply->body;
    return *reply;
  }
  // "200 <body>" or "<status> <code>|<message>|<detail>".
  std::string Outcome(const std::string& path, const std::string& body) {
    restclient::Reply r = Post(path, body);
    if (r.status == 200) return "200 " + r.body;
    // A refused request gives status, code and detail only; the error's message is not part of the
    // result. A bad id on a change, for example, starts with "400 ErrInvalidInputFormat|".
    ErrorBody e;
    if (jsoncodec::Decode(r.body, e) != nullptr) return std::to_string(r.status) + " " + r.body;
    return std::to_string(r.status) + " " + e.Error.Code + "|" + e.Error.Detail;
  }
  // Adds an account and returns its id, or 0 when the answer had none. Callers assert that it is
  // not 0 before using it.
  qalmsg::CloudAccountIDT Add(const std::string& body) {
    restclient::Reply r = Post(kAdd, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
    IdBody id;
    EXPECT_EQ(jsoncodec::Decode(r.body, id), nullptr) << r.body;
    // Rebuilds the answer from the decoded id, which pins the exact bytes: a quoted id, no other
    // member and a newline at the end.
    EXPECT_EQ(r.body, R"({"id":")" + id.ID + "\"}\n");
    // std::stoul throws on an empty string, hence the test for it first.
    return id.ID.empty() ? 0 : static_cast<qalmsg::CloudAccountIDT>(std::stoul(id.ID));
  }
  // Reads through the engine and not through a route, because the routes leave out the sealed
  // fields that the tests must check.
  qalmsg::DbCloudAccount Row(qalmsg::CloudAccountIDT id) {
    auto row = policy::GetCloudAccount(Engine(), id);
    EXPECT_TRUE(row.ok());
    return row.ok() ? *row : qalmsg::DbCloudAccount{};
  }
  static std::string Unseal(const std::string& sealed) {
    // An empty field means no credential is stored, which is not an error.
    if (sealed.empty()) return "";
    std::string plain;
    // Opening text that was stored in the clear fails here, so this also proves that the field was
    // sealed.
    EXPECT_TRUE(wyrcrypt::test::EvpOpen(sealed, kMasterKey, &plain)) << "not sealed";
    return plain;
  }
  // The Wyr-Arg texts of the data service's account validations so far.
  std::vector<std::string> Validations() const {
    // The list grows for the whole test and is never reset, so callers compare its size before and
    // after a request.
    std::vector<std::string> out;
    for (const fakepeer::Received& r : fake_.server().Requests())
      if (r.target == fakepeer::kDataValidateCloudAccount) out.push_back(r.Header("Wyr-Arg"));
    return out;
  }
  // The "CloudAccounts" notices since the last call; a sentinel notice sent
  // behind them marks the end.
  std::vector<std::string> NewNotices(std::size_t expected) {
    // The sentinel is sent after the request under test, so everything that request caused stands
    // before it on the topic.
    EXPECT_EQ(pol2data::AddModifyCloudAccount(false, kSentinel, kSentinel), nullptr);
    // Reads from the start of the topic each time, hence the offset. With seen_ = 2 and one notice
    // expected it asks for 4 records, returns the third and leaves seen_ at 4.
    auto all = mc_.ReadBack(pol2data::kCloudAccountsTopic, seen_ + expected + 1);
    std::vector<std::string> out;
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].value.value_or("null"));
    seen_ = all.size();
    // The sentinel is dropped only when it is last. If an unexpected notice takes its place, that
    // notice stays in the result and the caller's comparison fails.
    if (!out.empty() && out.back().find("4294967295") != std::string::npos) out.pop_back();
    return out;
  }
  static std::string Notice(bool add, qalmsg::CloudAccountIDT id) {
    return vfmt::Sprintf(R"({"isAdd":%t,"cloudAccountId":%d,"tierId":0})", add, id);
  }

  // Declared first, so it captures before the fakes are built and outlives them.
  wyrtest::LogCapture log_;
  fakepeer::FakeDataService fake_;
  mockcluster::MockCluster mc_;
  // Records of the topic already read, sentinels included.
  std::size_t seen_ = 0;
};

TEST_F(AccountHandlersTest, TheTypePlacesTheCredential) {
  // The list route ignores its body, so text that is not JSON is still answered with 200, and an
  // empty store gives null.
  restclient::Reply none = Post(kList, "not json");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.body, "null\n");

  struct Case {
    std::string type;
    // What the row holds: key identifier, opened secret key, opened
    // service-account text, project id.
    std::string keyID, secKey, serviceAccount, project;
  };
  const std::string sa = ServiceAccount("proj-1");
  // The same credentials are sent with each type. "azure" in lower case and the empty type must
  // both keep the plain placement, with secKeyId as the identifier.
  const std::vector<Case> cases = {
      {"Azure", "", "kid-1", "", ""},
      {"azure", "kid-1", "s3cr3t-key", "", ""},
      {"GCS", "", "", sa, "proj-1"},
      {"", "kid-1", "s3cr3t-key", "", ""},
  };
  std::string list;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string name = "acct-" + std::to_string(++n);
    // Only name and type vary between the cases, so a difference between the rows can come only
    // from the placement by type.
    const qalmsg::CloudAccountIDT id = Add(vfmt::Sprintf(
        R"({"name":"%s","type":"%s","uri":"https://h:443","region":"r","storageAccountName":"sa",)"
        R"("secKeyId":"kid-1","secKey":"s3cr3t-key","serviceAccountInfo":%s,"projectId":"proj-1"})",
        name, c.type, jsoncodec::Encode(sa)));
    ASSERT_NE(id, 0u);
    const qalmsg::DbCloudAccount row = Row(id);
    EXPECT_EQ(row.SecKeyID, c.keyID);
    EXPECT_EQ(Unseal(row.SecKey), c.secKey);
    EXPECT_EQ(Unseal(row.ServiceAccountInfo), c.serviceAccount);
    EXPECT_EQ(row.ProjectID, c.project);
    // The data service saw the secret that was placed.
    ASSERT_EQ(Validations().size(), static_cast<std::size_t>(n));
    // One validation per account so far, so the last one belongs to this case.
    const std::string arg = Validations().back();
    // For Azure the expected secret is "kid-1", the value sent as secKeyId; for GCS it is the
    // private key inside the service-account text.
    EXPECT_NE(arg.find(c.type == "GCS" ? "s3cr3t-pk" : c.secKey), std::string::npos) << arg;
    // The secKey of an Azure request must be dropped, not sent along to the data service.
    if (c.type == "Azure") {
      EXPECT_EQ(arg.find("s3cr3t-key"), std::string::npos) << arg;
    }
    EXPECT_EQ(NewNotices(1), std::vector<std::string>{Notice(true, id)});

    // The members that both answers share, in their order. The list puts the id in front and the
    // project id behind.
    const std::string shown = R"("name":")" + name + R"(","type":")" + c.type +
                              R"(","uri":"https://h:443","region":"r","storageAccountName":"sa",)"
                              R"("secKeyId":")" +
                              c.keyID + "\"";
    restclient::Reply details = Post(kDetails, R"({"id":")" + std::to_string(id) + R"("})");
    EXPECT_EQ(details.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(details.body, "{" + shown + "}\n");
    // Each account is put before the earlier ones, so the expected list ends up newest first.
    list = R"({"id":")" + std::to_string(id) + "\"," + shown + R"(,"projectId":")" + c.project +
           "\"}" + (list.empty() ? "" : ",") + list;
  }
  // Newest first, by the time of adding.
  auto r = DB().db().Exec(
      "UPDATE policy_cloudaccounts SET createtime = TIMESTAMPADD(SECOND, id, '2027-01-01')");
  // The accounts are added so quickly that their times could be equal. The update spaces them by
  // id, one second each, so that a higher id is surely newer and the order below is fixed.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Post(kList, "").body, "[" + list + "]\n");
}

// The cases run in order on one account, and each expected row builds on the ones before:
// "s3cr3t-3" is still the secret key after the GCS case, which changes only the key identifier.
TEST_F(AccountHandlersTest, ModifyFlagsThePairsItGets) {
  const qalmsg::CloudAccountIDT id =
      Add(R"({"name":"a","type":"AWS","secKeyId":"kid-0","secKey":"s3cr3t-0"})");
  ASSERT_NE(id, 0u);
  (void)NewNotices(1);
  const std::string sid = std::to_string(id);
  struct Case {
    std::string body, want;
    // The row after: name, key identifier, opened secret key.
    std::string name, keyID, secKey;
    // Whether the change must reach the data service and send a notice. Sending the stored key
    // identifier again does neither.
    bool validated;
  };
  const std::vector<Case> cases = {
      {"{}", "200 ", "a", "kid-0", "s3cr3t-0", false},
      {R"("uri":"https://x:1","region":"elsewhere")", "200 ", "a", "kid-0", "s3cr3t-0", false},
      {R"("name":"a","secKeyId":"kid-0","type":"AWS")", "200 ", "a", "kid-0", "s3cr3t-0", false},
      {R"("secKeyId":"s3cr3t-1")",
       "400 ErrInvalidInputFormat|Cloud account type is needed to place secKeyId", "a", "kid-0",
       "s3cr3t-0", false},
      {R"("secKeyId":"s3cr3t-1","type":null)",
       "400 ErrInvalidInputFormat|Cloud account type is needed to place secKeyId", "a", "kid-0",
       "s3cr3t-0", false},
      {R"("name":"")", "400 ErrInputError|Cloud account name can't be empty", "a", "kid-0",
       "s3cr3t-0", false},
      {R"("type":"Azure","secKeyId":"s3cr3t-2")", "200 ", "a", "kid-0", "s3cr3t-2", true},
      {R"("type":"Azure","secKeyId":"s3cr3t-x","secKey":"s3cr3t-3")", "200 ", "a", "kid-0",
       "s3cr3t-3", true},
      {R"("type":"GCS","secKeyId":"kid-4")", "200 ", "a", "kid-4", "s3cr3t-3", true},
      {R"("name":"b","secKey":"s3cr3t-5")", "200 ", "b", "kid-4", "s3cr3t-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t asked = Validations().size();
    // The "{}" case stands for a body with nothing but the id; joining it like the others would
    // leave broken JSON.
    const std::string body =
        c.body == "{}" ? R"({"id":")" + sid + R"("})" : R"({"id":")" + sid + R"(",)" + c.body + "}";
    const std::string got = Outcome(kModify, body);
    // Compared as a prefix, since a refusal's detail may go on with its cause.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    const qalmsg::DbCloudAccount row = Row(id);
    EXPECT_EQ(row.Name, c.name);
    // Stays "AWS" although some requests name Azure or GCS: the type in a change only places
    // secKeyId. The uri sent in the second case is ignored in the same way.
    EXPECT_EQ(row.Type, "AWS");
    EXPECT_EQ(row.URI, "");
    EXPECT_EQ(row.SecKeyID, c.keyID);
    EXPECT_EQ(Unseal(row.SecKey), c.secKey);
    // Refused changes must not ask the data service either, which shows that they stop before any
    // credential is checked.
    EXPECT_EQ(Validations().size(), asked + (c.validated ? 1 : 0));
    EXPECT_EQ(NewNotices(c.validated ? 1 : 0), c.validated
                                                   ? std::vector<std::string>{Notice(false, id)}
                                                   : std::vector<std::string>{});
  }
  // A successful change answers with no body and no Content-Type header at all.
  restclient::Reply ok = Post(kModify, R"({"id":")" + sid + R"(","name":"c"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.Header("Content-Type"), std::nullopt);
}

TEST_F(AccountHandlersTest, IdsAndDelete) {
  const qalmsg::CloudAccountIDT id = Add(R"({"name":"a","secKeyId":"k","secKey":"s3cr3t-0"})");
  ASSERT_NE(id, 0u);
  struct Case {
    std::string path, body, want;
  };
  // "2147483648" is one past the largest signed 32-bit number and fails like "abc". "2147483647"
  // converts and is then unknown to the engine. A delete reports each bad text as an unknown
  // account, and an id sent as a JSON number fails decoding on all three routes.
  const std::vector<Case> cases = {
      {kDetails, R"({"id":"abc"})", "400 ErrInputError|"},
      {kModify, R"({"id":"abc","name":"x"})", "400 ErrInvalidInputFormat|"},
      {kDelete, R"({"id":"abc"})", "500 ErrUnknownClAccount|"},
      {kDetails, R"({"id":"2147483648"})", "400 ErrInputError|"},
      {kModify, R"({"id":"2147483648","name":"x"})", "400 ErrInvalidInputFormat|"},
      {kDelete, R"({"id":"2147483648"})", "500 ErrUnknownClAccount|"},
      {kDetails, R"({"id":"2147483647"})", "500 ErrUnknownClAccount|"},
      {kModify, R"({"id":"2147483647"})", "500 ErrUnknownClAccount|"},
      {kDetails, R"({"id":7})", "400 ErrInvalidInputFormat|"},
      {kModify, R"({"id":7})", "400 ErrInvalidInputFormat|"},
      {kDelete, R"({"id":7})", "400 ErrInvalidInputFormat|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    EXPECT_EQ(Outcome(c.path, c.body).substr(0, c.want.size()), c.want);
  }
  restclient::Reply bad = Post(kModify, R"({"id":"abc","name":"x"})");
  ErrorBody e;
  ASSERT_EQ(jsoncodec::Decode(bad.body, e), nullptr);
  // The message is 41 characters long; what follows it is the converter's own cause.
  EXPECT_EQ(e.Error.Detail.substr(0, 41), "Error converting cloud account id details");

  (void)NewNotices(1);
  // The notice of the add was read just before, so the check below sees only what the delete
  // sends, which must be nothing.
  restclient::Reply del = Post(kDelete, R"({"id":")" + std::to_string(id) + R"("})");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(NewNotices(0), std::vector<std::string>{});
  EXPECT_EQ(Post(kList, "").body, "null\n");
}

// Secrets sent as JSON or under a form content type (the handler then sees
// no body) reach no answer and no log line; TearDown reads the log.
TEST_F(AccountHandlersTest, NoSecretInLogs) {
  const qalmsg::CloudAccountIDT id =
      Add(R"({"name":"a","type":"GCS","serviceAccountInfo":)" +
          jsoncodec::Encode(ServiceAccount("p")) + R"(,"projectId":"p"})");
  ASSERT_NE(id, 0u);
  const std::string sid = std::to_string(id);
  // Mixes requests that succeed with ones refused at different steps, since each step has its own
  // log line. The delete in the middle removes the account, so the details request after it meets
  // an unknown id; the statuses of these plain posts are not checked.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {kAdd, R"({"name":"b","secKeyId":"kid-1","secKey":"s3cr3t-key"})"},
      {kAdd, R"({"name":"c","type":"Azure","secKeyId":"s3cr3t-az"})"},
      {kModify, R"({"id":")" + sid + R"(","type":"GCS","serviceAccountInfo":)" +
                    jsoncodec::Encode(ServiceAccount("p")) + "}"},
      {kModify, R"({"id":")" + sid + R"(","secKey":"s3cr3t-x","secKeyId":"s3cr3t-y"})"},
      {kModify, R"({"id":"bad","secKey":"s3cr3t-x","type":"Azure","secKeyId":"s3cr3t-y"})"},
      {kDelete, R"({"id":")" + sid + R"(","secKey":"s3cr3t-x"})"},
      {kDetails, R"({"id":")" + sid + R"(","secKey":"s3cr3t-x"})"},
      {kDetails, R"({"id":7,"secKey":"s3cr3t-x"})"},
      {kDelete, R"({"id":7,"secKeyId":"s3cr3t-x"})"},
      {kAdd, R"({"name":7,"secKey":"s3cr3t-x"})"},
      {kList, R"({"secKey":"s3cr3t-x"})"},
  };
  for (const auto& [path, body] : bodies) {
    SCOPED_TRACE(path + " " + body);
    (void)Post(path, body);
    // As a form the body is no JSON the handler reads.
    restclient::Reply form = Post(path, "secKey=s3cr3t-f&" + body,
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
    // The list route is left out because it reads no body and so has nothing to refuse.
    if (path != kList) {
      EXPECT_EQ(form.status, 400) << form.body;
    }
    // Here the body is often valid JSON, and it is still refused: the content type alone keeps it
    // from the handler.
    restclient::Reply form_json =
        Post(path, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    if (path != kList) {
      EXPECT_EQ(form_json.status, 400) << form_json.body;
    }
  }
  // Proves that the delete handler's line with the body was captured; otherwise the scan in
  // TearDown could pass just because nothing was logged.
  EXPECT_GT(log_.Count("debug", "delete account request"), 0);
}

}  // namespace
}  // namespace prest
