#include "microservices/common/crypt/dbcreds.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "microservices/common/crypt/crypt.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/params.h"

namespace wyrcrypt {
namespace {

const qlog::LogFields kInitLog{qlog::kModDatabase, qlog::kOpInit, nullptr};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

DBCreds::~DBCreds() {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

DBCreds GetDBCreds() {
  DBCreds out;
  auto uri = qzk::GetConfigParam("dburi");
  if (!uri.ok() || uri->empty()) {
    out.user = Env("DB_USER");
    out.password = Env("DB_PASS");
    out.uri = Env("DB_URI");
    kInitLog.Debug("Read DB info from env");
    return out;
  }
  out.uri = std::move(*uri);

  wyrerr::Err err;
  auto user = qzk::GetConfigParam("dbuser");
  if (!user.ok()) {
    err = user.err();
  } else {
    out.user = std::move(*user);
    auto password = GetEncryptedFromZK("DB_CRED");
    if (password.ok()) {
      out.password = std::move(*password);
    } else {
      err = password.err();
    }
  }
  kInitLog.Debug("Read DB info from ZK");
  if (err) {
    // The reason stays out of the error (it may come from the sealed
    // password); a password that does not open was logged where it failed.
    wyrerr::Error e = wyrerr::New(wyrerr::ErrInitDBFailed, "Failed to get DB details");
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, e}.Error(e);
    out.err = e;
  }
  return out;
}

std::string fixPath(const std::string& path, const std::string& name) {
  if (path.find("qor_prefixes") == std::string::npos) return path;
  static constexpr std::string_view kOld = "qor_prefixes/letc_qor";
  std::string fixed;
  std::size_t from = 0;
  for (std::size_t at; (at = path.find(kOld, from)) != std::string::npos; from = at + kOld.size()) {
    fixed.append(path, from, at - from);
    fixed += "qor";
  }
  fixed.append(path, from, std::string::npos);
  if (wyrerr::Err err = qzk::SetConfigParam(name, fixed)) {
    qlog::LogFields{qlog::kModQorConfig, qlog::kOpRead, err}.Errorf("Error setting %v in zk : %v",
                                                                    name, err);
  }
  return fixed;
}

DBSecureInfo GetDBSecureInfo() {
  DBSecureInfo out;
  struct Step {
    const char* param;
    const char* failure;
    std::string* value;
    bool path;
  };
  const Step steps[] = {
      {"dbsecure", "Error obtaining Db secure flag: %v", &out.secure, false},
      {"dbclientca", "Error obtaining Db client CA: %v", &out.ca, true},
      {"dbclientcert", "Error obtaining Db client cert: %v", &out.cert, true},
      {"dbclientkey", "Error obtaining Db client key: %v", &out.key, true},
  };
  for (const Step& s : steps) {
    auto v = qzk::GetConfigParam(s.param);
    if (!v.ok()) {
      qlog::LogFields{qlog::kModQorConfig, qlog::kOpRead, v.err()}.Errorf(s.failure, v.err());
      out.err = v.err();
      return out;
    }
    *s.value = s.path ? fixPath(*v, s.param) : std::move(*v);
  }
  return out;
}

wyrerr::Result<std::string> GetDBConnParam() {
  auto v = qzk::GetConfigParam("dbconnparam");
  if (!v.ok()) {
    qlog::LogFields{qlog::kModDatabase, qlog::kOpRead, v.err()}.Error(
        "Error obtaining Db connection parameters:", v.err());
  }
  return v;
}

}  // namespace wyrcrypt
