#pragma once
// The service's certificate files and the OpenSSL objects made from them:
// where a file is found, reading it whole, trusting a CA bundle, and making
// a TLS client of the settings file (tlscipher.h) and the three files.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace tlscipher {

// One deleter for every OpenSSL object the service owns.
struct OpenSSLFree {
  void operator()(SSL_CTX* p) const;
  void operator()(SSL* p) const;
  void operator()(BIO* p) const;
  void operator()(X509* p) const;
  void operator()(X509_STORE* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_PKEY_CTX* p) const;
  void operator()(EVP_CIPHER_CTX* p) const;
};
template <class T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;
using SslCtxPtr = OpenSSLPtr<SSL_CTX>;
using SslPtr = OpenSSLPtr<SSL>;
using BioPtr = OpenSSLPtr<BIO>;
using X509Ptr = OpenSSLPtr<X509>;
using X509StorePtr = OpenSSLPtr<X509_STORE>;
using PKeyPtr = OpenSSLPtr<EVP_PKEY>;

// The thread's OpenSSL error queue as one text ("; " between entries, "" when
// empty); the queue is left empty.
std::string OpenSSLErrorText();
// `what`, then ": " and the queue's text when there is one.
wyrerr::Err OpenSSLFailure(std::string what);

// The client's files, relative to the directories below.
inline constexpr std::string_view kCAFile = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kCertFile = "certs/servercert.pem";
inline constexpr std::string_view kKeyFile = "certs/serverkey.pem";
inline constexpr std::string_view kDefaultCertDir = "/etc/opt/halvex/qor";

struct CertDirs {
  std::string work_dir;                                     // "": the working directory
  std::string fallback_dir = std::string(kDefaultCertDir);  // "": none
};

// True unless a status query says the path does not exist.
bool doesFileExists(const std::string& path);

// `relative` below the working directory when it is there, else below the
// fall-back directory when it is there, else the first again, so that the
// failure to read it names the expected place.
std::string ResolveCertFile(const CertDirs& dirs, std::string_view relative);

struct ClientCertFiles {
  std::string ca;    // trusted certificates (PEM bundle)
  std::string cert;  // the client's certificate chain
  std::string key;   // its private key
};
// The three files, each resolved by itself.
ClientCertFiles ResolveClientCertFiles(const CertDirs& dirs);

// The whole file; the error names the path and the system's reason. Nothing
// of the content is left behind in freed memory (key files go through here).
wyrerr::Result<std::string> ReadWholeFile(const std::string& path);

// Adds the certificates of a PEM bundle to `store`, skipping blocks of other
// types, and returns how many the store took (a duplicate counts); what
// follows a CERTIFICATE block that does not parse is ignored.
int AddPEMCerts(X509_STORE* store, std::string_view pem);
// Every CERTIFICATE block of `pem` that parses, re-encoded; other blocks are
// skipped.
std::string ParseableCerts(std::string_view pem);

// Loads the certificate chain and the private key files into `ctx` and checks
// that they belong together.
wyrerr::Err UseKeyPair(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file);

struct ClientOptions {
  bool with_curves = false;  // also the settings file's curve preferences
  bool require_ca = true;    // a CA file without a certificate is an error
};

// Makes `ctx` a client of the service: the settings file's versions (and
// curves when asked), trust in the CA file's certificates only (replacing
// whatever store the context had, e.g. a default bundle), the client's
// certificate and key, and verification of the peer. Works on a context
// another library made, such as libcurl's CURLOPT_SSL_CTX_FUNCTION one.
wyrerr::Err ConfigureClientContext(SSL_CTX* ctx, const ClientCertFiles& files,
                                   const ClientOptions& opts = {});
// A new client context (TLS_client_method), configured as above.
wyrerr::Result<SslCtxPtr> NewClientContext(const ClientCertFiles& files,
                                           const ClientOptions& opts = {});

}  // namespace tlscipher
