// File-status calls from many workers at once, as the file-status monitor
// makes them: an agent that never answers holds only its own callers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/policy/qor2agent/filestatus.h"
#include "microservices/common/policy/qor2agent/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

using namespace std::chrono_literals;
using wyrtest::HasCode;

class FileStatusConcurrencyTest : public test::AgentDBTest {};

// Half of 20 calls go to an agent that takes the request and never
// answers. The calls to the other agent all finish while every stalled call
// is still waiting; stopping the stalled agent then ends those.
TEST_F(FileStatusConcurrencyTest, StalledAgentHoldsOnlyItsOwnCalls) {
  UseTimeout(120s);  // far beyond the run: a stalled call ends only by the stop
  fakepeer::FakeAgent stalled;
  fakepeer::Reply hang;
  hang.hang = true;
  stalled.server().On(std::string(fakepeer::kFileStatus), hang);
  stalled.server().On(std::string(fakepeer::kFileStatusV2), hang);
  qalmsg::PolicyIDT policy = AddPolicy("p");
  qalmsg::MetadataInfo live;
  live.Source = AddTier(AddAgent("fs01", agent_->Host()), policy);
  qalmsg::MetadataInfo dead;
  dead.Source = AddTier(AddAgent("fs02", stalled.Host()), policy);
  constexpr int kEach = 10;

  // Version 1 on even calls, version 2 on odd ones; the error of each.
  auto call = [this](const qalmsg::MetadataInfo& info, int i) -> wyrerr::Err {
    std::string id = "f" + std::to_string(i);
    if (i % 2 == 0) return GetFileStatus(id, "vol", id, {}, info, {}, db_).err();
    return GetFileStatusV2(id, "vol", id, {}, info, {}, db_).err;
  };
  std::atomic<int> stalled_done{0};
  std::vector<wyrerr::Err> stalled_errs(kEach), live_errs(kEach);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kEach; ++i) {
    waiting.emplace_back([&, i] {
      stalled_errs[i] = call(dead, i);
      stalled_done++;
    });
  }
  ASSERT_TRUE(stalled.server().WaitFor(kEach, 60s));
  std::vector<std::thread> prompt;
  for (int i = 0; i < kEach; ++i) {
    prompt.emplace_back([&, i] { live_errs[i] = call(live, i); });
  }
  for (auto& t : prompt) t.join();
  EXPECT_EQ(stalled_done.load(), 0);
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(live_errs[i], nullptr) << live_errs[i]->Error();
  EXPECT_EQ(peer().Requests().size(), static_cast<size_t>(kEach));
  EXPECT_EQ(peer().Connections(), kEach);

  stalled.server().Stop();
  for (auto& t : waiting) t.join();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_THAT(stalled_errs[i], HasCode(wyrerr::ErrContactingAgentFailed)) << i;
  }
}

}  // namespace
}  // namespace qor2agent
