#pragma once
// Test key material made at test time: an RSA pair in the PEM forms the key
// files may hold, OAEP wrapping, raw AES-GCM, and a log capture.

#include <openssl/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace wyrcrypt::test {

// One RSA pair per process (generation is slow), in several encodings.
struct Pair {
  EVP_PKEY* pkey;
  std::string pkcs1_public_pem;   // "RSA PUBLIC KEY"
  std::string pkcs1_private_pem;  // "RSA PRIVATE KEY"
  std::string spki_pem;           // "PUBLIC KEY"
  std::string pkcs8_pem;          // "PRIVATE KEY"
  std::string pkcs1_public_der;
  std::string pkcs1_private_der;
};
const Pair& Rsa();
// A second, unrelated pair.
const Pair& OtherRsa();

// A PEM block with the given type line around `der`.
std::string Pem(std::string_view type, std::string_view der);

// RSA-OAEP (SHA-256, MGF1-SHA-256) of `key` under `pair`'s public key.
std::string Wrap(const Pair& pair, std::string_view key);

// AES-GCM straight from EVP, in the sealed layout (ciphertext, tag, nonce).
std::string EvpSeal(std::string_view plaintext, std::string_view key, std::string_view nonce);
// Opens the sealed layout with EVP; false when it does not authenticate.
bool EvpOpen(std::string_view sealed, std::string_view key, std::string* plaintext);

void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace wyrcrypt::test
