// The datascale graph.

#include <string>
#include <utility>

#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/engine.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "microservices/policy/api/prest/internal/graph.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/agentconfig.h"

namespace prest::internal {

namespace {

constexpr std::string_view kAgentColor = "#41e0c9";
constexpr std::string_view kServerImage = "../../../resources/Images/Data-Server.png";

qlog::LogFields ConfigLog(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModConfig, op, std::move(err)};
}
constexpr std::string_view kOpDuvidedorConfig = "DUVIDEDORCONFIG";

GraphNode Node(std::string id, std::string_view color, std::string_view image,
               std::string_view size, int64_t level, std::string_view type) {
  GraphNode n;
  // The label is copied before id is moved away on the next line.
  n.Label = id;
  n.Id = std::move(id);
  n.Color = std::string(color);
  n.Shape = "image";
  n.Size = std::string(size);
  n.Image = std::string(image);
  n.Level = level;
  n.Type = std::string(type);
  return n;
}

GraphNode DataServerNode(std::string uri) {
  return Node(std::move(uri), kAgentColor, kServerImage, "12", 3, "dataserver");
}

// Strips colons at both ends and keeps inner ones: "::host:80:" gives "host:80", and a string of
// colons alone gives an empty one.
std::string TrimColons(const std::string& s) {
  size_t b = s.find_first_not_of(':');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(':');
  return s.substr(b, e - b + 1);
}

}  // namespace

// Collects the nodes first, in the order agents, data servers, gateways and the qor server, then
// derives the edges from the finished list by each node's Type. The first source that fails ends
// the build with its error, so a partial graph is never returned.
wyrerr::Result<GrapViewResponse> BuildGraph() {
  constexpr std::string_view scale_msg = "Error while getting datascale configuration";
  auto records = qzk::GetAllAgtInfo();
  if (!records.ok()) {
    ConfigLog(qlog::kOpAgentInfo, records.err())
        .Errorf("Error while getting all agent configuration from config store");
    return records.err();
  }
  auto agents = policy::GetAllAgents(policy::Instance());
  if (!agents.ok()) return agents.err();

  GrapViewResponse g;
  std::vector<GraphNode> nodes;
  for (const qalmsg::AgentT& a : *agents) {
    if (a.IsCluster) continue;
    // Agents go in first and clusters are skipped before this point, so the ids run "1", "2", "3"
    // without gaps.
    GraphNode n = Node(std::to_string(nodes.size() + 1), kAgentColor,
                       "../../../resources/Images/JUV-Server-Agent-.png", "10", 4, "agent");
    n.Label = TrimColons(a.Host);
    for (const qzk::AgtSpecInfo& rec : *records) {
      // An agent is tied to its configuration record by the trimmed host name. Without a match the
      // node is still added, with its Agent details left at their defaults.
      if (rec.Fdn != n.Label) continue;
      n.Agent.ID = a.ID;
      n.Agent.Name = n.Label;
      n.Agent.Host = a.Host;
      // Just the first data server of the record is kept, and it becomes the target of the agent's
      // edge; a missing or empty list gives an empty string.
      n.Agent.DataServer =
          rec.DataServers && !rec.DataServers->empty() ? rec.DataServers->front() : "";
      n.Agent.IsActive = rec.AgentsIsEnabled;
      ConfigLog(qlog::kOpAgentInfo).Errorf("Response : %v ,@@@@@@@@@@@,agent: %v", rec, a);
    }
    nodes.push_back(std::move(n));
  }

  auto servers = qzk::GetAllDataServerInfo();
  if (!servers.ok()) {
    ConfigLog(kOpDuvidedorConfig, servers.err()).Errorf("%s", scale_msg);
    return servers.err();
  }
  for (qzk::DataserverInfo& s : *servers) {
    // The URI is copied into the node before s is moved into it; the other order would read a
    // moved-from record.
    GraphNode n = DataServerNode(s.ServerUri);
    n.DataServer = std::move(s);
    nodes.push_back(std::move(n));
  }

  auto gateways = qzk::GetAllGatewayInfo();
  if (!gateways.ok()) {
    ConfigLog(kOpDuvidedorConfig, gateways.err()).Errorf("%s", scale_msg);
    return gateways.err();
  }
  for (qzk::DuvidedorgatewayInfo& gw : *gateways) {
    // The URI list is optional and must be tested before use. It is also read before gw is moved
    // into its node below.
    if (gw.DataserverUri) {
      for (const std::string& uri : *gw.DataserverUri) nodes.push_back(DataServerNode(uri));
    }
    GraphNode n = Node(gw.GatewayUri, kAgentColor, kServerImage, "14", 2, "datagateway");
    n.DataGateway = std::move(gw);
    nodes.push_back(std::move(n));
  }

  auto address = qzk::GetQorServerIp();
  if (!address.ok()) {
    ConfigLog(kOpDuvidedorConfig, address.err()).Errorf("%s", scale_msg);
    return address.err();
  }
  // The address is copied, not moved, because the edges below still point to it.
  nodes.push_back(
      Node(*address, "#e04141", "../../../resources/Images/qor.png", "16", 1, "qorserver"));

  BuiltList<GraphEdge> edges;
  // An agent "1" on data server "ds1" gives the edges 1 to ds1 and ds1 to the qor address. A
  // gateway takes an edge from each of its data servers and has one to the qor address. The type
  // "qorserver" matches no branch, so no edge starts there.
  for (const GraphNode& n : nodes) {
    if (n.Type == "agent") {
      Append(edges, GraphEdge{n.Id, n.Agent.DataServer});
    } else if (n.Type == "dataserver") {
      Append(edges, GraphEdge{n.Id, *address});
    } else if (n.Type == "datagateway") {
      if (n.DataGateway.DataserverUri) {
        for (const std::string& uri : *n.DataGateway.DataserverUri) {
          Append(edges, GraphEdge{uri, n.Id});
        }
      }
      Append(edges, GraphEdge{n.Id, *address});
    }
  }
  ConfigLog(kOpDuvidedorConfig).Errorf("Edges %v", edges);
  // Moved only now, since the loop and the log line above still read both lists.
  g.Nodes = std::move(nodes);
  g.Edges = std::move(edges);
  return g;
}

}  // namespace prest::internal
