#pragma once
// Test support: each test gets its own node tree below a fresh prefix on a
// local ZooKeeper, reached over TLS with the test certificates placed where
// the service looks for them, and an authenticated admin session of its own
// to look at and change the store behind the package's back.
//
// The store is the local ZooKeeper with stock sessions: it grants the
// service's 1 s session 4 s, as a server with default settings does, so a
// loaded machine does not end it under a test. A fixture whose tests restart
// the store (testenv::RestartZk) or outlast a session sets sessions_ to
// kShort in its constructor.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/zkclient/testing.h"
#include "shared/zkclient/zkclient.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace qzk::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A second session, authenticated as the service's digest user.
  zkclient::Client& Admin();
  // A session without credentials.
  std::unique_ptr<zkclient::Client> Anonymous();
  // The production path below this test's prefix.
  std::string P(const std::string& path) const { return prefix_ + path; }
  std::string Cfg(const std::string& rest) const {
    return prefix_ + "/quellmarsh/qor/config" + rest;
  }
  // Creates the node and every missing parent, with the service's access list.
  void AdminPut(const std::string& path, const std::string& data);
  std::optional<std::string> AdminGet(const std::string& path);
  std::vector<std::chrono::milliseconds> Pauses();

  zkclient::test::Sessions sessions_ = zkclient::test::Sessions::kStock;
  std::optional<zkclient::test::ZkEnv> env_;
  std::unique_ptr<testenv::TempDir> dir_;
  std::string prefix_;
  std::string servers_;

 private:
  std::unique_ptr<zkclient::Client> admin_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace qzk::test
