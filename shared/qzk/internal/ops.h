#pragma once
// Operations shared by the package's own sources and tests; not for other packages.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qzk/qzk.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/zkclient/zkclient.h"

namespace qzk::internal {

// The open connection, opening it first when unset.
wyrerr::Result<std::shared_ptr<zkclient::Client>> openedConn();
// The access list of created nodes: all permissions for the digest user.
std::vector<zkclient::Acl> nodeAcl();
void stepHook(std::string_view step, const std::string& path);

// A caller's name that goes into a path must not reach another node. An
// empty name passes: it names no node, so the store refuses the path and
// the operation fails as any failed check does.
wyrerr::Err checkNodeName(std::string_view field, std::string_view name);

// Creates the node when absent; an existing node keeps its data. A node
// created meanwhile by someone else counts as present.
wyrerr::Err initzNode(const std::string& path, std::string data);
// Create without the "already there" tolerance; errors unchanged.
wyrerr::Err createRaw(const std::string& path, std::string data);

wyrerr::Err qzkCreateNode(const std::string& path, std::string data);
wyrerr::Err qzkSanityCheck();
wyrerr::Result<Found<std::string>> qzkGetConfig(std::string_view name);
wyrerr::Err qzkSetConfig(std::string_view name, std::string data);
wyrerr::Err qzkDeleteConfig(std::string_view name);

wyrerr::Err initConfigParam(std::string_view name, std::string_view def);

wyrerr::Err qzkSetDataServerConfig(std::string_view key, std::string data);
wyrerr::Err qzkSetDataGatewayConfig(std::string_view gateway, std::string data);
wyrerr::Result<Found<std::string>> qzkGetDataServerConfig(std::string_view key);
wyrerr::Result<Found<std::string>> qzkGetDataGatewayConfig(std::string_view gateway);
wyrerr::Result<Found<std::string>> qzkGetQorServerInfo(std::string_view name);

// The client certificate settings, built afresh for every dial.
wyrerr::Result<std::shared_ptr<SSL_CTX>> initTLS();

}  // namespace qzk::internal
