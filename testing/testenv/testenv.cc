/*
 * Parses the KEY=VALUE file into an Env and keeps one process-wide copy of it behind a mutex. Get
 * loads that copy on first use and hands out a pointer to it; a restart runs the script in a child
 * process, waits for it, then reloads the file into the same object. Both paths go through
 * ReloadLocked, where a file that fails Complete counts as no services. FreePort and TempDir do
 * not touch that state.
 */
#include "testing/testenv/testenv.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testenv {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::filesystem::path SourceDir() { return WYR_SOURCE_DIR; }

std::mutex g_mu;
std::unique_ptr<Env> g_env;  // guarded by g_mu
bool g_loaded = false;       // guarded by g_mu

// Re-reads the file into the one Env object so that pointers stay valid.
void ReloadLocked() {
  // Set before the load, so a missing file also counts as read: Get does not try again, only a
  // restart does.
  g_loaded = true;
  std::optional<Env> env = Env::Load(EnvFilePath());
  if (!env || !env->Complete()) {
    // Emptied, not destroyed, because callers may still hold the pointer from Get; its ports then
    // read 0.
    if (g_env) *g_env = Env();
    return;
  }
  if (g_env) {
    *g_env = std::move(*env);
  } else {
    g_env = std::make_unique<Env>(std::move(*env));
  }
}

bool RunTestenv(const char* command) {
  std::string dir;
  {
    // The lock must end with this block: it is taken again after the wait, and std::mutex is not
    // recursive.
    std::lock_guard lock(g_mu);
    if (g_env && g_env->Complete()) dir = g_env->Dir();
  }
  const std::string script = (SourceDir() / "scripts" / "testenv").string();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!dir.empty()) setenv("WYR_TESTENV_DIR", dir.c_str(), 1);
    execl("/bin/bash", "bash", script.c_str(), command, static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  std::lock_guard lock(g_mu);
  ReloadLocked();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Env Env::Parse(std::string_view text) {
  Env env;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so "A=b=c" gives the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // The size check keeps a lone quote from counting as both its opening and its closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    env.values_[std::string(key)] = std::string(value);
  }
  return env;
}

std::optional<Env> Env::Load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

const std::string& Env::Value(std::string_view key) const {
  // Static, so the reference returned for an absent key outlives the call.
  static const std::string kEmpty;
  auto it = values_.find(key);
  return it == values_.end() ? kEmpty : it->second;
}

bool Env::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

int Env::Port(std::string_view key) const {
  const std::string& v = Value(key);
  int port = 0;
  // from_chars stops at the first non-digit: "12ab" yields 12 with end at 'a', which the
  // comparison with the end of the text rejects.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || end != v.data() + v.size() || port <= 0 || port > 65535) {
    return 0;
  }
  return port;
}

bool Env::Complete() const {
  return MariadbPort() != 0 && ZkPlainPort() != 0 && ZkTlsPort() != 0 && ZkStockPlainPort() != 0 &&
         ZkStockTlsPort() != 0 && !KafkaBootstrap().empty() && !TlsCa().empty();
}

std::filesystem::path EnvFilePath() {
  if (const char* f = std::getenv("WYR_TESTENV_FILE"); f != nullptr && *f != '\0') {
    return f;
  }
  return SourceDir() / ".testenv" / "env";
}

const Env* Get() {
  std::lock_guard lock(g_mu);
  if (!g_loaded) ReloadLocked();
  return g_env && g_env->Complete() ? g_env.get() : nullptr;
}

bool RestartMariadb() { return RunTestenv("restart-mariadb"); }
bool RestartZk() { return RunTestenv("restart-zk"); }
bool RestartKafka() { return RunTestenv("restart-kafka"); }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    throw std::system_error(e, std::generic_category(), "bind");
  }
  // The port is free again from here, so another process can take it before the caller binds it.
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wyr-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testenv
