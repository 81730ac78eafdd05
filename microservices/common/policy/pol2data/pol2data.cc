/*
 * Sends requests to the data service over HTTP and turns its answers into coded errors. The public
 * calls build a record, encode it as JSON and pass it to PostToDataService, which places it in a
 * header or the body and checks the status. InitDBConnectionInData has no payload and words its
 * errors differently, so it calls Send directly. Send is the one place where a request goes out
 * and where transport failures get their codes. The base address and the client live together in
 * one slot, which tests can replace.
 */
#include "microservices/common/policy/pol2data/pol2data.h"

#include <memory>
#include <utility>

#include "microservices/common/crypt/crypt.h"
#include "shared/httpclient/serviceslot.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace pol2data {
namespace {

httpclient::ServiceSlot g_slot("http://" + std::string(kDataServiceHost) + ":" +
                               std::to_string(kDataServicePort));

// The caller shares ownership of the state, so a request keeps its client even when the slot is
// set anew meanwhile.
std::shared_ptr<const httpclient::ServiceSlot::State> Current() { return g_slot.Current(); }

httpclient::Stage StageOf(const wyrerr::Err& err) {
  const httpclient::TransportError* t = httpclient::AsTransport(err);
  // An error that carries no transport stage counts as a failed send.
  return t != nullptr ? t->stage() : httpclient::Stage::kSend;
}

// Sends one POST; a transport failure comes back as the coded error with
// its text, logged at debug level, as every data-service request reports
// it.
wyrerr::Result<httpclient::Reply> Send(const qlog::LogFields& log, const std::string& url,
                                       const httpclient::Headers& headers, std::string_view body,
                                       std::string_view sendText, std::string_view readText) {
  log.Debugf("Data Service endPoint : %s", url);
  auto reply = Current()->http->Post(url, headers, body);
  if (reply.ok()) return reply;
  qlog::LogFields at{log.module, log.operation, reply.err()};
  // The stage decides the code and the text: a request that could not be built, one that could not
  // be sent, or an answer that could not be read. The original error stays attached as the cause
  // in each case.
  switch (StageOf(reply.err())) {
    case httpclient::Stage::kBuild:
      at.Debugf("%s, request-url: %s", "Unable to create client request", url);
      return wyrerr::New(wyrerr::ErrUnableToCreateNewRequest, "Unable to create client request",
                         reply.err());
    case httpclient::Stage::kSend:
      at.Debugf("%s", sendText);
      return wyrerr::New(wyrerr::ErrUnknownClAccount, std::string(sendText), reply.err());
    // Leaves the switch for the read failure handled below it, so the function has a return on
    // each path.
    case httpclient::Stage::kRead:
      break;
  }
  at.Debugf("%s", readText);
  return wyrerr::New(wyrerr::ErrReadingRestResponse, std::string(readText), reply.err());
}

}  // namespace

std::string BaseURL() { return Current()->base; }

void SetForTest(std::string base, httpclient::ClientOptions options) {
  g_slot.Set(std::move(base), std::move(options));
}

void ResetForTest() { g_slot.Reset(); }

// The payload travels either in the argument header with an empty body or, with `inBody`, in the
// body without that header. The two validations use the header and DeleteChunks uses the body.
// `name` only appears in messages.
wyrerr::Err PostToDataService(std::string_view op, const std::string& url, std::string_view name,
                              std::string_view payload, bool inBody) {
  const qlog::LogFields log{qlog::kModPolicy, op, nullptr};
  httpclient::Headers headers;
  if (!inBody) headers.emplace_back(kArgHeader, payload);
  // The formatted texts are temporaries that live until this statement ends. That suffices,
  // because Send copies the one it needs into its error.
  auto reply = Send(log, url, headers, inBody ? payload : std::string_view(),
                    vfmt::Sprintf("Error sending %s request to Data service", name),
                    vfmt::Sprintf("Error reading response for %s request from Data service", name));
  if (!reply.ok()) return reply.err();
  // Every status from 300 on fails: a 5xx (the data service's or a proxy's)
  // must not pass for an accepted account or a deleted chunk.
  if (reply->status >= 300) {
    qlog::LogFields{qlog::kModPolicy, op, wyrerr::Plain(reply->body)}.Errorf(
        "%s", vfmt::Sprintf("Data service failed to process %s request, resp.StatusCode %d", name,
                            reply->status));
    // Moves the body out of the reply, so it has to stay after the log line, which reads it.
    return wyrerr::NewPeerServiceError(reply->status, std::move(reply->body));
  }
  return nullptr;
}

wyrerr::Err ValidateCloudAccount(std::string_view name, std::string_view type, std::string_view uri,
                                 std::string_view region, std::string_view storageAccountName,
                                 std::string_view secKeyID, std::string_view secKey,
                                 std::string_view serviceAccountInfo, std::string_view projectID) {
  ValidateCloudAccountRequestT req{.Name = std::string(name),
                                   .Type = std::string(type),
                                   .URI = std::string(uri),
                                   .Region = std::string(region),
                                   .StorageAccountName = std::string(storageAccountName),
                                   .SecKeyID = std::string(secKeyID),
                                   .SecKey = {},
                                   .ServiceAccountInfo = {},
                                   .ProjectID = {}};
  // The type decides which text is opened: the service account info for "GCS", the secret key for
  // any other type. The comparison is exact, so "gcs" would take the secret key.
  const bool gcs = type == "GCS";
  auto opened = wyrcrypt::GenericCrypt{}.DecryptWithQOREncKeyStr(gcs ? serviceAccountInfo : secKey);
  if (!opened.ok()) {
    qlog::LogFields{qlog::kModPRest, qlog::kOpRead, opened.err()}.Errorf(
        "%s", "Error decrypting secKey before validation of cloud account request");
    // A text that cannot be decrypted ends the call here, before a request is sent, with an error
    // about the input's format.
    return wyrerr::New(wyrerr::ErrInvalidInputFormat,
                       "Error decrypting secKey validate cloud account request", opened.err());
  }
  if (gcs) {
    // The project ID is passed on for GCS only. For other types the argument is ignored and the
    // field stays empty.
    req.ProjectID = std::string(projectID);
    req.ServiceAccountInfo = std::move(*opened);
  } else {
    req.SecKey = std::move(*opened);
  }
  // A record of texts always encodes.
  return PostToDataService(qlog::kOpRead, BaseURL() + std::string(kValidateCloudAccountPath),
                           "validate cloud account", jsoncodec::Encode(req), false);
}

// Names the account by its name, type and ID and carries no secret, so nothing needs decrypting
// here.
wyrerr::Err ValidateCloudStorageResrcName(std::string_view clAcName, std::string_view clAcType,
                                          qalmsg::CloudAccountIDT clAcID,
                                          std::string_view bucketName, std::string_view region) {
  ValidateCloudStorageResrcNameRequestT req{.ClAcName = std::string(clAcName),
                                            .ClAcType = std::string(clAcType),
                                            .ClAcID = clAcID,
                                            .CloudStorageResrcName = std::string(bucketName),
                                            .Region = std::string(region)};
  return PostToDataService(qlog::kOpRead, BaseURL() + std::string(kValidateResrcNamePath),
                           "validate cloudStorage resrc name", jsoncodec::Encode(req), false);
}

wyrerr::Err DeleteChunks(std::string_view fileID,
                         const std::vector<qalmsg::FileChunkInfo>& chunks) {
  qlog::LogFields{qlog::kModUplAgent, qlog::kOpJobRun, nullptr}.Infof(
      "Sending delete chunk event for file %s", fileID);
  qalmsg::DeleteChunkObjectsInput req;
  for (const qalmsg::FileChunkInfo& c : chunks) {
    // Made with the first chunk, so an empty list leaves the field unset, which is not the same as
    // an empty array. With three chunks it is made once and filled three times.
    if (!req.Chunks) req.Chunks.emplace();
    req.Chunks->push_back(qalmsg::Chunk{c.ChunkID});
  }
  return PostToDataService(qlog::kOpRead, BaseURL() + std::string(kDeleteChunkPath),
                           "delete request on move on modified", jsoncodec::Encode(req), true);
}

wyrerr::Err InitDBConnectionInData() {
  const qlog::LogFields log{qlog::kModPolicy, qlog::kOpInit, nullptr};
  const std::string url = BaseURL() + std::string(kInitDBPath);
  // The full URL stands where the other requests put a short name, so it appears in both failure
  // texts.
  auto reply =
      Send(log, url, {}, {}, vfmt::Sprintf("Error sending %s request to Data service", url),
           vfmt::Sprintf("Error reading response for %s request from Data service", url));
  if (!reply.ok()) return reply.err();
  // A status from 300 to 599 is a failure; 200 or 204 goes on to the success return.
  if (reply->status >= 300 && reply->status <= 599) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, wyrerr::Plain(reply->body)}.Errorf("%s", url);
    // The service's own answer is appended after "::". A body of "no db" gives a text ending in
    // "request::no db", so the caller sees both which request failed and why.
    return wyrerr::NewPeerServiceError(
        reply->status,
        vfmt::Sprintf("Data service failed to process %s request", url) + "::" + reply->body);
  }
  return nullptr;
}

}  // namespace pol2data
