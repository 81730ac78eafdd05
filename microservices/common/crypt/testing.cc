#include "microservices/common/crypt/testing.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace wyrcrypt::test {
namespace {

std::string Encode(EVP_PKEY* pkey, int selection, const char* format, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, format, structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (ctx == nullptr || OSSL_ENCODER_to_data(ctx, &data, &len) != 1) {
    OSSL_ENCODER_CTX_free(ctx);
    throw std::runtime_error(std::string("encode ") + format + " " + structure);
  }
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

Pair MakePair() {
  Pair p;
  p.pkey = EVP_RSA_gen(2048);
  if (p.pkey == nullptr) throw std::runtime_error("RSA key generation");
  p.pkcs1_public_pem = Encode(p.pkey, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific");
  p.pkcs1_private_pem = Encode(p.pkey, EVP_PKEY_KEYPAIR, "PEM", "type-specific");
  p.spki_pem = Encode(p.pkey, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo");
  p.pkcs8_pem = Encode(p.pkey, EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo");
  p.pkcs1_public_der = Encode(p.pkey, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific");
  p.pkcs1_private_der = Encode(p.pkey, EVP_PKEY_KEYPAIR, "DER", "type-specific");
  return p;
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

const EVP_CIPHER* Gcm(std::size_t key_len) {
  return key_len == 16 ? EVP_aes_128_gcm() : key_len == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

}  // namespace

const Pair& Rsa() {
  static const Pair* p = new Pair(MakePair());
  return *p;
}

const Pair& OtherRsa() {
  static const Pair* p = new Pair(MakePair());
  return *p;
}

std::string Pem(std::string_view type, std::string_view der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), U(der),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

std::string Wrap(const Pair& pair, std::string_view key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pair.pkey, nullptr);
  std::size_t len = 0;
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx, nullptr, &len, U(key), key.size()) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("OAEP wrap");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, U(key),
                       key.size()) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("OAEP wrap");
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

std::string EvpSeal(std::string_view plaintext, std::string_view key, std::string_view nonce) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string ct(plaintext.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  int len = 0;
  EVP_EncryptInit_ex(ctx, Gcm(key.size()), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, U(key), U(nonce));
  EVP_EncryptUpdate(ctx, out, &len, U(plaintext), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return ct + std::string(nonce);
}

bool EvpOpen(std::string_view sealed, std::string_view key, std::string* plaintext) {
  if (sealed.size() < 28) return false;
  std::size_t n = sealed.size() - 28;
  std::string_view nonce = sealed.substr(n + 16);
  std::string tag(sealed.substr(n, 16));
  std::string out(n + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, Gcm(key.size()), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, U(key), U(nonce));
  EVP_DecryptUpdate(ctx, o, &len, U(sealed), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int fin = 0;
  bool ok = EVP_DecryptFinal_ex(ctx, o + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n);
  if (ok) *plaintext = out;
  return ok;
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("write " + path.string());
}

}  // namespace wyrcrypt::test
