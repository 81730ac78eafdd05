#pragma once
// File-status reads and clean-up on the shared file journals: the watched
// files that fell due, a file's chunks, metadata and path, the removal of
// watch rows, and whether a tier or a cloud account still holds data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/files.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// Due files are read this many at a time.
inline constexpr int kFileStatusPageSize = 50;
// Longest parent chain GetFileInfo follows before it gives up.
inline constexpr int kMaxFileDepth = 1024;

// Where a file sits: the top entry's name (its parent is "root"), the
// file's own name, and the folders from below the top entry down to the
// file's folder followed by one empty text.
struct FileInfo {
  std::string TopName;
  std::string FileName;
  std::vector<std::string> Path;
};

// At most one page of the due watch rows in (ttl, fileid) order: from the
// first when `after` is null, else those after `after`, the last row of the
// page before.
wyrerr::Result<std::vector<qalmsg::FileT>> GetAllFilesForStatusCheck(const SqlDB& db,
                                                                     const qalmsg::FileT* after);
// Whether the file has a watch row that the due-file read would give (the
// same minute test); no row, or one not yet due, is false.
wyrerr::Result<bool> IsFileDueForStatusCheck(const SqlDB& db, std::string_view fileID);
// The file's chunks in offset order, each with its object's hash.
wyrerr::Result<std::vector<qalmsg::ChunkInfo>> GetChunkInfoForFile(const SqlDB& db,
                                                                   std::string_view fileID);
// The file's chunks in the database's order; the driver's error as it came.
wyrerr::Result<std::vector<qalmsg::FileChunkInfo>> RetrievefromFileJournal(const SqlDB& db,
                                                                           std::string_view fileID);
// Fills the entry named by info.FileID; a missing entry is a failure.
wyrerr::Err RetrievefromMetadataJournal(const SqlDB& db, qalmsg::MetadataInfo& info);
wyrerr::Result<FileInfo> GetFileInfo(const SqlDB& db, std::string_view fileID);
// Deleting no row is success.
wyrerr::Err UnWatchFileForModify(const SqlDB& db, std::string_view fileID);
// Removes the tier's file watch rows, at most `batch` per deletion, until a
// deletion removes none; the driver's error as it came.
wyrerr::Err DeletefromFileStatusMonitor(const SqlDB& db, std::int64_t batch,
                                        qalmsg::TierIDT tierID);
// Whether the tier still has file entries in the metadata journal.
wyrerr::Result<bool> IsSourceInUse(const SqlDB& db, qalmsg::TierIDT tierID);
// Whether any object is stored through the cloud account.
wyrerr::Result<bool> IsCloudAccountInUseByData(const SqlDB& db, qalmsg::CloudAccountIDT accountID);

// The statements that differ by dialect.
struct FileStatusSQL {
  std::string dueFiles;       // the first page
  std::string dueFilesAfter;  // the next page (ttl, ttl, fileid)
  std::string fileDue;        // (fileid)
  std::string deleteWatches;  // SQL Server (batch, tier), MySQL/MariaDB (tier, batch)
  std::string sourceInUse;
};
FileStatusSQL FileStatusStatements(DatastoreType type);

}  // namespace wyrsql
