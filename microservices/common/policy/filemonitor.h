#pragma once
// The file-status monitor ("move on modify"). Files tiered to the cloud
// have a watch row in file_status_monitor; once a row's watch time has
// passed, the monitor asks the file's agent whether the file changed on
// the file server. A changed file loses its metadata at the metadata
// service and its chunks at the data service, then its row; an unchanged
// file loses only its row. Version 2 of the question is answered later on
// the REST route update_ttl_info, whose handler calls UpdateTTLInfotoDB.

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "shared/jsoncodec/value.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace policy {

// An error slot that the agent always sends as null: any other value makes
// the whole answer undecodable. Written as null; printed as "<nil>".
struct NullOnlyError {
  std::string String() const { return "<nil>"; }
  bool operator==(const NullOnlyError&) const = default;
};
void WyrJsonWrite(std::string& out, const NullOnlyError& v);
wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, NullOnlyError& v);

// The agent's later answer to a version 2 question. Only FileId, FileInUse
// and Modified are acted on.
struct FileStatusResponseV2T {
  std::string FileId;
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  NullOnlyError Err;
  bool FileInUse = false;
  bool Modified = false;
  WYR_RECORD(FileStatusResponseV2T, WYR_KEY(FileId, "fileid"), WYR_KEY(FilePath, "path"),
             WYR_KEY(VolumeName, "volname"), WYR_KEY(Name, "name"), WYR_KEY(Err, "error"),
             WYR_KEY(FileInUse, "fileinuse"), WYR_KEY(Modified, "modified"));
};

// Applies an agent's verdict on a file: when modified, its metadata and
// then its chunks are removed at the peers; then its watch row goes. Acts
// only on a file whose watch row has expired: for any other (a late or
// repeated answer, a file nobody asked about) it logs a warning and does
// nothing. Any failure leaves the row, so a later pass asks again.
wyrerr::Err UpdateTTLInfotoDB(const Engine& e, std::string_view fileID, bool modified);

}  // namespace policy
