#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "shared/mq/mq.h"
#include "shared/mq/store.h"
#include "shared/qlog/qlog.h"
#include "shared/tlscipher/tlscipher.h"

namespace mq {
namespace {

const qlog::LogFields kLog{qlog::kModMessageQueue, qlog::kOpInit, nullptr};

constexpr std::string_view kCAFile = "certs/rootCAs/SSCert.pem";
constexpr std::string_view kCertFile = "certs/servercert.pem";
constexpr std::string_view kKeyFile = "certs/serverkey.pem";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool IsNo(std::string_view mode) {
  return mode.size() == 2 && (mode[0] == 'n' || mode[0] == 'N') &&
         (mode[1] == 'o' || mode[1] == 'O');
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The relative name when it exists, else the absolute one when that exists,
// else the relative one, so that a failure names the expected place.
std::string ChooseFile(const Options& opts, std::string_view name) {
  std::string rel = Join(opts.work_dir, name);
  if (doesFileExists(rel)) return rel;
  std::string abs = Join(opts.fallback_dir, name);
  if (doesFileExists(abs)) return abs;
  return rel;
}

wyrerr::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return wyrerr::Plain("open " + path + ": " + std::strerror(e));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return wyrerr::Plain("read " + path + ": I/O error");
  return s.str();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio MemBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never prompts on the terminal for an encrypted key.
int NoPassword(char*, int, int, void*) { return -1; }

// Every CERTIFICATE block that parses, re-encoded; other blocks are skipped.
std::string ParseableCerts(const std::string& pem) {
  std::string out;
  Bio in = MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      const unsigned char* p = data;
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) {
        Bio mem(BIO_new(BIO_s_mem()));
        if (PEM_write_bio_X509(mem.get(), cert.get()) == 1) {
          char* buf = nullptr;
          long n = BIO_get_mem_data(mem.get(), &buf);
          out.append(buf, static_cast<size_t>(n));
        }
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

std::string LastOpenSSLError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no usable PEM data";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Checks what a TLS handshake needs of the pair: a certificate, a private
// key that is not locked by a passphrase, and that they belong together.
wyrerr::Err LoadKeyPair(const std::string& cert_path, const std::string& cert_pem,
                        const std::string& key_path, const std::string& key_pem) {
  Bio cb = MemBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr));
  if (!cert) {
    return wyrerr::Plain("failed to find a certificate in " + cert_path + ": " +
                         LastOpenSSLError());
  }
  Bio kb = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr));
  if (!key) {
    return wyrerr::Plain("failed to find a private key in " + key_path + ": " + LastOpenSSLError());
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return wyrerr::Plain("private key in " + key_path + " does not match the certificate in " +
                         cert_path);
  }
  return nullptr;
}

}  // namespace

bool doesFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

wyrerr::Result<BrokerConfig> getConfig(const Options& opts) {
  ParamSource params = opts.params ? opts.params : StoreParamSource();
  std::string brokers;
  std::string mode;
  wyrerr::Err store_err;
  wyrerr::Result<std::string> uri = params("kafkauri");
  if (!uri.ok() || uri->empty()) {
    if (!uri.ok()) store_err = uri.err();
    brokers = Env("KAFKA_URI");
    mode = Env("KAFKA_SECURE_MODE");
  } else {
    brokers = *uri;
    wyrerr::Result<std::string> m = params("kafkasecuremode");
    if (m.ok()) {
      mode = *m;
    } else {
      store_err = m.err();
    }
  }
  kLog.Debugf("Configured Kafka URI: %v, Secure mode: %v \n", brokers, mode);
  if (!brokers.empty() && !mode.empty()) return BrokerConfig{brokers, !IsNo(mode)};
  kLog.Errorf("Invalid Kafka details: %v\n", store_err);
  return wyrerr::New(wyrerr::ErrInvalidInput, "Invalid Kafka details", store_err);
}

wyrerr::Result<TLSSettings> initTLS(const Options& opts) {
  const std::string ca_path = ChooseFile(opts, kCAFile);
  const std::string cert_path = ChooseFile(opts, kCertFile);
  const std::string key_path = ChooseFile(opts, kKeyFile);

  wyrerr::Result<std::string> ca = ReadFile(ca_path);
  if (!ca.ok()) {
    kLog.Errorf("Error while reading CA cert file, %v\n", ca.err());
    return ca.err();
  }
  TLSSettings out;
  out.ca_pem = ParseableCerts(*ca);
  // The client would fall back to the system's trust store when given no CA
  // at all, trusting brokers this service never chose to trust.
  if (out.ca_pem.empty()) {
    wyrerr::Err err = wyrerr::Plain("no parseable CA certificate in " + ca_path);
    kLog.Errorf("Error while reading CA cert file, %v\n", err);
    return err;
  }

  wyrerr::Result<std::string> cert = ReadFile(cert_path);
  wyrerr::Result<std::string> key = cert.ok() ? ReadFile(key_path) : cert;
  wyrerr::Err err = !cert.ok()  ? cert.err()
                    : !key.ok() ? key.err()
                                : LoadKeyPair(cert_path, *cert, key_path, *key);
  if (err) {
    kLog.Errorf("Error while loading certificate and key pair, %v\n", err);
    return err;
  }
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  out.min_version = tlscipher::GetMinVersion();
  out.max_version = tlscipher::GetMaxVersion();
  out.verify_peer = true;
  return out;
}

std::vector<std::string> SplitBrokers(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    out.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace mq
