#include "microservices/common/db/wyrsql/filestatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::initChunkJournal;
using internal::initFileJournal;
using internal::initMetadataJournal;
using internal::initObjectJournal;

namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;
using wyrtest::LogCapture;

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class FileStatusTest : public test::DatabaseTest {
 protected:
  FileStatusTest() : DatabaseTest("filestatus") {}
  void Prepare() override {
    for (const char* sql : {
             "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL PRIMARY KEY)",
             "CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL PRIMARY KEY)",
             "INSERT INTO policy_tiers VALUES (1), (2), (3)",
             "INSERT INTO policy_cloudaccounts VALUES (1), (2)",
         }) {
      Exec(sql);
    }
    for (auto step : {initObjectJournal, initChunkJournal, initFileJournal, initMetadataJournal}) {
      ASSERT_EQ(step(db_), nullptr);
    }
  }

  void Entry(const std::string& id, const std::string& parent, const std::string& name,
             int isfile = 1, int tier = 1, const std::string& metadata = "{}") {
    auto r = db_.db().Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        id, tier, parent, name, isfile, metadata);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
  }
  // An object, its chunk and the chunk's place in the file.
  void Chunk(const std::string& file, const std::string& chunk, int offset, int account = 1) {
    const std::string object = "o-" + chunk;
    for (auto r : {db_.db().Exec("INSERT INTO core_object_journal (objectid, source, target, "
                                 "bucket, hash) VALUES (?, 1, ?, 'b', ?)",
                                 object, account, "hash-" + chunk),
                   db_.db().Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)",
                                 chunk, object),
                   db_.db().Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) "
                                 "VALUES (?, ?, ?)",
                                 file, chunk, offset)}) {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
    }
  }
  std::int64_t CountRows(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow(sql).Scan(&n), nullptr) << sql;
    return n;
  }
  // A handle on one connection, so that a pinned clock is now() for every
  // statement, with the file journal's statements prepared.
  void OnOneConnection(SqlDB& one) {
    one.SetForTest(kMySQL, test::OneConnectionOn(*env_, scoped_->name()), scoped_->name());
    ASSERT_EQ(initFileJournal(one), nullptr);
  }
  std::vector<std::string> Ids(const std::vector<qalmsg::FileT>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.FileId);
    return out;
  }
};

using Pages = std::vector<std::vector<qalmsg::FileT>>;

// Every page of a pass up to the first empty one, each going on from the
// last row of the one before; `between` runs after each page with the
// pages so far. A key that brings its own row back would never end.
Pages PassPages(const SqlDB& db, const std::function<void(const Pages&)>& between = {}) {
  Pages pages;
  for (;;) {
    if (pages.size() == 100) {
      ADD_FAILURE() << "no end after 100 pages";
      return pages;
    }
    auto page = GetAllFilesForStatusCheck(db, pages.empty() ? nullptr : &pages.back().back());
    EXPECT_TRUE(page.ok()) << page.err()->Error();
    if (!page.ok() || page->empty()) return pages;
    pages.push_back(std::move(*page));
    if (between) between(pages);
  }
}

std::vector<std::string> PassIds(const Pages& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) {
    for (const auto& f : p) out.push_back(f.FileId);
  }
  return out;
}

std::vector<std::size_t> PageSizes(const Pages& pages) {
  std::vector<std::size_t> out;
  for (const auto& p : pages) out.push_back(p.size());
  return out;
}

TEST_F(FileStatusTest, DueFilesFollowTheWholeMinuteRuleAndComeInPages) {
  auto none = GetAllFilesForStatusCheck(db_, nullptr);
  ASSERT_TRUE(none.ok()) << none.err()->Error();
  EXPECT_TRUE(none->empty());

  // Times taken from the server's own clock, so no clock skew plays in.
  Exec(
      "INSERT INTO file_status_monitor VALUES ('half-minute', now() - INTERVAL 30 SECOND), "
      "('minute-and-more', now() - INTERVAL 65 SECOND), ('future', now() + INTERVAL 10 "
      "MINUTE), ('yesterday', now() - INTERVAL 1 DAY), ('just-now', now())");
  auto due = GetAllFilesForStatusCheck(db_, nullptr);
  ASSERT_TRUE(due.ok()) << due.err()->Error();
  EXPECT_EQ(Ids(*due), (std::vector<std::string>{"yesterday", "minute-and-more"}));

  // The stored UTC wall clock, read back as that instant in the local zone.
  std::string stored;
  ASSERT_EQ(db_.db()
                .QueryRow("SELECT DATE_FORMAT(ttl, '%Y-%m-%d %H:%i:%s') FROM file_status_monitor "
                          "WHERE fileid = 'yesterday'")
                .Scan(&stored),
            nullptr);
  ASSERT_FALSE(due->empty());
  EXPECT_EQ(due->front().Ttl.UTC().Format("2006-01-02 15:04:05"), stored);
  EXPECT_TRUE(due->front().Ttl.Location().is_local());

  // 120 due rows in groups of equal ttl, two groups across page ends: pages
  // of 50, 50 and 20, oldest first and equal ttls in fileid order.
  Exec("DELETE FROM file_status_monitor");
  Exec(
      "INSERT INTO file_status_monitor SELECT CONCAT('f', LPAD(seq, 3, '0')), now() - INTERVAL "
      "(200 + seq DIV 8) MINUTE FROM seq_1_to_120");
  const auto pages = PassPages(db_);
  EXPECT_EQ(PageSizes(pages), (std::vector<std::size_t>{50, 50, 20}));
  std::vector<std::pair<int, std::string>> order;
  for (int seq = 1; seq <= 120; ++seq) {
    char id[8];
    std::snprintf(id, sizeof id, "f%03d", seq);
    order.emplace_back(-(seq / 8), id);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::string> want;
  for (const auto& [group, id] : order) want.push_back(id);
  EXPECT_EQ(PassIds(pages), want);
}

// The offset-paged due-file read that the keyed pages replaced, kept as
// the reference for which rows are due; its equal ttls come in no set order.
constexpr char kOffsetDueFiles[] =
    "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 "
    "ORDER by ttl ASC LIMIT 50 OFFSET ?";

TEST_F(FileStatusTest, DueRowsMatchTheOffsetReadAroundTheMinuteBoundaries) {
  // Microsecond ttls, so that the fractions around the boundary are kept.
  SqlDB one;
  OnOneConnection(one);
  auto exec = [&](const std::string& sql) {
    auto r = one.db().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err()->Error();
  };
  exec("ALTER TABLE file_status_monitor MODIFY ttl DATETIME(6) NOT NULL");
  struct Row {
    std::string id;
    std::tuple<int, int, int, int, int, int, int> ttl;
    bool operator<(const Row& o) const { return std::tie(ttl, id) < std::tie(o.ttl, o.id); }
  };
  // The offset read's pages up to the first empty one: their sizes and
  // their rows in (ttl, fileid) order.
  auto offsetRead = [&](std::vector<std::size_t>& sizes) {
    std::vector<Row> all;
    for (int offset = 0;; offset += kFileStatusPageSize) {
      auto rows = one.db().Query(kOffsetDueFiles, offset);
      EXPECT_TRUE(rows.ok()) << rows.err()->Error();
      if (!rows.ok()) break;
      std::size_t n = 0;
      while (rows->Next()) {
        std::string id;
        sqlclient::DateTime t;
        EXPECT_EQ(rows->Scan(&id, &t), nullptr);
        all.push_back({id, {t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanos}});
        ++n;
      }
      EXPECT_EQ(rows->Err(), nullptr);
      if (n == 0) break;
      sizes.push_back(n);
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> ids;
    for (const Row& r : all) ids.push_back(r.id);
    return ids;
  };

  // The server's clock on the first, a middle (with a fraction) and the
  // last second of a minute.
  for (const char* now :
       {"2026-03-01 10:00:00", "2026-03-01 10:00:30.250000", "2026-03-01 10:00:59.999999"}) {
    SCOPED_TRACE(now);
    exec(std::string("SET timestamp = UNIX_TIMESTAMP('") + now + "')");
    exec("DELETE FROM file_status_monitor");
    std::string values;
    std::vector<std::string> ids;
    auto add = [&](const std::string& id, const std::string& ttl) {
      values += (values.empty() ? "('" : ", ('") + id + "', " + ttl + ")";
      ids.push_back(id);
    };
    // Around now() - 1 minute in seconds (the whole-minute rule) and in
    // microseconds, around the start of the current minute and the one
    // before (SQL Server's boundary rule), and far off.
    for (int s : {-86400, -3600, -121, -120, -119, -90, -61, -60, -59, -31, -30, -29, -1, 0, 1, 59,
                  60, 61, 3600}) {
      add("n" + std::to_string(s), "now() + INTERVAL " + std::to_string(s) + " SECOND");
    }
    for (const char* us : {"-60500000", "-60000001", "-60000000", "-59999999", "-59900000"}) {
      add(std::string("u") + us, std::string("now() + INTERVAL ") + us + " MICROSECOND");
    }
    // The same minute back from the clock's own fraction: not yet a
    // minute before now(), which has none.
    add("frac-60", "now(6) - INTERVAL 60 SECOND");
    for (int s : {-61, -60, -59, -1, 0, 1}) {
      add("m" + std::to_string(s),
          "DATE_FORMAT(now(), '%Y-%m-%d %H:%i:00') + INTERVAL " + std::to_string(s) + " SECOND");
    }
    // Dates the minute test never finds due, a year-0 one it does, the last one.
    add("zero", "'0000-00-00 00:00:00'");
    add("zero-day", "'2026-02-00 09:00:00'");
    add("zero-month", "'2026-00-05 09:00:00'");
    add("year-0", "'0000-01-01 00:00:00'");
    add("last", "'9999-12-31 23:59:59'");
    // Equal ttls (with the clock's fraction) across the second page end,
    // and enough rows for three pages.
    for (int i = 0; i < 20; ++i)
      add("tie" + std::to_string(i % 10) + std::to_string(i), "now(6) - INTERVAL 2 HOUR");
    exec("INSERT INTO file_status_monitor VALUES " + values);
    exec(
        "INSERT INTO file_status_monitor SELECT CONCAT('old', seq), now() - INTERVAL (3 * 3600 + "
        "seq) SECOND FROM seq_1_to_80");

    std::vector<std::size_t> sizes;
    const std::vector<std::string> reference = offsetRead(sizes);
    const auto pages = PassPages(one);
    EXPECT_EQ(PassIds(pages), reference);
    EXPECT_EQ(PageSizes(pages), sizes);
    ASSERT_EQ(sizes.size(), 3u);
    auto read = [&](const std::string& id) {
      return std::find(reference.begin(), reference.end(), id) != reference.end();
    };
    for (const char* due : {"n-60", "n-61", "u-60000000", "u-60000001", "u-60500000", "m-61",
                            "year-0", "tie00", "old80"}) {
      EXPECT_TRUE(read(due)) << due;
    }
    for (const char* notDue :
         {"n-59", "u-59999999", "u-59900000", "n0", "zero", "zero-day", "zero-month", "last"}) {
      EXPECT_FALSE(read(notDue)) << notDue;
    }
    EXPECT_EQ(read("frac-60"), std::string(now).find('.') == std::string::npos);
    // The one-file check agrees with the pages on every row, and an absent
    // file is not due.
    ids.push_back("absent");
    for (const std::string& id : ids) {
      auto due = IsFileDueForStatusCheck(one, id);
      ASSERT_TRUE(due.ok()) << id << ": " << due.err()->Error();
      EXPECT_EQ(*due, read(id)) << id;
    }
  }
}

TEST_F(FileStatusTest, RowsRemovedOrAddedDuringAPassSkipNoDueRow) {
  SqlDB one;
  OnOneConnection(one);
  auto exec = [&](const std::string& sql) {
    auto r = one.db().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err()->Error();
  };
  exec("SET timestamp = UNIX_TIMESTAMP('2026-03-01 10:00:00')");
  // 150 due rows in threes of equal ttl (one three across the first page
  // end), one that falls due two minutes on, one far off.
  exec(
      "INSERT INTO file_status_monitor SELECT CONCAT('f', LPAD(seq, 3, '0')), now() - INTERVAL "
      "(10 + seq DIV 3) MINUTE FROM seq_1_to_150");
  exec(
      "INSERT INTO file_status_monitor VALUES ('soon', now() - INTERVAL 30 SECOND), ('later', "
      "now() + INTERVAL 1 HOUR)");
  const std::vector<std::string> removed = {"f040", "f020"};
  const Pages pages = PassPages(one, [&](const Pages& sofar) {
    if (sofar.size() == 1) {
      // The first page's rows answered and gone, and two rows ahead gone
      // too; one row added ahead of the pass, one behind it.
      for (const qalmsg::FileT& f : sofar[0]) {
        exec("DELETE FROM file_status_monitor WHERE fileid = '" + f.FileId + "'");
      }
      for (const std::string& id : removed) {
        exec("DELETE FROM file_status_monitor WHERE fileid = '" + id + "'");
      }
      exec(
          "INSERT INTO file_status_monitor VALUES ('ahead', now() - INTERVAL 30 MINUTE), "
          "('behind', now() - INTERVAL 2 DAY)");
    } else if (sofar.size() == 2) {
      exec("SET timestamp = UNIX_TIMESTAMP('2026-03-01 10:02:00')");
    }
  });
  // The first page ended inside the three f099-f101: the other two follow.
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0].back().FileId, "f099");
  const std::vector<std::string> got = PassIds(pages);
  std::vector<std::string> want;
  for (int seq = 1; seq <= 150; ++seq) {
    char id[8];
    std::snprintf(id, sizeof id, "f%03d", seq);
    if (std::find(removed.begin(), removed.end(), id) == removed.end()) want.push_back(id);
  }
  want.push_back("soon");
  want.push_back("ahead");
  std::vector<std::string> sortedGot = got;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sortedGot, want);
  // In ttl order, then fileid, across the page ends too.
  std::vector<qalmsg::FileT> flat;
  for (const auto& p : pages) flat.insert(flat.end(), p.begin(), p.end());
  for (std::size_t i = 1; i < flat.size(); ++i) {
    const qalmsg::FileT& a = flat[i - 1];
    const qalmsg::FileT& b = flat[i];
    EXPECT_TRUE(a.Ttl.Before(b.Ttl) || (a.Ttl.Equal(b.Ttl) && a.FileId < b.FileId))
        << a.FileId << " " << b.FileId;
  }
  EXPECT_EQ(got.back(), "soon");
  // A row added behind the pass waits for the next one.
  EXPECT_EQ(std::count(got.begin(), got.end(), "behind"), 0);
  const auto next = PassIds(PassPages(one));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), "behind");
}

TEST_F(FileStatusTest, ChunksComeInOffsetOrderWithTheirHashes) {
  Chunk("f", "c-late", 200);
  Chunk("f", "c-first", 0);
  Chunk("f", "c-mid", 100);
  auto chunks = GetChunkInfoForFile(db_, "f");
  ASSERT_TRUE(chunks.ok()) << chunks.err()->Error();
  EXPECT_EQ(jsoncodec::Encode(*chunks),
            R"([{"chunkid":"c-first","offset":0,"hash":"hash-c-first"},)"
            R"({"chunkid":"c-mid","offset":100,"hash":"hash-c-mid"},)"
            R"({"chunkid":"c-late","offset":200,"hash":"hash-c-late"}])");

  auto plain = RetrievefromFileJournal(db_, "f");
  ASSERT_TRUE(plain.ok()) << plain.err()->Error();
  std::vector<std::string> got;
  for (const auto& c : *plain) got.push_back(c.ChunkID + "@" + std::to_string(c.Offset));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c-first@0", "c-late@200", "c-mid@100"}));

  for (const char* unknown : {"nobody", ""}) {
    auto empty = GetChunkInfoForFile(db_, unknown);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto emptyPlain = RetrievefromFileJournal(db_, unknown);
    ASSERT_TRUE(emptyPlain.ok());
    EXPECT_TRUE(emptyPlain->empty());
  }

  // A file row naming a chunk that is gone (written with the keys off):
  // the hash lookup of the third chunk fails and no partial list returns.
  Chunk("g", "g1", 0);
  Chunk("g", "g2", 10);
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("SET FOREIGN_KEY_CHECKS=0").ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES "
                         "('g', 'ghost', 20)")
                    .ok());
    ASSERT_TRUE(tx->Exec("SET FOREIGN_KEY_CHECKS=1").ok());
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  auto broken = GetChunkInfoForFile(db_, "g");
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(broken.err(),
              HasMessage("chunk Hash info retrieval error sql: no rows in result set"));
}

TEST_F(FileStatusTest, MetadataEntries) {
  Entry("f", "d", "a.txt", 1, 2, R"({"size":12,"owner":"bob","acl":[1,2]})");
  Entry("d", "root", "dir", 0, 3, "{}");
  Entry("n", "root", "none", 1, 3, "null");
  Entry("bad", "root", "x", 1, 1, "[1,2]");
  Entry("broken", "root", "y", 1, 1, "{\"a\":");

  struct Case {
    const char* id;
    std::string json;  // the filled record, or the error's message
    const char* causeCode;
  } cases[] = {
      {"f",
       R"({"fileid":"f","source":2,"parentid":"d","name":"a.txt","isfile":true,)"
       R"("metadata":{"acl":[1,2],"owner":"bob","size":12}})",
       nullptr},
      {"d",
       R"({"fileid":"d","source":3,"parentid":"root","name":"dir","isfile":false,"metadata":{}})",
       nullptr},
      // Given as none: kept apart from an empty table.
      {"n",
       R"({"fileid":"n","source":3,"parentid":"root","name":"none","isfile":true,)"
       R"("metadata":null})",
       nullptr},
      {"missing", "Metadata journal retrieval error, sql: no rows in result set", nullptr},
      {"bad", "", "ErrUnmarshallingFailed"},
      {"broken", "", "ErrUnmarshallingFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    qalmsg::MetadataInfo info;
    info.FileID = c.id;
    wyrerr::Err err = RetrievefromMetadataJournal(db_, info);
    if (c.causeCode == nullptr && c.json.front() == '{') {
      ASSERT_EQ(err, nullptr) << err->Error();
      EXPECT_EQ(jsoncodec::Encode(info), c.json);
      continue;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err, HasCode(wyrerr::ErrDBAccessFailed));
    if (!c.json.empty()) {
      EXPECT_THAT(err, HasMessage(c.json));
    }
    if (c.causeCode != nullptr) {
      ASSERT_THAT(err, HasCauses(SizeIs(1u)));
      EXPECT_THAT(wyrerr::AsErrorT(err)->OrigErrs()[0], HasCode(c.causeCode));
      EXPECT_THAT(err, HasMessage(StartsWith("Metadata journal retrieval error, ")));
    }
  }
}

TEST_F(FileStatusTest, FileInfoWalksToTheTopAndStopsOnLoops) {
  Entry("V", "root", "vol", 0);
  Entry("A", "V", "a", 0);
  Entry("B", "A", "b", 0);
  Entry("f", "B", "f.txt");
  Entry("g", "V", "g.txt");
  Entry("h", "root", "h.txt");
  Entry("lost", "nowhere", "lost.txt");
  Entry("x", "y", "x", 0);
  Entry("y", "x", "y", 0);
  Entry("looped", "x", "looped.txt");
  // A chain exactly as deep as the walk goes, and one level deeper.
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT CONCAT('a', seq), 1, IF(seq = 0, 'root', CONCAT('a', seq - 1)), CONCAT('n', seq), "
      "0, '{}' FROM seq_0_to_1023");
  Entry("deep", "a1023", "deep.txt");
  Entry("deeper", "deep", "deeper.txt");

  struct Case {
    const char* id;
    bool ok;
    std::string top, name;
    std::vector<std::string> path;
  } cases[] = {
      {"f", true, "vol", "f.txt", {"a", "b", ""}},
      {"g", true, "vol", "g.txt", {""}},
      {"h", true, "h.txt", "h.txt", {""}},
      {"lost", false, "", "", {}},
      {"missing", false, "", "", {}},
      {"looped", false, "", "", {}},
      {"deeper", false, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = GetFileInfo(db_, c.id);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(got.err(), HasCode(wyrerr::ErrDBAccessFailed));
      EXPECT_THAT(got.err(), HasMessage("Unknown error accessing DB"));
      continue;
    }
    EXPECT_EQ(got->TopName, c.top);
    EXPECT_EQ(got->FileName, c.name);
    EXPECT_EQ(got->Path, c.path);
  }
  auto deep = GetFileInfo(db_, "deep");
  ASSERT_TRUE(deep.ok()) << deep.err()->Error();
  EXPECT_EQ(deep->TopName, "n0");
  ASSERT_EQ(deep->Path.size(), 1024u);
  EXPECT_EQ(deep->Path.front(), "n1");
  EXPECT_EQ(deep->Path[1022], "n1023");
}

TEST_F(FileStatusTest, TierWatchRowsGoInBatches) {
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT CONCAT('t1-', seq), 1, 'root', 'n', 1, '{}' FROM seq_1_to_2500");
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT CONCAT('t1-dir-', seq), 1, 'root', 'n', 0, '{}' FROM seq_1_to_10");
  Exec(
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT CONCAT('t2-', seq), 2, 'root', 'n', 1, '{}' FROM seq_1_to_5");
  Exec("INSERT INTO file_status_monitor SELECT fileid, now() FROM core_metadata_journal");
  ASSERT_EQ(CountRows("SELECT COUNT(*) FROM file_status_monitor"), 2515);

  LogCapture logs;
  ASSERT_EQ(DeletefromFileStatusMonitor(db_, 1000, 1), nullptr);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM file_status_monitor WHERE fileid LIKE 't1-dir-%'"), 10);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM file_status_monitor WHERE fileid LIKE 't2-%'"), 5);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM file_status_monitor"), 15);
  const std::string text = logs.Text();
  EXPECT_EQ(Count(text, "Deleted 1000 rows in core_metadata_journal for TierID 1"), 2) << text;
  EXPECT_EQ(Count(text, "Deleted 500 rows in core_metadata_journal for TierID 1"), 1);
  EXPECT_EQ(Count(text, "Deleted 0 rows in core_metadata_journal for TierID 1"), 1);

  // Nothing of the tier left: one deletion of no row.
  ASSERT_EQ(DeletefromFileStatusMonitor(db_, 1000, 1), nullptr);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM file_status_monitor"), 15);
}

TEST_F(FileStatusTest, InUseAnswersAndUnwatch) {
  Entry("d2", "root", "dir", 0, 2);
  Entry("f3", "root", "file", 1, 3);
  Chunk("f3", "c3", 0, 1);
  struct Case {
    qalmsg::TierIDT tier;
    bool inUse;
  } tiers[] = {{1, false}, {2, false}, {3, true}, {99, false}};
  for (const Case& c : tiers) {
    auto got = IsSourceInUse(db_, c.tier);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(*got, c.inUse) << c.tier;
  }
  for (auto [account, inUse] : {std::pair{1u, true}, std::pair{2u, false}}) {
    auto got = IsCloudAccountInUseByData(db_, account);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(*got, inUse) << account;
  }

  Exec("INSERT INTO file_status_monitor VALUES ('f3', now()), ('other', now())");
  EXPECT_EQ(UnWatchFileForModify(db_, "f3"), nullptr);
  EXPECT_EQ(UnWatchFileForModify(db_, "never-watched"), nullptr);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM file_status_monitor"), 1);
}

TEST_F(FileStatusTest, ReadFailuresCarryTheirWords) {
  for (const char* t : {"file_status_monitor", "core_file_journal", "core_metadata_journal",
                        "core_object_journal"}) {
    Exec(std::string("RENAME TABLE ") + t + " TO gone_" + t);
  }
  struct Case {
    const char* what;
    wyrerr::Err err;
    std::string message;
  } cases[] = {
      {"due files", GetAllFilesForStatusCheck(db_, nullptr).err(),
       "Error occurred while querying for files for status check"},
      {"chunks", GetChunkInfoForFile(db_, "f").err(), ""},
      {"file info", GetFileInfo(db_, "f").err(), "Unknown error accessing DB"},
      {"unwatch", UnWatchFileForModify(db_, "f"), "Failed to delete entry from file monitor"},
      {"source", IsSourceInUse(db_, 1).err(), "Unknown error accessing DB"},
      {"account", IsCloudAccountInUseByData(db_, 1).err(), "Unknown error accessing DB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.err, nullptr);
    EXPECT_THAT(c.err, HasCode(wyrerr::ErrDBAccessFailed));
    if (!c.message.empty()) {
      EXPECT_THAT(c.err, HasMessage(c.message));
    }
    ASSERT_THAT(c.err, HasCauses(SizeIs(1u)));
    EXPECT_NE(sqlclient::AsDbError(wyrerr::AsErrorT(c.err)->OrigErrs()[0]), nullptr);
  }
  // These two give the driver's error as it came.
  wyrerr::Err del = DeletefromFileStatusMonitor(db_, 10, 1);
  ASSERT_NE(del, nullptr);
  EXPECT_NE(sqlclient::AsDbError(del), nullptr);
  auto plain = RetrievefromFileJournal(db_, "f");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(sqlclient::AsDbError(plain.err()), nullptr);
}

// With this journal the layer is whole: Init starts every journal in its
// order on a new database and Fini closes the statements.
TEST(DatabaseLayerTest, InitStartsEveryJournalAndFiniStopsThem) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env* e = testenv::Get();
  test::ScopedDatabase scoped(*e, "layer");
  SetInitOptions(test::MariadbOptions(*e, scoped.name(), test::MariadbCreds(*e)));
  SqlDB db;
  ASSERT_EQ(db.Init(), nullptr);
  std::int64_t n = 0;
  ASSERT_EQ(db.db()
                .QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                          "AND TABLE_NAME IN ('encrypt_policy', 'encrypt_pool', "
                          "'core_encrypt_journal', 'core_object_journal', 'core_chunk_journal', "
                          "'core_file_journal', 'core_metadata_journal', 'file_status_monitor')",
                          scoped.name())
                .Scan(&n),
            nullptr);
  EXPECT_EQ(n, 8);
  auto files = RetrievefromFileJournal(db, "f");
  ASSERT_TRUE(files.ok()) << files.err()->Error();
  auto policy = GetEncryptPolicy(db);
  ASSERT_TRUE(policy.ok()) << policy.err()->Error();

  db.Fini();
  EXPECT_FALSE(RetrievefromFileJournal(db, "f").ok());
  SetInitOptions(InitOptions{});
}

}  // namespace
}  // namespace wyrsql
