#pragma once
// The tier-change tests' world: the engine's database, the agent and the
// data and metadata services as loopback fakes that note every call in one
// list, the notices on an in-process Kafka cluster, and the service's zone
// set to Europe/Berlin.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/enginetest.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/qalmsg/cloudaccounts.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/mockcluster/mockcluster.h"

namespace policy::test {

class TierWorldTest : public EngineDBTest {
 protected:
  void SetUp() override {
    EngineDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pol2data::SetForTest(data_.URL(), {.timeout = std::chrono::seconds(5)});
    pol2metadata::SetForTest(metadata_.URL(), {.timeout = std::chrono::seconds(5)});
    cluster_.CreateTopic(pol2data::kCloudAccountsTopic);
    pol2data::SetProducerOptionsForTest(cluster_.ProducerOptions());
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::seconds(3)));
    Exec("UPDATE policy_agents SET host = '" + agent_.Host() + "'");
    Answer(agent_.server(), "agent", fakepeer::kTiers,
           fakepeer::Reply::Json(R"({"volumeExists":true,"secVolName":""})"));
    Answer(agent_.server(), "agent", fakepeer::kRemoveCBV, fakepeer::Reply{});
    Answer(metadata_.server(), "metadata", fakepeer::kMetadataForceDelete, fakepeer::Reply{});
    Answer(data_.server(), "data", fakepeer::kDataValidateResrcName, fakepeer::Reply{});
  }
  void TearDown() override {
    pol2data::SetProducerOptionsForTest(mq::Options{});
    pol2data::ResetForTest();
    pol2metadata::ResetForTest();
    qor2agent::SetForTest(nullptr);
    EngineDBTest::TearDown();
  }

  // Answers `path` with `reply` from now on, noting each call in Calls() as
  // "<who> <path>", with " delete" for an agent's tier removal.
  // `effect`, when given, runs before the answer, as the peer's own work.
  void Answer(fakepeer::Server& server, std::string who, std::string_view path,
              fakepeer::Reply reply,
              std::function<void(const fakepeer::Received&)> effect = nullptr) {
    server.On(std::string(path), [this, who, reply, effect](const fakepeer::Received& r) {
      if (effect) effect(r);
      std::string call = who + " " + r.target;
      if (r.body.find(R"("delete":true)") != std::string::npos) call += " delete";
      std::lock_guard lock(callsMu_);
      calls_.push_back(std::move(call));
      return reply;
    });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(callsMu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(callsMu_);
    calls_.clear();
  }

  // The notices sent so far, in order: a marker notice is sent last and
  // read back with them, so that an absent notice needs no waiting.
  std::vector<qalmsg::AddModifyCloudAccountRequest> Notices() {
    constexpr qalmsg::CloudAccountIDT kMarker = 4'000'000'000u;
    EXPECT_EQ(pol2data::AddModifyCloudAccount(false, kMarker, 0), nullptr);
    std::vector<qalmsg::AddModifyCloudAccountRequest> out;
    for (std::size_t n = 1;; n = out.size() + 1) {
      auto read = cluster_.ReadBack(pol2data::kCloudAccountsTopic, n);
      out.clear();
      for (const auto& m : read) {
        qalmsg::AddModifyCloudAccountRequest r;
        EXPECT_EQ(jsoncodec::Decode(m.value.value_or(""), r), nullptr) << m.value.value_or("");
        out.push_back(r);
      }
      if (out.size() < n) {
        ADD_FAILURE() << "the marker notice did not come back";
        return out;
      }
      if (out.back().ClAcID == kMarker) {
        out.pop_back();
        return out;
      }
    }
  }
  // The bucket validations the data service received, as (account id,
  // bucket, region).
  std::vector<std::string> Validations() const {
    std::vector<std::string> out;
    for (const fakepeer::Received& r : data_.server().Requests()) {
      if (r.target != fakepeer::kDataValidateResrcName) continue;
      pol2data::ValidateCloudStorageResrcNameRequestT v;
      EXPECT_EQ(jsoncodec::Decode(r.Header(pol2data::kArgHeader), v), nullptr);
      out.push_back(std::to_string(v.ClAcID) + " " + v.ClAcName + " " + v.CloudStorageResrcName +
                    " " + v.Region);
    }
    return out;
  }
  // The stored row as text, to see that nothing was written.
  std::string Row(qalmsg::TierIDT id) {
    auto row = wyrsql::FindByIDInTiersJournal(db_, id);
    return row.ok() ? jsoncodec::Encode(*row) : Describe(row.err());
  }
  qalmsg::CloudAccountIDT AddAccount(const std::string& name) {
    auto a =
        wyrsql::AddToCloudAccount(db_, {name, "AWS", "https://s3:443", "r9", "", "k", "s", "", ""});
    EXPECT_TRUE(a.ok()) << Describe(a.err());
    return a.ok() ? *a : 0;
  }
  qalmsg::PolicyIDT AddPolicy(const std::string& name) {
    auto p = wyrsql::AddToPoliciesJournalTx(db_, nullptr, {0, name, "d", 1, "{}", 0, 1});
    EXPECT_TRUE(p.ok()) << Describe(p.err());
    return p.ok() ? p->PolicyID : 0;
  }
  // One migrated file of the tier in the metadata journal.
  void AddFile(qalmsg::TierIDT tier) {
    Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES ('f-" +
        std::to_string(tier) + "', " + std::to_string(tier) + ", 'root', 'a.txt', 1, '{}')");
  }
  int InUse() const { return db_.db().Stats().in_use; }

  testenv::ScopedTZ tz_{"Europe/Berlin"};
  // Before the fakes, whose scripts write them until the fakes stop.
  std::mutex callsMu_;
  std::vector<std::string> calls_;
  fakepeer::FakeAgent agent_{fakepeer::FakeAgent::Options{.tls = false}};
  fakepeer::FakeDataService data_;
  fakepeer::FakeMetadataService metadata_;
  mockcluster::MockCluster cluster_;
};

}  // namespace policy::test
