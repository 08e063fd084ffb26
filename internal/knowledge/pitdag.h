// A bundle's workflow in the daemon's plain form: an intent and steps joined by edges. Every
// workflow the daemon learns from (a bundle's knowledge or execution graph, a step list posted
// to the API, a task's title alone) is brought into this shape, checked, and turned into an
// ontology patch. Pure computation on values; safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/ontology.h"

namespace velk::bundle {
struct KnowledgeDAG;
struct ExecutionDAG;
}  // namespace velk::bundle

namespace velk::knowledge {

struct PitDAGNode {
  std::string ID{}, Intent{}, Method{}, NodeType{};
  std::vector<std::string> Skills{}, Anchors{};
};

struct PitDAGEdge {
  std::string SourceID{}, TargetID{}, EdgeType{};
};

struct PitDAG {
  std::string Intent{};
  std::vector<PitDAGNode> Nodes{};
  std::vector<PitDAGEdge> Edges{};
};

nlohmann::ordered_json ToJSON(const PitDAG& d);
// Missing members stay empty; throws on a member of the wrong type.
PitDAG PitDAGFromJSON(const nlohmann::json& j);

// The first fault of the DAG, or nullopt when it is well formed.
std::optional<std::string> ValidatePitDAG(const PitDAG* dag);
// "dag contains a cycle", or nullopt.
std::optional<std::string> checkAcyclic(const PitDAG& dag);

PitDAG knowledgeDAGToPitDAG(const bundle::KnowledgeDAG& graph, std::string_view title);
PitDAG executionDAGToPitDAG(const bundle::ExecutionDAG& graph, std::string_view title);
// The patch that teaches the DAG: one node per step (contributor 1, confidence 0.5, usage 1),
// one edge per link whose both ends are nodes. Validates nothing.
OntologyPatch dagToOntologyPatch(const PitDAG& dag, std::string_view author,
                                 std::string_view task_id);

// The largest workflow learned from a bundle, as for workflow graphs.
inline constexpr size_t kMaxLearnedNodes = 100;

// What the bundle of an accepted task teaches: its knowledge DAG, else its execution DAG, else
// a one-step DAG of the task's title. Lines are the log texts of what happened, in order; DAG is
// set only for a DAG that passed validation. Empty bundle bytes mean the task has none.
struct LearnedDAG {
  std::optional<PitDAG> DAG;
  std::vector<std::string> Lines;
};
LearnedDAG DAGFromBundle(std::string_view bundle_bytes, std::string_view task_title);

}  // namespace velk::knowledge
