// The file-status monitor over the real database, the agent and the data
// and metadata services as loopback fakes, and the fake clock.
#include "microservices/common/policy/filemonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/policy/tiertest.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using wyrtest::LogCapture;

class FileMonitorTest : public test::TierWorldTest {
 protected:
  void SetUp() override {
    TierWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tier_ = AddTier(R"({"type":"none"})");
    Answer(metadata_.server(), "metadata", fakepeer::kMetadataDelete, fakepeer::Reply{});
    Answer(data_.server(), "data", fakepeer::kDataDeleteChunk, fakepeer::Reply{});
  }

  // A tiered file below root/top/sub with its chunks and a watch row whose
  // ttl is the given SQL expression (the server's clock: no skew plays in).
  void AddWatchedFile(const std::string& id, const std::vector<std::string>& chunks,
                      const std::string& ttl = "now() - INTERVAL 2 HOUR") {
    if (!hasFolders_) {
      Exec(
          "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
          "VALUES ('d-top', " +
          std::to_string(tier_) + ", 'root', 'top', 0, '{}'), ('d-sub', " + std::to_string(tier_) +
          ", 'd-top', 'sub', 0, '{}')");
      hasFolders_ = true;
    }
    Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES ('" +
        id + "', " + std::to_string(tier_) + ", 'd-sub', '" + id + ".txt', 1, '{\"k\":1}')");
    int offset = 0;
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
    if (!ttl.empty()) Exec("INSERT INTO file_status_monitor VALUES ('" + id + "', " + ttl + ")");
  }
  bool Watched(const std::string& id) {
    std::int64_t n = -1;
    EXPECT_EQ(
        db_.db().QueryRow("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", id).Scan(&n),
        nullptr);
    return n > 0;
  }
  std::vector<std::string> Bodies(fakepeer::Server& server) {
    std::vector<std::string> out;
    for (const fakepeer::Received& r : server.Requests()) out.push_back(r.body);
    return out;
  }

  qalmsg::TierIDT tier_ = 0;
  bool hasFolders_ = false;
};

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
  FileStatusResponseV2T full{"f1", {"a", ""}, "v", "n", {}, true, false};
  EXPECT_EQ(jsoncodec::Encode(full),
            R"({"fileid":"f1","path":["a",""],"volname":"v","name":"n","error":null,)"
            R"("fileinuse":true,"modified":false})");
  EXPECT_EQ(vfmt::Sprintf("%v", full), "{f1 [a ] v n <nil> true false}");
}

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
    const std::string id = "f" + std::to_string(++n);
    AddWatchedFile(id, {id + "-c1", id + "-c2"},
                   c.row == Row::kExpired  ? "now() - INTERVAL 2 HOUR"
                   : c.row == Row::kNotDue ? "now() + INTERVAL 10 MINUTE"
                                           : "");
    Answer(metadata_.server(), "metadata", fakepeer::kMetadataDelete,
           fakepeer::Reply::Json("", c.metadataStatus));
    Answer(data_.server(), "data", fakepeer::kDataDeleteChunk,
           fakepeer::Reply::Json("", c.dataStatus));
    ClearCalls();
    metadata_.server().ClearRecords();
    data_.server().ClearRecords();
    if (c.chunkReadFails) Exec("RENAME TABLE core_file_journal TO core_file_journal_away");
    LogCapture log;
    wyrerr::Err err = UpdateTTLInfotoDB(*engine_, id, c.modified);
    if (c.chunkReadFails) Exec("RENAME TABLE core_file_journal_away TO core_file_journal");

    EXPECT_EQ(err == nullptr, c.ok) << test::Describe(err);
    EXPECT_EQ(Watched(id), c.rowRemains);
    EXPECT_EQ(Calls(), c.calls);
    if (c.row != Row::kExpired) {
      EXPECT_TRUE(log.Has("warning", "No expired watch row for file, answer ignored. " + id));
    }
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
  EXPECT_EQ(Bodies(data_.server()), std::vector<std::string>{R"({"Chunks":null,"runid":0})"});
  EXPECT_FALSE(Watched("bare"));
}

}  // namespace
}  // namespace policy
