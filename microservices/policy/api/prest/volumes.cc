// An agent's volume list, with the media volume the configuration store
// assigns to it.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/ybrtiers.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "microservices/policy/api/prest/internal/media.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/params.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

// Answers with the volumes of one agent. The handler refuses an empty agent name, reads the media
// paths and server names from the configuration store, and lets GetMediaForHost pick the path for
// this agent by position in the two comma lists. That path goes to policy::ListVolumes, and the
// result is copied into records with the REST keys. Errors are left in the PlainFrame, which is
// cleared only after the list is written.
struct GetVolumeListRequestT {
  std::string AgentName;
  bool YBRPair = false;
  WYR_RECORD(GetVolumeListRequestT, WYR_KEY(AgentName, "agentName"), WYR_KEY(YBRPair, "ybrpair"));
};

// The engine's own volume record is copied into this one so that the REST keys are set here:
// VolName goes out as "name".
struct VolumeInfoT {
  std::string VolName;
  bool TierExists = false;
  std::string ShadowVolume;
  WYR_RECORD(VolumeInfoT, WYR_KEY(VolName, "name"), WYR_KEY(TierExists, "tierExists"),
             WYR_KEY(ShadowVolume, "shadowvolume"));
};

namespace internal {
namespace {

// The multi-byte white space characters in UTF-8 (the ASCII ones are
// tested apart).
constexpr std::array<std::string_view, 18> kWideSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
// Held outside the array, so SpaceAt tries it separately, after the others.
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
// return.
bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space character `text` starts (front) or ends
// with; 0 when it does not.
std::size_t SpaceAt(std::string_view text, bool front) {
  // front() and back() are undefined on an empty view, and the 0 is what ends the loops in
  // TrimSpace.
  if (text.empty()) return 0;
  if (AsciiSpace(front ? text.front() : text.back())) return 1;
  auto matches = [&](std::string_view s) {
    return front ? text.starts_with(s) : text.ends_with(s);
  };
  // Whole sequences are compared, each beginning with a UTF-8 lead byte, so in valid text a match
  // at the end never cuts a character in half.
  for (std::string_view s : kWideSpace) {
    if (matches(s)) return s.size();
  }
  return matches(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// Empty items are kept, since positions must line up between two lists: "a,,b" gives three items.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> SplitAll(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = text.find(',');
    // Without a comma the position is npos and substr takes the rest, so the last item is stored
    // before the loop ends.
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// Removes one character per step until SpaceAt returns 0. The result is a view into the same
// buffer, not a copy.
std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = SpaceAt(text, true)) text.remove_prefix(n);
  while (std::size_t n = SpaceAt(text, false)) text.remove_suffix(n);
  return text;
}

// With paths "/m1,/m2,/m3" and servers "srv1, srv2,srv3", host "srv2" matches item 1 once its
// space is trimmed and gets "/m2". The comparison is case-sensitive, so "SRV2" gets an empty path.
std::string GetMediaForHost(std::string_view paths, std::string_view servers,
                            std::string_view host) {
  const std::vector<std::string_view> serverList = SplitAll(servers);
  const std::vector<std::string_view> pathList = SplitAll(paths);
  for (std::size_t i = 0; i < serverList.size(); ++i) {
    if (TrimSpace(serverList[i]) != host) continue;
    // The first matching server decides. If it has no path at its position the result is empty,
    // and later duplicates are not tried.
    if (i >= pathList.size()) return "";
    return std::string(TrimSpace(pathList[i]));
  }
  return "";
}

}  // namespace internal

namespace {

using internal::Log;

}  // namespace

void GetVolumesListForAgent(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetVolumesListForAgent");
  GetVolumeListRequestT req;
  internal::BodyRead body = internal::ReadWhole(r, req);
  if (!body.ok()) {
    constexpr std::string_view kRead = "Error reading input data for volume list request";
    const std::string decode =
        vfmt::Sprintf("Error decoding volume list request, data: %s", body.body);
    f.err = body.Reported(Log(qlog::kOpRead), {kRead, decode, kRead, decode});
    return;
  }
  // A body without agentName leaves the default empty string and is refused here too, before the
  // store or an agent is asked.
  if (req.AgentName.empty()) {
    constexpr std::string_view kEmpty = "Agent can't be empty name";
    f.err = wyrerr::New(wyrerr::ErrInputError, std::string(kEmpty));
    Log(qlog::kOpRead, f.err).Debugf("%s", kEmpty);
    return;
  }
  Log(qlog::kOpRead).Debugf("mgmt::GetVolumes: Agent Name \"%v\"", req.AgentName);
  auto media = qzk::GetMediaVolume();
  // A store that cannot be read ends the request, whereas an agent with no assigned volume goes on
  // with an empty path.
  if (!media.ok()) {
    f.err = wyrerr::New(wyrerr::ErrInvalidInputFormat, "Error reading media volume from zk",
                        media.err());
    return;
  }
  Log(qlog::kOpRead)
      .Debugf("Getting media volume from zk to be %s and server name %s ", media->path,
              media->server_name);
  const std::string mediaPath =
      internal::GetMediaForHost(media->path, media->server_name, req.AgentName);
  // mediaPath.empty() tells the agent whether to check for media itself: an empty path gives true,
  // "/m2" gives false.
  auto volumes = policy::ListVolumes(policy::Instance(), req.AgentName, req.YBRPair,
                                     mediaPath.empty(), mediaPath);
  if (!volumes.ok()) {
    Log(qlog::kOpCreate, volumes.err()).Errorf("%s", volumes.err()->Error());
    f.err = volumes.err();
    return;
  }
  // Stays unset until the first Append, so an agent without volumes is answered with null.
  internal::BuiltList<VolumeInfoT> list;
  for (const qalmsg::VolumeInfoT& v : *volumes) {
    internal::Append(list, VolumeInfoT{v.VolName, v.TierExists, v.ShadowVolume});
  }
  (void)internal::WriteJSON(w, list);
  Log(qlog::kOpRead).Debugf("Return volumes mgmt::GetVolumes: \"%v\"", list);
  f.Clear();
}

}  // namespace prest
