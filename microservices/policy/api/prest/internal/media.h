#pragma once
// The media volume the configuration store assigns to an agent.

#include <string>
#include <string_view>

namespace prest::internal {

// `paths` and `servers` are parallel comma-separated lists; the answer is
// the path at the position of the first server name equal to `host` (the
// name trimmed of Unicode white space, `host` as it comes, letter case
// counts), trimmed; "" when no name matches or the path list is shorter.
std::string GetMediaForHost(std::string_view paths, std::string_view servers,
                            std::string_view host);

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace prest::internal
