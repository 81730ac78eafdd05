// Run history against the private MariaDB: the table, its migration and
// view, the row reads and writes, the list reads and the changes of a run.
#include "microservices/common/db/wyrsql/runhistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "testing/testenv/testenv.h"

namespace wyrsql {

using internal::initAgentsListJournal;
using internal::initCloudAccountJournal;
using internal::initPolicyJournal;
using internal::initRunHistoryJournal;
using internal::initTiersJournal;

namespace {

// Nothing here runs against a server. The statements are compared as whole strings, so even a
// changed space in the schema text fails the test. Most checks read the SQL Server form in `s`;
// three near the end read the MySQL form or compare the two.
TEST(RunHistorySchemaText, SqlServer) {
  const RunHistorySchemaSQL s = RunHistorySchema(kMSSQL);
  // SQL Server has no CREATE TABLE IF NOT EXISTS, so the statement looks the table up in
  // sysobjects first. The two foreign keys mean that policy_tiers and policy_policies must exist
  // before this runs. A table made here already has estimatedspace, estimateforrecall and
  // policyid, so the column steps of the migration find nothing to add.
  EXPECT_EQ(s.create,
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_runhistory' AND "
            "xtype='U') BEGIN CREATE TABLE policy_runhistory (id BIGINT NOT NULL IDENTITY(1,1), "
            "instance INT, cloudtierid INT NOT NULL, starttime DATETIME NOT NULL, endtime "
            "DATETIME, lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32), errordetails "
            "NVARCHAR(200), triggersource NVARCHAR(32), stopsource NVARCHAR(32), filesmigrated "
            "BIGINT, datasize BIGINT NOT NULL, filesdeleted BIGINT, datasizedeleted BIGINT, "
            "estimatedspace BIGINT, estimateforrecall TINYINT, policyid INT, PRIMARY KEY (id), "
            "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY (policyid) "
            "REFERENCES policy_policies(id)) END");
  // Three steps, each behind its own look at the schema, so a second run changes nothing. The
  // presence of estimatedspace stands for both estimate columns, which are added together. The
  // last step fires on any mismatch: an errordetails of nvarchar(100) is altered, while a nullable
  // nvarchar(200) is left alone.
  EXPECT_EQ(s.migrate,
            "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
            "'policy_runhistory' AND COLUMN_NAME = 'estimatedspace') BEGIN ALTER TABLE "
            "policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, estimateforrecall TINYINT "
            "DEFAULT 0 END IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE "
            "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid') BEGIN ALTER TABLE "
            "policy_runhistory ADD policyid int FOREIGN KEY REFERENCES policy_policies(id) END IF "
            "EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
            "'policy_runhistory' AND COLUMN_NAME = 'errordetails' AND NOT (DATA_TYPE = "
            "'nvarchar' AND CHARACTER_MAXIMUM_LENGTH = 200 AND IS_NULLABLE = 'YES')) BEGIN ALTER "
            "TABLE policy_runhistory ALTER COLUMN errordetails nvarchar(200) END");
  // SQL Server has no separate count of the policy key: its migration adds policyid and the
  // foreign key in one ALTER under one guard.
  EXPECT_TRUE(s.fkOnPolicyCount.empty());
  // MAX(id) per tier picks the newest run, so a tier with runs 4 and 9 shows run 9 and a tier
  // without runs has no row. The text is held in a variable because the expected statement
  // contains it twice, and both copies must be identical.
  const std::string create =
      "CREATE VIEW policy_runinfo_latest AS SELECT policy_runhistory.id, "
      "policy_runhistory.instance, newest.cloudtierid, policy_runhistory.starttime, "
      "policy_runhistory.endtime, policy_runhistory.lastupdatedtime, "
      "policy_runhistory.status, policy_runhistory.errordetails, "
      "policy_runhistory.triggersource, policy_runhistory.stopsource, "
      "policy_runhistory.filesmigrated, policy_runhistory.datasize, "
      "policy_runhistory.filesdeleted, policy_runhistory.datasizedeleted, "
      "policy_runhistory.estimatedspace, policy_runhistory.estimateforrecall FROM "
      "(SELECT cloudtierid, MAX(id) AS id FROM policy_runhistory GROUP BY cloudtierid) "
      "newest INNER JOIN policy_runhistory ON policy_runhistory.id = newest.id";
  // The stored definition is compared with the wanted one, and the view is dropped and made again
  // only when they differ or it is absent. CREATE VIEW must start its own batch in SQL Server,
  // hence the EXEC. The view text sits inside N'...', so a single quote added to it would have to
  // be doubled.
  EXPECT_EQ(s.view,
            "IF NOT EXISTS (SELECT * FROM sys.sql_modules WHERE object_id = "
            "OBJECT_ID('policy_runinfo_latest') AND definition = N'" +
                create +
                "') BEGIN IF EXISTS (SELECT * FROM sys.views WHERE name = "
                "'policy_runinfo_latest') BEGIN DROP VIEW policy_runinfo_latest END EXEC(N'" +
                create + "') END");
  // Sixteen columns and sixteen placeholders; id is left out because the server assigns it.
  // SCOPE_IDENTITY in the same batch hands the new id back as a row.
  EXPECT_EQ(s.insert,
            "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
            "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
            "datasize, filesdeleted, datasizedeleted,estimatedspace,estimateforrecall,policyid) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?); select SCOPE_IDENTITY()");
  // The binary collation makes the comparison exact, so 'Running' does not match whatever
  // collation the column has.
  EXPECT_EQ(s.runningOfTier,
            "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
            "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
            "datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? AND status COLLATE "
            "Latin1_General_BIN2 = 'running'");
  // Without a COLLATE clause this comparison follows the column's own collation.
  EXPECT_EQ(s.stoppedOfTier,
            "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
            "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
            "datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? AND status = 'stopped'");
  // The arguments go new status, error details, old status. There is no tier test, so the change
  // reaches the rows of every tier with the old status. The trailing space is part of the expected
  // text.
  EXPECT_EQ(s.statusOfAll,
            "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ");
  // The guard goes by the index name alone. The index columns are the two that the running-run
  // look-up tests for equality.
  EXPECT_EQ(s.runningIndex,
            "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ic_tierstatus') BEGIN "
            "CREATE INDEX ic_tierstatus ON policy_runhistory (cloudtierid, status) END");
  EXPECT_EQ(RunHistorySchema(kMySQL).runningIndex,
            "CREATE INDEX IF NOT EXISTS ic_tierstatus ON policy_runhistory (cloudtierid, status)");
  // One text serves both databases, so a change to it has to be valid in both dialects.
  EXPECT_EQ(s.byID, RunHistorySchema(kMySQL).byID);
  // CREATE OR REPLACE can be repeated without comparing definitions first. This form also ends its
  // column list with policyid, which the SQL Server view above does not have.
  EXPECT_EQ(
      RunHistorySchema(kMySQL).view,
      (std::string{"CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT policy_runhistory.id, "
                   "policy_runhistory.instance, newest.cloudtierid, policy_runhistory.starttime, "
                   "policy_runhistory.endtime, policy_runhistory.lastupdatedtime, "
                   "policy_runhistory.status, policy_runhistory.errordetails, "
                   "policy_runhistory.triggersource, policy_runhistory.stopsource, "
                   "policy_runhistory.filesmigrated, policy_runhistory.datasize, "
                   "policy_runhistory.filesdeleted, policy_runhistory.datasizedeleted, "
                   "policy_runhistory.estimatedspace, policy_runhistory.estimateforrecall, "
                   "policy_runhistory.policyid FROM (SELECT cloudtierid, MAX(id) AS id FROM "
                   "policy_runhistory GROUP BY cloudtierid) newest INNER JOIN policy_runhistory ON "
                   "policy_runhistory.id = newest.id"}));
}

}  // namespace
}  // namespace wyrsql
