#pragma once
// What the file-status reads fill from the shared file journals: a watched
// file that fell due, a file or folder entry with its metadata, and the
// chunks of a file as agents and the data service receive them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/jsoncodec/value.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace qalmsg {

// A row of file_status_monitor; Ttl in the local zone.
struct FileT {
  std::string FileId;
  wyrtime::Time Ttl;
  WYR_RECORD(FileT, WYR_FIELD(FileId), WYR_FIELD(Ttl));
};

// An entry of core_metadata_journal. The caller sets FileID; the read
// fills the rest.
struct MetadataInfo {
  std::string FileID;
  std::uint32_t Source = 0;  // the tier
  std::string ParentID;      // "root" at the top
  std::string Name;
  bool Isfile = false;
  // Absent when the journal's text is JSON null: sent on as null, not {}.
  std::optional<std::map<std::string, jsoncodec::Value>> Metadata;
  WYR_RECORD(MetadataInfo, WYR_KEY(FileID, "fileid"), WYR_KEY(Source, "source,omitempty"),
             WYR_KEY(ParentID, "parentid"), WYR_KEY(Name, "name"), WYR_KEY(Isfile, "isfile"),
             WYR_KEY(Metadata, "metadata"));
};

// A chunk of a file with its object's hash, as agents receive it.
struct ChunkInfo {
  std::string ChunkID;
  std::int64_t Offset = 0;
  std::string Hash;
  WYR_RECORD(ChunkInfo, WYR_KEY(ChunkID, "chunkid"), WYR_KEY(Offset, "offset"),
             WYR_KEY(Hash, "hash"));
};

// A chunk of a file, as the data service's chunk deletion receives it.
struct FileChunkInfo {
  std::string ChunkID;
  std::int64_t Offset = 0;
  WYR_RECORD(FileChunkInfo, WYR_KEY(ChunkID, "chunkid"), WYR_KEY(Offset, "offset"));
};

// One chunk to delete, by its id.
struct Chunk {
  std::string ChunkID;
  WYR_RECORD(Chunk, WYR_KEY(ChunkID, "chunkid"));
};

// The data service's chunk deletion. A file without chunks sends
// "Chunks":null: the list is built by appending.
struct DeleteChunkObjectsInput {
  std::optional<std::vector<Chunk>> Chunks;
  std::uint64_t RunID = 0;
  WYR_RECORD(DeleteChunkObjectsInput, WYR_KEY(Chunks, "Chunks"), WYR_KEY(RunID, "runid"));
};

}  // namespace qalmsg
