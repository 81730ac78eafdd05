#include "microservices/common/db/wyrsql/policies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"

namespace wyrsql {

using internal::finiPolicyJournal;
using internal::initPolicyJournal;

namespace {

using namespace std::chrono_literals;
using qalmsg::DbPolicy;
using qalmsg::PolicyIDT;
using qalmsg::PolicyModifyRequestT;

TEST(PolicyModifyText, SetLists) {
  struct Case {
    const char* what;
    PolicyModifyRequestT req;
    std::string sql;
    std::size_t args;
  };
  PolicyModifyRequestT none, rules, descStatus, all;
  rules.RulesChangeRequired = true;
  descStatus.DescriptionChangeRequired = descStatus.StatusChangeRequired = true;
  all.NameChangeRequired = all.DescriptionChangeRequired = all.RulesChangeRequired =
      all.StatusChangeRequired = true;
  const Case cases[] = {
      {"no flag", none, "", 0},
      {"rules only", rules, "UPDATE policy_policies SET rules = ? WHERE id = ?", 2},
      {"description and status", descStatus,
       "UPDATE policy_policies SET description = ?, status = ? WHERE id = ?", 3},
      {"every pair", all,
       "UPDATE policy_policies SET name = ?, description = ?, rules = ?, status = ? WHERE id = ?",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyModifySQL q = BuildPolicyModify(7, c.req);
    EXPECT_EQ(q.sql, c.sql);
    EXPECT_EQ(q.args.size(), c.args);
  }
}

TEST(PoliciesSchemaText, Dialects) {
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"mysql create", PoliciesSchema(kMySQL).create,
       "CREATE TABLE IF NOT EXISTS policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name "
       "VARCHAR(64) NOT NULL, description VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
       "CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, "
       "masterid int unsigned, status tinyint, PRIMARY KEY (id) )"},
      {"mssql create", PoliciesSchema(kMSSQL).create,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_policies' AND xtype='U') BEGIN "
       "CREATE TABLE policy_policies (id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, "
       "description NVARCHAR(512), createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime "
       "DATETIME NOT NULL DEFAULT GETDATE(), version SMALLINT NOT NULL, rules NVARCHAR(3996) NOT "
       "NULL, masterid int, status tinyint, PRIMARY KEY (id) ) END"},
      {"mysql migrate", PoliciesSchema(kMySQL).migrate,
       "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD "
       "COLUMN IF NOT EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name"},
      {"mssql migrate: the drop tests the constraint by name", PoliciesSchema(kMSSQL).migrate,
       "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'policy_policies' AND COLUMN_NAME = 'masterid') BEGIN ALTER TABLE policy_policies ADD "
       "masterid int NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT 1 END IF EXISTS (SELECT "
       "* FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE='UNIQUE' AND "
       "TABLE_NAME='policy_policies' AND CONSTRAINT_NAME='u_policy_name' ) BEGIN ALTER TABLE "
       "policy_policies DROP CONSTRAINT u_policy_name END"},
      {"mysql prepared insert", PoliciesSchema(kMySQL).insert,
       "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES "
       "(?, ?, ?, ?, ?, ?)"},
      {"mssql prepared insert", PoliciesSchema(kMSSQL).insert,
       "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES "
       "(?, ?, ?, ?, ?, ?); select SCOPE_IDENTITY()"},
      {"mssql insert in a transaction (the wrapper adds the suffix)",
       PoliciesSchema(kMSSQL).insertText,
       "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES "
       "(?, ?, ?, ?, ?, ?)"},
      {"mssql soft delete", PoliciesSchema(kMSSQL).softDelete,
       "UPDATE policy_policies SET status = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM "
       "(select * from policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT "
       "masterid FROM (select * from policy_policies) AS t2 WHERE id = ?)"},
      {"mssql full update", PoliciesSchema(kMSSQL).fullUpdate,
       "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace wyrsql
