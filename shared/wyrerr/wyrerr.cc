/*
 * Builds the service's error values and turns them into log text and REST response bodies. The
 * factory functions wrap plain, coded and peer errors in shared pointers to const objects, and the
 * two As functions recover the concrete type from the general pointer. A coded error renders
 * itself from its code, its message and the texts of its causes, which may be coded errors with
 * causes of their own. Two constant tables serve the codes: one gives the fixed user text, the
 * other the HTTP status. They are looked up separately, so a code may appear in either, both or
 * neither.
 */
#include "shared/wyrerr/wyrerr.h"

#include <algorithm>
#include <array>
#include <utility>

namespace wyrerr {
namespace {

// Local to this file, so other code can create one only through Plain and sees it only as an
// ErrorBase. AsErrorT and AsPeer both return nullptr for it.
class PlainError final : public ErrorBase {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

using CodeText = std::pair<std::string_view, std::string_view>;

// The code table, in the order in which it was written down.
constexpr std::array<CodeText, 106> kCodeTexts = {{
    {"ErrAccessDenied", "Access denied"},
    {"ErrAddingAgentFailed", "An error occurred while adding a new agent"},
    {"ErrAddingChunkFailed", "An error occurred while adding the chunk information to database"},
    {"ErrAgentFailedRequest", "Agent failed to process the request"},
    {"ErrAgentModificationNotAllowed", "Unable to modify the agent for the existing tier"},
    {"ErrAgentResponseError", "An error occurred while reading the response from the agent"},
    {"ErrAgentResponseInvalidFormat", "Agent responded with invalid data format"},
    {"ErrClAccountInUse",
     "Unable to perform the operation because the cloud account is already in use."},
    {"ErrClTierInUse", "Unable to perform the operation because the cloud tier is already in use"},
    {"ErrCollectionCreationFailed", "Unable to create collection"},
    {"ErrCollectionTierCreationFailed", "Unable to create collection tier"},
    {"ErrCollectionTierInUse", "Collection tier is already in use"},
    {"ErrConfigNotFound", "Unable to find the configuration information in config store"},
    {"ErrConfigReadFailed", "An error occurred while reading the configuration"},
    {"ErrConfigWriteFailed", "An error occured while writing the configuration into config store"},
    {"ErrContactingAgentFailed", "An error occurred when contacting the agent"},
    {"ErrContactingDashAgentFailed", "An error occurred when contacting the dashboard agent"},
    {"ErrContactingAuthService", "An error occured while contacting the authentication service"},
    {"ErrContactingPolicyService", "An error occured while contacting the policy service"},
    {"ErrConatactingCollectorService", "An error occured while contacting the collector service"},
    {"ErrContactingDashboardService", "An error occured while contacting the dashboard service"},
    {"ErrConnectingQORService", "Unable to connect to QOR server"},
    {"ErrDBAccessFailed", "An unknown error occurred while accessing the database"},
    {"ErrDBCorrupted",
     "The database is either corrupt or incompatible data is stored in the database"},
    {"ErrDBUpdateFailed", "An error occurred while updating the database"},
    {"ErrUpdatingServiceAccountFile", "An error occurred while updating the service account file"},
    {"ErrDuplicateAgent", "Agent is already registered to QOR"},
    {"ErrDuplicateClAccount",
     "Unable to register the cloud account because the cloud account name already exists"},
    {"ErrDuplicateClTier", "A cloud tier with same agent name and volume name already exists"},
    {"ErrDuplicateCollection", "The collection name already exists"},
    {"ErrDuplicatePolicy", "A policy with this name already exists"},
    {"ErrOSAccessFailed", "An unknown error occurred while accessing the analytics engine"},
    {"ErrOSInitFailed", "An error occurred during initialization of analytics engine"},
    {"ErrOSPerformQueryFailed", "An unknown error occurred while querying the analytics engine"},
    {"ErrOSUpdateFailed", "An error occurred while updating the analytics engine"},
    {"ErrIncorrectClAccount", "Enter the valid cloud account URI"},
    {"ErrInitDBFailed", "An error occurred during initialization of database"},
    {"ErrInputError", "An error occurred while reading the input request"},
    {"ErrInternalError", "An internal error occurred"},
    {"ErrInvalidAgeRule", "Age rule in policy is invalid"},
    {"ErrInvalidBucketName", "Specify a valid bucket name for the cloud account selected"},
    {"ErrCloudServerNotReachable", "Unable to contact Cloud server"},
    {"ErrInvalidCred", "Invalid credentials"},
    {"ErrReloginRequired", "Unable to find valid LDAP connection for the admin, relogin required."},
    {"ErrInvalidDN", "Invalid DN"},
    {"ErrInvalidFileNameRule", "File name rule in policy is invalid"},
    {"ErrInvalidFileSizeRule", "File size rule in policy is invalid"},
    {"ErrInvalidGroup", "Invalid group"},
    {"ErrInvalidInput", "Input data is invalid"},
    {"ErrInvalidInputFormat", "Input data format is invalid"},
    {"ErrInvalidPathRule", "File path rule in policy is invalid"},
    {"ErrInvalidPolicyFormat", "The policy encoded format is invalid."},
    {"ErrInvalidRoleType", "Role type is invalid"},
    {"ErrDuplicateRole", "The role name already exists"},
    {"ErrInvalidRuleOperation", "Requested policy rule is invalid"},
    {"ErrInvalidRuleType", "Rule type provided in policy is invalid"},
    {"ErrInvalidSchedule", "Cloud tier scheduled date or time is invalid"},
    {"ErrInvalidScheduleFrequency", "Cloud tier scheduled frequency is invalid"},
    {"ErrInvalidUser", "Invalid user"},
    {"ErrProxyUserNotConfigured", "Proxy user is not configured."},
    {"ErrMarshallingFailed", "An error occured while marshalling the data"},
    {"ErrNoRunningJobs", "Unable to find the running jobs for a tier"},
    {"ErrNoSuchEntry", "The specified name or id does not exist"},
    {"ErrPolicyInUse", "Unable to delete the policy because the policy is already in use"},
    {"ErrReadingAgentPort", "An error occured while reading the agent port from the ZooKeeper"},
    {"ErrReadingLogLevel", "An error occured while reading the log level from the ZooKeeper"},
    {"ErrReadingRestResponse", "An error occured while reading the rest response"},
    {"ErrReadingServiceResponse", "An error occured while reading the response from the service"},
    {"ErrTokenExpired", "Token is invalid or expired"},
    {"ErrUnableToCreateNewRequest", "Unable to create a new http request"},
    {"ErrUndefined", "An unknown error occurred"},
    {"ErrUnknown", "An unknown error occurred"},
    {"ErrUnknownAgent", "Agent is not registered to QOR"},
    {"ErrUnknownClAccount", "Cloud account information is not available to QOR"},
    {"ErrUnknownClTier", "Cloud tier information is not available to QOR"},
    {"ErrUnknownCollection", "Requested collection not found"},
    {"ErrUnknownPolicy", "Policy information is not available to QOR"},
    {"ErrUnknownRunInfo", "Unable to obtain the run history information"},
    {"ErrUnknownVolume", "Volume not found"},
    {"ErrUnmarshallingFailed", "An error occurred while unmarshalling the data"},
    {"ErrUnsupportedAgentCapability", "Failed"},
    {"ErrUplAgentFailedToGetHostName", "Unable to obtain the JUV server name"},
    {"ErrUplAgentIncorrectJobData",
     "Unable to find the volume mount path because of incorrect data"},
    {"ErrUplAgentIncorrectPolicyData",
     "Unable to unmarshal the policy data because of incorrect data"},
    {"ErrUplAgentJsonMarshalError", "Unable to marshal the output json data"},
    {"ErrUplAgentPoolNameFindFailed", "Unable to locate a primary volume pool"},
    {"ErrUplAgentPrimaryVolNotSpecified", "Specify the primary volume name"},
    {"ErrUplAgentSecNameAndSuffixNotSpecified",
     "Specify either a secondary volume name or suffix for the tier creation"},
    {"ErrUplAgentSendToCIFSFailed", "Unable to send tier creation information to CIFS"},
    {"ErrUplAgentServerNotSpecified", "Specify the server name"},
    {"ErrUplAgentTierDeletionFailed", "Unable to delete the tier"},
    {"ErrUplAgentTierDoesNotExist", "Unable to locate the tier"},
    {"ErrUplAgentVolumeInYBR", "Volume is already part of a YBR configuration"},
    {"ErrUplAgentVolumeCreateFailed", "Unable to create a secondary volume during tier creation"},
    {"ErrVolumeModificationNotAllowed", "Unable to modify the volume for the existing tier"},
    {"ErrVolumeNameTooBig", "The volume name is too long"},
    {"ErrWritingAgentPort", "An error occured while writing the agent port to ZooKeeper"},
    {"ErrWritingLogLevel", "An error occured while writing the log level to the ZooKeeper"},
    {"ErrEncryptPolicyNotFound",
     "Unable to enable encryption, Encryption Policy is not configured"},
    {"ErrTelAgentIncorrectJobData",
     "Unable to find the OptIn information because of incorrect data"},
    {"ErrContactingTelemetryAgent", "An error occured while contacting the telemetry agent"},
    {"ErrOpeningTelConf", "Unable to Open telemetry.json"},
    {"ErrTelConfigWriteFailed",
     "An error occured while writing the configuration into telemetry.json"},
    {"ErrTelAgentGuidNotFound", "Error occured while reading or generating telemetry agent guid"},
    {"ErrDashAgentScriptNotFound", "Dashboard script not found"},
    {"ErrDashAgentFailedToFetchHealth", "Error while fetching service health"},
}};

// Sorted once, at compile time, for lookups; never changes afterwards.
constexpr std::array<CodeText, kCodeTexts.size()> kSortedCodeTexts = [] {
  // The source table is constexpr and cannot be sorted in place, so a copy is sorted. Pairs
  // compare by code first, byte by byte, which puts capitals before small letters:
  // "ErrDBAccessFailed" comes before "ErrDashAgentScriptNotFound".
  auto sorted = kCodeTexts;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();

// One row of the status table. The code is matched by its full text, so a misspelt row would
// compile and simply never match.
struct CodeStatus {
  std::string_view code;
  int status;
};

// Every other code answers 500.
constexpr CodeStatus kStatuses[] = {
    {"ErrInputError", 400},         {"ErrInvalidInput", 400},
    {"ErrInvalidInputFormat", 400}, {"ErrInvalidRoleType", 400},
    {"ErrMarshallingFailed", 400},  {"ErrUnmarshallingFailed", 400},
    {"ErrAccessDenied", 401},       {"ErrTokenInvalidOrExpired", 401},
    {"ErrInvalidDN", 403},          {"ErrInvalidUser", 403},
    {"ErrDBAccessFailed", 429},     {"ErrDBUpdateFailed", 429},
    {"ErrS3ConnectionFailed", 429}, {"ErrObjectCorrupted", 503},
};

// Differs from the table's texts for ErrUnknown and ErrUndefined, so a response shows whether its
// code had a row.
constexpr std::string_view kUnknownText = "Unknown internal error occurred";

// Finds the user text of a code by binary search. The returned view points at a string literal, so
// it stays valid for the life of the program, whatever happens to the argument.
std::string_view TextOf(std::string_view code) {
  // The comparison looks at the code column only and must agree with the order used for sorting;
  // otherwise the search could miss rows that exist.
  const auto it =
      std::lower_bound(kSortedCodeTexts.begin(), kSortedCodeTexts.end(), code,
                       [](const CodeText& row, std::string_view c) { return row.first < c; });
  // lower_bound gives the first row not less than the code, which need not be a match.
  // "ErrTokenInvalidOrExpired" has no row and lands on "ErrUnableToCreateNewRequest", so the
  // equality test is what selects the fallback. The end test must come first, because the end
  // iterator cannot be read.
  if (it == kSortedCodeTexts.end() || it->first != code) return kUnknownText;
  return it->second;
}

}  // namespace

// An empty text still gives a non-null Err, and so still counts as an error.
Err Plain(std::string text) { return std::make_shared<const PlainError>(std::move(text)); }

// Relies on owned_ being declared before code_, since members are initialised in declaration order
// and the view is taken from the owned string. Copies share that one heap string, so a copied view
// stays valid after the original code is gone. Codes made from literals leave owned_ null.
ErrorCodeT::ErrorCodeT(std::string_view code)
    : owned_(std::make_shared<const std::string>(code)), code_(*owned_) {}

// Scans the short status table in order and returns the first exact match. ErrInvalidDN gives 403,
// while ErrDBCorrupted has no row and gives 500, as does a default-made, empty code.
int ErrorCodeT::GetHTTPError() const {
  for (const CodeStatus& row : kStatuses) {
    if (row.code == code_) return row.status;
  }
  return 500;
}

// Stores the causes as given, null entries included; it is New that drops those. Moving the code
// really copies it, because ErrorCodeT declares copy operations only.
ErrorT::ErrorT(ErrorCodeT code, std::string message, std::vector<Err> origErrs)
    : code_(std::move(code)), message_(std::move(message)), orig_errs_(std::move(origErrs)) {}

// Calls the virtual Error() of each cause, so a coded cause adds its own code, message and nested
// causes. Causes "a" and "b" give "ab".
std::string ErrorT::JoinedText() const {
  std::string joined;
  for (const Err& e : orig_errs_) {
    // The constructor is public and does not filter, so a null cause can reach this loop.
    if (e) joined += e->Error();
  }
  return joined;
}

// Code ErrInvalidInput, message "bad id" and a plain cause "eof" give "ErrInvalidInput: bad id,
// eof".
std::string ErrorT::Error() const {
  std::string text(code_.View());
  text += ": ";
  text += message_;
  const std::string joined = JoinedText();
  // Tests the joined text, not the number of causes, so causes whose texts are all empty leave no
  // dangling ", ".
  if (!joined.empty()) {
    text += ", ";
    text += joined;
  }
  return text;
}

// Overwrites all three fields of the target. Message is the fixed text of the code, while this
// error's own message goes into Detail: ErrDBUpdateFailed with message "save" and cause "timeout"
// gives "An error occurred while updating the database" and "save, timeout". The HTTP status is
// not part of the body; it comes from GetHTTPError on the code.
void ErrorT::PopulateRestError(RestErrorT& target) const {
  target.Code = code_.String();
  target.Message = std::string(TextOf(code_.View()));
  target.Detail = message_;
  const std::string joined = JoinedText();
  if (!joined.empty()) {
    target.Detail += ", ";
    target.Detail += joined;
  }
}

// Puts the newest text in front: message "open" prefixed with "load" and then "start" becomes
// "start <-> load <-> open". The list of causes is copied, but the cause objects themselves are
// shared with the old error, which works because they are const.
std::shared_ptr<const ErrorT> ErrorT::WithPrefix(std::string prefix) const {
  prefix += " <-> ";
  prefix += message_;
  return std::make_shared<const ErrorT>(code_, std::move(prefix), orig_errs_);
}

Error New(ErrorCodeT code, std::string message, Err cause) {
  std::vector<Err> causes;
  // A null cause means there was none, so it must not become an entry in the list that OrigErrs
  // returns.
  if (cause) causes.push_back(std::move(cause));
  return std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(causes));
}

Error New(ErrorCodeT code, std::string message, std::vector<Err> causes) {
  // Removes the null entries and keeps the others in their order, which is the order JoinedText
  // prints them in.
  std::erase(causes, nullptr);
  return std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(causes));
}

// The status is kept exactly as passed, with no range check and no lookup in the status table.
Err NewPeerServiceError(int status, std::string text) {
  return std::make_shared<const PeerServiceErrorT>(status, std::move(text));
}

// Looks at the outer error only and does not search its causes. A null err gives nullptr, since
// dynamic_cast passes null through. The result is borrowed: it is valid only while some shared
// pointer still owns the error.
const ErrorT* AsErrorT(const Err& err) { return dynamic_cast<const ErrorT*>(err.get()); }

// Follows the same rules as AsErrorT, so a peer error wrapped as the cause of a coded error is not
// found here; it has to be reached through OrigErrs.
const PeerServiceErrorT* AsPeer(const Err& err) {
  return dynamic_cast<const PeerServiceErrorT*>(err.get());
}

}  // namespace wyrerr
