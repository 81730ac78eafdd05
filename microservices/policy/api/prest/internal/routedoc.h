#pragma once
// The README's section on the REST interface, printed from the route tables
// and the permission table, so that the list cannot drift from the routes
// (routedoc/ prints it, prest_routedoc_test compares it with README.md).

#include <string>
#include <string_view>

namespace prest::internal {

// The heading that starts the section.
inline constexpr std::string_view kRouteDocHeading = "## REST interface";

// The file of this folder that defines the handler function `handler`;
// empty for a name it does not know.
std::string_view HandlerFile(std::string_view handler);

// The whole section, heading first, ending in one newline.
std::string RouteDoc();

// `readme` with its section (from the heading to the next "## " heading or
// the end) replaced by RouteDoc(); the section is appended when there is
// none.
std::string WithRouteDoc(std::string_view readme);

}  // namespace prest::internal
