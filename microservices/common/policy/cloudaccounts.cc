/*
 * Adds, changes, deletes and reads cloud accounts, keeping their secrets sealed in the stored
 * rows. Adding seals the secret, checks the account, inserts it and then notifies the data
 * service. Updating checks the request, loads the stored row, seals new secrets, applies the
 * change to a copy and checks the result before it writes and notifies. Deleting is refused while
 * tiers or stored data still use the account. Most failures are logged here and then returned to
 * the caller.
 */
#include "microservices/common/policy/cloudaccounts.h"

#include <cstdint>
#include <string>
#include <utility>

#include "microservices/common/cloudprovider/provider/gcpmapper/gcpmapper.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/columns.h"
#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/tierviews.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/storedtext.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// Sealed bytes in a log line: raw they would break it.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned so that values from 0x80 up do not become negative indexes.
  // Each byte gives two digits, so 0x0a is written as "0a".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Gives a whole row to the same check that AddNewCloudAccount applies to a new account.
wyrerr::Err Validate(const qalmsg::DbCloudAccount& a) {
  return pol2data::ValidateCloudAccount(a.Name, a.Type, a.URI, a.Region, a.StorageAccountName,
                                        a.SecKeyID, a.SecKey, a.ServiceAccountInfo, a.ProjectID);
}

// The project of a service-account text; the decoder's error as it came.
wyrerr::Result<std::string> ProjectOf(std::string_view text) {
  gcpmapper::ProjectInfo p;
  if (wyrerr::Err err = jsoncodec::Decode(text, p)) return err;
  // The move is spelled out because a member of a local object is not moved from automatically on
  // return.
  return std::move(p.ProjId);
}

// A new service-account text must belong to the stored one's project.
wyrerr::Err CheckSameProject(const qalmsg::DbCloudAccount& stored, std::string_view next) {
  const qlog::LogFields log = Log(qlog::kOpModify);
  // The stored text is sealed and has to be opened first, while `next` is read as it stands. It
  // must therefore still be plain, so this check comes before SealInPlace.
  auto old = wyrcrypt::GenericCrypt{}.DecryptWithQOREncKeyStr(stored.ServiceAccountInfo);
  if (!old.ok()) {
    log.Errorf("Failed to unmarshal %v", old.err());
    return old.err();
  }
  auto nextProject = ProjectOf(next);
  if (!nextProject.ok()) {
    log.Errorf("Failed to unmarshal %v", nextProject.err());
    return nextProject.err();
  }
  auto oldProject = ProjectOf(*old);
  if (!oldProject.ok()) {
    log.Errorf("Failed to unmarshal %v", oldProject.err());
    return oldProject.err();
  }
  // Only the project has to match; the rest of the service-account text may differ, which lets a
  // new key for the same project through.
  if (*nextProject != *oldProject) {
    log.Errorf("Updated service account file is different from the old project");
    return wyrerr::New(wyrerr::ErrUpdatingServiceAccountFile,
                       "Cloud account cannot be modified as the projectID doesnt matches with the "
                       "new uploaded file");
  }
  return nullptr;
}

// Replaces a plain secret by its sealed form.
wyrerr::Err SealInPlace(std::string& secret, std::string_view failed) {
  // On failure `secret` still holds the plain text, so the caller must stop there and not store
  // it.
  auto sealed = wyrcrypt::EncryptWithQOREncKeyStr(secret);
  if (!sealed.ok()) {
    // Passed as an argument and not as the format, so a percent sign in the text would be printed
    // as it is.
    Log(qlog::kOpModify, sealed.err()).Errorf("%s", failed);
    return sealed.err();
  }
  secret = std::move(*sealed);
  return nullptr;
}

}  // namespace

wyrerr::Result<qalmsg::CloudAccountIDT> ConvertCloudAccountIDFromStr(std::string_view id) {
  // Read as 64 bits, wider than the accepted range, so that 3000000000 gets the "too big" message
  // below rather than a parse error.
  auto v = numtext::Uint<std::uint64_t>(id);
  if (!v.ok()) {
    return wyrerr::New(wyrerr::ErrUnknownClAccount,
                       vfmt::Sprintf("Incorrect input for cloud account ID: %s", id), v.err());
  }
  // The largest id accepted is 2147483647. The check has to come before the narrowing cast, which
  // could otherwise turn a large number into some other account's id.
  if (*v >= (std::uint64_t{1} << 31)) {
    return wyrerr::New(wyrerr::ErrUnknownClAccount,
                       vfmt::Sprintf("Cloud account ID too big, incorrect ID: %d", *v));
  }
  return static_cast<qalmsg::CloudAccountIDT>(*v);
}

wyrerr::Err ValidateCloudAccountURIFormat(std::string_view uri) {
  // The URI is optional, so an empty one passes.
  if (uri.empty()) return nullptr;
  std::vector<std::string_view> parts;
  // Splits at each colon and keeps empty parts, so "a::1" gives "a", "" and "1". The last part has
  // no colon after it and runs to the end of the text.
  for (std::size_t from = 0;;) {
    const std::size_t colon = uri.find(':', from);
    parts.push_back(uri.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (parts.size() != 3) {
    return wyrerr::New(wyrerr::ErrIncorrectClAccount,
                       vfmt::Sprintf("Incorrect cloud account URI: %s", uri));
  }
  // Sixteen bits bound the port: 65535 fits and 65536 is refused.
  if (!numtext::ParseUint<std::uint16_t>(parts[2])) {
    return wyrerr::New(
        wyrerr::ErrIncorrectClAccount,
        vfmt::Sprintf("Incorrect cloud account URI, URI: %s, port: %s", uri, parts[2]));
  }
  return nullptr;
}

wyrerr::Err ValidateAddCloudAcountRequest(const qalmsg::NewCloudAccountT& account) {
  if (wyrerr::Err err = ValidateCloudAccountURIFormat(account.URI)) return err;
  if (account.Name.empty()) {
    return wyrerr::New(wyrerr::ErrInputError, "Cloud account name can't be empty");
  }
  // The secret key and the service-account text are not in this list; when AddNewCloudAccount
  // calls, one of them already holds sealed bytes.
  return CheckStoredTexts(
      {{"name", account.Name, wyrsql::columns::kAccountName},
       {"type", account.Type, wyrsql::columns::kAccountType},
       {"uri", account.URI, wyrsql::columns::kAccountURI},
       {"region", account.Region, wyrsql::columns::kAccountRegion},
       {"storageaccountname", account.StorageAccountName, wyrsql::columns::kAccountStorageName},
       {"seckeyid", account.SecKeyID, wyrsql::columns::kAccountSecKeyID},
       {"projectId", account.ProjectID, wyrsql::columns::kAccountProjectID}});
}

wyrerr::Result<qalmsg::CloudAccountIDT> AddNewCloudAccount(const Engine& e,
                                                           qalmsg::NewCloudAccountT account) {
  // Sealed before any other step, so that nothing below holds it in plain.
  std::string& secret = account.Type == "GCS" ? account.ServiceAccountInfo : account.SecKey;
  // `secret` refers to a field of `account`: the service-account text for type "GCS", the secret
  // key for every other type. Replacing it below therefore changes what is checked and stored.
  // `account` is this function's own parameter, so the sealing does not show in the caller's
  // object.
  auto sealed = wyrcrypt::EncryptWithQOREncKeyStr(secret);
  if (!sealed.ok()) {
    Log(qlog::kOpCreate, sealed.err()).Errorf("Error adding cloud account, failed to Encrypt key");
    return sealed.err();
  }
  secret = std::move(*sealed);

  if (wyrerr::Err err = ValidateAddCloudAcountRequest(account)) {
    Log(qlog::kOpCreate, err).Debugf("Error adding cloud account");
    return err;
  }
  // Runs after the sealing, so this check receives the chosen secret in its sealed form.
  if (wyrerr::Err err = pol2data::ValidateCloudAccount(
          account.Name, account.Type, account.URI, account.Region, account.StorageAccountName,
          account.SecKeyID, account.SecKey, account.ServiceAccountInfo, account.ProjectID)) {
    Log(qlog::kOpCreate, err).Debugf("Error adding cloud account");
    return err;
  }
  auto id = wyrsql::AddToCloudAccount(e.db(), account);
  if (!id.ok()) return id.err();
  // Comes after the insert because the notice needs the new id. An error here reaches the caller
  // when the row is already stored. The flag is true for a new account and false for a changed
  // one.
  if (wyrerr::Err err = pol2data::AddModifyCloudAccount(true, *id, 0)) {
    Log(qlog::kOpCreate, err).Debugf("Error adding cloud account to data-service");
    return err;
  }
  return *id;
}

wyrerr::Err DeleteCloudAccount(const Engine& e, std::string_view idText) {
  auto id = ConvertCloudAccountIDFromStr(idText);
  if (!id.ok()) {
    Log(qlog::kOpDelete, id.err()).Debugf("Error deleting cloud account");
    return id.err();
  }
  auto byTiers = wyrsql::IsCloudAccountUsedByTiers(e.db(), *id);
  // Two separate answers: ok() tells whether the query ran, the value whether the account is in
  // use. A failed query ends the deletion, so an unknown answer never counts as "not in use".
  if (!byTiers.ok()) {
    Log(qlog::kOpDelete, byTiers.err())
        .Debugf("Error deleting cloud account, error checking while account is in use by tiers");
    return byTiers.err();
  }
  if (*byTiers) {
    return wyrerr::New(wyrerr::ErrClAccountInUse, "Cloud account is in use by tiers, can't delete");
  }
  // That no tier uses the account does not settle it, so data held in the cloud target is checked
  // separately.
  auto byData = CheckIfAnyDataStoredInCloudTarget(e, *id);
  if (!byData.ok()) {
    Log(qlog::kOpDelete, byData.err())
        .Errorf("Error occurred during checking for existing data for cloud account id: %d", *id);
    return byData.err();
  }
  if (*byData) {
    return wyrerr::New(wyrerr::ErrClAccountInUse, "Cloud account is in use, can't delete");
  }
  if (wyrerr::Err err = wyrsql::DeleteFromCloudAccountJournal(e.db(), *id)) {
    Log(qlog::kOpDelete, err).Debugf("Error deleting cloud account");
    return err;
  }
  return nullptr;
}

wyrerr::Result<std::vector<qalmsg::DbCloudAccount>> GetAllCloudAccounts(const Engine& e) {
  auto all = wyrsql::GetAllInCloudAccountJournal(e.db());
  // Only logs; the result goes back unchanged, so the caller still has to check it.
  if (!all.ok()) Log(qlog::kOpGet, all.err()).Debugf("Error fetching cloud account details");
  return all;
}

wyrerr::Result<qalmsg::DbCloudAccount> GetCloudAccount(const Engine& e,
                                                       qalmsg::CloudAccountIDT id) {
  auto row = wyrsql::FindByIDInCloudAccountJournal(e.db(), id);
  if (!row.ok()) {
    Log(qlog::kOpGet, row.err())
        .Debugf("Error fetching cloud account details for accountID: %d", id);
  }
  return row;
}

wyrerr::Result<bool> CheckIfAnyDataStoredInCloudTarget(const Engine& e,
                                                       qalmsg::CloudAccountIDT id) {
  return wyrsql::IsCloudAccountInUseByData(e.db(), id);
}

wyrerr::Err UpdateCloudAccount(const Engine& e, qalmsg::CloudAccountIDT id,
                               qalmsg::CloudAccountModifyRequestT req) {
  constexpr std::string_view kSealFailed = "Error updataing cloud account, failed to Encrypt key";
  // Fields without their change flag are ignored throughout, so a bad URI sent without the flag is
  // no reason to refuse.
  if (req.URIChangeRequired) {
    if (wyrerr::Err err = ValidateCloudAccountURIFormat(req.URI)) return err;
  }
  if (req.NameChangeRequired && req.Name.empty()) {
    return wyrerr::New(wyrerr::ErrInputError, "Cloud account name can't be empty");
  }
  // Only the texts the change writes.
  auto flagged = [](bool flag, std::string_view text) { return flag ? text : std::string_view(); };
  if (wyrerr::Err err = CheckStoredTexts(
          {{"name", flagged(req.NameChangeRequired, req.Name), wyrsql::columns::kAccountName},
           {"type", flagged(req.TypeChangeRequired, req.Type), wyrsql::columns::kAccountType},
           {"uri", flagged(req.URIChangeRequired, req.URI), wyrsql::columns::kAccountURI},
           {"region", flagged(req.RegionChangeRequired, req.Region),
            wyrsql::columns::kAccountRegion},
           {"seckeyid", flagged(req.SecKeyIDChangeRequired, req.SecKeyID),
            wyrsql::columns::kAccountSecKeyID}})) {
    return err;
  }
  auto stored = wyrsql::FindByIDInCloudAccountJournal(e.db(), id);
  if (!stored.ok()) {
    Log(qlog::kOpModify, stored.err()).Debugf("Error finding cloud account with id: %d", id);
    return stored.err();
  }
  // The order matters: the project comparison reads the new text in plain, and the sealing then
  // replaces it. From here on `req` carries the sealed form.
  if (req.ServiceAccountInfoChangeRequired) {
    if (wyrerr::Err err = CheckSameProject(*stored, req.ServiceAccountInfo)) return err;
    if (wyrerr::Err err = SealInPlace(req.ServiceAccountInfo, kSealFailed)) return err;
  }
  if (req.SecKeyChangeRequired) {
    if (wyrerr::Err err = SealInPlace(req.SecKey, kSealFailed)) return err;
  }

  // Worked on as a copy, because the merge below changes its argument even when it ends in an
  // error.
  qalmsg::DbCloudAccount changed = *stored;
  auto any = ValidateCloudAccountAndUpdate(changed, req);
  if (!any.ok()) {
    Log(qlog::kOpModify, any.err()).Debugf("Error Updating cloud account details for ID: %d", id);
    return any.err();
  }
  // A request that changes nothing succeeds without a write and without a notice to the data
  // service.
  if (!*any) {
    Log(qlog::kOpModify).Debugf("Input details are same as existing for cloudaccount: %d", id);
    return nullptr;
  }
  // Checks the account as it would be after the change, since a new value has to fit the stored
  // ones and not just be valid alone.
  if (wyrerr::Err err = Validate(changed)) {
    Log(qlog::kOpModify, err).Debugf("Error updating cloud account");
    return err;
  }
  // The write takes `req` and not `changed`, so the secrets in `req` must have been sealed by now.
  if (wyrerr::Err err = wyrsql::ModifyInCloudAccount(e.db(), id, req)) {
    Log(qlog::kOpModify, err).Debugf("Error Updating cloud account details in DB for ID: %d", id);
    return err;
  }
  if (wyrerr::Err err = pol2data::AddModifyCloudAccount(false, id, 0)) {
    Log(qlog::kOpModify, err)
        .Debugf("Error updating cloud account to data-service, cloud-account: %d", id);
    return err;
  }
  return nullptr;
}

// Applies the flagged fields that differ to `account` and tells whether there were any. The fields
// are set as it goes, so on an error `account` is already altered and should be discarded. Secrets
// are compared as they are held, so `req` must carry them sealed like the stored row.
wyrerr::Result<bool> ValidateCloudAccountAndUpdate(qalmsg::DbCloudAccount& account,
                                                   const qalmsg::CloudAccountModifyRequestT& req) {
  const qlog::LogFields log = Log(qlog::kOpModify);
  bool changed = false;
  bool fixed = false;
  // A plain field: both values go to the debug line.
  const auto take = [&](bool set, const std::string& next, std::string& field,
                        std::string_view what, bool isFixed) {
    // A flagged field with the value already stored is no change: sending the current region again
    // is accepted and returns false if nothing else differs.
    if (!set || next == field) return;
    // Logged before the assignment below, which overwrites the existing value.
    log.Debugf("Cloud Account: %d, %s is different, existing: %s, new: %s", account.ID, what, field,
               next);
    field = next;
    changed = true;
    // Once set it stays set, whatever the later fields are.
    fixed = fixed || isFixed;
  };
  // The last argument marks the fields that may not change. Type, URI and region are fixed; the
  // name and the key id are free.
  take(req.NameChangeRequired, req.Name, account.Name, "Name", false);
  take(req.TypeChangeRequired, req.Type, account.Type, "Type", true);
  take(req.URIChangeRequired, req.URI, account.URI, "URI", true);
  take(req.RegionChangeRequired, req.Region, account.Region, "Region", true);
  take(req.SecKeyIDChangeRequired, req.SecKeyID, account.SecKeyID, "SecKeyID", false);
  if (req.ServiceAccountInfoChangeRequired &&
      req.ServiceAccountInfo != account.ServiceAccountInfo) {
    log.Debugf("Cloud Account: %d, ServiceAccountInfo is different, existing: %s, new: %s",
               account.ID, Hex(account.ServiceAccountInfo), Hex(req.ServiceAccountInfo));
    account.ServiceAccountInfo = req.ServiceAccountInfo;
    changed = true;
  }
  if (req.SecKeyChangeRequired && req.SecKey != account.SecKey) {
    // Only the fact that the key differs goes to the log, neither of its values.
    log.Debugf("Cloud Account: %d, SecKey is different", account.ID);
    account.SecKey = req.SecKey;
    changed = true;
  }
  // Tested after all fields, so the debug log lists every difference first. One fixed field
  // refuses the whole request: with a new name and a new region, UpdateCloudAccount returns this
  // error before its write and the name is not stored either.
  if (fixed) return wyrerr::New(wyrerr::ErrClAccountInUse, "Cloud account is in use, can't modify");
  return changed;
}

}  // namespace policy
