#pragma once
// The cloud-accounts journal's row, a new account and a change of one.
// Secrets (SecKey, ServiceAccountInfo) are carried in their stored,
// encrypted form: arbitrary bytes held in a text.

#include <string>

#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrrec/wyrrec.h"

namespace qalmsg {

struct DbCloudAccount {
  CloudAccountIDT ID = 0;
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  std::string SecKeyID;
  std::string SecKey;
  std::string ServiceAccountInfo;
  std::string ProjectID;
  WYR_RECORD(DbCloudAccount, WYR_FIELD(ID), WYR_FIELD(Name), WYR_FIELD(Type), WYR_FIELD(URI),
             WYR_FIELD(Region), WYR_FIELD(StorageAccountName), WYR_FIELD(SecKeyID),
             WYR_FIELD(SecKey), WYR_FIELD(ServiceAccountInfo), WYR_FIELD(ProjectID));
};

// An account to store; it has no id yet.
struct NewCloudAccountT {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  std::string SecKeyID;
  std::string SecKey;
  std::string ServiceAccountInfo;
  std::string ProjectID;
  WYR_RECORD(NewCloudAccountT, WYR_FIELD(Name), WYR_FIELD(Type), WYR_FIELD(URI), WYR_FIELD(Region),
             WYR_FIELD(StorageAccountName), WYR_FIELD(SecKeyID), WYR_FIELD(SecKey),
             WYR_FIELD(ServiceAccountInfo), WYR_FIELD(ProjectID));
};

// A change of one account: only flagged fields are written. The project id
// is never written; its pair exists for the callers' checks.
struct CloudAccountModifyRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool TypeChangeRequired = false;
  std::string Type;
  bool URIChangeRequired = false;
  std::string URI;
  bool RegionChangeRequired = false;
  std::string Region;
  bool SecKeyIDChangeRequired = false;
  std::string SecKeyID;
  bool SecKeyChangeRequired = false;
  std::string SecKey;
  bool ServiceAccountInfoChangeRequired = false;
  std::string ServiceAccountInfo;
  bool ProjectIDChangeRequired = false;
  std::string ProjectID;
  WYR_RECORD(CloudAccountModifyRequestT, WYR_FIELD(NameChangeRequired), WYR_FIELD(Name),
             WYR_FIELD(TypeChangeRequired), WYR_FIELD(Type), WYR_FIELD(URIChangeRequired),
             WYR_FIELD(URI), WYR_FIELD(RegionChangeRequired), WYR_FIELD(Region),
             WYR_FIELD(SecKeyIDChangeRequired), WYR_FIELD(SecKeyID),
             WYR_FIELD(SecKeyChangeRequired), WYR_FIELD(SecKey),
             WYR_FIELD(ServiceAccountInfoChangeRequired), WYR_FIELD(ServiceAccountInfo),
             WYR_FIELD(ProjectIDChangeRequired), WYR_FIELD(ProjectID));
};

// The "CloudAccounts" notice: an account added or changed, or newly used
// by a tier (TierID 0: the account alone).
struct AddModifyCloudAccountRequest {
  bool IsAdd = false;
  CloudAccountIDT ClAcID = 0;
  TierIDT TierID = 0;
  WYR_RECORD(AddModifyCloudAccountRequest, WYR_KEY(IsAdd, "isAdd"),
             WYR_KEY(ClAcID, "cloudAccountId"), WYR_KEY(TierID, "tierId"));
};

}  // namespace qalmsg
