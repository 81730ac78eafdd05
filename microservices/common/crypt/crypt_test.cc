#include "microservices/common/crypt/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "microservices/common/crypt/internal/keys.h"
#include "microservices/common/crypt/testing.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrcrypt {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pointee;
using ::testing::Property;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;
using wyrtest::LogCapture;

namespace fs = std::filesystem;
using test::Rsa;
using test::WriteFile;

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + 7 * i);
  return s;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A coded error whose causes include one whose text holds `text`.
auto CauseHas(const std::string& text) {
  return HasCauses(Contains(Pointee(Property(&wyrerr::ErrorBase::Error, HasSubstr(text)))));
}

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }

  testenv::TempDir tmp_;
  LogCapture log_;
};

// ---- key files ----

TEST_F(CryptTest, KeyFileForms) {
  const auto& k = Rsa();
  const std::string pkcs1_pub_any_type = test::Pem("WHATEVER IT SAYS", k.pkcs1_public_der);
  struct Case {
    const char* name;
    bool is_private;
    std::string content;  // "<none>": no file
    const char* message;  // "" for success
    const char* cause;    // a part of the underlying error's text
  };
  const Case cases[] = {
      {"public pkcs1", false, k.pkcs1_public_pem, "", ""},
      {"public any type line", false, pkcs1_pub_any_type, "", ""},
      {"public with text around", false, "note\n" + k.pkcs1_public_pem + "trailer\n", "", ""},
      {"public missing", false, "<none>", "Failed to read public key", "No such file"},
      {"public no block", false, "just text\n", "Failed to decode public key", ""},
      {"public empty", false, "", "Failed to decode public key", ""},
      {"public spki", false, k.spki_pem, "Failed to parse public key", ""},
      {"public private der", false, k.pkcs1_private_pem, "Failed to parse public key", ""},
      {"public only first block", false, k.spki_pem + k.pkcs1_public_pem,
       "Failed to parse public key", ""},
      {"public garbage der", false, test::Pem("CERTIFICATE", "\x30\x03\x02\x01\x05"),
       "Failed to parse public key", ""},
      {"public trailing der", false, test::Pem("RSA PUBLIC KEY", k.pkcs1_public_der + "x"),
       "Failed to parse public key", ""},
      {"private pkcs1", true, k.pkcs1_private_pem, "", ""},
      {"private missing", true, "<none>", "Failed to read private key", "No such file"},
      {"private no block", true, "-----BEGIN RSA PRIVATE KEY-----\n",
       "Failed to decode private key", ""},
      {"private pkcs8", true, k.pkcs8_pem, "Failed to parse private key", ""},
      {"private public der", true, k.pkcs1_public_pem, "Failed to parse private key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_.path() / c.name;
    fs::create_directories(dir);
    const char* file = c.is_private ? "eprivatekey.pem" : "epublickey.pem";
    if (c.content != "<none>") WriteFile(dir / file, c.content);
    log_.Clear();
    auto got =
        c.is_private ? ReadPrivateFromKeyFiles(dir.string()) : ReadPublicFromKeyFiles(dir.string());
    if (std::string(c.message).empty()) {
      ASSERT_THAT(got, wyrtest::IsOk());
      EXPECT_EQ(EVP_PKEY_get_bits(got->get()), 2048);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got, HasCode(wyrerr::ErrConfigWriteFailed));
    EXPECT_THAT(got, HasMessage(c.message));
    if (*c.cause != '\0') {
      EXPECT_THAT(got, CauseHas(c.cause));
    }
    EXPECT_EQ(log_.Count("error", c.message), 1);
  }
}

TEST_F(CryptTest, KeyDirectoryFallsBackWhenTheFirstCannotBeExamined) {
  const fs::path primary = tmp_.path() / "etc";
  const fs::path fallback = tmp_.path() / "certs";
  WriteFile(fallback / "epublickey.pem", Rsa().pkcs1_public_pem);
  WriteFile(fallback / "eprivatekey.pem", Rsa().pkcs1_private_pem);
  SetPaths({{primary.string(), fallback.string()}, ".creds/.encQORKey"});

  // Primary absent: both files come from the fall-back.
  EXPECT_TRUE(ReadPublicFromKeyFiles("").ok());
  EXPECT_TRUE(ReadPrivateFromKeyFiles("").ok());

  // Primary present but empty: it is chosen, and the fall-back is not read.
  fs::create_directories(primary);
  auto got = ReadPublicFromKeyFiles("");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.err()->Error(), HasSubstr(primary.string()));

  // A named directory wins over both.
  EXPECT_TRUE(ReadPublicFromKeyFiles(fallback.string()).ok());
}

// ---- unwrapping ----

TEST_F(CryptTest, UnwrapReadsThePrivateKeyOnceItCanAndKeepsIt) {
  const fs::path dir = tmp_.path() / "keys";
  fs::create_directories(dir);
  SetPaths({{dir.string()}, ".creds/.encQORKey"});
  const std::string master = Bytes(32, 'm');
  const std::string wrapped = test::Wrap(Rsa(), master);
  ASSERT_EQ(wrapped.size(), 256u);

  // No key file yet: the read's error comes back unchanged, key not loaded.
  auto first = UnwrapQORKey(wrapped);
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first, HasMessage("Failed to read private key"));

  WriteFile(dir / "eprivatekey.pem", Rsa().pkcs1_private_pem);
  auto second = UnwrapQORKey(wrapped);
  ASSERT_THAT(second, wyrtest::IsOk());
  EXPECT_EQ(*second, master);

  // Kept: the file is not needed again.
  fs::remove(dir / "eprivatekey.pem");
  auto third = UnwrapQORKey(test::Wrap(Rsa(), "sixteen byte key"));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "sixteen byte key");
}

TEST_F(CryptTest, UnwrapFailures) {
  const fs::path dir = tmp_.path() / "keys";
  WriteFile(dir / "eprivatekey.pem", Rsa().pkcs1_private_pem);
  SetPaths({{dir.string()}, ".creds/.encQORKey"});
  std::string tampered = test::Wrap(Rsa(), Bytes(32, 'a'));
  tampered[100] ^= 1;
  const struct {
    const char* name;
    std::string wrapped;
  } cases[] = {
      {"empty", ""},
      {"short", "abc"},
      {"modulus size of zeros", std::string(256, '\0')},
      {"too long", std::string(257, 'x')},
      {"tampered", tampered},
      {"other key pair", test::Wrap(test::OtherRsa(), Bytes(32, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto got = UnwrapQORKey(c.wrapped);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got, HasCode(wyrerr::ErrInternalError));
    EXPECT_THAT(got, HasMessage("Failed to decrypt qorKey"));
    EXPECT_THAT(got, HasCauses(Not(IsEmpty())));
    EXPECT_EQ(log_.Count("error", "Failed to decrypt qorKey"), 1);
  }
}

// ---- sealing ----

TEST_F(CryptTest, SealOpenRoundTrip) {
  for (std::size_t key_len : {16u, 24u, 32u}) {
    const std::string key = Bytes(key_len, 'k');
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 255u, 4096u}) {
      SCOPED_TRACE("key " + std::to_string(key_len) + " text " + std::to_string(n));
      const std::string text = Bytes(n, 't');
      auto a = EncryptGCM(text, key);
      auto b = EncryptGCM(text, key);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->size(), n + 28);
      EXPECT_NE(*a, *b);  // fresh nonce each time
      EXPECT_NE(a->substr(n + 16), b->substr(n + 16));
      for (const std::string* sealed : {&*a, &*b}) {
        auto opened = DecryptGCM(*sealed, key);
        ASSERT_THAT(opened, wyrtest::IsOk());
        EXPECT_EQ(*opened, text);
      }
    }
  }
}

TEST_F(CryptTest, OpenRejectsShortTamperedAndWrongKeyInput) {
  const std::string key = Bytes(32, 'k');
  const std::string sealed = *EncryptGCM("the database password", key);
  const std::string too_short = "Failed to decrypt, ciphertext too short";
  const std::string auth = "message authentication failed";
  struct Case {
    std::string name;
    std::string input;
    std::string key;
    std::string message;  // coded message, or "" for the cipher's own error
    std::string text;     // the error's full text contains this
    bool logged;
  };
  std::vector<Case> cases = {
      {"0 bytes", "", key, too_short, too_short, false},
      {"15 bytes", sealed.substr(0, 15), key, too_short, too_short, false},
      {"16 bytes", sealed.substr(0, 16), key, "", auth, true},
      {"27 bytes", sealed.substr(0, 27), key, "", auth, true},
      {"28 bytes", sealed.substr(sealed.size() - 28), key, "", auth, true},
      {"one byte short", sealed.substr(1), key, "", auth, true},
      {"one byte more", sealed + "x", key, "", auth, true},
      {"wrong key", sealed, Bytes(32, 'w'), "", auth, true},
      {"shorter key", sealed, key.substr(0, 16), "", auth, true},
      // The key is checked before the length.
      {"bad key, short input", "", Bytes(20, 'k'), "", "invalid AES key size 20", false},
      {"no key", sealed, "", "", "invalid AES key size 0", false},
  };
  for (std::size_t i = 0; i < sealed.size(); i += 3) {
    std::string t = sealed;
    t[i] ^= 0x40;
    cases.push_back({"flip byte " + std::to_string(i), t, key, "", auth, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto got = DecryptGCM(c.input, c.key);
    ASSERT_FALSE(got.ok());
    if (c.message.empty()) {
      EXPECT_EQ(wyrerr::AsErrorT(got.err()), nullptr) << "the cipher's own error";
    } else {
      EXPECT_THAT(got, HasMessage(c.message));
    }
    EXPECT_NE(got.err()->Error().find(c.text), std::string::npos) << got.err()->Error();
    EXPECT_EQ(log_.Count("error", "Failed to decrypt : "), c.logged ? 1 : 0);
  }
}

TEST_F(CryptTest, SealRejectsBadKeySizes) {
  for (std::size_t n : {0u, 1u, 15u, 20u, 31u, 33u, 64u}) {
    auto got = EncryptGCM("x", Bytes(n, 'k'));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err()->Error(), "invalid AES key size " + std::to_string(n));
  }
}

TEST_F(CryptTest, LayoutMatchesEvpBothWays) {
  for (std::size_t key_len : {16u, 24u, 32u}) {
    SCOPED_TRACE(key_len);
    const std::string key = Bytes(key_len, 'K');
    const std::string text = "cloud account secret \x01\x00\xff";
    std::string opened;
    ASSERT_TRUE(test::EvpOpen(*EncryptGCM(text, key), key, &opened));
    EXPECT_EQ(opened, text);

    const std::string nonce = Bytes(12, 'n');
    auto got = DecryptGCM(test::EvpSeal(text, key, nonce), key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, text);
  }
  // A published AES-128-GCM vector (zero key and nonce, one zero block).
  const std::string sealed = Unhex(
      "0388dace60b6a392f328c2b971b2fe78"
      "ab6e47d42cec13bdf53a67b21257bddf"
      "000000000000000000000000");
  auto got = DecryptGCM(sealed, std::string(16, '\0'));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string(16, '\0'));
}

TEST_F(CryptTest, MasterKeyHelpers) {
  GenericCrypt gc;
  // Before a key is loaded.
  auto e = EncryptWithQOREncKeyStr("pw");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.err()->Error(), "ErrInternalError: Failed to encrypt the cred, nocred");
  auto d = gc.DecryptWithQOREncKeyStr(std::string(40, 'x'));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err()->Error(), "ErrInternalError: Failed to decrypt the cred, nocred");

  internal::SetMasterKey(Bytes(32, 'M'));
  EXPECT_EQ(masterKey(), Bytes(32, 'M'));
  auto sealed = EncryptWithQOREncKeyStr("s3cr3t-pa55");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 11u + 28);
  auto opened = gc.DecryptWithQOREncKeyStr(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "s3cr3t-pa55");

  auto empty = gc.DecryptWithQOREncKeyStr("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err()->Error(),
            "ErrInternalError: Failed to decrypt the cred, "
            "ErrInternalError: Failed to decrypt, ciphertext too short");

  // A master key of a length AES does not take: every seal and open fails.
  internal::SetMasterKey(Bytes(20, 'M'));
  auto bad_seal = EncryptWithQOREncKeyStr("pw");
  ASSERT_FALSE(bad_seal.ok());
  EXPECT_EQ(bad_seal.err()->Error(),
            "ErrInternalError: Failed to encrypt the cred, invalid AES key size 20");
  auto bad_open = gc.DecryptWithQOREncKeyStr(*sealed);
  ASSERT_FALSE(bad_open.ok());
  EXPECT_EQ(bad_open.err()->Error(),
            "ErrInternalError: Failed to decrypt the cred, invalid AES key size 20");

  // Lengths only: neither the key nor the secret reaches a log line.
  EXPECT_TRUE(log_.Has("Before Encrypt: 11"));
  EXPECT_TRUE(log_.Has("Key: 32"));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find(Bytes(20, 'M').substr(0, 8)), std::string::npos) << line;
  }
}

TEST_F(CryptTest, GenerateEncryptKey) {
  const struct {
    std::uint16_t bits;
    std::size_t bytes;  // 0: "keysize"
  } cases[] = {{0, 32}, {128, 16}, {256, 32}, {192, 0}, {1, 0}, {64, 0}, {512, 0}, {65535, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    if (c.bytes == 0) {
      try {
        GenerateEncryptKey(c.bits);
        ADD_FAILURE() << "no exception";
      } catch (const wyrerr::InvariantError& e) {
        EXPECT_STREQ(e.what(), "keysize");
      }
      continue;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      std::string k = GenerateEncryptKey(c.bits);
      EXPECT_EQ(k.size(), c.bytes);
      seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 8u);
  }
}

}  // namespace
}  // namespace wyrcrypt
