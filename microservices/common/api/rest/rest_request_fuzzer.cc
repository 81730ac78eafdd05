// Any request gives a clean reading: target, query and both form bodies are
// read without a crash, a masked URI read again holds no access_token value,
// and a redirect's Location reads back as the cleaned path with no raw line
// break in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The target up to the first NUL, the body after it.
  std::size_t nul = in.find('\0');
  httpcore::Request raw;
  raw.method = "POST";
  raw.target = std::string(in.substr(0, nul));
  raw.body = nul == std::string_view::npos ? std::string() : std::string(in.substr(nul + 1));
  static const char* kTypes[] = {"application/x-www-form-urlencoded",
                                 "multipart/form-data; boundary=b",
                                 "Multipart/Form-Data; boundary=\"a b\"", "application/json"};
  raw.headers = {{"Content-Type", kTypes[data[0] % 4]}};

  rest::Request r(raw);
  (void)r.FormValue("access_token");
  (void)r.Form();
  if (r.valid()) {
    std::string clean = rest::internal::CleanRoutePath(r.Path());
    std::string location = rest::internal::EscapePath(clean);
    if (location.find_first_of("\r\n") != std::string::npos) std::abort();
    httpcore::Request back;
    back.target = location;
    rest::Request again(back);
    if (!again.valid() || again.Path() != clean) std::abort();
  }

  httpcore::Request masked;
  masked.method = "POST";
  masked.target = qjwtclient::MaskAccessToken(raw.target);
  rest::Request m(masked);
  for (const auto& [name, value] : m.Form()) {
    if (name == "access_token" && !value.empty() && value != "***") std::abort();
  }
  return 0;
}
