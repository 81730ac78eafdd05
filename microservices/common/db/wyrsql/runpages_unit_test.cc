// Statement texts of the run-history list reads, per dialect, with their
// arguments (the reads themselves run against MariaDB in
// runhistory_test.cc).
#include "microservices/common/db/wyrsql/runpages.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "shared/vfmt/vfmt.h"

namespace wyrsql {
namespace {

// Each argument as its kind and value: "i32:4", "u64:9", "str:x".
std::vector<std::string> Args(const std::vector<sqlclient::Value>& args) {
  // The visitor compares exact types, so a limit passed as uint64 would show as "u64:4" instead of
  // "i32:4" and fail the test although the number is the same.
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int32_t>) {
            out.push_back(vfmt::Sprintf("i32:%d", v));
          } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            out.push_back(vfmt::Sprintf("u32:%d", v));
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            out.push_back(vfmt::Sprintf("u64:%d", v));
          } else if constexpr (std::is_same_v<T, std::string>) {
            out.push_back("str:" + v);
          } else {
            // Reached by an alternative of the variant that has none of the four types above. Its
            // value is dropped, so two such arguments look alike here.
            out.push_back("other");
          }
        },
        a.data());
  }
  return out;
}

// The text runs on through FROM and the table name, so a dialect only has to put its SELECT in
// front. The column order is the one in which RunScan::Targets binds its fields when both optional
// groups are off: triggersource is followed directly by filesmigrated, and datasizedeleted comes
// last.
constexpr char kCols[] =
    "id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
    "triggersource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM "
    "policy_runhistory";

// The six conditions in both dialects; the limit is one past the page and
// an integer argument.
TEST(RunPageSQL, ConditionOrderAndLimitPerDialect) {
  using S = std::vector<std::string>;
  // SQL Server takes the limit as TOP (?) ahead of the columns, MySQL as LIMIT ? at the end. The
  // limit is therefore the first argument in the kMSSQL rows and the last in the kMySQL rows.
  const std::string my = std::string("SELECT ").append(kCols),
                    ms = std::string("SELECT TOP (?) ").append(kCols);
  struct Case {
    DatastoreType type;
    // Zero means no tier condition, and its argument goes away with it.
    qalmsg::TierIDT tier;
    // The id the page continues from, itself excluded. Zero drops the bound, which gives the first
    // page in either direction.
    qalmsg::RunIDT after;
    // Sets the sort direction and the comparison together: ascending pages go on with id > ?,
    // descending ones with id < ?. If only one of them changed, a page would go back over rows
    // already read.
    bool asc;
    // The page size. The row with 65535 expects 65536, which no longer fits 16 bits, so the
    // addition has to be done in a wider type. The row with 0 expects a limit of 1.
    std::uint16_t max;
    std::string sql;
    // Listed in the order of the placeholders in the text.
    S args;
  } cases[] = {
      {kMySQL,
       5,
       9,
       true,
       3,
       my + " WHERE cloudtierid = ? AND id > ? ORDER BY id ASC LIMIT ?",
       {"u32:5", "u64:9", "i32:4"}},
      {kMySQL,
       5,
       9,
       false,
       3,
       my + " WHERE cloudtierid = ? AND id < ? ORDER BY id DESC LIMIT ?",
       {"u32:5", "u64:9", "i32:4"}},
      {kMySQL,
       5,
       0,
       true,
       3,
       my + " WHERE cloudtierid = ? ORDER BY id ASC LIMIT ?",
       {"u32:5", "i32:4"}},
      {kMySQL,
       5,
       0,
       false,
       3,
       my + " WHERE cloudtierid = ? ORDER BY id DESC LIMIT ?",
       {"u32:5", "i32:4"}},
      {kMySQL, 0, 9, true, 3, my + " WHERE id > ? ORDER BY id ASC LIMIT ?", {"u64:9", "i32:4"}},
      {kMySQL, 0, 9, false, 3, my + " WHERE id < ? ORDER BY id DESC LIMIT ?", {"u64:9", "i32:4"}},
      {kMySQL, 0, 0, true, 65535, my + " ORDER BY id ASC LIMIT ?", {"i32:65536"}},
      {kMySQL, 0, 0, false, 0, my + " ORDER BY id DESC LIMIT ?", {"i32:1"}},
      {kMSSQL,
       5,
       9,
       true,
       3,
       ms + " WHERE cloudtierid = ? AND id > ? ORDER BY id ASC",
       {"i32:4", "u32:5", "u64:9"}},
      {kMSSQL,
       5,
       9,
       false,
       3,
       ms + " WHERE cloudtierid = ? AND id < ? ORDER BY id DESC",
       {"i32:4", "u32:5", "u64:9"}},
      {kMSSQL, 5, 0, true, 3, ms + " WHERE cloudtierid = ? ORDER BY id ASC", {"i32:4", "u32:5"}},
      {kMSSQL, 5, 0, false, 3, ms + " WHERE cloudtierid = ? ORDER BY id DESC", {"i32:4", "u32:5"}},
      {kMSSQL, 0, 9, true, 3, ms + " WHERE id > ? ORDER BY id ASC", {"i32:4", "u64:9"}},
      {kMSSQL, 0, 9, false, 3, ms + " WHERE id < ? ORDER BY id DESC", {"i32:4", "u64:9"}},
      {kMSSQL, 0, 0, true, 3, ms + " ORDER BY id ASC", {"i32:4"}},
      {kMSSQL, 0, 0, false, 3, ms + " ORDER BY id DESC", {"i32:4"}},
  };
  // Two dialects times tier set or not, start id set or not and both directions give the sixteen
  // rows.
  for (const Case& c : cases) {
    // Names the row by its expected text, as the rows have no other label.
    SCOPED_TRACE(c.sql);
    RunReadSQL q = RunPageSQL(c.type, c.tier, c.after, c.asc, c.max);
    EXPECT_EQ(q.sql, c.sql);
    // The text shows only question marks, so arguments in the wrong order would pass the check
    // above. This comparison catches them.
    EXPECT_EQ(Args(q.args), c.args);
  }
}

TEST(RunReadSQL, SourceTargetAndLatestRunLists) {
  // Each pair holds the built text and the expected one. With kMySQL the database name qualifies
  // both tables after FROM and JOIN; with kMSSQL the same argument is passed but does not appear
  // in the text.
  const std::pair<std::string, std::string> texts[] = {
      {SourceAndTargetSQL(kMySQL, "QORCore"),
       "SELECT policy_tiers.id AS tierid, policy_tiers.cloudaccountid AS cloudaccountid, "
       "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM "
       "QORCore.policy_runhistory INNER JOIN QORCore.policy_tiers ON policy_runhistory.cloudtierid "
       "= policy_tiers.id where policy_runhistory.id = ?"},
      {SourceAndTargetSQL(kMSSQL, "QORCore"),
       "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS cloudaccountid, "
       "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM "
       "policy_runhistory INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = "
       "policy_tiers.id where policy_runhistory.id = ?"},
  };
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);

  // The same text serves both dialects; the statuses are arguments.
  RunReadSQL agent = TiersForAgentWithStatusSQL("agent-a", {"volume offline", "running"});
  // The parentheses around the two status tests matter: AND binds tighter than OR, so without them
  // the second status would match the tiers of every agent.
  EXPECT_EQ(agent.sql,
            "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, "
            "policy_runinfo_latest.status, policy_tiers_view.agentname FROM policy_runinfo_latest "
            "INNER JOIN policy_tiers_view ON policy_runinfo_latest.cloudtierid = "
            "policy_tiers_view.id WHERE policy_tiers_view.agentname = ? AND (status = ? OR status "
            "= ? )");
  // The agent name comes first because its placeholder does, then the statuses in the order the
  // caller gave them.
  EXPECT_EQ(Args(agent.args),
            (std::vector<std::string>{"str:agent-a", "str:volume offline", "str:running"}));
  RunReadSQL all = TiersWithStatusSQL({"volume offline", "running"});
  // With no agent condition next to it, the OR of the statuses can stand without parentheses.
  EXPECT_EQ(
      all.sql,
      "SELECT policy_runinfo_latest.cloudtierid, policy_tiers_view.agentname, "
      "policy_runinfo_latest.id, policy_runinfo_latest.instance, policy_runinfo_latest.status "
      "FROM policy_runinfo_latest INNER JOIN policy_tiers_view ON "
      "policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE status = ? OR status "
      "= ? ");
  EXPECT_EQ(Args(all.args), (std::vector<std::string>{"str:volume offline", "str:running"}));
}

}  // namespace
}  // namespace wyrsql
