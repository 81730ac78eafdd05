// The real binary on the local stack, driven only over HTTP on its REST
// port as the console and an agent drive it: an agent registers, the console
// sets up a cloud account, an encryption policy, a policy and a tier, runs
// the tier's job by hand, the agent reports the run to its end, and the tier
// is deleted; then the refusals of the same routes. And an agent that
// registers again in the middle of a run. What the peers received, the rows
// stored and the messages published are checked on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "microservices/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/jsoncodec/value.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/restclient/restclient.h"
#include "testing/wyrtest/wyrtest.h"

namespace {

using namespace std::chrono_literals;
using namespace policymain::test;

// For texts that this test expects to be JSON. A decoding error marks the test as failed without
// ending it, and the caller goes on with whatever the value then holds, so a follow-up mismatch
// may be reported as well.
jsoncodec::Value Json(const std::string& text) {
  jsoncodec::Value v;
  if (wyrerr::Err err = jsoncodec::Decode(text, v)) {
    ADD_FAILURE() << "not JSON: " << text << ": " << err->Error();
  }
  return v;
}

// Other tests publish on the same topics, not always JSON: their messages
// read as null.
jsoncodec::Value Other(const std::string& text) {
  jsoncodec::Value v;
  if (jsoncodec::Decode(text, v) != nullptr) return {};
  return v;
}

// The member's text (a string's content or a number's literal); "<absent>"
// when the value is no object or has no such member.
std::string Member(const jsoncodec::Value& v, std::string_view key) {
  const jsoncodec::Value* m = v.is_object() ? v.Find(key) : nullptr;
  if (m == nullptr) return "<absent>";
  if (m->is_bool()) return m->boolean() ? "true" : "false";
  if (m->is_null()) return "null";
  // A string "1" and a number 1 both come out as 1, so a check through Member does not tell them
  // apart. The comparisons of whole bodies do.
  return m->text();
}

// Keeps the order in which members() yields them, so comparing the result with a list checks the
// order of the members and shows an extra one, not just a missing one.
std::vector<std::string> Keys(const jsoncodec::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members()) out.push_back(k);
  return out;
}

// A daily start twelve hours from now, so that the scheduler stays away
// from the tier while the test runs the job by hand: the schedule's
// "starttime" (seconds after local midnight) and the UTC time of day, in
// seconds, at which the row stores the next start.
struct DailyStart {
  std::string starttime;
  std::string stored;
};
// Example: at 15:30:00 local time, 55800 + 43200 = 99000 seconds wrap to 12600, which is 03:30.
// That time has passed today, so the next start is tomorrow's. In a zone one hour ahead of UTC it
// is 02:30 UTC, and the result is {"12600", "9000"}.
DailyStart StartFarFromNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int seconds = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + 12 * 3600) % 86400;
  std::tm at = local;
  at.tm_hour = 0;
  at.tm_min = 0;
  // The value can reach 86399, far beyond a normal seconds field. mktime normalises it into hours,
  // minutes and seconds, so 12600 becomes 03:30:00.
  at.tm_sec = seconds;
  // Lets mktime work out whether daylight saving time applies at the target time. The flag copied
  // from now could put the result an hour off on a day when the clocks change.
  at.tm_isdst = -1;
  std::time_t next = std::mktime(&at);
  // From noon on, the wrapped time of day lies earlier today, so the next start is a day later. In
  // the morning it is still ahead and stays as it is.
  if (next <= now) next += 86400;
  std::tm utc{};
  gmtime_r(&next, &utc);
  return {std::to_string(seconds),
          std::to_string(utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec)};
}

// Infix form: each rule carries the operator that joins it to the next one, so the first has "and"
// and the last an empty operator.
constexpr char kRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"accessAge","condition":"greaterThanOrEqualTo",)"
    R"("criteria":"30"},"operator":"and"},{"rule":{"rule":"fileName","condition":"match",)"
    R"("criteria":"*.log"},"operator":""}],"operator":""}]})";
// The same rules in the postfix form that the agent is sent.
constexpr char kPostfixRules[] =
    R"({"components":[{"type":"operand","args":{"rule":"accessAge","condition":)"
    R"("greaterThanOrEqualTo","criteria":"30"}},{"type":"operand","args":{"rule":"fileName",)"
    R"("condition":"match","criteria":"*.log"}},{"type":"operator","args":{"operator":"and"}}]})";

// A distinctive text, so that a plain search can show whether it turns up in the stored row or in
// the log.
constexpr char kSecret[] = "e2e-plain-secret-key";

// Runs the binary against fake peers, with a real database and Kafka. SetUp works in a fixed
// order: the peers' addresses and the topics' end offsets are taken before the binary starts, and
// the first identifiers are set once it serves but before a test inserts a row. Published, Run and
// Scalar then give the tests their view of messages, answers and rows.
class EndToEnd : public Binary {
 protected:
  void SetUp() override {
    Binary::SetUp();
    // GTEST_SKIP returns only from the function that uses it, so a skip in the base class has to
    // be noticed here. The same goes for UseKafka below.
    if (IsSkipped()) return;
    UseKafka();
    if (IsSkipped()) return;
    agent_ = std::make_unique<fakepeer::FakeAgent>();
    // A canned answer for each volume request to this agent. The step that lists the volumes
    // expects vol1 back from it under the service's own member names.
    agent_->server().On(
        std::string(fakepeer::kVolumes),
        fakepeer::Reply::Json(
            R"({"volumes":[{"VolName":"vol1","TierExists":false,"ShadowVolume":""}]})"));
    data_ = std::make_unique<fakepeer::FakeDataService>();
    metadata_ = std::make_unique<fakepeer::FakeMetadataService>();
    // Has to come before Start: main reads its settings from the environment once, at the
    // beginning, and hands the two URLs to the client libraries there.
    UsePeers(data_->URL(), metadata_->URL());
    for (const char* topic : {"ReportingEvents", "CloudAccounts", "EncryptionPolicy"}) {
      // Taken before the binary runs, so that Published skips whatever earlier tests left on the
      // topic and misses nothing this binary sends.
      from_[topic] = EndOffset(KafkaBootstrap(), topic);
    }
    Start();
    ASSERT_TRUE(WaitServing()) << Output();
    // Identifiers far from 1, and apart from each other, so that a tier id
    // in place of a run id shows, and so that this test's messages stand
    // apart from those of other databases on the shared cluster.
    std::mt19937 rng(std::random_device{}());
    // Example: a draw of 42 gives 142000, so the first account is 142100, the first policy 142200,
    // the first tier 142300 and the first run 142400. The largest possible base is 1000099000,
    // which still fits an int. Different draws lie at least 1000 apart, so their ranges stay
    // separate while a test adds only a few rows.
    base_ = 100000 + static_cast<int>(rng() % 1000000) * 1000;
    for (auto [table, offset] : {std::pair{"policy_cloudaccounts", 1},
                                 {"policy_policies", 2},
                                 {"policy_tiers", 3},
                                 {"policy_runhistory", 4}}) {
      // The next inserted row takes exactly this number, which lets the tests name an id before it
      // exists, such as base_ + 300 for the first tier. It relies on tables without higher ids,
      // since MySQL does not go below the ones in use.
      auto r = admin_db_.Exec("ALTER TABLE " + Table(table) +
                              " AUTO_INCREMENT = " + std::to_string(base_ + offset * 100));
      ASSERT_THAT(r, wyrtest::IsOk());
    }
  }
  void TearDown() override {
    // Stops the binary with SIGTERM, so that a test also covers the orderly shutdown: the exit
    // status must be 0, and the output is printed if it is not. A binary that has already ended is
    // not signalled.
    if (Running()) {
      Signal(SIGTERM);
      EXPECT_EQ(Wait(), 0) << Output();
    }
    Binary::TearDown();
  }

  // Messages published on `topic` since the test began that `mine` picks.
  // Every publication of the service is synchronous, so once its answer is
  // in, reading up to the topic's end offset sees all of them.
  std::vector<std::string> Published(const std::string& topic,
                                     const std::function<bool(const std::string&)>& mine) {
    // Fixes the range to read once. Messages that other tests add later lie at or beyond this
    // offset and are neither waited for nor returned.
    const std::int64_t end = EndOffset(KafkaBootstrap(), topic);
    auto done = [&](const std::vector<Message>& all) {
      // Example: with a start offset of 40 and an end of 43, reading is done once the message at
      // 42 has arrived. With both at 40 nothing was published, and it is done at once; without
      // that case an empty range would wait for the time-out.
      return end <= from_[topic] || (!all.empty() && all.back().offset >= end - 1);
    };
    std::vector<Message> all = ReadTopic(KafkaBootstrap(), topic, from_[topic], done, 20s);
    // ReadTopic may give up after 20 seconds. Asking again turns that into a failure, where a
    // short list could otherwise pass for a complete one.
    EXPECT_TRUE(done(all)) << topic << ": " << all.size() << " messages read up to " << end;
    std::vector<std::string> out;
    for (const Message& m : all) {
      // The value is tested before mine gets it, because a Kafka message may have none.
      if (m.offset >= end || !m.value || !mine(*m.value)) continue;
      // Stands after the filter, so only messages that belong to this test must be without a key.
      EXPECT_FALSE(m.key) << topic << " message with a key: " << *m.key;
      out.push_back(*m.value);
    }
    return out;
  }

  // One request and what is expected of it. The body is a function because it often contains ids
  // that only earlier answers reveal: Run calls it just before sending, when the steps before it
  // have stored those ids through their `then`.
  struct Step {
    std::string name;
    std::string route;
    std::string role;  // "" sends no token
    std::string type;  // the token's "type"
    std::function<std::string()> body;
    int status;
    std::function<void(const restclient::Reply&)> then;
  };
  // Sends the steps in order and stops at the first fatal failure, since later bodies need the ids
  // of earlier answers. The status is compared before `then` runs, so a check never looks at the
  // body of an unexpected answer. An ASSERT leaves only this function: a caller that goes on to
  // use the ids must test HasFatalFailure itself.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      restclient::Headers headers;
      if (!s.role.empty()) headers = Bearer(s.role, s.type);
      const std::string body = s.body();
      auto reply = Rest().Post(s.route, body, headers);
      ASSERT_TRUE(reply.ok()) << reply.error();
      ASSERT_EQ(reply->status, s.status) << s.route << " " << body << "\n" << reply->body;
      if (s.then) s.then(*reply);
      // An ASSERT inside `then` returns from that lambda alone, so without this line the next step
      // would still be sent.
      if (HasFatalFailure()) return;
    }
  }

  // For queries of one column and one row. Any other number of rows gives a text such as "<0
  // rows>", which then shows up in the failed comparison.
  std::string Scalar(const std::string& sql) {
    std::vector<std::string> rows = Query(sql, 1);
    if (rows.size() != 1) return "<" + std::to_string(rows.size()) + " rows>";
    // Query ends each column with a bar, so "127|" is cut to "127".
    return rows[0].substr(0, rows[0].size() - 1);
  }

  // Created in SetUp after the skip checks, so a skipped test starts no peers. TearDown stops the
  // binary before these members are destroyed.
  std::unique_ptr<fakepeer::FakeAgent> agent_;
  std::unique_ptr<fakepeer::FakeDataService> data_;
  std::unique_ptr<fakepeer::FakeMetadataService> metadata_;
  // End offset of each topic at the start of the test; Published reads from there. A topic must be
  // listed in SetUp, as indexing the map with another name would give offset 0.
  std::map<std::string, std::int64_t> from_;
  // Start of this test's id range. The first row of a table gets base_ plus 100, 200, 300 or 400,
  // by table.
  int base_ = 0;
};

// The strings declared first tie the steps together: an answer's check fills one in and later
// bodies read it by reference. The steps therefore cannot be reordered, and the list can be built
// while all the ids are still empty.
TEST_F(EndToEnd, ATierRunsItsJobToTheEndAndIsDeleted) {
  const std::string agentName = "agent-e2e";
  std::string agentID, account, policyID, tier, run;
  const DailyStart daily = StartFarFromNow();
  const std::string& startTime = daily.starttime;
  auto report = [&](const std::string& status, const std::string& details,
                    const std::string& estimate) {
    // The parameters are copied because this inner lambda is called long after report has
    // returned. tier and run stay references on purpose: they are empty when the list is built and
    // are filled in before the body is made.
    return [&, status, details, estimate] {
      return R"({"tierId":)" + tier + R"(,"id":)" + run + R"(,"instance":1,"status":")" + status +
             R"(","errordetails":")" + details + R"(","deletestatus":0,"estimatedspace":)" +
             estimate + R"(,"estimateForRecall":1})";
    };
  };
  auto noChecks = [](const restclient::Reply&) {};

  const std::vector<Step> steps = {
      {"the agent registers", "/api/v1/policy/agents/register", "server", "sauth",
       [&] {
         // The host is the fake agent's own address, so the calls that the service later makes to
         // this agent arrive there and can be inspected.
         return R"({"name":")" + agentName + R"(","iscluster":false,"host":")" + agent_->Host() +
                R"(","fdn":"fdn-e2e","capabilities":["dryRun"]})";
       },
       200,
       [&](const restclient::Reply& r) {
         jsoncodec::Value v = Json(r.body);
         EXPECT_EQ(Keys(v), (std::vector<std::string>{"id", "name"}));
         agentID = Member(v, "id");
         EXPECT_EQ(agentID.size(), 36u) << r.body;
         EXPECT_EQ(Member(v, "name"), agentName);
         EXPECT_EQ(Query("SELECT id, host, capabilities FROM " + Table("policy_agents"), 3),
                   (std::vector<std::string>{agentID + "|" + agent_->Host() + "|dryRun|"}));
       }},
      {"the console adds a cloud account", "/api/v1/policy/cloudaccounts/add", "executeadmin",
       "uauth",
       [&] {
         return std::string(R"({"name":"acct-e2e","type":"AWS","uri":"https://s3.e2e.test:443",)") +
                R"("region":"eu-west-1","storageAccountName":"","secKeyId":"AKID-E2E",)" +
                R"("secKey":")" + kSecret + R"("})";
       },
       200,
       [&](const restclient::Reply& r) {
         EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
         account = Member(Json(r.body), "id");
         EXPECT_EQ(account, std::to_string(base_ + 100)) << r.body;
         // The data service validated it, with the secret in the clear
         // (the service opens it for that request only).
         auto got = data_->server().Requests();
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].target, fakepeer::kDataValidateCloudAccount);
         EXPECT_EQ(
             got[0].Header("Wyr-Arg"),
             std::string(R"({"name":"acct-e2e","type":"AWS","uri":"https://s3.e2e.test:443",)") +
                 R"("region":"eu-west-1","storageAccountName":"","secKeyId":"AKID-E2E",)" +
                 R"("secKey":")" + kSecret + R"(","serviceAccountInfo":"","projectId":""})");
         // Stored sealed: not the secret, and it opens with the master key.
         std::string sealed = Scalar("SELECT seckey FROM " + Table("policy_cloudaccounts") +
                                     " WHERE id = " + account);
         EXPECT_EQ(sealed.find(kSecret), std::string::npos) << sealed;
         auto opened = wyrcrypt::DecryptGCM(sealed, master_);
         ASSERT_THAT(opened, wyrtest::IsOk());
         EXPECT_EQ(*opened, kSecret);
         EXPECT_EQ(Output().find(kSecret), std::string::npos) << "secret in the log";
       }},
      {"the console sets the encryption policy", "/api/v1/policy/encrypt/set_encryptconfig",
       "rootadmin", "uauth",
       [] {
         return std::string(R"({"encMgmtType":2,"version":0,"encryptKeySize":256,)") +
                R"("encryptPoolSize":127})";
       },
       200,
       [&](const restclient::Reply& r) {
         EXPECT_EQ(r.body, "");
         // The request asked for 256-bit keys and a pool of 127, so 127 rows with keys of 32 bytes
         // must exist.
         EXPECT_EQ(Scalar("SELECT CAST(COUNT(*) AS CHAR) FROM " + Table("encrypt_pool") +
                          " WHERE LENGTH(encryptKey) = 32"),
                   "127");
         // The notice has no key and an empty value; others may publish
         // the same on the shared cluster, so at least one is asked for.
         auto notices =
             Published("EncryptionPolicy", [](const std::string& v) { return v.empty(); });
         EXPECT_GE(notices.size(), 1u);
       }},
      {"the console adds a policy with rules", "/api/v1/policy/policies/add", "executeadmin",
       "uauth",
       [] {
         return std::string(R"({"name":"pol-e2e","description":"logs","rules":)") + kRules + "}";
       },
       200,
       [&](const restclient::Reply& r) {
         policyID = Member(Json(r.body), "id");
         EXPECT_EQ(policyID, std::to_string(base_ + 200)) << r.body;
       }},
      {"the console lists the agent's volumes", "/api/v1/policy/agents/get_volume_list",
       "readadmin", "uauth", [&] { return R"({"agentName":")" + agentName + R"("})"; }, 200,
       [&](const restclient::Reply& r) {
         // The agent's VolName, TierExists and ShadowVolume come back as name, tierExists and
         // shadowvolume, and the answer ends in a newline.
         EXPECT_EQ(r.body, R"([{"name":"vol1","tierExists":false,"shadowvolume":""}])"
                           "\n");
         auto asked = agent_->server().Requests();
         ASSERT_EQ(asked.size(), 1u);
         // No media volume in the store: the agent is asked to look for one.
         EXPECT_EQ(asked[0].target + " " + asked[0].body,
                   R"(/api/v1/volumes {"agentName":"agent-e2e","ybrpair":false,)"
                   R"("tocheckmedia":true,"mediavolpath":""})");
         // Cleared so that the next step, which expects exactly one call to the agent, counts only
         // its own.
         agent_->server().ClearRecords();
       }},
      {"the console adds a daily tier on the agent's volume", "/api/v1/policy/tiers/add",
       "executeadmin", "uauth",
       [&] {
         // The duration is in minutes: 60 shows up below as 3600 seconds between nextrun and
         // nextstoprun. The ids are sent as quoted strings here, while the agent's reports send
         // them as numbers.
         return R"({"agentName":")" + agentName +
                R"(","primaryVolume":"vol1","suffix":"_E2E","cloudAccountId":")" + account +
                R"(","bucketname":"bucket-e2e","region":"eu-west-1","encryption":"1",)"
                R"("active":"1","policyId":")" +
                policyID + R"(","schedule":{"type":"daily","startdate":"","starttime":")" +
                startTime + R"(","duration":"60"}})";
       },
       200,
       [&](const restclient::Reply& r) {
         tier = Member(Json(r.body), "id");
         EXPECT_EQ(r.body,
                   R"({"volumeExists":true,"id":")" + std::to_string(base_ + 300) + "\"}\n");
         auto asked = agent_->server().Requests();
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_EQ(asked[0].target, fakepeer::kTiers);
         EXPECT_EQ(asked[0].body,
                   R"({"primary":"vol1","secondary":"","suffix":"_E2E","ShadowVolume":"",)"
                   R"("delete":false})");
         EXPECT_NE(asked[0].client_subject, "") << "no client certificate";
         auto data = data_->server().Requests();
         // Unlike the agent's, the data service's records are not cleared between steps. Entry 0
         // is still the validation of the cloud account, and entry 1 is this step's check of the
         // bucket.
         ASSERT_EQ(data.size(), 2u);
         EXPECT_EQ(data[1].target, fakepeer::kDataValidateResrcName);
         EXPECT_EQ(data[1].Header("Wyr-Arg"),
                   R"({"cloudAccountName":"acct-e2e","cloudAccountType":"AWS","cloudAccountId":)" +
                       account + R"(,"cloudStorageResrcName":"bucket-e2e","region":"eu-west-1"})");
         // The schedule must read back exactly as it was sent, with the same member order and the
         // empty start date.
         EXPECT_EQ(Query("SELECT CAST(agentid AS CHAR), primaryvolume, CAST(cloudaccountid AS "
                         "CHAR), CAST(policyid AS CHAR), schedule FROM " +
                             Table("policy_tiers"),
                         5),
                   (std::vector<std::string>{agentID + "|vol1|" + account + "|" + policyID +
                                             R"(|{"type":"daily","startdate":"","starttime":")" +
                                             startTime + R"(","duration":"60"}|)"}));
         // The daily schedule's next start at its time of day (stored in
         // UTC), its stop an hour later.
         EXPECT_EQ(Query("SELECT CAST(TIME_TO_SEC(TIME(nextrun)) AS CHAR), "
                         "CAST(TIMESTAMPDIFF(SECOND, nextrun, nextstoprun) AS CHAR) FROM " +
                             Table("policy_tiers"),
                         2),
                   (std::vector<std::string>{daily.stored + "|3600|"}));
         agent_->server().ClearRecords();
       }},
      {"a manual trigger starts a run on the agent", "/api/v1/policy/tiers/trigger_job",
       "executeadmin", "uauth", [&] { return R"({"id":")" + tier + R"("})"; }, 200,
       [&](const restclient::Reply& r) {
         // From here on the report bodies further down can name the run.
         run = Member(Json(r.body), "id");
         EXPECT_EQ(r.body,
                   R"({"id":")" + std::to_string(base_ + 400) + R"(","status":"running"})" + "\n");
         auto asked = agent_->server().Requests();
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_EQ(asked[0].target, fakepeer::kJobs);
         jsoncodec::Value job = Json(asked[0].body);
         EXPECT_EQ(Keys(job),
                   (std::vector<std::string>{"runId", "instance", "tierId", "primaryVolume",
                                             "policy", "isrecall", "shadowvolume", "epoch"}));
         EXPECT_EQ(Member(job, "runId"), run);
         EXPECT_EQ(Member(job, "instance"), "1");
         EXPECT_EQ(Member(job, "tierId"), tier);
         EXPECT_EQ(Member(job, "primaryVolume"), "vol1");
         EXPECT_EQ(Member(job, "isrecall"), "0");
         const jsoncodec::Value* pol = job.Find("policy");
         ASSERT_NE(pol, nullptr);
         EXPECT_EQ(Member(*pol, "name"), "pol-e2e");
         EXPECT_EQ(Member(*pol, "version"), "1");
         // The rules travel as a string that itself holds JSON. Member returns the string's
         // content without the escapes, so it can be compared with the plain text.
         EXPECT_EQ(Member(*pol, "rules"), kPostfixRules);
       }},
      {"a second trigger finds the run active", "/api/v1/policy/tiers/trigger_job", "executeadmin",
       "uauth", [&] { return R"({"id":")" + tier + R"("})"; }, 200,
       [&](const restclient::Reply& r) {
         EXPECT_EQ(r.body, R"({"id":")" + run + R"(","status":"exists"})" + "\n");
         // The records were not cleared after the first trigger, so a count of one shows that the
         // second trigger sent the agent nothing.
         EXPECT_EQ(agent_->server().Requests().size(), 1u);
       }},
      {"the agent reports progress", "/api/v1/policy/jobs/agent_update_job_status", "server",
       "sauth", report("running", "", "0"), 200,
       [](const restclient::Reply& r) { EXPECT_EQ(r.body, ""); }},
      {"the agent reports progress again", "/api/v1/policy/jobs/agent_update_job_status", "server",
       "sauth", report("running", "2 files busy", "0"), 200, noChecks},
      {"the agent reports completion", "/api/v1/policy/jobs/agent_update_job_status", "server",
       "sauth", report("completed", "", "5000"), 200, noChecks},
      {"migrated files are counted", "/api/v1/policy/runs/update_migration_stats", "readadmin",
       "uauth",
       [&] { return R"({"runID":")" + run + R"(","fileCountDelta":"7","dataSizeDelta":"4096"})"; },
       200, [](const restclient::Reply& r) { EXPECT_EQ(r.body, ""); }},
      {"and counted once more", "/api/v1/policy/runs/update_migration_stats", "readadmin", "uauth",
       [&] { return R"({"runID":")" + run + R"(","fileCountDelta":"+3","dataSizeDelta":"904"})"; },
       200, noChecks},
      {"the run history page shows the run", "/api/v1/policy/runs/get_list", "readadmin", "uauth",
       [&] {
         // The ids and the page size are sent as strings, and the page is asked for from run id 0
         // upwards.
         return R"({"jobId":")" + tier + R"(","lastRunId":"0","order":"asc","maxEntries":"10"})";
       },
       200,
       [&](const restclient::Reply& r) {
         jsoncodec::Value v = Json(r.body);
         // A single run on a page of ten entries, so the list ends here. The flag is the text TRUE
         // and not a JSON boolean, which Member would give as "true".
         EXPECT_EQ(Member(v, "eofReached"), "TRUE");
         const jsoncodec::Value* runs = v.Find("runs");
         ASSERT_NE(runs, nullptr);
         ASSERT_EQ(runs->items().size(), 1u) << r.body;
         const jsoncodec::Value& one = runs->items()[0];
         EXPECT_EQ(Member(one, "id"), run);
         EXPECT_EQ(Member(one, "jobId"), tier);
         EXPECT_EQ(Member(one, "status"), "completed");
         // The two updates add up: 7 and +3 make 10 files, and 4096 and 904 make 5000 bytes. The
         // second one also shows that a delta may carry a plus sign.
         EXPECT_EQ(Member(one, "migratedFileCount"), "10");
         EXPECT_EQ(Member(one, "migratedDataSize"), "5000");
         // rfind with position 0 matches only at the beginning, which makes this a prefix test:
         // the run must not show a start date in the year 1.
         EXPECT_NE(Member(one, "startTime").rfind("0001-01-01", 0), 0u) << r.body;
       }},
      {"the run's details show it", "/api/v1/policy/runs/get_details", "readadmin", "uauth",
       [&] { return R"({"id":")" + run + R"("})"; }, 200,
       [&](const restclient::Reply& r) {
         jsoncodec::Value v = Json(r.body);
         // This route writes jobid and starttime where the list of runs writes jobId and
         // startTime, so the member names cannot be shared between the two checks.
         EXPECT_EQ(Keys(v), (std::vector<std::string>{"id", "jobid", "starttime", "endtime",
                                                      "status", "filesmigrated", "estimatedspace",
                                                      "estimatedspacetype"}));
         EXPECT_EQ(Member(v, "id"), run);
         EXPECT_EQ(Member(v, "jobid"), tier);
         EXPECT_EQ(Member(v, "status"), "completed");
         EXPECT_EQ(Member(v, "filesmigrated"), "10");
         // This 5000 is the estimate from the agent's completion report. The migrated bytes reach
         // the same sum by coincidence, so the two are easy to mix up here.
         EXPECT_EQ(Member(v, "estimatedspace"), "5000");
         EXPECT_EQ(Member(v, "estimatedspacetype"), "1");
       }},
  };
  Run(steps);
  // Without this check the part below would go on with ids that may be empty.
  if (HasFatalFailure()) return;

  // The new run's row, then every accepted report's row as read back: two
  // progress reports and the end; the counters are not published. Rows read
  // back carry no policy, keep the error details that the end report does
  // not change, and hold whole seconds where the new run's row held the
  // clock's fraction.
  std::vector<std::string> events = Published("ReportingEvents", [&](const std::string& v) {
    // Messages of other tests drop out here: a text that is not JSON reads as null, Member then
    // gives "<absent>", and that equals neither id.
    jsoncodec::Value row = Other(v);
    return Member(row, "ID") == run && Member(row, "ClTierID") == tier;
  });
  // Fatal on purpose: the loop below indexes want, which has four entries, with the position of
  // each event.
  ASSERT_EQ(events.size(), 4u);
  // The expected rows in the order of publication. The first two are equal because the first
  // progress report repeats the state in which the run began.
  struct Want {
    const char* status;
    const char* details;
    const char* estimate;
    const char* kind;
  } want[] = {{"running", "", "0", "0"},
              {"running", "", "0", "0"},
              {"running", "2 files busy", "0", "0"},
              {"completed", "2 files busy", "5000", "1"}};
  const std::vector<std::string> keys = {"ID",
                                         "Instance",
                                         "ClTierID",
                                         "StartTime",
                                         "EndTime",
                                         "Status",
                                         "ErrorDetails",
                                         "TriggerSource",
                                         "StopSource",
                                         "FilesMigrated",
                                         "DataSize",
                                         "FilesDeleted",
                                         "DataSizeDeleted",
                                         "LastUpdateTime",
                                         "EstimatedSpace",
                                         "EstimateForRecall",
                                         "PolicyID"};
  std::string start;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    jsoncodec::Value row = Json(events[i]);
    EXPECT_EQ(Keys(row), keys);
    EXPECT_EQ(Member(row, "Instance"), "1");
    EXPECT_EQ(Member(row, "Status"), want[i].status);
    EXPECT_EQ(Member(row, "ErrorDetails"), want[i].details);
    EXPECT_EQ(Member(row, "TriggerSource"), "manual");
    EXPECT_EQ(Member(row, "StopSource"), "");
    // The counters are still 0 in all four rows, since the two migration updates were sent only
    // after the completion report.
    EXPECT_EQ(Member(row, "FilesMigrated"), "0");
    EXPECT_EQ(Member(row, "DataSize"), "0");
    EXPECT_EQ(Member(row, "EstimatedSpace"), want[i].estimate);
    // All three reports send estimateForRecall as 1, yet the rows of the running ones show 0. The
    // flag takes effect with the completion report.
    EXPECT_EQ(Member(row, "EstimateForRecall"), want[i].kind);
    EXPECT_EQ(Member(row, "PolicyID"), i == 0 ? policyID : "0");
    // "2026-12-16T07:05:12", the whole seconds of the start
    if (i == 0) start = Member(row, "StartTime").substr(0, 19);
    EXPECT_EQ(Member(row, "StartTime").substr(0, 19), start);
  }
  // Two notices name the account, in this order: adding the account gives tierId 0, and adding the
  // tier on it gives the tier's id.
  EXPECT_EQ(Published("CloudAccounts",
                      [&](const std::string& v) {
                        return Member(Other(v), "cloudAccountId") == account;
                      }),
            (std::vector<std::string>{
                R"({"isAdd":true,"cloudAccountId":)" + account + R"(,"tierId":0})",
                R"({"isAdd":true,"cloudAccountId":)" + account + R"(,"tierId":)" + tier + "}"}));

  // The delete step counts the calls that it causes, so the calls made up to here must be gone
  // from the records.
  agent_->server().ClearRecords();
  metadata_->server().ClearRecords();
  Run({{"the console deletes the tier", "/api/v1/policy/tiers/delete", "executeadmin", "uauth",
        [&] { return R"({"id":")" + tier + R"("})"; }, 200,
        [&](const restclient::Reply& r) {
          EXPECT_EQ(r.body, "");
          auto md = metadata_->server().Requests();
          ASSERT_EQ(md.size(), 1u);
          EXPECT_EQ(md[0].target, fakepeer::kMetadataForceDelete);
          EXPECT_EQ(md[0].body, R"({"tierid":)" + tier + "}");
          // Target and body are joined so that one comparison covers the content and the order of
          // the calls: the kRemoveCBV request has to come before the one that removes the tier.
          // The latter uses the same route as the add, now with delete set to true and an empty
          // suffix.
          std::vector<std::string> asked;
          for (const auto& q : agent_->server().Requests())
            asked.push_back(q.target + " " + q.body);
          EXPECT_EQ(asked, (std::vector<std::string>{
                               std::string(fakepeer::kRemoveCBV) + R"( {"volume":"vol1"})",
                               std::string(fakepeer::kTiers) +
                                   R"( {"primary":"vol1","secondary":"","suffix":"",)"
                                   R"("ShadowVolume":"","delete":true})"}));
          EXPECT_EQ(Scalar("SELECT CAST(COUNT(*) AS CHAR) FROM " + Table("policy_tiers")), "0");
          // The runs go with their tier: the completed run from above must have left the history
          // table.
          EXPECT_EQ(Scalar("SELECT CAST(COUNT(*) AS CHAR) FROM " + Table("policy_runhistory")),
                    "0");
        }}});
  if (HasFatalFailure()) return;

  // The refusals on the same routes: each answer exactly, and nothing
  // reaches the agent or the database.
  agent_->server().ClearRecords();
  // Names an agent, an account and a policy that still exist, so the refusals of this body come
  // from the token and not from its content.
  const std::string tierBody =
      R"({"agentName":")" + agentName + R"(","primaryVolume":"vol2","cloudAccountId":")" + account +
      R"(","bucketname":"b","policyId":")" + policyID + R"(","schedule":{"type":"none"}})";
  // Step wants a function, so a fixed text is wrapped in one. The text is captured by value
  // because the parameter is gone when the step runs.
  auto body = [](std::string b) { return [b] { return b; }; };
  // Takes the expected body without its final newline, which the service sends after the error
  // object.
  auto answers = [](std::string want) {
    return [want](const restclient::Reply& r) { EXPECT_EQ(r.body, want + "\n"); };
  };
  const std::string denied =
      R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})";
  // Three kinds of refusal appear here: a missing or unsuitable token gives 401, input that cannot
  // be decoded gives 400, and a tier that no longer exists gives 500.
  Run({
      {"no token", "/api/v1/policy/tiers/add", "", "", body(tierBody), 401,
       answers(R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error )"
               R"(occurred","detail":"Token validataion failed, ErrTokenInvalidOrExpired: User )"
               R"(provided token invalid, no token present in request"}})")},
      {"a reader's token on a console change", "/api/v1/policy/tiers/add", "readadmin", "uauth",
       body(tierBody), 401, answers(denied)},
      {"a console token on the agents' route", "/api/v1/policy/jobs/agent_update_job_status",
       "executeadmin", "uauth", report("completed", "", "0"), 401, answers(denied)},
      {"a malformed tier", "/api/v1/policy/tiers/add", "executeadmin", "uauth",
       body(R"({"agentName":"agent-e2e",)"), 400,
       answers(R"({"error":{"code":"ErrInvalidInputFormat","message":"Input data format is )"
               R"(invalid","detail":"Error decoding(JSON) cloud tier details, data: )"
               R"({\"agentName\":\"agent-e2e\",, unexpected end of JSON input"}})")},
      {"a report with a quoted run id", "/api/v1/policy/jobs/agent_update_job_status", "server",
       "sauth", [&] { return R"({"tierId":)" + tier + R"(,"id":")" + run + R"("})"; }, 400,
       answers(R"({"error":{"code":"ErrInputError","message":"An error occurred while reading )"
               R"(the input request","detail":"Error reading input data for update tier status )"
               R"(request, cannot unmarshal string into field AgentUpdateJobStatusRequest.id of )"
               R"(type uint64"}})")},
      {"a trigger of the deleted tier", "/api/v1/policy/tiers/trigger_job", "executeadmin", "uauth",
       [&] { return R"({"id":")" + tier + R"("})"; }, 500,
       [&](const restclient::Reply& r) {
         EXPECT_EQ(r.body, R"({"error":{"code":"ErrUnknownClTier","message":"Cloud tier )"
                           R"(information is not available to QOR","detail":"Queried tier not )"
                           R"(found in QOR, No rows found with tier ID: )" +
                               tier + "\"}}\n");
       }},
      {"a second delete of the tier", "/api/v1/policy/tiers/delete", "executeadmin", "uauth",
       [&] { return R"({"id":")" + tier + R"("})"; }, 500,
       [&](const restclient::Reply& r) {
         // The wording differs from the trigger's answer only at the end, "tier id " here and
         // "tier ID: " there, so one expected text cannot serve both.
         EXPECT_EQ(r.body, R"({"error":{"code":"ErrUnknownClTier","message":"Cloud tier )"
                           R"(information is not available to QOR","detail":"Queried tier not )"
                           R"(found in QOR, No rows found with tier id )" +
                               tier + "\"}}\n");
       }},
  });
  EXPECT_EQ(agent_->server().Requests().size(), 0u);
  // Nothing of the secret or of a token reached the log ("eyJ" begins
  // every token's encoded header).
  const std::string log = Output();
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find("eyJ"), std::string::npos);
  EXPECT_EQ(log.find("Bearer"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT CAST(COUNT(*) AS CHAR) FROM " + Table("policy_tiers")), "0");
  EXPECT_EQ(Scalar("SELECT CAST(COUNT(*) AS CHAR) FROM " + Table("policy_runhistory")), "0");
}

// An agent that registers again while its run is "running" gets the run
// back as its next instance, at the host it now names; reports of the old
// instance are ignored from then on, those of a newer one refused.
TEST_F(EndToEnd, AnAgentRegisteringAgainResumesItsRunAsTheNextInstance) {
  // A second agent server that plays the new host. A job that arrives here shows that the service
  // uses the address from the latest registration.
  fakepeer::FakeAgent moved;
  std::string agentID, account, policyID, tier, run;
  auto registration = [&](const std::string& host) {
    // The host is copied: the parameter is a reference to a temporary that no longer exists when
    // the step's body is made.
    return [&, host] {
      return R"({"name":"agent-moves","iscluster":false,"host":")" + host +
             R"(","fdn":"f","capabilities":[]})";
    };
  };
  // The instance decides what happens to a report. Once the run is at instance 2, a report of 1 is
  // answered 200 and changes nothing, one of 2 is applied, and one of 3 is refused with 400.
  auto report = [&](int instance, const std::string& status) {
    return [&, instance, status] {
      return R"({"tierId":)" + tier + R"(,"id":)" + run + R"(,"instance":)" +
             std::to_string(instance) + R"(,"status":")" + status + R"(","deletestatus":0})";
    };
  };
  // Builds a check for an empty answer and for the single row of the history table, written as
  // instance, status and stop source. "1|running||" is a first instance with no stop source.
  auto stored = [&](const std::string& want) {
    return [&, want](const restclient::Reply& r) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(Query("SELECT CAST(instance AS CHAR), status, stopsource FROM " +
                          Table("policy_runhistory"),
                      3),
                (std::vector<std::string>{want}));
    };
  };
  // The pointer says which variable receives the id. The variables are declared before the steps
  // and live until the test ends, so the pointer stays valid.
  auto id = [](std::string* into) {
    return [into](const restclient::Reply& r) { *into = Member(Json(r.body), "id"); };
  };
  Run({
      {"the agent registers", "/api/v1/policy/agents/register", "server", "sauth",
       registration(agent_->Host()), 200, id(&agentID)},
      {"an account", "/api/v1/policy/cloudaccounts/add", "executeadmin", "uauth",
       [] {
         return std::string(R"({"name":"a","type":"AWS","uri":"","region":"r",)") +
                R"("secKeyId":"k","secKey":"s"})";
       },
       200, id(&account)},
      {"a policy", "/api/v1/policy/policies/add", "executeadmin", "uauth",
       [] { return std::string(R"({"name":"p","rules":)") + kRules + "}"; }, 200, id(&policyID)},
      {"a tier without a schedule", "/api/v1/policy/tiers/add", "executeadmin", "uauth",
       [&] {
         // With the schedule type "none" there is no start time to keep away from the test, so
         // StartFarFromNow is not needed here.
         return R"({"agentName":"agent-moves","primaryVolume":"v","suffix":"_S",)"
                R"("cloudAccountId":")" +
                account + R"(","bucketname":"b","region":"r","policyId":")" + policyID +
                R"(","schedule":{"type":"none"}})";
       },
       200, id(&tier)},
      {"a manual run", "/api/v1/policy/tiers/trigger_job", "executeadmin", "uauth",
       [&] { return R"({"id":")" + tier + R"("})"; }, 200, id(&run)},
      {"the agent reports progress", "/api/v1/policy/jobs/agent_update_job_status", "server",
       "sauth", report(1, "running"), 200, stored("1|running||")},
      {"the agent registers again from another host", "/api/v1/policy/agents/register", "server",
       "sauth", registration(moved.Host()), 200,
       [&](const restclient::Reply& r) {
         // Registering under a known name returns the id from the first registration; only the
         // host has changed.
         EXPECT_EQ(r.body, R"({"id":")" + agentID + R"(","name":"agent-moves"})" + "\n");
         auto asked = moved.server().Requests();
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_EQ(asked[0].target, fakepeer::kJobs);
         jsoncodec::Value job = Json(asked[0].body);
         // The run keeps its id across the move and only its instance goes up, from 1 to 2.
         EXPECT_EQ(Member(job, "runId"), run);
         EXPECT_EQ(Member(job, "instance"), "2");
         EXPECT_EQ(Member(job, "tierId"), tier);
         // Only the row matters here. The real answer has a body, which stored would reject, so it
         // is given an empty reply to satisfy its first check.
         stored("2|running|system|")(restclient::Reply{});
       }},
      {"a late report of the old instance is ignored",
       "/api/v1/policy/jobs/agent_update_job_status", "server", "sauth", report(1, "completed"),
       200, stored("2|running|system|")},
      {"a report of a newer instance is refused", "/api/v1/policy/jobs/agent_update_job_status",
       "server", "sauth", report(3, "completed"), 400,
       [&](const restclient::Reply& r) {
         EXPECT_EQ(r.body, R"({"error":{"code":"ErrInputError","message":"An error occurred )"
                           R"(while reading the input request","detail":"Instance mismatch for )"
                           R"(runid, ignoring update for Run: )" +
                               run + R"(, passed instance: 3, expected: 2"}})" + "\n");
         // The row must be the same after the refusal: still instance 2, still running. The empty
         // reply again satisfies the body check.
         stored("2|running|system|")(restclient::Reply{});
       }},
      {"the new instance completes", "/api/v1/policy/jobs/agent_update_job_status", "server",
       "sauth", report(2, "completed"), 200, stored("2|completed|system|")},
  });
  if (HasFatalFailure()) return;
  // The new run, the first instance's report and the second's end: neither
  // the resume nor the reports that did not count are published.
  std::vector<std::string> seen;
  // The run id alone is enough to pick this test's messages, since the id range was drawn at
  // random in SetUp.
  for (const std::string& v : Published("ReportingEvents", [&](const std::string& v) {
         return Member(Other(v), "ID") == run;
       })) {
    jsoncodec::Value row = Json(v);
    seen.push_back(Member(row, "Instance") + " " + Member(row, "Status") + " " +
                   Member(row, "StopSource"));
  }
  // The space after "running" belongs to the expected text: it stands before the stop source,
  // which is empty in the first two messages. The third carries "system", which the resume had
  // stored in the row.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 running ", "1 running ", "2 completed system"}));
}

}  // namespace
