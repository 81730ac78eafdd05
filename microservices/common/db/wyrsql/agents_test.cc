/*
 * Runs the agents journal against a real database and checks both what a call returns and what the
 * table then holds. The fixture starts the journal before a test body uses it, and its helpers
 * read policy_agents with plain SQL, so a wrong write cannot hide behind a matching wrong read.
 * Registration, lookup, listing and migration are covered, along with the error codes and messages
 * callers see. The killed-connection test stands apart from the fixture: it puts a slow view in
 * the table's place and interrupts the listing while it runs.
 */
#include "microservices/common/db/wyrsql/agents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::finiAgentsListJournal;
using internal::initAgentsListJournal;

namespace {

using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

using namespace std::chrono_literals;
using qalmsg::DbAgent;
using Caps = std::vector<std::string>;

// A database of its own with the journal started on it.
class AgentsTest : public test::DatabaseTest {
 protected:
  AgentsTest() : DatabaseTest("agents") {}
  void Prepare() override { ASSERT_EQ(initAgentsListJournal(db_), nullptr); }

  // Holds the columns as the table has them: iscluster as a number and capabilities as one joined
  // string. The -1 start value differs from the 0 and 1 that registration stores, so a flag that
  // was not read shows up in the comparison.
  struct Stored {
    std::string id, name;
    int iscluster = -1;
    std::string host, fdn, capabilities;
    friend bool operator==(const Stored&, const Stored&) = default;
  };
  // Turns any scan error, not just a missing row, into an empty optional, which then compares
  // unequal to the expected Stored.
  std::optional<Stored> Row(const std::string& name) {
    Stored s;
    wyrerr::Err err =
        db_.db()
            .QueryRow(
                "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents "
                "WHERE name = ?",
                name)
            .Scan(&s.id, &s.name, &s.iscluster, &s.host, &s.fdn, &s.capabilities);
    if (err) return std::nullopt;
    return s;
  }
  // The -1 start value keeps a failed count from looking like an empty table.
  std::int64_t Count() {
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow("SELECT COUNT(*) FROM policy_agents").Scan(&n), nullptr);
    return n;
  }
};

// Steps run in order on one table: what the call returns and what the
// table then holds.
TEST_F(AgentsTest, RegistrationAndReRegistration) {
  // The order of the entries matters, because each step builds on the row the earlier ones left.
  // For example, step three passes h2:8000 and x,y, which is what step two stored, so it shows
  // that a registration without a difference still succeeds and returns id-1.
  struct Step {
    const char* what;
    std::string id, name;
    bool cluster;
    std::string host, fdn;
    Caps caps;
    DbAgent want;
    Stored stored;
  } steps[] = {
      {"first registration",
       "id-1",
       "agent-a",
       true,
       "h1:8000",
       "fdn-1",
       {"x", "y"},
       {"id-1", "agent-a", true, "h1:8000", "fdn-1", {"x", "y"}},
       {"id-1", "agent-a", 1, "h1:8000", "fdn-1", "x,y"}},
      {"new id and host: the stored id, cluster flag and fdn stay",
       "id-2",
       "agent-a",
       false,
       "h2:8000",
       "fdn-2",
       {"x", "y"},
       {"id-1", "agent-a", true, "h2:8000", "fdn-1", {"x", "y"}},
       {"id-1", "agent-a", 1, "h2:8000", "fdn-1", "x,y"}},
      {"same host and capabilities",
       "id-3",
       "agent-a",
       true,
       "h2:8000",
       "fdn-1",
       {"x", "y"},
       {"id-1", "agent-a", true, "h2:8000", "fdn-1", {"x", "y"}},
       {"id-1", "agent-a", 1, "h2:8000", "fdn-1", "x,y"}},
      {"capabilities in another order are a change",
       "id-4",
       "agent-a",
       true,
       "h2:8000",
       "fdn-1",
       {"y", "x"},
       {"id-1", "agent-a", true, "h2:8000", "fdn-1", {"y", "x"}},
       {"id-1", "agent-a", 1, "h2:8000", "fdn-1", "y,x"}},
      {"name in other letter case finds the stored spelling",
       "id-5",
       "AGENT-A",
       true,
       "h3",
       "fdn-1",
       {"y", "x"},
       {"id-1", "agent-a", true, "h3", "fdn-1", {"y", "x"}},
       {"id-1", "agent-a", 1, "h3", "fdn-1", "y,x"}},
      {"no capabilities",
       "id-6",
       "agent-b",
       false,
       "hb",
       "fdn-b",
       {},
       {"id-6", "agent-b", false, "hb", "fdn-b", {}},
       {"id-6", "agent-b", 0, "hb", "fdn-b", ""}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto got = AddToAgentsListJournal(db_, s.id, s.name, s.cluster, s.host, s.fdn, s.caps);
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(got->AgentID, s.want.AgentID);
    EXPECT_EQ(got->AgentName, s.want.AgentName);
    EXPECT_EQ(got->AgentIsCls, s.want.AgentIsCls);
    EXPECT_EQ(got->AgentHost, s.want.AgentHost);
    EXPECT_EQ(got->AgentFdn, s.want.AgentFdn);
    EXPECT_EQ(got->AgentCapabilities, s.want.AgentCapabilities);
    // Looks up by the stored name rather than the one passed in, since the two differ in letter
    // case in the AGENT-A step.
    EXPECT_EQ(Row(s.stored.name), s.stored);
  }
  // Six registrations used two distinct names, so the five for agent-a must have shared one row.
  EXPECT_EQ(Count(), 2);

  // What the returned id names is the row a caller then reads.
  auto byID = FindByAgentIDInAgentsListJournal(db_, "id-1");
  ASSERT_TRUE(byID.ok());
  // h3 came in with id-5, yet it is found under id-1: a caller has to go on with the returned id,
  // not the one it passed.
  EXPECT_EQ(byID->AgentHost, "h3");
  auto empty = FindByAgentNameInAgentsListJournal(db_, "agent-b");
  ASSERT_TRUE(empty.ok());
  // Registration returned an empty list for agent-b, but the stored empty string reads back as a
  // list with one empty entry. The two forms are different to a caller that counts capabilities.
  EXPECT_EQ(empty->AgentCapabilities, Caps{""});
}

TEST_F(AgentsTest, FailedRegistrations) {
  ASSERT_TRUE(AddToAgentsListJournal(db_, "id-1", "agent-a", false, "h1", "f", {"x"}).ok());

  // The insert fails (host too long) and the known name's host update
  // fails the same way: the update's error, capabilities not compared.
  const std::string longHost(600, 'h');
  // The host has 600 characters and the column takes 512. The check relies on the server refusing
  // an overlong value instead of cutting it.
  auto upd = AddToAgentsListJournal(db_, "id-2", "agent-a", false, longHost, "f", {"z"});
  ASSERT_FALSE(upd.ok());
  EXPECT_THAT(upd.err(), HasCode(wyrerr::ErrDBUpdateFailed));
  EXPECT_THAT(upd.err(), HasMessage("Error occurred during updating DB"));
  // The call asked for capability z as well; x is still there because the failed host update ended
  // the call first.
  EXPECT_EQ(Row("agent-a")->capabilities, "x");

  // The insert fails (id too long) and no row has the name.
  auto add = AddToAgentsListJournal(db_, std::string(40, '1'), "agent-new", false, "h", "f", {});
  // The id has 40 characters against a column of 36. With no row named agent-new there is nothing
  // to update, so the outcome is an access error that names the agent, not an update error.
  ASSERT_FALSE(add.ok());
  EXPECT_THAT(add.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(add.err(), HasMessage("Error adding to agents table, Agent: \"agent-new\""));
  EXPECT_THAT(add.err(), HasCauses(SizeIs(1u)));
  // Only the first registration left a row; neither failure added one.
  EXPECT_EQ(Count(), 1);
}

TEST_F(AgentsTest, LookupsAndList) {
  // An empty table lists as a success with no entries, unlike the single lookups below, where
  // finding nothing is an error.
  auto none = GetAllInAgentsListJournal(db_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto missing = FindByAgentIDInAgentsListJournal(db_, "nope");
  ASSERT_FALSE(missing.ok());
  // Compares the whole rendered text, so the code's name, the message and the cause that names the
  // searched key are pinned together.
  EXPECT_EQ(missing.err()->Error(),
            "ErrUnknownAgent: Queried agent not found in WYR, No rows found with agentID: nope");
  auto missingName = FindByAgentNameInAgentsListJournal(db_, "nope");
  EXPECT_EQ(missingName.err()->Error(),
            "ErrUnknownAgent: Queried agent not found in WYR, No rows found with agent name: nope");

  // One capability that contains the separator is stored as c1,c2, the same text that two separate
  // capabilities would give.
  ASSERT_TRUE(AddToAgentsListJournal(db_, "id-1", "a1", true, "h1", "f1", {"c1,c2"}).ok());
  ASSERT_TRUE(AddToAgentsListJournal(db_, "id-2", "a2", false, "h2", "f2", {"d"}).ok());
  auto byName = FindByAgentNameInAgentsListJournal(db_, "a1");
  ASSERT_TRUE(byName.ok());
  // A capability that holds "," reads back as two.
  EXPECT_EQ(byName->AgentCapabilities, (Caps{"c1", "c2"}));
  EXPECT_TRUE(byName->AgentIsCls);

  auto all = GetAllInAgentsListJournal(db_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  std::vector<std::string> names{(*all)[0].AgentName, (*all)[1].AgentName};
  // The listing promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2"}));

  // A missing table is a failed read, not an unknown agent.
  ASSERT_TRUE(db_.db().Exec("DROP TABLE policy_agents").ok());
  EXPECT_THAT(FindByAgentIDInAgentsListJournal(db_, "id-1").err(),
              HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(GetAllInAgentsListJournal(db_).err(),
              HasMessage("Error occurred during DB access for listing"));
}

// The list's connection is killed while its rows are produced: the caller
// gets the error, never the rows read so far as if they were all.
TEST(AgentsList, ConnectionKilledMidwayIsAnError) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  test::ScopedDatabase scoped(e, "agentskill");
  ASSERT_TRUE(scoped.Create());
  SqlDB db;
  // The journal is not started here: the view below takes the name policy_agents, which the start
  // step would want for its table.
  db.SetForTest(kMySQL, test::OneConnectionOn(e, scoped.name()));
  // 200 rows of 0.5 kB that take 20 ms each to produce.
  ASSERT_TRUE(
      db.db()
          .Exec("CREATE VIEW policy_agents AS SELECT CONCAT('id', seq) AS id, "
                "CONCAT('n', seq) AS name, 0 AS iscluster, 'h' AS host, REPEAT('f', 500) AS fdn, "
                "IF(SLEEP(0.02) = 0, 'c', 'c') AS capabilities FROM seq_1_to_200")
          .ok());
  // All 200 rows need about 4 seconds, so a kill at 500 ms lands near row 25, well after the first
  // rows and well before the last.
  auto list =
      test::KillDuring(db, scoped.admin(), 500ms, [&] { return GetAllInAgentsListJournal(db); });
  ASSERT_FALSE(list.ok()) << "a partial list of " << list->size() << " came back as success";
  EXPECT_THAT(list.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(list.err(), HasMessage("Error occurred during DB access for listing"));
  db.Fini();
}

// A table from before capabilities existed gets the column, and a second
// start changes nothing.
TEST_F(AgentsTest, MigrationAddsCapabilitiesOnce) {
  // Replaces the table the fixture created with one that lacks capabilities, createtime and
  // modifytime.
  ASSERT_TRUE(db_.db().Exec("DROP TABLE policy_agents").ok());
  ASSERT_TRUE(db_.db()
                  .Exec("CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) "
                        "NOT NULL, iscluster TINYINT, host VARCHAR(512) NOT NULL, fdn "
                        "VARCHAR(512) NOT NULL, PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE "
                        "(name))")
                  .ok());
  // The insert names no columns, so its five values fit only the old layout; it has to run before
  // the migration.
  ASSERT_TRUE(
      db_.db().Exec("INSERT INTO policy_agents VALUES ('id-old', 'old', 0, 'h', 'f')").ok());
  // Ends the start made by the fixture, so that the rounds below begin from a stopped journal.
  finiAgentsListJournal(db_);
  // Round 0 has to add the column, and round 1 starts on a table that already has it. The old row
  // must be readable after both.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(initAgentsListJournal(db_), nullptr);
    auto old = FindByAgentIDInAgentsListJournal(db_, "id-old");
    ASSERT_THAT(old, wyrtest::IsOk());
    // The row predates the column and takes its default, an empty string, which reads back as one
    // empty capability.
    EXPECT_EQ(old->AgentCapabilities, Caps{""});
    finiAgentsListJournal(db_);
  }
  // The loop leaves the journal stopped; this start returns it to the state the fixture set up.
  ASSERT_EQ(initAgentsListJournal(db_), nullptr);
}

}  // namespace
}  // namespace wyrsql
