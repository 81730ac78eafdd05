// The agents' answers on watched files through the server, against the
// watch rows and the data and metadata services as loopback fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/policy/api/prest/testing.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// Posts agents' file reports to this route and checks the HTTP answer, the row left in
// file_status_monitor and the requests that reach the two fake services. SetUp points the data and
// metadata clients at the fakes and adds the one tier that the files belong to. Each test then
// adds its own files with AddFile, reports on them with Post and asks Watched whether the watch is
// still there.
constexpr char kPath[] = "/api/v1/policy/ttl/update_ttl_info";

class TTLHandlersTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The time limit makes a call that hangs fail instead of blocking the test.
    pol2data::SetForTest(data_.URL(), {.timeout = std::chrono::seconds(5)});
    pol2metadata::SetForTest(metadata_.URL(), {.timeout = std::chrono::seconds(5)});
    AddTier();
  }
  // The clients are reset while the fakes they point at still exist, since members are destroyed
  // only after TearDown. GoogleTest also calls this after a skipped SetUp.
  void TearDown() override {
    pol2data::ResetForTest();
    pol2metadata::ResetForTest();
    HandlerTest::TearDown();
  }
  // ASSERT needs a void function and leaves only this helper; the caller goes on after a failed
  // statement.
  void Exec(const std::string& sql) {
    auto r = DB().db().Exec(sql);
    ASSERT_THAT(r, wyrtest::IsOk()) << sql;
  }
  // The tier that the files' rows name.
  void AddTier() {
    // The rows go in by dependency: the tier needs the agent's id, the account's id and the
    // policy's id, so it comes last.
    const char agentID[] = "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f14";
    auto agent = wyrsql::AddToAgentsListJournal(DB(), agentID, "agent-t", false, "h:1", "f1", {});
    ASSERT_TRUE(agent.ok());
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_TRUE(account.ok());
    account_ = std::to_string(*account);
    auto pol = wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "pol-1", "d", 1, "{}", 0, 1});
    ASSERT_TRUE(pol.ok());
    qalmsg::DbTier t;
    t.AgentID = agentID;
    t.PrimaryVolume = "vol-t";
    t.CloudAccountID = *account;
    t.CloudStorageResrcName = "bucket";
    t.Active = 1;
    t.PolicyID = pol->PolicyID;
    t.Schedule = "{}";
    auto tx = DB().Begin();
    ASSERT_TRUE(tx.ok());
    auto got = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    ASSERT_THAT(got, wyrtest::IsOk());
    // Until the commit, other connections cannot see the tier.
    ASSERT_EQ(tx->Commit(), nullptr);
    tier_ = std::to_string(got->ID);
  }
  // A tiered file with one chunk; watched since `ttl` (SQL) unless "".
  void AddFile(const std::string& id, const std::string& ttl) {
    // The rows form a chain built from the id: file f1 names chunk c-f1, which names object o-f1,
    // which names the tier and the account. A second call with the same id would repeat these
    // keys.
    Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES ('" +
        id + "', " + tier_ + ", 'root', '" + id + ".txt', 1, '{}')");
    Exec("INSERT INTO core_object_journal (objectid, source, target, bucket, hash) VALUES ('o-" +
         id + "', " + tier_ + ", " + account_ + ", 'b', 'h')");
    Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c-" + id + "', 'o-" + id +
         "')");
    Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('" + id + "', 'c-" +
         id + "', 0)");
    // `ttl` is pasted in unquoted, so the database evaluates it as an expression such as now() +
    // INTERVAL 10 MINUTE.
    if (!ttl.empty()) Exec("INSERT INTO file_status_monitor VALUES ('" + id + "', " + ttl + ")");
  }
  bool Watched(const std::string& id) {
    // If the query fails, n stays -1: the result is false and the EXPECT reports the failure.
    std::int64_t n = -1;
    EXPECT_EQ(DB().db()
                  .QueryRow("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", id)
                  .Scan(&n),
              nullptr);
    return n > 0;
  }
  restclient::Reply Post(const std::string& body) {
    auto got = Client().Post(kPath, body, Auth("server"));
    EXPECT_TRUE(got.ok()) << got.error();
    // ASSERT cannot be used in a function that returns a value, so a failed call yields an empty
    // Reply and the caller's checks fail on that.
    return got.ok() ? *got : restclient::Reply{};
  }

  fakepeer::FakeDataService data_;
  fakepeer::FakeMetadataService metadata_;
  // Kept as text because AddFile splices them into its SQL.
  std::string tier_, account_;
};

// Far enough in the past to count as due.
constexpr char kExpired[] = "now() - INTERVAL 2 HOUR";

// Only a modified file whose watch is due leads to deletes, one request at each service. A file in
// use keeps its watch even when it is also modified, and an unchanged one loses its watch without
// a delete.
TEST_F(TTLHandlersTest, AnswersActOnlyOnExpiredWatches) {
  struct Case {
    const char* name;
    std::string ttl;      // "" for a file nobody watches
    std::string members;  // after "fileid"
    bool watched;         // after the answer
    std::size_t deletes;  // at each of the two services
  } cases[] = {
      {"in use", kExpired, R"(,"fileinuse":true,"modified":true)", true, 0},
      {"unchanged", kExpired, R"(,"error":null,"fileinuse":false,"modified":false)", false, 0},
      {"modified", kExpired, R"(,"path":["a","b"],"volname":"v","name":"n","modified":true)", false,
       1},
      {"modified, not watched", "", R"(,"modified":true)", false, 0},
      {"modified, not yet due", "now() + INTERVAL 10 MINUTE", R"(,"modified":true)", true, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, f1 to f5, keeps the rows of one case out of the next.
    const std::string id = "f" + std::to_string(++n);
    AddFile(id, c.ttl);
    // The fakes live through the whole loop; without clearing, the delete of the "modified" case
    // would be counted again in the cases after it.
    data_.server().ClearRecords();
    metadata_.server().ClearRecords();
    // c.members begins with a comma and continues the object: for f1 the body is
    // {"fileid":"f1","fileinuse":true,"modified":true}.
    restclient::Reply reply = Post(R"({"fileid":")" + id + "\"" + c.members + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.Header("Content-Type"), std::nullopt);
    EXPECT_EQ(Watched(id), c.watched);
    EXPECT_EQ(metadata_.server().Requests().size(), c.deletes);
    EXPECT_EQ(data_.server().Requests().size(), c.deletes);
  }
}

TEST_F(TTLHandlersTest, RefusalsKeepTheWatch) {
  AddFile("f", kExpired);
  const std::string modified = R"({"fileid":"f","modified":true})";
  // A report that carries an error is refused even though it also says modified.
  restclient::Reply reply =
      Post(R"({"fileid":"f","error":"file vanished","fileinuse":false,"modified":true})");
  EXPECT_EQ(reply.status, 400);
  // rfind(text, 0) == 0 is a prefix test; what follows the detail text is left open.
  EXPECT_EQ(reply.body.rfind(R"({"error":{"code":"ErrInvalidInputFormat","message":"Input data )"
                             R"(format is invalid","detail":"Error decoding update job )"
                             R"(status(mgmt) request)",
                             0),
            0u)
      << reply.body;

  // No Auth, so the request is turned away with 401.
  auto unsigned_in = Client().Post(kPath, modified);
  ASSERT_TRUE(unsigned_in.ok());
  EXPECT_EQ(unsigned_in->status, 401);

  const std::string failed =
      R"({"error":{"code":"ErrDBUpdateFailed","message":"An error occurred while updating the )"
      R"(database","detail":"Error while updating the ttl info to file monitor)";
  // The chunk list unreadable, then the metadata service failing.
  Exec("RENAME TABLE core_file_journal TO core_file_journal_away");
  reply = Post(modified);
  // Renamed back before the checks, since the next step needs the table to get as far as the
  // metadata service.
  Exec("RENAME TABLE core_file_journal_away TO core_file_journal");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body.rfind(failed, 0), 0u) << reply.body;
  // The chunk list is read before any delete is sent, so when it cannot be read nothing has been
  // removed.
  EXPECT_TRUE(metadata_.server().Requests().empty());

  metadata_.server().On(std::string(fakepeer::kMetadataDelete), fakepeer::Reply::Json("", 500));
  reply = Post(modified);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body.rfind(failed, 0), 0u) << reply.body;
  // The metadata service is asked first; when it fails, the data service is not called.
  EXPECT_TRUE(data_.server().Requests().empty());
  // After all the refusals the row is still there, so a later report on the file can still act.
  EXPECT_TRUE(Watched("f"));
}

}  // namespace
}  // namespace prest
