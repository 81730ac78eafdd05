// The resident size of the real policy binary on the local services (its
// store tree, database and keys as the process tests give them, the local
// Kafka mock as its brokers, log level info) over 100,000 requests of a mix
// from 8 keep-alive connections: the health probe, a tier's details with a
// readadmin token, the list of 100 tiers, and agents' job reports with a
// server token (stored and published). From the service started and
// serving, before its first request, to the end it may grow by 10% at
// most: speed is the size at start over the size at the end, target 1/1.1
// ("policy/memory"). The growth from the end of the first 1,000 requests
// to the end is printed for the record ("policy/memory-after-warmup").
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testutil.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/policy/processtest.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/httpload/httpload.h"

namespace {

constexpr int kConnections = 8;
constexpr int kTiers = 100;
constexpr std::uint64_t kRequests = 100000;
constexpr std::uint64_t kWarmup = 1000;
constexpr double kMaxGrowth = 1.1;
constexpr char kReportPath[] = "/api/v1/policy/jobs/agent_update_job_status";

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A number from /proc/<pid>/status ("VmRSS", "Threads"...); sizes in KiB.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

struct Size {
  long rss = 0, anon = 0, files = 0, threads = 0;
};

Size SizeOf(pid_t pid) {
  return {StatusField(pid, "VmRSS"), StatusField(pid, "RssAnon"), StatusField(pid, "RssFile"),
          StatusField(pid, "Threads")};
}

double Growth(long from, long to) { return from > 0 ? 100.0 * (to - from) / from : 0; }

class MemoryBench : public policymain::test::Binary {
 protected:
  // An agent, an account, a policy and kTiers tiers whose next start is
  // far ahead (the scheduler leaves them alone), the first with a running
  // run per connection; through the database layer before the binary
  // starts on the same database.
  void Seed() {
    wyrsql::SetInitOptions(
        wyrsql::test::MariadbOptions(*env_file_, db_name_, wyrsql::test::MariadbCreds(*env_file_)));
    wyrsql::SqlDB db;
    ASSERT_EQ(db.Init(), nullptr);
    auto agent = wyrsql::AddToAgentsListJournal(db, "bench-agent", "bench-agent", false,
                                                "127.0.0.1:1", "fdn", {});
    ASSERT_TRUE(agent.ok()) << agent.err()->Error();
    auto account = wyrsql::AddToCloudAccount(
        db, {"bench", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_TRUE(account.ok()) << account.err()->Error();
    auto pol = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "bench", "d", 1, "{}", 0, 1});
    ASSERT_TRUE(pol.ok()) << pol.err()->Error();
    const std::string tiers =
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
        "nextstoprun, shadowvolume, epoch) SELECT 'bench-agent', CONCAT('vol', seq), "
        "CONCAT('sec', seq), " +
        std::to_string(*account) + ", 'bucket', 'r1', 0, 1, " + std::to_string(pol->PolicyID) +
        ", 0, '{\"type\":\"daily\",\"starttime\":\"3600\"}', '2099-01-01 00:00:00', NULL, '', "
        "'' FROM seq_1_to_" +
        std::to_string(kTiers);
    ASSERT_TRUE(db.db().Exec(tiers).ok());
    ASSERT_TRUE(db.db().QueryRow("SELECT MIN(id) FROM policy_tiers").Scan(&tier_) == nullptr);
    const std::string runs =
        "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
        "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
        "datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall, policyid) "
        "SELECT 1, " +
        std::to_string(tier_) +
        ", NOW(), NOW(), NOW(), 'running', '', 'manual', '', 0, 0, 0, 0, 0, 0, " +
        std::to_string(pol->PolicyID) + " FROM seq_1_to_" + std::to_string(kConnections);
    ASSERT_TRUE(db.db().Exec(runs).ok());
    auto rows = db.db().Query("SELECT id FROM policy_runhistory ORDER BY id");
    ASSERT_TRUE(rows.ok());
    while (rows->Next()) {
      std::uint64_t id = 0;
      ASSERT_EQ(rows->Scan(&id), nullptr);
      runs_.push_back(id);
    }
    ASSERT_EQ(runs_.size(), static_cast<std::size_t>(kConnections));
    db.Fini();
    wyrsql::SetInitOptions({});
  }

  std::string Report(std::uint64_t run) const {
    return "{\"tierId\":" + std::to_string(tier_) + ",\"id\":" + std::to_string(run) +
           ",\"instance\":1,\"status\":\"running\",\"errordetails\":\"\",\"deletestatus\":0,"
           "\"estimatedspace\":0,\"estimateForRecall\":0}";
  }

  std::uint32_t tier_ = 0;
  std::vector<std::uint64_t> runs_;
};

TEST_F(MemoryBench, ResidentSizeOverAMixOfRequests) {
  UseKafka();
  if (IsSkipped()) return;
  AdminPut(Cfg("/loglevel"), "info");
  ASSERT_NO_FATAL_FAILURE(Seed());
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
  const Size atStart = SizeOf(pid_);

  const std::string read = "Bearer " + Token("readadmin");
  const std::string server = "Bearer " + Token("server", "sauth");
  const std::vector<std::string> mix = {
      httpload::Request("POST", "/api/v1/policy/isalive"),
      httpload::Request("POST", "/api/v1/policy/tiers/get_details",
                        "{\"id\":\"" + std::to_string(tier_) + "\"}", {{"Authorization", read}}),
      httpload::Request("POST", "/api/v1/policy/tiers/get_list", "", {{"Authorization", read}}),
  };
  std::vector<std::string> reports;
  for (std::uint64_t run : runs_) {
    reports.push_back(
        httpload::Request("POST", kReportPath, Report(run), {{"Authorization", server}}));
  }
  auto next = [&](int c, std::uint64_t i) {
    const std::size_t k = (i + static_cast<std::uint64_t>(c)) % (mix.size() + 1);
    return std::string_view(k < mix.size() ? mix[k] : reports[c]);
  };
  const std::string loadBefore = LoadAverage();
  httpload::Figures warm = httpload::Run(RestPort(), kConnections, kWarmup / kConnections, next);
  ASSERT_TRUE(warm.ok()) << warm.failure;
  const Size afterWarmup = SizeOf(pid_);
  httpload::Figures rest =
      httpload::Run(RestPort(), kConnections, (kRequests - kWarmup) / kConnections, next);
  ASSERT_TRUE(rest.ok()) << rest.failure;
  const Size atEnd = SizeOf(pid_);
  const long peak = StatusField(pid_, "VmHWM");
  // The reports were taken in: the runs' rows carry the last one.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + Table("policy_runhistory") +
                      " WHERE status = 'running' AND lastupdatedtime > starttime",
                  1),
            std::vector<std::string>{std::to_string(kConnections) + "|"});

  const std::uint64_t total = warm.answered + rest.answered;
  // The first requests make what is made once, on first use: the REST
  // core's I/O threads for the connections, the pool's database
  // connections, the Kafka producer with its threads and code.
  const bool met = benchreport::Print(
      stdout, "policy/memory", benchreport::SpeedFromTimes(atEnd.rss, atStart.rss), 1 / kMaxGrowth,
      "resident %ld KiB once serving (anonymous %ld, files %ld, %ld threads), %ld KiB after "
      "%llu requests (%+.1f%%; anonymous %ld, files %ld, %ld threads), %ld KiB after %llu "
      "(%+.1f%%, at most +10%%; anonymous %ld, files %ld, %ld threads), peak %ld KiB; "
      "health, tier details, 100 tiers listed, job reports from %d connections at %.0f "
      "req/s; load %s -> %s",
      atStart.rss, atStart.anon, atStart.files, atStart.threads, afterWarmup.rss,
      static_cast<unsigned long long>(warm.answered), Growth(atStart.rss, afterWarmup.rss),
      afterWarmup.anon, afterWarmup.files, afterWarmup.threads, atEnd.rss,
      static_cast<unsigned long long>(total), Growth(atStart.rss, atEnd.rss), atEnd.anon,
      atEnd.files, atEnd.threads, peak, kConnections, rest.Rate(), loadBefore.c_str(),
      LoadAverage().c_str());
  benchreport::Print(stdout, "policy/memory-after-warmup",
                     benchreport::SpeedFromTimes(atEnd.rss, afterWarmup.rss),
                     benchreport::kNoTarget,
                     "resident %ld KiB after the first %llu requests, %ld KiB after %llu "
                     "(%+.1f%%)",
                     afterWarmup.rss, static_cast<unsigned long long>(warm.answered), atEnd.rss,
                     static_cast<unsigned long long>(total), Growth(afterWarmup.rss, atEnd.rss));
  EXPECT_TRUE(met);
}

}  // namespace

int main(int argc, char** argv) {
  qlog::SetOutputSink([](std::string_view) {});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
