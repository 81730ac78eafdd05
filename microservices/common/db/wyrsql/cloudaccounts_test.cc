#include "microservices/common/db/wyrsql/cloudaccounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::initCloudAccountJournal;

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

using namespace std::chrono_literals;
using qalmsg::CloudAccountModifyRequestT;
using qalmsg::NewCloudAccountT;

// A sealed secret is any bytes: NUL, high bytes, no valid UTF-8.
std::string SealedBytes(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + seed) & 0xff));
  s[0] = '\0';
  s[1] = static_cast<char>(0xff);
  return s;
}

NewCloudAccountT Account(std::string name) {
  return {std::move(name),    "S3", "https://s3:443",
          "us-east-1",        "",   "key-id",
          SealedBytes(44, 1), "",   ""};
}

class CloudAccountsTest : public test::DatabaseTest {
 protected:
  CloudAccountsTest() : DatabaseTest("cloudaccounts") {}
  void Prepare() override { ASSERT_EQ(initCloudAccountJournal(db_), nullptr); }

  qalmsg::CloudAccountIDT MustAdd(const NewCloudAccountT& a) {
    auto id = AddToCloudAccount(db_, a);
    EXPECT_THAT(id, wyrtest::IsOk());
    return id.ok() ? *id : 0;
  }
  std::int64_t Count() {
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow("SELECT COUNT(*) FROM policy_cloudaccounts").Scan(&n), nullptr);
    return n;
  }
};

TEST_F(CloudAccountsTest, SecretsRoundTripByteForByte) {
  NewCloudAccountT gcs{"gcs-1", "GCS", "", "eu", "store", "", "", SealedBytes(3000, 7), "proj-9"};
  NewCloudAccountT s3 = Account("s3-1");
  const qalmsg::CloudAccountIDT g = MustAdd(gcs), s = MustAdd(s3);
  ASSERT_NE(g, s);

  auto byID = FindByIDInCloudAccountJournal(db_, g);
  ASSERT_THAT(byID, wyrtest::IsOk());
  EXPECT_EQ(byID->ID, g);
  EXPECT_EQ(byID->Type, "GCS");
  EXPECT_EQ(byID->StorageAccountName, "store");
  EXPECT_EQ(byID->ServiceAccountInfo, gcs.ServiceAccountInfo);
  EXPECT_EQ(byID->SecKey, "");
  EXPECT_EQ(byID->ProjectID, "proj-9");
  auto byName = FindByNameInCloudAccountJournal(db_, "s3-1");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->ID, s);
  EXPECT_EQ(byName->SecKey, s3.SecKey);
  EXPECT_EQ(byName->SecKeyID, "key-id");

  // A changed secret goes in as bytes too.
  CloudAccountModifyRequestT change;
  change.SecKeyChangeRequired = true;
  change.SecKey = SealedBytes(60, 99);
  ASSERT_EQ(ModifyInCloudAccount(db_, s, change), nullptr);
  EXPECT_EQ(FindByIDInCloudAccountJournal(db_, s)->SecKey, change.SecKey);
}

TEST_F(CloudAccountsTest, FailedAdds) {
  const qalmsg::CloudAccountIDT id = MustAdd(Account("Acct-One"));

  // The name is taken under another spelling: the stored row is named.
  auto dup = AddToCloudAccount(db_, Account("ACCT-ONE"));
  ASSERT_FALSE(dup.ok());
  EXPECT_THAT(dup.err(), HasCode(wyrerr::ErrDuplicateClAccount));
  EXPECT_THAT(dup.err(), HasMessage("Cloud account already added to WYR, Name: \"Acct-One\", ID: " +
                                    std::to_string(id)));
  EXPECT_THAT(dup.err(), HasCauses(SizeIs(1u)));

  // Refused for another reason (type too long) while no row has the name.
  NewCloudAccountT bad = Account("acct-two");
  bad.Type = std::string(40, 't');
  auto other = AddToCloudAccount(db_, bad);
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(other.err(), HasMessage("Error adding Cloud account to WYR, Name: \"acct-two\""));
  EXPECT_EQ(Count(), 1);

  auto missing = FindByIDInCloudAccountJournal(db_, 4242);
  EXPECT_EQ(missing.err()->Error(),
            "ErrUnknownClAccount: Queried cloud account not found in WYR, No rows found with "
            "cloud account ID: 4242");
}

TEST_F(CloudAccountsTest, ModifyOutcomes) {
  const qalmsg::CloudAccountIDT id = MustAdd(Account("acct"));
  CloudAccountModifyRequestT rename;
  rename.NameChangeRequired = true;
  rename.Name = "acct-renamed";
  rename.ProjectIDChangeRequired = true;
  rename.ProjectID = "never-written";
  ASSERT_EQ(ModifyInCloudAccount(db_, id, rename), nullptr);
  auto got = FindByIDInCloudAccountJournal(db_, id);
  EXPECT_EQ(got->Name, "acct-renamed");
  EXPECT_EQ(got->ProjectID, "");

  // Nothing flagged (the project id does not count): success, no statement
  // (the id does not even exist).
  CloudAccountModifyRequestT projectOnly;
  projectOnly.ProjectIDChangeRequired = true;
  EXPECT_EQ(ModifyInCloudAccount(db_, 9999, projectOnly), nullptr);

  auto unknown = ModifyInCloudAccount(db_, 9999, rename);
  EXPECT_THAT(unknown, HasCode(wyrerr::ErrUnknownClAccount));
  EXPECT_THAT(unknown,
              HasMessage("Requested cloud account not found in WYR, cloud account ID: 9999"));
  EXPECT_THAT(unknown, HasCauses(IsEmpty()));

  // The stored values again: MariaDB counts no changed row.
  auto same = ModifyInCloudAccount(db_, id, rename);
  EXPECT_THAT(same, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_EQ(same->Error(), "ErrDBAccessFailed: Error updating cloud account in WYR, ID: " +
                               std::to_string(id) + ", No rows effected");

  // A name another row has.
  MustAdd(Account("taken"));
  CloudAccountModifyRequestT clash;
  clash.NameChangeRequired = true;
  clash.Name = "taken";
  auto clashed = ModifyInCloudAccount(db_, id, clash);
  EXPECT_THAT(clashed, HasMessage("Error updating cloud account in WYR, cloud account ID: " +
                                  std::to_string(id)));
  EXPECT_THAT(clashed, HasCauses(SizeIs(1u)));
}

TEST_F(CloudAccountsTest, DeleteAndList) {
  auto empty = GetAllInCloudAccountJournal(db_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  const qalmsg::CloudAccountIDT a = MustAdd(Account("a")), b = MustAdd(Account("b")),
                                c = MustAdd(Account("c"));
  // Distinct creation times, b newest and a oldest.
  ASSERT_TRUE(db_.db()
                  .Exec("UPDATE policy_cloudaccounts SET createtime = '2024-01-01 00:00:00' "
                        "WHERE id = ?",
                        a)
                  .ok());
  ASSERT_TRUE(db_.db()
                  .Exec("UPDATE policy_cloudaccounts SET createtime = '2024-03-01 00:00:00' "
                        "WHERE id = ?",
                        b)
                  .ok());
  ASSERT_TRUE(db_.db()
                  .Exec("UPDATE policy_cloudaccounts SET createtime = '2024-02-01 00:00:00' "
                        "WHERE id = ?",
                        c)
                  .ok());
  auto list = GetAllInCloudAccountJournal(db_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "b");
  EXPECT_EQ((*list)[1].Name, "c");
  EXPECT_EQ((*list)[2].Name, "a");
  EXPECT_EQ((*list)[0].SecKey, Account("b").SecKey);

  ASSERT_EQ(DeleteFromCloudAccountJournal(db_, c), nullptr);
  EXPECT_EQ(Count(), 2);
  auto again = DeleteFromCloudAccountJournal(db_, c);
  EXPECT_THAT(again, HasCode(wyrerr::ErrUnknownClAccount));
  EXPECT_THAT(again, HasMessage("Requested cloud account not found in WYR"));
  EXPECT_THAT(again, HasCauses(IsEmpty()));

  // A row this service never writes: NULL seckeyid cannot be read.
  ASSERT_TRUE(
      db_.db().Exec("UPDATE policy_cloudaccounts SET seckeyid = NULL WHERE id = ?", a).ok());
  EXPECT_THAT(FindByIDInCloudAccountJournal(db_, a).err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(GetAllInCloudAccountJournal(db_).err(),
              HasMessage("Error occurred during scan rows for cloud accounts"));
}

TEST(CloudAccountsList, ConnectionKilledMidwayIsAnError) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  test::ScopedDatabase scoped(e, "cloudkill");
  ASSERT_TRUE(scoped.Create());
  SqlDB db;
  db.SetForTest(kMySQL, test::OneConnectionOn(e, scoped.name()));
  ASSERT_TRUE(db.db()
                  .Exec("CREATE VIEW policy_cloudaccounts AS SELECT seq AS id, CONCAT('n', seq) "
                        "AS name, 'S3' AS type, 'u' AS uri, 'r' AS region, '' AS "
                        "storageaccountname, 'k' AS seckeyid, CAST(REPEAT('s', 500) AS BINARY) AS "
                        "seckey, CAST('' AS BINARY) AS serviceAccountInfo, IF(SLEEP(0.02) = 0, "
                        "'p', 'p') AS projectId, seq AS createtime FROM seq_1_to_200")
                  .ok());
  auto list =
      test::KillDuring(db, scoped.admin(), 500ms, [&] { return GetAllInCloudAccountJournal(db); });
  ASSERT_FALSE(list.ok()) << "a partial list of " << list->size() << " came back as success";
  EXPECT_THAT(list.err(), HasCode(wyrerr::ErrDBAccessFailed));
  db.Fini();
}

}  // namespace
}  // namespace wyrsql
