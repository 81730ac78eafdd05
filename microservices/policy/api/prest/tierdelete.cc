// The tier delete handler.

#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/tierdelete.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

using internal::Log;

// Deletes one tier: the body is decoded, the id text converted, and policy::DeleteTier called with
// the caller's force flag. A failure at any of these steps stays in the frame's err and ends the
// handler, so the empty reply and Clear belong to success alone.
struct DeleteTierRequestT {
  std::string TierID;
  bool ForceDelete = false;
  WYR_RECORD(DeleteTierRequestT, WYR_KEY(TierID, "id"), WYR_KEY(ForceDelete, "ForceDelete"));
};

}  // namespace

void DeleteTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "DeleteCloudTiers");
  DeleteTierRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    // Each line is its message and the cause.
    constexpr std::string_view kRead = "Error reading input data for delete cloud tier request";
    const std::string decode = in.WithData("Error decoding(JSON) delete cloud tier request");
    // Takes the two plain messages first and then the same two with the cause added; what it
    // returns becomes the frame's error.
    f.err = in.Reported(Log(qlog::kOpModify, in.cause),
                        {kRead, decode, vfmt::Sprintf("%s, %v", kRead, in.cause),
                         vfmt::Sprintf("%s, %v", decode, in.cause)});
    return;
  }
  // Encodes the decoded record again, so the line shows the values acted on, not the raw body.
  Log(qlog::kOpModify).Debugf("delete cloud tier request: %s", jsoncodec::Encode(req));

  auto id = policy::ConvertTierIDFromStr(req.TierID);
  if (!id.ok()) {
    f.err = id.err();
    return;
  }
  // The force flag comes from the body; the last argument is fixed to false here.
  if (wyrerr::Err e = policy::DeleteTier(policy::Instance(), *id, req.ForceDelete, false)) {
    Log(qlog::kOpDelete, e)
        .Debugf("Error deleting cloud tier details from WYR, ID: %s", req.TierID);
    f.err = std::move(e);
    return;
  }
  internal::WriteNoBody(w);
  f.Clear();
}

}  // namespace prest
