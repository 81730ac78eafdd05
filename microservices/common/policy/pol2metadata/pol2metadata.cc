/*
 * Sends the policy service's three metadata requests through one shared path. Each public function
 * fills a Request with its path, encoded body, error texts and rule for success, and Do posts it
 * and turns the outcome into null or an error. The base URL and the HTTP client sit together in
 * one process-wide slot, which the test hooks replace and restore.
 */
#include "microservices/common/policy/pol2metadata/pol2metadata.h"

#include <memory>
#include <utility>

#include "shared/httpclient/serviceslot.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace pol2metadata {
namespace {

const qlog::LogFields kLog{qlog::kModPolicy, qlog::kOpInit, nullptr};

httpclient::ServiceSlot g_slot("http://" + std::string(kMetadataServiceHost) + ":" +
                               std::to_string(kMetadataServicePort));

// The shared pointer keeps the state, and with it the client, alive for as long as the caller
// holds it, even if SetForTest replaces it meanwhile.
std::shared_ptr<const httpclient::ServiceSlot::State> Current() { return g_slot.Current(); }

// What differs between the requests; Do holds everything they have in common.
struct Request {
  std::string_view path;
  std::string body;
  const char* build_msg;
  wyrerr::ErrorCodeT no_answer;  // what a service that does not answer gives
  bool deletion;                 // 200 only, the status in the peer text
};

// Returns null on success. Without a reply, the transport stage picks the code: the URL could not
// be used, the service did not answer, or its reply could not be read. With a reply, only the
// status counts.
wyrerr::Err Do(const Request& r) {
  const std::string url = BaseURL() + std::string(r.path);
  kLog.Debugf("Metadata Service endPoint : %s", url);
  auto reply = Current()->http->Post(url, {}, r.body);
  if (!reply.ok()) {
    const httpclient::TransportError* t = httpclient::AsTransport(reply.err());
    const qlog::LogFields at{kLog.module, kLog.operation, reply.err()};
    // An error that is not a transport error is treated as a sending failure and so gives the
    // request's no_answer code.
    switch (t != nullptr ? t->stage() : httpclient::Stage::kSend) {
      case httpclient::Stage::kBuild:
        at.Debugf("%s, request-url: %s", r.build_msg, url);
        return wyrerr::New(wyrerr::ErrUnableToCreateNewRequest, r.build_msg, reply.err());
      case httpclient::Stage::kSend: {
        std::string text = vfmt::Sprintf("Error sending %s request to Metadata service", url);
        at.Debugf("%s", text);
        return wyrerr::New(r.no_answer, std::move(text), reply.err());
      }
      // Leaves the switch for the reading error built below it.
      case httpclient::Stage::kRead:
        break;
    }
    std::string text =
        vfmt::Sprintf("Error reading response for %s request from metadata service", url);
    at.Debugf("%s", text);
    return wyrerr::New(wyrerr::ErrReadingRestResponse, std::move(text), reply.err());
  }
  const int status = reply->status;
  // For example, 204 and 600 fail a deletion but pass the database-connection request; 300 to 599
  // fail both.
  const bool failed = r.deletion ? status != 200 : status >= 300 && status <= 599;
  if (!failed) return nullptr;
  qlog::LogFields{kLog.module, kLog.operation, wyrerr::Plain(reply->body)}.Errorf("%s", url);
  std::string text =
      r.deletion
          ? vfmt::Sprintf("Meta data service failed to process %s request with err %v", url, status)
          : vfmt::Sprintf("Meta data service failed to process %s request", url);
  // A deletion answered with 500 and "boom" gives "... request with err 500::boom"; with an empty
  // body the text ends in "::".
  return wyrerr::NewPeerServiceError(status, text + "::" + reply->body);
}

}  // namespace

std::string BaseURL() { return Current()->base; }

void SetForTest(std::string base, httpclient::ClientOptions options) {
  g_slot.Set(std::move(base), std::move(options));
}

void ResetForTest() { g_slot.Reset(); }

wyrerr::Err DeleteMetaDataForceTierDeletion(qalmsg::TierIDT tierID) {
  return Do({.path = kForceDeletePath,
             .body = jsoncodec::Encode(ForceDeleteObjectsInput{.TierId = tierID}),
             .build_msg = "Unable to create metadata request",
             .no_answer = wyrerr::ErrUplAgentTierDeletionFailed,
             .deletion = true});
}

// Differs from the tier deletion in the code for a service that does not answer: callers get
// ErrMarshallingFailed here.
wyrerr::Err DeleteMetaDataForModifiedFiles(std::string_view fileID) {
  DeleteMetaDataInput in{
      .FileID = std::string(fileID), .RunID = 0, .UndoTx = false, .AdminRecall = true};
  return Do({.path = kDeletePath,
             .body = jsoncodec::Encode(in),
             .build_msg = "Unable to create metadata delete request",
             .no_answer = wyrerr::ErrMarshallingFailed,
             .deletion = true});
}

wyrerr::Err InitDBConnectionInMetadata() {
  return Do({.path = kInitDBPath,
             .body = {},
             .build_msg = "Unable to create client request",
             .no_answer = wyrerr::ErrUnknownClAccount,
             .deletion = false});
}

}  // namespace pol2metadata
