// The exact PKCS #1 readers are among OpenSSL 3's deprecated calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "microservices/common/crypt/crypt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "microservices/common/crypt/internal/keys.h"
#include "shared/qlog/qlog.h"
#include "shared/tlscipher/certfiles.h"

namespace wyrcrypt {
namespace {

// These two sizes make up the fixed 28-byte overhead of a sealed secret. EncryptGCM and DecryptGCM
// both work out their offsets from them, so changing either one makes stored secrets unreadable.
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
// EVP takes lengths as int.
constexpr std::size_t kMaxText = 0x7fffff00;

// Used for the debug lines of sealing and opening, which give only sizes, not the text or the key.
const qlog::LogFields kEncryptLog{qlog::kModEncrypt, qlog::kOpCrypt, nullptr};

// The master key lives in its own pages: locked (when the limit allows) so
// it is never swapped, and left out of core dumps.
class LockedBytes {
 public:
  LockedBytes() = default;
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;
  ~LockedBytes() { Clear(); }

  // Wipes whatever was held before copying, so views handed out earlier by View() become invalid,
  // and `bytes` must not point into this object. Empty input just leaves it cleared.
  void Assign(std::string_view bytes) {
    Clear();
    if (bytes.empty()) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages, the unit that mmap and mlock work in: with 4096-byte pages a
    // 32-byte key gives (32 + 4095) / 4096 * 4096 = 4096.
    std::size_t cap = (bytes.size() + page - 1) / page * page;
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      // Without a page of its own the key still has to be usable.
      heap_.assign(bytes.data(), bytes.size());
      size_ = bytes.size();
      return;
    }
    ::madvise(p, cap, MADV_DONTDUMP);
    // Locked before the key is copied in, so the bytes never sit in a page that could be swapped
    // while the lock holds. A failed mlock is tolerated and only remembered for Clear().
    locked_ = ::mlock(p, cap) == 0;
    std::memcpy(p, bytes.data(), bytes.size());
    data_ = static_cast<char*>(p);
    cap_ = cap;
    size_ = bytes.size();
  }

  void Clear() {
    if (data_ != nullptr) {
      // The wipe comes before munlock and munmap: an unlocked page could be swapped out with the
      // key still in it. OPENSSL_cleanse is used because a compiler may drop a memset on memory
      // that is about to be released.
      OPENSSL_cleanse(data_, cap_);
      if (locked_) ::munlock(data_, cap_);
      ::munmap(data_, cap_);
    }
    if (!heap_.empty()) OPENSSL_cleanse(heap_.data(), heap_.size());
    heap_.clear();
    data_ = nullptr;
    cap_ = size_ = 0;
    locked_ = false;
  }

  // size_ serves both storage forms, and a null data_ selects the heap copy. After Clear() this
  // yields an empty view.
  std::string_view View() const {
    if (data_ != nullptr) return {data_, size_};
    return {heap_.data(), size_};
  }

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
  bool locked_ = false;
  std::string heap_;
};

// One instance serves the whole process. `mu` does not cover `master`: masterKey() hands out a
// view without locking, so whoever replaces the key must know that no such view is still in use.
struct State {
  std::mutex mu;  // paths and the private key
  Paths paths;
  RsaKey private_key;
  LockedBytes master;
};

State& S() {
  static State* s = new State;  // never destroyed: read until the process ends
  return *s;
}

// Wipes a buffer this package owns when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// An empty `dir` adds no slash, so the result stays relative to the working directory. "/certs"
// and "/certs/" both lead to "/certs/epublickey.pem".
std::string PathJoin(std::string_view dir, std::string_view file) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += file;
  return p;
}

// OpenSSL's decoders turn an SPKI block into the type-specific form on the
// way, so only the PKCS #1 readers themselves tell the two apart.
tlscipher::PKeyPtr ParsePkcs1(const unsigned char* der, long len, bool is_private,
                              std::string* why) {
  // The d2i readers advance the pointer they are given, so a copy is passed and `der` still marks
  // the start for the length check below.
  const unsigned char* p = der;
  RSA* rsa = is_private ? d2i_RSAPrivateKey(nullptr, &p, len) : d2i_RSAPublicKey(nullptr, &p, len);
  if (rsa == nullptr) {
    *why = tlscipher::OpenSSLErrorText();
    return nullptr;
  }
  // The reader stops at the end of the key structure and does not object to what follows, so
  // leftover bytes have to be refused here.
  if (p != der + len) {
    RSA_free(rsa);
    *why = "trailing data after the PKCS #1 key";
    return nullptr;
  }
  tlscipher::PKeyPtr pkey(EVP_PKEY_new());
  // EVP_PKEY_assign_RSA takes over `rsa` only when it succeeds. On failure it must be freed here;
  // after success, freeing it would release it twice.
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey.get(), rsa) != 1) {
    RSA_free(rsa);
    *why = tlscipher::OpenSSLErrorText();
    return nullptr;
  }
  return pkey;
}

// Works through read, PEM decode and PKCS #1 parse, stopping at the first failure. `fail` both
// logs and builds the error, for example "Failed to parse private key", so callers pass it on
// without logging again.
wyrerr::Result<RsaKey> ReadKeyFile(std::string_view dir, bool is_private) {
  const char* file = is_private ? "eprivatekey.pem" : "epublickey.pem";
  const char* which = is_private ? "private" : "public";
  const std::string path = PathJoin(dir.empty() ? internal::KeyDir() : std::string(dir), file);
  auto fail = [&](std::string what, wyrerr::Err cause) -> wyrerr::Err {
    wyrerr::Error e = wyrerr::New(wyrerr::ErrConfigWriteFailed,
                                  "Failed to " + what + " " + which + " key", std::move(cause));
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, e}.Error(e);
    return e;
  };

  auto content = tlscipher::ReadWholeFile(path);
  if (!content.ok()) return fail("read", content.err());
  std::string& pem = *content;
  // Declared after `content` and so destroyed before it, while the buffer still exists. This
  // covers every return below.
  Wipe wipe_pem{pem};

  // The BIO reads `pem` in place without copying, so `pem` must stay unchanged until the reset
  // below.
  tlscipher::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  const bool decoded =
      bio != nullptr && PEM_read_bio(bio.get(), &name, &header, &der, &der_len) == 1;
  bio.reset();
  // The type line and headers are dropped unexamined; only the parse decides whether the block
  // fits. After a failed decode the pointers may still be null, which OPENSSL_free accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!decoded) {
    ERR_clear_error();
    return fail("decode", nullptr);
  }

  std::string why;
  tlscipher::PKeyPtr pkey = ParsePkcs1(der, der_len, is_private, &why);
  // These bytes may be a private key, so they are wiped as they are freed, whether or not the
  // parse succeeded.
  OPENSSL_clear_free(der, static_cast<std::size_t>(der_len));
  if (pkey == nullptr) {
    if (why.empty()) why = std::string("not a PKCS #1 ") + which + " key";
    return fail("parse", wyrerr::Plain(why));
  }
  // Entries left in this thread's OpenSSL error queue would otherwise turn up in the report of a
  // later, unrelated failure.
  ERR_clear_error();
  return RsaKey(std::move(pkey));
}

// The key length alone selects the AES variant. Null means an unsupported length, such as 20
// bytes, and callers answer it with KeySizeError.
const EVP_CIPHER* AesGcm(std::size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

wyrerr::Err KeySizeError(std::size_t key_len) {
  return wyrerr::Plain("invalid AES key size " + std::to_string(key_len));
}

wyrerr::Err AuthFailure() { return wyrerr::Plain("message authentication failed"); }

using CipherCtx = tlscipher::OpenSSLPtr<EVP_CIPHER_CTX>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

namespace internal {

// The last candidate is returned without a check, so a single-entry list is never probed.
// GetPaths() takes `mu` and returns a copy, so the lock must not be held on entry and the stat
// calls run outside it.
std::string KeyDir() {
  std::vector<std::string> dirs = GetPaths().key_dirs;
  if (dirs.empty()) return "";
  for (std::size_t i = 0; i + 1 < dirs.size(); ++i) {
    struct stat st;
    if (::stat(dirs[i].c_str(), &st) == 0) return dirs[i];
  }
  return dirs.back();
}

void SetMasterKey(std::string_view key) { S().master.Assign(key); }

}  // namespace internal

void SetPaths(Paths paths) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().paths = std::move(paths);
}

Paths GetPaths() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().paths;
}

wyrerr::Result<RsaKey> ReadPublicFromKeyFiles(std::string_view dir) {
  return ReadKeyFile(dir, false);
}

wyrerr::Result<RsaKey> ReadPrivateFromKeyFiles(std::string_view dir) {
  return ReadKeyFile(dir, true);
}

wyrerr::Result<std::string> UnwrapQORKey(std::string_view wrapped) {
  RsaKey key;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    key = S().private_key;
  }
  // The read goes through KeyDir() and GetPaths(), which lock `mu`; holding this non-recursive
  // mutex across it would deadlock. A failed read is not remembered, so the next call tries again.
  if (key == nullptr) {
    // Read outside the lock; two first callers may both read, one key wins.
    auto read = ReadPrivateFromKeyFiles("");
    if (!read.ok()) return read.err();
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().private_key == nullptr) S().private_key = *read;
    key = S().private_key;
  }

  auto fail = [](wyrerr::Err cause) -> wyrerr::Err {
    wyrerr::Error e =
        wyrerr::New(wyrerr::ErrInternalError, "Failed to decrypt qorKey", std::move(cause));
    qlog::LogFields{qlog::kModAuth, qlog::kOpCrypt, e}.Error(e);
    return e;
  };
  tlscipher::OpenSSLPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::size_t out_len = 0;
  // Initialisation has to precede the padding choice, and the padding the OAEP digests. The last
  // call passes no output buffer and only asks for the largest possible size.
  if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, U(wrapped), wrapped.size()) != 1) {
    return fail(tlscipher::OpenSSLFailure("RSA-OAEP decryption failed"));
  }
  std::string out(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), U(out), &out_len, U(wrapped), wrapped.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(tlscipher::OpenSSLFailure("RSA-OAEP decryption failed"));
  }
  // The first size was an upper bound and the real call lowered it: with a 2048-bit key, 256 bytes
  // shrink to 32 for a wrapped 32-byte key.
  out.resize(out_len);
  return out;
}

std::string_view masterKey() { return S().master.View(); }

// A fresh random nonce is drawn on each call, so sealing the same secret twice gives different
// bytes. Repeating a nonce under one key would break GCM.
wyrerr::Result<std::string> EncryptGCM(std::string_view plaintext, std::string_view key) {
  kEncryptLog.Debugf("Before Encrypt: %d\n", plaintext.size());
  kEncryptLog.Debugf("Key: %d\n", key.size());
  const EVP_CIPHER* cipher = AesGcm(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());

  const std::size_t n = plaintext.size();
  if (n > kMaxText) return wyrerr::Plain("AES-GCM: text too long");
  std::string out(n + kTagSize + kNonceSize, '\0');
  // All three parts share one buffer. For a 5-byte secret it holds 33 bytes: ciphertext at 0, tag
  // at 5, nonce at 21.
  unsigned char* ct = U(out);
  unsigned char* tag = ct + n;
  unsigned char* nonce = tag + kTagSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    return tlscipher::OpenSSLFailure("no random bytes for the nonce");
  }

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex2(ctx.get(), cipher, U(key), nonce, nullptr) == 1;
  if (ok && n > 0) {
    ok = EVP_EncryptUpdate(ctx.get(), ct, &len, U(plaintext), static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
  }
  // GCM adds no padding, so the final step must produce no bytes. The tag can be fetched only
  // after it.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + n, &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return tlscipher::OpenSSLFailure("AES-GCM seal failed");
  return out;
}

// Length decides first: under 16 bytes is "too short", 16 to 27 fails authentication, and 28 is a
// sealed empty secret.
wyrerr::Result<std::string> DecryptGCM(std::string_view sealed, std::string_view key) {
  kEncryptLog.Debugf("Before Decrypt: %d\n", sealed.size());
  kEncryptLog.Debugf("Key: %d\n", key.size());
  const EVP_CIPHER* cipher = AesGcm(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());
  if (sealed.size() < kTagSize) {
    return wyrerr::New(wyrerr::ErrInternalError, "Failed to decrypt, ciphertext too short");
  }
  auto auth_failed = [](wyrerr::Err cause) {
    qlog::LogFields{qlog::kModData, qlog::kOpCrypt, cause}.Errorf("Failed to decrypt : %v\n",
                                                                  cause);
    return cause;
  };
  // Too short to hold a tag beside the nonce: nothing can authenticate.
  if (sealed.size() < kTagSize + kNonceSize) return auth_failed(AuthFailure());

  const std::size_t n = sealed.size() - kTagSize - kNonceSize;
  if (n > kMaxText) return auth_failed(AuthFailure());
  const unsigned char* ct = U(sealed);
  const unsigned char* tag = ct + n;
  const unsigned char* nonce = tag + kTagSize;

  std::string out(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_DecryptInit_ex2(ctx.get(), cipher, U(key), nonce, nullptr) == 1;
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), U(out), &len, ct, static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
  }
  // The tag must be set before the final step, which compares it. The cast is there because the
  // ctrl call takes a non-const pointer, though it only reads the tag.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                           const_cast<unsigned char*>(tag)) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), U(out) + n, &len) == 1;
  // EVP_DecryptUpdate has already written unverified text into `out`, so it is wiped and never
  // returned.
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return auth_failed(AuthFailure());
  }
  return out;
}

wyrerr::Result<std::string> EncryptWithQOREncKeyStr(std::string_view secret) {
  std::string_view key = masterKey();
  // Checked here so that a key that was never loaded is reported as "nocred" and not as an AES key
  // size of 0.
  if (key.empty()) {
    return wyrerr::New(wyrerr::ErrInternalError, "Failed to encrypt the cred, nocred");
  }
  auto sealed = EncryptGCM(secret, key);
  if (!sealed.ok()) {
    wyrerr::Error e =
        wyrerr::New(wyrerr::ErrInternalError, "Failed to encrypt the cred", sealed.err());
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, e}.Debug(e);
    return e;
  }
  return sealed;
}

wyrerr::Result<std::string> GenericCrypt::DecryptWithQOREncKeyStr(std::string_view sealed) const {
  std::string_view key = masterKey();
  if (key.empty()) {
    return wyrerr::New(wyrerr::ErrInternalError, "Failed to decrypt the cred, nocred");
  }
  auto plain = DecryptGCM(sealed, key);
  if (!plain.ok()) {
    wyrerr::Error e =
        wyrerr::New(wyrerr::ErrInternalError, "Failed to decrypt the cred", plain.err());
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, e}.Debug(e);
    return e;
  }
  return plain;
}

// 128 bits give 16 bytes, 256 give 32. 192 is refused even though AesGcm accepts a 24-byte key.
std::string GenerateEncryptKey(std::uint16_t bits) {
  if (bits == 0) bits = 256;
  if (bits != 128 && bits != 256) throw wyrerr::InvariantError("keysize");
  std::string key(bits / 8, '\0');
  // A data key that is not random would be worse than no key.
  if (RAND_priv_bytes(U(key), static_cast<int>(key.size())) != 1) {
    ERR_clear_error();
    throw wyrerr::InvariantError("no random bytes for a data key");
  }
  return key;
}

void ResetForTest() {
  State& s = S();
  // Wipes the key, so any view obtained from masterKey() before this call must no longer be used.
  s.master.Clear();
  std::lock_guard<std::mutex> lock(s.mu);
  s.private_key = nullptr;
  s.paths = Paths{};
}

}  // namespace wyrcrypt
