/*
 * Exercises adding, deleting, reading and changing cloud accounts against a test database, a fake
 * data service and a mock message broker. A typical test calls an engine function, then compares
 * the stored row, the validation requests the fake received, the notices on the topic and the
 * returned error text. The fake's requests, the topic and the log capture build up over a test, so
 * counts are taken relative to an earlier point or to a running position. Notices left over from
 * preparation steps therefore have to be drained before a test checks its own. A second fixture
 * derives from the first and adds a key-pair account as the starting point for change tests.
 */
#include "microservices/common/policy/cloudaccounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "microservices/common/cloudprovider/provider/gcpmapper/gcpmapper.h"
#include "microservices/common/crypt/crypt.h"
// The master key of a test, set as crypt's own tests set it.
#include "microservices/common/crypt/internal/keys.h"
#include "microservices/common/crypt/testing.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;

// Every plain secret of these tests carries the marker; no log line and no
// error text may.
constexpr std::string_view kMarker = "s3cr3t";
// The same 32 bytes are installed in SetUp and used by Unseal, so a column that opens with them
// was sealed with the installed key.
const std::string kMasterKey(32, 'K');
// The largest 32-bit value, far above the ids below 2^31 that the id text accepts, so a sentinel
// notice can't be mistaken for one about an account of these tests.
constexpr qalmsg::CloudAccountIDT kSentinel = 4294967295u;

// Pastes both arguments into the JSON unescaped, so neither may hold a quote or a backslash.
std::string ServiceAccount(std::string_view project, std::string_view key) {
  return std::string(R"({"type":"service_account","project_id":")") + std::string(project) +
         R"(","private_key":")" + std::string(key) + R"("})";
}

// Shared fixture of the add, delete and change tests. The base fixture supplies the engine, the
// database and one account, account_, which is why account counts here are one higher than what a
// test added. The leak checks in TearDown and in D apply to each test without the test asking for
// them.
class CloudAccountsEngineTest : public test::EngineDBTest {
 protected:
  // The base setup runs last, when the master key, the fake's address and the broker options are
  // already in place for whatever it starts.
  void SetUp() override {
    wyrcrypt::ResetForTest();
    wyrcrypt::internal::SetMasterKey(kMasterKey);
    pol2data::SetForTest(fake_.URL(), {.timeout = std::chrono::seconds(10)});
    mc_.CreateTopic(pol2data::kCloudAccountsTopic);
    pol2data::SetProducerOptionsForTest(mc_.ProducerOptions());
    test::EngineDBTest::SetUp();
  }
  // The checks come first, while the log capture and the database are still up. The producer
  // options, data service settings and master key live outside the fixture object, so they are put
  // back afterwards; otherwise the next test would start with this one's broker and key.
  void TearDown() override {
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(line.find(kMarker), std::string::npos) << line;
    }
    // A connection still checked out here means some path, often an early error return, did not
    // give it back.
    EXPECT_EQ(db_.db().Stats().in_use, 0);
    test::EngineDBTest::TearDown();
    pol2data::SetProducerOptionsForTest(mq::Options{});
    pol2data::ResetForTest();
    wyrcrypt::ResetForTest();
  }

  // Describe, checking that the error text holds no plain secret.
  static std::string D(const wyrerr::Err& err) {
    // Since D wraps the errors that tests compare, the marker check also covers texts whose
    // wording is not compared exactly, such as those only streamed into a failure message.
    if (err) {
      EXPECT_EQ(err->Error().find(kMarker), std::string::npos) << err->Error();
    }
    return Describe(err);
  }
  // A successful result carries a null error, which Describe renders as "ok".
  template <class T>
  static std::string D(const wyrerr::Result<T>& r) {
    return D(r.err());
  }

  // The validation requests the data service received so far.
  std::vector<fakepeer::Received> Validations() const {
    // The list is cumulative over the test. Callers compare its size with a count taken earlier,
    // or use back() for the latest request.
    std::vector<fakepeer::Received> out;
    for (auto& r : fake_.server().Requests()) {
      if (r.target == fakepeer::kDataValidateCloudAccount) out.push_back(r);
    }
    return out;
  }

  // The "CloudAccounts" values published since the last call: a sentinel
  // notice is sent and read back behind them, so that no wait is needed.
  std::vector<std::string> NewNotices(std::size_t expected) {
    // `expected` leaves the sentinel out. With seen_ at 0 and one notice expected, two records are
    // read, the notice is returned and seen_ becomes 2; a following call expecting none reads up
    // to record 3 and returns an empty list.
    EXPECT_EQ(pol2data::AddModifyCloudAccount(false, kSentinel, kSentinel), nullptr);
    auto all = mc_.ReadBack(pol2data::kCloudAccountsTopic, seen_ + expected + 1);
    std::vector<std::string> out;
    // A record without a value shows up as the text "null", so it fails a comparison instead of
    // vanishing.
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].value.value_or("null"));
    seen_ = all.size();
    // The sentinel is dropped only from the last place. If a stray notice took the place where it
    // was expected, the stray stays in the list and the caller's comparison fails.
    if (!out.empty() && out.back() == Notice(false, kSentinel, kSentinel)) out.pop_back();
    return out;
  }
  // Written out by hand and compared as whole text, so member order and spacing matter. An account
  // notice carries tier 0.
  static std::string Notice(bool add, qalmsg::CloudAccountIDT id, qalmsg::TierIDT tier = 0) {
    return vfmt::Sprintf(R"({"isAdd":%t,"cloudAccountId":%d,"tierId":%d})", add, id, tier);
  }

  // On failure the test is marked failed but goes on with an empty row, so the result is never
  // dereferenced without a value.
  qalmsg::DbCloudAccount Row(qalmsg::CloudAccountIDT id) {
    auto row = GetCloudAccount(*engine_, id);
    EXPECT_TRUE(row.ok()) << D(row);
    return row.ok() ? *row : qalmsg::DbCloudAccount{};
  }
  std::size_t Accounts() {
    auto all = GetAllCloudAccounts(*engine_);
    EXPECT_TRUE(all.ok()) << D(all);
    return all.ok() ? all->size() : 0;
  }

  // Opens a sealed column with the test's key, independently of the
  // service's own code; the column is 28 bytes longer than the plain text.
  static std::string Unseal(const std::string& sealed) {
    // The length check pins the stored layout as well as the content: the 8-byte "s3cr3t-0" must
    // come back from a 36-byte column.
    std::string plain;
    EXPECT_TRUE(wyrcrypt::test::EvpOpen(sealed, kMasterKey, &plain)) << "not sealed";
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    return plain;
  }

  // The initializer is positional: name, type, URI and region come first, and the service-account
  // text and project last. It returns 0 after a failed add, with the failure already recorded.
  qalmsg::CloudAccountIDT AddGCS(std::string_view name, std::string_view project) {
    auto id = AddNewCloudAccount(*engine_,
                                 {std::string(name), "GCS", "", "us", "", "", "",
                                  ServiceAccount(project, "s3cr3t-pk-0"), std::string(project)});
    EXPECT_TRUE(id.ok()) << D(id);
    return id.ok() ? *id : 0;
  }

  wyrtest::LogCapture log_;
  fakepeer::FakeDataService fake_;
  mockcluster::MockCluster mc_;
  // Counts records read from the topic, sentinels included, so it is a position in the topic and
  // not a number of notices.
  std::size_t seen_ = 0;
};

// Runs one add per row and follows the secret through its three places: sealed in the database,
// opened in the validation request, and absent from the notice. The lower-case "gcs" row shows
// that the type comparison is case-sensitive, so that account's secret key is sealed and not its
// service-account text.
TEST_F(CloudAccountsEngineTest, AddSealsTheTypesSecretValidatesStoresAndAnnounces) {
  struct Case {
    const char* type;
    const char* secKeyID;
    const char* secKey;
    std::string serviceAccount;
    const char* project;
    bool sealsServiceAccount;
  };
  const std::vector<Case> cases = {
      {"GCS", "", "", ServiceAccount("proj-1", "s3cr3t-pk-1"), "proj-1", true},
      {"gcs", "kid", "s3cr3t-key-2", "", "", false},  // not "GCS": a key pair
      {"Azure", "", "s3cr3t-azure-key", "", "", false},
      {"AWS", "AKIA", "s3cr3t-key-4", "", "", false},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string name = "new-" + std::to_string(n);  // names are unique in any case
    auto id = AddNewCloudAccount(*engine_, {name, c.type, "https://h:443", "r", "sa", c.secKeyID,
                                            c.secKey, c.serviceAccount, c.project});
    ASSERT_TRUE(id.ok()) << D(id);
    ++n;

    const qalmsg::DbCloudAccount row = Row(*id);
    EXPECT_EQ(row.Name, name);
    EXPECT_EQ(row.SecKeyID, c.secKeyID);
    EXPECT_EQ(row.ProjectID, c.project);
    // The column the type does not use must stay empty. Sealing an empty string would still leave
    // 28 bytes there.
    if (c.sealsServiceAccount) {
      EXPECT_EQ(Unseal(row.ServiceAccountInfo), c.serviceAccount);
      EXPECT_EQ(row.SecKey, "");
    } else {
      EXPECT_EQ(Unseal(row.SecKey), c.secKey);
      EXPECT_EQ(row.ServiceAccountInfo, "");
    }
    // The data service saw the account once, its secret opened for it.
    auto asked = Validations();
    // An exact total works because the base fixture's account causes no validation request, so the
    // count equals the adds made so far.
    ASSERT_EQ(asked.size(), n);
    const std::string arg = asked.back().Header("Wyr-Arg");
    // Only the private key is searched for in the service-account case, because the text is itself
    // JSON and its quotes can be escaped inside the argument.
    EXPECT_NE(arg.find(c.sealsServiceAccount ? std::string("s3cr3t-pk-1") : c.secKey),
              std::string::npos)
        << arg;
    EXPECT_EQ(NewNotices(1), std::vector<std::string>{Notice(true, *id)});
  }

  // The list holds the fixture's account and these, secrets sealed.
  auto all = GetAllCloudAccounts(*engine_);
  ASSERT_TRUE(all.ok()) << D(all);
  ASSERT_EQ(all->size(), cases.size() + 1);
  for (const qalmsg::DbCloudAccount& a : *all) {
    // The base fixture's account did not come from these cases, so its columns are not judged.
    if (a.ID == account_) continue;
    EXPECT_EQ((a.Type == "GCS" ? a.ServiceAccountInfo : a.SecKey).find(kMarker), std::string::npos);
  }
}

// Walks the refusals in the order an add meets them: URI, name, data service, database. Each
// request is broken at one later stage than the one before, and the totals at the end show how far
// each got.
TEST_F(CloudAccountsEngineTest, RefusedAddsStoreAndPublishNothing) {
  // A bad URI is judged before the empty name, and before the data service.
  EXPECT_EQ(D(AddNewCloudAccount(*engine_, {"", "AWS", "h:443", "", "", "k", "s3cr3t-1", "", ""})),
            "ErrIncorrectClAccount|Incorrect cloud account URI: h:443");
  // An empty URI is accepted, so this request gets past the URI check and fails on the name.
  EXPECT_EQ(D(AddNewCloudAccount(*engine_, {"", "AWS", "", "", "", "k", "s3cr3t-1", "", ""})),
            "ErrInputError|Cloud account name can't be empty");
  EXPECT_EQ(Validations().size(), 0u);

  // Scripts one refusal for the next validation request. The add after it is answered normally
  // again, which the duplicate-name case relies on.
  fake_.server().Push(std::string(fakepeer::kDataValidateCloudAccount),
                      fakepeer::Reply::Json(R"({"error":"bad credentials"})", 400));
  auto refused = AddNewCloudAccount(*engine_, {"n2", "AWS", "", "", "", "k", "s3cr3t-2", "", ""});
  ASSERT_FALSE(refused.ok());
  const wyrerr::PeerServiceErrorT* peer = wyrerr::AsPeer(refused.err());
  // The peer's status and body have to reach the caller unchanged, as a peer error and not as one
  // of the engine's own codes.
  ASSERT_NE(peer, nullptr) << D(refused);
  EXPECT_EQ(peer->GetHTTPError(), 400);
  EXPECT_EQ(peer->PeerError(), R"({"error":"bad credentials"})");

  // A taken name: the data service was asked, the database refuses.
  auto dup = AddNewCloudAccount(*engine_, {"acct-1", "AWS", "", "", "", "k", "s3cr3t-3", "", ""});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(wyrerr::AsErrorT(dup.err())->Code(), wyrerr::ErrDuplicateClAccount) << D(dup);

  // Two requests: the one refused with 400 and the one for the taken name. The two malformed adds
  // never got that far.
  EXPECT_EQ(Validations().size(), 2u);
  EXPECT_EQ(Accounts(), 1u);
  EXPECT_EQ(NewNotices(0), std::vector<std::string>{});
}

TEST_F(CloudAccountsEngineTest, AFailedNoticeIsReturnedAndTheAccountStays) {
  // The brokers go down before this test has sent any notice, so the failure comes from starting
  // the producer. A test that has already sent one gets the send error instead.
  mc_.SetAllDown(true);
  auto id = AddNewCloudAccount(*engine_, {"n", "AWS", "", "", "", "k", "s3cr3t-1", "", ""});
  EXPECT_EQ(D(id), "ErrInternalError|Error initializing message queue sync producer");
  mc_.SetAllDown(false);
  auto all = GetAllCloudAccounts(*engine_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Accepts the new account in either position, so the check does not depend on how the two rows
  // are ordered.
  EXPECT_TRUE((*all)[0].Name == "n" || (*all)[1].Name == "n");
  // The sentinel is sent by the same module, so this also shows that a failed producer start does
  // not block later sends.
  EXPECT_EQ(NewNotices(0), std::vector<std::string>{});
}

// Two adds of one name race, and exactly one may win. Either may be first, so the test works out
// the winner and expects the duplicate error from the other.
TEST_F(CloudAccountsEngineTest, TwoConcurrentAddsOfOneName) {
  // Both slots start as errors, so a thread that never ran can't pass for a success. Each thread
  // writes only its own element, so no lock is needed.
  std::vector<wyrerr::Result<qalmsg::CloudAccountIDT>> got(2, wyrerr::Plain("not run"));
  {
    // The inner scope matters: the jthreads join when the vector is destroyed, which makes `got`
    // complete before it is read. The index is captured by value because the loop variable changes
    // while the threads run.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        got[i] = AddNewCloudAccount(*engine_, {"same", "AWS", "", "", "", "k", "s3cr3t", "", ""});
      });
    }
  }
  const int won = got[0].ok() ? 0 : 1;
  ASSERT_TRUE(got[won].ok()) << D(got[won]);
  ASSERT_FALSE(got[1 - won].ok());
  EXPECT_EQ(wyrerr::AsErrorT(got[1 - won].err())->Code(), wyrerr::ErrDuplicateClAccount)
      << D(got[1 - won]);
  // Both adds reached the data service, so the loser was turned away after validation, not by an
  // earlier look at the names.
  EXPECT_EQ(Validations().size(), 2u);
  EXPECT_EQ(NewNotices(1), std::vector<std::string>{Notice(true, *got[won])});
}

TEST_F(CloudAccountsEngineTest, DeleteOnlyWhatNothingUses) {
  auto target = AddNewCloudAccount(*engine_, {"target", "AWS", "", "", "", "k", "s3cr3t", "", ""});
  auto unused = AddNewCloudAccount(*engine_, {"unused", "AWS", "", "", "", "k", "s3cr3t", "", ""});
  ASSERT_TRUE(target.ok() && unused.ok());
  (void)NewNotices(2);
  // The fixture's account ends up with both a tier and a stored object, while `target` has only an
  // object. The two in-use messages can thus be told apart, and the first case shows that tiers
  // are checked before stored data.
  const qalmsg::TierIDT tier = AddTier(R"({"type":"none"})");  // on the fixture's account
  // Objects stored from that tier: one on the tier's own account, one on `target`.
  Exec(vfmt::Sprintf(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, hash, usecount) VALUES "
      "('o1', %d, %d, 'b', 'h1', 1), ('o2', %d, %d, 'b', 'h2', 1)",
      tier, account_, tier, *target));

  struct Case {
    std::string id;
    const char* want;
  };
  const std::vector<Case> cases = {
      {std::to_string(account_),
       "ErrClAccountInUse|Cloud account is in use by tiers, can't delete"},
      {std::to_string(*target), "ErrClAccountInUse|Cloud account is in use, can't delete"},
      {"1x", "ErrUnknownClAccount|Incorrect input for cloud account ID: 1x"},
      {"999", "ErrUnknownClAccount|Requested cloud account not found in WYR"},
      {std::to_string(*unused), "ok"},
  };
  // "1x" fails while the id is parsed, whereas "999" parses and then matches no row; both give the
  // same code with different texts. The one successful delete comes last.
  for (const Case& c : cases) EXPECT_EQ(D(DeleteCloudAccount(*engine_, c.id)), c.want) << c.id;
  auto all = GetAllCloudAccounts(*engine_);
  ASSERT_TRUE(all.ok());
  // The fixture's account and `target` remain, so the refused deletes removed nothing.
  EXPECT_EQ(all->size(), 2u);
  for (const auto& a : *all) EXPECT_NE(a.ID, *unused);
  EXPECT_EQ(D(GetCloudAccount(*engine_, *unused)),
            "ErrUnknownClAccount|Queried cloud account not found in WYR");
  EXPECT_EQ(NewNotices(0), std::vector<std::string>{});
}

}  // namespace
}  // namespace policy

namespace policy {
namespace {

class CloudAccountChangesTest : public CloudAccountsEngineTest {
 protected:
  // An account of a key pair, added through the engine.
  qalmsg::CloudAccountIDT AddKeyPair(std::string_view name) {
    auto id = AddNewCloudAccount(*engine_, {std::string(name), "AWS", "https://h:443", "r1", "sa",
                                            "kid", "s3cr3t-0", "", ""});
    EXPECT_TRUE(id.ok()) << D(id);
    return id.ok() ? *id : 0;
  }
};

TEST_F(CloudAccountChangesTest, WhatAltersNothingIsNeitherValidatedNorWrittenNorAnnounced) {
  const qalmsg::CloudAccountIDT id = AddKeyPair("a");
  (void)NewNotices(1);
  const qalmsg::DbCloudAccount before = Row(id);
  const std::size_t asked = Validations().size();

  // Sets these flags with the values already stored, so a flag alone must not count as a change.
  // The secret pair is left out because it would always be one.
  qalmsg::CloudAccountModifyRequestT same;
  same.NameChangeRequired = true;
  same.Name = "a";
  same.TypeChangeRequired = true;
  same.Type = "AWS";
  same.URIChangeRequired = true;
  same.URI = "https://h:443";
  same.RegionChangeRequired = true;
  same.Region = "r1";
  same.SecKeyIDChangeRequired = true;
  same.SecKeyID = "kid";
  EXPECT_EQ(D(UpdateCloudAccount(*engine_, id, same)), "ok");
  EXPECT_EQ(D(UpdateCloudAccount(*engine_, id, {})), "ok");
  EXPECT_EQ(Validations().size(), asked);
  // A reseal would change these bytes even for the same secret, so equality shows that the column
  // was not rewritten.
  EXPECT_EQ(Row(id).SecKey, before.SecKey);
  EXPECT_EQ(NewNotices(0), std::vector<std::string>{});
  // One line for each of the two calls, the one with matching values and the one with no flags
  // set.
  EXPECT_EQ(log_.Count("debug", "Input details are same as existing for cloudaccount: " +
                                    std::to_string(id)),
            2);
}

// The cases build on each other through one row: "kid-2" from the first is still expected in the
// second and third, and the name changes only in the third. Reordering them breaks the expected
// values.
TEST_F(CloudAccountChangesTest, AChangeIsValidatedWrittenAndAnnounced) {
  const qalmsg::CloudAccountIDT id = AddKeyPair("a");
  (void)NewNotices(1);
  struct Case {
    const char* what;
    qalmsg::CloudAccountModifyRequestT req;
    const char* secKeyID;
    const char* secKey;
  };
  qalmsg::CloudAccountModifyRequestT keyID;
  keyID.SecKeyIDChangeRequired = true;
  keyID.SecKeyID = "kid-2";
  qalmsg::CloudAccountModifyRequestT sameSecret;  // a fresh seal differs
  sameSecret.SecKeyChangeRequired = true;
  sameSecret.SecKey = "s3cr3t-0";
  qalmsg::CloudAccountModifyRequestT newSecret;
  newSecret.SecKeyChangeRequired = true;
  newSecret.SecKey = "s3cr3t-9";
  newSecret.NameChangeRequired = true;
  newSecret.Name = "renamed";
  const std::vector<Case> cases = {
      {"new key id", keyID, "kid-2", "s3cr3t-0"},
      {"same secret", sameSecret, "kid-2", "s3cr3t-0"},
      {"new secret and name", newSecret, "kid-2", "s3cr3t-9"},
  };
  std::string sealedBefore = Row(id).SecKey;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t asked = Validations().size();
    ASSERT_EQ(D(UpdateCloudAccount(*engine_, id, c.req)), "ok");
    ASSERT_EQ(Validations().size(), asked + 1);
    const std::string arg = Validations().back().Header("Wyr-Arg");
    // The data service receives the merged account, not just the changed fields. In the first case
    // the request holds no secret, yet the argument must contain "s3cr3t-0", opened from the
    // stored column.
    EXPECT_NE(arg.find(std::string(R"("secKeyId":")") + c.secKeyID + "\""), std::string::npos)
        << arg;
    EXPECT_NE(arg.find(std::string(R"("secKey":")") + c.secKey + "\""), std::string::npos);
    const qalmsg::DbCloudAccount row = Row(id);
    EXPECT_EQ(row.SecKeyID, c.secKeyID);
    EXPECT_EQ(Unseal(row.SecKey), c.secKey);
    // Checked only when the request set the secret. In the "same secret" case the plain text is
    // equal and the stored bytes must still differ.
    if (c.req.SecKeyChangeRequired) {
      EXPECT_NE(row.SecKey, sealedBefore);
    }
    sealedBefore = row.SecKey;
    EXPECT_EQ(NewNotices(1), std::vector<std::string>{Notice(false, id)});
  }
  EXPECT_EQ(Row(id).Name, "renamed");
  // The second and third cases set the secret; the first changes only the key id and logs no such
  // line.
  EXPECT_EQ(log_.Count("debug", "SecKey is different"), 2);
}

// Combines a valid new secret with one unacceptable field, so a partly applied change would show
// up as a different sealed secret in the row.
TEST_F(CloudAccountChangesTest, RefusedChangesWriteNothing) {
  const qalmsg::CloudAccountIDT id = AddKeyPair("a");
  const qalmsg::CloudAccountIDT other = AddKeyPair("b");
  (void)NewNotices(2);
  const qalmsg::DbCloudAccount before = Row(id);
  // Builds a request that would succeed on its own, then lets the case's lambda add the field that
  // spoils it. An empty lambda leaves the plain secret change.
  const auto req = [](auto set) {
    qalmsg::CloudAccountModifyRequestT r;
    r.SecKeyChangeRequired = true;  // would be a change on its own
    r.SecKey = "s3cr3t-new";
    set(r);
    return r;
  };
  struct Case {
    const char* what;
    qalmsg::CloudAccountModifyRequestT req;
    std::string want;
    bool validated;
  };
  // Only "another's name" reaches the data service, because the clash is found when the row is
  // written. The other cases are refused before validation, so their request count must not move.
  const std::vector<Case> cases = {
      {"type", req([](auto& r) { r.TypeChangeRequired = true, r.Type = "Azure"; }),
       "ErrClAccountInUse|Cloud account is in use, can't modify", false},
      {"URI", req([](auto& r) { r.URIChangeRequired = true, r.URI = "https://h2:443"; }),
       "ErrClAccountInUse|Cloud account is in use, can't modify", false},
      {"region", req([](auto& r) { r.RegionChangeRequired = true, r.Region = "r2"; }),
       "ErrClAccountInUse|Cloud account is in use, can't modify", false},
      {"malformed URI", req([](auto& r) { r.URIChangeRequired = true, r.URI = "h2:443"; }),
       "ErrIncorrectClAccount|Incorrect cloud account URI: h2:443", false},
      {"empty name", req([](auto& r) { r.NameChangeRequired = true, r.Name = ""; }),
       "ErrInputError|Cloud account name can't be empty", false},
      {"another's name", req([](auto& r) { r.NameChangeRequired = true, r.Name = "b"; }),
       "ErrDBAccessFailed|Error updating cloud account in WYR, cloud account ID: " +
           std::to_string(id),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t asked = Validations().size();
    EXPECT_EQ(D(UpdateCloudAccount(*engine_, id, c.req)), c.want);
    EXPECT_EQ(Validations().size(), asked + (c.validated ? 1 : 0));
  }

  // The data service's refusal: nothing written either.
  fake_.server().Push(std::string(fakepeer::kDataValidateCloudAccount),
                      fakepeer::Reply::Json("no", 403));
  // Nothing in this request is wrong, so the refusal can only come from the scripted 403.
  const wyrerr::Err refused = UpdateCloudAccount(*engine_, id, req([](auto&) {}));
  ASSERT_NE(wyrerr::AsPeer(refused), nullptr) << D(refused);
  EXPECT_EQ(D(UpdateCloudAccount(*engine_, 999, req([](auto&) {}))),
            "ErrUnknownClAccount|Queried cloud account not found in WYR");

  const qalmsg::DbCloudAccount after = Row(id);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.Type, before.Type);
  EXPECT_EQ(after.URI, before.URI);
  EXPECT_EQ(after.Region, before.Region);
  // The most telling comparison: each refused request for this account carried a new secret, so a
  // single write would have altered these bytes.
  EXPECT_EQ(after.SecKey, before.SecKey);
  EXPECT_EQ(Row(other).Name, "b");
  EXPECT_EQ(NewNotices(0), std::vector<std::string>{});
}

// First tries texts that must be refused, checking that the sealed column stays as it was, then
// one with the stored project and a new key, which goes through validation, storage and notice.
TEST_F(CloudAccountChangesTest, AServiceAccountTextMustKeepItsProject) {
  const qalmsg::CloudAccountIDT id = AddGCS("g", "proj-1");
  (void)NewNotices(1);
  const qalmsg::DbCloudAccount before = Row(id);
  const auto change = [&](std::string text) {
    qalmsg::CloudAccountModifyRequestT r;
    r.ServiceAccountInfoChangeRequired = true;
    r.ServiceAccountInfo = std::move(text);
    return UpdateCloudAccount(*engine_, id, r);
  };

  EXPECT_EQ(D(change(ServiceAccount("proj-2", "s3cr3t-pk-2"))),
            "ErrUpdatingServiceAccountFile|Cloud account cannot be modified as the projectID "
            "doesnt matches with the new uploaded file");
  EXPECT_EQ(D(change(R"({"private_key":"s3cr3t-pk-3"})")),  // no project: ""
            "ErrUpdatingServiceAccountFile|Cloud account cannot be modified as the projectID "
            "doesnt matches with the new uploaded file");
  // Three ways for decoding to fail: text that is not JSON, a string cut off before its closing
  // quote, and a project id of the wrong type. Each holds the marker, so D also proves that the
  // decoder's message does not quote its input.
  for (const std::string& notJSON : {std::string("s3cr3t-pk-4 is not JSON"),
                                     std::string(R"({"project_id":"proj-1","k":"s3cr3t)"),
                                     std::string(R"({"project_id":7,"k":"s3cr3t-pk-5"})")}) {
    gcpmapper::ProjectInfo p;
    // The expected text is taken from the decoder itself, so the test requires the decode error to
    // be passed on as it is without fixing its wording.
    const wyrerr::Err decoder = jsoncodec::Decode(notJSON, p);
    ASSERT_NE(decoder, nullptr);
    const wyrerr::Err got = change(notJSON);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(D(got), decoder->Error());
  }
  EXPECT_EQ(Row(id).ServiceAccountInfo, before.ServiceAccountInfo);
  EXPECT_EQ(NewNotices(0), std::vector<std::string>{});

  const std::string next = ServiceAccount("proj-1", "s3cr3t-pk-6");
  ASSERT_EQ(D(change(next)), "ok");
  const qalmsg::DbCloudAccount after = Row(id);
  EXPECT_EQ(Unseal(after.ServiceAccountInfo), next);
  EXPECT_EQ(after.ProjectID, "proj-1");
  // The latest validation request must hold the new key, so the data service judged the
  // replacement and not the stored text.
  EXPECT_NE(Validations().back().Header("Wyr-Arg").find("s3cr3t-pk-6"), std::string::npos);
  EXPECT_EQ(NewNotices(1), std::vector<std::string>{Notice(false, id)});
  // The debug line shows both sealed texts, as hex.
  EXPECT_EQ(log_.Count("debug", "ServiceAccountInfo is different, existing: "), 1);
}

TEST_F(CloudAccountChangesTest, AFailedNoticeIsReturnedAndTheChangeStays) {
  const qalmsg::CloudAccountIDT id = AddKeyPair("a");
  (void)NewNotices(1);
  // Taken down only after the add and its notice have gone through, so the account and the
  // producer both exist when the change is made.
  mc_.SetAllDown(true);
  qalmsg::CloudAccountModifyRequestT r;
  r.NameChangeRequired = true;
  r.Name = "a2";
  // The producer exists: the send fails.
  EXPECT_EQ(D(UpdateCloudAccount(*engine_, id, r)),
            "ErrInternalError|Error sending message to message queue");
  mc_.SetAllDown(false);
  // The name is read back from the database, so the write went ahead although the caller got an
  // error. Repeating the same change would find nothing to alter and send no notice.
  EXPECT_EQ(Row(id).Name, "a2");
}

}  // namespace
}  // namespace policy
