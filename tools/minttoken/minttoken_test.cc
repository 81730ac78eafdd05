// The tokens must pass the service's own token check and permission table,
// and the key must come from the run directory's files only.
#include "tools/minttoken/minttoken.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using wyrtest::IsOk;

// Serves both sides: Provision wraps it into the run directory and the token check verifies with
// it, so a minted token passes only if ReadMasterKey recovers exactly these 32 bytes.
const std::string kMaster = "0123456789abcdef0123456789ABCDEF";
std::string_view MasterKeySource() { return kMaster; }

// Hands the token check one Authorization value. The header name is matched exactly, and other
// headers and form values come back empty, so a token can only arrive through that header.
class Request final : public qjwtclient::TokenRequest {
 public:
  explicit Request(std::string auth) : auth_(std::move(auth)) {}
  std::string_view Header(std::string_view name) const override {
    return name == "Authorization" ? std::string_view(auth_) : std::string_view();
  }
  std::string_view FormValue(std::string_view) override { return {}; }

 private:
  std::string auth_;
};

// A run directory as scripts/run leaves it.
void Provision(const fs::path& dir, const wyrcrypt::test::Pair& wrapped_with,
               std::string_view master) {
  fs::create_directories(dir / "keys");
  fs::create_directories(dir / ".creds");
  // The key files hold the Rsa() pair whatever `wrapped_with` is; unwrapping works only when both
  // are the same pair.
  wyrcrypt::test::WriteFile(dir / "keys/eprivatekey.pem", wyrcrypt::test::Rsa().pkcs1_private_pem);
  wyrcrypt::test::WriteFile(dir / "keys/epublickey.pem", wyrcrypt::test::Rsa().pkcs1_public_pem);
  wyrcrypt::test::WriteFile(dir / ".creds/.encQORKey", wyrcrypt::test::Wrap(wrapped_with, master));
}

class MintTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ReadMasterKey changes the crypt paths, which outlive the call, so they are reset before and
    // after a test.
    wyrcrypt::ResetForTest();
    qjwtclient::SetTokenKeySource(&MasterKeySource);
    Provision(dir_.path(), wyrcrypt::test::Rsa(), kMaster);
  }
  void TearDown() override {
    qjwtclient::SetTokenKeySource(nullptr);
    wyrcrypt::ResetForTest();
  }
  testenv::TempDir dir_;
};

TEST_F(MintTokenTest, TokensPassTheServicesCheckForTheirRoleOnly) {
  auto key = minttoken::ReadMasterKey(dir_.path().string());
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(*key, kMaster);

  struct Case {
    const char* role;
    const char* path;
    bool admitted;
  };
  // Each role has one admitted and one refused path, and the path refused to one role is admitted
  // for the next, with server's refused path leading back to readadmin. For example, trigger_job
  // is refused to readadmin but open to executeadmin. A refusal therefore comes from the role, not
  // from an unknown path.
  const Case cases[] = {
      {"readadmin", "/api/v1/policy/runs/get_list", true},
      {"readadmin", "/api/v1/policy/tiers/trigger_job", false},
      {"executeadmin", "/api/v1/policy/tiers/trigger_job", true},
      {"executeadmin", "/api/v1/policy/encrypt/set_encryptconfig", false},
      {"rootadmin", "/api/v1/policy/encrypt/set_encryptconfig", true},
      {"rootadmin", "/api/v1/policy/jobs/agent_update_job_status", false},
      {"server", "/api/v1/policy/jobs/agent_update_job_status", true},
      {"server", "/api/v1/policy/runs/get_list", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.path);
    auto token = minttoken::Mint(c.role, "someone", *key, std::chrono::hours(1));
    ASSERT_THAT(token, IsOk());
    Request req("Bearer " + *token);
    // Must succeed on the refused rows too: there the token is valid and only the permission table
    // says no.
    auto claims = qjwtclient::ValidateReqToken(req);
    ASSERT_THAT(claims, IsOk());
    EXPECT_EQ(claims->at("type").text(), std::string(c.role) == "server" ? "sauth" : "uauth");
    EXPECT_EQ(claims->at("sub").text(), "someone");
    EXPECT_EQ(qjwtclient::ValidateAuthorization(c.path, *claims), c.admitted);
  }
}

TEST_F(MintTokenTest, ExpiredTokensAndOtherKeysAreRefused) {
  // Mint does not check the sign of the duration, so -10 seconds gives a properly signed token
  // whose expiry has already passed.
  auto expired = minttoken::Mint("readadmin", "u", kMaster, std::chrono::seconds(-10));
  ASSERT_THAT(expired, IsOk());
  Request old("Bearer " + *expired);
  EXPECT_FALSE(qjwtclient::ValidateReqToken(old).ok());

  // As long as kMaster, so the refusal is due to the key's content and not its length.
  auto foreign = minttoken::Mint("readadmin", "u", std::string(32, 'x'), std::chrono::hours(1));
  ASSERT_THAT(foreign, IsOk());
  Request other("Bearer " + *foreign);
  EXPECT_FALSE(qjwtclient::ValidateReqToken(other).ok());
}

TEST_F(MintTokenTest, RefusesWhatItCannotSign) {
  EXPECT_THAT(minttoken::Mint("admin", "u", kMaster, std::chrono::hours(1)),
              wyrtest::HasText(HasSubstr("unknown role \"admin\"")));
  // The role is valid here, so the call gets past the role check and fails on the empty key.
  EXPECT_FALSE(minttoken::Mint("readadmin", "u", "", std::chrono::hours(1)).ok());

  struct Case {
    const char* name;
    // Breaks one thing in a freshly provisioned directory; `text` then shows which step of
    // ReadMasterKey stopped.
    std::function<void(const fs::path&)> spoil;
    const char* text;
  };
  const Case cases[] = {
      {"no wrapped key", [](const fs::path& d) { fs::remove(d / ".creds/.encQORKey"); },
       "cannot read"},
      {"empty wrapped key",
       [](const fs::path& d) { wyrcrypt::test::WriteFile(d / ".creds/.encQORKey", ""); },
       "is empty"},
      {"wrapped for another key pair",
       [](const fs::path& d) {
         // The wrapped content is the right master key, but the directory's private key belongs to
         // the other pair, so reading succeeds and unwrapping fails.
         wyrcrypt::test::WriteFile(d / ".creds/.encQORKey",
                                   wyrcrypt::test::Wrap(wyrcrypt::test::OtherRsa(), kMaster));
       },
       "unwrapping"},
      {"no private key", [](const fs::path& d) { fs::remove(d / "keys/eprivatekey.pem"); },
       "unwrapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a reset and its own directory, so neither paths nor damage from one row can
    // decide the next.
    wyrcrypt::ResetForTest();
    testenv::TempDir dir;
    Provision(dir.path(), wyrcrypt::test::Rsa(), kMaster);
    c.spoil(dir.path());
    EXPECT_THAT(minttoken::ReadMasterKey(dir.path().string()), wyrtest::HasText(HasSubstr(c.text)));
  }
}

// The tool prints the token alone on stdout; failures go to stderr with a
// non-zero status and nothing on stdout.
TEST_F(MintTokenTest, ToolPrintsOnlyTheToken) {
  // Runs the tool through the shell and returns its stdout; stderr is dropped, so an empty result
  // means nothing was printed there. `args` is not quoted.
  auto run = [](const std::string& args, int* status) {
    std::string out;
    FILE* p = ::popen((std::string(MINT_TOKEN_BINARY) + " " + args + " 2>/dev/null").c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status, not the exit code; -1 stands for a tool that did not exit
    // normally.
    int st = ::pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  };
  const std::string dir = dir_.path().string();
  int status = -1;
  std::string out = run("--dir " + dir + " server agent-7", &status);
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(out.empty());
  // The first newline must be the last character, which rules out both a second line and a missing
  // line end.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  Request req("Bearer " + out.substr(0, out.size() - 1));
  auto claims = qjwtclient::ValidateReqToken(req);
  ASSERT_THAT(claims, IsOk());
  EXPECT_EQ(claims->at("sub").text(), "agent-7");
  EXPECT_TRUE(qjwtclient::ValidateAuthorization("/api/v1/policy/agents/register", *claims));

  // "nobody" is read as the ROLE. The key is read first and Mint then refuses the role, hence
  // status 2.
  EXPECT_EQ(run("--dir " + dir + " nobody", &status), "");
  EXPECT_EQ(status, 2);
  // The role is good but the key file cannot be read, which ends with status 1 before Mint is
  // called.
  EXPECT_EQ(run("--dir " + dir + "/absent readadmin", &status), "");
  EXPECT_EQ(status, 1);
  // Without a ROLE the tool stops at its usage text, also status 2, before it reads any key.
  EXPECT_EQ(run("--dir " + dir, &status), "");
  EXPECT_EQ(status, 2);
}

}  // namespace
