/*
 * Checks wyrerr's errors from the outside, mostly with a table of cases per test. The fixed codes
 * are compared with their text, catalogue message and HTTP status, reading the message through New
 * and PopulateRestError into a RestErrorT. Later tests cover the text built from a message and its
 * causes, the new error that AppendMessage returns, and the peer and plain errors that carry no
 * code. The tests share no state, so they can run in any order.
 */
#include "shared/wyrerr/wyrerr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/vfmt/vfmt.h"

namespace wyrerr {
namespace {

// One expected catalogue entry. The text serves twice, as the code's String() and as the REST Code
// field. The message is the fixed one that belongs to the code, not the message a caller hands to
// New, which ends up in Detail.
struct CodeRow {
  ErrorCodeT code;
  const char* text;
  const char* message;
  int status;
};

// Walks the whole table and takes each code down two paths: asked directly for its text and
// status, and wrapped in an error that fills a REST reply. Changing a text, message or status in
// the catalogue means changing its row here too.
TEST(ErrorCodeTest, EveryCodeHasItsTextMessageAndStatus) {
  // The expected messages are compared letter for letter, spelling and final full stops included,
  // so tidying a sentence on one side alone breaks the test. Several codes share one message, such
  // as ErrUndefined and ErrUnknown, so a message does not identify its code.
  const std::vector<CodeRow> rows = {
      {ErrAccessDenied, "ErrAccessDenied", "Access denied", 401},
      {ErrAddingAgentFailed, "ErrAddingAgentFailed", "An error occurred while adding a new agent",
       500},
      {ErrAddingChunkFailed, "ErrAddingChunkFailed",
       "An error occurred while adding the chunk information to database", 500},
      {ErrAgentFailedRequest, "ErrAgentFailedRequest", "Agent failed to process the request", 500},
      {ErrAgentModificationNotAllowed, "ErrAgentModificationNotAllowed",
       "Unable to modify the agent for the existing tier", 500},
      {ErrAgentResponseError, "ErrAgentResponseError",
       "An error occurred while reading the response from the agent", 500},
      {ErrAgentResponseInvalidFormat, "ErrAgentResponseInvalidFormat",
       "Agent responded with invalid data format", 500},
      {ErrClAccountInUse, "ErrClAccountInUse",
       "Unable to perform the operation because the cloud account is already in use.", 500},
      {ErrClTierInUse, "ErrClTierInUse",
       "Unable to perform the operation because the cloud tier is already in use", 500},
      {ErrCollectionCreationFailed, "ErrCollectionCreationFailed", "Unable to create collection",
       500},
      {ErrCollectionTierCreationFailed, "ErrCollectionTierCreationFailed",
       "Unable to create collection tier", 500},
      {ErrCollectionTierInUse, "ErrCollectionTierInUse", "Collection tier is already in use", 500},
      {ErrConfigNotFound, "ErrConfigNotFound",
       "Unable to find the configuration information in config store", 500},
      {ErrConfigReadFailed, "ErrConfigReadFailed",
       "An error occurred while reading the configuration", 500},
      {ErrConfigWriteFailed, "ErrConfigWriteFailed",
       "An error occured while writing the configuration into config store", 500},
      {ErrContactingAgentFailed, "ErrContactingAgentFailed",
       "An error occurred when contacting the agent", 500},
      {ErrContactingDashAgentFailed, "ErrContactingDashAgentFailed",
       "An error occurred when contacting the dashboard agent", 500},
      {ErrContactingAuthService, "ErrContactingAuthService",
       "An error occured while contacting the authentication service", 500},
      {ErrContactingPolicyService, "ErrContactingPolicyService",
       "An error occured while contacting the policy service", 500},
      {ErrConatactingCollectorService, "ErrConatactingCollectorService",
       "An error occured while contacting the collector service", 500},
      {ErrContactingDashboardService, "ErrContactingDashboardService",
       "An error occured while contacting the dashboard service", 500},
      {ErrConnectingQORService, "ErrConnectingQORService", "Unable to connect to QOR server", 500},
      {ErrDBAccessFailed, "ErrDBAccessFailed",
       "An unknown error occurred while accessing the database", 429},
      {ErrDBCorrupted, "ErrDBCorrupted",
       "The database is either corrupt or incompatible data is stored in the database", 500},
      {ErrDBUpdateFailed, "ErrDBUpdateFailed", "An error occurred while updating the database",
       429},
      {ErrUpdatingServiceAccountFile, "ErrUpdatingServiceAccountFile",
       "An error occurred while updating the service account file", 500},
      {ErrDuplicateAgent, "ErrDuplicateAgent", "Agent is already registered to QOR", 500},
      {ErrDuplicateClAccount, "ErrDuplicateClAccount",
       "Unable to register the cloud account because the cloud account name already exists", 500},
      {ErrDuplicateClTier, "ErrDuplicateClTier",
       "A cloud tier with same agent name and volume name already exists", 500},
      {ErrDuplicateCollection, "ErrDuplicateCollection", "The collection name already exists", 500},
      {ErrDuplicatePolicy, "ErrDuplicatePolicy", "A policy with this name already exists", 500},
      {ErrOSAccessFailed, "ErrOSAccessFailed",
       "An unknown error occurred while accessing the analytics engine", 500},
      {ErrOSInitFailed, "ErrOSInitFailed",
       "An error occurred during initialization of analytics engine", 500},
      {ErrOSPerformQueryFailed, "ErrOSPerformQueryFailed",
       "An unknown error occurred while querying the analytics engine", 500},
      {ErrOSUpdateFailed, "ErrOSUpdateFailed",
       "An error occurred while updating the analytics engine", 500},
      {ErrIncorrectClAccount, "ErrIncorrectClAccount", "Enter the valid cloud account URI", 500},
      {ErrInitDBFailed, "ErrInitDBFailed", "An error occurred during initialization of database",
       500},
      {ErrInputError, "ErrInputError", "An error occurred while reading the input request", 400},
      {ErrInternalError, "ErrInternalError", "An internal error occurred", 500},
      {ErrInvalidAgeRule, "ErrInvalidAgeRule", "Age rule in policy is invalid", 500},
      {ErrInvalidBucketName, "ErrInvalidBucketName",
       "Specify a valid bucket name for the cloud account selected", 500},
      {ErrCloudServerNotReachable, "ErrCloudServerNotReachable", "Unable to contact Cloud server",
       500},
      {ErrInvalidCred, "ErrInvalidCred", "Invalid credentials", 500},
      {ErrReloginRequired, "ErrReloginRequired",
       "Unable to find valid LDAP connection for the admin, relogin required.", 500},
      {ErrInvalidDN, "ErrInvalidDN", "Invalid DN", 403},
      {ErrInvalidFileNameRule, "ErrInvalidFileNameRule", "File name rule in policy is invalid",
       500},
      {ErrInvalidFileSizeRule, "ErrInvalidFileSizeRule", "File size rule in policy is invalid",
       500},
      {ErrInvalidGroup, "ErrInvalidGroup", "Invalid group", 500},
      {ErrInvalidInput, "ErrInvalidInput", "Input data is invalid", 400},
      {ErrInvalidInputFormat, "ErrInvalidInputFormat", "Input data format is invalid", 400},
      {ErrInvalidPathRule, "ErrInvalidPathRule", "File path rule in policy is invalid", 500},
      {ErrInvalidPolicyFormat, "ErrInvalidPolicyFormat", "The policy encoded format is invalid.",
       500},
      {ErrInvalidRoleType, "ErrInvalidRoleType", "Role type is invalid", 400},
      {ErrDuplicateRole, "ErrDuplicateRole", "The role name already exists", 500},
      {ErrInvalidRuleOperation, "ErrInvalidRuleOperation", "Requested policy rule is invalid", 500},
      {ErrInvalidRuleType, "ErrInvalidRuleType", "Rule type provided in policy is invalid", 500},
      {ErrInvalidSchedule, "ErrInvalidSchedule", "Cloud tier scheduled date or time is invalid",
       500},
      {ErrInvalidScheduleFrequency, "ErrInvalidScheduleFrequency",
       "Cloud tier scheduled frequency is invalid", 500},
      {ErrInvalidUser, "ErrInvalidUser", "Invalid user", 403},
      {ErrProxyUserNotConfigured, "ErrProxyUserNotConfigured", "Proxy user is not configured.",
       500},
      {ErrMarshallingFailed, "ErrMarshallingFailed", "An error occured while marshalling the data",
       400},
      {ErrNoRunningJobs, "ErrNoRunningJobs", "Unable to find the running jobs for a tier", 500},
      {ErrNoSuchEntry, "ErrNoSuchEntry", "The specified name or id does not exist", 500},
      {ErrPolicyInUse, "ErrPolicyInUse",
       "Unable to delete the policy because the policy is already in use", 500},
      {ErrReadingAgentPort, "ErrReadingAgentPort",
       "An error occured while reading the agent port from the ZooKeeper", 500},
      {ErrReadingLogLevel, "ErrReadingLogLevel",
       "An error occured while reading the log level from the ZooKeeper", 500},
      {ErrReadingRestResponse, "ErrReadingRestResponse",
       "An error occured while reading the rest response", 500},
      {ErrReadingServiceResponse, "ErrReadingServiceResponse",
       "An error occured while reading the response from the service", 500},
      {ErrTokenExpired, "ErrTokenExpired", "Token is invalid or expired", 500},
      {ErrUnableToCreateNewRequest, "ErrUnableToCreateNewRequest",
       "Unable to create a new http request", 500},
      {ErrUndefined, "ErrUndefined", "An unknown error occurred", 500},
      {ErrUnknown, "ErrUnknown", "An unknown error occurred", 500},
      {ErrUnknownAgent, "ErrUnknownAgent", "Agent is not registered to QOR", 500},
      {ErrUnknownClAccount, "ErrUnknownClAccount",
       "Cloud account information is not available to QOR", 500},
      {ErrUnknownClTier, "ErrUnknownClTier", "Cloud tier information is not available to QOR", 500},
      {ErrUnknownCollection, "ErrUnknownCollection", "Requested collection not found", 500},
      {ErrUnknownPolicy, "ErrUnknownPolicy", "Policy information is not available to QOR", 500},
      {ErrUnknownRunInfo, "ErrUnknownRunInfo", "Unable to obtain the run history information", 500},
      {ErrUnknownVolume, "ErrUnknownVolume", "Volume not found", 500},
      {ErrUnmarshallingFailed, "ErrUnmarshallingFailed",
       "An error occurred while unmarshalling the data", 400},
      {ErrUnsupportedAgentCapability, "ErrUnsupportedAgentCapability", "Failed", 500},
      {ErrUplAgentFailedToGetHostName, "ErrUplAgentFailedToGetHostName",
       "Unable to obtain the JUV server name", 500},
      {ErrUplAgentIncorrectJobData, "ErrUplAgentIncorrectJobData",
       "Unable to find the volume mount path because of incorrect data", 500},
      {ErrUplAgentIncorrectPolicyData, "ErrUplAgentIncorrectPolicyData",
       "Unable to unmarshal the policy data because of incorrect data", 500},
      {ErrUplAgentJsonMarshalError, "ErrUplAgentJsonMarshalError",
       "Unable to marshal the output json data", 500},
      {ErrUplAgentPoolNameFindFailed, "ErrUplAgentPoolNameFindFailed",
       "Unable to locate a primary volume pool", 500},
      {ErrUplAgentPrimaryVolNotSpecified, "ErrUplAgentPrimaryVolNotSpecified",
       "Specify the primary volume name", 500},
      {ErrUplAgentSecNameAndSuffixNotSpecified, "ErrUplAgentSecNameAndSuffixNotSpecified",
       "Specify either a secondary volume name or suffix for the tier creation", 500},
      {ErrUplAgentSendToCIFSFailed, "ErrUplAgentSendToCIFSFailed",
       "Unable to send tier creation information to CIFS", 500},
      {ErrUplAgentServerNotSpecified, "ErrUplAgentServerNotSpecified", "Specify the server name",
       500},
      {ErrUplAgentTierDeletionFailed, "ErrUplAgentTierDeletionFailed", "Unable to delete the tier",
       500},
      {ErrUplAgentTierDoesNotExist, "ErrUplAgentTierDoesNotExist", "Unable to locate the tier",
       500},
      {ErrUplAgentVolumeInYBR, "ErrUplAgentVolumeInYBR",
       "Volume is already part of a YBR configuration", 500},
      {ErrUplAgentVolumeCreateFailed, "ErrUplAgentVolumeCreateFailed",
       "Unable to create a secondary volume during tier creation", 500},
      {ErrVolumeModificationNotAllowed, "ErrVolumeModificationNotAllowed",
       "Unable to modify the volume for the existing tier", 500},
      {ErrVolumeNameTooBig, "ErrVolumeNameTooBig", "The volume name is too long", 500},
      {ErrWritingAgentPort, "ErrWritingAgentPort",
       "An error occured while writing the agent port to ZooKeeper", 500},
      {ErrWritingLogLevel, "ErrWritingLogLevel",
       "An error occured while writing the log level to the ZooKeeper", 500},
      {ErrEncryptPolicyNotFound, "ErrEncryptPolicyNotFound",
       "Unable to enable encryption, Encryption Policy is not configured", 500},
      {ErrTelAgentIncorrectJobData, "ErrTelAgentIncorrectJobData",
       "Unable to find the OptIn information because of incorrect data", 500},
      {ErrContactingTelemetryAgent, "ErrContactingTelemetryAgent",
       "An error occured while contacting the telemetry agent", 500},
      {ErrOpeningTelConf, "ErrOpeningTelConf", "Unable to Open telemetry.json", 500},
      {ErrTelConfigWriteFailed, "ErrTelConfigWriteFailed",
       "An error occured while writing the configuration into telemetry.json", 500},
      {ErrTelAgentGuidNotFound, "ErrTelAgentGuidNotFound",
       "Error occured while reading or generating telemetry agent guid", 500},
      {ErrDashAgentScriptNotFound, "ErrDashAgentScriptNotFound", "Dashboard script not found", 500},
      {ErrDashAgentFailedToFetchHealth, "ErrDashAgentFailedToFetchHealth",
       "Error while fetching service health", 500},
      {ErrContactingPolicyFailed, "ErrContactingPolicyFailed", "Unknown internal error occurred",
       500},
      {ErrCreateFailed, "ErrCreateFailed", "Unknown internal error occurred", 500},
      {ErrTokenInvalidOrExpired, "ErrTokenInvalidOrExpired", "Unknown internal error occurred",
       401},
      {ErrObjectCorrupted, "ErrObjectCorrupted", "Unknown internal error occurred", 503},
      {ErrS3ConnectionFailed, "ErrS3ConnectionFailed", "Unknown internal error occurred", 429},
  };
  // The loop below checks just the rows it is given, so a row lost in an edit would pass unnoticed
  // without this count. Adding a row means raising the number as well.
  EXPECT_EQ(rows.size(), 111u);
  for (const CodeRow& row : rows) {
    // All rows run through the same lines, so the trace puts the code's text into a failure
    // report. Without it the report would not say which row failed.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.code.String(), row.text);
    EXPECT_EQ(row.code.GetHTTPError(), row.status);
    // A fresh reply for each row keeps a field that was left unfilled from passing on the value of
    // the row before.
    RestErrorT rest;
    // The short message "m" and the absence of causes make the three fields easy to tell apart.
    // For ErrInvalidDN the reply is Code "ErrInvalidDN", Message "Invalid DN" and Detail "m".
    New(row.code, "m")->PopulateRestError(rest);
    EXPECT_EQ(rest.Code, row.text);
    EXPECT_EQ(rest.Message, row.message);
    EXPECT_EQ(rest.Detail, "m");
  }
}

// Builds codes from strings at run time and shows that the catalogue is matched on the exact text.
// A string that is not in it is still accepted as a code, but gets status 500 and the general
// message instead of an error.
TEST(ErrorCodeTest, LookupIsExact) {
  struct Case {
    std::string code;
    int status;
    std::string message;
  };
  // The near misses differ from a real code by letter case, a trailing space or a missing last
  // letter, and the empty string must act like them. The last two rows are real codes whose own
  // message equals the fallback. ErrTokenInvalidOrExpired shows by its 401 that it was found,
  // while ErrCreateFailed gives the same result as a miss.
  const std::vector<Case> cases = {
      {"ErrInvalidInput", 400, "Input data is invalid"},
      {"errinvalidinput", 500, "Unknown internal error occurred"},
      {"ERRINVALIDINPUT", 500, "Unknown internal error occurred"},
      {"ErrInvalidInput ", 500, "Unknown internal error occurred"},
      {"ErrDBAccessFaile", 500, "Unknown internal error occurred"},
      {"", 500, "Unknown internal error occurred"},
      {"ErrTokenInvalidOrExpired", 401, "Unknown internal error occurred"},
      {"ErrCreateFailed", 500, "Unknown internal error occurred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const ErrorCodeT code(c.code);
    EXPECT_EQ(code.GetHTTPError(), c.status);
    RestErrorT rest;
    New(code, "m")->PopulateRestError(rest);
    EXPECT_EQ(rest.Message, c.message);
  }
  // Equality goes by the text, not by how the code was made, so a code built from a string equals
  // the constant of the same name. Case counts here as it does in the lookup: a small first "e"
  // makes a different code.
  EXPECT_EQ(ErrorCodeT(std::string("ErrInvalidInput")), ErrInvalidInput);
  EXPECT_FALSE(ErrorCodeT(std::string("errInvalidInput")) == ErrInvalidInput);
}

// A code made from a string must not depend on that string afterwards. The source is first
// overwritten and then destroyed at the end of the block, before the code is read.
TEST(ErrorCodeTest, RuntimeCodeOutlivesItsSource) {
  ErrorCodeT code;
  {
    std::string text = "ErrInvalidDN";
    code = ErrorCodeT(text);
    // Overwriting with the same length changes the characters in place. A code that merely pointed
    // at the source would then be likely to show twelve x's, where released memory might still
    // hold the old text and hide the mistake.
    text.assign(text.size(), 'x');
  }
  // Moving must act like a copy for this type. The moved-to code keeps the text and its status
  // 403, and the check on the source below asks for more than the standard promises for a
  // moved-from string, whose content is unspecified.
  ErrorCodeT moved = std::move(code);
  EXPECT_EQ(moved.String(), "ErrInvalidDN");
  EXPECT_EQ(moved.GetHTTPError(), 403);
  EXPECT_EQ(code.String(), "ErrInvalidDN");  // NOLINT(bugprone-use-after-move)
}

// Fixes how an error's text is put together: the code, a colon, the message, then a comma and the
// texts of the causes. Detail is the same text without the code and colon, so one table row can
// state both.
TEST(ErrorTest, TextAndDetailFromCauses) {
  struct Case {
    const char* name;
    std::vector<Err> causes;
    std::string text;
    std::string detail;
  };
  // A comma and space go in once, before the first cause text, and the causes follow with no
  // separator: "a" and "b" give ", ab". If the causes yield no text, the comma is left out too. A
  // null cause is skipped, so it needs no filtering by the caller. A coded cause contributes its
  // full text, its own causes included, which gives "ErrDBAccessFailed: m, x".
  const std::vector<Case> cases = {
      {"no cause", {}, "ErrInvalidInput: Invalid topic details", "Invalid topic details"},
      {"one cause",
       {Plain("driver: gone")},
       "ErrInvalidInput: Invalid topic details, driver: gone",
       "Invalid topic details, driver: gone"},
      {"causes run together",
       {Plain("a"), Plain("b")},
       "ErrInvalidInput: Invalid topic details, ab",
       "Invalid topic details, ab"},
      {"empty-text cause counts as none",
       {Plain("")},
       "ErrInvalidInput: Invalid topic details",
       "Invalid topic details"},
      {"absent cause left out",
       {nullptr, Plain("a")},
       "ErrInvalidInput: Invalid topic details, a",
       "Invalid topic details, a"},
      {"coded cause",
       {New(ErrDBAccessFailed, "m", Plain("x"))},
       "ErrInvalidInput: Invalid topic details, ErrDBAccessFailed: m, x",
       "Invalid topic details, ErrDBAccessFailed: m, x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This call passes a list of causes, where other tests pass a single one or none. An empty
    // list must read just like no cause at all.
    const Error err = New(ErrInvalidInput, "Invalid topic details", c.causes);
    EXPECT_EQ(err->Error(), c.text);
    EXPECT_EQ(err->String(), c.text);
    // Turning the coded error into the general Err first checks that the formatter still reaches
    // its full text through that type. Logging with %v therefore shows the same as Error().
    EXPECT_EQ(vfmt::Sprintf("%v", Err(err)), c.text);
    RestErrorT rest;
    err->PopulateRestError(rest);
    EXPECT_EQ(rest.Code, "ErrInvalidInput");
    // Causes never change Message in these cases. It stays the catalogue sentence, and the
    // caller's message and the causes go to Detail.
    EXPECT_EQ(rest.Message, "Input data is invalid");
    EXPECT_EQ(rest.Detail, c.detail);
  }
  // RestErrorT prints as a record: %+v puts the member names before the values, in the order Code,
  // Message, Detail.
  EXPECT_EQ(vfmt::Sprintf("%+v", RestErrorT{"c", "m", "d"}), "{Code:c Message:m Detail:d}");
}

// Looks at the parts of an error one by one instead of its joined text: the code, the caller's
// message and the list of causes are each kept and can be read back.
TEST(ErrorTest, NewWithOneCause) {
  const Err cause = Plain("boom");
  const Error err = New(ErrDBAccessFailed, "Error occurred during query DB", cause);
  EXPECT_EQ(err->Code(), ErrDBAccessFailed);
  EXPECT_EQ(err->Message(), "Error occurred during query DB");
  // An ASSERT, because the next line reads element 0. With an EXPECT the test would go on and
  // index an empty list.
  ASSERT_EQ(err->OrigErrs().size(), 1u);
  // The cause must come back as the very Err that was passed in, so that code further up can still
  // examine its kind.
  EXPECT_EQ(err->OrigErrs()[0], cause);
  EXPECT_TRUE(New(ErrDBAccessFailed, "m")->OrigErrs().empty());
  // A null single cause counts as no cause and gives an empty list, not a list holding one null. A
  // caller can pass on an error that may be absent without testing it first.
  EXPECT_TRUE(New(ErrDBAccessFailed, "m", nullptr)->OrigErrs().empty());
}

// Despite the name, the new text goes in front of the old message, joined by " <-> ", so the
// latest context is read first. The result is a separate error with the same code and causes.
TEST(ErrorTest, AppendMessageMakesANewError) {
  const Err cause = Plain("x");
  const Error err = New(ErrDBAccessFailed, "Error occurred during query DB", cause);
  // The first argument is a format string for the arguments after it: 5 and "fs01" turn it into
  // "tier 5 of fs01".
  const Error more = err->AppendMessage("tier %d of %s", 5, "fs01");
  EXPECT_EQ(more->Message(), "tier 5 of fs01 <-> Error occurred during query DB");
  // The cause text stays at the very end, after the old message, because the whole text is built
  // anew from the joined message and the causes.
  EXPECT_EQ(more->Error(),
            "ErrDBAccessFailed: tier 5 of fs01 <-> Error occurred during query DB, x");
  EXPECT_EQ(more->Code(), ErrDBAccessFailed);
  EXPECT_EQ(more->OrigErrs(), err->OrigErrs());
  // The first error must keep its message, since other holders may still be using it.
  EXPECT_EQ(err->Message(), "Error occurred during query DB");
  // The old message is not a format: its percent signs stay.
  EXPECT_EQ(New(ErrUnknown, "100% %d")->AppendMessage("id %d", 5)->Message(), "id 5 <-> 100% %d");
}

// An error from a peer service carries a status and the peer's text unchanged. The final newline
// in the sample shows that no trimming takes place, and no code or prefix is added.
TEST(ErrorTest, PeerError) {
  const Err err = NewPeerServiceError(404, "tier not found\n");
  const PeerServiceErrorT* peer = AsPeer(err);
  // The lines below go through this pointer, so the test has to stop here if the error is not
  // recognised as a peer error.
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->GetHTTPError(), 404);
  EXPECT_EQ(peer->Error(), "tier not found\n");
  EXPECT_EQ(peer->String(), "tier not found\n");
  EXPECT_EQ(peer->PeerError(), "tier not found\n");
  // Printing through the general Err gives the peer's text too, newline included.
  EXPECT_EQ(vfmt::Sprint(err), "tier not found\n");
}

// The kind of an error is decided by what it is, not by what it says. At most one of AsErrorT and
// AsPeer gives a pointer in these rows, and a plain error gets null from both.
TEST(ErrorTest, KindsToldApart) {
  struct Case {
    const char* name;
    Err err;
    bool coded;
    bool peer;
  };
  // The peer and plain rows use the text "ErrInternalError: m", exactly what the coded row prints,
  // so recognising a kind by its text would fail here. The null row shows that both functions
  // accept an absent error and answer with null.
  const std::vector<Case> cases = {
      {"coded", New(ErrInternalError, "m"), true, false},
      {"peer", NewPeerServiceError(500, "ErrInternalError: m"), false, true},
      {"plain", Plain("ErrInternalError: m"), false, false},
      {"none", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsErrorT(c.err) != nullptr, c.coded);
    EXPECT_EQ(AsPeer(c.err) != nullptr, c.peer);
  }
  // A coded error converts straight into a failed Result, which is how a function can return
  // either a value or an error.
  const Result<int> failed = New(ErrInternalError, "m");
  ASSERT_FALSE(failed.ok());
  // The error inside the Result keeps its kind, so the code can be recovered after it has passed
  // through a function's return value.
  EXPECT_EQ(AsErrorT(failed.err())->Code(), ErrInternalError);
}

}  // namespace
}  // namespace wyrerr
