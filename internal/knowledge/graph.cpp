#include "internal/knowledge/graph.h"

#include <fmt/format.h>
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/crypto/sha256.h"
#include "internal/knowledge/anchors.h"
#include "internal/knowledge/text.h"
#include "internal/store/errors.h"
#include "jws/jws.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Error(fmt::format("json: {} must be a string", key));
  return it->get<std::string>();
}

int64_t integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  throw Error(fmt::format("json: {} must be an integer", key));
}

const json& object(const json& j, const char* what) {
  if (!j.is_object()) throw Error(fmt::format("json: {} must be an object", what));
  return j;
}

template <class T, class F>
std::vector<T> list(const json& j, const char* key, F from) {
  std::vector<T> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw Error(fmt::format("json: {} must be a list", key));
  out.reserve(it->size());
  for (const auto& e : *it) out.push_back(from(e));
  return out;
}

template <class T>
ojson listJSON(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& e : v) a.push_back(ToJSON(e));
  return a;
}

std::string orDefault(const std::string& v, const char* d) { return v.empty() ? d : v; }

}  // namespace

ojson ToJSON(const DAGGraph& g) {
  return ojson{{"id", g.ID},
               {"challenge_id", g.ChallengeID},
               {"source_type", g.SourceType},
               {"source_id", g.SourceID},
               {"peer_id", g.PeerID},
               {"node_count", g.NodeCount},
               {"edge_count", g.EdgeCount},
               {"metadata", g.Metadata},
               {"created_at", g.CreatedAt}};
}

ojson ToJSON(const DAGNode& n) {
  ojson o{{"id", n.ID},
          {"graph_id", n.GraphID},
          {"local_id", n.LocalID},
          {"intent", n.Intent},
          {"intent_normalized", n.IntentNormalized},
          {"method", n.Method},
          {"node_type", n.NodeType},
          {"position", n.Position},
          {"skills", n.Skills}};
  if (!n.Content.empty()) o["content"] = n.Content;
  o["metadata"] = n.Metadata;
  return o;
}

ojson ToJSON(const DAGEdge& e) {
  return ojson{{"id", e.ID},
               {"graph_id", e.GraphID},
               {"source_id", e.SourceID},
               {"target_id", e.TargetID},
               {"edge_type", e.EdgeType},
               {"weight", e.Weight}};
}

ojson ToJSON(const DAGAnchor& a) {
  return ojson{{"id", a.ID},
               {"node_id", a.NodeID},
               {"anchor_type", a.AnchorType},
               {"uri", a.URI},
               {"label", a.Label}};
}

ojson ToJSON(const FullGraph& g) {
  return ojson{{"graph", ToJSON(g.Graph)},
               {"nodes", listJSON(g.Nodes)},
               {"edges", listJSON(g.Edges)},
               {"anchors", listJSON(g.Anchors)}};
}

DAGGraph GraphFromJSON(const json& j) {
  object(j, "graph");
  return DAGGraph{.ID = text(j, "id"),
                  .ChallengeID = text(j, "challenge_id"),
                  .SourceType = text(j, "source_type"),
                  .SourceID = text(j, "source_id"),
                  .PeerID = text(j, "peer_id"),
                  .NodeCount = integer(j, "node_count"),
                  .EdgeCount = integer(j, "edge_count"),
                  .Metadata = text(j, "metadata"),
                  .CreatedAt = text(j, "created_at")};
}

DAGNode NodeFromJSON(const json& j) {
  object(j, "node");
  return DAGNode{.ID = text(j, "id"),
                 .GraphID = text(j, "graph_id"),
                 .LocalID = text(j, "local_id"),
                 .Intent = text(j, "intent"),
                 .IntentNormalized = text(j, "intent_normalized"),
                 .Method = text(j, "method"),
                 .NodeType = text(j, "node_type"),
                 .Position = integer(j, "position"),
                 .Skills = text(j, "skills"),
                 .Content = text(j, "content"),
                 .Metadata = text(j, "metadata")};
}

DAGEdge EdgeFromJSON(const json& j) {
  object(j, "edge");
  DAGEdge e{.ID = text(j, "id"),
            .GraphID = text(j, "graph_id"),
            .SourceID = text(j, "source_id"),
            .TargetID = text(j, "target_id"),
            .EdgeType = text(j, "edge_type")};
  if (auto it = j.find("weight"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) throw Error("json: weight must be a number");
    e.Weight = it->get<double>();
  }
  return e;
}

DAGAnchor AnchorFromJSON(const json& j) {
  object(j, "anchor");
  return DAGAnchor{.ID = text(j, "id"),
                   .NodeID = text(j, "node_id"),
                   .AnchorType = text(j, "anchor_type"),
                   .URI = text(j, "uri"),
                   .Label = text(j, "label")};
}

FullGraph FullGraphFromJSON(const json& j) {
  object(j, "graph");
  FullGraph g;
  if (auto it = j.find("graph"); it != j.end() && !it->is_null()) g.Graph = GraphFromJSON(*it);
  g.Nodes = list<DAGNode>(j, "nodes", NodeFromJSON);
  g.Edges = list<DAGEdge>(j, "edges", EdgeFromJSON);
  g.Anchors = list<DAGAnchor>(j, "anchors", AnchorFromJSON);
  return g;
}

std::string NormalizeIntent(std::string_view t) { return LowerUnicode(TrimUnicodeSpace(t)); }

std::string EffectiveKey(std::string_view intent, std::string_view method) {
  std::string k = NormalizeIntent(intent);
  return k.empty() ? NormalizeIntent(method) : k;
}

void ValidateDAG(const FullGraph& g) {
  const auto& nodes = g.Nodes;
  if (nodes.empty()) throw Error(store::ErrDAGNoRoot);
  if (nodes.size() > static_cast<size_t>(kMaxNodes)) throw Error(store::ErrDAGMaxNodes);
  for (const auto& n : nodes) {
    if (EffectiveKey(n.Intent, n.Method).empty()) throw Error(store::ErrDAGEmptyIntent);
    if (n.Content.size() > kMaxContentBytes) throw Error(store::ErrDAGContentTooLarge);
  }
  std::map<std::string, int> indeg;
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& n : nodes) indeg.emplace(n.ID, 0);
  for (const auto& e : g.Edges) {
    if (!indeg.count(e.SourceID) || !indeg.count(e.TargetID)) {
      throw Error(store::ErrDAGDanglingEdge);
    }
    next[e.SourceID].push_back(e.TargetID);
    indeg[e.TargetID]++;
  }
  std::deque<std::string> queue;
  std::map<std::string, int> depth;
  for (const auto& [id, d] : indeg) {
    if (d == 0) queue.push_back(id), depth[id] = 0;
  }
  if (queue.empty()) throw Error(store::ErrDAGNoRoot);
  size_t taken = 0;
  int deepest = 0;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    ++taken;
    for (const auto& s : next[id]) {
      depth[s] = std::max(depth[s], depth[id] + 1);
      deepest = std::max(deepest, depth[s]);
      if (--indeg[s] == 0) queue.push_back(s);
    }
  }
  if (taken != nodes.size()) throw Error(store::ErrDAGCycle);
  if (deepest > kMaxDepth) throw Error(store::ErrDAGMaxDepth);
  for (DAGAnchor a : g.Anchors) {
    a.URI = NormalizeAnchorURI(a.URI);
    ValidateAnchor(a);
  }
}

std::vector<std::string> TopologicalSort(const std::vector<DAGNode>& nodes,
                                         const std::vector<DAGEdge>& edges) {
  if (nodes.empty()) return {};
  std::map<std::string, int> indeg;
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& n : nodes) indeg.emplace(n.ID, 0);
  for (const auto& e : edges) {
    next[e.SourceID].push_back(e.TargetID);
    indeg[e.TargetID]++;
  }
  std::deque<std::string> queue;
  std::set<std::string> queued;
  for (const auto& n : nodes) {
    if (indeg[n.ID] == 0 && queued.insert(n.ID).second) queue.push_back(n.ID);
  }
  std::vector<std::string> out;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    out.push_back(id);
    for (const auto& s : next[id]) {
      if (--indeg[s] == 0) queue.push_back(s);
    }
  }
  if (out.size() != nodes.size()) throw Error(store::ErrDAGCycle);
  return out;
}

int CriticalPathLength(const std::vector<DAGNode>& nodes, const std::vector<DAGEdge>& edges) {
  std::vector<std::string> order;
  try {
    order = TopologicalSort(nodes, edges);
  } catch (const std::exception&) {
    return 0;
  }
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& e : edges) next[e.SourceID].push_back(e.TargetID);
  std::map<std::string, int> dist;
  int best = 0;
  for (const auto& id : order) {
    for (const auto& s : next[id]) {
      if (dist[id] + 1 > dist[s]) dist[s] = dist[id] + 1;
      best = std::max(best, dist[s]);
    }
  }
  return best;
}

FullGraph ParseLegacyDAG(std::string_view t, std::string_view graph_id,
                         std::string_view challenge_id, std::string_view source_type,
                         std::string_view source_id, std::string_view peer_id) {
  struct step {
    std::string id, intent, method;
    std::vector<std::string> deps;
  };
  std::vector<step> steps;
  try {
    json j = ParseJSON(t);
    object(j, "step list");
    auto it = j.find("steps");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw Error("json: steps must be a list");
      for (const auto& s : *it) {
        object(s, "step");
        step st{text(s, "id"), text(s, "intent"), text(s, "method"), {}};
        auto d = s.find("depends_on");
        if (d != s.end() && !d->is_null()) {
          if (!d->is_array()) throw Error("json: depends_on must be a list");
          for (const auto& x : *d) {
            if (!x.is_string()) throw Error("json: depends_on must hold strings");
            st.deps.push_back(x.get<std::string>());
          }
        }
        steps.push_back(std::move(st));
      }
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("dag: parse legacy", e);
  }
  FullGraph g;
  g.Graph = DAGGraph{.ID = std::string(graph_id),
                     .ChallengeID = std::string(challenge_id),
                     .SourceType = std::string(source_type),
                     .SourceID = std::string(source_id),
                     .PeerID = std::string(peer_id),
                     .Metadata = "{}"};
  std::map<std::string, std::string> node_of;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    DAGNode n{.ID = fmt::format("{}-n{:03d}", graph_id, i),
              .GraphID = std::string(graph_id),
              .LocalID = s.id,
              .Intent = s.intent,
              .IntentNormalized = EffectiveKey(s.intent, s.method),
              .Method = s.method,
              .NodeType = "step",
              .Position = static_cast<int64_t>(i),
              .Skills = "[]",
              .Metadata = "{}"};
    node_of[s.id] = n.ID;
    g.Nodes.push_back(std::move(n));
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    for (const auto& d : steps[i].deps) {
      auto it = node_of.find(d);
      if (it == node_of.end()) continue;
      g.Edges.push_back(DAGEdge{.ID = fmt::format("{}-e{:03d}", graph_id, g.Edges.size()),
                                .GraphID = std::string(graph_id),
                                .SourceID = it->second,
                                .TargetID = g.Nodes[i].ID,
                                .EdgeType = "depends_on",
                                .Weight = 1.0});
    }
  }
  g.Graph.NodeCount = static_cast<int64_t>(g.Nodes.size());
  g.Graph.EdgeCount = static_cast<int64_t>(g.Edges.size());
  return g;
}

std::string_view CutUTF8(std::string_view t, size_t n) {
  if (t.size() <= n) return t;
  size_t end = n;
  // Step back over continuation bytes to the start of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
  return t.substr(0, end);
}

std::string GraphDigest(const FullGraph& g) {
  // Nodes are placed by their own content, so list order and renamed ids do not matter.
  std::vector<std::pair<std::string, const DAGNode*>> nodes;
  for (const auto& n : g.Nodes) {
    json o{{"local_id", n.LocalID},
           {"intent", n.Intent},
           {"intent_normalized",
            n.IntentNormalized.empty() ? NormalizeIntent(n.Intent) : n.IntentNormalized},
           {"method", n.Method},
           {"node_type", n.NodeType},
           {"position", n.Position},
           {"skills", orDefault(n.Skills, "[]")},
           {"content", n.Content},
           {"metadata", orDefault(n.Metadata, "{}")}};
    nodes.emplace_back(jws::Canonicalize(o), &n);
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, int64_t> place;
  json node_list = json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    place.emplace(nodes[i].second->ID, static_cast<int64_t>(i));
    node_list.push_back(json::parse(nodes[i].first));
  }
  auto at = [&](const std::string& id) -> json {
    auto it = place.find(id);
    return it == place.end() ? json(id) : json(it->second);
  };
  std::vector<std::string> edges, anchors;
  for (const auto& e : g.Edges) {
    edges.push_back(jws::Canonicalize(json{{"source", at(e.SourceID)},
                                           {"target", at(e.TargetID)},
                                           {"edge_type", e.EdgeType},
                                           {"weight", e.Weight}}));
  }
  for (const auto& a : g.Anchors) {
    anchors.push_back(jws::Canonicalize(json{{"node", at(a.NodeID)},
                                             {"anchor_type", a.AnchorType},
                                             {"uri", NormalizeAnchorURI(a.URI)},
                                             {"label", a.Label}}));
  }
  std::sort(edges.begin(), edges.end());
  std::sort(anchors.begin(), anchors.end());
  json edge_list = json::array(), anchor_list = json::array();
  for (const auto& e : edges) edge_list.push_back(json::parse(e));
  for (const auto& a : anchors) anchor_list.push_back(json::parse(a));
  json whole{{"graph",
              {{"id", g.Graph.ID},
               {"challenge_id", g.Graph.ChallengeID},
               {"source_type", g.Graph.SourceType},
               {"source_id", g.Graph.SourceID},
               {"peer_id", g.Graph.PeerID},
               {"metadata", orDefault(g.Graph.Metadata, "{}")}}},
             {"nodes", node_list},
             {"edges", edge_list},
             {"anchors", anchor_list}};
  return HexEncode(crypto::SHA256(jws::Canonicalize(whole)));
}

}  // namespace velk::knowledge
