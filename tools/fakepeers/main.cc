// Runs the peer stand-ins of a local stack until SIGINT or SIGTERM
// (scripts/run starts it beside the service):
//
//   fakepeers --service http://127.0.0.1:8080 --dir RUN_DIR --env FILE
//             [--agent-name NAME] [--report-after-ms N]
//
// The test PKI comes from the local services' env file ($WYR_TESTENV_FILE),
// the master key that signs the agent's tokens from RUN_DIR's key files.
// FILE receives the stand-ins' addresses (KEY=VALUE lines, see standins.h),
// written again once the agent is registered.
#include <openssl/crypto.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shared/qlog/qlog.h"
#include "tools/fakepeers/standins.h"
#include "tools/minttoken/minttoken.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fakepeers --service http://HOST:PORT --dir RUN_DIR --env FILE\n"
               "                 [--agent-name NAME] [--report-after-ms N]\n");
  return 2;
}

std::mutex g_out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::printf("fakepeers: %s\n", line.c_str());
  std::fflush(stdout);
}

bool WriteEnv(const std::string& file, const std::string& text) {
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

std::string Base36(unsigned long v) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

bool ParseInt(std::string_view s, int* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });

  std::string service, dir, env_file;
  fakepeers::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string_view v = argv[++i];
    if (a == "--service") {
      service = v;
    } else if (a == "--dir") {
      dir = v;
    } else if (a == "--env") {
      env_file = v;
    } else if (a == "--agent-name") {
      options.agent_name = v;
    } else if (a == "--report-after-ms") {
      int ms = 0;
      if (!ParseInt(v, &ms) || ms < 0) return Usage();
      options.report_after = std::chrono::milliseconds(ms);
    } else {
      return Usage();
    }
  }
  // http://HOST:PORT, as the service's address is printed and configured.
  constexpr std::string_view kScheme = "http://";
  std::string_view hostport = service;
  if (!hostport.starts_with(kScheme) || dir.empty() || env_file.empty()) return Usage();
  hostport.remove_prefix(kScheme.size());
  if (!hostport.empty() && hostport.back() == '/') hostport.remove_suffix(1);
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos ||
      !ParseInt(hostport.substr(colon + 1), &options.service_port)) {
    return Usage();
  }
  options.service_host = hostport.substr(0, colon);
  if (options.service_host.size() > 2 && options.service_host.front() == '[') {
    options.service_host = options.service_host.substr(1, options.service_host.size() - 2);
  }

  auto key = minttoken::ReadMasterKey(dir);
  if (!key.ok()) {
    std::fprintf(stderr, "fakepeers: %s\n", key.err()->Error().c_str());
    return 1;
  }
  options.master_key = std::move(*key);
  // Short (the service keeps volume names of up to 16 characters, a tier's
  // secondary volume with its suffix too) and new on every start.
  options.volume_prefix = "v" + Base36(static_cast<unsigned long>(std::time(nullptr)));
  options.log = Say;

  // The signals wait in this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int status = 0;
  try {
    fakepeers::StandIns peers(options);
    if (!WriteEnv(env_file, peers.EnvText())) {
      std::fprintf(stderr, "fakepeers: cannot write %s\n", env_file.c_str());
      return 1;
    }
    Say("listening (" + env_file + "):\n" + peers.EnvText());
    std::jthread marker([&](std::stop_token st) {
      while (!st.stop_requested()) {
        if (peers.WaitRegistered(std::chrono::milliseconds(200))) {
          if (!WriteEnv(env_file, peers.EnvText())) Say("cannot write " + env_file);
          return;
        }
      }
    });
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Say("stopping");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fakepeers: %s\n", e.what());
    status = 1;
  }
  OPENSSL_cleanse(options.master_key.data(), options.master_key.size());
  std::fflush(nullptr);
  std::_Exit(status);
}
