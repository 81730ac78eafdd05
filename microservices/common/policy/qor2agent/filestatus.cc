/*
 * Asks the agent that serves a file's tier whether the file has changed, by either of two endpoint
 * versions. Both public calls go through one helper, which follows `info.Source` to the tier row,
 * the tier to its agent row, and posts the file's description as JSON to that agent's host. The
 * helper turns anything but a 200 into an error, so the callers differ only in what they take from
 * its result: version 1 decodes the reply body, version 2 passes on the status and the error.
 */
#include "microservices/common/policy/qor2agent/filestatus.h"

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"

namespace qor2agent {
namespace {

using internal::Log;
using qlog::Level;

constexpr std::string_view kFileStatusPath = "/api/v1/filestatus";
constexpr std::string_view kFileStatusV2Path = "/api/v2/filestatus";

// What one exchange left behind. `reply` is meaningful only while `err` is null, and `status` is
// nonzero only together with an error. `name` and `host` stay empty when a look-up fails.
struct Asked {
  wyrerr::Err err;
  httpclient::Reply reply;  // a 200
  int status = 0;           // any other status (with err)
  std::string name;         // the agent's row
  std::string host;
};

Asked Ask(bool v2, std::string_view fileId, std::string_view volName, std::string_view name,
          const std::optional<std::vector<std::string>>& path, const qalmsg::MetadataInfo& info,
          const std::optional<std::vector<qalmsg::ChunkInfo>>& chunks, const wyrsql::SqlDB& db) {
  Asked out;
  // The two look-ups depend on each other: the tier row supplies the AgentID for the second. Their
  // errors go back unchanged, so a caller can tell an unknown tier from an unknown agent by the
  // code.
  auto tier = wyrsql::FindByIDInTiersJournal(db, info.Source);
  if (!tier.ok()) {
    out.err = tier.err();
    return out;
  }
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, tier->AgentID);
  if (!agent.ok()) {
    out.err = agent.err();
    return out;
  }
  out.name = agent->AgentName;
  out.host = agent->AgentHost;
  Log(Level::kDebug,
      vfmt::Sprintf("%s: Sending check file status to agent = %s\n", "getFileStatus", out.name));
  // The request holds its own copy of the metadata, so the sorting below leaves the caller's
  // `info` as it was.
  FileStatusRequestT ask{std::string(fileId), path,          std::string(volName),
                         std::string(name),   info.Metadata, chunks};
  // Nested objects keep the order they were stored in; the agent sees
  // every level sorted.
  if (ask.Metadata) {
    // The map already orders the top-level keys, so only the values need sorting:
    // {"n":{"z":1,"y":2}} goes out with y before z.
    for (auto& [key, value] : *ask.Metadata) value.SortKeys();
  }
  std::string body = jsoncodec::Encode(ask);
  Log(Level::kDebug, vfmt::Sprintf("File status request : %s", body));

  internal::Request req;
  req.host = out.host;
  req.path = v2 ? kFileStatusV2Path : kFileStatusPath;
  req.content_type = "application/json";
  req.body = body;
  req.post.close = true;
  req.post.status_first = true;
  req.post.headers_only = v2;
  // Other statuses must come back as replies rather than errors, because the check after Do()
  // records the number for version 2's caller.
  req.judge_status = false;
  req.build = {vfmt::Sprintf("Error generating file status request for Agent: %s", out.name)};
  // The version 2 message ends in ", " because the text of the send error is appended to it;
  // version 1 keeps that error only as the cause.
  if (v2) {
    req.send = {
        vfmt::Sprintf("Error sending file status request to Agent: %s(%s), ", out.name, out.host),
        Level::kDebug, true};
  } else {
    req.send = {
        vfmt::Sprintf("Error sending file status request to Agent: %s(%s)", out.name, out.host)};
  }
  req.read = {vfmt::Sprintf("Error reading response for File status request from Agent: %s(%s)",
                            out.name, out.host)};
  auto reply = internal::Do(req);
  if (!reply.ok()) {
    out.err = reply.err();
    return out;
  }
  // Exactly 200 counts: a 201 or 204 is a failure too. The error gets no cause, since the exchange
  // itself worked.
  if (reply->status != 200) {
    out.status = reply->status;
    out.err = internal::Failed(
        wyrerr::ErrContactingAgentFailed,
        {vfmt::Sprintf("Error sending file status request to Agent: %s(%s): Error code %d",
                       out.name, out.host, reply->status)},
        nullptr);
    return out;
  }
  out.reply = std::move(*reply);
  return out;
}

}  // namespace

wyrerr::Result<bool> GetFileStatus(std::string_view fileId, std::string_view volName,
                                   std::string_view name,
                                   const std::optional<std::vector<std::string>>& path,
                                   const qalmsg::MetadataInfo& info,
                                   const std::optional<std::vector<qalmsg::ChunkInfo>>& chunks,
                                   const wyrsql::SqlDB& db) {
  Asked a = Ask(false, fileId, volName, name, path, info, chunks, db);
  if (a.err != nullptr) return a.err;
  FileStatusResponseT got;
  // A body that doesn't decode, an empty one included, is an error. A valid object without the
  // key, such as {}, leaves Modified at its default and so reports false.
  if (wyrerr::Err err = jsoncodec::Decode(a.reply.body, got)) {
    return internal::Failed(
        wyrerr::ErrAgentResponseInvalidFormat,
        {vfmt::Sprintf("Error unmarshalling(JSON) response for File status request from Agent: %s",
                       a.name)},
        err);
  }
  Log(Level::kDebug, vfmt::Sprintf("File modified status %v for file %s", got.Modified,
                                   path.value_or(std::vector<std::string>{})));
  return got.Modified;
}

FileStatusV2Result GetFileStatusV2(std::string_view fileId, std::string_view volName,
                                   std::string_view name,
                                   const std::optional<std::vector<std::string>>& path,
                                   const qalmsg::MetadataInfo& info,
                                   const std::optional<std::vector<qalmsg::ChunkInfo>>& chunks,
                                   const wyrsql::SqlDB& db) {
  Asked a = Ask(true, fileId, volName, name, path, info, chunks, db);
  // After a 200 the status is still its initial 0, so success is {0, null}; a 404 gives {404,
  // error}.
  return {a.status, a.err};
}

}  // namespace qor2agent
