#include "microservices/common/policy/tiercreate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/policy/qor2agent/tiers.h"
#include "microservices/common/policy/tiertest.h"

namespace policy {
namespace {

using test::Describe;

class TierCreateTest : public test::TierWorldTest {};

TEST_F(TierCreateTest, AnOrphanIsUntieredAtItsAgent) {
  ASSERT_EQ(Describe(DeleteOrphanCloudTier(*engine_, "agent-1", "P:", "SV:")), "ok");
  ASSERT_EQ(Calls(), (std::vector<std::string>{"agent /api/v1/tiers delete"}));
  qor2agent::Qor2AgentTierOperationReqT req;
  ASSERT_EQ(jsoncodec::Decode(agent_.server().Requests().back().body, req), nullptr);
  EXPECT_EQ(req.Primary, "P:");
  EXPECT_EQ(req.ShadowVolume, "SV:");

  EXPECT_EQ(Describe(DeleteOrphanCloudTier(*engine_, "nobody", "P:", "")),
            "ErrUnknownAgent|Queried agent not found in WYR");
  Answer(agent_.server(), "agent", fakepeer::kTiers, fakepeer::Reply::Json("no", 500));
  auto err = DeleteOrphanCloudTier(*engine_, "agent-1", "P:", "");
  ASSERT_NE(wyrerr::AsPeer(err), nullptr) << Describe(err);
  EXPECT_EQ(wyrerr::AsPeer(err)->PeerError(), "no");
  EXPECT_EQ(Calls().size(), 2u);
}

}  // namespace
}  // namespace policy
