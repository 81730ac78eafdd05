#pragma once
// The policy service's requests to the data service: cloud-account and
// bucket-name validation, the database-connection request and the deletion
// of a modified file's chunks. Plain HTTP to a fixed host, one client for
// the process; no Authorization and no Content-Type header.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/qalmsg/files.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/httpclient/httpclient.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace pol2data {

// The data service's host in every deployment, and its port.
inline constexpr std::string_view kDataServiceHost = "wyrdataservice";
inline constexpr int kDataServicePort = 5000;

inline constexpr std::string_view kValidateCloudAccountPath = "/api/v1/data/cloudaccounts/validate";
inline constexpr std::string_view kValidateResrcNamePath =
    "/api/v2/data/cloudaccounts/validate_cloudstorage_resrc_name";
inline constexpr std::string_view kInitDBPath = "/api/v1/data/initdb";
inline constexpr std::string_view kDeleteChunkPath = "/api/v1/data/delete_chunk";

// The header that carries a validation request: "WYR-Arg" in its canonical
// form.
inline constexpr std::string_view kArgHeader = "Wyr-Arg";

struct ValidateCloudAccountRequestT {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  std::string SecKeyID;
  std::string SecKey;              // plain text; empty for "GCS"
  std::string ServiceAccountInfo;  // plain text; "GCS" only
  std::string ProjectID;           // "GCS" only
  WYR_RECORD(ValidateCloudAccountRequestT, WYR_KEY(Name, "name"), WYR_KEY(Type, "type"),
             WYR_KEY(URI, "uri"), WYR_KEY(Region, "region"),
             WYR_KEY(StorageAccountName, "storageAccountName"), WYR_KEY(SecKeyID, "secKeyId"),
             WYR_KEY(SecKey, "secKey"), WYR_KEY(ServiceAccountInfo, "serviceAccountInfo"),
             WYR_KEY(ProjectID, "projectId"));
};

struct ValidateCloudStorageResrcNameRequestT {
  std::string ClAcName;
  std::string ClAcType;
  qalmsg::CloudAccountIDT ClAcID = 0;
  std::string CloudStorageResrcName;
  std::string Region;
  WYR_RECORD(ValidateCloudStorageResrcNameRequestT, WYR_KEY(ClAcName, "cloudAccountName"),
             WYR_KEY(ClAcType, "cloudAccountType"), WYR_KEY(ClAcID, "cloudAccountId"),
             WYR_KEY(CloudStorageResrcName, "cloudStorageResrcName"), WYR_KEY(Region, "region"));
};

// POSTs `payload` to `url`: as the body when `inBody`, else in the Wyr-Arg
// header of a request without body. Any status of 300 or more is the data
// service's failure: a peer error with its status and body. `op` is the
// log's operation word, `name` names the request in the failure texts.
wyrerr::Err PostToDataService(std::string_view op, const std::string& url, std::string_view name,
                              std::string_view payload, bool inBody);

// The secrets come in stored form and are opened with the master key; only
// a "GCS" account sends its service-account text (and no secret key).
wyrerr::Err ValidateCloudAccount(std::string_view name, std::string_view type, std::string_view uri,
                                 std::string_view region, std::string_view storageAccountName,
                                 std::string_view secKeyID, std::string_view secKey,
                                 std::string_view serviceAccountInfo, std::string_view projectID);

wyrerr::Err ValidateCloudStorageResrcName(std::string_view clAcName, std::string_view clAcType,
                                          qalmsg::CloudAccountIDT clAcID,
                                          std::string_view bucketName, std::string_view region);

// Asks the data service to open its database connection again. Fails on a
// status from 300 to 599.
wyrerr::Err InitDBConnectionInData();

// Deletes the chunks (their ids only) of file `fileID` from the cloud.
wyrerr::Err DeleteChunks(std::string_view fileID, const std::vector<qalmsg::FileChunkInfo>& chunks);

// "http://" + the data service's host and port, or the test's base.
std::string BaseURL();

// Tests: send to `base` ("http://127.0.0.1:port") through a client with
// these options; ResetForTest goes back to the built-in host.
void SetForTest(std::string base, httpclient::ClientOptions options = {});
void ResetForTest();

}  // namespace pol2data
