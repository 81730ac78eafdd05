#pragma once
// Error values of the service. Every failing operation returns an `Err`
// beside its result: a shared, immutable error seen through `ErrorBase`.
// Plain (uncoded) errors, coded `ErrorT`s and `PeerServiceErrorT`s are
// distinct types; callers tell them apart with AsErrorT / AsPeer, never by
// matching text.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace wyrerr {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Error() const = 0;
};

// The general error value; nullptr means "no error". A shared pointer in all
// but its name, which lets the compiler flag a call whose error nobody looks
// at: drop one only on purpose, with (void) and the reason beside it.
class [[nodiscard]] Err : public std::shared_ptr<const ErrorBase> {
 public:
  using std::shared_ptr<const ErrorBase>::shared_ptr;
  Err() = default;
  Err(std::shared_ptr<const ErrorBase> p) noexcept  // NOLINT(google-explicit-constructor)
      : std::shared_ptr<const ErrorBase>(std::move(p)) {}
};

// A plain error that carries only its text (for example "Kafka producer is nil").
Err Plain(std::string text);

// A symbolic error code, held as its text ("ErrInvalidInput"). Codes compare
// as exact, case-sensitive texts.
class ErrorCodeT {
 public:
  constexpr ErrorCodeT() = default;
  // From a literal: no copy, usable for the constants below.
  template <std::size_t N>
  consteval ErrorCodeT(const char (&code)[N]) : code_(code, N - 1) {}  // NOLINT
  // From any text: the code keeps its own copy.
  explicit ErrorCodeT(std::string_view code);
  // Moves copy, so that a moved-from code never views a text it gave away.
  ErrorCodeT(const ErrorCodeT&) = default;
  ErrorCodeT& operator=(const ErrorCodeT&) = default;

  std::string String() const { return std::string(code_); }
  std::string_view View() const { return code_; }
  // The HTTP status that answers an error with this code.
  int GetHTTPError() const;

  friend bool operator==(const ErrorCodeT& a, const ErrorCodeT& b) { return a.code_ == b.code_; }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view code_;
};

// The inner body of an error response.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;
  WYR_RECORD(RestErrorT, WYR_KEY(Code, "code"), WYR_KEY(Message, "message"),
             WYR_KEY(Detail, "detail"));
};

// The service's own error: a code, a message and the errors that caused it
// (oldest first). Immutable once made; make it with New.
class ErrorT final : public ErrorBase {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<Err> origErrs);

  // A new error with the same code and causes whose message is the filled
  // format, " <-> " and the old message. This error does not change.
  template <class... A>
  std::shared_ptr<const ErrorT> AppendMessage(std::string_view format, const A&... args) const {
    return WithPrefix(vfmt::Sprintf(format, args...));
  }
  const ErrorCodeT& Code() const { return code_; }
  // "code: message", then ", " and the causes' texts when they are not empty.
  std::string Error() const override;
  const std::string& Message() const { return message_; }
  void PopulateRestError(RestErrorT& target) const;
  std::string String() const { return Error(); }
  const std::vector<Err>& OrigErrs() const { return orig_errs_; }

 private:
  std::shared_ptr<const ErrorT> WithPrefix(std::string prefix) const;
  // The causes' texts run together with no separator.
  std::string JoinedText() const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<Err> orig_errs_;
};

using Error = std::shared_ptr<const ErrorT>;

// A coded error; `cause`, when given, becomes its one underlying error.
Error New(ErrorCodeT code, std::string message, Err cause = nullptr);
// The same with several underlying errors; absent ones are left out.
Error New(ErrorCodeT code, std::string message, std::vector<Err> causes);

// A failure answered by a peer service: its HTTP status and its text.
class PeerServiceErrorT final : public ErrorBase {
 public:
  PeerServiceErrorT(int httpStatus, std::string peerError)
      : http_status_(httpStatus), peer_error_(std::move(peerError)) {}

  std::string Error() const override { return peer_error_; }
  int GetHTTPError() const { return http_status_; }
  const std::string& PeerError() const { return peer_error_; }
  std::string String() const { return peer_error_; }

 private:
  int http_status_;
  std::string peer_error_;
};

Err NewPeerServiceError(int status, std::string text);

// The coded or peer error behind `err`, or nullptr when it is another kind.
const ErrorT* AsErrorT(const Err& err);
const PeerServiceErrorT* AsPeer(const Err& err);

// The one exception of the service: a broken invariant ("keysize", a pool
// started after its shutdown). It ends the operation that hit it, never the
// process; the task or request boundary catches it. Ordinary failures are
// errors returned as values.
class InvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Value or error. A default-made Result holds neither and must not be read.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Err err) : v_(std::move(err)) {}    // NOLINT(google-explicit-constructor)
  template <class E>
  requires std::is_convertible_v<std::shared_ptr<const E>, Err> Result(std::shared_ptr<const E> err)
      : v_(Err(std::move(err))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // The error, or nullptr when a value is held.
  Err err() const { return ok() ? nullptr : std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

// The codes, each named as its text.
inline constinit const ErrorCodeT ErrAccessDenied{"ErrAccessDenied"};
inline constinit const ErrorCodeT ErrAddingAgentFailed{"ErrAddingAgentFailed"};
inline constinit const ErrorCodeT ErrAddingChunkFailed{"ErrAddingChunkFailed"};
inline constinit const ErrorCodeT ErrAgentFailedRequest{"ErrAgentFailedRequest"};
inline constinit const ErrorCodeT ErrAgentModificationNotAllowed{"ErrAgentModificationNotAllowed"};
inline constinit const ErrorCodeT ErrAgentResponseError{"ErrAgentResponseError"};
inline constinit const ErrorCodeT ErrAgentResponseInvalidFormat{"ErrAgentResponseInvalidFormat"};
inline constinit const ErrorCodeT ErrClAccountInUse{"ErrClAccountInUse"};
inline constinit const ErrorCodeT ErrClTierInUse{"ErrClTierInUse"};
inline constinit const ErrorCodeT ErrCollectionCreationFailed{"ErrCollectionCreationFailed"};
inline constinit const ErrorCodeT ErrCollectionTierCreationFailed{
    "ErrCollectionTierCreationFailed"};
inline constinit const ErrorCodeT ErrCollectionTierInUse{"ErrCollectionTierInUse"};
inline constinit const ErrorCodeT ErrConfigNotFound{"ErrConfigNotFound"};
inline constinit const ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline constinit const ErrorCodeT ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline constinit const ErrorCodeT ErrContactingAgentFailed{"ErrContactingAgentFailed"};
inline constinit const ErrorCodeT ErrContactingDashAgentFailed{"ErrContactingDashAgentFailed"};
inline constinit const ErrorCodeT ErrContactingAuthService{"ErrContactingAuthService"};
inline constinit const ErrorCodeT ErrContactingPolicyService{"ErrContactingPolicyService"};
inline constinit const ErrorCodeT ErrConatactingCollectorService{"ErrConatactingCollectorService"};
inline constinit const ErrorCodeT ErrContactingDashboardService{"ErrContactingDashboardService"};
inline constinit const ErrorCodeT ErrConnectingQORService{"ErrConnectingQORService"};
inline constinit const ErrorCodeT ErrDBAccessFailed{"ErrDBAccessFailed"};
inline constinit const ErrorCodeT ErrDBCorrupted{"ErrDBCorrupted"};
inline constinit const ErrorCodeT ErrDBUpdateFailed{"ErrDBUpdateFailed"};
inline constinit const ErrorCodeT ErrUpdatingServiceAccountFile{"ErrUpdatingServiceAccountFile"};
inline constinit const ErrorCodeT ErrDuplicateAgent{"ErrDuplicateAgent"};
inline constinit const ErrorCodeT ErrDuplicateClAccount{"ErrDuplicateClAccount"};
inline constinit const ErrorCodeT ErrDuplicateClTier{"ErrDuplicateClTier"};
inline constinit const ErrorCodeT ErrDuplicateCollection{"ErrDuplicateCollection"};
inline constinit const ErrorCodeT ErrDuplicatePolicy{"ErrDuplicatePolicy"};
inline constinit const ErrorCodeT ErrOSAccessFailed{"ErrOSAccessFailed"};
inline constinit const ErrorCodeT ErrOSInitFailed{"ErrOSInitFailed"};
inline constinit const ErrorCodeT ErrOSPerformQueryFailed{"ErrOSPerformQueryFailed"};
inline constinit const ErrorCodeT ErrOSUpdateFailed{"ErrOSUpdateFailed"};
inline constinit const ErrorCodeT ErrIncorrectClAccount{"ErrIncorrectClAccount"};
inline constinit const ErrorCodeT ErrInitDBFailed{"ErrInitDBFailed"};
inline constinit const ErrorCodeT ErrInputError{"ErrInputError"};
inline constinit const ErrorCodeT ErrInternalError{"ErrInternalError"};
inline constinit const ErrorCodeT ErrInvalidAgeRule{"ErrInvalidAgeRule"};
inline constinit const ErrorCodeT ErrInvalidBucketName{"ErrInvalidBucketName"};
inline constinit const ErrorCodeT ErrCloudServerNotReachable{"ErrCloudServerNotReachable"};
inline constinit const ErrorCodeT ErrInvalidCred{"ErrInvalidCred"};
inline constinit const ErrorCodeT ErrReloginRequired{"ErrReloginRequired"};
inline constinit const ErrorCodeT ErrInvalidDN{"ErrInvalidDN"};
inline constinit const ErrorCodeT ErrInvalidFileNameRule{"ErrInvalidFileNameRule"};
inline constinit const ErrorCodeT ErrInvalidFileSizeRule{"ErrInvalidFileSizeRule"};
inline constinit const ErrorCodeT ErrInvalidGroup{"ErrInvalidGroup"};
inline constinit const ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline constinit const ErrorCodeT ErrInvalidInputFormat{"ErrInvalidInputFormat"};
inline constinit const ErrorCodeT ErrInvalidPathRule{"ErrInvalidPathRule"};
inline constinit const ErrorCodeT ErrInvalidPolicyFormat{"ErrInvalidPolicyFormat"};
inline constinit const ErrorCodeT ErrInvalidRoleType{"ErrInvalidRoleType"};
inline constinit const ErrorCodeT ErrDuplicateRole{"ErrDuplicateRole"};
inline constinit const ErrorCodeT ErrInvalidRuleOperation{"ErrInvalidRuleOperation"};
inline constinit const ErrorCodeT ErrInvalidRuleType{"ErrInvalidRuleType"};
inline constinit const ErrorCodeT ErrInvalidSchedule{"ErrInvalidSchedule"};
inline constinit const ErrorCodeT ErrInvalidScheduleFrequency{"ErrInvalidScheduleFrequency"};
inline constinit const ErrorCodeT ErrInvalidUser{"ErrInvalidUser"};
inline constinit const ErrorCodeT ErrProxyUserNotConfigured{"ErrProxyUserNotConfigured"};
inline constinit const ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
inline constinit const ErrorCodeT ErrNoRunningJobs{"ErrNoRunningJobs"};
inline constinit const ErrorCodeT ErrNoSuchEntry{"ErrNoSuchEntry"};
inline constinit const ErrorCodeT ErrPolicyInUse{"ErrPolicyInUse"};
inline constinit const ErrorCodeT ErrReadingAgentPort{"ErrReadingAgentPort"};
inline constinit const ErrorCodeT ErrReadingLogLevel{"ErrReadingLogLevel"};
inline constinit const ErrorCodeT ErrReadingRestResponse{"ErrReadingRestResponse"};
inline constinit const ErrorCodeT ErrReadingServiceResponse{"ErrReadingServiceResponse"};
inline constinit const ErrorCodeT ErrTokenExpired{"ErrTokenExpired"};
inline constinit const ErrorCodeT ErrUnableToCreateNewRequest{"ErrUnableToCreateNewRequest"};
inline constinit const ErrorCodeT ErrUndefined{"ErrUndefined"};
inline constinit const ErrorCodeT ErrUnknown{"ErrUnknown"};
inline constinit const ErrorCodeT ErrUnknownAgent{"ErrUnknownAgent"};
inline constinit const ErrorCodeT ErrUnknownClAccount{"ErrUnknownClAccount"};
inline constinit const ErrorCodeT ErrUnknownClTier{"ErrUnknownClTier"};
inline constinit const ErrorCodeT ErrUnknownCollection{"ErrUnknownCollection"};
inline constinit const ErrorCodeT ErrUnknownPolicy{"ErrUnknownPolicy"};
inline constinit const ErrorCodeT ErrUnknownRunInfo{"ErrUnknownRunInfo"};
inline constinit const ErrorCodeT ErrUnknownVolume{"ErrUnknownVolume"};
inline constinit const ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};
inline constinit const ErrorCodeT ErrUnsupportedAgentCapability{"ErrUnsupportedAgentCapability"};
inline constinit const ErrorCodeT ErrUplAgentFailedToGetHostName{"ErrUplAgentFailedToGetHostName"};
inline constinit const ErrorCodeT ErrUplAgentIncorrectJobData{"ErrUplAgentIncorrectJobData"};
inline constinit const ErrorCodeT ErrUplAgentIncorrectPolicyData{"ErrUplAgentIncorrectPolicyData"};
inline constinit const ErrorCodeT ErrUplAgentJsonMarshalError{"ErrUplAgentJsonMarshalError"};
inline constinit const ErrorCodeT ErrUplAgentPoolNameFindFailed{"ErrUplAgentPoolNameFindFailed"};
inline constinit const ErrorCodeT ErrUplAgentPrimaryVolNotSpecified{
    "ErrUplAgentPrimaryVolNotSpecified"};
inline constinit const ErrorCodeT ErrUplAgentSecNameAndSuffixNotSpecified{
    "ErrUplAgentSecNameAndSuffixNotSpecified"};
inline constinit const ErrorCodeT ErrUplAgentSendToCIFSFailed{"ErrUplAgentSendToCIFSFailed"};
inline constinit const ErrorCodeT ErrUplAgentServerNotSpecified{"ErrUplAgentServerNotSpecified"};
inline constinit const ErrorCodeT ErrUplAgentTierDeletionFailed{"ErrUplAgentTierDeletionFailed"};
inline constinit const ErrorCodeT ErrUplAgentTierDoesNotExist{"ErrUplAgentTierDoesNotExist"};
inline constinit const ErrorCodeT ErrUplAgentVolumeInYBR{"ErrUplAgentVolumeInYBR"};
inline constinit const ErrorCodeT ErrUplAgentVolumeCreateFailed{"ErrUplAgentVolumeCreateFailed"};
inline constinit const ErrorCodeT ErrVolumeModificationNotAllowed{
    "ErrVolumeModificationNotAllowed"};
inline constinit const ErrorCodeT ErrVolumeNameTooBig{"ErrVolumeNameTooBig"};
inline constinit const ErrorCodeT ErrWritingAgentPort{"ErrWritingAgentPort"};
inline constinit const ErrorCodeT ErrWritingLogLevel{"ErrWritingLogLevel"};
inline constinit const ErrorCodeT ErrEncryptPolicyNotFound{"ErrEncryptPolicyNotFound"};
inline constinit const ErrorCodeT ErrTelAgentIncorrectJobData{"ErrTelAgentIncorrectJobData"};
inline constinit const ErrorCodeT ErrContactingTelemetryAgent{"ErrContactingTelemetryAgent"};
inline constinit const ErrorCodeT ErrOpeningTelConf{"ErrOpeningTelConf"};
inline constinit const ErrorCodeT ErrTelConfigWriteFailed{"ErrTelConfigWriteFailed"};
inline constinit const ErrorCodeT ErrTelAgentGuidNotFound{"ErrTelAgentGuidNotFound"};
inline constinit const ErrorCodeT ErrDashAgentScriptNotFound{"ErrDashAgentScriptNotFound"};
inline constinit const ErrorCodeT ErrDashAgentFailedToFetchHealth{
    "ErrDashAgentFailedToFetchHealth"};
// Codes without a text of their own; they answer "Unknown internal error occurred".
inline constinit const ErrorCodeT ErrContactingPolicyFailed{"ErrContactingPolicyFailed"};
inline constinit const ErrorCodeT ErrCreateFailed{"ErrCreateFailed"};
inline constinit const ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};
inline constinit const ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};
inline constinit const ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};

}  // namespace wyrerr
