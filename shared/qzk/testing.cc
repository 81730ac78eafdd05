/*
 * Sets up and clears away what a store test needs. SetUp loads the ZooKeeper settings first,
 * because the certificate copies, the environment variables and the sessions all draw on them, and
 * then points the package at a fresh root prefix. AdminPut, AdminGet and TearDown share one admin
 * session, which Admin opens at its first use.
 */
#include "shared/qzk/testing.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "shared/qzk/qzk.h"

namespace qzk::test {
namespace {

namespace fs = std::filesystem;

// Works from the leaves up, since ZooKeeper refuses to delete a node that has children. Version -1
// matches any version, and failures are ignored.
void DeleteTree(zkclient::Client& c, const std::string& path) {
  auto kids = c.Children(path);
  if (kids.ok()) {
    for (const auto& k : *kids) DeleteTree(c, path + "/" + k);
  }
  (void)c.Delete(path, -1);
}

// The counter separates tests within a process and the pid separates processes; the random part
// covers a pid used again while old nodes remain.
std::string UniquePrefix() {
  static std::atomic<int> n{0};
  std::random_device rd;
  return "/qzktest-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(rd() % 1000000);
}

}  // namespace

void StoreTest::SetUp() {
  std::string why;
  env_ = zkclient::test::LoadZkEnv(&why, sessions_);
  // GTEST_SKIP returns from SetUp, but TearDown still runs and finds env_ empty.
  if (!env_) GTEST_SKIP() << why;

  // The certificates where the service looks: certs/... below a working
  // directory of the test's own.
  dir_ = std::make_unique<testenv::TempDir>();
  fs::create_directories(dir_->path() / "certs/rootCAs");
  fs::copy_file(env_->ca, dir_->path() / "certs/rootCAs/SSCert.pem");
  fs::copy_file(env_->cert, dir_->path() / "certs/servercert.pem");
  fs::copy_file(env_->key, dir_->path() / "certs/serverkey.pem");
  SetCertDirsForTest(dir_->path().string(), (dir_->path() / "no-fallback").string());

  servers_ = env_->host + ":" + std::to_string(env_->tls_port);
  ::setenv("ZK_URI", servers_.c_str(), 1);
  ::setenv("ZK_DIGEST_USER", env_->user.c_str(), 1);
  ::setenv("ZK_DIGEST_PASSWORD", env_->password.c_str(), 1);
  prefix_ = UniquePrefix();
  SetRootPrefix(prefix_);
  // The hook captures this, so it must not be called once the fixture is gone.
  SetPauseForTest([this](std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    pauses_.push_back(d);
  });
}

void StoreTest::TearDown() {
  ResetForTest();
  if (env_ && !prefix_.empty()) DeleteTree(Admin(), prefix_);
  if (admin_) admin_->Close();
}

zkclient::Client& StoreTest::Admin() {
  if (!admin_) {
    zkclient::Options o;
    o.servers = servers_;
    o.tls = zkclient::test::TlsFromFiles(env_->ca, env_->cert, env_->key);
    auto c = zkclient::Client::Connect(o);
    if (!c.ok()) throw std::runtime_error("admin session: " + c.err()->Error());
    admin_ = std::move(*c);
    if (auto e = admin_->AddAuth("digest", env_->user + ":" + env_->password)) {
      throw std::runtime_error("admin auth: " + e->Error());
    }
  }
  return *admin_;
}

std::unique_ptr<zkclient::Client> StoreTest::Anonymous() {
  zkclient::Options o;
  o.servers = servers_;
  o.tls = zkclient::test::TlsFromFiles(env_->ca, env_->cert, env_->key);
  auto c = zkclient::Client::Connect(o);
  if (!c.ok()) throw std::runtime_error("anonymous session: " + c.err()->Error());
  return std::move(*c);
}

void StoreTest::AdminPut(const std::string& path, const std::string& data) {
  std::vector<zkclient::Acl> acl{zkclient::DigestAcl(env_->user, env_->password)};
  // Starting at 1 skips the leading slash: for /a/b/c this creates /a, then /a/b. Creating a node
  // that exists fails, and that is ignored.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    (void)Admin().Create(path.substr(0, pos), "", acl);
  }
  auto st = Admin().Exists(path);
  if (st.ok() && st->has_value()) {
    (void)Admin().Set(path, data, -1);
  } else {
    (void)Admin().Create(path, data, acl);
  }
}

std::optional<std::string> StoreTest::AdminGet(const std::string& path) {
  // Any failure gives nullopt, not only a missing node.
  auto r = Admin().Get(path);
  if (!r.ok()) return std::nullopt;
  return r->first;
}

std::vector<std::chrono::milliseconds> StoreTest::Pauses() {
  std::lock_guard lock(mu_);
  return pauses_;
}

}  // namespace qzk::test
