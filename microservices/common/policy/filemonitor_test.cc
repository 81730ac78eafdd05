// The file-status monitor over the real database, the agent and the data
// and metadata services as loopback fakes, and the fake clock.
#include "microservices/common/policy/filemonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/policy/internal/filemonitor.h"
#include "microservices/common/policy/qor2agent/filestatus.h"
#include "microservices/common/policy/testing.h"
#include "microservices/common/qalmsg/integrity.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using namespace std::chrono_literals;
using wyrtest::LogCapture;

// The tests arm the fake agent, metadata and data services with replies, put rows into
// file_status_monitor, and then either call a single step directly or let the background task make
// whole passes by moving the fake clock on. They judge the outcome by the ordered list from
// Calls(), whose entries join a fake's name to a request path as in the constants here, by the
// request bodies, by the log, and by which watch rows are left. A watch row that stays means the
// file comes up again in a later pass, so most tables of cases state for each case whether it
// remains. Tests that use the task need StartMonitor before Pass, and FileMonitorStop at the end.
constexpr char kV2[] = "agent /api/v2/filestatus";
constexpr char kV1[] = "agent /api/v1/filestatus";
constexpr char kMetadataDelete[] = "metadata /api/v1/metadata/delete";
constexpr char kChunkDelete[] = "data /api/v1/data/delete_chunk";

// Adds watched files and pass control to the base fixture. GoogleTest builds a new fixture object
// for each test, so tier_ and has_folders_ never carry over from one test to the next.
class FileMonitorTest : public test::TierWorldTest {
 protected:
  void SetUp() override {
    TierWorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked again here before the database and the fakes are used.
    if (IsSkipped() || HasFatalFailure()) return;
    tier_ = AddTier(R"({"type":"none"})");
    // By default both deletion services answer with a plain Reply, so only tests about failing
    // deletions have to arm them again.
    Answer(metadata_.server(), "metadata", fakepeer::kMetadataDelete, fakepeer::Reply{});
    Answer(data_.server(), "data", fakepeer::kDataDeleteChunk, fakepeer::Reply{});
  }

  // A tiered file below root/top/sub with its chunks and a watch row whose
  // ttl is the given SQL expression (the server's clock: no skew plays in).
  void AddWatchedFile(const std::string& id, const std::vector<std::string>& chunks,
                      const std::string& ttl = "now() - INTERVAL 2 HOUR") {
    // The two folder rows are shared by the files of a test and go in once, however often this
    // method is called.
    if (!has_folders_) {
      Exec(
          "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
          "VALUES ('d-top', " +
          std::to_string(tier_) + ", 'root', 'top', 0, '{}'), ('d-sub', " + std::to_string(tier_) +
          ", 'd-top', 'sub', 0, '{}')");
      has_folders_ = true;
    }
    Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES ('" +
        id + "', " + std::to_string(tier_) + ", 'd-sub', '" + id + ".txt', 1, '{\"k\":1}')");
    int offset = 0;
    // Each chunk gets an object row, a chunk row and a file row, with offsets rising by 100. For
    // chunks f1-c1 and f1-c2 the objects are o-f1-c1 and o-f1-c2, at offsets 0 and 100. The ids
    // derive from the chunk name alone, so callers put the file id into it to keep files apart.
    for (const std::string& c : chunks) {
      Exec("INSERT INTO core_object_journal (objectid, source, target, bucket, hash) VALUES ('o-" +
           c + "', " + std::to_string(tier_) + ", " + std::to_string(account_) + ", 'b', 'h-" + c +
           "')");
      Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('" + c + "', 'o-" + c +
           "')");
      Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('" + id + "', '" +
           c + "', " + std::to_string(offset) + ")");
      offset += 100;
    }
    // The ttl is spliced in unquoted so that the server evaluates it as an expression. An empty
    // string writes no watch row, for cases that want none or insert it later.
    if (!ttl.empty()) Exec("INSERT INTO file_status_monitor VALUES ('" + id + "', " + ttl + ")");
  }
  bool Watched(const std::string& id) {
    std::int64_t n = -1;
    EXPECT_EQ(
        db_.db().QueryRow("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", id).Scan(&n),
        nullptr);
    return n > 0;
  }
  // Keeps the order in which the server lists its requests, so an expected vector checks both the
  // number of requests and their contents.
  std::vector<std::string> Bodies(fakepeer::Server& server) {
    std::vector<std::string> out;
    for (const fakepeer::Received& r : server.Requests()) out.push_back(r.body);
    return out;
  }

  std::int64_t WatchRows() {
    // No count can be -1, so a query that never fills n is not mistaken for an empty table.
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow("SELECT COUNT(*) FROM file_status_monitor").Scan(&n), nullptr);
    return n;
  }
  // The file ids of the agent's version 2 questions, in arrival order.
  std::vector<std::string> AskedV2() {
    std::vector<std::string> out;
    for (const fakepeer::Received& r : agent_.server().Requests()) {
      // The agent fake also receives version 1 questions, which would distort the counts.
      if (r.target != fakepeer::kFileStatusV2) continue;
      qor2agent::FileStatusRequestT q;
      EXPECT_EQ(jsoncodec::Decode(r.body, q), nullptr) << r.body;
      out.push_back(q.FileId);
    }
    return out;
  }
  // Returns once the task sleeps on the fake clock. If the clock were advanced before that, the
  // task would set its timer from the later time and the pass would not come.
  void StartMonitor() {
    FileMonitorStart(*engine_);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  // The next pass, from the timer to its end.
  void Pass() {
    // Read before the clock moves: the pass may end at any moment after that, and a count taken
    // then could already include it, leaving the wait below to expect one pass too many.
    const auto before = FileMonitorPasses(*engine_);
    // The pass counter may rise before the task is back in its sleep, so a second Pass in a row
    // has to wait for the new timer first.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(kFileMonitorPeriod);
    ASSERT_TRUE(WaitForFileMonitorPasses(*engine_, before + 1, 20s));
  }

  qalmsg::TierIDT tier_ = 0;
  bool has_folders_ = false;
};

// Decoding succeeds only when "error" is null or absent. Values that look empty, such as 0, false
// and {}, are refused just like a message.
TEST(FileStatusResponseV2T, ErrorReadsOnlyNull) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"fileid":"f1","path":["a",""],"volname":"v","name":"n","error":null,)"
       R"("fileinuse":false,"modified":true})",
       true},
      {R"({"fileid":"f1","modified":true})", true},
      {R"({"fileid":"f1","error":"boom","modified":true})", false},
      {R"({"fileid":"f1","error":{},"modified":true})", false},
      {R"({"fileid":"f1","error":0,"modified":true})", false},
      {R"({"fileid":"f1","error":false,"modified":true})", false},
  };
  for (const Case& c : cases) {
    FileStatusResponseV2T r;
    wyrerr::Err err = jsoncodec::Decode(c.body, r);
    EXPECT_EQ(err == nullptr, c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r.FileId, "f1");
      EXPECT_TRUE(r.Modified);
    }
  }
  // The members are set by position: the {} is the error, true is fileinuse and false is modified.
  // The error is written as null, not left out.
  FileStatusResponseV2T full{"f1", {"a", ""}, "v", "n", {}, true, false};
  EXPECT_EQ(jsoncodec::Encode(full),
            R"({"fileid":"f1","path":["a",""],"volname":"v","name":"n","error":null,)"
            R"("fileinuse":true,"modified":false})");
  // The second path element is empty, which is why the list prints as "[a ]" with a space before
  // the bracket.
  EXPECT_EQ(vfmt::Sprintf("%v", full), "{f1 [a ] v n <nil> true false}");
}

// Pins the order of the clean-up: chunk read, metadata deletion, chunk deletion, watch row. A
// failed chunk read leaves the call list empty, so the chunks must be read before the metadata
// goes, and the row is removed only when the steps before it have succeeded.
TEST_F(FileMonitorTest, UpdateTTLInfotoDBCleansUpOnlyExpiredWatchesInOrder) {
  enum class Row { kExpired, kNotDue, kAbsent };
  struct Case {
    const char* name;
    bool modified;
    Row row;
    bool chunkReadFails;
    int metadataStatus;
    int dataStatus;
    std::vector<std::string> calls;
    bool ok;
    bool rowRemains;
  } cases[] = {
      {"unmodified", false, Row::kExpired, false, 200, 200, {}, true, false},
      {"modified",
       true,
       Row::kExpired,
       false,
       200,
       200,
       {"metadata /api/v1/metadata/delete", "data /api/v1/data/delete_chunk"},
       true,
       false},
      // The row stays so that a later pass brings the file up again.
      {"chunk read fails", true, Row::kExpired, true, 200, 200, {}, false, true},
      {"metadata deletion fails",
       true,
       Row::kExpired,
       false,
       500,
       200,
       {"metadata /api/v1/metadata/delete"},
       false,
       true},
      {"chunk deletion fails",
       true,
       Row::kExpired,
       false,
       200,
       500,
       {"metadata /api/v1/metadata/delete", "data /api/v1/data/delete_chunk"},
       false,
       true},
      // Answers nobody may have asked for change nothing.
      {"modified, not yet due", true, Row::kNotDue, false, 200, 200, {}, true, true},
      {"unmodified, not yet due", false, Row::kNotDue, false, 200, 200, {}, true, true},
      {"modified, no watch row", true, Row::kAbsent, false, 200, 200, {}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the tables, so each case works on its own id: f1, f2 and so
    // on.
    const std::string id = "f" + std::to_string(++n);
    AddWatchedFile(id, {id + "-c1", id + "-c2"},
                   c.row == Row::kExpired  ? "now() - INTERVAL 2 HOUR"
                   : c.row == Row::kNotDue ? "now() + INTERVAL 10 MINUTE"
                                           : "");
    // Both replies are set again in each case, or a 500 from one case would still apply in the
    // next.
    Answer(metadata_.server(), "metadata", fakepeer::kMetadataDelete,
           fakepeer::Reply::Json("", c.metadataStatus));
    Answer(data_.server(), "data", fakepeer::kDataDeleteChunk,
           fakepeer::Reply::Json("", c.dataStatus));
    ClearCalls();
    metadata_.server().ClearRecords();
    data_.server().ClearRecords();
    // Renaming the table makes the chunk read fail with a real database error. It is renamed back
    // right after the call, since the next case inserts into it.
    if (c.chunkReadFails) Exec("RENAME TABLE core_file_journal TO core_file_journal_away");
    LogCapture log;
    wyrerr::Err err = UpdateTTLInfotoDB(*engine_, id, c.modified);
    if (c.chunkReadFails) Exec("RENAME TABLE core_file_journal_away TO core_file_journal");

    EXPECT_EQ(err == nullptr, c.ok) << test::Describe(err);
    EXPECT_EQ(Watched(id), c.rowRemains);
    EXPECT_EQ(Calls(), c.calls);
    // A row that is not yet due and a row that does not exist give the same warning, and both
    // count as success.
    if (c.row != Row::kExpired) {
      EXPECT_TRUE(log.Has("warning", "No expired watch row for file, answer ignored. " + id));
    }
    // Only the second case gets here, so the id is f2. Both of its chunks travel in one request:
    // {"Chunks":[{"chunkid":"f2-c1"},{"chunkid":"f2-c2"}],"runid":0}.
    if (c.ok && c.modified && c.row == Row::kExpired) {
      EXPECT_EQ(Bodies(metadata_.server()),
                std::vector<std::string>{R"({"fileid":")" + id +
                                         R"(","runid":0,"undotx":false,"adminrecall":true})"});
      EXPECT_EQ(Bodies(data_.server()),
                std::vector<std::string>{R"({"Chunks":[{"chunkid":")" + id +
                                         R"(-c1"},{"chunkid":")" + id + R"(-c2"}],"runid":0})"});
      EXPECT_TRUE(log.Has("info", "Removed all file data from db for file " + id));
    }
  }
}

TEST_F(FileMonitorTest, AModifiedFileWithoutChunksStillAsksForAChunkDeletion) {
  AddWatchedFile("bare", {});
  ASSERT_EQ(UpdateTTLInfotoDB(*engine_, "bare", true), nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"metadata /api/v1/metadata/delete",
                                               "data /api/v1/data/delete_chunk"}));
  // With no chunks the list is encoded as null, not as []. The request is still sent and the watch
  // row still goes.
  EXPECT_EQ(Bodies(data_.server()), std::vector<std::string>{R"({"Chunks":null,"runid":0})"});
  EXPECT_FALSE(Watched("bare"));
}

// Version 1 is asked only after a 404 from version 2. A 200 from version 2 leaves the row in
// place, because that reply carries no verdict; a version 1 reply does, and is acted on within the
// pass.
TEST_F(FileMonitorTest, EachPassAsksEveryDueFileAndActsOnItsAnswer) {
  struct Case {
    const char* name;
    int v2Status;
    const char* v1Body;  // nullptr: version 1 not answered
    bool metadata;       // the file has its metadata journal entry
    bool throws;         // the check throws before it asks
    std::vector<std::string> calls;
    bool rowRemains;
  } cases[] = {
      {"version 2 taken", 200, nullptr, true, false, {kV2}, true},
      {"404 falls back, unmodified", 404, R"({"modified":false})", true, false, {kV2, kV1}, false},
      {"404 falls back, modified",
       404,
       R"({"modified":true})",
       true,
       false,
       {kV2, kV1, kMetadataDelete, kChunkDelete},
       false},
      {"404, version 1 fails", 404, nullptr, true, false, {kV2, kV1}, true},
      {"500 does not fall back", 500, R"({"modified":true})", true, false, {kV2}, true},
      // Version 2 cannot ask without the entry, so every pass fails on it.
      {"no metadata entry", 200, nullptr, false, false, {}, true},
      {"the check throws", 200, nullptr, true, true, {}, true},
  };
  // One monitor serves all the cases, each in its own pass, so a case that fails or throws must
  // also leave the task able to run the next.
  StartMonitor();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that keep their row would otherwise have it asked about again here and add calls to
    // this case's list.
    Exec("DELETE FROM file_status_monitor");
    const std::string id = "p" + std::to_string(++n);
    if (c.metadata) {
      AddWatchedFile(id, {id + "-c"});
    } else {
      Exec("INSERT INTO file_status_monitor VALUES ('" + id + "', now() - INTERVAL 2 HOUR)");
    }
    Answer(agent_.server(), "agent", fakepeer::kFileStatusV2,
           fakepeer::Reply::Json("", c.v2Status));
    Answer(agent_.server(), "agent", fakepeer::kFileStatus,
           c.v1Body ? fakepeer::Reply::Json(c.v1Body) : fakepeer::Reply::Json("", 500));
    // Set between passes, when no check is running, because the workers read this hook without a
    // lock in the test. The reference to c stays good since the array outlives the loop, and the
    // hook is cleared before the monitor stops.
    engine_->fileMonitor().beforeCheck = [&c](const qalmsg::FileT&) {
      if (c.throws) throw std::runtime_error("check broke");
    };
    ClearCalls();
    LogCapture log;
    Pass();
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Watched(id), c.rowRemains);
    // Must be zero after a throwing check as well, since the pass waits for this counter before it
    // reads the next page.
    EXPECT_EQ(engine_->fileMonitor().fileCheckWait.Count(), 0);
    if (!c.metadata) {
      EXPECT_TRUE(log.Has("error", "Error obtaining file path details for file. " + id));
    }
    // The error is logged for a 404 too, even when version 1 then settles the file, as it does for
    // p2 and p3.
    if (c.v2Status != 200 || !c.metadata) {
      EXPECT_TRUE(log.Has("error", "Failed to perform file status check for file. " + id));
    }
  }
  engine_->fileMonitor().beforeCheck = nullptr;
  FileMonitorStop(*engine_);
}

TEST_F(FileMonitorTest, APassReadsPagesOfFiftyUntilAnEmptyOne) {
  // seq_1_to_120 is a virtual table of MariaDB's Sequence engine. LPAD gives f001 to f120, so the
  // order of the names matches that of the numbers.
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) SELECT "
      "CONCAT('f', LPAD(seq, 3, '0')), " +
      std::to_string(tier_) + ", 'root', 'a', 1, '{}' FROM seq_1_to_120");
  // A higher number means an older row: f120 expired 320 minutes ago and f001 201 minutes ago, so
  // f120 is the oldest.
  Exec(
      "INSERT INTO file_status_monitor SELECT CONCAT('f', LPAD(seq, 3, '0')), now() - INTERVAL "
      "(200 + seq) MINUTE FROM seq_1_to_120");
  Answer(agent_.server(), "agent", fakepeer::kFileStatusV2, fakepeer::Reply::Json(""));
  StartMonitor();
  LogCapture log;
  Pass();
  // Pages of 50, 50, 20 and none; every file asked once; the rows wait
  // for the agents' answers.
  EXPECT_EQ(log.Count("Getting all files for status check"), 4);
  const std::vector<std::string> asked = AskedV2();
  EXPECT_EQ(asked.size(), 120u);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 120u);
  EXPECT_EQ(WatchRows(), 120);
  // Each page is finished before the next is read: the oldest 50 first.
  std::set<std::string> firstPage(asked.begin(), asked.begin() + 50);
  // The workers may ask in any order within a page, so the page is compared as a set. Fifty
  // different ids between f071 and f120 can only be the 50 oldest.
  EXPECT_EQ(*firstPage.begin(), "f071");
  EXPECT_EQ(*firstPage.rbegin(), "f120");

  // A page read that fails ends the pass; the next pass starts again from
  // the oldest row.
  agent_.server().ClearRecords();
  std::atomic<bool> broken{false};
  Answer(agent_.server(), "agent", fakepeer::kFileStatusV2, fakepeer::Reply::Json(""),
         [&](const fakepeer::Received&) {
           // The exchange lets just one request rename the table, even if several arrive at once.
           // The first page has been read by then, so its 50 checks still finish and the read of
           // the second page is the one that fails.
           if (!broken.exchange(true)) {
             Exec("RENAME TABLE file_status_monitor TO file_status_monitor_away");
           }
         });
  log.Clear();
  Pass();
  EXPECT_EQ(AskedV2().size(), 50u);
  EXPECT_TRUE(log.Has("error", "Failed to files for status check."));
  Exec("RENAME TABLE file_status_monitor_away TO file_status_monitor");
  agent_.server().ClearRecords();
  Pass();
  const std::vector<std::string> again = AskedV2();
  ASSERT_EQ(again.size(), 120u);
  EXPECT_EQ(std::set<std::string>(again.begin(), again.begin() + 50), firstPage);
  FileMonitorStop(*engine_);
}

TEST_F(FileMonitorTest, RowsRemovedDuringAPassHideNoLaterRow) {
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) SELECT "
      "CONCAT('f', LPAD(seq, 3, '0')), " +
      std::to_string(tier_) + ", 'root', 'a', 1, '{}' FROM seq_1_to_120");
  // Groups of equal ttls, some across the page ends.
  Exec(
      "INSERT INTO file_status_monitor SELECT CONCAT('f', LPAD(seq, 3, '0')), now() - INTERVAL "
      "(200 + seq DIV 8) MINUTE FROM seq_1_to_120");
  // Each answer removes its row while the pass goes on, as the agents'
  // answers do; rows that fall due during the pass are read in it too.
  Answer(agent_.server(), "agent", fakepeer::kFileStatusV2, fakepeer::Reply::Json(""),
         [&](const fakepeer::Received& r) {
           qor2agent::FileStatusRequestT q;
           if (jsoncodec::Decode(r.body, q) == nullptr) {
             Exec("DELETE FROM file_status_monitor WHERE fileid = '" + q.FileId + "'");
           }
           // f001 belongs to the youngest group and so to the third page, of 20 rows. The row
           // added here is younger still, so the fourth read finds it instead of ending the pass.
           if (q.FileId == "f001") {
             Exec("INSERT INTO file_status_monitor VALUES ('late', now() - INTERVAL 2 MINUTE)");
           }
         });
  // Only the journal entry is made here, because version 2 cannot ask about a file without one.
  // The watch row comes from the handler above.
  AddWatchedFile("late", {}, "");
  StartMonitor();
  Pass();
  std::vector<std::string> asked = AskedV2();
  EXPECT_EQ(asked.size(), 121u);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 121u);
  EXPECT_EQ(asked.back(), "late");
  EXPECT_EQ(WatchRows(), 0);
  FileMonitorStop(*engine_);
}

TEST_F(FileMonitorTest, NoPassWhileTheIntegrityToolRuns) {
  AddWatchedFile("i1", {});
  Answer(agent_.server(), "agent", fakepeer::kFileStatusV2, fakepeer::Reply::Json(""));
  ASSERT_EQ(wyrsql::AddToIntegrityRunHistoryJournal(db_, qalmsg::kIntegrityRunning), nullptr);
  StartMonitor();
  LogCapture log;
  // A skipped pass still raises the pass counter; otherwise this wait would run out.
  Pass();
  EXPECT_TRUE(log.Has("info", "qorintegrity tool is running, will try move on modify on next run"));
  EXPECT_EQ(log.Count("Getting all files for status check"), 0);
  EXPECT_TRUE(Calls().empty());

  // The next attempt comes one period later.
  Exec("UPDATE integrity_runhistory SET status = 'Completed'");
  Pass();
  EXPECT_EQ(Calls(), std::vector<std::string>{kV2});
  FileMonitorStop(*engine_);
}

TEST_F(FileMonitorTest, VersionOneTakesAFileMissingFromTheMetadataJournalAsUnmodified) {
  Exec("INSERT INTO file_status_monitor VALUES ('gone', now() - INTERVAL 2 HOUR)");
  const wyrtime::Time ttl = clock_.Now();
  // The two versions treat the missing entry differently: version 2 returns an error and keeps the
  // row, while version 1 removes the row and succeeds. Neither of them sends a request.
  EXPECT_NE(internal::performFileStatusCheckV2(*engine_, "gone", ttl).err, nullptr);
  EXPECT_TRUE(Watched("gone"));
  EXPECT_EQ(internal::performFileStatusCheck(*engine_, "gone", ttl), nullptr);
  EXPECT_FALSE(Watched("gone"));
  EXPECT_TRUE(Calls().empty());

  // Any other failure of the same read is returned and keeps the row.
  Exec("INSERT INTO file_status_monitor VALUES ('gone', now() - INTERVAL 2 HOUR)");
  // Now the read itself fails instead of finding no entry, and version 1 must not take that for a
  // missing file.
  Exec("RENAME TABLE core_metadata_journal TO core_metadata_journal_away");
  wyrerr::Err err = internal::performFileStatusCheck(*engine_, "gone", ttl);
  Exec("RENAME TABLE core_metadata_journal_away TO core_metadata_journal");
  EXPECT_NE(err, nullptr);
  EXPECT_TRUE(Watched("gone"));
}

TEST_F(FileMonitorTest, ACheckLogsItsFileAndLowersTheCounterOnEveryWayOut) {
  AddWatchedFile("e1", {});
  Answer(agent_.server(), "agent", fakepeer::kFileStatusV2, fakepeer::Reply::Json(""));
  const qalmsg::FileT file{"e1", clock_.Now().Add(-90min)};
  WaitGroup done;
  // One count for each of the two tasks below: the first lowers it to 1, the one that throws to 0.
  done.Add(2);
  LogCapture log;
  // Execute runs the check on the test's own thread, without a pool, so the exception further down
  // can be caught here. The ttl lies 90 minutes back, which the log shows as 1h30m0s.
  NewFileStatusMonitorTask(*engine_, file, done)->Execute({});
  EXPECT_EQ(done.Count(), 1);
  EXPECT_TRUE(log.Has("debug", vfmt::Sprintf("Performing File status for file. %v %v 1h30m0s", file,
                                             clock_.Now())));
  EXPECT_TRUE(log.Has("debug", "File status check file. e1 "));

  engine_->fileMonitor().beforeCheck = [](const qalmsg::FileT&) {
    throw std::runtime_error("check broke");
  };
  EXPECT_THROW(NewFileStatusMonitorTask(*engine_, file, done)->Execute({}), std::runtime_error);
  EXPECT_EQ(done.Count(), 0);
  engine_->fileMonitor().beforeCheck = nullptr;
}

TEST_F(FileMonitorTest, StopWaitsForThePassInProgress) {
  // Before any pass: at once.
  StartMonitor();
  FileMonitorStop(*engine_);
  // No sleeper is left, so the stop has woken the task out of its period instead of waiting for
  // the timer.
  EXPECT_EQ(clock_.Sleepers(), 0u);
  EXPECT_EQ(FileMonitorPasses(*engine_), 0u);
  FileMonitorStop(*engine_);  // not running: nothing

  for (const char* id : {"s1", "s2", "s3"}) AddWatchedFile(id, {});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Answer(agent_.server(), "agent", fakepeer::kFileStatusV2, fakepeer::Reply::Json(""),
         [&](const fakepeer::Received&) {
           std::unique_lock g(mu);
           // Holds each answer back until release is set, which keeps the checks, and with them
           // the pass, from ending.
           cv.wait(g, [&] { return release; });
         });
  StartMonitor();
  LogCapture log;
  // Pass() cannot be used here, as it waits for the end of a pass that the held answers prevent.
  clock_.Advance(kFileMonitorPeriod);
  // All three requests have to arrive while none is answered, so the checks of a page must run in
  // parallel on at least three workers.
  ASSERT_TRUE(agent_.server().WaitFor(3));
  std::atomic<bool> stopped{false};
  // The stop blocks until the pass has ended, so it needs its own thread while this one releases
  // the answers.
  std::thread stop([&] {
    FileMonitorStop(*engine_);
    stopped = true;
  });
  // Not a synchronisation: a window in which a stop that does not wait
  // would have returned.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped);
  {
    // Set under the mutex, so that a handler between testing the flag and going to sleep cannot
    // miss the notification.
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  stop.join();
  // The pass in progress was completed and counted, and no second one began after the stop.
  EXPECT_EQ(FileMonitorPasses(*engine_), 1u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kV2, kV2, kV2}));
  EXPECT_TRUE(log.Has("debug", "monitorFileStatusAtAgent: Policy Service shutdown initiated."));
  // Every worker of the pool has ended.
  EXPECT_EQ(log.Count("taskQ closed. Out!"), kFileMonitorWorkers);
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

}  // namespace
}  // namespace policy
