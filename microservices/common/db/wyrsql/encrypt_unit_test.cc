/*
 * Compares the generated SQL text with fixed strings, for the backup refresh and for the start
 * step, without a database. The comparison is exact, down to letter case and trailing spaces, so a
 * change to a statement has to be made here too.
 */
#include "microservices/common/db/wyrsql/encrypt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/jsoncodec/jsoncodec.h"

namespace wyrsql {

using internal::finiEncryptJournal;
using internal::initEncryptJournal;

namespace {

// The differ query counts each source row as 1 and each backup row as -1, then keeps the groups
// whose sum is not 0. A row held twice in the table and once in the backup sums to 1 and is
// reported, which a plain set comparison would miss. Equal tables give a count of 0.
TEST(EncryptStatements, BothDialects) {
  const BackupSQL my = BackupStatements(kMySQL, "encrypt_pool");
  // On SQL Server the policy text is cast to VARBINARY, so that rows group by their bytes and not
  // by the column's collation, which may treat upper and lower case as equal.
  const BackupSQL ms = BackupStatements(kMSSQL, "encrypt_policy");
  // The two policy tables differ in createtime: MySQL renews it on every change of the row, while
  // the SQL Server column only has a default for new rows.
  const EncryptSchemaSQL mys = EncryptSchema(kMySQL);
  const EncryptSchemaSQL mss = EncryptSchema(kMSSQL);
  struct Case {
    // Printed on a mismatch, since the loop reports every case from the same line.
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"mysql bk create", my.createBackup,
       "CREATE TABLE IF NOT EXISTS bk_encrypt_pool LIKE encrypt_pool"},
      {"mysql differ", my.differ,
       "SELECT COUNT(*) FROM (SELECT c1, c2 FROM (SELECT encryptid AS c1, encryptKey AS c2, 1 AS n "
       "FROM encrypt_pool UNION ALL SELECT encryptid AS c1, encryptKey AS c2, -1 AS n FROM "
       "bk_encrypt_pool) AS u GROUP BY c1, c2 HAVING SUM(n) <> 0) AS x"},
      {"mysql empty", my.empty, "DELETE FROM bk_encrypt_pool"},
      {"mysql copy", my.copy, "INSERT INTO bk_encrypt_pool SELECT * FROM encrypt_pool"},
      {"mysql bkk drop", my.dropCopy, "DROP TABLE IF EXISTS bkk_encrypt_pool"},
      {"mysql bkk create", my.createCopy,
       "create table bkk_encrypt_pool select * from encrypt_pool"},
      {"mssql bk create", ms.createBackup,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='bk_encrypt_policy' AND xtype='U') "
       "BEGIN select * into bk_encrypt_policy from encrypt_policy END"},
      {"mssql differ", ms.differ,
       "SELECT COUNT(*) FROM (SELECT c1, c2 FROM (SELECT CAST(encryptPol AS VARBINARY(4096)) AS "
       "c1, createtime AS c2, 1 AS n FROM encrypt_policy UNION ALL SELECT CAST(encryptPol AS "
       "VARBINARY(4096)) AS c1, createtime AS c2, -1 AS n FROM bk_encrypt_policy) AS u GROUP BY "
       "c1, c2 HAVING SUM(n) <> 0) AS x"},
      {"mssql empty", ms.empty, "DELETE FROM bk_encrypt_policy"},
      {"mssql copy", ms.copy, "INSERT INTO bk_encrypt_policy SELECT * FROM encrypt_policy"},
      {"mssql bkk drop", ms.dropCopy,
       "IF EXISTS (SELECT * FROM sysobjects WHERE name='bkk_encrypt_policy' AND xtype='U') BEGIN "
       "drop table bkk_encrypt_policy END"},
      {"mssql bkk create", ms.createCopy,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='bkk_encrypt_policy' AND xtype='U') "
       "BEGIN select * into bkk_encrypt_policy from encrypt_policy END"},
      {"mysql policy table", mys.createPolicy,
       "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime "
       "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)"},
      {"mssql policy table", mss.createPolicy,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN "
       "CREATE TABLE encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT "
       "NULL DEFAULT GETDATE()) END"},
      {"mssql pool table", mss.createPool,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN "
       "CREATE TABLE encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
       "PRIMARY KEY (encryptid)) END"},
      {"mysql update", mys.updatePolicy, "UPDATE encrypt_policy set encryptPol=? limit 1 "},
      {"mssql update", mss.updatePolicy, "UPDATE TOP(1) encrypt_policy set encryptPol=?"},
      {"policy read: the column as created", mss.selectPolicy,
       "select encryptPol from encrypt_policy"},
      {"pool insert", mss.insertPool,
       "INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)"},
  };
  // EXPECT lets the remaining statements be checked after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace wyrsql
