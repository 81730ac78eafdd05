// What a newcomer does by hand: the real binary with the stand-ins beside
// it, scripts/try-commands' output run exactly as printed, and the run it
// triggers ending "completed" in the tier's run history.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "microservices/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/wyrrec/wyrrec.h"
#include "testing/wyrtest/wyrtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Value(const std::string& env, const std::string& key) {
  std::smatch m;
  if (std::regex_search(env, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2];
  return "";
}

// What the test reads of the run history's answer.
struct RunRow {
  std::string ID, JobID, Status;
  WYR_RECORD(RunRow, WYR_KEY(ID, "id"), WYR_KEY(JobID, "jobId"), WYR_KEY(Status, "status"));
};
struct RunsPage {
  std::vector<RunRow> Runs;
  WYR_RECORD(RunsPage, WYR_KEY(Runs, "runs"));
};

// Runs `command` under /bin/sh: its exit status and its output (both streams).
int Shell(const std::string& command, std::string* out) {
  out->clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class TryCommandsTest : public policymain::test::Binary {
 protected:
  void SetUp() override {
    Binary::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseKafka();
  }
  void TearDown() override {
    if (peers_ > 0) {
      ::kill(peers_, SIGTERM);
      ::waitpid(peers_, nullptr, 0);
    }
    Binary::TearDown();
  }

  fs::path Dir() const { return dir_->path(); }
  fs::path PeersEnv() const { return Dir() / "peers.env"; }

  // The stand-ins as scripts/run starts them, for the binary's REST port,
  // with short report delays; their env file's text once it is written.
  std::string StartPeers() {
    const std::string log = (Dir() / "fakepeers.log").string();
    peers_ = ::fork();
    if (peers_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string service = "http://127.0.0.1:" + std::to_string(RestPort());
      ::execl(FAKEPEERS_BINARY, FAKEPEERS_BINARY, "--service", service.c_str(), "--dir",
              Dir().c_str(), "--env", PeersEnv().c_str(), "--report-after-ms", "200",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return WaitForEnv("WYR_AGENT_HOST=", 10s);
  }
  // The env file once it holds `text`; "" on time-out.
  std::string WaitForEnv(const std::string& text, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      std::string env = ReadFile(PeersEnv());
      if (env.find(text) != std::string::npos) return env;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no " << text << " in " << PeersEnv() << "; stand-ins' log:\n"
                  << ReadFile(Dir() / "fakepeers.log");
    return "";
  }

  pid_t peers_ = -1;
};

TEST_F(TryCommandsTest, PrintedCommandsEndInACompletedRun) {
  const std::string env = StartPeers();
  ASSERT_FALSE(env.empty());
  UsePeers(Value(env, "WYR_DATA_URL"), Value(env, "WYR_METADATA_URL"));
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
  ASSERT_FALSE(WaitForEnv("WYR_AGENT_REGISTERED=yes\n", 30s).empty()) << Output();

  std::string commands;
  ASSERT_EQ(Shell("WYR_BUILD_DIR=" BUILD_DIR " WYR_RUN_DIR=" + Dir().string() + " WYR_REST_PORT=" +
                      std::to_string(RestPort()) + " " SOURCE_DIR "/scripts/try-commands",
                  &commands),
            0)
      << commands;
  // The commands as printed, then their run-history read again until the
  // stand-in agent's reports are in.
  std::ofstream(Dir() / "try.sh")
      << commands
      << "\nfor _ in $(seq 1 300); do\n"
         "  out=$(runs)\n"
         "  case $out in *'\"status\": \"completed\"'*) echo \"FINAL $out\"; exit 0;; esac\n"
         "  sleep 0.2\n"
         "done\n"
         "echo \"NOT COMPLETED $out\"; exit 1\n";
  std::string out;
  ASSERT_EQ(Shell("bash -eo pipefail " + (Dir() / "try.sh").string(), &out), 0)
      << out << "\nservice:\n"
      << Output() << "\nstand-ins:\n"
      << ReadFile(Dir() / "fakepeers.log");

  // The trigger's answer names the run; the history shows it completed.
  std::smatch tier, run;
  ASSERT_TRUE(std::regex_search(out, tier, std::regex("\ntier ([0-9]+)\n"))) << out;
  ASSERT_TRUE(
      std::regex_search(out, run, std::regex(R"re(\{"id":"([0-9]+)","status":"running"\})re")))
      << out;
  RunsPage page;
  const std::size_t final_at = out.find("FINAL ");
  ASSERT_NE(final_at, std::string::npos) << out;
  ASSERT_THAT(jsoncodec::Decode(out.substr(final_at + 6), page), wyrtest::IsOk()) << out;
  auto it = std::find_if(page.Runs.begin(), page.Runs.end(),
                         [&](const RunRow& r) { return r.ID == run[1].str(); });
  ASSERT_NE(it, page.Runs.end()) << out;
  EXPECT_EQ(it->JobID, tier[1].str());
  EXPECT_EQ(it->Status, "completed");
  // Both reports of the stand-in agent were taken.
  const std::string log = ReadFile(Dir() / "fakepeers.log");
  for (const char* status : {"running", "completed"}) {
    EXPECT_NE(log.find("reported run " + run[1].str() + " of tier " + tier[1].str() + " \"" +
                       status + "\": 200"),
              std::string::npos)
        << log;
  }
}

}  // namespace
