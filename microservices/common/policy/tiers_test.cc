/*
 * Checks the global files policy look-up against a test database, before and after that policy
 * exists.
 */
#include "microservices/common/policy/tiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;

class GlobalFilesPolicyTest : public test::EngineDBTest {};

TEST_F(GlobalFilesPolicyTest, IdOfTheMasterPolicy) {
  // Must run before the insert below, while the look-up still finds nothing.
  EXPECT_EQ(Describe(GetGlobalFilesPolicyID(*engine_).err()),
            "ErrUnknownPolicy|Queried policy not found in WYR");
  auto master = wyrsql::AddToPoliciesJournalTx(
      db_, nullptr, {0, std::string(wyrsql::kMasterPolicyName), "d", 1, "{}", 0, 1});
  ASSERT_TRUE(master.ok());
  auto got = GetGlobalFilesPolicyID(*engine_);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(*got, std::to_string(master->PolicyID));
  // Comparing with policy_ as well shows that the look-up picks by name and does not return just
  // another policy's id.
  EXPECT_NE(*got, std::to_string(policy_));
}

}  // namespace
}  // namespace policy
