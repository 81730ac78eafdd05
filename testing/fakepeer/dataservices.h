#pragma once
// The data and metadata services as loopback fakes over plain HTTP: every
// path of theirs answers 200 with an empty body until a test scripts it;
// requests are recorded with their headers (the Wyr-Arg header among them)
// and bodies.

#include <string>
#include <string_view>

#include "testing/fakepeer/fakepeer.h"

namespace fakepeer {

inline constexpr std::string_view kDataValidateCloudAccount = "/api/v1/data/cloudaccounts/validate";
inline constexpr std::string_view kDataValidateResrcName =
    "/api/v2/data/cloudaccounts/validate_cloudstorage_resrc_name";
inline constexpr std::string_view kDataInitDB = "/api/v1/data/initdb";
inline constexpr std::string_view kDataDeleteChunk = "/api/v1/data/delete_chunk";

inline constexpr std::string_view kMetadataForceDelete = "/api/v1/metadata/forcedelete";
inline constexpr std::string_view kMetadataDelete = "/api/v1/metadata/delete";
inline constexpr std::string_view kMetadataInitDB = "/api/v1/metadata/initdb";

class FakeDataService {
 public:
  explicit FakeDataService(std::string address = "127.0.0.1");
  Server& server() { return server_; }
  const Server& server() const { return server_; }
  // "http://127.0.0.1:port": the clients' base address.
  std::string URL() const { return server_.URL(); }

 private:
  Server server_;
};

class FakeMetadataService {
 public:
  explicit FakeMetadataService(std::string address = "127.0.0.1");
  Server& server() { return server_; }
  const Server& server() const { return server_; }
  std::string URL() const { return server_.URL(); }

 private:
  Server server_;
};

}  // namespace fakepeer
