// The cloud-account handlers. The engine seals secrets, validates and
// stores; these place the credential fields by the account type and keep
// every secret out of answers and log lines.

#include <optional>
#include <string>

#include "microservices/common/policy/cloudaccounts.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/cloudaccounts.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

namespace {

// Types are compared exactly, case included: "azure" is not kAzure and is handled like any other
// type.
constexpr char kAzure[] = "Azure";
constexpr char kGCS[] = "GCS";

// A key missing from the body leaves its member empty, and an empty type is accepted: it takes the
// branch for other types in PostCloudAccounts.
struct AddCloudAccountRequest {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  // For an Azure account this holds the secret itself, not an identifier, so it must be treated as
  // a secret until it has been placed.
  std::string SecKeyID;
  std::string SecKey;
  std::string ServiceAccountInfo;
  std::string ProjectID;
  WYR_RECORD(AddCloudAccountRequest, WYR_KEY(Name, "name"), WYR_KEY(Type, "type"),
             WYR_KEY(URI, "uri"), WYR_KEY(Region, "region"),
             WYR_KEY(StorageAccountName, "storageAccountName"), WYR_KEY(SecKeyID, "secKeyId"),
             WYR_KEY(SecKey, "secKey"), WYR_KEY(ServiceAccountInfo, "serviceAccountInfo"),
             WYR_KEY(ProjectID, "projectId"));
};

// The id is answered as a decimal string, the same form the other requests expect it in.
struct AddCloudAccountResponse {
  std::string CloudAccountID;
  WYR_RECORD(AddCloudAccountResponse, WYR_KEY(CloudAccountID, "id"));
};

// Optional members tell an absent key from an empty one: no "name" leaves the name alone, while
// "name":"" asks for an empty name and is left to the engine to judge. A "uri" or "region" in the
// body has no member here and changes nothing.
struct ModifyCloudAccountRequestT {
  std::string CloudAccountID;
  std::optional<std::string> Name;
  // Read only to decide where SecKeyID goes. It is not copied into the change, so the stored type
  // stays as it is.
  std::optional<std::string> Type;
  std::optional<std::string> SecKeyID;
  std::optional<std::string> SecKey;
  std::optional<std::string> ServiceAccountInfo;
  WYR_RECORD(ModifyCloudAccountRequestT, WYR_KEY(CloudAccountID, "id"), WYR_KEY(Name, "name"),
             WYR_KEY(Type, "type"), WYR_KEY(SecKeyID, "secKeyId"), WYR_KEY(SecKey, "secKey"),
             WYR_KEY(ServiceAccountInfo, "serviceAccountInfo"));
};

// The body of a delete and of a details request.
struct CloudAccountIDRequest {
  std::string CloudAccountID;
  WYR_RECORD(CloudAccountIDRequest, WYR_KEY(CloudAccountID, "id"));
};

// Has no member for the secret key or the service-account text. This record is both answered and
// logged whole, so a member added here appears in both places.
struct GetCloudAccountsListResponse {
  std::string CloudAccountID;
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  // Can be shown because for Azure, where the request's secKeyId is a secret, it is stored as the
  // secret key and this stays empty.
  std::string SecKeyID;
  std::string ProjectID;
  WYR_RECORD(GetCloudAccountsListResponse, WYR_KEY(CloudAccountID, "id"), WYR_KEY(Name, "name"),
             WYR_KEY(Type, "type"), WYR_KEY(URI, "uri"), WYR_KEY(Region, "region"),
             WYR_KEY(StorageAccountName, "storageAccountName"), WYR_KEY(SecKeyID, "secKeyId"),
             WYR_KEY(ProjectID, "projectId"));
};

// Leaves out the id, which the caller already sent, and the project id, which only the list shows.
struct GetCloudAccountDetailsResponseT {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string StorageAccountName;
  std::string SecKeyID;
  WYR_RECORD(GetCloudAccountDetailsResponseT, WYR_KEY(Name, "name"), WYR_KEY(Type, "type"),
             WYR_KEY(URI, "uri"), WYR_KEY(Region, "region"),
             WYR_KEY(StorageAccountName, "storageAccountName"), WYR_KEY(SecKeyID, "secKeyId"));
};

// A body fit for a log line: a caller may send credentials anywhere.
std::string Loggable(std::string_view body) {
  // secKeyId is masked as well, because for an Azure account that key carries the secret.
  return internal::WithoutSecrets(body, {"secKey", "secKeyId", "serviceAccountInfo"});
}

using internal::Log;

// The failed read of a request that names an account: each line is its
// message, the decoding one with the body fit for a log line.
wyrerr::Err ReadFailed(const internal::BodyRead& in, std::string_view op, std::string_view read,
                       std::string_view decode,
                       qlog::SourceLocation site = qlog::SourceLocation::current()) {
  // The four texts are the answer for a failed read, the answer for a failed decoding, then the
  // log line for each. Only the last one gets the body. `site` is a default argument, evaluated at
  // the call, so the line is attributed to the handler and not to this helper.
  return in.Reported(Log(op),
                     {read, decode, read, vfmt::Sprintf("%s, data: %s", decode, Loggable(in.body))},
                     site);
}

// The account id a request names; a bad one is logged and coded `code` `msg`.
wyrerr::Result<qalmsg::CloudAccountIDT> AccountID(
    const std::string& text, std::string_view op, const wyrerr::ErrorCodeT& code,
    std::string_view msg, qlog::SourceLocation site = qlog::SourceLocation::current()) {
  // Text that is no number and numbers beyond the id range both fail here. "2147483647" still
  // converts, "2147483648" does not.
  auto id = policy::ConvertCloudAccountIDFromStr(text);
  if (id.ok()) return id;
  Log(op).Debugf(qlog::Fmt("Error converting cloud account id from string, id-string: %s", site),
                 text);
  // The converter's error is kept as the cause, while code and message come from the caller: a
  // change answers ErrInvalidInputFormat, a details request ErrInputError.
  return wyrerr::New(code, std::string(msg), id.err());
}

}  // namespace

void PostCloudAccounts(rest::ResponseWriter& w, rest::Request& r) {
  // Each failure path below sets f.err before returning, and only the successful end calls
  // f.Clear(). A new exit has to do one or the other.
  internal::PlainFrame f(r, "PostCloudAccounts");
  AddCloudAccountRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    constexpr std::string_view kRead = "Error reading input data for cloud account details";
    // Unlike ReadFailed, this puts no part of the body in the log line.
    f.err = in.Reported(Log(qlog::kOpCreate), {kRead, "Error decoding cloud account details", kRead,
                                               "Error decoding(JSON) cloud account details"});
    return;
  }
  // The four empty strings are the credential fields, filled below by type. The name is copied and
  // not moved because the log lines after the engine call still need it.
  qalmsg::NewCloudAccountT add{req.Name, req.Type, req.URI, req.Region, req.StorageAccountName,
                               "",       "",       "",      ""};
  if (req.Type == kAzure) {
    // With "secKeyId":"kid-1" and "secKey":"x", an Azure account gets "kid-1" as its secret key;
    // "x" is dropped and the key identifier stays empty.
    add.SecKey = std::move(req.SecKeyID);
  } else if (req.Type == kGCS) {
    // The request's secKeyId and secKey are ignored for this type.
    add.ServiceAccountInfo = std::move(req.ServiceAccountInfo);
    add.ProjectID = std::move(req.ProjectID);
  } else {
    // Also the branch for an empty or unknown type; serviceAccountInfo and projectId are dropped.
    add.SecKeyID = std::move(req.SecKeyID);
    add.SecKey = std::move(req.SecKey);
  }
  auto id = policy::AddNewCloudAccount(policy::Instance(), std::move(add));
  if (!id.ok()) {
    Log(qlog::kOpCreate)
        .Debugf("mgmt::CreateCloudAccount, Error adding new cloud account: %s", req.Name);
    // The engine's error is passed on unchanged, so its code reaches the caller.
    f.err = id.err();
    return;
  }
  Log(qlog::kOpCreate).Debugf("New cloud account added: %s, id: %d", req.Name, *id);
  // The content type is given explicitly here, unlike in the list and details answers, which take
  // the default of WriteJSON.
  if (wyrerr::Err err = internal::WriteJSON(w, AddCloudAccountResponse{std::to_string(*id)},
                                            "application/json; charset=UTF-8")) {
    Log(qlog::kOpCreate).Errorf("mgmt::CreateCloudAccount, JSON encoding error");
    f.err = wyrerr::New(wyrerr::ErrInternalError, "Error encoding cloud account details", err);
    return;
  }
  f.Clear();
}

void UpdateCloudAccount(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateCloudAccount");
  ModifyCloudAccountRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    constexpr std::string_view kRead =
        "Error reading input data for update cloud account details request";
    constexpr std::string_view kDecode = "Error decoding(JSON) update account details request";
    f.err = in.Reported(Log(qlog::kOpModify), {kRead, kDecode, kRead, kDecode});
    return;
  }
  // Each change is a pair of a flag and a value. Only pairs whose key is in the body get flagged;
  // the rest of the account is left alone.
  qalmsg::CloudAccountModifyRequestT mod;
  if (req.Name) {
    mod.NameChangeRequired = true;
    mod.Name = *req.Name;
  }
  if (req.SecKeyID) {
    // Only the request's type tells where the text goes; without one it
    // could land as a key identifier in the clear or replace a secret.
    if (!req.Type) {
      // The line says what is missing without quoting the value, which may be a secret. Returning
      // here comes before the engine call, so a new name in the same body is not applied either.
      Log(qlog::kOpModify).Debugf("Cloud account type is needed to place secKeyId");
      f.err = wyrerr::New(wyrerr::ErrInvalidInputFormat,
                          "Cloud account type is needed to place secKeyId");
      return;
    }
    // The request's type decides, not the stored one. An "AWS" account sent "type":"Azure" with a
    // secKeyId gets a new secret key and keeps its key identifier.
    if (*req.Type == kAzure) {
      mod.SecKeyChangeRequired = true;
      mod.SecKey = *req.SecKeyID;
    } else {
      mod.SecKeyIDChangeRequired = true;
      mod.SecKeyID = *req.SecKeyID;
    }
  }
  // Must come after the secKeyId step: when an Azure request carries both keys, the explicit
  // secKey overwrites the value placed from secKeyId.
  if (req.SecKey) {
    mod.SecKeyChangeRequired = true;
    mod.SecKey = *req.SecKey;
  }
  if (req.ServiceAccountInfo) {
    mod.ServiceAccountInfoChangeRequired = true;
    mod.ServiceAccountInfo = *req.ServiceAccountInfo;
  }
  // Converted after the credential fields are placed, so a body with a bad id and an untyped
  // secKeyId is answered for the missing type.
  auto id = AccountID(req.CloudAccountID, qlog::kOpModify, wyrerr::ErrInvalidInputFormat,
                      "Error converting cloud account id details");
  if (!id.ok()) {
    f.err = id.err();
    return;
  }
  if (wyrerr::Err err = policy::UpdateCloudAccount(policy::Instance(), *id, std::move(mod))) {
    Log(qlog::kOpModify).Debugf("Error updating cloud account details in WYR, ID: %d", *id);
    f.err = err;
    return;
  }
  internal::WriteNoBody(w);
  f.Clear();
}

void DeleteCloudAccount(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "DeleteCloudAccount");
  CloudAccountIDRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    f.err =
        ReadFailed(in, qlog::kOpDelete, "Error reading input data for delete cloud account request",
                   "Error decoding(JSON) delete account request");
    return;
  }
  // Logged on the successful path too, so the body is masked even though a delete needs nothing
  // but the id.
  Log(qlog::kOpDelete).Debugf("delete account request: %s", Loggable(in.body));
  // The id goes to the engine as text and is not converted here. A malformed id is therefore
  // answered with the engine's ErrUnknownClAccount, not with an input error as in the change and
  // details handlers.
  if (wyrerr::Err err = policy::DeleteCloudAccount(policy::Instance(), req.CloudAccountID)) {
    Log(qlog::kOpDelete)
        .Debugf("Error deleting cloud account details from WYR, ID: %s", req.CloudAccountID);
    f.err = err;
    return;
  }
  internal::WriteNoBody(w);
  f.Clear();
}

void GetAllCloudAccounts(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetAllCloudAccounts");
  // The request body is never read, so whatever a caller sends with a list request has no effect.
  auto got = policy::GetAllCloudAccounts(policy::Instance());
  if (!got.ok()) {
    f.err = got.err();
    return;
  }
  // With no accounts the answer is null and not an empty array.
  internal::BuiltList<GetCloudAccountsListResponse> list;
  for (qalmsg::DbCloudAccount& a : *got) {
    // The row's strings are moved out, since `got` is not used again. Its sealed secret key and
    // service-account text are left behind on purpose of the record's shape: it has no place for
    // them.
    internal::Append(
        list, GetCloudAccountsListResponse{std::to_string(a.ID), std::move(a.Name),
                                           std::move(a.Type), std::move(a.URI), std::move(a.Region),
                                           std::move(a.StorageAccountName), std::move(a.SecKeyID),
                                           std::move(a.ProjectID)});
  }
  Log(qlog::kOpRead).Debugf("cloud accounts: %v", list);
  (void)internal::WriteJSON(w, list);
  f.Clear();
}

void GetCloudAccount(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetCloudAccount");
  CloudAccountIDRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    f.err = ReadFailed(in, qlog::kOpCreate,
                       "Error reading input data for get cloud account details request",
                       "Error decoding(JSON) cloud account details");
    return;
  }
  // ErrInputError here, against ErrInvalidInputFormat in UpdateCloudAccount; callers can tell the
  // two apart, so keep both codes.
  auto id = AccountID(req.CloudAccountID, qlog::kOpRead, wyrerr::ErrInputError,
                      "Error reading input data for cloud account details");
  if (!id.ok()) {
    f.err = id.err();
    return;
  }
  auto got = policy::GetCloudAccount(policy::Instance(), *id);
  if (!got.ok()) {
    f.err = got.err();
    return;
  }
  // Picks the members one by one, so the row's credentials never get into the record that is
  // logged and answered below.
  GetCloudAccountDetailsResponseT resp{
      got->Name, got->Type, got->URI, got->Region, got->StorageAccountName, got->SecKeyID};
  Log(qlog::kOpRead).Debugf("cloud account ID: %s, details: %v", req.CloudAccountID, resp);
  (void)internal::WriteJSON(w, resp);
  f.Clear();
}

}  // namespace prest
