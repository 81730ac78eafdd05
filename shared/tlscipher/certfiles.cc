/*
 * Finds the CA, certificate and key files of a TLS client, reads them and loads them into an
 * OpenSSL context. NewClientContext makes the context and hands it to ConfigureClientContext,
 * which applies the shared settings, the trust store, the key pair and peer verification in turn
 * and stops at the first error. The steps share OpenSSL's per-thread error queue: it is cleared
 * before the work starts and drained into the message on failure, so an error does not carry
 * leftovers of earlier calls.
 */
#include "shared/tlscipher/certfiles.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/tlscipher/tlscipher.h"

namespace tlscipher {
namespace {

// An empty directory leaves the name relative to the process's working directory; "certs" and
// "certs/" both give "certs/name".
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The BIO reads the caller's bytes in place, so `text` must outlive it.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

void OpenSSLFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void OpenSSLFree::operator()(SSL* p) const { SSL_free(p); }
void OpenSSLFree::operator()(BIO* p) const { BIO_free(p); }
// Certificates are reference counted: this drops one reference, and a store that took its own
// keeps the object alive.
void OpenSSLFree::operator()(X509* p) const { X509_free(p); }
void OpenSSLFree::operator()(X509_STORE* p) const { X509_STORE_free(p); }
void OpenSSLFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSSLFree::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void OpenSSLFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }

// Takes the errors off the queue, oldest first, and joins them with "; ". A second call straight
// after returns an empty string.
std::string OpenSSLErrorText() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

wyrerr::Err OpenSSLFailure(std::string what) {
  std::string detail = OpenSSLErrorText();
  if (!detail.empty()) what += ": " + detail;
  return wyrerr::Plain(std::move(what));
}

bool doesFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absent. A file that is there but cannot be examined, for example for
  // lack of permission, counts as existing, so the later open reports the real reason instead of
  // the fallback being used.
  return errno != ENOENT;
}

std::string ResolveCertFile(const CertDirs& dirs, std::string_view relative) {
  std::string first = Join(dirs.work_dir, relative);
  if (doesFileExists(first)) return first;
  if (!dirs.fallback_dir.empty()) {
    std::string fallback = Join(dirs.fallback_dir, relative);
    if (doesFileExists(fallback)) return fallback;
  }
  // With neither file present the work_dir path is returned, so the error of the later open names
  // the primary place.
  return first;
}

ClientCertFiles ResolveClientCertFiles(const CertDirs& dirs) {
  // Each file is looked up on its own, so the three may come from different directories.
  return {ResolveCertFile(dirs, kCAFile), ResolveCertFile(dirs, kCertFile),
          ResolveCertFile(dirs, kKeyFile)};
}

wyrerr::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return wyrerr::Plain("open " + path + ": " + std::strerror(errno));
  std::string out;
  // Sized up front so that key material is not left behind by regrowth.
  struct stat st;
  // The size is only a hint, and a failed fstat is no error: the loop below reads until end of
  // file in either case.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno before the message is built.
      int e = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      // A partial read may already hold key bytes, so they are wiped before the string is freed.
      if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
      return wyrerr::Plain("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

// Returns how many certificates the store accepted. The store takes its own reference, so `cert`
// can be freed on each round.
int AddPEMCerts(X509_STORE* store, std::string_view pem) {
  int added = 0;
  BioPtr bio = MemBio(pem);
  if (store == nullptr || bio == nullptr) return 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  // Reading past the last block queues an error as well; left there, it would turn up in a later
  // failure's text.
  ERR_clear_error();
  return added;
}

// Writes back as PEM the certificate blocks that decode, and skips other block types and
// certificates that do not parse.
std::string ParseableCerts(std::string_view pem) {
  std::string out;
  BioPtr in = MemBio(pem);
  if (in == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // d2i_X509 moves p past what it consumed, so this refuses a block with bytes left over after
      // the certificate.
      if (cert && p == data + len) {
        BioPtr mem(BIO_new(BIO_s_mem()));
        if (mem && PEM_write_bio_X509(mem.get(), cert.get()) == 1) {
          char* buf = nullptr;
          // `buf` points into the BIO's own memory and must be copied before `mem` goes out of
          // scope.
          long n = BIO_get_mem_data(mem.get(), &buf);
          out.append(buf, static_cast<size_t>(n));
        }
      }
    }
    // Each successful read allocates all three, so they are freed for skipped blocks too.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

wyrerr::Err UseKeyPair(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file) {
  if (ctx == nullptr) return wyrerr::Plain("no TLS context");
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return OpenSSLFailure("tls: cannot load certificate " + cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return OpenSSLFailure("tls: cannot load key " + key_file);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return OpenSSLFailure("tls: key " + key_file + " does not match " + cert_file);
  }
  return nullptr;
}

wyrerr::Err ConfigureClientContext(SSL_CTX* ctx, const ClientCertFiles& files,
                                   const ClientOptions& opts) {
  if (ctx == nullptr) return wyrerr::Plain("no TLS context");
  ERR_clear_error();
  if (wyrerr::Err err = ApplyToContext(ctx, opts.with_curves)) return err;

  wyrerr::Result<std::string> pem = ReadWholeFile(files.ca);
  if (!pem.ok()) return pem.err();
  X509StorePtr store(X509_STORE_new());
  if (store == nullptr) return OpenSSLFailure("tls: cannot make a trust store");
  // Without require_ca, a file that yields no certificate is accepted and the context gets an
  // empty store.
  if (AddPEMCerts(store.get(), *pem) == 0 && opts.require_ca) {
    return wyrerr::Plain("tls: no certificate in " + files.ca);
  }
  // Replaces the store the context had, so the roots come from files.ca alone.
  SSL_CTX_set_cert_store(ctx, store.release());  // the context owns it now

  if (wyrerr::Err err = UseKeyPair(ctx, files.cert, files.key)) return err;
  // Makes the handshake fail when the server's chain does not verify against that store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return nullptr;
}

wyrerr::Result<SslCtxPtr> NewClientContext(const ClientCertFiles& files,
                                           const ClientOptions& opts) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) return OpenSSLFailure("tls: cannot make a context");
  // On failure `ctx` frees the half-configured context, so callers get a complete one or an error.
  if (wyrerr::Err err = ConfigureClientContext(ctx.get(), files, opts)) return err;
  return ctx;
}

}  // namespace tlscipher
