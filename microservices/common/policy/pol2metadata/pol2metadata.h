#pragma once
// The policy service's requests to the metadata service: removal of a
// deleted tier's metadata and of a modified file's, and the
// database-connection request. Plain HTTP to a fixed host, a client of its
// own; no Authorization, no Content-Type and no other extra header.

#include <cstdint>
#include <string>
#include <string_view>

#include "microservices/common/qalmsg/ids.h"
#include "shared/httpclient/httpclient.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace pol2metadata {

// The metadata service's host in every deployment, and its port.
inline constexpr std::string_view kMetadataServiceHost = "wyrmetadataservice";
inline constexpr int kMetadataServicePort = 6000;

inline constexpr std::string_view kForceDeletePath = "/api/v1/metadata/forcedelete";
inline constexpr std::string_view kDeletePath = "/api/v1/metadata/delete";
inline constexpr std::string_view kInitDBPath = "/api/v1/metadata/initdb";

struct ForceDeleteObjectsInput {
  qalmsg::TierIDT TierId = 0;
  WYR_RECORD(ForceDeleteObjectsInput, WYR_KEY(TierId, "tierid"));
};

struct DeleteMetaDataInput {
  std::string FileID;
  std::uint64_t RunID = 0;
  bool UndoTx = false;
  bool AdminRecall = false;
  WYR_RECORD(DeleteMetaDataInput, WYR_KEY(FileID, "fileid"), WYR_KEY(RunID, "runid"),
             WYR_KEY(UndoTx, "undotx"), WYR_KEY(AdminRecall, "adminrecall"));
};

// Both deletions succeed on 200 only; any other status is the metadata
// service's failure, its status named in the peer text.
wyrerr::Err DeleteMetaDataForceTierDeletion(qalmsg::TierIDT tierID);
wyrerr::Err DeleteMetaDataForModifiedFiles(std::string_view fileID);

// Asks the metadata service to open its database connection again. Fails
// on a status from 300 to 599.
wyrerr::Err InitDBConnectionInMetadata();

// "http://" + the metadata service's host and port, or the test's base.
std::string BaseURL();

// Tests: send to `base` through a client with these options; ResetForTest
// goes back to the built-in host.
void SetForTest(std::string base, httpclient::ClientOptions options = {});
void ResetForTest();

}  // namespace pol2metadata
