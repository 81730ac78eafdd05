/*
 * Turns configuration into the two records a producer is built from: the broker list with its TLS
 * switch, and checked TLS material. getConfig takes its two values from the parameter source or
 * the environment; initTLS reads the CA file first, then the client pair, and stops at the first
 * error. Both log a failure and return it without retrying. Nothing is kept between calls.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "shared/mq/internal/store.h"
#include "shared/mq/mq.h"
#include "shared/qlog/qlog.h"
#include "shared/tlscipher/certfiles.h"
#include "shared/tlscipher/tlscipher.h"

namespace mq {
namespace {

const qlog::LogFields kLog{qlog::kModMessageQueue, qlog::kOpInit, nullptr};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Matches the two letters exactly, so " no", "none" or "false" leave TLS on: a mistyped mode errs
// towards encryption.
bool IsNo(std::string_view mode) {
  return mode.size() == 2 && (mode[0] == 'n' || mode[0] == 'N') &&
         (mode[1] == 'o' || mode[1] == 'O');
}

tlscipher::CertDirs Dirs(const Options& opts) { return {opts.work_dir, opts.fallback_dir}; }

// The BIO reads straight from the bytes of `text` without a copy, so the string must outlive it;
// never pass a temporary.
tlscipher::BioPtr MemBio(const std::string& text) {
  return tlscipher::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never prompts on the terminal for an encrypted key.
int NoPassword(char*, int, int, void*) { return -1; }

std::string LastOpenSSLError() {
  std::string text = tlscipher::OpenSSLErrorText();
  return text.empty() ? "no usable PEM data" : text;
}

// Checks what a TLS handshake needs of the pair: a certificate, a private
// key that is not locked by a passphrase, and that they belong together.
wyrerr::Err LoadKeyPair(const std::string& cert_path, const std::string& cert_pem,
                        const std::string& key_path, const std::string& key_pem) {
  tlscipher::BioPtr cb = MemBio(cert_pem);
  tlscipher::X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr));
  if (!cert) {
    return wyrerr::Plain("failed to find a certificate in " + cert_path + ": " +
                         LastOpenSSLError());
  }
  tlscipher::BioPtr kb = MemBio(key_pem);
  tlscipher::PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr));
  if (!key) {
    return wyrerr::Plain("failed to find a private key in " + key_path + ": " + LastOpenSSLError());
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // A mismatch leaves an entry in this thread's OpenSSL error queue; dropped here so that a
    // later, unrelated report does not pick it up.
    ERR_clear_error();
    return wyrerr::Plain("private key in " + key_path + " does not match the certificate in " +
                         cert_path);
  }
  return nullptr;
}

}  // namespace

wyrerr::Result<BrokerConfig> getConfig(const Options& opts) {
  ParamSource params = opts.params ? opts.params : internal::StoreParamSource();
  std::string brokers;
  std::string mode;
  wyrerr::Err store_err;
  wyrerr::Result<std::string> uri = params("kafkauri");
  // URI and mode come from the same source. With an empty store URI, a stored mode of "yes" is
  // ignored and KAFKA_SECURE_MODE decides. `store_err` stays null when the read worked but was
  // empty.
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
      // The environment is not asked for the mode once the store gave a URI; `mode` stays empty
      // and the check below fails with this cause.
      store_err = m.err();
    }
  }
  kLog.Debugf("Configured Kafka URI: %v, Secure mode: %v \n", brokers, mode);
  if (!brokers.empty() && !mode.empty()) return BrokerConfig{brokers, !IsNo(mode)};
  kLog.Errorf("Invalid Kafka details: %v\n", store_err);
  return wyrerr::New(wyrerr::ErrInvalidInput, "Invalid Kafka details", store_err);
}

wyrerr::Result<TLSSettings> initTLS(const Options& opts) {
  const tlscipher::ClientCertFiles files = tlscipher::ResolveClientCertFiles(Dirs(opts));
  const std::string& ca_path = files.ca;
  const std::string& cert_path = files.cert;
  const std::string& key_path = files.key;

  wyrerr::Result<std::string> ca = tlscipher::ReadWholeFile(ca_path);
  if (!ca.ok()) {
    kLog.Errorf("Error while reading CA cert file, %v\n", ca.err());
    return ca.err();
  }
  TLSSettings out;
  out.ca_pem = tlscipher::ParseableCerts(*ca);
  // The client would fall back to the system's trust store when given no CA
  // at all, trusting brokers this service never chose to trust.
  if (out.ca_pem.empty()) {
    wyrerr::Err err = wyrerr::Plain("no parseable CA certificate in " + ca_path);
    kLog.Errorf("Error while reading CA cert file, %v\n", err);
    return err;
  }

  wyrerr::Result<std::string> cert = tlscipher::ReadWholeFile(cert_path);
  // After a failed certificate read, `key` repeats that result and the key file is not opened. The
  // chain below reports the certificate's error first and reaches LoadKeyPair only with both texts
  // present.
  wyrerr::Result<std::string> key = cert.ok() ? tlscipher::ReadWholeFile(key_path) : cert;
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
    // For the last entry `comma` is npos, and the oversized count is cut at the end of the list.
    // "a:1,,b:2" gives "a:1", "" and "b:2"; an empty list gives one empty entry.
    out.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace mq
