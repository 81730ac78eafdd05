#pragma once
// (Namespace wyrcrypt: glibc declares ::crypt() in <unistd.h>.)
// The service's RSA key pair, its master key and the sealing of stored
// secrets (AES-GCM under the master key).
//
// Sealed form: ciphertext, 16-byte tag, 12-byte nonce; always 28 bytes longer
// than the secret, carried byte for byte in text fields (no encoding).

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

namespace wyrcrypt {

// An RSA key read from a key file.
using RsaKey = std::shared_ptr<EVP_PKEY>;

// Where the key files live. The defaults are the installation's; tests point
// them at temporary directories.
struct Paths {
  // Key directory candidates: the first whose status can be obtained, else
  // the last. Chosen anew on every read that names no directory.
  std::vector<std::string> key_dirs{"/etc/opt/halvex/qor/certs", "/certs"};
  // The wrapped master key, relative to the working directory.
  std::string wrapped_key_file = ".creds/.encQORKey";
};
void SetPaths(Paths paths);
Paths GetPaths();

// epublickey.pem / eprivatekey.pem in `dir` (empty: the key directory): the
// first PEM block, whatever its type line, parsed as PKCS #1.
wyrerr::Result<RsaKey> ReadPublicFromKeyFiles(std::string_view dir);
wyrerr::Result<RsaKey> ReadPrivateFromKeyFiles(std::string_view dir);

// RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) with the private key, which
// the first call reads from the key directory and keeps.
wyrerr::Result<std::string> UnwrapQORKey(std::string_view wrapped);

// Obtains and unwraps this server's master key once; later calls succeed
// without reading anything. With UUID set: the store node
// duvidedor/serverkey/<UUID>, else the named parameter "qorkey"; an empty
// one leads to the wrapped-key file.
wyrerr::Err InitQORKeys();

// The loaded master key; empty until InitQORKeys succeeds. The bytes stay
// put (and valid) for the life of the process.
std::string_view masterKey();

wyrerr::Result<std::string> EncryptGCM(std::string_view plaintext, std::string_view key);
wyrerr::Result<std::string> DecryptGCM(std::string_view sealed, std::string_view key);

// Seal / open a secret under the master key.
wyrerr::Result<std::string> EncryptWithQOREncKeyStr(std::string_view secret);
struct GenericCrypt {
  wyrerr::Result<std::string> DecryptWithQOREncKeyStr(std::string_view sealed) const;
};

// The named parameter `name`, opened with the master key.
wyrerr::Result<std::string> GetEncryptedFromZK(std::string_view name);

// A random data key of `bits` (0 means 256; 128 or 256, else
// wyrerr::InvariantError "keysize").
std::string GenerateEncryptKey(std::uint16_t bits);

// Tests only: forget the master key and the private key, restore the paths.
void ResetForTest();

}  // namespace wyrcrypt
