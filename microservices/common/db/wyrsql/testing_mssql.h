#pragma once
// The SQL Server stand-in's side of the database layer's tests
// (*_mssql_test.cc): Init's settings for it, its catalogue scripts, the
// started handle the tests run on, and how the driver's requests read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/tdsfake/tdsfake.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql::test {

using tdsfake::Answer;
using tdsfake::Kind;
using tdsfake::Request;
using tdsfake::SqlHas;
using tdsfake::Type;

inline constexpr char kUser[] = "wyr_sa";
inline constexpr char kPassword[] = "s3cr;et={1";
inline constexpr char kChanging[] = "Changing the database layout";

// Init's settings for the stand-in: the address form of the SQL Server
// dialect ("server=...;port=..."), its user and password.
inline InitOptions StandInOptions(const tdsfake::Server& db, std::string secure = "no") {
  InitOptions o;
  const DBCreds creds{"server=127.0.0.1;port=" + std::to_string(db.Port()), kUser, kPassword};
  o.getDBCreds = [creds]() -> wyrerr::Result<DBCreds> { return creds; };
  o.getDBSecureInfo = [secure]() -> wyrerr::Result<DBSecureInfo> {
    return DBSecureInfo{secure, "", "", ""};
  };
  o.getDBConnParam = []() -> wyrerr::Result<std::string> { return std::string(); };
  o.connectUsingIP = [] { return std::string(); };
  o.schemaLocks.pause = std::chrono::milliseconds(0);
  return o;
}

inline const FileJournalsSchemaSQL kFiles = FileJournalsSchema(kMSSQL);
inline constexpr char kCascadeKey[] = "FK__core_file__chunk__2A4B4B5E";

// The catalogue as a database without the layout ("missing": every guard
// answers that its block must run, and the file journal still has its
// old cascading key) or with it ("made").
inline void ScriptCatalogue(tdsfake::Server& db, bool missing) {
  db.On(SqlHas("SELECT CASE WHEN "), Answer().Rows({{"", Type::kInt}}, {{missing ? 1 : 0}}));
  std::vector<std::vector<tdsfake::Value>> key;
  if (missing) key.push_back({kCascadeKey});
  db.On([](const Request& r) { return r.sql == kFiles.findCascadeKey; },
        Answer().Rows({{"CONSTRAINT_NAME", Type::kNVarChar, 128}}, key));
}

inline bool IsLayoutChange(const Request& r) {
  return r.kind == Kind::kBatch && r.sql.starts_with("SET LOCK_TIMEOUT");
}

class MssqlStart : public ::testing::Test {
 protected:
  void TearDown() override {
    handle_.Fini();
    SetInitOptions({});
  }

  tdsfake::Server db_{{.user = kUser, .password = kPassword}};
  SqlDB handle_;
};

// The first start finds nothing and makes the whole layout; the second,

// ---- journal operations ----

// The statement text as the driver sends it: "?" numbered as @P1, @P2, ...
inline std::string Markers(std::string_view sql) {
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += "@P" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

inline std::vector<tdsfake::Value> Values(const Request& r) {
  std::vector<tdsfake::Value> out;
  for (const tdsfake::Param& p : r.args) out.push_back(p.value);
  return out;
}

inline wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(y, mo, d, h, mi, s, ns, wyrtime::Zone::UTC());
}

// A handle started on a current layout; each test scripts the answers of
// its operation and reads what the driver sent for it.
class MssqlJournals : public MssqlStart {
 protected:
  void SetUp() override {
    SetInitOptions(StandInOptions(db_));
    ScriptCatalogue(db_, false);
    ASSERT_THAT(handle_.Init(), wyrtest::IsOk());
    db_.ClearScript();
    db_.ClearRecords();
  }

  // The requests that ran a statement holding `part` (not its prepare or
  // unprepare, which the driver sends on its own).
  std::vector<Request> Ran(std::string_view part) const {
    std::vector<Request> out;
    for (const Request& r : db_.Statements()) {
      if (r.proc == "sp_prepare" || r.proc == "sp_unprepare") continue;
      if (r.sql.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  wyrtest::LogCapture log_;
};

}  // namespace wyrsql::test
