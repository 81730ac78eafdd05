// The agents' reports (a tier's YBR epoch, rate-limit counts) and the named
// configuration parameters they fetch.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/policy/ybrtiers.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "microservices/policy/throttle/throttle.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/params.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

// Takes three kinds of agent request over HTTP: a new epoch for a tier, a pair of request counts,
// and a fetch of the configuration parameters. The two reports decode a JSON body into a record,
// check its texts and hand the result to the policy engine or the throttle; the fetch reads the
// config store and does not look at the body. Each handler opens a PlainFrame first. A failure is
// left in the frame's err and the handler returns; success writes the answer and ends with
// Clear().
struct AgentUpdateTierDataRequestT {
  std::string TierID;
  std::string Epoch;
  WYR_RECORD(AgentUpdateTierDataRequestT, WYR_KEY(TierID, "id"), WYR_KEY(Epoch, "epoch"));
};

// Both counts travel as JSON strings. A bare number such as {"totalRequests":1} fails in decoding,
// before the count parser in RateLimitReport sees it.
struct RateLimitReportRequestT {
  std::string TotalRequests;
  std::string RejectedRequests;
  WYR_RECORD(RateLimitReportRequestT, WYR_KEY(TotalRequests, "totalRequests"),
             WYR_KEY(RejectedRequests, "rejectedRequests"));
};

namespace {

using internal::Log;

}  // namespace

void UpdateYBREpochData(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateYBREpochData");
  AgentUpdateTierDataRequestT req;
  internal::BodyRead body = internal::ReadWhole(r, req);
  if (!body.ok()) {
    constexpr std::string_view kRead = "Error reading input data for update tier request";
    const std::string decode =
        vfmt::Sprintf("Error decoding update tier optional data request, data: %s", body.body);
    f.err = body.Reported(Log(qlog::kOpExecute), {kRead, decode, kRead, decode});
    return;
  }
  Log(qlog::kOpModify).Infof("Update tier ybr data request: %v", req);
  // The id is still text here and is range-checked by the conversion: "x" and "2147483648" are
  // both turned down, so the engine gets a converted id or is not called.
  auto tier = policy::ConvertTierIDFromStr(req.TierID);
  if (!tier.ok()) {
    constexpr std::string_view kMsg = "Error converting tier id from string";
    Log(qlog::kOpRead, tier.err()).Debugf("%s, id-string: %s", kMsg, req.TierID);
    f.err = wyrerr::New(wyrerr::ErrInputError, std::string(kMsg), tier.err());
    return;
  }
  Log(qlog::kOpExecute).Infof("Updating YBR Epoach for Tier: %v\n", *tier);
  // The engine's error is passed on unwrapped, so the caller sees its own code, for instance
  // ErrUnknownClTier for a tier that is not stored. The epoch is not checked here; an empty one is
  // handed on like any other.
  if (wyrerr::Err err = policy::UpdateYBRTierData(policy::Instance(), *tier, req.Epoch)) {
    f.err = std::move(err);
    return;
  }
  Log(qlog::kOpModify).Infof("Updated tier ybr data sucessfully: %v", req);
  internal::WriteNoBody(w);
  f.Clear();
}

void RateLimitReport(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "RateLimitReport");
  RateLimitReportRequestT req;
  internal::BodyRead body = internal::ReadWhole(r, req);
  if (!body.ok()) {
    constexpr std::string_view kRead = "Error reading input data for rate limit report request";
    const std::string decode =
        vfmt::Sprintf("Error decoding rate limit report request, data: %s", body.body);
    f.err = body.Reported(Log(qlog::kOpModify), {kRead, decode, kRead, decode});
    return;
  }
  // The log names the peer by RemoteAddr(), while the totals are keyed by RemoteHost().
  Log(qlog::kOpModify).Infof("Client: %s, Rate limit report request: %v", r.RemoteAddr(), req);
  // The peer's address without port (or brackets), so that every connection
  // of one agent, over IPv4 or IPv6, counts under one key.
  const std::string& client = r.RemoteHost();
  // Parses one count strictly as an unsigned 64-bit number: a sign, an empty text or
  // 18446744073709551616 is an error. The message names the count through `what`; the parser's own
  // reason travels as the cause in the error.
  auto count = [&](const std::string& text,
                   std::string_view what) -> wyrerr::Result<std::uint64_t> {
    auto v = numtext::Uint<std::uint64_t>(text);
    if (v.ok()) return *v;
    std::string msg = vfmt::Sprintf("Error converting %s request count: %s", what, text);
    wyrerr::Err err = wyrerr::New(wyrerr::ErrInputError, msg, v.err());
    Log(qlog::kOpModify, err).Debugf("%s", msg);
    return err;
  };
  auto total = count(req.TotalRequests, "total");
  if (!total.ok()) {
    f.err = total.err();
    return;
  }
  // Both counts must parse before anything is reported. With total "1" and rejected "+1" the
  // request is refused and the total of 1 is dropped too.
  auto rejected = count(req.RejectedRequests, "rejected");
  if (!rejected.ok()) {
    f.err = rejected.err();
    return;
  }
  throttle::ReportEvent(throttle::EventDataT{client, *total, *rejected});
  Log(qlog::kOpModify)
      .Infof("Client: %s, Rate limit report update successful. %v", r.RemoteAddr(), req);
  internal::WriteNoBody(w);
  f.Clear();
}

void GetConfigParams(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetConfigParams");
  auto all = qzk::GetAllConfig();
  if (!all.ok()) {
    constexpr std::string_view kMsg = "Error fetching config parameter details from config store";
    f.err = wyrerr::New(wyrerr::ErrInputError, std::string(kMsg), all.err());
    Log(qlog::kOpModify, all.err()).Debugf("%s", kMsg);
    return;
  }
  // std::map keeps its keys in byte order. The values hold stored
  // credentials and the wrapped master key: only the names are logged.
  std::string json = jsoncodec::Encode(*all);
  std::vector<std::string> names;
  names.reserve(all->size());
  for (const auto& [name, value] : *all) names.push_back(name);
  Log(qlog::kOpCreate).Infof("GetConfigParams Params requested.: %v", names);
  (void)internal::WriteBody(w, std::move(json), {});
  f.Clear();
}

}  // namespace prest
