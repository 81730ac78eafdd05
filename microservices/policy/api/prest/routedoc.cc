#include "microservices/policy/api/prest/internal/routedoc.h"

#include <array>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/policy/api/prest/internal/routes.h"

namespace prest::internal {
namespace {

// The role a route's token must carry at least, by the permission table:
// the first of these that it admits (a readadmin route admits the two
// higher user roles as well).
std::string RoleOf(const RouteRow& row) {
  if (row.chain == Chain::C || row.chain == Chain::D) return "none (no token)";
  static constexpr std::array<std::string_view, 4> kRoles = {"readadmin", "executeadmin",
                                                             "rootadmin", "server"};
  for (std::string_view role : kRoles) {
    qjwt::MapClaims claims;
    claims.emplace("roles", jsoncodec::Value::String(std::string(role)));
    if (qjwtclient::ValidateAuthorization(row.pattern, claims)) return std::string(role);
  }
  return "none admitted";
}

}  // namespace

std::string RouteDoc() {
  std::string out = std::string(kRouteDocHeading) + "\n\n";
  out +=
      "Plain HTTP on port 8080 (`WYR_REST_PORT` moves it), POST only, JSON bodies\n"
      "sent with `Content-Type: application/json` (`curl --json`): a form content\n"
      "type makes the service read the body as a form, and the handler then finds\n"
      "it empty. The bearer token goes in the `Authorization` header;\n"
      "`scripts/mint-token ROLE` prints one for the local stack. A readadmin route\n"
      "also admits executeadmin and rootadmin, an executeadmin route rootadmin;\n"
      "rootadmin and server admit only themselves.\n"
      "\n"
      "The list is printed from the route table by `prest_routedoc`\n"
      "(`build/gcc/microservices/policy/api/prest/routedoc/prest_routedoc README.md`\n"
      "rewrites this section); `prest_routedoc_test` fails when they differ.\n"
      "\n"
      "| Route | Path | Role |\n"
      "|---|---|---|\n";
  for (const auto& rows : {UserRoutes(), ServerRoutes()}) {
    for (const RouteRow& row : rows) {
      out += "| " + std::string(row.name) + " | " + std::string(row.pattern) + " | " + RoleOf(row) +
             " |\n";
    }
  }
  return out;
}

std::string WithRouteDoc(std::string_view readme) {
  const std::string section = RouteDoc();
  // The heading at the start of a line.
  std::size_t at = readme.starts_with(kRouteDocHeading) ? 0 : std::string_view::npos;
  if (at == std::string_view::npos) {
    std::size_t p = readme.find("\n" + std::string(kRouteDocHeading) + "\n");
    if (p != std::string_view::npos) at = p + 1;
  }
  if (at == std::string_view::npos) {
    std::string out(readme);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + "\n" + section;
  }
  std::size_t end = readme.find("\n## ", at + kRouteDocHeading.size());
  std::string out(readme.substr(0, at));
  out += section;
  if (end != std::string_view::npos) out += readme.substr(end);
  return out;
}

}  // namespace prest::internal
