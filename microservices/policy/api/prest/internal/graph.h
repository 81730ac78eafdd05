#pragma once
// The datascale layout as a graph for the console: agents, data servers,
// gateways and the service's server as nodes on four levels, and the edges
// between them. Every key is written; unfilled lists as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/qzk/duvidedor.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest::internal {

struct AgentDetails {
  std::string ID;
  std::string Name;
  std::string Host;
  std::string DataServer;
  std::string IsActive;
  std::optional<std::vector<std::string>> TierDetails;
  WYR_RECORD(AgentDetails, WYR_KEY(ID, "id"), WYR_KEY(Name, "name"), WYR_KEY(Host, "host"),
             WYR_KEY(DataServer, "dataserver"), WYR_KEY(IsActive, "isactive"),
             WYR_KEY(TierDetails, "tiers"));
};

struct GraphNode {
  std::string Id;
  std::string Label;
  std::string Color;
  std::string Shape;
  std::string Size;
  std::string Image;
  int64_t Level = 0;
  std::string Type;
  AgentDetails Agent;
  qzk::DataserverInfo DataServer;
  qzk::DuvidedorgatewayInfo DataGateway;
  WYR_RECORD(GraphNode, WYR_KEY(Id, "id"), WYR_KEY(Label, "label"), WYR_KEY(Color, "color"),
             WYR_KEY(Shape, "shape"), WYR_KEY(Size, "size"), WYR_KEY(Image, "image"),
             WYR_KEY(Level, "level"), WYR_KEY(Type, "type"), WYR_KEY(Agent, "agentinfo"),
             WYR_KEY(DataServer, "dataserverinfo"), WYR_KEY(DataGateway, "datagatewayinfo"));
};

struct GraphEdge {
  std::string From;
  std::string To;
  WYR_RECORD(GraphEdge, WYR_KEY(From, "from"), WYR_KEY(To, "to"));
};

struct GrapViewResponse {
  std::optional<std::vector<GraphNode>> Nodes;
  std::optional<std::vector<GraphEdge>> Edges;
  WYR_RECORD(GrapViewResponse, WYR_KEY(Nodes, "nodes"), WYR_KEY(Edges, "edges"));
};

// Reads the agent records, the registered agents and the datascale layout,
// in that order, and builds the graph; a failed read ends it (logged).
wyrerr::Result<GrapViewResponse> BuildGraph();

}  // namespace prest::internal
