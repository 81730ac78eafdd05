// Prints a bearer token for the service of a local stack (scripts/run):
//
//   mint-token [--dir DIR] [--hours N] ROLE [SUBJECT]
//
// ROLE is readadmin, executeadmin, rootadmin or server; SUBJECT defaults to
// "local-user" ("local-agent" for server). DIR is the service's working
// directory as scripts/run provisions it (default $WYR_RUN_DIR, else the
// current directory); the master key is read from its key files and never
// leaves this process. The token is valid for N hours (default 12).
#include <openssl/crypto.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/qlog/qlog.h"
#include "tools/minttoken/minttoken.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: mint-token [--dir DIR] [--hours N] ROLE [SUBJECT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Only failures: the key reading's debug lines say nothing useful here.
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });

  const char* env_dir = std::getenv("WYR_RUN_DIR");
  std::string dir = env_dir != nullptr && *env_dir != '\0' ? env_dir : ".";
  int hours = 12;
  std::string role, subject;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--dir" || a == "--hours") {
      if (i + 1 >= argc) return Usage();
      std::string_view v = argv[++i];
      if (a == "--dir") {
        dir = v;
        continue;
      }
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), hours);
      if (ec != std::errc() || end != v.data() + v.size() || hours <= 0) return Usage();
      continue;
    }
    if (a.starts_with("-")) return Usage();
    if (positional == 0) {
      role = a;
    } else if (positional == 1) {
      subject = a;
    } else {
      return Usage();
    }
    ++positional;
  }
  if (role.empty()) return Usage();
  if (subject.empty()) subject = role == "server" ? "local-agent" : "local-user";

  auto key = minttoken::ReadMasterKey(dir);
  if (!key.ok()) {
    std::fprintf(stderr, "mint-token: %s\n", key.err()->Error().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  auto token = minttoken::Mint(role, subject, *key, std::chrono::hours(hours));
  OPENSSL_cleanse(key->data(), key->size());
  if (!token.ok()) {
    std::fprintf(stderr, "mint-token: %s\n", token.err()->Error().c_str());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  std::printf("%s\n", token->c_str());
  std::fflush(nullptr);
  // The logger's threads may still run: no static clean-up.
  std::_Exit(0);
}
