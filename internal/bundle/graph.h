// The execution graph a bundle manifest may carry: steps with input and output contracts and
// an execution context, edges that pass data from one step to the next, the layers of steps
// that can run side by side, and a budget. Plain values; nothing here is shared between
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velk::bundle {

using StringMap = std::map<std::string, std::string>;

struct InputContract {
  StringMap Schema;
  std::vector<std::string> Sources, Required;
};

struct ExecutionContext {
  std::string Runtime, Image;
  int64_t Timeout = 0;  // seconds
  std::string AgentURI, PeerID;
  bool Sandbox = false;
  StringMap Env;
};

struct OutputContract {
  StringMap Schema;
  std::vector<std::string> SideEffects;
  bool Idempotent = false, Cacheable = false;
  int64_t MaxSize = 0;
};

struct EvidenceRecord {
  std::string Type, Hash, Data, Timestamp;
};

struct ReplayCapsule {
  std::string InputSnapshot;
  StringMap ToolVersions, DependencyHashes;
  std::string ModelID, PromptHash, EnvHash;
  std::vector<std::string> ReplayModes;
};

struct ExecutionNode {
  std::string ID, Intent;
  InputContract Input;
  ExecutionContext Context;
  OutputContract Output;
  std::vector<EvidenceRecord> Evidence;
  ReplayCapsule Replay;
};

struct ExecutionEdge {
  std::string From, To, Type;
  StringMap DataMap;  // predecessor output member -> successor input member
};

struct ExecutionDAG {
  std::vector<ExecutionNode> Nodes;
  std::vector<ExecutionEdge> Edges;
  std::vector<std::vector<std::string>> Layers;
  int64_t Budget = 0;

  // Recomputes Layers by levels of in-degree zero, each level sorted; nodes on or behind a
  // cycle end up in no layer.
  void ComputeLayers();
  // The first node with that id, or null.
  const ExecutionNode* NodeByID(const std::string& id) const;
  // Throws velk::Error with the first fault found; leaves Layers computed once the nodes and
  // edges passed.
  void Validate();
};

// The input of node_id as compact JSON with sorted members, made from its predecessors'
// outputs (JSON texts by node id); "{}" for an unknown node.
std::string ResolveNodeInput(const ExecutionDAG& dag, const std::string& node_id,
                             const std::map<std::string, std::string>& outputs);

nlohmann::ordered_json ToJSON(const ExecutionDAG& dag);
// Throws nlohmann::json exceptions for members of the wrong type.
ExecutionDAG DAGFromJSON(const nlohmann::json& j);

}  // namespace velk::bundle
