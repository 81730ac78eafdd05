#pragma once
// The datascale layout below .../config/duvidedor: data servers, the gateways
// in front of them, the servers' wrapped keys and the service address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qzk/qzk.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace qzk {

struct DataserverInfo {
  std::string ServerUri;
  std::string Health;
  std::string GatewayUri;
  std::optional<std::vector<std::string>> Agents;

  bool operator==(const DataserverInfo&) const = default;
  WYR_RECORD(DataserverInfo, WYR_KEY(ServerUri, "server_uri"), WYR_KEY(Health, "health"),
             WYR_KEY(GatewayUri, "gateway_uri"), WYR_KEY(Agents, "agents"));
};

struct DuvidedorgatewayInfo {
  std::string GatewayUri;
  std::optional<std::vector<std::string>> DataserverUri;
  std::optional<std::vector<std::string>> Agents;
  std::string Health;

  bool operator==(const DuvidedorgatewayInfo&) const = default;
  WYR_RECORD(DuvidedorgatewayInfo, WYR_KEY(GatewayUri, "gateway_uri"),
             WYR_KEY(DataserverUri, "dataservers"), WYR_KEY(Agents, "agents"),
             WYR_KEY(Health, "health"));
};

// The whole layout, as the REST layer answers it.
struct Duvidedorinfo {
  std::optional<std::vector<DataserverInfo>> Dataserver;
  std::optional<std::vector<DuvidedorgatewayInfo>> Datagateway;
  std::string QorServerIp;

  bool operator==(const Duvidedorinfo&) const = default;
  WYR_RECORD(Duvidedorinfo, WYR_KEY(Dataserver, "dataserverinfo"),
             WYR_KEY(Datagateway, "datagatewayinfo"), WYR_KEY(QorServerIp, "qorserverinfo"));
};

// Creates datascale, dataservers, datagateways and serverkey when absent.
wyrerr::Err qzkDuvidedorInitCheck();

// Replaces the record stored under the key.
wyrerr::Err SetDuviDedorInfoByDataServer(std::string_view key, const DataserverInfo& record);
// Appends the record's server URI to the gateway's list as one entry; a new
// gateway gets the URI split at white space (a blank one: an empty list). A
// blank URI adds nothing to an existing gateway, and an empty gateway writes
// nothing. Concurrent appends to one gateway all land.
wyrerr::Err SetDuviDedorInfoByGateway(std::string_view gateway, const DataserverInfo& record);

wyrerr::Result<Found<DataserverInfo>> GetDataServerInfoByName(std::string_view key);
wyrerr::Result<Found<std::vector<std::string>>> GetGatewayInfoByName(std::string_view gateway);
// Children gone since the listing are skipped.
wyrerr::Result<std::vector<DataserverInfo>> GetAllDataServerInfo();
wyrerr::Result<std::vector<DuvidedorgatewayInfo>> GetAllGatewayInfo();

// The wrapped master key of a server, byte for byte.
wyrerr::Result<Found<std::string>> GetServerKeyConfig(std::string_view server_id);
// The service address held in qorserver as a JSON string; "" without node.
wyrerr::Result<std::string> GetQorServerIp();

}  // namespace qzk
