// The datascale subtree: data servers, gateways, server keys and the
// service address.

#include "shared/qzk/duvidedor.h"

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/internal/ops.h"

namespace qzk {

using internal::checkNodeName;
using internal::createRaw;
using internal::openedConn;
using internal::qzkCreateNode;
using internal::qzkGetDataGatewayConfig;
using internal::qzkGetDataServerConfig;
using internal::qzkGetQorServerInfo;
using internal::qzkSetDataGatewayConfig;
using internal::qzkSetDataServerConfig;
using internal::stepHook;

namespace {

using wyrerr::Err;
using wyrerr::New;

// A gateway append reads the list and writes it back at the version read;
// each conflict means another writer got in first, so try again.
constexpr int kAppendAttempts = 50;

std::string DataServersPath() { return DuvidedorPath() + "/dataservers"; }
std::string GatewaysPath() { return DuvidedorPath() + "/datagateways"; }
std::string ServerKeysPath() { return DuvidedorPath() + "/serverkey"; }

// A fixed set of six characters, independent of the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of whitespace count as one separator and no empty entries arise: " a  b " gives "a" and
// "b", and a blank string gives an empty list.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Creates the node or replaces its data whole. The write is tied to the version seen by the check,
// so a change by someone else in between ends in ErrConfigWriteFailed; it is neither overwritten
// nor retried.
Err SetNode(const std::string& container, std::string_view field, std::string_view key,
            std::string data) {
  if (Err e = checkNodeName(field, key)) return e;
  if (Err e = qzkDuvidedorInitCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string k(key);
  const std::string path = container + "/" + k;
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while checking object " + k, ex.err());
  }
  stepHook("checked", path);
  // Only the chosen branch runs, so data is moved once.
  Err e = ex->has_value() ? (*c)->Set(path, std::move(data), (*ex)->version).err()
                          : qzkCreateNode(path, std::move(data));
  if (e) return New(wyrerr::ErrConfigWriteFailed, "Error while writing object " + k, e);
  return nullptr;
}

// A node that is missing, or that vanishes between the check and the read, gives found = false and
// no error. The data comes back as stored, without decoding.
wyrerr::Result<Found<std::string>> GetNode(const std::string& container, std::string_view field,
                                           std::string_view key) {
  if (Err e = checkNodeName(field, key)) return e;
  if (Err e = qzkDuvidedorInitCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string k(key);
  const std::string path = container + "/" + k;
  auto ex = (*c)->Exists(path);
  if (!ex.ok()) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while checking object " + k, ex.err());
  }
  if (!ex->has_value()) return Found<std::string>{};
  auto r = (*c)->Get(path);
  if (!r.ok()) {
    if (zkclient::CodeOf(r.err()) == zkclient::Code::kNoNode) return Found<std::string>{};
    return r.err();
  }
  return Found<std::string>{std::move(r->first), true};
}

// The container must exist (the init check made it); then each child is
// read by `read`, which says whether it still exists.
template <class T, class Read>
wyrerr::Result<std::vector<T>> ListAll(const std::string& container, const std::string& what,
                                       Read read) {
  // Each read that goes through GetNode repeats this check, which is four Exists calls when the
  // nodes are there. With the child's own Exists and Get that makes six store calls per child, so
  // ten children cost about sixty.
  if (Err e = qzkDuvidedorInitCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  auto missing = [&](Err cause) -> Err {
    return New(wyrerr::ErrCreateFailed, "Error " + container + " node doesn't exists", cause);
  };
  auto ex = (*c)->Exists(container);
  if (!ex.ok()) return missing(ex.err());
  if (!ex->has_value()) return missing(nullptr);
  auto kids = (*c)->Children(container);
  if (!kids.ok()) {
    return New(wyrerr::ErrConfigWriteFailed, "Error while listing childrens for " + container,
               kids.err());
  }
  stepHook("listed", container);
  std::vector<T> out;
  for (const std::string& child : *kids) {
    auto r = read(child);
    // One child that cannot be read or decoded fails the whole listing; no partial list is
    // returned.
    if (!r.ok()) {
      return New(wyrerr::ErrConfigReadFailed, "Error while getting " + what + " info for " + child,
                 r.err());
    }
    // A child deleted after the listing is left out without an error.
    if (r->found) out.push_back(std::move(r->value));
  }
  return out;
}

// The gateway's list and the version it was read at; nullopt version when
// the gateway has no node.
struct GatewayRead {
  std::optional<int32_t> version;
  std::string data;
};

// Takes the data and its version from a single Get, so the version belongs to exactly this list. A
// separate Exists could pair an old version with newer data or the reverse.
wyrerr::Result<GatewayRead> ReadGateway(const std::string& path) {
  if (Err e = qzkDuvidedorInitCheck()) return e;
  auto c = openedConn();
  if (!c.ok()) return c.err();
  auto r = (*c)->Get(path);
  if (!r.ok()) {
    if (zkclient::CodeOf(r.err()) == zkclient::Code::kNoNode) return GatewayRead{};
    return r.err();
  }
  return GatewayRead{r->second.version, std::move(r->first)};
}

}  // namespace

// Creates the subtree on demand, and may be run any number of times. The root stands first in the
// list because the three containers are its children and need it to exist.
Err qzkDuvidedorInitCheck() {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  for (const std::string& path :
       {DuvidedorPath(), DataServersPath(), GatewaysPath(), ServerKeysPath()}) {
    auto ex = (*c)->Exists(path);
    if (!ex.ok()) {
      return New(wyrerr::ErrCreateFailed, "Error while creating root datascale node", ex.err());
    }
    if (ex->has_value()) continue;
    Err e = createRaw(path, "");
    // Another process may create the same node between the check and this call, which is just as
    // good.
    if (e && zkclient::CodeOf(e) != zkclient::Code::kNodeExists) {
      return New(wyrerr::ErrCreateFailed, "Error while creating root datascale node",
                 New(wyrerr::ErrConfigWriteFailed, "Error while creating object " + path, e));
    }
  }
  return nullptr;
}

namespace internal {

Err qzkSetDataServerConfig(std::string_view key, std::string data) {
  return SetNode(DataServersPath(), "data server key", key, std::move(data));
}

Err qzkSetDataGatewayConfig(std::string_view gateway, std::string data) {
  return SetNode(GatewaysPath(), "gateway name", gateway, std::move(data));
}

wyrerr::Result<Found<std::string>> qzkGetDataServerConfig(std::string_view key) {
  return GetNode(DataServersPath(), "data server key", key);
}

wyrerr::Result<Found<std::string>> qzkGetDataGatewayConfig(std::string_view gateway) {
  return GetNode(GatewaysPath(), "gateway name", gateway);
}

}  // namespace internal

wyrerr::Result<Found<std::string>> GetServerKeyConfig(std::string_view server_id) {
  return GetNode(ServerKeysPath(), "server id", server_id);
}

namespace internal {

// Reads a direct child of the subtree's root, next to the containers, whereas the other getters
// look inside one of them.
wyrerr::Result<Found<std::string>> qzkGetQorServerInfo(std::string_view name) {
  return GetNode(DuvidedorPath(), "node name", name);
}

}  // namespace internal

Err SetDuviDedorInfoByDataServer(std::string_view key, const DataserverInfo& record) {
  return qzkSetDataServerConfig(key, jsoncodec::Encode(record));
}

Err SetDuviDedorInfoByGateway(std::string_view gateway, const DataserverInfo& record) {
  // An empty gateway name is not an error: nothing is written and the call reports success.
  if (gateway.empty()) return nullptr;
  // Checked here because the path is built in this method and ReadGateway does not look at names.
  if (Err e = checkNodeName("gateway name", gateway)) return e;
  const std::string g(gateway);
  const std::string path = GatewaysPath() + "/" + g;
  // Each round reads afresh, so an append that lost to another writer is redone on top of that
  // writer's list. If two callers add "x" and "y" to a list at version 4, one Set succeeds and the
  // other fails, reads version 5 and adds its entry there.
  for (int attempt = 1;; ++attempt) {
    auto read = ReadGateway(path);
    if (!read.ok()) {
      return New(wyrerr::ErrConfigReadFailed, "Configuration read failed", read.err());
    }
    std::vector<std::string> list;
    if (read->version) {
      if (Err e = jsoncodec::Decode(read->data, list)) {
        return New(wyrerr::ErrConfigReadFailed, "Error while unmarshaling object " + g, e);
      }
      // A blank URI names no data server, and no route could take the
      // entry out again.
      if (Fields(record.ServerUri).empty()) return nullptr;
      // The URI is appended as one entry, without splitting and without looking for duplicates:
      // adding "x" to a list that holds "x" gives two entries.
      list.push_back(record.ServerUri);
    } else {
      // A new gateway starts with the URI split at whitespace, so "a b" creates a list of two
      // entries, and a blank URI creates an empty list.
      list = Fields(record.ServerUri);
    }
    stepHook("gateway-read", path);
    auto c = openedConn();
    if (!c.ok()) return c.err();
    // The create goes through createRaw to keep the client's own error for the CodeOf call below.
    Err e = read->version ? (*c)->Set(path, jsoncodec::Encode(list), *read->version).err()
                          : createRaw(path, jsoncodec::Encode(list));
    if (!e) return nullptr;
    zkclient::Code code = zkclient::CodeOf(e);
    // Three ways to lose: the list changed, someone created the node first, or it was deleted
    // after the read. kNoNode counts only when a version was read; on a create it means the parent
    // is missing, which another round is not expected to cure.
    bool lost_race = code == zkclient::Code::kBadVersion || code == zkclient::Code::kNodeExists ||
                     (code == zkclient::Code::kNoNode && read->version);
    // The fiftieth conflict falls through to the error below, so constant contention cannot keep
    // the caller here forever.
    if (lost_race && attempt < kAppendAttempts) continue;
    return New(wyrerr::ErrConfigWriteFailed, "Error setting data scale config " + g,
               New(wyrerr::ErrConfigWriteFailed, "Error while writing object " + g, e));
  }
}

wyrerr::Result<Found<DataserverInfo>> GetDataServerInfoByName(std::string_view key) {
  // GetNode checks the name as well, but its error would be wrapped as a failed read below.
  // Checking first lets the caller see ErrInvalidInput itself.
  if (Err e = checkNodeName("data server key", key)) return e;
  auto r = qzkGetDataServerConfig(key);
  if (!r.ok()) return New(wyrerr::ErrConfigReadFailed, "configuration not found", r.err());
  Found<DataserverInfo> out;
  if (!r->found) return out;
  // Data that does not decode is an error, not a missing record, so found stays false only for a
  // node that is absent.
  if (Err e = jsoncodec::Decode(r->value, out.value)) {
    return New(wyrerr::ErrConfigReadFailed, "Error while unmarshaling object " + std::string(key),
               e);
  }
  out.found = true;
  return out;
}

wyrerr::Result<Found<std::vector<std::string>>> GetGatewayInfoByName(std::string_view gateway) {
  if (Err e = checkNodeName("gateway name", gateway)) return e;
  auto r = qzkGetDataGatewayConfig(gateway);
  if (!r.ok()) return New(wyrerr::ErrConfigReadFailed, "configuration not found", r.err());
  Found<std::vector<std::string>> out;
  if (!r->found) return out;
  if (Err e = jsoncodec::Decode(r->value, out.value)) {
    return New(wyrerr::ErrConfigReadFailed,
               "Error while unmarshaling object " + std::string(gateway), e);
  }
  out.found = true;
  return out;
}

wyrerr::Result<std::vector<DataserverInfo>> GetAllDataServerInfo() {
  return ListAll<DataserverInfo>(DataServersPath(), "dataserver", [](const std::string& child) {
    return GetDataServerInfoByName(child);
  });
}

wyrerr::Result<std::vector<DuvidedorgatewayInfo>> GetAllGatewayInfo() {
  return ListAll<DuvidedorgatewayInfo>(
      GatewaysPath(), "gateway",
      [](const std::string& child) -> wyrerr::Result<Found<DuvidedorgatewayInfo>> {
        auto r = GetGatewayInfoByName(child);
        if (!r.ok()) return r.err();
        Found<DuvidedorgatewayInfo> out;
        out.found = r->found;
        // The node's name is the gateway's URI; the stored list holds only the data servers.
        out.value.GatewayUri = child;
        out.value.DataserverUri = std::move(r->value);
        return out;
      });
}

wyrerr::Result<std::string> GetQorServerIp() {
  auto c = openedConn();
  if (!c.ok()) return c.err();
  const std::string base = DuvidedorPath();
  // Checked before the getter, whose init check would create the missing root and turn this error
  // into an empty result.
  auto ex = (*c)->Exists(base);
  if (!ex.ok() || !ex->has_value()) {
    return New(wyrerr::ErrCreateFailed, "Error " + base + " node doesn't exists",
               ex.ok() ? nullptr : ex.err());
  }
  auto r = qzkGetQorServerInfo("qorserver");
  if (!r.ok()) return New(wyrerr::ErrConfigReadFailed, "configuration not found", r.err());
  // With the root present but no such node, the caller gets an empty string and no error.
  if (!r->found) return std::string();
  std::string ip;
  // The node holds a JSON string, so the stored text "host-a" with its quotes comes back as host-a
  // without them.
  if (Err e = jsoncodec::Decode(r->value, ip)) {
    return New(wyrerr::ErrConfigReadFailed, "Error while unmarshaling object qorserver", e);
  }
  return ip;
}

}  // namespace qzk
