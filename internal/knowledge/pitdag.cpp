#include "internal/knowledge/pitdag.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/bundle/graph.h"
#include "internal/bundle/manifest.h"
#include "internal/bundle/pit.h"
#include "internal/knowledge/graph.h"
#include "internal/knowledge/text.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string dagText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

std::vector<std::string> dagStrings(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

bool allowedType(const std::string& t) {
  return t.empty() || t == "step" || t == "input" || t == "output" || t == "decision" ||
         t == "validation";
}

}  // namespace

ojson ToJSON(const PitDAG& d) {
  ojson j;
  j["intent"] = d.Intent;
  if (!d.Nodes.empty()) {
    j["nodes"] = ojson::array();
    for (const auto& n : d.Nodes) {
      ojson o{{"id", n.ID}, {"intent", n.Intent}};
      if (!n.Method.empty()) o["method"] = n.Method;
      if (!n.NodeType.empty()) o["node_type"] = n.NodeType;
      if (!n.Skills.empty()) o["skills"] = n.Skills;
      if (!n.Anchors.empty()) o["anchors"] = n.Anchors;
      j["nodes"].push_back(std::move(o));
    }
  }
  if (!d.Edges.empty()) {
    j["edges"] = ojson::array();
    for (const auto& e : d.Edges) {
      ojson o{{"source_id", e.SourceID}, {"target_id", e.TargetID}};
      if (!e.EdgeType.empty()) o["edge_type"] = e.EdgeType;
      j["edges"].push_back(std::move(o));
    }
  }
  return j;
}

PitDAG PitDAGFromJSON(const json& j) {
  if (!j.is_object()) throw Error("dag is not an object");
  PitDAG d;
  d.Intent = dagText(j, "intent");
  if (auto it = j.find("nodes"); it != j.end() && !it->is_null()) {
    for (const auto& n : it->get<std::vector<json>>()) {
      if (!n.is_object()) throw Error("dag node is not an object");
      d.Nodes.push_back(PitDAGNode{.ID = dagText(n, "id"),
                                   .Intent = dagText(n, "intent"),
                                   .Method = dagText(n, "method"),
                                   .NodeType = dagText(n, "node_type"),
                                   .Skills = dagStrings(n, "skills"),
                                   .Anchors = dagStrings(n, "anchors")});
    }
  }
  if (auto it = j.find("edges"); it != j.end() && !it->is_null()) {
    for (const auto& e : it->get<std::vector<json>>()) {
      if (!e.is_object()) throw Error("dag edge is not an object");
      d.Edges.push_back(PitDAGEdge{.SourceID = dagText(e, "source_id"),
                                   .TargetID = dagText(e, "target_id"),
                                   .EdgeType = dagText(e, "edge_type")});
    }
  }
  return d;
}

std::optional<std::string> ValidatePitDAG(const PitDAG* dag) {
  if (!dag) return "dag section is required in pithcase.yaml v2";
  const std::string_view intent = TrimUnicodeSpace(dag->Intent);
  if (intent.empty()) return "dag.intent is required";
  if (intent.size() < 3) return "dag.intent too short (min 3 chars)";
  std::set<std::string> ids;
  for (const auto& n : dag->Nodes) {
    if (n.ID.empty()) return "dag node missing id";
    if (!ids.insert(n.ID).second) return "duplicate node id: " + n.ID;
    if (!allowedType(n.NodeType)) {
      return fmt::format("invalid node_type {} for node {}", Quote(n.NodeType), n.ID);
    }
  }
  for (const auto& e : dag->Edges) {
    if (e.SourceID.empty() || e.TargetID.empty()) return "edge missing source_id or target_id";
    if (!dag->Nodes.empty()) {
      if (!ids.count(e.SourceID)) {
        return fmt::format("edge source_id {} not found in nodes", Quote(e.SourceID));
      }
      if (!ids.count(e.TargetID)) {
        return fmt::format("edge target_id {} not found in nodes", Quote(e.TargetID));
      }
    }
    if (e.SourceID == e.TargetID) {
      return fmt::format("self-loop edge: {} \u2192 {}", e.SourceID, e.TargetID);
    }
  }
  if (!dag->Nodes.empty() && !dag->Edges.empty()) return checkAcyclic(*dag);
  return std::nullopt;
}

std::optional<std::string> checkAcyclic(const PitDAG& dag) {
  std::map<std::string, int> indegree;
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& n : dag.Nodes) indegree[n.ID] = 0;
  for (const auto& e : dag.Edges) {
    next[e.SourceID].push_back(e.TargetID);
    ++indegree[e.TargetID];
  }
  std::deque<std::string> queue;
  for (const auto& [id, d] : indegree) {
    if (d == 0) queue.push_back(id);
  }
  size_t taken = 0;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    ++taken;
    for (const auto& s : next[id]) {
      if (--indegree[s] == 0) queue.push_back(s);
    }
  }
  if (taken == dag.Nodes.size()) return std::nullopt;
  return "dag contains a cycle";
}

PitDAG knowledgeDAGToPitDAG(const bundle::KnowledgeDAG& graph, std::string_view title) {
  PitDAG d{.Intent = std::string(title)};
  for (size_t i = 0; i < graph.Nodes.size(); ++i) {
    const auto& n = graph.Nodes[i];
    d.Nodes.push_back(PitDAGNode{.ID = fmt::format("k_{}", i),
                                 .Intent = n.Intent,
                                 .Method = n.Methods.empty() ? "" : n.Methods.front(),
                                 .NodeType = "step",
                                 .Skills = n.Skills,
                                 .Anchors = n.Anchors});
  }
  for (const auto& e : graph.Edges) {
    d.Edges.push_back(PitDAGEdge{.SourceID = fmt::format("k_{}", e.Source),
                                 .TargetID = fmt::format("k_{}", e.Target),
                                 .EdgeType = e.EdgeType.empty() ? "depends_on" : e.EdgeType});
  }
  return d;
}

PitDAG executionDAGToPitDAG(const bundle::ExecutionDAG& graph, std::string_view title) {
  PitDAG d{.Intent = std::string(title)};
  for (const auto& n : graph.Nodes) {
    std::string type = "step";
    if (!n.Output.SideEffects.empty()) {
      type = "output";
    } else if (!n.Input.Required.empty() && n.Intent.empty()) {
      type = "input";
    }
    d.Nodes.push_back(
        PitDAGNode{.ID = n.ID, .Intent = n.Intent, .Method = n.Context.Runtime, .NodeType = type});
  }
  for (const auto& e : graph.Edges) {
    d.Edges.push_back(PitDAGEdge{.SourceID = e.From, .TargetID = e.To, .EdgeType = e.Type});
  }
  return d;
}

OntologyPatch dagToOntologyPatch(const PitDAG& dag, std::string_view author,
                                 std::string_view task_id) {
  const std::string domain = ClassifyDomain(dag.Intent);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  OntologyPatch p{.Author = std::string(author),
                  .TaskCID = std::string(task_id),
                  .Timestamp = now,
                  .Domain = domain};
  std::map<std::string, std::string> fp_of;  // the last node of an id wins
  for (const auto& n : dag.Nodes) {
    OntologyNode o{.IntentFingerprint = IntentFingerprint(n.Intent),
                   .IntentNorm = NormalizeIntent(n.Intent),
                   .Skills = n.Skills,
                   .Anchors = n.Anchors,
                   .ContributorCount = 1,
                   .RecentContributors = {std::string(author)},
                   .Confidence = 0.5,
                   .UsageCount = 1,
                   .SuccessRate = 0,
                   .CreatedAt = now,
                   .UpdatedAt = now,
                   .Domain = domain};
    if (!n.Method.empty()) o.Methods = {n.Method};
    fp_of[n.ID] = o.IntentFingerprint;
    p.Nodes.push_back(std::move(o));
  }
  for (const auto& e : dag.Edges) {
    auto s = fp_of.find(e.SourceID), t = fp_of.find(e.TargetID);
    if (s == fp_of.end() || t == fp_of.end()) continue;
    p.Edges.push_back(OntologyEdge{.SourceFingerprint = s->second,
                                   .TargetFingerprint = t->second,
                                   .EdgeType = e.EdgeType.empty() ? "depends_on" : e.EdgeType,
                                   .Weight = 1.0,
                                   .UsageCount = 1});
  }
  return p;
}

LearnedDAG DAGFromBundle(std::string_view bundle_bytes, std::string_view task_title) {
  LearnedDAG out;
  if (bundle_bytes.empty()) {
    out.Lines.push_back("no bundle found, skipping DAG extraction");
    return out;
  }
  std::optional<bundle::Bundle> b;
  try {
    b = bundle::OpenBytes(bundle_bytes);
  } catch (const std::exception& e) {
    out.Lines.push_back(std::string("failed to parse bundle: ") + e.what());
    return out;
  }
  std::optional<PitDAG> dag;
  const auto& m = b->Manifest;
  if (m && m->KnowledgeDAG && !m->KnowledgeDAG->Nodes.empty()) {
    dag = knowledgeDAGToPitDAG(*m->KnowledgeDAG, m->Task.Title);
    out.Lines.push_back(fmt::format("using knowledge_dag ({} nodes)", dag->Nodes.size()));
  } else if (m && m->Execution && !m->Execution->Nodes.empty()) {
    dag = executionDAGToPitDAG(*m->Execution, m->Task.Title);
  } else if (!task_title.empty()) {
    dag = PitDAG{.Intent = std::string(task_title),
                 .Nodes = {{.ID = "root", .Intent = std::string(task_title), .NodeType = "step"}}};
  }
  if (!dag || dag->Intent.empty()) {
    out.Lines.push_back("no DAG could be extracted");
    return out;
  }
  auto fault = ValidatePitDAG(&*dag);
  if (!fault && dag->Nodes.size() > kMaxLearnedNodes) {
    fault = fmt::format("dag has {} nodes (max {})", dag->Nodes.size(), kMaxLearnedNodes);
  }
  if (fault) {
    out.Lines.push_back("DAG validation failed: " + *fault);
    return out;
  }
  out.DAG = std::move(dag);
  return out;
}

}  // namespace velk::knowledge
