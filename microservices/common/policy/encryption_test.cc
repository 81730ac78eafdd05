#include "microservices/common/policy/encryption.h"

#include <gtest/gtest.h>

#include "microservices/common/policy/enginetest.h"

namespace policy {
namespace {

using test::Describe;

class EncryptionTest : public test::EngineDBTest {};

TEST_F(EncryptionTest, ConfiguredOnlyOnceAPolicyIsStored) {
  auto none = isEncPolicyConfigured(*engine_);
  ASSERT_TRUE(none.ok()) << Describe(none.err());
  EXPECT_FALSE(*none);
  auto read = GetEncryptPolicy(*engine_);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());

  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ(wyrsql::UpdateEncryptPolicyTr(db_, 2, 4, 128, 300, *tx), nullptr);
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  auto yes = isEncPolicyConfigured(*engine_);
  ASSERT_TRUE(yes.ok()) << Describe(yes.err());
  EXPECT_TRUE(*yes);
  read = GetEncryptPolicy(*engine_);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->Version, 4);
  EXPECT_EQ((*read)->EncKeySize, 128);
  EXPECT_EQ((*read)->Poolsize, 300);
}

TEST_F(EncryptionTest, AFailedReadIsNotConfiguredWithItsError) {
  Exec("INSERT INTO encrypt_policy (encryptPol) VALUES ('not json')");
  auto bad = isEncPolicyConfigured(*engine_);
  EXPECT_EQ(Describe(bad.err()),
            "ErrInternalError|Failed to unmarshal encryption Policy from database");
  Exec("DROP TABLE encrypt_policy");
  bad = isEncPolicyConfigured(*engine_);
  EXPECT_EQ(Describe(bad.err()),
            "ErrDBAccessFailed|Failed to read encryption policy from database");
  EXPECT_EQ(db_.db().Stats().in_use, 0);
}

}  // namespace
}  // namespace policy
