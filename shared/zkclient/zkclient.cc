/*
 * Carries ZooKeeper result codes through the general error type and back. MakeError wraps a code
 * and a detail in a shared ZkError, Error renders them as text with the help of CodeText, and
 * CodeOf recovers the code from an error that may have come from elsewhere. A null Err stands for
 * success throughout.
 */
#include "shared/zkclient/zkclient.h"

#include <memory>
#include <string>
#include <string_view>

namespace zkclient {

using wyrerr::Err;

// ---------- codes and errors ----------

std::string_view CodeText(Code code) {
  // There is no default case, so a compiler that checks enum switches can point out a code added
  // without a text. The views refer to string literals and stay valid for the whole run.
  switch (code) {
    case Code::kOk:
      return "ok";
    case Code::kSystemError:
      return "system error";
    case Code::kRuntimeInconsistency:
      return "run time inconsistency";
    case Code::kDataInconsistency:
      return "data inconsistency";
    case Code::kConnectionLoss:
      return "connection loss";
    case Code::kMarshallingError:
      return "marshalling error";
    case Code::kUnimplemented:
      return "unimplemented";
    case Code::kOperationTimeout:
      return "operation timeout";
    case Code::kBadArguments:
      return "bad arguments";
    case Code::kInvalidState:
      return "invalid zhandle state";
    case Code::kNewConfigNoQuorum:
      return "no quorum of new config";
    case Code::kReconfigInProgress:
      return "reconfiguration in progress";
    case Code::kSslConnectionError:
      return "ssl connection error";
    case Code::kApiError:
      return "api error";
    case Code::kNoNode:
      return "node does not exist";
    case Code::kNoAuth:
      return "not authenticated";
    case Code::kBadVersion:
      return "bad version";
    case Code::kNoChildrenForEphemerals:
      return "no children for ephemerals";
    case Code::kNodeExists:
      return "node exists";
    case Code::kNotEmpty:
      return "not empty";
    case Code::kSessionExpired:
      return "session expired";
    case Code::kInvalidCallback:
      return "invalid callback";
    case Code::kInvalidAcl:
      return "invalid acl";
    case Code::kAuthFailed:
      return "authentication failed";
    case Code::kClosing:
      return "zookeeper is closing";
    case Code::kNothing:
      return "(not error) no server responses to process";
    case Code::kSessionMoved:
      return "session moved to another server";
    case Code::kNotReadOnly:
      return "state-changing request is passed to read-only server";
    case Code::kEphemeralOnLocalSession:
      return "attempt to create ephemeral node on a local session";
    case Code::kNoWatcher:
      return "the watcher couldn't be found";
    case Code::kReconfigDisabled:
      return "attempts to perform a reconfiguration operation when reconfiguration feature is "
             "disable";
    case Code::kSessionClosedRequireSaslAuth:
      return "session closed because client failed to authenticate";
    case Code::kThrottledOp:
      return "operation was throttled";
  }
  // Reached for a number that has no case above. ZkError::Error compares against this exact text,
  // so the two must change together.
  return "unknown error";
}

ZkError::ZkError(zkclient::Code code, std::string detail)
    : code_(code), detail_(std::move(detail)) {}

std::string ZkError::Error() const {
  // A kNoNode with detail "/a" reads "zk: node does not exist: /a"; with an empty detail the last
  // part and its colon are left out.
  std::string s = "zk: ";
  s.append(CodeText(code_));
  // Without a text of its own, the number is the only clue, so it is added: "zk: unknown error 7".
  if (CodeText(code_) == "unknown error")
    s.append(" ").append(std::to_string(static_cast<int>(code_)));
  if (!detail_.empty()) s.append(": ").append(detail_);
  return s;
}

Err MakeError(Code code, std::string detail) {
  // The object is const, so copies of the pointer can share it without one holder changing it for
  // another.
  return std::make_shared<const ZkError>(code, std::move(detail));
}

Code CodeOf(const Err& err) {
  if (!err) return Code::kOk;
  // The pointer form of dynamic_cast gives null for another error type instead of throwing. Such
  // errors become kSystemError, so callers cannot tell them from a ZkError that carries that code.
  if (auto* zk = dynamic_cast<const ZkError*>(err.get())) return zk->code();
  return Code::kSystemError;
}

}  // namespace zkclient
