// Runs the real policy binary: stop signals, exit statuses and the two
// listeners' failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket on a free port of all interfaces.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd, port;
};

int FreePort() { return Listener().port; }

// Sends a GET to loopback and returns the status line, "" when refused.
std::string StatusLine(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("policy_process_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "certs");
    std::ofstream(dir_ / "certs" / "epublickey.pem") << "-----BEGIN PUBLIC KEY-----\n";
    env_ = {{"WYR_REST_PORT", std::to_string(FreePort())},
            {"WYR_PPROF_PORT", std::to_string(FreePort())},
            {"WYR_CERTS_DIR", (dir_ / "certs").string()},
            {"WYR_LOG_LEVEL", "debug"}};
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  int RestPort() { return std::stoi(env_["WYR_REST_PORT"]); }
  int PprofPort() { return std::stoi(env_["WYR_PPROF_PORT"]); }

  void Start() {
    std::string out = (dir_ / "out.txt").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
      ::unsetenv("QOR_NOHTTPS");
      ::execl(POLICY_BINARY, POLICY_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Exit status, or -1 when the process is still running after `wait`.
  int Wait(std::chrono::milliseconds wait = 20s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  bool WaitServing(int port) {
    for (int i = 0; i < 1000; ++i) {
      if (!StatusLine(port, "/").empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Output() {
    std::ifstream in(dir_ / "out.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST_F(Binary, StopSignalRunsStopSequenceOnceAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SetUp();
    Start();
    ASSERT_TRUE(WaitServing(RestPort()));
    EXPECT_EQ(StatusLine(RestPort(), "/api/v1/anything"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusLine(PprofPort(), "/debug/pprof/"), "HTTP/1.1 200 OK");
    ::kill(pid_, sig);
    ::kill(pid_, sig);  // a second signal changes nothing
    EXPECT_EQ(Wait(), 0);
    std::string out = Output();
    EXPECT_EQ(Count(out, "msg=\"[Received SIGINT..]\""), 1u) << out;
    EXPECT_EQ(Count(out, "msg=\"[Corvanthia Policy Service going down...]\""), 1u) << out;
    size_t reg = out.find("msg=\"[Registered signal handlers (Interrupt only for now)..]\"");
    size_t action = out.find("msg=\"[Corvanthia Policy Service in action...]\"");
    size_t received = out.find("Received SIGINT..");
    size_t down = out.find("Corvanthia Policy Service going down...");
    size_t pprof_end = out.find("level=\"info\" msg=\"[http: Server closed]\"");
    EXPECT_LT(reg, action) << out;
    EXPECT_LT(action, received) << out;
    EXPECT_LT(received, down) << out;
    EXPECT_LT(down, pprof_end) << out;
    EXPECT_NE(pprof_end, std::string::npos) << out;
    TearDown();
  }
}

TEST_F(Binary, MissingPublicKeyEndsStartUp) {
  fs::remove(dir_ / "certs" / "epublickey.pem");
  Start();
  EXPECT_EQ(Wait(), 1);
  std::string out = Output();
  EXPECT_NE(out.find("level=\"fatal\" msg=\"Failed to initialize the verify keys\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("NewHTTPRest"), std::string::npos) << out;
}

TEST_F(Binary, FailedStartUpAtPanicStillExitsOne) {
  fs::remove(dir_ / "certs" / "epublickey.pem");
  env_["WYR_LOG_LEVEL"] = "PANIC";
  Start();
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Output(), "");
}

TEST_F(Binary, RestPortTakenEndsWithStatusOne) {
  Listener taken;
  env_["WYR_REST_PORT"] = std::to_string(taken.port);
  Start();
  EXPECT_EQ(Wait(), 1);
  std::string out = Output();
  EXPECT_NE(out.find("level=\"fatal\" msg=\"Error starting web server, err: listen tcp :" +
                     std::to_string(taken.port) + ": bind: Address already in use\""),
            std::string::npos)
      << out;
}

TEST_F(Binary, ProfilingPortTakenIsOnlyLogged) {
  Listener taken;
  env_["WYR_PPROF_PORT"] = std::to_string(taken.port);
  Start();
  ASSERT_TRUE(WaitServing(RestPort()));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  std::string out = Output();
  EXPECT_NE(out.find("level=\"info\" msg=\"[listen tcp :" + std::to_string(taken.port) +
                     ": bind: Address already in use]\""),
            std::string::npos)
      << out;
}

}  // namespace
