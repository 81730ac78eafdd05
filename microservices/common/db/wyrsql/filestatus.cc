#include "microservices/common/db/wyrsql/filestatus.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::NullTime;

namespace {

// A row is due when the minute difference from the server's time to its
// ttl is negative. MySQL/MariaDB counts whole minutes, truncated toward
// zero from the exact difference (fractions of a second included), so ttl
// must lie at least a full minute back: ttl <= now() - 1 minute, 60.0 s
// back being due and 59.9 s not. The minute test stays beside the bound for
// the zero and part-zero dates that it never finds due ('0000-00-00',
// '2024-05-00'); the bound alone lets the index on (ttl, fileid) serve the
// range and the order. SQL Server counts minute boundaries crossed, so ttl
// must lie before the start of the current minute; its datetime holds no
// zero dates, and the bound cannot overflow as DATEDIFF did for a ttl some
// 4,000 years away.
//
// A page starts after the last (ttl, fileid) of the one before rather than
// at an offset: it reads only its own rows, and rows removed during a pass
// do not shift later ones past the next page. The clock is read per page,
// as the due set only grows at its end of the order: a row falling due
// during the pass comes after every row read so far and is still read.
// SQL Server compares the key in the columns' own types, as it orders
// them. The ttl as datetime: its 1/300 s steps are no whole microseconds,
// so a key sent as datetime2 would fall just below its own row and bring it
// back. The file id as varchar: sent as nvarchar it would turn the column
// to nvarchar, compared by the collation's Unicode rules, while the order
// keeps its varchar rules; under an SQL collation the two disagree on
// punctuation, and a row at a page's edge would be skipped or read twice.
constexpr std::string_view kMySQLDueFiles =
    "SELECT fileid, ttl FROM file_status_monitor WHERE ttl <= now() - INTERVAL 1 MINUTE AND "
    "TIMESTAMPDIFF(minute, now(), ttl) < 0 ORDER by ttl ASC, fileid ASC LIMIT 50";
constexpr std::string_view kMSSQLDueFiles =
    "SELECT fileid, ttl FROM file_status_monitor WHERE ttl < DATEADD(minute, DATEDIFF(minute, "
    "0, GETDATE()), 0) ORDER by ttl ASC, fileid ASC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY";
constexpr std::string_view kMySQLDueFilesAfter =
    "SELECT fileid, ttl FROM file_status_monitor WHERE ttl <= now() - INTERVAL 1 MINUTE AND "
    "TIMESTAMPDIFF(minute, now(), ttl) < 0 AND (ttl > ? OR (ttl = ? AND fileid > ?)) ORDER by "
    "ttl ASC, fileid ASC LIMIT 50";
constexpr std::string_view kMSSQLDueFilesAfter =
    "SELECT fileid, ttl FROM file_status_monitor WHERE ttl < DATEADD(minute, DATEDIFF(minute, "
    "0, GETDATE()), 0) AND (ttl > CAST(? AS DATETIME) OR (ttl = CAST(? AS DATETIME) AND fileid "
    "> CAST(? AS VARCHAR(36)))) ORDER by ttl ASC, fileid ASC OFFSET 0 ROWS FETCH NEXT 50 ROWS "
    "ONLY";
// The rows of one page, as the statements above limit it.
constexpr std::size_t kDuePage = 50;
// One file by the same test as the page read above.
constexpr std::string_view kMySQLFileDue =
    "SELECT fileid FROM file_status_monitor WHERE fileid = ? AND ttl <= now() - INTERVAL 1 MINUTE "
    "AND TIMESTAMPDIFF(minute, now(), ttl) < 0";
constexpr std::string_view kMSSQLFileDue =
    "SELECT fileid FROM file_status_monitor WHERE fileid = ? AND ttl < DATEADD(minute, "
    "DATEDIFF(minute, 0, GETDATE()), 0)";
constexpr std::string_view kMySQLDeleteWatches =
    "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
    "core_metadata_journal WHERE isfile = '1' AND source = ?) LIMIT ?";
constexpr std::string_view kMSSQLDeleteWatches =
    "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid "
    "FROM core_metadata_journal WHERE isfile = '1' AND source = ?)";
constexpr std::string_view kMySQLSourceInUse =
    "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1";
constexpr std::string_view kMSSQLSourceInUse =
    "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?";
constexpr std::string_view kHashLookup =
    "SELECT core_object_journal.hash FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid "
    "= ?";
constexpr std::string_view kFileChunksInOrder =
    "SELECT core_file_journal.chunkid, core_file_journal.chunkoffset FROM core_file_journal "
    "WHERE core_file_journal.fileid = ? ORDER BY core_file_journal.chunkoffset ASC";
constexpr std::string_view kParentOf =
    "select parentid, name from core_metadata_journal where fileid = ?";
constexpr std::string_view kUnwatch = "DELETE FROM file_status_monitor where fileid = ?";
constexpr std::string_view kCountTarget =
    "SELECT COUNT(target) FROM core_object_journal where target = ? ";
constexpr std::string_view kRoot = "root";
constexpr std::string_view kUnknownDBError = "Unknown error accessing DB";

qlog::LogFields Log(std::string_view module, std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{module, op, std::move(err)};
}

}  // namespace

FileStatusSQL FileStatusStatements(DatastoreType type) {
  const bool ms = type == kMSSQL;
  return {std::string(ms ? kMSSQLDueFiles : kMySQLDueFiles),
          std::string(ms ? kMSSQLDueFilesAfter : kMySQLDueFilesAfter),
          std::string(ms ? kMSSQLFileDue : kMySQLFileDue),
          std::string(ms ? kMSSQLDeleteWatches : kMySQLDeleteWatches),
          std::string(ms ? kMSSQLSourceInUse : kMySQLSourceInUse)};
}

wyrerr::Result<std::vector<qalmsg::FileT>> GetAllFilesForStatusCheck(const SqlDB& db,
                                                                     const qalmsg::FileT* after) {
  constexpr std::string_view kFailed = "Error occurred while querying for files for status check";
  Log(qlog::kModPolicy, qlog::kOpModify).Debugf("Getting all files for status check");
  auto rows = [&] {
    if (after == nullptr) return DueFilesStmt(db, false).Query();
    const sqlclient::DateTime ttl = internal::ToDBTime(after->Ttl);
    return DueFilesStmt(db, true).Query(ttl, ttl, after->FileId);
  }();
  if (!rows.ok()) {
    Log(qlog::kModPolicy, qlog::kOpRead, rows.err())
        .Debugf("%s: Error occurred while querying for files for status check",
                "GetAllFilesForStatusCheck");
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kFailed), rows.err());
  }
  std::vector<qalmsg::FileT> out;
  out.reserve(kDuePage);
  while (rows->Next()) {
    std::string id;
    std::optional<sqlclient::DateTime> ttl;
    NullTime t;
    if (rows->Scan(&id, &ttl) || t.Scan(ttl) || !t.Valid) continue;
    out.push_back({std::move(id), t.LocalOrZero()});
  }
  // A failed fetch also ends Next(): a short page would pass for the last.
  if (wyrerr::Err err = rows->Err()) {
    Log(qlog::kModPolicy, qlog::kOpRead, err)
        .Debugf("%s: Error occurred while querying for files for status check",
                "GetAllFilesForStatusCheck");
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kFailed), err);
  }
  return out;
}

wyrerr::Result<bool> IsFileDueForStatusCheck(const SqlDB& db, std::string_view fileID) {
  std::string id;
  wyrerr::Err err = db.db().QueryRow(db.Pick(kMySQLFileDue, kMSSQLFileDue), fileID).Scan(&id);
  if (!err) return true;
  if (sqlclient::IsNoRows(err)) return false;
  Log(qlog::kModPolicy, qlog::kOpRead, err)
      .Errorf("Error occurred while checking the watch row of file %s, %v", fileID, err);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kUnknownDBError), err);
}

wyrerr::Result<std::vector<qalmsg::ChunkInfo>> GetChunkInfoForFile(const SqlDB& db,
                                                                   std::string_view fileID) {
  auto fail = [](std::string msg, const wyrerr::Err& cause) {
    auto e = wyrerr::New(wyrerr::ErrDBAccessFailed, std::move(msg), cause);
    Log(qlog::kModPolicy, qlog::kOpRead, e).Errorf("%s", e->Message());
    return e;
  };
  auto lookup = db.db().Prepare(std::string(kHashLookup));
  if (!lookup.ok()) {
    return fail(vfmt::Sprintf("Creating a prepared statement failed, %v", lookup.err()),
                lookup.err());
  }
  struct Closer {
    sqlclient::Stmt& st;
    ~Closer() { st.Close(); }
  } closer{*lookup};

  auto rows = db.db().Query(kFileChunksInOrder, fileID);
  if (!rows.ok()) {
    return fail(
        vfmt::Sprintf("Failed to query the Chunk and Offset information for file with ID: ,%s %v",
                      fileID, rows.err()),
        rows.err());
  }
  std::vector<qalmsg::ChunkInfo> out;
  while (rows->Next()) {
    qalmsg::ChunkInfo c;
    if (auto err = rows->Scan(&c.ChunkID, &c.Offset)) {
      return fail(vfmt::Sprintf("chunk info retrieval error %v", err), err);
    }
    if (auto err = lookup->QueryRow(c.ChunkID).Scan(&c.Hash)) {
      return fail(vfmt::Sprintf("chunk Hash info retrieval error %v", err), err);
    }
    out.push_back(std::move(c));
  }
  if (auto err = rows->Err()) return fail(vfmt::Sprintf("chunk info retrieval error %v", err), err);
  return out;
}

wyrerr::Result<std::vector<qalmsg::FileChunkInfo>> RetrievefromFileJournal(
    const SqlDB& db, std::string_view fileID) {
  const qlog::LogFields log{qlog::kModData, qlog::kOpInit, nullptr};
  auto rows = FileJournalChunksStmt(db).Query(fileID);
  if (!rows.ok()) {
    log.Errorf("Retrieving chunkids from file journal for fileid: %s resulted in error, %v\n",
               fileID, rows.err());
    return rows.err();
  }
  std::vector<qalmsg::FileChunkInfo> out;
  while (rows->Next()) {
    qalmsg::FileChunkInfo c;
    if (auto err = rows->Scan(&c.ChunkID, &c.Offset)) {
      log.Errorf("Scanning chunkids from file journal for fileid: %s resulted in error, %v\n",
                 fileID, err);
      return err;
    }
    out.push_back(std::move(c));
  }
  if (auto err = rows->Err()) {
    log.Errorf(
        "Scanning chunkids from file journal for fileid: %s resulted in error, %v during final "
        "step\n",
        fileID, err);
    return err;
  }
  return out;
}

wyrerr::Err RetrievefromMetadataJournal(const SqlDB& db, qalmsg::MetadataInfo& info) {
  const qlog::LogFields log{qlog::kModData, qlog::kOpRead, nullptr};
  std::int32_t isfile = 0;
  std::string metadata;
  wyrerr::Err cause = MetadataSelectStmt(db)
                          .QueryRow(info.FileID)
                          .Scan(&info.Source, &info.ParentID, &info.Name, &isfile, &metadata);
  if (!cause) {
    info.Isfile = isfile == 1;
    std::optional<std::map<std::string, jsoncodec::Value>> m;  // JSON null: none
    if (auto derr = jsoncodec::Decode(metadata, m)) {
      auto u = wyrerr::New(wyrerr::ErrUnmarshallingFailed,
                           vfmt::Sprintf("json unmarshalling error, %v", derr), derr);
      qlog::LogFields{qlog::kModData, qlog::kOpRead, u}.Debugf("%s", u->Message());
      cause = u;
    } else {
      info.Metadata = std::move(m);
    }
  }
  if (!cause) return nullptr;
  auto e = wyrerr::New(wyrerr::ErrDBAccessFailed,
                       vfmt::Sprintf("Metadata journal retrieval error, %v", cause), cause);
  qlog::LogFields{qlog::kModData, qlog::kOpRead, e}.Debugf("%s", e->Message());
  return e;
}

wyrerr::Result<FileInfo> GetFileInfo(const SqlDB& db, std::string_view fileID) {
  auto fail = [&](const wyrerr::Err& cause) {
    Log(qlog::kModMData, qlog::kOpRead, cause)
        .Warnf("Failed to get the parent information for File, ID: %s", fileID);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kUnknownDBError), cause);
  };
  FileInfo info;
  std::string parent;
  if (auto err = db.db().QueryRow(kParentOf, fileID).Scan(&parent, &info.FileName))
    return fail(err);
  info.TopName = info.FileName;
  info.Path.emplace_back();
  // Parent links that loop would never reach "root".
  for (int depth = 0; parent != kRoot; ++depth) {
    if (depth == kMaxFileDepth) {
      return fail(wyrerr::Plain(vfmt::Sprintf("no root entry within %d levels", kMaxFileDepth)));
    }
    std::string grandparent, name;
    if (auto err = db.db().QueryRow(kParentOf, parent).Scan(&grandparent, &name)) return fail(err);
    if (grandparent != kRoot) info.Path.push_back(name);
    info.TopName = std::move(name);
    parent = std::move(grandparent);
  }
  std::reverse(info.Path.begin(), info.Path.end());
  return info;
}

wyrerr::Err UnWatchFileForModify(const SqlDB& db, std::string_view fileID) {
  auto r = db.db().Exec(kUnwatch, fileID);
  if (!r.ok()) {
    Log(qlog::kModMData, qlog::kOpDelete, r.err())
        .Errorf("Failed to delete entry from file monitor, FILE ID: %s, %v", fileID, r.err());
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Failed to delete entry from file monitor",
                       r.err());
  }
  return nullptr;
}

wyrerr::Err DeletefromFileStatusMonitor(const SqlDB& db, std::int64_t batch,
                                        qalmsg::TierIDT tierID) {
  const std::string_view sql = db.Pick(kMySQLDeleteWatches, kMSSQLDeleteWatches);
  for (;;) {
    auto r = db.IsMSSQL() ? db.db().Exec(sql, batch, tierID) : db.db().Exec(sql, tierID, batch);
    if (!r.ok()) return r.err();
    Log(qlog::kModPolicy, qlog::kModUpload)
        .Infof("Deleted %d rows in core_metadata_journal for TierID %v", r->rows_affected, tierID);
    if (r->rows_affected == 0) return nullptr;
  }
}

wyrerr::Result<bool> IsSourceInUse(const SqlDB& db, qalmsg::TierIDT tierID) {
  std::uint32_t source = 0;
  auto err = db.db().QueryRow(db.Pick(kMySQLSourceInUse, kMSSQLSourceInUse), tierID).Scan(&source);
  if (!err) return true;
  if (sqlclient::IsNoRows(err)) return false;
  Log(qlog::kModPolicy, qlog::kModUpload, err)
      .Warnf("Unknown error occurred while querying source in metadatatable, ID: %d", tierID);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kUnknownDBError), err);
}

wyrerr::Result<bool> IsCloudAccountInUseByData(const SqlDB& db, qalmsg::CloudAccountIDT accountID) {
  std::int64_t n = 0;
  if (auto err = db.db().QueryRow(kCountTarget, accountID).Scan(&n)) {
    Log(qlog::kModData, qlog::kOpRead, err)
        .Warnf("Unknown error occurred while querying target in object table, ID: %d", accountID);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kUnknownDBError), err);
  }
  return n != 0;
}

}  // namespace wyrsql
