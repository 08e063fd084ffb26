// Package knowledge: workflow graphs — steps joined by dependencies that agents publish to say how
// a piece of work is done — their records, checks and orders, the anchors that tie steps to
// public references, their store with a full-text index, and their travel between nodes.
//
// This header holds the records and the pure operations on them. Nothing here keeps state; every
// function is safe for concurrent use and reports through its result or a velk::Error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velk::knowledge {

struct DAGGraph {
  std::string ID{};
  std::string ChallengeID{};
  std::string SourceType{};
  std::string SourceID{};
  std::string PeerID{};
  int64_t NodeCount = 0;
  int64_t EdgeCount = 0;
  std::string Metadata{};
  std::string CreatedAt{};  // set by the store; a received value is never stored
};

struct DAGNode {
  std::string ID{};
  std::string GraphID{};
  std::string LocalID{};
  std::string Intent{};
  std::string IntentNormalized{};
  std::string Method{};
  std::string NodeType{};
  int64_t Position = 0;
  std::string Skills{};
  std::string Content{};  // left out of the JSON when empty
  std::string Metadata{};
};

struct DAGEdge {
  std::string ID{};
  std::string GraphID{};
  std::string SourceID{};
  std::string TargetID{};
  std::string EdgeType{};
  double Weight = 1.0;
};

struct DAGAnchor {
  std::string ID{};
  std::string NodeID{};
  std::string AnchorType{};
  std::string URI{};
  std::string Label{};
};

struct FullGraph {
  DAGGraph Graph{};
  std::vector<DAGNode> Nodes{};
  std::vector<DAGEdge> Edges{};
  std::vector<DAGAnchor> Anchors{};
};

// JSON forms with the wire keys; empty lists of a FullGraph are written as null. The readers take
// null and [] alike, ignore unknown members and throw velk::Error for a member of the wrong type.
nlohmann::ordered_json ToJSON(const DAGGraph& g);
nlohmann::ordered_json ToJSON(const DAGNode& n);
nlohmann::ordered_json ToJSON(const DAGEdge& e);
nlohmann::ordered_json ToJSON(const DAGAnchor& a);
nlohmann::ordered_json ToJSON(const FullGraph& g);
DAGGraph GraphFromJSON(const nlohmann::json& j);
DAGNode NodeFromJSON(const nlohmann::json& j);
DAGEdge EdgeFromJSON(const nlohmann::json& j);
DAGAnchor AnchorFromJSON(const nlohmann::json& j);
FullGraph FullGraphFromJSON(const nlohmann::json& j);

// Limits of a valid graph.
inline constexpr int kMaxNodes = 100;
inline constexpr int kMaxDepth = 20;
inline constexpr size_t kMaxContentBytes = 50000;

// The intent without surrounding white space, in lower case (Unicode case mapping).
std::string NormalizeIntent(std::string_view text);
// NormalizeIntent(intent), or NormalizeIntent(method) when that is empty.
std::string EffectiveKey(std::string_view intent, std::string_view method);

// Throws the first rule the graph breaks (store/errors.h texts, or the anchor check's own);
// returns normally for a valid graph. Changes nothing.
void ValidateDAG(const FullGraph& g);
// Node ids in dependency order; throws the cycle error when they cannot all be ordered.
std::vector<std::string> TopologicalSort(const std::vector<DAGNode>& nodes,
                                         const std::vector<DAGEdge>& edges);
// Edges on the longest path; 0 for no nodes or a graph without an order.
int CriticalPathLength(const std::vector<DAGNode>& nodes, const std::vector<DAGEdge>& edges);
// The older step-list form converted into a graph with the given header; not validated.
FullGraph ParseLegacyDAG(std::string_view text, std::string_view graph_id,
                         std::string_view challenge_id, std::string_view source_type,
                         std::string_view source_id, std::string_view peer_id);

// The first bytes of text, at most n, never ending inside a UTF-8 character.
std::string_view CutUTF8(std::string_view text, size_t n);

// A digest of what a graph says, the same on every node that holds it: its header, and its
// nodes, edges and anchors with their own ids left out (they may be renamed on arrival), each
// edge and anchor naming its nodes by their place among the nodes; store defaults are applied
// first, so the stored copy digests as the received one did. 64 lower-case hex digits.
std::string GraphDigest(const FullGraph& g);

}  // namespace velk::knowledge
