#pragma once
// An answer as it goes on the wire: the status line and header block built
// once into one buffer, the body sent beside it in the same write.

#include <string>

#include "shared/httpcore/httpcore.h"

namespace httpcore::internal {

// Fills `head` with the status line and the header block of `res` for a
// connection that stays open when `keep`, and moves the bytes to send after
// it into `body`. Framing is ours: the handler's Content-Length,
// Transfer-Encoding and Connection fields are dropped. Fields of the same
// name (in any letter case) are sent together, in the order they came; a
// value loses its leading and trailing blanks, and CR, LF or NUL in a name
// or value becomes a space. A body without a Content-Type is sent as
// "text/plain; charset=utf-8". A status of the 1xx class, 204 or 304
// sends no body. False when the status is not a number of three digits at
// most (nothing is filled then).
bool FrameResponse(Response& res, bool keep, std::string& head, std::string& body);

}  // namespace httpcore::internal
