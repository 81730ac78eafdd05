// The named parameters and the other direct children of the configuration
// node.

#include "shared/qzk/params.h"

#include <array>

#include "shared/qzk/internal/ops.h"

namespace qzk {

using internal::initConfigParam;
using internal::initzNode;
using internal::openedConn;
using internal::stepHook;

namespace {

using wyrerr::Err;

// Lookups lower the asked name and compare it exactly, so a row with an upper-case letter would
// never be found. Keep the size equal to the number of rows: too small does not compile, and too
// large adds rows with an empty name, which the empty name would then match.
constexpr std::array<ConfigParam, 28> kConfigParams{{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"osuri", ""},
    {"ossecuremode", "yes"},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"qorkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
}};

// Changes A to Z alone and leaves every other byte as it is, whatever the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Steps shared by the read and the write: the store is opened before the
// name is looked up, and the node gets its default when it has none.
wyrerr::Result<std::string> PrepareParam(std::string_view name) {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  auto row = IsValidParamName(name);
  if (!row) return wyrerr::Plain("Invalid config parameter");
  // Node and path use the table's spelling, not the caller's: "DB_CRED" leads to the node db_cred,
  // and no text of the caller gets into a path.
  if (Err e = initConfigParam(row->name, row->def)) return e;
  return ConfigPath() + "/" + std::string(row->name);
}

}  // namespace

std::optional<ConfigParam> IsValidParamName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = Lower(c);
  for (const ConfigParam& p : kConfigParams) {
    if (p.name == lower) return p;
  }
  return std::nullopt;
}

namespace internal {

// The name goes into the path unchecked, so callers pass a name taken from the table.
Err initConfigParam(std::string_view name, std::string_view def) {
  return initzNode(ConfigPath() + "/" + std::string(name), std::string(def));
}

}  // namespace internal

wyrerr::Result<std::string> GetConfigParam(std::string_view name) {
  auto path = PrepareParam(name);
  if (!path.ok()) return path.err();
  auto c = openedConn();
  if (!c.ok()) return c.err();
  auto r = (*c)->Get(*path);
  if (!r.ok()) return r.err();
  return std::move(r->first);
}

Err SetConfigParam(std::string_view name, std::string_view value) {
  auto path = PrepareParam(name);
  if (!path.ok()) return path.err();
  auto c = openedConn();
  if (!c.ok()) return c.err();
  auto ex = (*c)->Exists(*path);
  if (!ex.ok()) return ex.err();
  // PrepareParam has just made sure of the node, so it can be absent here only if someone deleted
  // it since. The write then fails and does not create it again.
  if (!ex->has_value()) return zkclient::MakeError(zkclient::Code::kNoNode, *path);
  stepHook("checked", *path);
  return (*c)->Set(*path, std::string(value), (*ex)->version).err();
}

wyrerr::Result<std::map<std::string, std::string>> GetAllConfig() {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string config = ConfigPath();
  auto children = (*c)->Children(config);
  if (!children.ok()) return children.err();
  std::map<std::string, std::string> all;
  for (const std::string& child : *children) {
    auto r = (*c)->Get(config + "/" + child);
    // A child deleted after the listing fails the whole call; a partial map is never returned.
    if (!r.ok()) return r.err();
    // Children that hold nodes of their own appear with just their own text; what lies below them
    // is not read.
    all[child] = std::move(r->first);
  }
  return all;
}

wyrerr::Result<MediaVolume> GetMediaVolume() {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string base = ConfigPath() + "/mediavolume/";
  // Both nodes are made when the store is opened, so a value nobody has set reads as empty text.
  auto path = (*c)->Get(base + "mediavolpath");
  if (!path.ok()) return path.err();
  auto server = (*c)->Get(base + "servername");
  if (!server.ok()) return server.err();
  return MediaVolume{std::move(path->first), std::move(server->first)};
}

}  // namespace qzk
