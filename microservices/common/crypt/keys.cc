// The store-dependent half of the key handling: where the wrapped master key
// comes from, and secrets read from named parameters.

#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/keys.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/duvidedor.h"
#include "shared/qzk/params.h"
#include "shared/tlscipher/certfiles.h"

namespace wyrcrypt {
namespace {

const qlog::LogFields kLog{qlog::kModEncrypt, qlog::kOpCrypt, nullptr};

struct Wipe {
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// Steps 1 to 5 of the key set-up; the caller wraps any failure.
wyrerr::Err LoadMasterKey() {
  if (!masterKey().empty()) return nullptr;

  std::string wrapped;
  Wipe wipe_wrapped{wrapped};
  const char* uuid = std::getenv("UUID");
  if (uuid != nullptr && *uuid != '\0') {
    // With UUID set only this server's node counts; an absent node is an
    // installation fault, not a reason to look elsewhere.
    auto node = qzk::GetServerKeyConfig(uuid);
    if (!node.ok()) {
      kLog.Errorf("Failed to get qorKey from zookeeper:%v", node.err());
      return node.err();
    }
    if (!node->found) {
      kLog.Errorf("Failed to get qorKey from zookeeper:%v", wyrerr::Err());
      return wyrerr::Plain("Failed to get qorKey from zookeeper.");
    }
    wrapped = std::move(node->value);
  } else {
    auto param = qzk::GetConfigParam("qorkey");
    if (!param.ok()) {
      kLog.Errorf("Failed to get qorKey from zookeeper:%v", param.err());
      return param.err();
    }
    wrapped = std::move(*param);
  }
  if (wrapped.empty()) {
    kLog.Errorf("Failed to get qorKey from zookeeper, reading from file");
    // An unreadable file counts as an empty one.
    auto file = tlscipher::ReadWholeFile(GetPaths().wrapped_key_file);
    if (file.ok()) wrapped = std::move(*file);
  }
  if (wrapped.empty()) {
    wyrerr::Error e =
        wyrerr::New(wyrerr::ErrConfigNotFound, "Failed to get qorKey from Zookeeper/file");
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, e}.Error(e);
    return e;
  }

  auto key = UnwrapQORKey(wrapped);
  if (!key.ok()) return key.err();
  internal::SetMasterKey(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return nullptr;
}

}  // namespace

wyrerr::Err InitQORKeys() {
  if (wyrerr::Err err = LoadMasterKey()) {
    wyrerr::Error e = wyrerr::New(wyrerr::ErrInternalError, "Failed to get the qorKey", err);
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, e}.Error(e);
    return e;
  }
  kLog.Debug("Initialized QOR keys successfully");
  return nullptr;
}

wyrerr::Result<std::string> GetEncryptedFromZK(std::string_view name) {
  auto sealed = qzk::GetConfigParam(name);
  if (!sealed.ok()) return sealed.err();
  return GenericCrypt{}.DecryptWithQOREncKeyStr(*sealed);
}

}  // namespace wyrcrypt
