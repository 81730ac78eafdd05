/*
 * Loads the agent client from a certificate directory built anew for each case and checks which
 * scheme or error comes out. A case sets the QOR_NOHTTPS variable and chooses which of the three
 * files exist, then Load reads both and Current() shows the client it installed. The environment
 * and the current client are shared by the whole process, so each case restores the first and
 * clears the second.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

namespace fs = std::filesystem;

// Sets a variable for one scope, or removes it when value is null, and puts the earlier state back
// at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned. The
    // optional tells a variable that was unset from one that was set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The client key, encrypted with a pass phrase.
void WriteEncryptedKey(const std::string& from, const fs::path& to) {
  BIO* in = BIO_new_file(from.c_str(), "r");
  ASSERT_NE(in, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new_file(to.c_str(), "w");
  static char pass[] = "secret";
  // The 6 is the length of the pass phrase without its closing zero.
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr),
            1);
  // Freeing the BIO flushes and closes the file, so the key is complete on disk before Load reads
  // it.
  BIO_free(out);
  EVP_PKEY_free(key);
}

// Only "true" and "TRUE" switch to http; "True", "1" and an unset variable keep https. With no
// files at all the error names the CA file, so that one is read first.
TEST(LoadTest, FilesAndSwitch) {
  WYR_REQUIRE_SERVICES();
  fakepeer::PKI pki = fakepeer::TestPKI();
  struct Case {
    const char* name;
    // Null leaves the variable unset.
    const char* no_https;
    bool ca, cert, key;
    std::string key_from;  // "" keeps the client key
    bool encrypted;
    std::string want;  // "" loads; else the error begins with it
    std::string scheme;
  } cases[] = {
      {"true needs no files", "true", false, false, false, "", false, "", "http://"},
      {"TRUE needs no files", "TRUE", false, false, false, "", false, "", "http://"},
      {"True keeps https", "True", false, false, false, "", false,
       "Error reading file certs/rootCAs/SSCert.pem, err: ", ""},
      {"1 keeps https", "1", false, false, false, "", false,
       "Error reading file certs/rootCAs/SSCert.pem, err: ", ""},
      {"unset keeps https", nullptr, false, false, false, "", false,
       "Error reading file certs/rootCAs/SSCert.pem, err: ", ""},
      {"no certificate file", nullptr, true, false, true, "", false,
       "Error reading file certs/servercert.pem, err: ", ""},
      {"no key file", nullptr, true, true, false, "", false,
       "Error reading file certs/serverkey.pem, err: ", ""},
      {"key of another certificate", nullptr, true, true, true, pki.server_key, false, "tls: ", ""},
      {"encrypted key", nullptr, true, true, true, "", true, "tls: ", ""},
      {"all files", nullptr, true, true, true, "", false, "", "https://"},
      {"plain mode ignores bad files", "TRUE", true, true, true, pki.server_key, false, "",
       "http://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    fs::create_directories(dir.path() / "certs/rootCAs");
    if (c.ca) fs::copy_file(pki.ca, dir.path() / "certs/rootCAs/SSCert.pem");
    if (c.cert) fs::copy_file(pki.client_cert, dir.path() / "certs/servercert.pem");
    if (c.key && c.encrypted) WriteEncryptedKey(pki.client_key, dir.path() / "certs/serverkey.pem");
    if (c.key && !c.encrypted) {
      // A key_from of the server's key is readable but does not belong to the client certificate,
      // so the failure comes from pairing them, not from reading.
      fs::copy_file(c.key_from.empty() ? pki.client_key : c.key_from,
                    dir.path() / "certs/serverkey.pem");
    }
    ScopedEnv env("QOR_NOHTTPS", c.no_https);
    // Drops the client of the case before, so that Current() cannot show a stale one.
    SetForTest(nullptr);
    wyrtest::LogCapture logs;
    wyrerr::Err err = Load(dir.path().string());
    if (c.want.empty()) {
      ASSERT_THAT(err, wyrtest::IsOk());
      EXPECT_EQ(Current()->scheme, c.scheme);
      bool warned = logs.Text().find(
                        "level=\"warning\" msg=\"All communications switched from "
                        "secure(https) to insecure(http)\"") != std::string::npos;
      // The warning must appear in plain mode and must be absent under https.
      EXPECT_EQ(warned, c.scheme == "http://") << logs.Text();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(wyrerr::AsErrorT(err), nullptr);  // plain texts
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(err->Error().rfind(c.want, 0), 0u) << err->Error();
    }
  }
  SetForTest(nullptr);
}

}  // namespace
}  // namespace qor2agent
