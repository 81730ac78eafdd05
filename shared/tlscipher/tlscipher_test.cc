/*
 * Checks the settings parser through real files and the result of applying it to OpenSSL contexts.
 * The fixture directs the global config path to a file in a directory of its own; tests write that
 * file, read it back through the public functions and compare. Versions and security level are
 * queried from the context, while curves are observed from outside, in the hello that a client
 * made from the context sends to a server.
 */
#include "shared/tlscipher/tlscipher.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "shared/tlscipher/certfiles.h"

namespace tlscipher {
namespace {

namespace fs = std::filesystem;

class TLSConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tlscipher_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "tls.config";
    SetConfigPathForTest(path_.string());
  }
  void TearDown() override {
    // The path is global to the process, so it is reset before the directory it points into is
    // removed.
    SetConfigPathForTest("");
    fs::remove_all(dir_);
  }
  void Write(const std::string& content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  fs::path dir_, path_;
};

// Each row gives the whole expected configuration, so it also shows that an ignored line leaves
// the other settings at their defaults.
TEST_F(TLSConfigFile, ReadsTable) {
  const std::vector<uint16_t> def{kX25519, kP256, kP384};
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    TLSConfig want;
  } cases[] = {
      {"no file", std::nullopt, {kTLS12, kTLS13, def}},
      {"empty file", "", {kTLS12, kTLS13, def}},
      {"comments only", "# min_version=TLS10\n  # P521\n", {kTLS12, kTLS13, def}},
      {"both TLS13", "min_version=TLS13\nmax_version=TLS13\n", {kTLS13, kTLS13, def}},
      {"blanks around value", "min_version=  TLS11 \t\n", {kTLS11, kTLS13, def}},
      {"indented, CRLF", "  \tmin_version=TLS10\r\nmax_version=TLS12\r\n", {kTLS10, kTLS12, def}},
      {"lower-case name ignored", "min_version=TLS13\nmin_version=tls12\n", {kTLS13, kTLS13, def}},
      {"unknown name ignored", "max_version=TLS14\n", {kTLS12, kTLS13, def}},
      {"last valid wins", "min_version=TLS10\nmin_version=TLS13\n", {kTLS13, kTLS13, def}},
      {"blank before = ignored", "min_version =TLS13\n", {kTLS12, kTLS13, def}},
      {"curves in file order", "P521\nX25519\n", {kTLS12, kTLS13, {kP521, kX25519}}},
      {"curve twice", "P256\nP256", {kTLS12, kTLS13, {kP256, kP256}}},
      {"curve case matters", "p256\nx25519\n", {kTLS12, kTLS13, def}},
      {"curve with spaces", "  P384  \n", {kTLS12, kTLS13, {kP384}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the row without a file, and so that no row sees the content of the one before.
    fs::remove(path_);
    if (c.content) Write(*c.content);
    EXPECT_EQ(readTLSConfig("server"), c.want);
    // Each getter reads the file again by itself, so all three are compared with the same row.
    EXPECT_EQ(GetMinVersion(), c.want.min_version);
    EXPECT_EQ(GetMaxVersion(), c.want.max_version);
    EXPECT_EQ(GetCurvePreferences(), c.want.curves);
  }
}

TEST_F(TLSConfigFile, UnreadableFileGivesDefaults) {
  // Takes the place of the settings file, so the path exists but reading it fails, unlike the "no
  // file" row above.
  fs::create_directories(path_);  // a directory cannot be read as a file
  EXPECT_EQ(readTLSConfig("server"), (TLSConfig{kTLS12, kTLS13, {kX25519, kP256, kP384}}));
}

using Ctx = SslCtxPtr;

TEST_F(TLSConfigFile, AppliesVersionsAndSecurityLevel) {
  struct Case {
    const char* content;
    int min, max;
    bool lowered;  // security level brought to 0
  } cases[] = {
      {"", TLS1_2_VERSION, TLS1_3_VERSION, false},
      {"min_version=TLS13\n", TLS1_3_VERSION, TLS1_3_VERSION, false},
      {"min_version=TLS11\nmax_version=TLS12\n", TLS1_1_VERSION, TLS1_2_VERSION, true},
      {"min_version=TLS10\n", TLS1_VERSION, TLS1_3_VERSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Write(c.content);
    Ctx ctx(SSL_CTX_new(TLS_method()));
    ASSERT_NE(ctx, nullptr);
    // Taken from the context instead of a fixed number, because the default level depends on how
    // OpenSSL was built and configured.
    int level_before = SSL_CTX_get_security_level(ctx.get());
    ASSERT_EQ(ApplyToContext(ctx.get()), nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.min);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), c.max);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), c.lowered ? 0 : level_before);
  }
  // Lowering is per context: a fresh one keeps the default level.
  Ctx fresh(SSL_CTX_new(TLS_method()));
  EXPECT_GT(SSL_CTX_get_security_level(fresh.get()), 0);
}

TEST_F(TLSConfigFile, AppliesCurvesOnlyWhenAsked) {
  // The groups a client made from `ctx` offers, as a server sees them in
  // its hello.
  auto groups = [](SSL_CTX* ctx) {
    SslPtr client(SSL_new(ctx));
    BIO* to_server = BIO_new(BIO_s_mem());
    // The client now owns both BIOs; `to_server` remains usable as a plain pointer for as long as
    // `client` lives.
    SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), to_server);
    SSL_set_connect_state(client.get());
    SSL_do_handshake(client.get());  // writes the hello, then wants to read
    Ctx sctx(SSL_CTX_new(TLS_method()));
    SslPtr server(SSL_new(sctx.get()));
    BIO* from_client = BIO_new(BIO_s_mem());
    char buf[4096];
    int n = BIO_read(to_server, buf, sizeof buf);
    // A failed read returns zero or less and is passed on as zero bytes, so the server then sees
    // no hello and the list comes out empty.
    BIO_write(from_client, buf, n > 0 ? n : 0);
    SSL_set_bio(server.get(), from_client, BIO_new(BIO_s_mem()));
    SSL_set_accept_state(server.get());
    // The client's groups are recorded while the hello is parsed, before the missing certificate
    // ends the handshake, so they can still be queried.
    SSL_do_handshake(server.get());  // fails for want of a certificate
    // With a null buffer the call only returns the count, which sizes the vector for the second
    // call.
    int count = SSL_get1_groups(server.get(), nullptr);
    std::vector<int> out(count > 0 ? count : 0);
    if (count > 0) SSL_get1_groups(server.get(), out.data());
    return out;
  };
  Write("P521\nX25519\n");
  Ctx with(SSL_CTX_new(TLS_method()));
  ASSERT_EQ(ApplyToContext(with.get(), /*with_curves=*/true), nullptr);
  // The order matters as well: P521 comes first because the file names it first.
  EXPECT_EQ(groups(with.get()), (std::vector<int>{NID_secp521r1, NID_X25519}));

  Ctx without(SSL_CTX_new(TLS_method()));
  Ctx untouched(SSL_CTX_new(TLS_method()));
  ASSERT_EQ(ApplyToContext(without.get()), nullptr);
  // The file still lists two curves, yet the offer has to equal that of a context never
  // configured. Comparing the two avoids fixing a default list that varies between OpenSSL
  // versions.
  EXPECT_EQ(groups(without.get()), groups(untouched.get()));
}

// The null check precedes every OpenSSL call, so the result is an error and not a crash.
TEST(TLSApply, NoContextIsAnError) { EXPECT_NE(ApplyConfig(nullptr, TLSConfig{}, false), nullptr); }

}  // namespace
}  // namespace tlscipher
