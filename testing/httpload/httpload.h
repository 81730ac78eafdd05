#pragma once
// A load driver for the benchmarks of the REST server: keep-alive HTTP/1.1
// connections to a loopback port, one thread each, every connection sending
// its requests back to back and reading each whole answer before the next,
// as an agent or a console does. Plain sockets, so that the driver costs
// little beside the server it drives.
//
//   auto figures = httpload::Run(port, 8, 1000, [&](int conn, std::uint64_t i) {
//     return std::string_view(requests[conn]);
//   });

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpload {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request's bytes for a keep-alive connection: request line, Host, the
// headers, Content-Length, then the body.
std::string Request(std::string_view method, std::string_view target, std::string_view body = {},
                    const Headers& headers = {});

struct Figures {
  std::uint64_t answered = 0;     // answers with the expected status
  double seconds = 0;             // from the first request to the last answer
  std::vector<double> latencies;  // seconds per answered request, unsorted
  std::string failure;            // the first failure; empty when none

  bool ok() const { return failure.empty(); }
  double Rate() const { return seconds > 0 ? answered / seconds : 0; }
  // The p-th percentile (0..100) of the latencies in milliseconds; 0 when none.
  double PercentileMs(double p) const;
};

// The bytes connection `conn` sends as its request number `i`; they must
// stay valid until the next call on the same connection.
using Next = std::function<std::string_view(int conn, std::uint64_t i)>;

// Opens `connections` connections to 127.0.0.1:`port` and sends
// `per_connection` requests on each, expecting status `status` from every
// one. A connection the server closes is opened again; the first failure
// (no connection, a torn answer, another status) ends every connection, and
// is kept with the connection and the first bytes of the answer.
Figures Run(int port, int connections, std::uint64_t per_connection, const Next& next,
            int status = 200);

}  // namespace httpload
