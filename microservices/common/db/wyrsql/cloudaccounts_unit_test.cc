#include "microservices/common/db/wyrsql/cloudaccounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"

namespace wyrsql {

using internal::initCloudAccountJournal;

namespace {

using namespace std::chrono_literals;
using qalmsg::CloudAccountModifyRequestT;
using qalmsg::NewCloudAccountT;

// An argument as "<kind>:<value>", so a secret bound as text shows.
std::string Show(const sqlclient::Value& v) {
  const auto& d = v.data();
  if (const auto* t = std::get_if<std::string>(&d)) return "text:" + *t;
  if (const auto* b = std::get_if<sqlclient::Bytes>(&d)) {
    return "bytes:" + std::string(b->begin(), b->end());
  }
  if (const auto* u = std::get_if<std::uint32_t>(&d)) return "u32:" + std::to_string(*u);
  return "other";
}

TEST(CloudAccountModifyText, SetLists) {
  struct Case {
    const char* what;
    CloudAccountModifyRequestT req;
    std::string sql;  // "" when nothing is sent
    std::vector<std::string> args;
  };
  CloudAccountModifyRequestT none, project, type, three, all;
  project.ProjectIDChangeRequired = true;
  project.ProjectID = "p";
  type.TypeChangeRequired = true;
  type.Type = "GCS";
  three.NameChangeRequired = true;
  three.Name = "n";
  three.SecKeyChangeRequired = true;
  three.SecKey = "k";
  three.ServiceAccountInfoChangeRequired = true;
  three.ServiceAccountInfo = "s";
  all = three;
  all.TypeChangeRequired = all.URIChangeRequired = all.RegionChangeRequired =
      all.SecKeyIDChangeRequired = all.ProjectIDChangeRequired = true;
  all.Type = "t";
  all.URI = "u";
  all.Region = "r";
  all.SecKeyID = "i";
  const Case cases[] = {
      {"no flag", none, "", {}},
      {"project id only", project, "", {}},
      {"type only: two blanks after SET",
       type,
       "UPDATE policy_cloudaccounts SET  type = ? WHERE id = ?",
       {"text:GCS", "u32:7"}},
      {"name and both secrets",
       three,
       "UPDATE policy_cloudaccounts SET name = ?, seckey = ?, serviceAccountInfo = ? WHERE id = ?",
       {"text:n", "bytes:k", "bytes:s", "u32:7"}},
      {"every pair",
       all,
       "UPDATE policy_cloudaccounts SET name = ?, type = ?, uri = ?, region = ?, seckeyid = ?, "
       "seckey = ?, serviceAccountInfo = ? WHERE id = ?",
       {"text:n", "text:t", "text:u", "text:r", "text:i", "bytes:k", "bytes:s", "u32:7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloudAccountModifySQL q = BuildCloudAccountModify(7, c.req);
    EXPECT_EQ(q.sql, c.sql);
    std::vector<std::string> args;
    for (const auto& v : q.args) args.push_back(Show(v));
    EXPECT_EQ(args, c.args);
  }
}

TEST(CloudAccountsSchemaText, Dialects) {
  const std::string guard =
      "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
      "'policy_cloudaccounts' AND COLUMN_NAME = ";
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"mysql create", CloudAccountsSchema(kMySQL).create,
       "CREATE TABLE IF NOT EXISTS policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
       "name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region "
       "VARCHAR(64) NOT NULL, storageaccountname VARCHAR(64) NOT NULL DEFAULT '', seckeyid "
       "VARCHAR(256), seckey VARBINARY(512) NOT NULL, serviceAccountInfo VARBINARY(8000) NOT "
       "NULL, projectId VARCHAR(64) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
       "CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name))"},
      {"mssql create", CloudAccountsSchema(kMSSQL).create,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_cloudaccounts' AND xtype='U') "
       "BEGIN CREATE TABLE policy_cloudaccounts (id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) "
       "NOT NULL, type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT "
       "NULL, storageaccountname NVARCHAR(64) NOT NULL DEFAULT '', seckeyid VARCHAR(256), seckey "
       "VARBINARY(512) NOT NULL, projectId NVARCHAR(64) NOT NULL DEFAULT '', serviceAccountInfo "
       "VARBINARY(8000) NOT NULL DEFAULT 0x, createtime DATETIME NOT NULL DEFAULT GETDATE(), "
       "modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_name "
       "UNIQUE (name)) END"},
      {"mysql migrate", CloudAccountsSchema(kMySQL).migrate,
       "ALTER TABLE policy_cloudaccounts ADD COLUMN if NOT EXISTS storageaccountname VARCHAR(64) "
       "NOT NULL DEFAULT '',  ADD COLUMN IF NOT EXISTS serviceAccountInfo VARBINARY(8000) NOT "
       "NULL , ADD COLUMN IF NOT EXISTS projectId NVARCHAR(64) NOT NULL "},
      {"mssql migrate", CloudAccountsSchema(kMSSQL).migrate,
       guard +
           "'storageaccountname') BEGIN ALTER TABLE policy_cloudaccounts ADD "
           "storageaccountname NVARCHAR(64) NOT NULL DEFAULT '' END ; " +
           guard +
           "'projectId') BEGIN ALTER TABLE policy_cloudaccounts ADD projectId "
           "NVARCHAR(64) NOT NULL DEFAULT '' END ; " +
           guard +
           "'serviceAccountInfo') BEGIN ALTER TABLE policy_cloudaccounts ADD "
           "serviceAccountInfo VARBINARY(8000) NOT NULL DEFAULT 0x END ; "},
      {"mssql delete", CloudAccountsSchema(kMSSQL).remove,
       "DELETE FROM policy_cloudaccounts WHERE id = ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace wyrsql
