// The resident size of the real policy binary on the local services (its
// store tree, database and keys as the process tests give them, the local
// Kafka mock as its brokers, log level info) over 100,000 requests from 8
// keep-alive connections, in two runs of the binary: a mix of the health
// probe, a tier's details with a readadmin token, the list of 100 tiers and
// agents' job reports with a server token; then agents' job reports alone,
// each of which stores its run's row and publishes the run's event.
//
// What the service makes once, on first use, comes with the first requests:
// the pool's database connections, the REST core's I/O threads and their
// stacks, the Kafka producer with its threads and buffers, and the
// allocator's arenas grown to what these requests hold at once. A leak
// shows as growth after them, so each run's target is the growth from the
// end of the first 10,000 requests to the end: at most 2% (speed the size
// after the warm-up over the size at the end, target 1/1.02;
// "policy/memory", "policy/memory-reports"). Measured every few thousand
// requests up to 400,000, the size still rose by about 300 KiB between the
// 1,000th and the 2,000th request, then by 20-50 KiB per doubling of the
// count, as a high-water mark does (a leak grows with the count itself).
// The growth from the service serving to the end of the warm-up is printed
// for the record with what makes it up ("policy/memory-first-use",
// "policy/memory-reports-first-use").
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/policy/testing.h"
#include "shared/qlog/qlog.h"
#include "testing/benchreport/benchreport.h"
#include "testing/httpload/httpload.h"
#include "testing/wyrtest/wyrtest.h"

namespace {

namespace fs = std::filesystem;

constexpr int kConnections = 8;
constexpr int kTiers = 100;
constexpr std::uint64_t kRequests = 100000;
constexpr std::uint64_t kWarmup = 10000;
constexpr double kMaxGrowth = 1.02;
constexpr char kReportPath[] = "/api/v1/policy/jobs/agent_update_job_status";
constexpr char kEvents[] = "ReportingEvents";

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A "Name: <number> kB" field of a /proc file (status, smaps_rollup).
long ProcField(const fs::path& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// What the process holds at one moment, read from /proc; sizes in KiB.
struct Snapshot {
  long rss = 0, pss = 0, peak = 0;  // VmRSS, Pss, VmHWM
  long heap = 0;                    // the allocator's arenas
  long stacks = 0;                  // the threads' stacks
  long other_anon = 0;              // large blocks, the libraries' own mappings
  long files = 0;                   // mapped files: code, data, tables
  std::map<std::string, long> by_file;
  std::map<std::string, int> threads;  // per thread name, trailing digits dropped
  int thread_count = 0;
  long db_connections = -1;  // -1: not known

  bool Producer() const { return threads.count("rdk:main") > 0; }
};

// Each thread's name, and its stack pointer where the thread waits in the
// kernel (the last but one field of its syscall file).
void ReadThreads(pid_t pid, Snapshot& s, std::vector<std::uint64_t>& sps) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) != 0 ||
                             name.back() == '-' || name.back() == '#')) {
      name.pop_back();
    }
    ++s.threads[name];
    ++s.thread_count;
    std::ifstream in(task.path() / "syscall");
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() >= 3 && words[0] != "running") {
      sps.push_back(std::stoull(words[words.size() - 2], nullptr, 16));
    }
  }
}

// Sorts each mapping of /proc/<pid>/smaps by what it holds. A thread's
// stack is the anonymous mapping its stack pointer is in (a thread running
// at the moment counts as other anonymous memory). glibc puts each arena
// but the main one ("[heap]") at the start of an address range aligned to
// its 64 MiB arena size.
void ReadMappings(pid_t pid, const std::vector<std::uint64_t>& sps, Snapshot& s) {
  constexpr std::uint64_t kArenaSize = 64 << 20;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::uint64_t start = 0, end = 0;
  std::string perms, path;
  long* into = nullptr;
  while (std::getline(in, line)) {
    const std::size_t dash = line.find('-');
    const std::size_t blank = line.find(' ');
    if (dash != std::string::npos && blank != std::string::npos && dash < blank &&
        line.find(':') > blank) {
      start = std::stoull(line.substr(0, dash), nullptr, 16);
      end = std::stoull(line.substr(dash + 1, blank - dash - 1), nullptr, 16);
      std::istringstream fields(line.substr(blank + 1));
      std::string offset, dev, inode;
      fields >> perms >> offset >> dev >> inode;
      path.clear();  // an anonymous mapping has none
      std::getline(fields >> std::ws, path);
      const bool has_sp = std::any_of(sps.begin(), sps.end(),
                                      [&](std::uint64_t sp) { return sp >= start && sp < end; });
      if (path == "[heap]") {
        into = &s.heap;
      } else if (path == "[stack]" || (path.empty() && has_sp)) {
        into = &s.stacks;
      } else if (path.empty() && perms == "rw-p" && start % kArenaSize == 0) {
        into = &s.heap;
      } else if (path.empty() || path[0] == '[') {
        into = &s.other_anon;
      } else {
        into = &s.files;
      }
      continue;
    }
    if (into != nullptr && line.rfind("Rss:", 0) == 0) {
      const long kib = std::stol(line.substr(4));
      *into += kib;
      if (into == &s.files) {
        std::string name = fs::path(path.substr(0, path.find(" (deleted)"))).filename();
        s.by_file[name] += kib;
      }
    }
  }
}

// The names whose counts differ by `at_least` or more, largest change
// first: "name +n" each, at most `most` of them.
template <class T>
std::string Changes(const std::map<std::string, T>& from, const std::map<std::string, T>& to,
                    T at_least, std::size_t most) {
  std::set<std::string> names;
  for (const auto& [n, v] : from) names.insert(n);
  for (const auto& [n, v] : to) names.insert(n);
  std::vector<std::pair<T, std::string>> moved;
  for (const std::string& n : names) {
    const T a = from.count(n) ? from.at(n) : 0;
    const T b = to.count(n) ? to.at(n) : 0;
    if (b - a >= at_least || a - b >= at_least) moved.emplace_back(b - a, n);
  }
  std::sort(moved.begin(), moved.end(),
            [](const auto& x, const auto& y) { return std::abs(x.first) > std::abs(y.first); });
  std::string out;
  for (std::size_t i = 0; i < moved.size() && i < most; ++i) {
    if (!out.empty()) out += ", ";
    out += moved[i].second + " " + (moved[i].first > 0 ? "+" : "") + std::to_string(moved[i].first);
  }
  return out.empty() ? "none" : out;
}

double Growth(long from, long to) { return from > 0 ? 100.0 * (to - from) / from : 0; }

// What grew from `a` to `b`, for the figures' text.
std::string Breakdown(const Snapshot& a, const Snapshot& b) {
  char text[700];
  std::snprintf(text, sizeof text,
                "heap %+ld, thread stacks %+ld (%d -> %d threads; %s), other anonymous %+ld, "
                "files %+ld (%s); PSS %ld -> %ld KiB; database connections %ld -> %ld; Kafka "
                "producer %s -> %s",
                b.heap - a.heap, b.stacks - a.stacks, a.thread_count, b.thread_count,
                Changes(a.threads, b.threads, 1, 4).c_str(), b.other_anon - a.other_anon,
                b.files - a.files, Changes(a.by_file, b.by_file, 64L, 3).c_str(), a.pss, b.pss,
                a.db_connections, b.db_connections, a.Producer() ? "yes" : "no",
                b.Producer() ? "yes" : "no");
  return text;
}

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
    ASSERT_THAT(agent, wyrtest::IsOk());
    auto account = wyrsql::AddToCloudAccount(
        db, {"bench", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_THAT(account, wyrtest::IsOk());
    auto pol = wyrsql::AddToPoliciesJournalTx(db, nullptr, {0, "bench", "d", 1, "{}", 0, 1});
    ASSERT_THAT(pol, wyrtest::IsOk());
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

  // One job report per run, a run per connection.
  std::vector<std::string> Reports() const {
    const std::string server = "Bearer " + Token("server", "sauth");
    std::vector<std::string> out;
    for (std::uint64_t run : runs_) {
      out.push_back(
          httpload::Request("POST", kReportPath, Report(run), {{"Authorization", server}}));
    }
    return out;
  }

  // After a second in which what the last requests started (a message
  // in flight, a connection going back to the pool) ends.
  Snapshot Measure() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Snapshot s;
    const fs::path proc = "/proc/" + std::to_string(pid_);
    s.rss = ProcField(proc / "status", "VmRSS");
    s.peak = ProcField(proc / "status", "VmHWM");
    s.pss = ProcField(proc / "smaps_rollup", "Pss");
    std::vector<std::uint64_t> sps;
    ReadThreads(pid_, s, sps);
    ReadMappings(pid_, sps, s);
    // The binary's connections are those on its database; the fixture's
    // own has none selected.
    auto rows = admin_db_.Query(
        "SELECT CAST(COUNT(*) AS CHAR) FROM information_schema.PROCESSLIST WHERE DB = ?", db_name_);
    if (rows.ok() && rows->Next()) {
      std::string n;
      if (rows->Scan(&n) == nullptr) s.db_connections = std::stol(n);
    }
    return s;
  }

  struct Figures {
    Snapshot serving, warm, end;
    double rate = 0;  // requests per second after the warm-up
    std::uint64_t warm_answered = 0, answered = 0;
    std::string load_before, load_after;
  };

  // Starts the binary, then sends kWarmup and the rest of kRequests
  // requests of `next`, measuring before, between and after.
  void Drive(const httpload::Next& next, Figures& f) {
    Start();
    ASSERT_TRUE(WaitServing()) << Output();
    f.serving = Measure();
    f.load_before = LoadAverage();
    httpload::Figures warm = httpload::Run(RestPort(), kConnections, kWarmup / kConnections, next);
    ASSERT_TRUE(warm.ok()) << warm.failure;
    f.warm = Measure();
    httpload::Figures rest =
        httpload::Run(RestPort(), kConnections, (kRequests - kWarmup) / kConnections, next);
    ASSERT_TRUE(rest.ok()) << rest.failure;
    f.end = Measure();
    f.load_after = LoadAverage();
    f.rate = rest.Rate();
    f.warm_answered = warm.answered;
    f.answered = warm.answered + rest.answered;
    // Every report was taken in: the runs' rows carry a later one.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + Table("policy_runhistory") +
                        " WHERE status = 'running' AND lastupdatedtime > starttime",
                    1),
              std::vector<std::string>{std::to_string(kConnections) + "|"});
  }

  // The target line and the first-use line of one run; true when the
  // target is met.
  static bool Print(const char* name, const char* what, const Figures& f) {
    const Snapshot &s = f.serving, &w = f.warm, &e = f.end;
    const bool met = benchreport::Print(
        stdout, name, benchreport::SpeedFromTimes(e.rss, w.rss), 1 / kMaxGrowth,
        "resident %ld KiB after the first %llu requests, %ld KiB after %llu (%+.2f%%, at most "
        "+2%%; %s), peak %ld KiB; %s from %d connections at %.0f req/s; load %s -> %s",
        w.rss, static_cast<unsigned long long>(f.warm_answered), e.rss,
        static_cast<unsigned long long>(f.answered), Growth(w.rss, e.rss), Breakdown(w, e).c_str(),
        e.peak, what, kConnections, f.rate, f.load_before.c_str(), f.load_after.c_str());
    benchreport::Print(stdout, (std::string(name) + "-first-use").c_str(),
                       benchreport::SpeedFromTimes(w.rss, s.rss), benchreport::kNoTarget,
                       "resident %ld KiB once serving, %ld KiB after the first %llu requests "
                       "(%+.1f%%, %+ld KiB: %s)",
                       s.rss, w.rss, static_cast<unsigned long long>(f.warm_answered),
                       Growth(s.rss, w.rss), w.rss - s.rss, Breakdown(s, w).c_str());
    return met;
  }

  std::uint32_t tier_ = 0;
  std::vector<std::uint64_t> runs_;
};

TEST_F(MemoryBench, ResidentSizeOverAMixOfRequests) {
  UseKafka();
  if (IsSkipped()) return;
  AdminPut(Cfg("/loglevel"), "info");
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string read = "Bearer " + Token("readadmin");
  const std::vector<std::string> mix = {
      httpload::Request("POST", "/api/v1/policy/isalive"),
      httpload::Request("POST", "/api/v1/policy/tiers/get_details",
                        "{\"id\":\"" + std::to_string(tier_) + "\"}", {{"Authorization", read}}),
      httpload::Request("POST", "/api/v1/policy/tiers/get_list", "", {{"Authorization", read}}),
  };
  const std::vector<std::string> reports = Reports();
  auto next = [&](int c, std::uint64_t i) {
    const std::size_t k = (i + static_cast<std::uint64_t>(c)) % (mix.size() + 1);
    return std::string_view(k < mix.size() ? mix[k] : reports[c]);
  };
  Figures f;
  ASSERT_NO_FATAL_FAILURE(Drive(next, f));
  EXPECT_TRUE(Print("policy/memory", "health, tier details, 100 tiers listed, job reports", f));
}

TEST_F(MemoryBench, ResidentSizeOverJobReports) {
  UseKafka();
  if (IsSkipped()) return;
  AdminPut(Cfg("/loglevel"), "info");
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::vector<std::string> reports = Reports();
  auto next = [&](int c, std::uint64_t) { return std::string_view(reports[c]); };
  const std::int64_t events = policymain::test::EndOffset(KafkaBootstrap(), kEvents);
  Figures f;
  ASSERT_NO_FATAL_FAILURE(Drive(next, f));
  // Each report was published (others may publish on the shared cluster too).
  EXPECT_GE(policymain::test::EndOffset(KafkaBootstrap(), kEvents) - events,
            static_cast<std::int64_t>(f.answered));
  EXPECT_TRUE(Print("policy/memory-reports", "job reports stored and published", f));
}

}  // namespace

int main(int argc, char** argv) {
  qlog::SetOutputSink([](std::string_view) {});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
