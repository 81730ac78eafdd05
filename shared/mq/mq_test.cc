/*
 * Checks the settings, the TLS material and both producers, from plain lookups up to sends against
 * a mock Kafka cluster in the same process. Inputs are injected through Options: a table stands
 * for the configuration store, a recorder for sleeping and two temporary directories for the
 * certificate locations. Outages are made by taking the mock brokers down, before creation to make
 * it fail or afterwards to strand a send. Errors are told apart by type: AsKafkaError for what the
 * client reports, AsErrorT for coded input errors, and neither for plain ones.
 */
#include "shared/mq/mq.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "shared/peerturn/testing.h"
#include "shared/tlscipher/certfiles.h"
#include "shared/tlscipher/tlscipher.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/testenv/testenv.h"

namespace mq {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---- fixtures ----

// Sets or clears environment variables for one test, restoring them after.
class EnvVars {
 public:
  // A null value clears the variable. Name each variable once: the destructor restores in list
  // order, so for a repeated name the value saved last would win. The environment belongs to the
  // whole process, so no other thread should be reading it meanwhile.
  EnvVars(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied because the pointer from getenv may not survive the setenv below.
      // An unset variable is kept as nullopt, so that it is cleared again rather than restored as
      // empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvVars() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A parameter source over a table; an absent name is a failed read.
// Counts the "kafkauri" reads, one per creation.
struct Params {
  std::map<std::string, std::string> values;
  // Shared, so that the test can still read the count after the source has been copied into
  // Options and on into a producer.
  std::shared_ptr<std::atomic<int>> uri_reads = std::make_shared<std::atomic<int>>(0);

  // Takes a snapshot: later changes to `values` do not reach a source already handed out. The
  // function holds no pointer to this object, so it may outlive it.
  ParamSource Source() const {
    auto values_copy = values;
    auto reads = uri_reads;
    return [values_copy, reads](std::string_view name) -> wyrerr::Result<std::string> {
      // Counted before the lookup, so a failed read counts too.
      if (name == "kafkauri") ++*reads;
      auto it = values_copy.find(std::string(name));
      if (it == values_copy.end()) return wyrerr::Plain("zk: could not connect to a server");
      return it->second;
    };
  }
};

using mockcluster::MockCluster;

// Options for a plaintext producer on `brokers`, with short waits; every
// pause is recorded instead of slept.
struct Recorder {
  // Held by shared pointers because the pause function keeps its own references and may outlive
  // the Recorder. The mutex is there as pauses may come from another thread than the one calling
  // Get.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<milliseconds>> pauses = std::make_shared<std::vector<milliseconds>>();
  Pause Fn() const {
    auto m = mu;
    auto p = pauses;
    // Returns at once after noting the duration, so retries run without their waits.
    return [m, p](milliseconds d) {
      std::lock_guard<std::mutex> lock(*m);
      p->push_back(d);
    };
  }
  std::vector<milliseconds> Get() const {
    std::lock_guard<std::mutex> lock(*mu);
    return *pauses;
  }
};

// Writes both settings into `params` when given, replacing what was there, so that the caller can
// watch `uri_reads`. Otherwise a local table is used, which may die on return because Source
// copies it. Without `rec` the pauses are really slept.
Options PlainOptions(const std::string& brokers, Params* params = nullptr,
                     Recorder* rec = nullptr) {
  Params local;
  if (params == nullptr) params = &local;
  params->values["kafkauri"] = brokers;
  params->values["kafkasecuremode"] = "no";
  Options o;
  o.params = params->Source();
  if (rec != nullptr) o.pause = rec->Fn();
  // Differs from the 300 ms metadata back-off on purpose: UnreachableClusterFailsAfterEveryAttempt
  // picks the attempt pauses out of the record by this value.
  o.attempt_pause = milliseconds(7);
  o.metadata_retries = 1;
  o.metadata_backoff = milliseconds(300);
  // Bounds how long a send to a stopped cluster takes to fail; the default would hold such a test
  // for 30 s.
  o.send_timeout = milliseconds(1500);
  o.close_timeout = milliseconds(500);
  return o;
}

// A self-signed certificate and its key, in PEM.
struct CertKey {
  std::string cert, key;
};

std::string ToPem(int (*write)(BIO*, void*), void* obj) {
  tlscipher::BioPtr b(BIO_new(BIO_s_mem()));
  write(b.get(), obj);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied into the result before `b` is
  // freed on return.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Makes a fresh P-256 key for each call, so two certificates never share one, even under the same
// name. UnusableFilesFail relies on this for its mismatched pair.
CertKey MakeCert(const char* cn) {
  tlscipher::PKeyPtr key(EVP_EC_gen("P-256"));
  tlscipher::X509Ptr cert(X509_new());
  EVP_PKEY* k = key.get();
  X509* x = cert.get();
  // The version field counts from zero: 2 stands for X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from now for 3600 s, far longer than a test runs.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  // Points into the certificate, which keeps ownership. The entry added below therefore becomes
  // the subject at once, and the same name is then set as issuer, which makes the certificate
  // self-issued.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Has to come last: the signature covers the fields set above, and a later change would make it
  // invalid.
  X509_sign(x, k, EVP_sha256());
  CertKey out;
  out.cert = ToPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  out.key = ToPem(
      [](BIO* b, void* o) {
        // No cipher is given, so the key is written unencrypted. An encrypted one could not be
        // loaded by initTLS, whose password callback refuses.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      k);
  return out;
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before anyone reads it. Truncating lets a test replace an earlier, longer file.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Two directories standing for the working directory and /etc/opt/halvex/qor.
class CertDirs : public ::testing::Test {
 protected:
  // Only the working directory is created. Neither place holds a certificate file until the test
  // writes one, so a missing file is the starting state.
  void SetUp() override {
    opts_.work_dir = (tmp_.path() / "work").string();
    opts_.fallback_dir = (tmp_.path() / "etc").string();
    fs::create_directories(opts_.work_dir);
  }
  // Writes the three files below `dir` (work_dir or fallback_dir).
  void WriteAll(const std::string& dir, const std::string& ca, const CertKey& client) {
    // These relative names must match the ones the lookup uses; both directories share the same
    // layout.
    WriteFile(fs::path(dir) / "certs/rootCAs/SSCert.pem", ca);
    WriteFile(fs::path(dir) / "certs/servercert.pem", client.cert);
    WriteFile(fs::path(dir) / "certs/serverkey.pem", client.key);
  }
  testenv::TempDir tmp_;
  Options opts_;
};

std::string Prop(const std::vector<std::pair<std::string, std::string>>& props,
                 const std::string& name) {
  for (const auto& [n, v] : props) {
    if (n == name) return v;
  }
  // A marker of its own, so that an absent property is not mistaken for one set to an empty value.
  return "<unset>";
}

// ---- settings ----

TEST(GetConfig, StoreFirstThenEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> store;  // absent name: the read fails
    const char* env_uri;
    const char* env_mode;
    std::string want_brokers;  // "" : an error is wanted
    bool want_tls;
    std::string want_err;
  };
  // The second row shows that URI and mode are not mixed: the store's "yes" is ignored along with
  // its empty URI, and the environment's "no" turns TLS off. In the error rows a cause follows the
  // comma only when a store read failed; a value that was read but empty leaves none.
  const Case cases[] = {
      {"store wins, env ignored",
       {{"kafkauri", "s1:9092"}, {"kafkasecuremode", "yes"}},
       "e1:9092",
       "no",
       "s1:9092",
       true,
       ""},
      {"empty store uri takes env",
       {{"kafkauri", ""}, {"kafkasecuremode", "yes"}},
       "e1:9092",
       "no",
       "e1:9092",
       false,
       ""},
      {"store unreachable takes env", {}, "e1:9092,e2:9092", "yes", "e1:9092,e2:9092", true, ""},
      {"store uri with empty mode never asks env",
       {{"kafkauri", "s1:9092"}, {"kafkasecuremode", ""}},
       "e1:9092",
       "no",
       "",
       false,
       "ErrInvalidInput: Invalid Kafka details"},
      {"mode read fails",
       {{"kafkauri", "s1:9092"}},
       "e1:9092",
       "no",
       "",
       false,
       "ErrInvalidInput: Invalid Kafka details, zk: could not connect to a server"},
      {"nothing anywhere",
       {},
       nullptr,
       nullptr,
       "",
       false,
       "ErrInvalidInput: Invalid Kafka details, zk: could not connect to a server"},
      {"env uri without mode",
       {{"kafkauri", ""}},
       "e1:9092",
       nullptr,
       "",
       false,
       "ErrInvalidInput: Invalid Kafka details"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so each row starts from the original environment; the rows' null
    // entries clear the variable even if the machine has it set.
    EnvVars env({{"KAFKA_URI", c.env_uri}, {"KAFKA_SECURE_MODE", c.env_mode}});
    Params p{c.store};
    Options o;
    o.params = p.Source();
    wyrerr::Result<BrokerConfig> got = getConfig(o);
    if (c.want_brokers.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err()->Error(), c.want_err);
      ASSERT_NE(wyrerr::AsErrorT(got.err()), nullptr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(got->brokers, c.want_brokers);
    EXPECT_EQ(got->tls, c.want_tls);
  }
}

TEST(GetConfig, OnlyNoInAnyCaseTurnsTLSOff) {
  // " no" and "none" contain the word but are not exactly two letters long, so TLS stays on for
  // them.
  const std::pair<const char*, bool> modes[] = {
      {"no", false},   {"No", false}, {"NO", false}, {"nO", false},  {"yes", true},
      {"false", true}, {"off", true}, {" no", true}, {"none", true},
  };
  for (auto [mode, tls] : modes) {
    Params p{{{"kafkauri", "b:1"}, {"kafkasecuremode", mode}}};
    Options o;
    o.params = p.Source();
    auto got = getConfig(o);
    ASSERT_TRUE(got.ok()) << mode;
    EXPECT_EQ(got->tls, tls) << mode;
  }
}

TEST(ProducerProperties, FixedSettingsAndUntrimmedBrokers) {
  // The space before "b:2" and the empty entry between the two commas are both kept; the split
  // neither trims nor drops.
  EXPECT_EQ(SplitBrokers("a:1, b:2,,c:3"), (std::vector<std::string>{"a:1", " b:2", "", "c:3"}));
  EXPECT_EQ(SplitBrokers("a:1"), (std::vector<std::string>{"a:1"}));

  auto props = ProducerProperties({"a:1, b:2", false}, nullptr);
  EXPECT_EQ(Prop(props, "bootstrap.servers"), "a:1, b:2");
  EXPECT_EQ(Prop(props, "client.id"), "QORSyncProducer");
  EXPECT_EQ(Prop(props, "message.max.bytes"), "32000012");
  // Zero retries in the client is what lets Send promise that nothing is sent again.
  EXPECT_EQ(Prop(props, "message.send.max.retries"), "0");
  EXPECT_EQ(Prop(props, "delivery.report.only.error"), "false");
  EXPECT_EQ(Prop(props, "security.protocol"), "plaintext");
  EXPECT_EQ(Prop(props, "ssl.ca.pem"), "<unset>");

  // The material is not real PEM: here it only has to reach its properties unchanged. The next
  // test uses real certificates.
  TLSSettings tls{"CA", "CERT", "KEY", 0x0303, 0x0304, true};
  props = ProducerProperties({"a:1", true}, &tls);
  EXPECT_EQ(Prop(props, "security.protocol"), "ssl");
  EXPECT_EQ(Prop(props, "ssl.ca.pem"), "CA");
  EXPECT_EQ(Prop(props, "ssl.certificate.pem"), "CERT");
  EXPECT_EQ(Prop(props, "ssl.key.pem"), "KEY");
  EXPECT_EQ(Prop(props, "enable.ssl.certificate.verification"), "true");
  // A location would name a second source of trusted certificates beside the filtered CA text.
  EXPECT_EQ(Prop(props, "ssl.ca.location"), "<unset>");
}

// Every property is one the client accepts.
TEST(ProducerProperties, ClientAcceptsThem) {
  // Real material is needed because creating the client loads it, whereas conf->set alone would
  // take the text as it is.
  CertKey ca = MakeCert("ca"), client = MakeCert("client");
  TLSSettings tls{ca.cert, client.cert, client.key, 0x0303, 0x0304, true};
  // The null entry covers the plaintext set of properties, the other one the TLS set.
  for (const TLSSettings* t : std::vector<const TLSSettings*>{nullptr, &tls}) {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    for (const auto& [name, value] : ProducerProperties({"127.0.0.1:1", t != nullptr}, t)) {
      std::string err;
      EXPECT_EQ(conf->set(name, value, err), RdKafka::Conf::CONF_OK) << name << ": " << err;
    }
    std::string err;
    // Creation does not wait for a connection, so nothing has to listen on the broker address.
    std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), err));
    EXPECT_TRUE(p) << err;
  }
}

// ---- TLS files ----

TEST_F(CertDirs, EachFileFromWorkDirElseFallback) {
  // Different certificates for the two places, so that the text returned tells which file was
  // read.
  CertKey ca = MakeCert("ca"), work = MakeCert("work"), etc = MakeCert("etc");
  WriteAll(opts_.fallback_dir, ca.cert, etc);
  // Only the CA in the working directory: the pair comes from the fallback.
  WriteFile(fs::path(opts_.work_dir) / "certs/rootCAs/SSCert.pem", ca.cert);
  auto got = initTLS(opts_);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->cert_pem, etc.cert);
  EXPECT_EQ(got->key_pem, etc.key);
  EXPECT_TRUE(got->verify_peer);

  // The fallback files are still there; the working directory has to win as soon as it holds the
  // pair.
  WriteAll(opts_.work_dir, ca.cert, work);
  got = initTLS(opts_);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->cert_pem, work.cert);
}

TEST_F(CertDirs, VersionsComeFromTheSettingsFile) {
  CertKey ca = MakeCert("ca"), client = MakeCert("client");
  WriteAll(opts_.work_dir, ca.cert, client);
  const fs::path settings = tmp_.path() / "tls.config";
  WriteFile(settings, "min_version=TLS13\nmax_version=TLS13\n");
  tlscipher::SetConfigPathForTest(settings.string());
  auto got = initTLS(opts_);
  // Put back before the first assertion, which may leave the test early: the path is set outside
  // the fixture and would otherwise carry over into later tests.
  tlscipher::SetConfigPathForTest("");
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->min_version, tlscipher::kTLS13);
  EXPECT_EQ(got->max_version, tlscipher::kTLS13);
}

TEST_F(CertDirs, MissingEverywhereNamesTheRelativePath) {
  auto got = initTLS(opts_);
  ASSERT_FALSE(got.ok());
  // The CA file is read first, so it is the one named, and with no file in either place the path
  // under the working directory is reported.
  EXPECT_NE(got.err()->Error().find(opts_.work_dir + "/certs/rootCAs/SSCert.pem"),
            std::string::npos)
      << got.err()->Error();
}

TEST_F(CertDirs, OnlyParseableCACertificatesAreKept) {
  CertKey a = MakeCert("a"), b = MakeCert("b"), client = MakeCert("client");
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nTUlJQm9ndXM=\n-----END CERTIFICATE-----\n";
  // Mixes two good certificates with a stray line, a certificate block that does not parse and a
  // private key. Only the two good ones may remain, in file order and with nothing between them.
  WriteAll(opts_.work_dir, "junk line\n" + a.cert + broken + client.key + b.cert, client);
  auto got = initTLS(opts_);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->ca_pem, a.cert + b.cert);
}

TEST_F(CertDirs, UnusableFilesFail) {
  CertKey ca = MakeCert("ca"), client = MakeCert("client"), other = MakeCert("other");
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string want;  // part of the error
  };
  // Each row spoils one file and leaves the others good, so the error can come only from that
  // check. The "no key" row puts a certificate where the key belongs: well-formed PEM, but no
  // private key in it.
  const Case cases[] = {
      {"no parseable CA", "not a certificate\n", client.cert, client.key, "no parseable CA"},
      {"key of another certificate", ca.cert, client.cert, other.key, "does not match"},
      {"no certificate", ca.cert, "garbage", client.key, "failed to find a certificate"},
      {"no key", ca.cert, client.cert, client.cert, "failed to find a private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites all three files, so nothing of the previous row is left.
    WriteAll(opts_.work_dir, c.ca, {c.cert, c.key});
    auto got = initTLS(opts_);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.err()->Error().find(c.want), std::string::npos) << got.err()->Error();
  }
}

TEST_F(CertDirs, TLSOnWithMissingCAFailsWithoutAttempts) {
  Recorder rec;
  Params p{{{"kafkauri", "127.0.0.1:1"}, {"kafkasecuremode", "yes"}}};
  // The fixture's directories stay empty, so TLS is on and the CA file is missing from both.
  opts_.params = p.Source();
  opts_.pause = rec.Fn();
  auto got = NewProducer(opts_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err()->Error().find("SSCert.pem: No such file or directory"), std::string::npos)
      << got.err()->Error();
  // Every failed attempt is followed by a pause, so an empty record shows that creation stopped
  // before the first one.
  EXPECT_TRUE(rec.Get().empty());
}

// ---- producer on a mock cluster ----

TEST(Producer, NoTLSReadsNoCertificateFiles) {
  MockCluster mc;
  for (const char* mode : {"no", "No", "NO"}) {
    Params p{{{"kafkauri", mc.Bootstraps()}, {"kafkasecuremode", mode}}};
    Options o = PlainOptions(mc.Bootstraps());
    o.params = p.Source();
    // Neither directory exists, so creation could not succeed if it tried to load the certificate
    // files.
    o.work_dir = "/nonexistent/work";
    o.fallback_dir = "/nonexistent/etc";
    auto got = NewProducer(o);
    // The streamed text is evaluated only when the expectation fails, so err() is not called on a
    // good result.
    EXPECT_TRUE(got.ok()) << mode << ": " << got.err()->Error();
  }
}

// Both producers take one message record whose topic is no plain text, so
// that a text in the topic's place does not compile.
template <class P>
concept SendsTexts = requires(P& p) {
  p.Send("ReportingEvents", "k", "v");
};
template <class P>
concept SendsTextRecord = requires(P& p) {
  p.Send({"k", "v", "ReportingEvents"});
};
static_assert(!SendsTexts<Producer> && !SendsTexts<LazyProducer>);
static_assert(!SendsTextRecord<Producer> && !SendsTextRecord<LazyProducer>);
template <class P>
concept SendsMessage = requires(P& p) {
  p.Send({Topic("ReportingEvents"), "k", "v"});
};
// The counterpart of the two refusals above, which would also hold if Send took something else
// entirely: the proper record must still be accepted.
static_assert(SendsMessage<Producer> && SendsMessage<LazyProducer>);

TEST(Producer, SendsWhatReadsBack) {
  MockCluster mc;
  mc.CreateTopic("ReportingEvents");
  auto p = NewProducer(PlainOptions(mc.Bootstraps()));
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  struct Case {
    std::optional<std::string> key, value;
  };
  // Absent and empty are separate cases for key and value, because a reader of the topic can tell
  // them apart. The last value is built with an explicit length of 3, so that its zero byte is
  // part of it.
  const Case cases[] = {
      {"k1", "{\"a\":1}"},
      {std::nullopt, "no key"},
      {std::nullopt, ""},  // the "EncryptionPolicy" notice
      {"", "empty key"},
      {"k5", std::nullopt},
      {"bin\0ary", std::string("v\0v", 3)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ((*p)->Send({Topic("ReportingEvents"), c.key, c.value}), nullptr);
  }
  auto got = mc.ReadBack("ReportingEvents", std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  // Compares by position, which relies on the sends above being made one after another and on the
  // topic reading back in that order.
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].key, cases[i].key);
    EXPECT_EQ(got[i].value, cases[i].value);
  }
}

// Each sender waits for its own message's report.
TEST(Producer, ConcurrentSends) {
  MockCluster mc;
  mc.CreateTopic("ReportingEvents");
  auto p = NewProducer(PlainOptions(mc.Bootstraps()));
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failed{0};
  {
    // The jthreads join at the end of this block, so all 100 sends (4 threads of 25) have returned
    // before the counts are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value, since the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string v = std::to_string(t) + "/" + std::to_string(i);
          if ((*p)->Send({Topic("ReportingEvents"), std::nullopt, v}) != nullptr) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mc.ReadBack("ReportingEvents", kThreads * kEach).size(), size_t{kThreads * kEach});
}

TEST(Producer, SendErrors) {
  MockCluster mc;
  auto p = NewProducer(PlainOptions(mc.Bootstraps()));
  ASSERT_TRUE(p.ok()) << p.err()->Error();

  // An empty topic gives a coded input error, unlike the plain error after Close below.
  wyrerr::Err err = (*p)->Send({Topic(""), "k", "v"});
  ASSERT_NE(wyrerr::AsErrorT(err), nullptr);
  EXPECT_EQ(err->Error(), "ErrInvalidInput: Invalid topic details");

  EXPECT_EQ((*p)->Close(), nullptr);
  // Sent twice to show that the closed state lasts and that the first refusal changes nothing.
  for (int i = 0; i < 2; ++i) {
    err = (*p)->Send({Topic("ReportingEvents"), "k", "v"});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "Kafka producer is nil");
    EXPECT_EQ(wyrerr::AsErrorT(err), nullptr);
  }
  EXPECT_EQ((*p)->Close(), nullptr);
}

TEST(Producer, UnreachableClusterFailsAfterEveryAttempt) {
  MockCluster mc;
  // Down before creation, so no attempt can reach the cluster.
  mc.SetAllDown(true);
  Recorder rec;
  Options o = PlainOptions(mc.Bootstraps(), nullptr, &rec);
  auto got = NewProducer(o);
  ASSERT_FALSE(got.ok());
  ASSERT_NE(AsKafkaError(got.err()), nullptr) << got.err()->Error();
  std::vector<milliseconds> attempt_pauses;
  for (milliseconds d : rec.Get()) {
    // The record may hold other waits than those between attempts, so only the 7 ms ones are
    // counted. PlainOptions leaves `attempts` at its default of 3.
    if (d == o.attempt_pause) attempt_pauses.push_back(d);
  }
  EXPECT_EQ(attempt_pauses.size(), 3u);  // the last attempt is followed by one too
}

TEST(Producer, SendReturnsTheClientErrorWhenBrokersGoDown) {
  MockCluster mc;
  mc.CreateTopic("CloudAccounts");
  auto p = NewProducer(PlainOptions(mc.Bootstraps()));
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  // Shows that the connection works, so the failure that follows can be put down to the outage.
  ASSERT_EQ((*p)->Send({Topic("CloudAccounts"), std::nullopt, "before"}), nullptr);
  mc.SetAllDown(true);
  wyrerr::Err err = (*p)->Send({Topic("CloudAccounts"), std::nullopt, "while down"});
  ASSERT_NE(err, nullptr);
  const KafkaError* k = AsKafkaError(err);
  ASSERT_NE(k, nullptr) << err->Error();
  // The client gives the message up itself once its time has run out; no broker has answered.
  EXPECT_EQ(k->Code(), RdKafka::ERR__MSG_TIMED_OUT) << err->Error();
}

// A retriable broker error would be retried by the client's default
// settings; here it goes back to the sender and the message is not resent.
TEST(Producer, BrokerErrorIsReturnedAndNotResent) {
  MockCluster mc;
  mc.CreateTopic("ReportingEvents");
  auto p = NewProducer(PlainOptions(mc.Bootstraps()));
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  // Queues a single error. If the client did resend, its second try would be accepted and
  // "refused" would turn up in the topic.
  mc.PushProduceError(RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  wyrerr::Err err = (*p)->Send({Topic("ReportingEvents"), std::nullopt, "refused"});
  ASSERT_NE(err, nullptr);
  const KafkaError* k = AsKafkaError(err);
  ASSERT_NE(k, nullptr) << err->Error();
  EXPECT_EQ(k->Code(), RdKafka::ERR_NOT_ENOUGH_REPLICAS) << err->Error();
  ASSERT_EQ((*p)->Send({Topic("ReportingEvents"), std::nullopt, "accepted"}), nullptr);
  // Asks for two messages although one is expected, so that the read waits up to 2 s and a resent
  // message would have time to show up.
  auto got = mc.ReadBack("ReportingEvents", 2, std::chrono::seconds(2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "accepted");
}

// A Close while a Send waits: the sender gets an error, not a freed client.
TEST(Producer, CloseDuringSend) {
  MockCluster mc;
  mc.CreateTopic("ReportingEvents");
  Options o = PlainOptions(mc.Bootstraps());
  // Longer than the 10 s limit checked below, so a sender that returns in time was released by
  // Close and not by its own time-out.
  o.send_timeout = milliseconds(20000);
  o.close_timeout = milliseconds(200);
  auto p = NewProducer(o);
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  mc.SetAllDown(true);
  // Written by the sender thread and read only after join, so it needs no lock.
  wyrerr::Err send_err;
  std::thread sender([&] { send_err = (*p)->Send({Topic("ReportingEvents"), "k", "v"}); });
  // Gives the sender time to get into its wait; a Close that came first would make Send return the
  // plain "nil" error instead.
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  wyrerr::Err close_err = (*p)->Close();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Close reports the message it had to drop after its 200 ms, and the sender gets an error of its
  // own.
  ASSERT_NE(close_err, nullptr);
  ASSERT_NE(send_err, nullptr);
  const KafkaError* k = AsKafkaError(send_err);
  ASSERT_NE(k, nullptr) << send_err->Error();
  // Which code comes depends on whether the message was still queued or already on its way to a
  // broker when it was dropped; both are right.
  EXPECT_TRUE(k->Code() == RdKafka::ERR__PURGE_QUEUE || k->Code() == RdKafka::ERR__PURGE_INFLIGHT)
      << send_err->Error();
}

// A send whose report is late becomes a wait on a peer: the hook is asked
// once, and a refusal ends the wait at once. One answered at once asks
// nothing.
TEST(Producer, LateReportWaitsAsOnAPeer) {
  peerturn::test::CountingHook hook;
  MockCluster mc;
  mc.CreateTopic("ReportingEvents");
  Options o = PlainOptions(mc.Bootstraps());
  o.send_timeout = milliseconds(1000);
  auto p = NewProducer(o);
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  ASSERT_EQ((*p)->Send({Topic("ReportingEvents"), std::nullopt, "up"}), nullptr);
  // Taken as the base for the later counts, because even the quick send may have asked once on a
  // slow machine.
  const int quick = hook.asked();
  EXPECT_LE(quick, 1);  // a loaded machine may be late once
  mc.SetAllDown(true);
  wyrerr::Err err = (*p)->Send({Topic("ReportingEvents"), std::nullopt, "granted"});
  ASSERT_NE(AsKafkaError(err), nullptr) << err;
  EXPECT_EQ(AsKafkaError(err)->Code(), RdKafka::ERR__MSG_TIMED_OUT);
  // One question for the whole wait of about a second, not one for each wake-up.
  EXPECT_EQ(hook.asked(), quick + 1);
  hook.Grant(false);
  const auto start = std::chrono::steady_clock::now();
  err = (*p)->Send({Topic("ReportingEvents"), std::nullopt, "refused"});
  ASSERT_NE(err, nullptr);
  // A refused wait is no failure of the client, so the error must not be a KafkaError.
  EXPECT_EQ(AsKafkaError(err), nullptr) << err->Error();
  // The limit lies between the 20 ms after which the hook is asked and the 1000 ms time-out, so
  // only the refusal can have ended the wait this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(hook.asked(), quick + 2);
}

// The calling thread's CPU: the rest of the process (the mock cluster, the
// client's own threads) is not the waiting under test.
double ThreadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  // Adds user and system time in seconds: 1 s and 250000 us give 1.25.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Senders waiting on a cluster that stopped answering sleep until their
// reports come: 200 of them for 1.5 s cost their threads about 0.1 s of CPU
// under ASan (a wait in steps of 1 ms took over 7 s), and each gets its
// time-out.
TEST(Producer, WaitingSendersSleep) {
  MockCluster mc;
  mc.CreateTopic("ReportingEvents");
  auto p = NewProducer(PlainOptions(mc.Bootstraps()));
  ASSERT_TRUE(p.ok()) << p.err()->Error();
  // Makes sure the producer has worked before the outage, so the senders below wait for reports
  // and not for a first contact.
  ASSERT_EQ((*p)->Send({Topic("ReportingEvents"), std::nullopt, "up"}), nullptr);
  mc.SetAllDown(true);
  constexpr int kSenders = 200;
  std::atomic<int> timed_out{0};
  std::atomic<std::int64_t> sender_cpu_us{0};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        const double before = ThreadCpuSeconds();
        wyrerr::Err err = (*p)->Send({Topic("ReportingEvents"), std::nullopt, "down"});
        // Measured inside the sender, as the figure covers only the calling thread. Added up in
        // whole microseconds, so 0.0005 s counts as 500.
        sender_cpu_us += static_cast<std::int64_t>((ThreadCpuSeconds() - before) * 1e6);
        const KafkaError* k = AsKafkaError(err);
        if (k != nullptr && k->Code() == RdKafka::ERR__MSG_TIMED_OUT) ++timed_out;
      });
    }
  }
  // The limit is on the sum over all 200 senders, which leaves each about 5 ms of CPU for its 1.5
  // s wait.
  EXPECT_LT(static_cast<double>(sender_cpu_us.load()) / 1e6, 1.0);
  EXPECT_EQ(timed_out.load(), kSenders);
}

// ---- created once, on first use ----

TEST(LazyProducer, FailedCreationLeavesNothingAndTheNextSendTriesAgain) {
  MockCluster mc;
  mc.CreateTopic("CloudAccounts");
  mc.SetAllDown(true);
  Params params;
  // Handing in `params` lets the test count creations through `uri_reads`.
  LazyProducer lazy(PlainOptions(mc.Bootstraps(), &params));
  wyrerr::Err err = lazy.Send({Topic("CloudAccounts"), std::nullopt, "x"});
  ASSERT_NE(AsKafkaError(err), nullptr);
  // One read although creation makes three attempts: the settings are read once, before the
  // attempts begin.
  EXPECT_EQ(*params.uri_reads, 1);

  mc.SetAllDown(false);
  EXPECT_EQ(lazy.Send({Topic("CloudAccounts"), std::nullopt, "y"}), nullptr);
  EXPECT_EQ(lazy.Send({Topic("CloudAccounts"), std::nullopt, "z"}), nullptr);
  EXPECT_EQ(*params.uri_reads, 2);  // made on the second send, kept for the third
  auto got = mc.ReadBack("CloudAccounts", 2);
  ASSERT_EQ(got.size(), 2u);
  // "x" is not in the topic: its creation failed, so it was never handed to a client.
  EXPECT_EQ(got[0].value, "y");
}

TEST(LazyProducer, ConcurrentFirstUsesMakeOneProducer) {
  MockCluster mc;
  Params params;
  LazyProducer lazy(PlainOptions(mc.Bootstraps(), &params));
  // Sized before the threads start and not resized after, so each thread can write its own slot
  // without a lock.
  std::vector<std::shared_ptr<Producer>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : got) {
      threads.emplace_back([&lazy, &slot] {
        auto r = lazy.Get();
        if (r.ok()) slot = *r;
      });
    }
  }
  // Counts creations, so it would catch a second producer that was made and then thrown away.
  EXPECT_EQ(*params.uri_reads, 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  // Needed beside the comparison above, which would also hold if all eight calls had failed and
  // left null.
  EXPECT_NE(got[0], nullptr);
}

TEST(LazyProducer, AfterCloseNoProducerIsMade) {
  MockCluster mc;
  mc.CreateTopic("ReportingEvents");
  struct Case {
    const char* name;
    bool used_before_close;
  };
  for (Case c : {Case{"never used", false}, Case{"used", true}}) {
    SCOPED_TRACE(c.name);
    Params params;
    // A new object and counter for each case, since a closed LazyProducer stays closed.
    LazyProducer lazy(PlainOptions(mc.Bootstraps(), &params));
    if (c.used_before_close) {
      ASSERT_EQ(lazy.Send({Topic("ReportingEvents"), "k", "v"}), nullptr);
    }
    // Closing one that was never used succeeds as well, as there is nothing to release.
    EXPECT_EQ(lazy.Close(), nullptr);
    wyrerr::Err err = lazy.Send({Topic("ReportingEvents"), "k", "late"});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "Kafka producer is nil");
    // The late send must not even read the settings: the count stays at 1 from the first use, or
    // at 0 when there was none.
    EXPECT_EQ(*params.uri_reads, c.used_before_close ? 1 : 0);
  }
}

}  // namespace
}  // namespace mq
