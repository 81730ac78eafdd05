// Writes named parameters of the configuration store for a local stack:
// plain texts, file contents (a wrapped key) and secrets sealed with the
// master key, which it unwraps from the wrapped-key file with the private
// key of the key directory, so that the key never sits on disk in the clear.
//
//   provision --key-dir DIR --wrapped-key FILE
//             [--set name=value]... [--set-file name=FILE]...
//             [--seal name=ENVVAR]...
//
// A sealed secret is read from the named environment variable, never from
// the command line. The store is reached as the service reaches it: ZK_URI,
// ZK_DIGEST_USER, ZK_DIGEST_PASSWORD and the certificate files below the
// working directory.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/params.h"
#include "shared/qzk/qzk.h"
#include "shared/tlscipher/certfiles.h"

namespace {

struct Write {
  enum Kind { kText, kFile, kSeal } kind;
  std::string name;
  std::string arg;
};

int Usage() {
  std::fprintf(stderr,
               "usage: provision --key-dir DIR --wrapped-key FILE [--set name=value]...\n"
               "                 [--set-file name=FILE]... [--seal name=ENVVAR]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Only failures: the sealing's debug lines say nothing useful here.
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });

  std::string key_dir;
  std::string wrapped_file;
  std::vector<Write> writes;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--key-dir") {
      key_dir = v;
      continue;
    }
    if (a == "--wrapped-key") {
      wrapped_file = v;
      continue;
    }
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) return Usage();
    Write w{Write::kText, v.substr(0, eq), v.substr(eq + 1)};
    if (a == "--set") {
      w.kind = Write::kText;
    } else if (a == "--set-file") {
      w.kind = Write::kFile;
    } else if (a == "--seal") {
      w.kind = Write::kSeal;
    } else {
      return Usage();
    }
    writes.push_back(std::move(w));
  }
  if (key_dir.empty() || wrapped_file.empty()) return Usage();

  wyrcrypt::Paths paths = wyrcrypt::GetPaths();
  paths.key_dirs = {key_dir};
  wyrcrypt::SetPaths(paths);
  auto wrapped = tlscipher::ReadWholeFile(wrapped_file);
  if (!wrapped.ok() || wrapped->empty()) {
    std::fprintf(stderr, "provision: cannot read %s\n", wrapped_file.c_str());
    return 1;
  }
  auto master = wyrcrypt::UnwrapQORKey(*wrapped);
  if (!master.ok()) {
    std::fprintf(stderr, "provision: unwrapping %s: %s\n", wrapped_file.c_str(),
                 master.err()->Error().c_str());
    return 1;
  }

  int status = 0;
  for (const Write& w : writes) {
    std::string value;
    if (w.kind == Write::kText) {
      value = w.arg;
    } else if (w.kind == Write::kFile) {
      auto file = tlscipher::ReadWholeFile(w.arg);
      if (!file.ok()) {
        std::fprintf(stderr, "provision: cannot read %s\n", w.arg.c_str());
        status = 1;
        continue;
      }
      value = std::move(*file);
    } else {
      const char* secret = std::getenv(w.arg.c_str());
      if (secret == nullptr) {
        std::fprintf(stderr, "provision: %s is not set\n", w.arg.c_str());
        status = 1;
        continue;
      }
      auto sealed = wyrcrypt::EncryptGCM(secret, *master);
      if (!sealed.ok()) {
        std::fprintf(stderr, "provision: sealing %s: %s\n", w.name.c_str(),
                     sealed.err()->Error().c_str());
        status = 1;
        continue;
      }
      value = std::move(*sealed);
    }
    if (wyrerr::Err err = qzk::SetConfigParam(w.name, value)) {
      std::fprintf(stderr, "provision: %s: %s\n", w.name.c_str(), err->Error().c_str());
      status = 1;
    } else {
      std::printf("provision: %s written\n", w.name.c_str());
    }
    OPENSSL_cleanse(value.data(), value.size());
  }
  OPENSSL_cleanse(master->data(), master->size());
  std::fflush(nullptr);
  // The store client's threads may still run: no static clean-up.
  std::_Exit(status);
}
