/*
 * Starts a plain HTTP server inside each of the two fakes and registers an empty 200 reply for its
 * listed paths; a later On through server() replaces such a reply, and other paths get 404.
 */
#include "testing/fakepeer/dataservices.h"

#include <utility>

namespace fakepeer {
namespace {

Options Plain(std::string address) {
  Options o;
  o.address = std::move(address);
  return o;
}

}  // namespace

FakeDataService::FakeDataService(std::string address) : server_(Plain(std::move(address))) {
  for (std::string_view p :
       {kDataValidateCloudAccount, kDataValidateResrcName, kDataInitDB, kDataDeleteChunk}) {
    server_.On(std::string(p), Reply{});
  }
}

FakeMetadataService::FakeMetadataService(std::string address) : server_(Plain(std::move(address))) {
  for (std::string_view p : {kMetadataForceDelete, kMetadataDelete, kMetadataInitDB}) {
    server_.On(std::string(p), Reply{});
  }
}

}  // namespace fakepeer
