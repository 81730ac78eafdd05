#pragma once
// Test support: connection strings for the local MariaDB of scripts/testenv,
// plain and over verified TLS, and a fixture with a pool on the test
// database, run once per transport.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"

namespace sqlclient::test {

inline constexpr char kDatabase[] = "sqlclient_test";

// The server's settings as a connection string for `user`; TLS with the
// client's certificate when `tls`. An empty `port` is the server's own.
ConnString Base(bool tls, const std::string& user, const std::string& pass,
                const std::string& port = {});

// The test account of the transport (the X.509 one for TLS), in kDatabase
// when `with_db`.
std::string ConnStr(bool tls, bool with_db = true, const std::string& port = {});

DB MustOpen(const std::string& s);

// Skips when the local services are not running. The parameter: TLS or not.
class SqlTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override { db_.Close(); }

  // A fresh table named after the test.
  std::string Table(const std::string& columns);
  std::int64_t Count(const std::string& table);

  DB db_;
};

}  // namespace sqlclient::test
