// Package pithcase: execution manifests. A manifest is a named graph of steps (nodes) joined by
// edges and grouped into layers that run one after another; a run is one execution of a
// manifest and a node run the record of one node inside a run. This header holds the three
// records, their JSON forms, and the store operations on the tables pithcase_manifests,
// pithcase_runs and pithcase_node_runs (and the compensation records beside them).
//
// Thread-safety: Store is safe for concurrent use; it borrows the database store, which must
// outlive it. Every operation takes the store's read-write lock for its whole body (shared to
// read, exclusive to write). Failures throw velk::Error; the not-found and finished cases carry
// the sentinels of internal/store/errors.h.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bundle/graph.h"

namespace velk::store {
class Store;
namespace sql {
class Tx;
}
}  // namespace velk::store

namespace velk::pithcase {

struct PithcaseManifest {
  std::string ID{}, Version{}, Name{}, Description{};
  std::vector<bundle::ExecutionNode> Nodes{};
  std::vector<bundle::ExecutionEdge> Edges{};
  std::vector<std::vector<std::string>> Layers{};
  int64_t Budget = 0;
  std::map<std::string, std::string> Metadata{};
  std::string CreatedAt{};

  // Throws the first fault: no id, no nodes, or the graph's own check; on success Layers are
  // the freshly computed ones, whatever the manifest arrived with.
  void Validate();
  void ComputeLayers();
  const bundle::ExecutionNode* NodeByID(const std::string& id) const;
  bundle::ExecutionDAG ToExecutionDAG() const;
};

// The API form: id, version, name, description (omitted when empty), nodes, edges, layers
// (null when empty), budget and metadata (omitted when empty), created_at.
nlohmann::ordered_json ToJSON(const PithcaseManifest& m);
// Throws nlohmann::json exceptions for members of the wrong type; absent members stay empty.
PithcaseManifest ManifestFromJSON(const nlohmann::json& j);
// Whether two manifests hold the same graph and texts (created_at aside).
bool SameContent(const PithcaseManifest& a, const PithcaseManifest& b);
// The input of a node from the outputs of finished nodes: "{}" for an unknown id.
std::string ResolveNodeInput(const PithcaseManifest& m, const std::string& node_id,
                             const std::map<std::string, std::string>& outputs);

struct PithcaseRun {
  std::string ID{}, ManifestID{}, TaskID{}, Status{};
  int64_t CurrentLayer = 0, Budget = 0, Spent = 0;
  std::string CreatedAt{}, UpdatedAt{}, FinishedAt{};
};
nlohmann::ordered_json ToJSON(const PithcaseRun& r);

struct NodeRun {
  std::string ID, RunID, NodeID, Intent, Status, InputJSON, OutputJSON, EvidenceJSON, CapsuleJSON,
      StartedAt, FinishedAt, Error;
  int64_t RetryCount = 0, Cost = 0;
  // Decoded from EvidenceJSON and CapsuleJSON when read.
  std::vector<bundle::EvidenceRecord> Evidence;
  bundle::ReplayCapsule Capsule;
};
nlohmann::ordered_json ToJSON(const NodeRun& n);
nlohmann::ordered_json ToJSON(const bundle::EvidenceRecord& e);
nlohmann::ordered_json ToJSON(const bundle::ReplayCapsule& c);  // {} when empty
bundle::ReplayCapsule CapsuleFromJSON(const nlohmann::json& j);
bundle::EvidenceRecord EvidenceFromJSON(const nlohmann::json& j);

// The final statuses of a run.
bool IsFinalRunStatus(std::string_view status);

struct CompletedNodeRun {
  std::string ID, NodeID, CompensateCmd, FinishedAt;
};
struct CompensationRow {
  int64_t ID = 0;
  std::string OriginalCID, CompensatedBy, Reason;
  int64_t CreatedAt = 0;
};

// A fresh version-4 UUID in its 36-character text form.
std::string NewUUID();

class Store {
 public:
  explicit Store(store::Store& st) : st_(st) {}

  // Manifests. SaveManifest replaces a manifest of the same id whole and sets CreatedAt to now
  // when it is empty; SaveManifestTx does the same inside a transaction the caller holds (with
  // the store's lock held exclusively).
  void SaveManifest(PithcaseManifest& m);
  static void SaveManifestTx(store::sql::Tx& tx, PithcaseManifest& m);
  PithcaseManifest GetManifest(std::string_view id) const;  // ErrManifestNotFound
  std::vector<PithcaseManifest> ListManifests() const;      // newest first
  void DeleteManifest(std::string_view id);                 // ErrManifestNotFound
  // A full id or a unique prefix; ErrManifestNotFound / ErrRunNotFound when nothing matches,
  // the resolution's own error (too short, ambiguous) otherwise.
  std::string ResolveManifestID(std::string_view prefix) const;
  std::string ResolveRunID(std::string_view prefix) const;

  // Runs. CreatePithcaseRun fills the times and "pending" when empty.
  void CreatePithcaseRun(PithcaseRun& r);
  PithcaseRun GetPithcaseRun(std::string_view id) const;  // ErrRunNotFound
  std::vector<PithcaseRun> ListPithcaseRuns(std::string_view status) const;
  // Writes the status without looking at the current one; ErrRunNotFound.
  void UpdateRunStatus(std::string_view id, std::string_view status);
  // The executor's own status write, which never replaces a cancellation or another final
  // status: false when the run is cancelled or finished (nothing written). ErrRunNotFound.
  bool AdvanceRunStatus(std::string_view id, std::string_view status);
  void UpdateRunProgress(std::string_view id, int64_t layer, int64_t spent);
  void PausePithcaseRun(std::string_view id);
  void ResumePithcaseRun(std::string_view id);
  void CancelPithcaseRun(std::string_view id);  // ErrRunFinished for a final run
  struct RunDetails {
    PithcaseRun Run;
    std::vector<NodeRun> Nodes;
  };
  RunDetails GetRunWithDetails(std::string_view id) const;
  // At start-up, before any executor runs: every run still "running" or "pending" is marked
  // failed, and its node runs still running failed with reason as their error; the ids marked.
  std::vector<std::string> FailInterruptedRuns(const std::string& reason);

  // Node runs.
  void CreateNodeRun(NodeRun& nr);
  void UpdateNodeRun(const NodeRun& nr);  // ErrNodeRunNotFound
  std::vector<NodeRun> GetNodeRuns(std::string_view run_id) const;

  // The replay report of a run (ErrRunNotFound; a manifest gone is an error of its own).
  nlohmann::ordered_json BuildReplayReport(std::string_view run_id) const;

  // Compensation records.
  void SetNodeCompensateCmd(std::string_view node_run_id, std::string_view cmd);
  std::string GetNodeCompensateCmd(std::string_view node_run_id) const;
  std::vector<CompletedNodeRun> ListCompletedNodeRunsReverse(std::string_view run_id) const;
  void AddCompensationRow(std::string_view original_cid, std::string_view compensated_by,
                          std::string_view reason);
  std::vector<CompensationRow> ListCompensationRows(std::string_view original_cid) const;
  bool IsPlasmaCompensated(std::string_view cid) const;

 private:
  store::Store& st_;
};

}  // namespace velk::pithcase
