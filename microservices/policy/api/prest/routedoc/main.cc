// Prints the README's section on the REST interface from the route table;
// with a file argument, rewrites that section of the file in place.
//
//   prest_routedoc [README.md]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "microservices/policy/api/prest/internal/routedoc.h"
#include "shared/qlog/qlog.h"

int main(int argc, char** argv) {
  // The permission check logs at debug level; only the section goes out.
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });
  if (argc > 2) {
    std::fprintf(stderr, "usage: prest_routedoc [README.md]\n");
    return 2;
  }
  if (argc == 1) {
    std::fputs(prest::internal::RouteDoc().c_str(), stdout);
    return 0;
  }
  std::stringstream text;
  {
    std::ifstream in(argv[1]);
    if (!in) {
      std::fprintf(stderr, "prest_routedoc: cannot read %s\n", argv[1]);
      return 1;
    }
    text << in.rdbuf();
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << prest::internal::WithRouteDoc(text.str());
  if (!out.flush()) {
    std::fprintf(stderr, "prest_routedoc: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
