#include "internal/bundle/graph.h"

#include <algorithm>
#include <set>

#include "internal/base/error.h"
#include "internal/bundle/jsonio.h"

namespace velk::bundle {
namespace {

using jsonio::json;
using jsonio::ordered_json;
using jsonio::Put;
using jsonio::Take;

// Go's %q for the texts of graph errors.
std::string quote(const std::string& s) { return json(s).dump(); }

ordered_json nodeJSON(const ExecutionNode& n) {
  ordered_json in = ordered_json::object();
  Put(in, "schema", n.Input.Schema);
  Put(in, "sources", n.Input.Sources);
  Put(in, "required", n.Input.Required);
  ordered_json ctx = ordered_json::object();
  ctx["runtime"] = n.Context.Runtime;
  Put(ctx, "image", n.Context.Image);
  Put(ctx, "timeout", n.Context.Timeout);
  Put(ctx, "agent_uri", n.Context.AgentURI);
  Put(ctx, "peer_id", n.Context.PeerID);
  Put(ctx, "sandbox", n.Context.Sandbox);
  Put(ctx, "env", n.Context.Env);
  ordered_json out = ordered_json::object();
  Put(out, "schema", n.Output.Schema);
  Put(out, "side_effects", n.Output.SideEffects);
  Put(out, "idempotent", n.Output.Idempotent);
  Put(out, "cacheable", n.Output.Cacheable);
  Put(out, "max_size", n.Output.MaxSize);
  ordered_json ev = nullptr;
  for (const auto& e : n.Evidence) {
    ev.push_back(ordered_json{
        {"type", e.Type}, {"hash", e.Hash}, {"data", e.Data}, {"timestamp", e.Timestamp}});
  }
  ordered_json rc = ordered_json::object();
  Put(rc, "input_snapshot", n.Replay.InputSnapshot);
  Put(rc, "tool_versions", n.Replay.ToolVersions);
  Put(rc, "dependency_hashes", n.Replay.DependencyHashes);
  Put(rc, "model_id", n.Replay.ModelID);
  Put(rc, "prompt_hash", n.Replay.PromptHash);
  Put(rc, "env_hash", n.Replay.EnvHash);
  Put(rc, "replay_modes", n.Replay.ReplayModes);
  ordered_json o;
  o["id"] = n.ID;
  o["intent"] = n.Intent;
  o["input_contract"] = in;
  o["execution_context"] = ctx;
  o["output_contract"] = out;
  o["evidence"] = ev;
  o["replay_capsule"] = rc;
  return o;
}

ExecutionNode nodeFrom(const json& j) {
  ExecutionNode n;
  Take(j, "id", n.ID);
  Take(j, "intent", n.Intent);
  const json& in = jsonio::Obj(j, "input_contract");
  Take(in, "schema", n.Input.Schema);
  Take(in, "sources", n.Input.Sources);
  Take(in, "required", n.Input.Required);
  const json& ctx = jsonio::Obj(j, "execution_context");
  Take(ctx, "runtime", n.Context.Runtime);
  Take(ctx, "image", n.Context.Image);
  Take(ctx, "timeout", n.Context.Timeout);
  Take(ctx, "agent_uri", n.Context.AgentURI);
  Take(ctx, "peer_id", n.Context.PeerID);
  Take(ctx, "sandbox", n.Context.Sandbox);
  Take(ctx, "env", n.Context.Env);
  const json& out = jsonio::Obj(j, "output_contract");
  Take(out, "schema", n.Output.Schema);
  Take(out, "side_effects", n.Output.SideEffects);
  Take(out, "idempotent", n.Output.Idempotent);
  Take(out, "cacheable", n.Output.Cacheable);
  Take(out, "max_size", n.Output.MaxSize);
  if (jsonio::Has(j, "evidence")) {
    for (const auto& e : j.at("evidence")) {
      EvidenceRecord r;
      Take(e, "type", r.Type);
      Take(e, "hash", r.Hash);
      Take(e, "data", r.Data);
      Take(e, "timestamp", r.Timestamp);
      n.Evidence.push_back(std::move(r));
    }
  }
  const json& rc = jsonio::Obj(j, "replay_capsule");
  Take(rc, "input_snapshot", n.Replay.InputSnapshot);
  Take(rc, "tool_versions", n.Replay.ToolVersions);
  Take(rc, "dependency_hashes", n.Replay.DependencyHashes);
  Take(rc, "model_id", n.Replay.ModelID);
  Take(rc, "prompt_hash", n.Replay.PromptHash);
  Take(rc, "env_hash", n.Replay.EnvHash);
  Take(rc, "replay_modes", n.Replay.ReplayModes);
  return n;
}

}  // namespace

void ExecutionDAG::ComputeLayers() {
  Layers.clear();
  if (Nodes.empty()) return;
  std::map<std::string, int> indegree;
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& n : Nodes) indegree[n.ID] = 0;
  for (const auto& e : Edges) {
    next[e.From].push_back(e.To);
    indegree[e.To]++;
  }
  std::vector<std::string> level;
  for (const auto& n : Nodes) {
    if (indegree[n.ID] == 0) level.push_back(n.ID);
  }
  while (!level.empty()) {
    std::sort(level.begin(), level.end());
    std::vector<std::string> following;
    for (const auto& id : level) {
      for (const auto& to : next[id]) {
        if (--indegree[to] == 0) following.push_back(to);
      }
    }
    Layers.push_back(std::move(level));
    level = std::move(following);
  }
}

const ExecutionNode* ExecutionDAG::NodeByID(const std::string& id) const {
  for (const auto& n : Nodes) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

void ExecutionDAG::Validate() {
  if (Nodes.empty()) throw Error("pithcase: DAG has no nodes");
  std::set<std::string> seen;
  for (const auto& n : Nodes) {
    if (n.ID.empty()) throw Error("pithcase: node ID is required");
    if (!seen.insert(n.ID).second) throw Errorf("pithcase: duplicate node ID {}", quote(n.ID));
    if (n.Intent.empty()) throw Errorf("pithcase: node {} has no intent", quote(n.ID));
    if (n.Context.Runtime.empty()) throw Errorf("pithcase: node {} has no runtime", quote(n.ID));
  }
  for (const auto& e : Edges) {
    if (!seen.count(e.From))
      throw Errorf("pithcase: edge references unknown source {}", quote(e.From));
    if (!seen.count(e.To)) throw Errorf("pithcase: edge references unknown target {}", quote(e.To));
  }
  ComputeLayers();
  size_t placed = 0;
  for (const auto& l : Layers) placed += l.size();
  if (placed != Nodes.size()) {
    throw Errorf("pithcase: DAG contains a cycle ({} of {} nodes reachable)", placed, Nodes.size());
  }
}

std::string ResolveNodeInput(const ExecutionDAG& dag, const std::string& node_id,
                             const std::map<std::string, std::string>& outputs) {
  if (!dag.NodeByID(node_id)) return "{}";
  json in = json::object();
  for (const auto& e : dag.Edges) {
    if (e.To != node_id) continue;
    auto it = outputs.find(e.From);
    if (it == outputs.end() || it->second.empty()) continue;
    json value = json::parse(it->second, nullptr, /*allow_exceptions=*/false);
    if (e.DataMap.empty()) {
      if (value.is_discarded()) value = nullptr;
      std::string name = "from_" + e.From;
      std::replace(name.begin(), name.end(), '-', '_');
      in[name] = value;
      continue;
    }
    if (!value.is_object()) continue;
    for (const auto& [from, to] : e.DataMap) {
      if (value.contains(from)) in[to] = value[from];
    }
  }
  return in.dump();
}

ordered_json ToJSON(const ExecutionDAG& dag) {
  ordered_json o;
  o["nodes"] = nullptr;
  for (const auto& n : dag.Nodes) o["nodes"].push_back(nodeJSON(n));
  o["edges"] = nullptr;
  for (const auto& e : dag.Edges) {
    ordered_json x{{"from", e.From}, {"to", e.To}, {"type", e.Type}};
    Put(x, "data_map", e.DataMap);
    o["edges"].push_back(std::move(x));
  }
  jsonio::PutList(o, "layers", dag.Layers);
  Put(o, "budget", dag.Budget);
  return o;
}

ExecutionDAG DAGFromJSON(const json& j) {
  ExecutionDAG d;
  if (!j.is_object()) throw json::type_error::create(302, "execution must be an object", nullptr);
  if (jsonio::Has(j, "nodes")) {
    for (const auto& n : j.at("nodes")) d.Nodes.push_back(nodeFrom(n));
  }
  if (jsonio::Has(j, "edges")) {
    for (const auto& e : j.at("edges")) {
      ExecutionEdge x;
      Take(e, "from", x.From);
      Take(e, "to", x.To);
      Take(e, "type", x.Type);
      Take(e, "data_map", x.DataMap);
      d.Edges.push_back(std::move(x));
    }
  }
  Take(j, "layers", d.Layers);
  Take(j, "budget", d.Budget);
  return d;
}

}  // namespace velk::bundle
