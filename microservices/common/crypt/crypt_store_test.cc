// Where the master key comes from, secrets in named parameters and the
// database settings, against the local ZooKeeper over TLS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/dbcreds.h"
#include "microservices/common/crypt/internal/keys.h"
#include "microservices/common/crypt/testing.h"
#include "shared/qzk/params.h"
#include "shared/qzk/qzk.h"
#include "shared/qzk/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrcrypt {
namespace {

using ::testing::StartsWith;
using wyrtest::HasText;
using wyrtest::IsOk;

namespace fs = std::filesystem;
using test::Rsa;
using test::WriteFile;
using wyrtest::LogCapture;

// nullopt removes the variable, while an empty string sets it to empty. The tests need both, since
// an unset and an empty UUID are separate cases.
void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Gives each test a clean start: no loaded keys, a temporary key directory, a wrapped-key path
// with no file behind it, and none of the variables that steer key and database lookup.
class CryptStoreTest : public qzk::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before the fixture goes on.
    if (IsSkipped()) return;
    ResetForTest();
    keys_ = dir_->path() / "keys";
    WriteFile(keys_ / "eprivatekey.pem", Rsa().pkcs1_private_pem);
    UsePaths(dir_->path() / "no-file");
    for (const char* v : {"UUID", "DB_URI", "DB_USER", "DB_PASS"}) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"UUID", "DB_URI", "DB_USER", "DB_PASS"}) ::unsetenv(v);
    // The key state lives as long as the process, so without this reset a loaded master key would
    // carry over and make the next InitQORKeys succeed without reading.
    ResetForTest();
    StoreTest::TearDown();
  }
  // With a single key directory KeyDir() returns it unprobed, so the installation's own
  // directories never come into play.
  void UsePaths(const fs::path& wrapped_key_file) {
    SetPaths({{keys_.string()}, wrapped_key_file.string()});
  }
  // Points ZK_URI at a local port picked as free, so that no store should answer there.
  void Unreachable() {
    ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(testenv::FreePort())).c_str(), 1);
  }
  // Version -1 matches any node version. The result is dropped because the node may already be
  // absent, which is just the state wanted.
  void AdminDelete(const std::string& path) { (void)Admin().Delete(path, -1); }

  fs::path keys_;
  // Gathers log lines for the whole test. Tests call Clear() before a step whose lines they count,
  // so earlier output does not add to the total.
  LogCapture log_;
};

// ---- master key sources ----

enum class Node { kAbsent, kEmpty, kKey, kJunk };
// kShortKey wraps a 20-byte key, a length that AES does not take.
enum class Param { kAbsent, kEmpty, kKey, kShortKey };
// kUnreadable puts a directory at the file's path, so the path exists but cannot be read as a
// file.
enum class File { kAbsent, kKey, kUnreadable };

// Each source holds a key with its own letter and length (32 N, 24 P, 16 F, 20 S), so comparing
// masterKey() shows which source was used.
TEST_F(CryptStoreTest, MasterKeySourceOrder) {
  const std::string node_key(32, 'N');
  const std::string param_key(24, 'P');
  const std::string file_key(16, 'F');
  const std::string short_key(20, 'S');
  // The two failure texts differ: this one is for a server node that does not exist, the next for
  // an empty store value with no usable file behind it.
  const std::string node_missing =
      "ErrInternalError: Failed to get the qorKey, "
      "Failed to get qorKey from zookeeper.";
  const std::string none =
      "ErrInternalError: Failed to get the qorKey, "
      "ErrConfigNotFound: Failed to get qorKey from Zookeeper/file";
  const std::string reading_file = "Failed to get qorKey from zookeeper, reading from file";
  struct Case {
    const char* uuid;  // nullptr: unset
    Node node;
    Param param;
    File file;
    std::string key;    // expected master key, "" when it fails
    std::string error;  // expected error text (prefix), "" on success
    std::string log;    // a log line that must be there
  };
  // With a UUID, only the server's node counts: if absent the load fails, if empty the file is
  // read, and the parameter is passed over either way, as srv-3 shows by ending with the file key.
  // Without a UUID, or with an empty one, the parameter is used, and an absent or empty one leads
  // to the file. Junk in the node is an error, not a reason to try the file.
  const Case cases[] = {
      {"srv-1", Node::kKey, Param::kKey, File::kKey, node_key, "", ""},
      {"srv-2", Node::kAbsent, Param::kKey, File::kKey, "", node_missing,
       "Failed to get qorKey from zookeeper:<nil>"},
      {"srv-3", Node::kEmpty, Param::kKey, File::kKey, file_key, "", reading_file},
      {"srv-4", Node::kEmpty, Param::kKey, File::kAbsent, "", none, reading_file},
      {"srv-5", Node::kEmpty, Param::kKey, File::kUnreadable, "", none, reading_file},
      {"srv-6", Node::kJunk, Param::kKey, File::kKey, "",
       "ErrInternalError: Failed to get the qorKey, ErrInternalError: Failed to decrypt qorKey",
       "[ErrInternalError: Failed to decrypt qorKey"},
      {nullptr, Node::kKey, Param::kKey, File::kKey, param_key, "", ""},
      {"", Node::kKey, Param::kKey, File::kKey, param_key, "", ""},
      {nullptr, Node::kKey, Param::kAbsent, File::kKey, file_key, "", reading_file},
      {nullptr, Node::kKey, Param::kEmpty, File::kKey, file_key, "", reading_file},
      {nullptr, Node::kKey, Param::kEmpty, File::kAbsent, "", none, reading_file},
      {nullptr, Node::kKey, Param::kEmpty, File::kUnreadable, "", none, reading_file},
      // A key AES does not take still loads; sealing fails later.
      {nullptr, Node::kAbsent, Param::kShortKey, File::kAbsent, short_key, "", ""},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(row));
    // Without the reset, the key loaded by an earlier row would satisfy every later one.
    ResetForTest();
    log_.Clear();
    // Each row has its own directory, so a file written for one row cannot serve another. The
    // index is raised only after use, which keeps the directory name equal to the trace above.
    const fs::path file = dir_->path() / ("row" + std::to_string(row++)) / ".creds/.encQORKey";
    UsePaths(file);
    SetEnv("UUID", c.uuid ? std::optional<std::string>(c.uuid) : std::nullopt);

    // Rows without a UUID still store a valid key, under "srv-x". They expect the parameter or
    // file key, which shows that the node is not consulted.
    const std::string node_path =
        Cfg("/duvidedor/serverkey/") + (c.uuid && *c.uuid ? c.uuid : "srv-x");
    switch (c.node) {
      case Node::kAbsent:
        AdminDelete(node_path);
        break;
      case Node::kEmpty:
        AdminPut(node_path, "");
        break;
      case Node::kKey:
        AdminPut(node_path, test::Wrap(Rsa(), node_key));
        break;
      case Node::kJunk:
        // These bytes were not produced by Wrap, so the value is found but the private-key
        // decryption fails.
        AdminPut(node_path, std::string(256, 'j'));
        break;
    }
    switch (c.param) {
      case Param::kAbsent:
        AdminDelete(Cfg("/qorkey"));
        break;
      case Param::kEmpty:
        AdminPut(Cfg("/qorkey"), "");
        break;
      case Param::kKey:
        AdminPut(Cfg("/qorkey"), test::Wrap(Rsa(), param_key));
        break;
      case Param::kShortKey:
        AdminPut(Cfg("/qorkey"), test::Wrap(Rsa(), short_key));
        break;
    }
    switch (c.file) {
      case File::kAbsent:
        break;
      case File::kKey:
        WriteFile(file, test::Wrap(Rsa(), file_key));
        break;
      case File::kUnreadable:
        fs::create_directories(file);
        break;  // a directory
    }

    wyrerr::Err err = InitQORKeys();
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
      EXPECT_TRUE(log_.Has("Initialized QOR keys successfully"));
    } else {
      // Only the start is compared, because the text of a deeper cause may follow.
      EXPECT_THAT(err, HasText(StartsWith(c.error)));
      // Exactly one line: a failure must not be logged again at each level it passes through.
      EXPECT_EQ(log_.Count("error", "Failed to get the qorKey"), 1);
    }
    // Failing rows expect an empty key here, so a failed load must leave nothing behind.
    EXPECT_EQ(std::string(masterKey()), c.key);
    if (!c.log.empty()) {
      EXPECT_EQ(log_.Count("error", c.log), 1) << c.log;
    }
  }
}

// Looking up a missing "qorkey" leaves an empty node in the store, and the empty value then leads
// to the wrapped-key file.
TEST_F(CryptStoreTest, AbsentQorkeyIsCreatedEmptyAndTheFileRead) {
  const fs::path file = dir_->path() / ".creds/.encQORKey";
  WriteFile(file, test::Wrap(Rsa(), std::string(32, 'f')));
  UsePaths(file);
  ASSERT_EQ(InitQORKeys(), nullptr);
  EXPECT_EQ(masterKey(), std::string(32, 'f'));
  EXPECT_EQ(AdminGet(Cfg("/qorkey")), "");

  // Loaded once: a second call reads nothing, not even the store.
  fs::remove(file);
  // With the file gone and the store out of reach, the second call can succeed only from the key
  // already in memory.
  Unreachable();
  log_.Clear();
  EXPECT_EQ(InitQORKeys(), nullptr);
  EXPECT_TRUE(log_.Has("Initialized QOR keys successfully"));
  EXPECT_EQ(masterKey(), std::string(32, 'f'));
}

TEST_F(CryptStoreTest, UnreachableStoreFailsBothWays) {
  const fs::path file = dir_->path() / ".creds/.encQORKey";
  WriteFile(file, test::Wrap(Rsa(), std::string(32, 'f')));
  UsePaths(file);
  Unreachable();
  // Covers both lookups, the server's own node and the named parameter. A valid file is in place,
  // so a wrong fall-back to it would show as a loaded key.
  for (const char* uuid : {"srv-1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(uuid ? uuid : "unset");
    SetEnv("UUID", uuid ? std::optional<std::string>(uuid) : std::nullopt);
    log_.Clear();
    wyrerr::Err err = InitQORKeys();
    ASSERT_NE(err, nullptr);
    const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message(), "Failed to get the qorKey");
    ASSERT_EQ(e->OrigErrs().size(), 1u);
    // Only the first 10 characters of the cause are matched, so the check does not hang on the
    // rest of its text.
    EXPECT_EQ(log_.Count("error", "Failed to get qorKey from zookeeper:" +
                                      e->OrigErrs()[0]->Error().substr(0, 10)),
              1);
    EXPECT_TRUE(masterKey().empty());  // the file is not a fall-back here
  }
}

// ---- secrets in named parameters ----

TEST_F(CryptStoreTest, GetEncryptedFromZK) {
  // Sets the key directly, so the test needs no wrapped key and no call to InitQORKeys.
  internal::SetMasterKey(std::string(32, 'M'));
  // The last two bytes are not printable text, and 0xff is never valid in UTF-8, so this also
  // checks that the store carries sealed values byte for byte. The 9-byte secret becomes 37 bytes.
  const std::string sealed = *EncryptWithQOREncKeyStr("db-pass\x01\xff");
  AdminPut(Cfg("/db_cred"), sealed);
  // The upper-case name must find the value stored under "db_cred".
  auto got = GetEncryptedFromZK("DB_CRED");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "db-pass\x01\xff");

  AdminDelete(Cfg("/db_cred"));
  // A missing parameter reads as empty, and 0 bytes is below the 16-byte tag, hence the "too
  // short" error instead of an authentication failure.
  auto fresh = GetEncryptedFromZK("db_cred");
  ASSERT_FALSE(fresh.ok());
  EXPECT_THAT(fresh.err(), HasText("ErrInternalError: Failed to decrypt the cred, "
                                   "ErrInternalError: Failed to decrypt, ciphertext too short"));

  auto bad_name = GetEncryptedFromZK("no_such_param");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_THAT(bad_name.err(), HasText("Invalid config parameter"));
}

// ---- database settings ----

TEST_F(CryptStoreTest, GetDBCredsTakesAllThreeFromOneSource) {
  internal::SetMasterKey(std::string(32, 'M'));
  const std::string sealed_pw = *EncryptWithQOREncKeyStr("store-pw");
  std::string other_key_pw;
  {
    // Seals the same password under another key, then puts the first key back. Opening this value
    // later must fail on its tag.
    internal::SetMasterKey(std::string(32, 'O'));
    other_key_pw = *EncryptWithQOREncKeyStr("store-pw");
    internal::SetMasterKey(std::string(32, 'M'));
  }
  struct Case {
    const char* name;
    std::optional<std::string> dburi, dbuser, db_cred;  // nullopt: node absent
    bool env;                                           // DB_* set
    std::string uri, user, password;
    bool fails;
  };
  // dburi alone picks the source: if empty or absent, all three values come from the environment,
  // otherwise all three from the store. An empty user is then kept as it is, and a db_cred that
  // cannot be opened is an error that still returns uri and user, even with DB_* set.
  const Case cases[] = {
      {"store", "mysql://db:3306/x", "admin", sealed_pw, true, "mysql://db:3306/x", "admin",
       "store-pw", false},
      {"empty dburi: env", "", "admin", sealed_pw, true, "env-uri", "env-user", "env-pw", false},
      {"absent dburi: env", std::nullopt, "admin", sealed_pw, true, "env-uri", "env-user", "env-pw",
       false},
      {"empty dburi, no env", "", "admin", sealed_pw, false, "", "", "", false},
      {"empty user", "mysql://db", "", sealed_pw, true, "mysql://db", "", "store-pw", false},
      {"empty db_cred", "mysql://db", "admin", "", true, "mysql://db", "admin", "", true},
      {"absent db_cred", "mysql://db", "admin", std::nullopt, true, "mysql://db", "admin", "",
       true},
      {"other key", "mysql://db", "admin", other_key_pw, true, "mysql://db", "admin", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto put = [&](const char* node, const std::optional<std::string>& v) {
      if (v) {
        AdminPut(Cfg(node), *v);
      } else {
        // Rows share one store, so an absent value has to be deleted or the previous row's would
        // remain.
        AdminDelete(Cfg(node));
      }
    };
    put("/dburi", c.dburi);
    put("/dbuser", c.dbuser);
    put("/db_cred", c.db_cred);
    SetEnv("DB_URI", c.env ? std::optional<std::string>("env-uri") : std::nullopt);
    SetEnv("DB_USER", c.env ? std::optional<std::string>("env-user") : std::nullopt);
    SetEnv("DB_PASS", c.env ? std::optional<std::string>("env-pw") : std::nullopt);

    DBCreds got = GetDBCreds();
    EXPECT_EQ(got.uri, c.uri);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password);
    if (c.fails) {
      EXPECT_THAT(got.err, HasText("ErrInitDBFailed: Failed to get DB details"));
      EXPECT_EQ(log_.Count("error", "Failed to get DB details"), 1);
    } else {
      EXPECT_THAT(got.err, IsOk());
    }
    const bool from_env = !c.dburi || c.dburi->empty();
    EXPECT_TRUE(log_.Has(from_env ? "Read DB info from env" : "Read DB info from ZK"));
    // The password never reaches a log line.
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(line.find("store-pw"), std::string::npos) << line;
      EXPECT_EQ(line.find("env-pw"), std::string::npos) << line;
    }
  }
}

// An unreachable store is handled like an empty dburi. With no variables set either, the result is
// three empty strings and no error, so a null `err` does not mean that settings were found.
TEST_F(CryptStoreTest, GetDBCredsFallsBackWhenTheStoreIsUnreachable) {
  Unreachable();
  DBCreds none = GetDBCreds();
  EXPECT_EQ(none.err, nullptr);
  EXPECT_EQ(none.uri + none.user + none.password, "");

  ::setenv("DB_URI", "sqlserver://h", 1);
  ::setenv("DB_USER", "sa", 1);
  ::setenv("DB_PASS", "pw", 1);
  DBCreds env = GetDBCreds();
  EXPECT_EQ(env.err, nullptr);
  EXPECT_EQ(env.uri, "sqlserver://h");
  EXPECT_EQ(env.user, "sa");
  EXPECT_EQ(env.password, "pw");
}

TEST_F(CryptStoreTest, GetDBSecureInfoRepairsOldPrefixesAndWritesThemBack) {
  struct Case {
    const char* param;
    std::string stored;
    std::string want;
  };
  // Every "qor_prefixes/letc_qor" in a path becomes "qor". The third row holds it twice, so
  // replacing only the first match would fail.
  const Case cases[] = {
      {"dbclientca", "/opt/qor_prefixes/letc_qor/certs/ca.pem", "/opt/qor/certs/ca.pem"},
      {"dbclientcert", "/a/qor_prefixes/letc_qor/cert.pem", "/a/qor/cert.pem"},
      {"dbclientkey", "/qor_prefixes/letc_qor/x/qor_prefixes/letc_qor/key.pem",
       "/qor/x/qor/key.pem"},
  };
  AdminPut(Cfg("/dbsecure"), "no");  // repaired whatever the switch says
  for (const Case& c : cases) AdminPut(Cfg("/") + c.param, c.stored);

  DBSecureInfo got = GetDBSecureInfo();
  ASSERT_THAT(got.err, IsOk());
  EXPECT_EQ(got.secure, "no");
  EXPECT_EQ(got.ca, cases[0].want);
  EXPECT_EQ(got.cert, cases[1].want);
  EXPECT_EQ(got.key, cases[2].want);
  // Looks at the store itself, since the returned struct alone would not show that the repaired
  // paths were written back.
  for (const Case& c : cases) EXPECT_EQ(AdminGet(Cfg("/") + c.param), c.want) << c.param;

  // Repaired once: the next opening reads the stored paths unchanged.
  DBSecureInfo again = GetDBSecureInfo();
  EXPECT_EQ(again.ca, cases[0].want);

  // "qor_prefixes" without the old directory stays as it is.
  AdminPut(Cfg("/dbclientca"), "/srv/qor_prefixes/other/ca.pem");
  EXPECT_EQ(GetDBSecureInfo().ca, "/srv/qor_prefixes/other/ca.pem");
  EXPECT_EQ(AdminGet(Cfg("/dbclientca")), "/srv/qor_prefixes/other/ca.pem");
}

TEST_F(CryptStoreTest, FreshStoreDefaultsAndFailedWrites) {
  DBSecureInfo got = GetDBSecureInfo();
  ASSERT_EQ(got.err, nullptr);
  EXPECT_EQ(got.secure, "no");
  // Joining the three strings checks in one step that each is empty.
  EXPECT_EQ(got.ca + got.cert + got.key, "");
  auto conn = GetDBConnParam();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(*conn, "");
  // Read after GetDBConnParam() has run: the parameter's node holds the empty default.
  EXPECT_EQ(AdminGet(Cfg("/dbconnparam")), "");
  AdminPut(Cfg("/dbconnparam"), "Encrypt=yes;");
  EXPECT_EQ(*GetDBConnParam(), "Encrypt=yes;");

  // A failed write-back is logged and the repaired path still returned.
  log_.Clear();
  // An unknown parameter name makes the write-back fail while the store itself keeps working.
  EXPECT_EQ(fixPath("/x/qor_prefixes/letc_qor/y", "not_a_param"), "/x/qor/y");
  EXPECT_EQ(log_.Count("error", "Error setting not_a_param in zk : Invalid config parameter"), 1);
  // Without the old prefix the path comes back unchanged, even under a parameter name that cannot
  // be written.
  EXPECT_EQ(fixPath("/plain/path", "not_a_param"), "/plain/path");
}

TEST_F(CryptStoreTest, SettingsReadsStopAtAnUnreachableStore) {
  Unreachable();
  DBSecureInfo got = GetDBSecureInfo();
  ASSERT_NE(got.err, nullptr);
  EXPECT_EQ(got.secure + got.ca + got.cert + got.key, "");
  // The secure flag is read first and its failure ends the call: one error line, and the other
  // three fields stay empty.
  EXPECT_EQ(log_.Count("error", "Error obtaining Db secure flag: "), 1);
  auto conn = GetDBConnParam();
  ASSERT_FALSE(conn.ok());
}

}  // namespace
}  // namespace wyrcrypt
