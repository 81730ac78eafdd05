/*
 * Checks how certificate files are found and read, how PEM bundles are filtered, and how an
 * SSL_CTX becomes a TLS client from them. Keys and certificates are generated in memory once, by
 * P(), and written to a temporary directory when a test needs them as files. Trust is tested by
 * behaviour: HandshakeOk runs a real handshake over a pair of in-memory BIOs, so no socket is
 * involved. The ClientContext fixture points the settings reader at a path of its own and has to
 * put the default back, because that path is global to the process.
 */
#include "shared/tlscipher/certfiles.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "shared/tlscipher/tlscipher.h"
#include "testing/testenv/testenv.h"

namespace tlscipher {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories, so a nested name such as work/certs/servercert.pem can be
// passed directly. Truncation lets a test replace a file halfway through. The stream is a
// temporary, so the data is flushed and the file closed before the function returns.
void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---- a small PKI made in memory ----

struct Issued {
  X509Ptr cert;
  PKeyPtr key;
  std::string cert_pem, key_pem;
};

// The pointer refers to the BIO's own buffer, so the bytes are copied out before the caller frees
// the BIO.
std::string MemText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A P-256 certificate for `cn`, signed by `issuer` (self-signed when null).
Issued Issue(const char* cn, const Issued* issuer, bool is_ca) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  // The field counts from zero: 2 means X.509 v3, which the extension added below requires.
  X509_set_version(x, 2);
  // Serials run on across calls, so two certificates from one issuer, such as server and client,
  // never share a number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from a minute ago until an hour ahead, so the certificate can be used at once.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Chain building matches this name against the CA's subject. A self-signed certificate copies
  // its own, so the subject has to be set before this line.
  X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer->cert.get() : x));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  // Only a certificate marked CA:TRUE may act as issuer when a chain is verified; the leaves get
  // CA:FALSE.
  X509_EXTENSION* bc =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, is_ca ? "CA:TRUE" : "CA:FALSE");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  BioPtr cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x);
  out.cert_pem = MemText(cb.get());
  BioPtr kb(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(kb.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = MemText(kb.get());
  return out;
}

// Members are initialised in declaration order: `ca` has to stay ahead of `server` and `client`,
// which it signs. `other_ca` signs neither, so trusting it alone must make a handshake fail.
struct Pki {
  Issued ca = Issue("test CA", nullptr, true);
  Issued other_ca = Issue("other CA", nullptr, true);
  Issued server = Issue("server", &ca, false);
  Issued client = Issue("client", &ca, false);
};

// Built on first use and deliberately not deleted, so every test shares the same keys and no
// destructor runs at exit.
const Pki& P() {
  static const Pki* p = new Pki;
  return *p;
}

// ---- finding and reading files ----

TEST(CertFiles, OnlyAMissingPathCountsAsAbsent) {
  testenv::TempDir d;
  WriteFile(d.path() / "f", "x");
  EXPECT_TRUE(doesFileExists((d.path() / "f").string()));
  EXPECT_TRUE(doesFileExists(d.path().string()));
  EXPECT_FALSE(doesFileExists((d.path() / "missing").string()));
  // A missing parent directory counts as absent too, not as a failed query.
  EXPECT_FALSE(doesFileExists((d.path() / "missing/deeper").string()));
}

TEST(CertFiles, WorkingDirectoryFirstThenFallBack) {
  testenv::TempDir d;
  const std::string work = (d.path() / "work").string();
  const std::string etc = (d.path() / "etc").string();
  struct Case {
    const char* name;
    bool in_work, in_etc;
    CertDirs dirs;
    std::string want;
  } cases[] = {
      {"both", true, true, {work, etc}, work + "/certs/servercert.pem"},
      {"fall-back only", false, true, {work, etc}, etc + "/certs/servercert.pem"},
      {"neither: the first place", false, false, {work, etc}, work + "/certs/servercert.pem"},
      {"no fall-back folder", false, true, {work, ""}, work + "/certs/servercert.pem"},
      {"trailing slashes", false, true, {work + "/", etc + "/"}, etc + "/certs/servercert.pem"},
      {"working directory itself", false, true, {"", etc}, etc + "/certs/servercert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are removed before each case; otherwise the file written to etc for an earlier
    // row would still be found in the "neither" row.
    fs::remove_all(d.path() / "work");
    fs::remove_all(d.path() / "etc");
    if (c.in_work) WriteFile(fs::path(work) / kCertFile, "w");
    if (c.in_etc) WriteFile(fs::path(etc) / kCertFile, "e");
    EXPECT_EQ(ResolveCertFile(c.dirs, kCertFile), c.want);
  }
  // With both directories empty the relative name comes back unchanged, without a leading slash.
  EXPECT_EQ(ResolveCertFile({"", ""}, kCAFile), "certs/rootCAs/SSCert.pem");
}

// One set may mix directories: the certificate exists only in etc and is taken from there, while
// the key, present in both, still comes from work.
TEST(CertFiles, ThreeFilesResolvedEachByItself) {
  testenv::TempDir d;
  const std::string work = (d.path() / "work").string();
  const std::string etc = (d.path() / "etc").string();
  WriteFile(fs::path(work) / kCAFile, "ca");
  WriteFile(fs::path(etc) / kCertFile, "cert");
  WriteFile(fs::path(work) / kKeyFile, "key");
  WriteFile(fs::path(etc) / kKeyFile, "key");
  ClientCertFiles f = ResolveClientCertFiles({work, etc});
  EXPECT_EQ(f.ca, work + "/certs/rootCAs/SSCert.pem");
  EXPECT_EQ(f.cert, etc + "/certs/servercert.pem");
  EXPECT_EQ(f.key, work + "/certs/serverkey.pem");
}

TEST(CertFiles, ReadsWholeFileOrNamesTheReason) {
  testenv::TempDir d;
  // The length is passed because of the NUL: built from the bare literal, the string would end
  // after "a". With the 10000 bytes added next, the file has 10004.
  std::string binary("a\0b\n", 4);
  binary += std::string(10000, 'x');
  WriteFile(d.path() / "f", binary);
  WriteFile(d.path() / "empty", "");
  auto got = ReadWholeFile((d.path() / "f").string());
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(*got, binary);
  auto empty = ReadWholeFile((d.path() / "empty").string());
  ASSERT_TRUE(empty.ok());
  // An empty file is a success with empty content, not an error.
  EXPECT_EQ(*empty, "");

  const std::string missing = (d.path() / "missing").string();
  auto no = ReadWholeFile(missing);
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.err()->Error(), "open " + missing + ": No such file or directory");
  // A directory can be opened for reading but not read, so the error starts with "read" where the
  // missing file gave "open".
  auto dir = ReadWholeFile(d.path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.err()->Error(), "read " + d.path().string() + ": Is a directory");
}

// ---- CA bundles ----

TEST(CertFiles, BundleKeepsOnlyCertificatesThatParse) {
  const std::string ca = P().ca.cert_pem;
  const std::string other = P().other_ca.cert_pem;
  // A CERTIFICATE block whose content is no certificate.
  const std::string bogus = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The two results part ways in one row: after the bogus block AddPEMCerts stops and returns 0,
  // while ParseableCerts goes on and keeps `ca`. A repeated certificate counts twice in both.
  struct Case {
    const char* name;
    std::string pem;
    int added;         // by AddPEMCerts
    std::string kept;  // by ParseableCerts
  } cases[] = {
      {"empty", "", 0, ""},
      {"no PEM", "not a certificate\n", 0, ""},
      {"one", ca, 1, ca},
      {"two", ca + other, 2, ca + other},
      {"same twice", ca + ca, 2, ca + ca},
      {"key block between", ca + P().client.key_pem + other, 2, ca + other},
      {"unparseable block first", bogus + ca, 0, ca},
      {"text around blocks", "intro\n" + ca + "between\n" + other, 2, ca + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509StorePtr store(X509_STORE_new());
    EXPECT_EQ(AddPEMCerts(store.get(), c.pem), c.added);
    EXPECT_EQ(ParseableCerts(c.pem), c.kept);
    // A leftover entry would turn up in the text of a later, unrelated failure on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left empty";
  }
  EXPECT_EQ(AddPEMCerts(nullptr, ca), 0);
}

// ---- client contexts ----

class ClientContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set but no file is written, so a test that writes none runs with the default
    // versions.
    settings_ = (dir_.path() / "tls.config").string();
    SetConfigPathForTest(settings_);
    files_.ca = (dir_.path() / "ca.pem").string();
    files_.cert = (dir_.path() / "cert.pem").string();
    files_.key = (dir_.path() / "key.pem").string();
    WriteFile(files_.ca, P().ca.cert_pem);
    WriteFile(files_.cert, P().client.cert_pem);
    WriteFile(files_.key, P().client.key_pem);
  }
  // The path outlives the fixture; without the reset, later tests would read from a directory that
  // is gone.
  void TearDown() override { SetConfigPathForTest(""); }

  // Runs a handshake in memory against a server holding P().server; true
  // when the client accepted the server's certificate.
  static bool HandshakeOk(SSL_CTX* client_ctx) {
    SslCtxPtr sctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(sctx.get(), P().server.cert.get());
    SSL_CTX_use_PrivateKey(sctx.get(), P().server.key.get());
    SslPtr client(SSL_new(client_ctx));
    SslPtr server(SSL_new(sctx.get()));
    BIO *c_io = nullptr, *s_io = nullptr;
    BIO_new_bio_pair(&c_io, 0, &s_io, 0);
    // Each SSL takes ownership of its end of the pair, used for both reading and writing, so
    // neither BIO is freed here.
    SSL_set_bio(client.get(), c_io, c_io);
    SSL_set_bio(server.get(), s_io, s_io);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    int c = 0, s = 0;
    // Each side advances until it needs bytes from the other, hence the turns. The loop ends when
    // both are done, when the client fails for a reason other than waiting for input, or after 20
    // rounds, so a stuck handshake cannot hang the test.
    for (int i = 0; i < 20 && (c != 1 || s != 1); ++i) {
      if (c != 1) c = SSL_do_handshake(client.get());
      if (s != 1) s = SSL_do_handshake(server.get());
      if (c <= 0 && SSL_get_error(client.get(), c) != SSL_ERROR_WANT_READ) break;
    }
    // A finished handshake is not enough: a client that does not verify its peer also completes,
    // and only the verify result shows that the chain was not trusted.
    bool ok = c == 1 && SSL_get_verify_result(client.get()) == X509_V_OK;
    // A refused certificate leaves entries in the error queue, which would disturb later checks
    // that it is empty.
    ERR_clear_error();
    return ok;
  }

  testenv::TempDir dir_;
  std::string settings_;
  ClientCertFiles files_;
};

TEST_F(ClientContext, TrustsTheCAFileAndTakesTheSettings) {
  // Curves are not asked for in the default options, so the P384 line has no effect here and only
  // the version is taken.
  WriteFile(settings_, "min_version=TLS13\nP384\n");
  auto ctx = NewClientContext(files_);
  ASSERT_TRUE(ctx.ok()) << ctx.err()->Error();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);
  EXPECT_TRUE(HandshakeOk(ctx->get()));

  // Only the CA file changes. Making the context still succeeds, since the client's own pair is
  // intact; the distrust shows in the handshake.
  WriteFile(files_.ca, P().other_ca.cert_pem);
  auto untrusted = NewClientContext(files_);
  ASSERT_TRUE(untrusted.ok()) << untrusted.err()->Error();
  EXPECT_FALSE(HandshakeOk(untrusted->get()));
}

TEST_F(ClientContext, ReplacesTheStoreOfAContextMadeElsewhere) {
  // As libcurl hands over its context: the default bundle already loaded,
  // here one that would trust the server.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), P().ca.cert.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Proves that the old store does trust the server; without this the final check could pass for
  // some other reason.
  ASSERT_TRUE(HandshakeOk(ctx.get()));

  WriteFile(files_.ca, P().other_ca.cert_pem);
  ASSERT_EQ(ConfigureClientContext(ctx.get(), files_), nullptr);
  EXPECT_FALSE(HandshakeOk(ctx.get())) << "only the CA file is trusted";
}

TEST_F(ClientContext, FailuresNameTheFile) {
  const std::string missing = (dir_.path() / "missing.pem").string();
  const std::string junk = (dir_.path() / "junk.pem").string();
  WriteFile(junk, "no PEM here\n");
  const std::string other_key = (dir_.path() / "other.pem").string();
  // A well-formed key that belongs to the server's certificate, so loading fails on the mismatch
  // and not on the PEM.
  WriteFile(other_key, P().server.key_pem);
  struct Case {
    const char* name;
    ClientCertFiles files;
    ClientOptions opts;
    std::optional<std::string> want;  // start of the error text; nullopt: accepted
  } cases[] = {
      {"CA missing", {missing, files_.cert, files_.key}, {}, "open " + missing + ": "},
      {"CA without certificate",
       {junk, files_.cert, files_.key},
       {},
       "tls: no certificate in " + junk},
      {"CA without certificate allowed",
       {junk, files_.cert, files_.key},
       {.require_ca = false},
       std::nullopt},
      {"certificate missing",
       {files_.ca, missing, files_.key},
       {},
       "tls: cannot load certificate " + missing + ": "},
      {"certificate junk", {files_.ca, junk, files_.key}, {}, "tls: cannot load certificate "},
      {"key missing", {files_.ca, files_.cert, missing}, {}, "tls: cannot load key " + missing},
      {"key of another certificate",
       {files_.ca, files_.cert, other_key},
       {},
       "tls: cannot load key " + other_key + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = NewClientContext(c.files, c.opts);
    if (!c.want) {
      EXPECT_TRUE(ctx.ok()) << ctx.err()->Error();
    } else {
      ASSERT_FALSE(ctx.ok());
      // rfind with position 0 tests for a prefix. The rest of the message is left open, as it
      // carries the reason given by the system or OpenSSL.
      EXPECT_EQ(ctx.err()->Error().rfind(*c.want, 0), 0u) << ctx.err()->Error();
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left empty";
  }
  // A null context gives an error, even with valid files.
  EXPECT_NE(ConfigureClientContext(nullptr, files_), nullptr);
}

}  // namespace
}  // namespace tlscipher
