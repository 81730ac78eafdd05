#pragma once
// The shared file journals: core_object_journal, core_chunk_journal,
// core_file_journal, core_metadata_journal and file_status_monitor. Sibling
// services write them; this service creates and migrates them at start,
// reads them and deletes rows of file_status_monitor only (filestatus.h).
// Start and stop steps are declared in journals.h.

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// SQL Server only: adds the missing indexes; on MySQL/MariaDB the indexes
// come with CREATE TABLE and these do nothing.
wyrerr::Err manageObjectIndexes(const SqlDB& db);
wyrerr::Err manageFileIndexes(const SqlDB& db);

// The handle's prepared statements that the file-status reads run:
// chunkid, chunkoffset of a file; source, parentid, name, isfile, metadata.
const sqlclient::Stmt& FileJournalChunksStmt(const SqlDB& db);
const sqlclient::Stmt& MetadataSelectStmt(const SqlDB& db);
// The due watch rows' first page, or (`after`) the page after a (ttl, fileid).
const sqlclient::Stmt& DueFilesStmt(const SqlDB& db, bool after);

// The start steps' statements in one dialect.
struct FileJournalsSchemaSQL {
  std::string createObject;
  std::string alterUsecount;               // MySQL/MariaDB only, else empty
  std::vector<std::string> objectIndexes;  // SQL Server only
  std::string selectObject;
  std::string createChunk;
  std::string selectChunkObject;
  std::string selectChunkObjectUTC;
  std::string createFile;
  std::string findCascadeKey;  // one name, in this database only
  std::string dropKey;         // a format: the quoted key name goes in
  std::string addPlainKey;
  std::string renameOffset;
  std::vector<std::string> fileIndexes;  // SQL Server only
  std::string createMonitor;
  std::string indexMonitor;  // the due-file read's index, added when missing
  std::string selectFileChunks;
  std::string selectFileTime;
  std::string createMetadata;
  std::string addYBRProcessed;
  std::string insertMetadata;
  std::string selectMetadata;
  std::string updateMetadata;
  std::string selectMetadataName;
};
FileJournalsSchemaSQL FileJournalsSchema(DatastoreType type);

// A constraint name as an identifier of the dialect: `name` or [name].
std::string QuoteIdentifier(DatastoreType type, std::string_view name);

}  // namespace wyrsql
