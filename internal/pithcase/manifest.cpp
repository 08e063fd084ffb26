// The manifest, run and node-run records and their JSON forms.
#include <openssl/rand.h>

#include "internal/base/error.h"
#include "internal/pithcase/pithcase.h"

namespace velk::pithcase {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

template <class T>
void putIf(ojson& o, const char* key, const T& v) {
  if (!v.empty()) o[key] = v;
}

template <class T>
void takeIf(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Error("random source unavailable");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xf];
  }
  return out;
}

void PithcaseManifest::Validate() {
  if (ID.empty()) throw Error("pithcase: manifest ID is required");
  if (Nodes.empty()) throw Error("pithcase: manifest has no nodes");
  bundle::ExecutionDAG dag = ToExecutionDAG();
  dag.Validate();
  Layers = std::move(dag.Layers);
}

void PithcaseManifest::ComputeLayers() {
  bundle::ExecutionDAG dag = ToExecutionDAG();
  dag.ComputeLayers();
  Layers = std::move(dag.Layers);
}

const bundle::ExecutionNode* PithcaseManifest::NodeByID(const std::string& id) const {
  for (const auto& n : Nodes) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

bundle::ExecutionDAG PithcaseManifest::ToExecutionDAG() const {
  return bundle::ExecutionDAG{.Nodes = Nodes, .Edges = Edges, .Layers = Layers, .Budget = Budget};
}

ojson ToJSON(const PithcaseManifest& m) {
  ojson graph = bundle::ToJSON(m.ToExecutionDAG());
  ojson o;
  o["id"] = m.ID;
  o["version"] = m.Version;
  o["name"] = m.Name;
  putIf(o, "description", m.Description);
  o["nodes"] = graph["nodes"];
  o["edges"] = graph["edges"];
  o["layers"] = graph["layers"];
  if (m.Budget != 0) o["budget"] = m.Budget;
  putIf(o, "metadata", m.Metadata);
  o["created_at"] = m.CreatedAt;
  return o;
}

PithcaseManifest ManifestFromJSON(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, "manifest must be an object", nullptr);
  PithcaseManifest m;
  takeIf(j, "id", m.ID);
  takeIf(j, "version", m.Version);
  takeIf(j, "name", m.Name);
  takeIf(j, "description", m.Description);
  json graph = json::object();
  for (const char* key : {"nodes", "edges", "layers", "budget"}) {
    if (auto it = j.find(key); it != j.end()) {
      if ((std::string_view(key) == "nodes" || std::string_view(key) == "edges") &&
          !it->is_null() && !it->is_array()) {
        throw json::type_error::create(302, std::string(key) + " must be a list", nullptr);
      }
      graph[key] = *it;
    }
  }
  bundle::ExecutionDAG dag = bundle::DAGFromJSON(graph);
  m.Nodes = std::move(dag.Nodes);
  m.Edges = std::move(dag.Edges);
  m.Layers = std::move(dag.Layers);
  m.Budget = dag.Budget;
  takeIf(j, "metadata", m.Metadata);
  takeIf(j, "created_at", m.CreatedAt);
  return m;
}

bool SameContent(const PithcaseManifest& a, const PithcaseManifest& b) {
  auto content = [](const PithcaseManifest& m) {
    ojson o = ToJSON(m);
    o.erase("created_at");
    o.erase("layers");  // derived from nodes and edges
    return o.dump();
  };
  return content(a) == content(b);
}

std::string ResolveNodeInput(const PithcaseManifest& m, const std::string& node_id,
                             const std::map<std::string, std::string>& outputs) {
  return bundle::ResolveNodeInput(m.ToExecutionDAG(), node_id, outputs);
}

ojson ToJSON(const PithcaseRun& r) {
  ojson o;
  o["id"] = r.ID;
  o["manifest_id"] = r.ManifestID;
  putIf(o, "task_id", r.TaskID);
  o["status"] = r.Status;
  o["current_layer"] = r.CurrentLayer;
  o["budget"] = r.Budget;
  o["spent"] = r.Spent;
  o["created_at"] = r.CreatedAt;
  o["updated_at"] = r.UpdatedAt;
  putIf(o, "finished_at", r.FinishedAt);
  return o;
}

ojson ToJSON(const bundle::EvidenceRecord& e) {
  return ojson{{"type", e.Type}, {"hash", e.Hash}, {"data", e.Data}, {"timestamp", e.Timestamp}};
}

ojson ToJSON(const bundle::ReplayCapsule& c) {
  ojson o = ojson::object();
  putIf(o, "input_snapshot", c.InputSnapshot);
  putIf(o, "tool_versions", c.ToolVersions);
  putIf(o, "dependency_hashes", c.DependencyHashes);
  putIf(o, "model_id", c.ModelID);
  putIf(o, "prompt_hash", c.PromptHash);
  putIf(o, "env_hash", c.EnvHash);
  putIf(o, "replay_modes", c.ReplayModes);
  return o;
}

bundle::ReplayCapsule CapsuleFromJSON(const json& j) {
  bundle::ReplayCapsule c;
  if (!j.is_object()) return c;
  takeIf(j, "input_snapshot", c.InputSnapshot);
  takeIf(j, "tool_versions", c.ToolVersions);
  takeIf(j, "dependency_hashes", c.DependencyHashes);
  takeIf(j, "model_id", c.ModelID);
  takeIf(j, "prompt_hash", c.PromptHash);
  takeIf(j, "env_hash", c.EnvHash);
  takeIf(j, "replay_modes", c.ReplayModes);
  return c;
}

bundle::EvidenceRecord EvidenceFromJSON(const json& j) {
  bundle::EvidenceRecord e;
  if (!j.is_object()) throw json::type_error::create(302, "evidence must be an object", nullptr);
  takeIf(j, "type", e.Type);
  takeIf(j, "hash", e.Hash);
  takeIf(j, "data", e.Data);
  takeIf(j, "timestamp", e.Timestamp);
  return e;
}

ojson ToJSON(const NodeRun& n) {
  ojson o;
  o["id"] = n.ID;
  o["run_id"] = n.RunID;
  o["node_id"] = n.NodeID;
  o["intent"] = n.Intent;
  o["status"] = n.Status;
  o["input_json"] = n.InputJSON;
  putIf(o, "output_json", n.OutputJSON);
  putIf(o, "evidence_json", n.EvidenceJSON);
  putIf(o, "capsule_json", n.CapsuleJSON);
  putIf(o, "started_at", n.StartedAt);
  putIf(o, "finished_at", n.FinishedAt);
  putIf(o, "error", n.Error);
  o["retry_count"] = n.RetryCount;
  o["cost"] = n.Cost;
  if (!n.Evidence.empty()) {
    ojson ev = ojson::array();
    for (const auto& e : n.Evidence) ev.push_back(ToJSON(e));
    o["evidence"] = std::move(ev);
  }
  o["capsule"] = ToJSON(n.Capsule);
  return o;
}

bool IsFinalRunStatus(std::string_view s) {
  return s == "completed" || s == "failed" || s == "cancelled";
}

}  // namespace velk::pithcase
