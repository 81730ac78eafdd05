// The encryption-policy handlers. They preset nothing, answer a body that
// cannot be read or decoded alike, and log every exit.

#include "microservices/common/policy/encryption.h"
#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"

namespace prest {

namespace {

constexpr char kJSON[] = "application/json";
constexpr char kBadInput[] = "Error reading input data for update job status(mgmt) request";

using internal::Log;

}  // namespace

void SetEncryptPolicy(rest::ResponseWriter& w, rest::Request& r) {
  // The frame starts with a null error, and its destructor runs on every way out: it calls
  // on_return with the final f.err, then hands a non-null error to the rest layer. A return path
  // therefore only has to set f.err before leaving.
  internal::PlainFrame f(r);
  f.on_return = [](const wyrerr::Err& err) {
    Log(qlog::kOpCrypt).Debugf("Returning from Set encrypt policy, err: %v", err);
  };
  wyrsql::CryptPolicy req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    Log(qlog::kOpCrypt)
        .Debugf(in.failure == internal::BodyRead::Failure::kRead
                    ? "Error reading input data for encrypt policy request"
                    : "Error unmarshalling encrypt policy request");
    // The log line above tells a read failure from a decode failure; the reply uses one code and
    // text for both, with the cause attached.
    f.err = in.CodedAs(wyrerr::ErrInputError, kBadInput);
    return;
  }
  Log(qlog::kOpExecute).Infof("Setting up Encryption policy: %v\n", req);
  if (wyrerr::Err err = policy::SetEncryptPolicy(policy::Instance(), req)) {
    // The policy layer's error passes through unwrapped, so its own code decides the answer: a
    // pool size of 126 comes back as ErrInvalidInput with status 400.
    f.err = err;
    return;
  }
  Log(qlog::kOpExecute).Infof("Encryption policy updated: %v\n", req.EncKeySize);
  internal::WriteNoBody(w, kJSON);
  f.Clear();
}

void GetEncryptPolicy(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r);
  f.on_return = [](const wyrerr::Err& err) {
    Log(qlog::kOpCrypt).Debugf("Returning from Get encrypt policy, err: %v", err);
  };
  Log(qlog::kOpExecute).Infof("Fetching Encryption policy\n");
  auto got = policy::GetEncryptPolicy(policy::Instance());
  if (!got.ok()) {
    f.err = got.err();
    return;
  }
  // A read can succeed and still find no policy, so the value is tested apart from the result.
  // Both tests must come before the double dereference below.
  if (!*got) {
    f.err = wyrerr::New(wyrerr::ErrEncryptPolicyNotFound, "Encryption Policy not configured");
    return;
  }
  if (wyrerr::Err err = internal::WriteJSON(w, **got, kJSON)) {
    Log(qlog::kOpExecute).Errorf("%v", err);
    f.err = wyrerr::New(wyrerr::ErrInternalError, "Error while encoding list roles reply", err);
    return;
  }
  f.Clear();
}

}  // namespace prest
