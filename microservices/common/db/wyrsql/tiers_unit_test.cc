/*
 * Pins the exact SQL text of the tier code against literals, with no database opened by the tests
 * themselves. One test feeds change requests to BuildTierModify and compares the UPDATE statement
 * and its printed parameters; the other compares the schema and status query texts for MySQL and
 * MSSQL. Both are tables of named cases walked by a loop. A changed column, column order or even a
 * single blank in the generated text therefore has to be repeated in the expected strings.
 */
#include "microservices/common/db/wyrsql/tiers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tierviews.h"

namespace wyrsql {

using internal::finiCloudTiersJournal;
using internal::initAgentsListJournal;
using internal::initCloudAccountJournal;
using internal::initPolicyJournal;
using internal::initRunHistoryJournal;
using internal::initTiersJournal;
using internal::ToDBTime;

namespace {

using namespace std::chrono_literals;
using qalmsg::DbTier;
using qalmsg::ModifyTierRequestT;
using qalmsg::TierIDT;
using test::OpenOn;

// The change statement for chosen flag sets: fragments in table order,
// the first without its comma, and the run-time-only case.
TEST(TierModifyStatement, FlagSets) {
  // A fixed offset of 3600 seconds makes the expected text independent of the machine's zone:
  // 17:00 CET must print as 16:00:00 +0000 UTC, which shows that run times are converted before
  // they become parameters.
  const wyrtime::Time berlin =
      wyrtime::Date(2027, 3, 14, 17, 0, 0, 0, wyrtime::Zone::Fixed("CET", 3600));
  // Builds a request inside the table's initializer: a fresh request is handed to the setter by
  // reference and returned, so a case states just the fields and flags that differ from the
  // defaults.
  auto with = [](auto set) {
    ModifyTierRequestT c;
    set(c);
    return c;
  };
  // The first case leaves the request at its defaults and expects an empty statement with no
  // parameters, not even the id, so an empty sql is the sign that there is nothing to update.
  struct Case {
    const char* what;
    ModifyTierRequestT change;
    std::string sql;
    std::string printed;
  } cases[] = {
      {"nothing", {}, "", "[]"},
      {"next run only", with([&](auto& c) {
         // A change of run times alone adds modifytime = modifytime. In MySQL the column is
         // declared ON UPDATE CURRENT_TIMESTAMP, and assigning it to itself stops that automatic
         // stamp, so merely scheduling the next run doesn't count as a modification.
         c.NextRun = berlin;
         c.NextRunChangeRequired = true;
       }),
       "UPDATE policy_tiers SET nextrun = ?, modifytime = modifytime WHERE id = ?",
       "[2027-03-14 16:00:00 +0000 UTC 5]"},
      {"both run times", with([&](auto& c) {
         // Two run times still count as a run-time-only change, so the modifytime assignment
         // stays, once, after both columns. The parameters follow column order, with the tier id
         // last.
         c.NextRunChangeRequired = c.NextStopRunChangeRequired = true;
         c.NextRun = c.NextStopRun = berlin;
       }),
       "UPDATE policy_tiers SET nextrun = ?, nextstoprun = ?, modifytime = modifytime WHERE id = ?",
       "[2027-03-14 16:00:00 +0000 UTC 2027-03-14 16:00:00 +0000 UTC 5]"},
      {"recall only: its first form has a leading blank", with([](auto& c) {
         // The expected text has two blanks after SET. They are harmless to the server but part of
         // the compared string, so tidying the expectation alone would fail the case.
         c.IsRecall = 3;
         c.IsRecallChangeRequired = true;
       }),
       "UPDATE policy_tiers SET  isrecall = ? WHERE id = ?", "[3 5]"},
      {"secondary volume and epoch", with([](auto& c) {
         // The second fragment carries its own comma, and with no run time among the fields there
         // is no modifytime assignment.
         c.SecondaryVolume = "s2";
         c.SecondaryVolumeChangeRequired = true;
         c.Epoch = "e7";
         c.EpochChangeRequired = true;
       }),
       "UPDATE policy_tiers SET secondaryvolume = ?, epoch = ? WHERE id = ?", "[s2 e7 5]"},
      {"a run time beside another field is a real change", with([&](auto& c) {
         // Active is set to 0 on purpose: the flag decides whether a column is written, not the
         // value, so a zero still appears as a parameter. With other fields changed as well, the
         // modifytime assignment is gone and MySQL stamps the row as usual.
         c.Active = 0;
         c.ActiveChangeRequired = true;
         c.IsRecall = 1;
         c.IsRecallChangeRequired = true;
         c.NextRun = berlin;
         c.NextRunChangeRequired = true;
       }),
       "UPDATE policy_tiers SET active = ?, isrecall = ?, nextrun = ? WHERE id = ?",
       "[0 1 2027-03-14 16:00:00 +0000 UTC 5]"},
      {"every field, in table order", with([&](auto& c) {
         // Values are mostly distinct, so a parameter bound to the wrong column shows in the
         // printed list. The thirteen columns and the id give fourteen parameters. Note that
         // CloudStorageResrcName lands in the column bucketname.
         c.SecondaryVolume = "s";
         c.CloudAccountID = 2;
         c.CloudStorageResrcName = "b";
         c.Region = "r";
         c.Encryption = 1;
         c.Active = 1;
         c.PolicyID = 4;
         c.IsRecall = 1;
         c.Schedule = "{}";
         c.NextRun = c.NextStopRun = berlin;
         c.ShadowVolume = "sv";
         c.Epoch = "e";
         // Every field has its own flag, some named unlike the field, such as
         // CloudAccountChangeRequired for CloudAccountID. A new field needs its value, its flag
         // and its place in the expected text added to this case.
         c.SecondaryVolumeChangeRequired = c.CloudAccountChangeRequired =
             c.CloudStorageResrcNameChangeRequired = c.RegionNameChangeRequired =
                 c.EncryptionChangeRequired = c.ActiveChangeRequired = c.PolicyChangeRequired =
                     c.IsRecallChangeRequired = c.ScheduleChangeRequired = c.NextRunChangeRequired =
                         c.NextStopRunChangeRequired = c.ShadowVolumeChangeRequired =
                             c.EpochChangeRequired = true;
       }),
       "UPDATE policy_tiers SET secondaryvolume = ?, cloudaccountid = ?, bucketname = ?, "
       "region = ?, encryption = ?, active = ?, policyid = ?, isrecall = ?, schedule = ?, "
       "nextrun = ?, nextstoprun = ?, shadowvolume = ?, epoch = ? WHERE id = ?",
       "[s 2 b r 1 1 4 1 {} 2027-03-14 16:00:00 +0000 UTC 2027-03-14 16:00:00 +0000 UTC sv e 5]"},
  };
  // The expectations are non-fatal, so one failing case doesn't hide the results of the cases
  // after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The id 5 is the same for all cases and is expected as the final parameter wherever a
    // statement is produced, matching WHERE id = ?.
    TierModifySQL q = BuildTierModify(5, c.change);
    EXPECT_EQ(q.sql, c.sql);
    // Parameter values are compared through their printed form, which lets one string cover
    // integers, strings and times in a single check.
    EXPECT_EQ(vfmt::Sprintf("%v", q.printed), c.printed);
    // Values are checked through printed alone; for args only the count is compared, so that each
    // placeholder has a counterpart in both lists.
    EXPECT_EQ(q.args.size(), q.printed.size());
  }
}

// Covers both dialects side by side. They differ in more than spelling: MSSQL has no IF NOT EXISTS
// on CREATE TABLE, so existence is tested first, and its modifytime has a default but no automatic
// update. Labels ending in "(both)" mark texts read from the MSSQL schema alone and meant to hold
// for either dialect.
TEST(TiersSchemaText, Dialects) {
  struct Case {
    const char* what;
    // The MSSQL view expectation reuses the MySQL text from offset 44, the length of "CREATE OR
    // REPLACE VIEW policy_tiers_view AS " with its last blank, so it starts at SELECT. Changing
    // that prefix means changing the offset. The insert text must keep as many placeholders as
    // columns, fifteen of each.
    std::string got, want;
  } cases[] = {
      {"mysql create", TiersSchema(kMySQL).create,
       "CREATE TABLE IF NOT EXISTS policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
       "agentid VARCHAR(36) NOT NULL, primaryvolume VARCHAR(16) NOT NULL, secondaryvolume "
       "VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT NULL, bucketname VARCHAR(64) NOT "
       "NULL, region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, "
       "active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, isrecall TINYINT "
       "UNSIGNED NOT NULL DEFAULT 0, schedule VARCHAR(256), nextrun DATETIME NOT NULL, "
       "nextstoprun DATETIME, shadowvolume VARCHAR(256), epoch VARCHAR(256), createtime "
       "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_src_pri "
       "UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
       "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), FOREIGN KEY "
       "(policyid) REFERENCES policy_policies(id))"},
      {"mssql create", TiersSchema(kMSSQL).create,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_tiers' AND xtype='U') BEGIN "
       "CREATE TABLE policy_tiers (id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(36) NOT NULL, "
       "primaryvolume NVARCHAR(16) NOT NULL, secondaryvolume NVARCHAR(16) NOT NULL, "
       "cloudaccountid INT NOT NULL, bucketname NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT "
       "NULL, encryption TINYINT NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, "
       "policyid INT NOT NULL, isrecall TINYINT NOT NULL DEFAULT 0, schedule VARCHAR(256), "
       "nextrun DATETIME NOT NULL, nextstoprun DATETIME, shadowvolume NVARCHAR(256), epoch "
       "VARCHAR(256), createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT "
       "NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, "
       "primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY "
       "(cloudaccountid) REFERENCES policy_cloudaccounts(id), FOREIGN KEY (policyid) "
       "REFERENCES policy_policies(id)) END"},
      {"mysql migrate", TiersSchema(kMySQL).migrate,
       "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL "
       "DEFAULT 0"},
      {"mssql migrate", TiersSchema(kMSSQL).migrate,
       "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'policy_tiers' AND COLUMN_NAME = 'isrecall') BEGIN ALTER TABLE policy_tiers ADD "
       "isrecall TINYINT NOT NULL DEFAULT 0 END"},
      {"mysql view", TiersSchema(kMySQL).view,
       "CREATE OR REPLACE VIEW policy_tiers_view AS SELECT policy_tiers.id, policy_agents.name "
       "AS agentname, policy_tiers.primaryvolume, policy_tiers.secondaryvolume, "
       "policy_tiers.shadowvolume, policy_cloudaccounts.name AS cloudaccountname, "
       "policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, "
       "policy_tiers.active, policy_policies.name AS policyname, policy_tiers.isrecall, "
       "policy_tiers.schedule, policy_tiers.nextrun, policy_tiers.nextstoprun, "
       "policy_tiers.createtime, policy_tiers.modifytime FROM policy_tiers INNER JOIN "
       "policy_agents ON policy_tiers.agentid = policy_agents.id INNER JOIN "
       "policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id INNER "
       "JOIN policy_policies ON policy_tiers.policyid = policy_policies.id"},
      {"mssql view: the same select, re-created only when it differs", TiersSchema(kMSSQL).view,
       "IF NOT EXISTS (SELECT * FROM sys.sql_modules WHERE object_id = "
       "OBJECT_ID('policy_tiers_view') AND definition = N'CREATE VIEW policy_tiers_view AS " +
           TiersSchema(kMySQL).view.substr(44) +
           "') BEGIN IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') BEGIN "
           "DROP VIEW policy_tiers_view END EXEC(N'CREATE VIEW policy_tiers_view AS " +
           TiersSchema(kMySQL).view.substr(44) + "') END"},
      {"delete (both)", TiersSchema(kMSSQL).remove, "DELETE FROM policy_tiers WHERE id = ?"},
      {"insert (both)", TiersSchema(kMSSQL).insert,
       "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
       "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
       "nextstoprun, shadowvolume, epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"mysql status", TierStatusViewSQL(kMySQL),
       "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, "
       "policy_tiers.active, policy_tiers.nextrun, policy_tiers.nextstoprun, "
       "IFNULL(policy_runinfo_latest.id, 0) as latest, IFNULL(policy_runinfo_latest.status, "
       "\"Yet to Start\"), IFNULL(policy_runinfo_latest.errordetails, \"None\"), "
       "policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, "
       "policy_runinfo_latest.lastupdatedtime, policy_runinfo_latest.filesmigrated, "
       "policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "
       "policy_runinfo_latest.datasizedeleted, policy_runinfo_latest.estimatedspace, "
       "policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN policy_agents ON "
       "policy_tiers.agentid = policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON "
       "policy_tiers.id = policy_runinfo_latest.cloudtierid"},
      {"mssql status", TierStatusViewSQL(kMSSQL),
       "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, "
       "policy_tiers.active, policy_tiers.nextrun, policy_tiers.nextstoprun, "
       "ISNULL(policy_runinfo_latest.id, 0) as latest, ISNULL(policy_runinfo_latest.status, "
       "'Yet to Start'), ISNULL(policy_runinfo_latest.errordetails, 'None'), "
       "policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, "
       "policy_runinfo_latest.lastupdatedtime, policy_runinfo_latest.filesmigrated, "
       "policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "
       "policy_runinfo_latest.datasizedeleted, policy_runinfo_latest.estimatedspace, "
       "policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN policy_agents ON "
       "policy_tiers.agentid = policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON "
       "policy_tiers.id = policy_runinfo_latest.cloudtierid"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the two long strings alone are hard to tell
    // apart.
    SCOPED_TRACE(c.what);
    // Whole strings are compared, so the order of selected columns is pinned too; the readers take
    // columns by position, and a swap could otherwise go unnoticed.
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace wyrsql
