/*
 * Checks the parser, the port limits and the completeness rule on literal texts, then loading from
 * disk, the path override and the two helpers. No test here calls Get or a restart, so the local
 * services need not run.
 */
#include "testing/testenv/testenv.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace testenv {
namespace {

TEST(EnvParse, Lines) {
  // The last line has no line break, which covers the end of the text as a terminator.
  const Env env = Env::Parse(
      "# comment\n"
      "\n"
      "WYR_MARIADB_PORT=3306\n"
      "  WYR_MARIADB_USER = qortest \r\n"
      "WYR_TLS_CA=\"/tmp/a b/ca.pem\"\n"
      "WYR_ZK_DIGEST_PASS=a=b==\n"
      "no equals sign\n"
      "=orphan\n"
      "WYR_EMPTY=\n"
      "WYR_MARIADB_PORT=3307");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"WYR_MARIADB_PORT", "3307"},  // the last line of a key wins
      {"WYR_MARIADB_USER", "qortest"}, {"WYR_TLS_CA", "/tmp/a b/ca.pem"},
      {"WYR_ZK_DIGEST_PASS", "a=b=="}, {"WYR_EMPTY", ""},
      {"no equals sign", ""},          {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(env.Value(c.key), c.want) << c.key;
  // Value gives "" for an empty and for an absent key alike; Has tells them apart.
  EXPECT_TRUE(env.Has("WYR_EMPTY"));
  EXPECT_FALSE(env.Has("WYR_ABSENT"));
}

TEST(EnvParse, Ports) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"1", 1},  {"65535", 65535}, {"0", 0}, {"65536", 0},
      {"-5", 0}, {"12ab", 0},      {"", 0},  {" 80", 80},
  };
  // " 80" passes because Parse trims the value; Port itself accepts no leading space.
  for (const Case& c : cases) {
    const Env env = Env::Parse(std::string("P=") + c.text);
    EXPECT_EQ(env.Port("P"), c.want) << "'" << c.text << "'";
  }
}

TEST(EnvParse, CompleteNeedsEveryServer) {
  const std::string full =
      "WYR_TLS_CA=/ca\nWYR_MARIADB_PORT=1\nWYR_ZK_PLAIN_PORT=2\n"
      "WYR_ZK_TLS_PORT=3\nWYR_ZK_STOCK_PLAIN_PORT=5\nWYR_ZK_STOCK_TLS_PORT=6\n"
      "WYR_KAFKA_BOOTSTRAP=127.0.0.1:4\n";
  EXPECT_TRUE(Env::Parse(full).Complete());
  for (const char* drop :
       {"WYR_TLS_CA", "WYR_MARIADB_PORT", "WYR_ZK_PLAIN_PORT", "WYR_ZK_TLS_PORT",
        "WYR_ZK_STOCK_PLAIN_PORT", "WYR_ZK_STOCK_TLS_PORT", "WYR_KAFKA_BOOTSTRAP"}) {
    // Appending "KEY=" overrides the earlier line, as the last one wins: a port then reads 0 and a
    // text is empty, so either makes Complete false.
    EXPECT_FALSE(Env::Parse(full + drop + "=\n").Complete()) << drop;
  }
}

TEST(EnvFile, LoadAndPath) {
  TempDir dir;
  const auto file = dir.path() / "env";
  // The directory is fresh, so the file does not exist yet.
  EXPECT_FALSE(Env::Load(file).has_value());
  std::ofstream(file) << "WYR_ZK_TLS_PORT=2281\n";
  std::optional<Env> env = Env::Load(file);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->ZkTlsPort(), 2281);

  const char* old = std::getenv("WYR_TESTENV_FILE");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("WYR_TESTENV_FILE", file.c_str(), 1);
  EXPECT_EQ(EnvFilePath(), file);
  if (old) {
    setenv("WYR_TESTENV_FILE", saved.c_str(), 1);
  } else {
    unsetenv("WYR_TESTENV_FILE");
  }
}

TEST(Helpers, FreePortCanBeBound) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Works only because FreePort closed its own socket; a port still bound there would fail with
  // EADDRINUSE.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(Helpers, TempDirIsRemovedWithContents) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    // Kept outside the block, since the path is needed after the TempDir is gone.
    kept = a.path();
    std::filesystem::create_directories(kept / "sub");
    std::ofstream(kept / "sub" / "f") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace testenv
