#pragma once
// Asking the agent of a file's tier whether the file changed on the file
// server. Version 1 waits for the answer; version 2 only hands the question
// over and the agent posts its answer later. Both close their connection
// after the reply and succeed on status 200 only.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/files.h"
#include "shared/jsoncodec/value.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace qor2agent {

// Every key is written: an absent list or table as null, an empty one as []
// or {}.
struct FileStatusRequestT {
  std::string FileId;
  std::optional<std::vector<std::string>> FilePath;
  std::string VolumeName;
  std::string Name;
  // Keys in byte order, at every level.
  std::optional<std::map<std::string, jsoncodec::Value>> Metadata;
  std::optional<std::vector<qalmsg::ChunkInfo>> ChunkInfos;
  WYR_RECORD(FileStatusRequestT, WYR_KEY(FileId, "fileid"), WYR_KEY(FilePath, "path"),
             WYR_KEY(VolumeName, "volname"), WYR_KEY(Name, "name"), WYR_KEY(Metadata, "metadata"),
             WYR_KEY(ChunkInfos, "chunkinfos"));
};

struct FileStatusResponseT {
  bool Modified = false;
  WYR_RECORD(FileStatusResponseT, WYR_KEY(Modified, "modified"));
};

// The agent is the one of the tier `info.Source` names; of `info` only
// Source and Metadata are used. The flag is false on every failure.
wyrerr::Result<bool> GetFileStatus(std::string_view fileId, std::string_view volName,
                                   std::string_view name,
                                   const std::optional<std::vector<std::string>>& path,
                                   const qalmsg::MetadataInfo& info,
                                   const std::optional<std::vector<qalmsg::ChunkInfo>>& chunks,
                                   const wyrsql::SqlDB& db = wyrsql::Instance());

struct FileStatusV2Result {
  // 0 after a 200 and after every failure before an answer; the agent's
  // status when it answered anything else (404: ask version 1).
  int status = 0;
  wyrerr::Err err;
};
// The same question by version 2; a 200 body is never read.
FileStatusV2Result GetFileStatusV2(std::string_view fileId, std::string_view volName,
                                   std::string_view name,
                                   const std::optional<std::vector<std::string>>& path,
                                   const qalmsg::MetadataInfo& info,
                                   const std::optional<std::vector<qalmsg::ChunkInfo>>& chunks,
                                   const wyrsql::SqlDB& db = wyrsql::Instance());

}  // namespace qor2agent
