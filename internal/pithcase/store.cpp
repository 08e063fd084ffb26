// The store operations on manifests, runs, node runs and compensation records.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/pithcase/pithcase.h"
#include "internal/store/store.h"

namespace velk::pithcase {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using store::ErrManifestNotFound;
using store::ErrNodeRunNotFound;
using store::ErrRunFinished;
using store::ErrRunNotFound;
using store::sql::Row;

constexpr const char* kManifestColumns =
    "id, version, name, description, nodes_json, edges_json, layers_json, budget, metadata_json, "
    "created_at";
constexpr const char* kRunColumns =
    "id, manifest_id, task_id, status, current_layer, budget, spent, created_at, updated_at, "
    "finished_at";
constexpr const char* kNodeRunColumns =
    "id, run_id, node_id, intent, status, input_json, output_json, evidence_json, capsule_json, "
    "started_at, finished_at, error, retry_count, cost";

// Compact JSON with sorted keys, the form every writer of these columns uses.
std::string columnJSON(const ojson& v) { return json::parse(v.dump()).dump(); }

json lenient(const std::string& text) {
  json j = ParseJSONOrDiscard(text);
  return j.is_discarded() ? json() : j;
}

PithcaseManifest manifestOf(const Row& r) {
  PithcaseManifest m;
  m.ID = r.Text(0);
  m.Version = r.Text(1);
  m.Name = r.Text(2);
  m.Description = r.Text(3);
  // A column that does not decode leaves its member empty.
  auto graphPart = [](const char* key, const std::string& text) {
    json g = json::object();
    g[key] = lenient(text);
    try {
      return bundle::DAGFromJSON(g);
    } catch (const std::exception&) {
      return bundle::ExecutionDAG{};
    }
  };
  m.Nodes = graphPart("nodes", r.Text(4)).Nodes;
  m.Edges = graphPart("edges", r.Text(5)).Edges;
  m.Layers = graphPart("layers", r.Text(6)).Layers;
  m.Budget = r.Int(7);
  try {
    json md = lenient(r.Text(8));
    if (md.is_object()) m.Metadata = md.get<std::map<std::string, std::string>>();
  } catch (const std::exception&) {
  }
  m.CreatedAt = r.Text(9);
  return m;
}

PithcaseRun runOf(const Row& r) {
  return PithcaseRun{.ID = r.Text(0),
                     .ManifestID = r.Text(1),
                     .TaskID = r.Text(2),
                     .Status = r.Text(3),
                     .CurrentLayer = r.Int(4),
                     .Budget = r.Int(5),
                     .Spent = r.Int(6),
                     .CreatedAt = r.Text(7),
                     .UpdatedAt = r.Text(8),
                     .FinishedAt = r.Text(9)};
}

NodeRun nodeRunOf(const Row& r) {
  NodeRun n{.ID = r.Text(0),
            .RunID = r.Text(1),
            .NodeID = r.Text(2),
            .Intent = r.Text(3),
            .Status = r.Text(4),
            .InputJSON = r.Text(5),
            .OutputJSON = r.Text(6),
            .EvidenceJSON = r.Text(7),
            .CapsuleJSON = r.Text(8),
            .StartedAt = r.Text(9),
            .FinishedAt = r.Text(10),
            .Error = r.Text(11),
            .RetryCount = r.Int(12),
            .Cost = r.Int(13)};
  try {
    json ev = lenient(n.EvidenceJSON);
    if (ev.is_array()) {
      for (const auto& e : ev) n.Evidence.push_back(EvidenceFromJSON(e));
    }
  } catch (const std::exception&) {
    n.Evidence.clear();
  }
  try {
    n.Capsule = CapsuleFromJSON(lenient(n.CapsuleJSON));
  } catch (const std::exception&) {
    n.Capsule = {};
  }
  return n;
}

std::string resolve(const store::Store& st, const char* table, std::string_view prefix,
                    const char* kind, const Sentinel& missing) {
  try {
    return st.ResolveID(table, "id", prefix, kind);
  } catch (const Error& e) {
    if (e.message() == std::string(kind) + " not found") throw Error(missing);
    throw;
  }
}

}  // namespace

void Store::SaveManifestTx(store::sql::Tx& tx, PithcaseManifest& m) {
  if (m.CreatedAt.empty()) m.CreatedAt = NowRFC3339();
  ojson graph = bundle::ToJSON(m.ToExecutionDAG());
  ojson metadata = nullptr;
  if (!m.Metadata.empty()) metadata = m.Metadata;
  tx.Exec(
      "INSERT OR REPLACE INTO pithcase_manifests (id, version, name, description, nodes_json, "
      "edges_json, layers_json, budget, metadata_json, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.ID, m.Version, m.Name, m.Description, columnJSON(graph["nodes"]),
      columnJSON(graph["edges"]), columnJSON(graph["layers"]), m.Budget, columnJSON(metadata),
      m.CreatedAt);
}

void Store::SaveManifest(PithcaseManifest& m) {
  std::unique_lock lock(st_.Mutex());
  auto tx = st_.DB().Begin();
  SaveManifestTx(tx, m);
  tx.Commit();
}

PithcaseManifest Store::GetManifest(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow(
      fmt::format("SELECT {} FROM pithcase_manifests WHERE id = ?", kManifestColumns), id);
  if (!row) throw Error(ErrManifestNotFound);
  return manifestOf(*row);
}

std::vector<PithcaseManifest> Store::ListManifests() const {
  std::shared_lock lock(st_.Mutex());
  std::vector<PithcaseManifest> out;
  for (const Row& r : st_.DB().Query(fmt::format(
           "SELECT {} FROM pithcase_manifests ORDER BY created_at DESC", kManifestColumns))) {
    out.push_back(manifestOf(r));
  }
  return out;
}

void Store::DeleteManifest(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  if (st_.DB().Exec("DELETE FROM pithcase_manifests WHERE id = ?", id).RowsAffected == 0) {
    throw Error(ErrManifestNotFound);
  }
}

std::string Store::ResolveManifestID(std::string_view prefix) const {
  return resolve(st_, "pithcase_manifests", prefix, "manifest", ErrManifestNotFound);
}

std::string Store::ResolveRunID(std::string_view prefix) const {
  return resolve(st_, "pithcase_runs", prefix, "run", ErrRunNotFound);
}

void Store::CreatePithcaseRun(PithcaseRun& r) {
  const std::string now = NowRFC3339();
  if (r.CreatedAt.empty()) r.CreatedAt = now;
  if (r.UpdatedAt.empty()) r.UpdatedAt = now;
  if (r.Status.empty()) r.Status = "pending";
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(fmt::format("INSERT INTO pithcase_runs ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            kRunColumns),
                r.ID, r.ManifestID, r.TaskID, r.Status, r.CurrentLayer, r.Budget, r.Spent,
                r.CreatedAt, r.UpdatedAt, r.FinishedAt);
}

PithcaseRun Store::GetPithcaseRun(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto row =
      st_.DB().QueryRow(fmt::format("SELECT {} FROM pithcase_runs WHERE id = ?", kRunColumns), id);
  if (!row) throw Error(ErrRunNotFound);
  return runOf(*row);
}

std::vector<PithcaseRun> Store::ListPithcaseRuns(std::string_view status) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<PithcaseRun> out;
  if (status.empty()) {
    for (const Row& r : st_.DB().Query(
             fmt::format("SELECT {} FROM pithcase_runs ORDER BY created_at DESC", kRunColumns))) {
      out.push_back(runOf(r));
    }
    return out;
  }
  for (const Row& r : st_.DB().Query(
           fmt::format("SELECT {} FROM pithcase_runs WHERE status = ? ORDER BY created_at DESC",
                       kRunColumns),
           status)) {
    out.push_back(runOf(r));
  }
  return out;
}

void Store::UpdateRunStatus(std::string_view id, std::string_view status) {
  const std::string now = NowRFC3339();
  const std::string finished = IsFinalRunStatus(status) ? now : "";
  std::unique_lock lock(st_.Mutex());
  auto r = st_.DB().Exec(
      "UPDATE pithcase_runs SET status = ?, updated_at = ?, finished_at = ? WHERE id = ?", status,
      now, finished, id);
  if (r.RowsAffected == 0) throw Error(ErrRunNotFound);
}

bool Store::AdvanceRunStatus(std::string_view id, std::string_view status) {
  const std::string now = NowRFC3339();
  const std::string finished = IsFinalRunStatus(status) ? now : "";
  std::unique_lock lock(st_.Mutex());
  auto r = st_.DB().Exec(
      "UPDATE pithcase_runs SET status = ?, updated_at = ?, finished_at = ? WHERE id = ? AND "
      "status NOT IN ('completed', 'failed', 'cancelled')",
      status, now, finished, id);
  if (r.RowsAffected == 1) return true;
  if (!st_.DB().QueryRow("SELECT 1 FROM pithcase_runs WHERE id = ?", id)) {
    throw Error(ErrRunNotFound);
  }
  return false;
}

void Store::UpdateRunProgress(std::string_view id, int64_t layer, int64_t spent) {
  std::unique_lock lock(st_.Mutex());
  auto r = st_.DB().Exec(
      "UPDATE pithcase_runs SET current_layer = ?, spent = ?, updated_at = ? WHERE id = ?", layer,
      spent, NowRFC3339(), id);
  if (r.RowsAffected == 0) throw Error(ErrRunNotFound);
}

void Store::PausePithcaseRun(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow("SELECT status FROM pithcase_runs WHERE id = ?", id);
  if (!row) throw Error(ErrRunNotFound);
  const std::string status = row->Text(0);
  if (status == "failed" || status == "paused" || status == "cancelled" || status == "completed") {
    throw Errorf("cannot pause run in status {}", json(status).dump());
  }
  st_.DB().Exec("UPDATE pithcase_runs SET status = 'paused', updated_at = ? WHERE id = ?",
                NowRFC3339(), id);
}

void Store::ResumePithcaseRun(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow("SELECT status FROM pithcase_runs WHERE id = ?", id);
  if (!row) throw Error(ErrRunNotFound);
  const std::string status = row->Text(0);
  if (status != "paused") throw Errorf("cannot resume run in status {}", json(status).dump());
  st_.DB().Exec("UPDATE pithcase_runs SET status = 'running', updated_at = ? WHERE id = ?",
                NowRFC3339(), id);
}

void Store::CancelPithcaseRun(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow("SELECT status FROM pithcase_runs WHERE id = ?", id);
  if (!row) throw Error(ErrRunNotFound);
  const std::string status = row->Text(0);
  if (status == "failed" || status == "cancelled" || status == "completed") {
    throw Error(ErrRunFinished);
  }
  const std::string now = NowRFC3339();
  st_.DB().Exec(
      "UPDATE pithcase_runs SET status = 'cancelled', updated_at = ?, finished_at = ? WHERE id = ?",
      now, now, id);
}

Store::RunDetails Store::GetRunWithDetails(std::string_view id) const {
  RunDetails d;
  d.Run = GetPithcaseRun(id);
  d.Nodes = GetNodeRuns(id);
  return d;
}

std::vector<std::string> Store::FailInterruptedRuns(const std::string& reason) {
  const std::string now = NowRFC3339();
  std::unique_lock lock(st_.Mutex());
  auto tx = st_.DB().Begin();
  std::vector<std::string> ids;
  for (const Row& r :
       tx.Query("SELECT id FROM pithcase_runs WHERE status IN ('running', 'pending', 'paused')")) {
    ids.push_back(r.Text(0));
  }
  for (const auto& id : ids) {
    tx.Exec(
        "UPDATE pithcase_runs SET status = 'failed', updated_at = ?, finished_at = ? WHERE id = ?",
        now, now, id);
    tx.Exec(
        "UPDATE pithcase_node_runs SET status = 'failed', finished_at = ?, error = ? WHERE run_id "
        "= ? AND status IN ('running', 'pending')",
        now, reason, id);
  }
  tx.Commit();
  return ids;
}

void Store::CreateNodeRun(NodeRun& nr) {
  if (nr.EvidenceJSON.empty()) nr.EvidenceJSON = "[]";
  if (nr.CapsuleJSON.empty()) nr.CapsuleJSON = "{}";
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      fmt::format("INSERT INTO pithcase_node_runs ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?, ?)",
                  kNodeRunColumns),
      nr.ID, nr.RunID, nr.NodeID, nr.Intent, nr.Status, nr.InputJSON, nr.OutputJSON,
      nr.EvidenceJSON, nr.CapsuleJSON, nr.StartedAt, nr.FinishedAt, nr.Error, nr.RetryCount,
      nr.Cost);
}

void Store::UpdateNodeRun(const NodeRun& nr) {
  const bool final = nr.Status == "success" || nr.Status == "failed" || nr.Status == "skipped";
  const std::string finished = final ? NowRFC3339() : "";
  std::unique_lock lock(st_.Mutex());
  auto r = st_.DB().Exec(
      "UPDATE pithcase_node_runs SET status = ?, output_json = ?, evidence_json = ?, "
      "capsule_json = ?, finished_at = ?, error = ?, retry_count = ?, cost = ? WHERE id = ?",
      nr.Status, nr.OutputJSON, nr.EvidenceJSON, nr.CapsuleJSON, finished, nr.Error, nr.RetryCount,
      nr.Cost, nr.ID);
  if (r.RowsAffected == 0) throw Error(ErrNodeRunNotFound);
}

std::vector<NodeRun> Store::GetNodeRuns(std::string_view run_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<NodeRun> out;
  for (const Row& r : st_.DB().Query(
           fmt::format("SELECT {} FROM pithcase_node_runs WHERE run_id = ? ORDER BY node_id",
                       kNodeRunColumns),
           run_id)) {
    out.push_back(nodeRunOf(r));
  }
  return out;
}

ojson Store::BuildReplayReport(std::string_view run_id) const {
  RunDetails d = GetRunWithDetails(run_id);
  PithcaseManifest m = GetManifest(d.Run.ManifestID);
  ojson results = ojson::array();
  for (const auto& n : d.Nodes) {
    ojson r;
    r["node_id"] = n.NodeID;
    r["intent"] = n.Intent;
    r["status"] = n.Status;
    r["input"] = n.InputJSON;
    r["output"] = n.OutputJSON;
    ojson ev = ojson::array();
    for (const auto& e : n.Evidence) ev.push_back(ToJSON(e));
    r["evidence"] = std::move(ev);
    r["capsule"] = ToJSON(n.Capsule);
    r["cost"] = n.Cost;
    r["started_at"] = n.StartedAt;
    if (!n.FinishedAt.empty()) r["finished_at"] = n.FinishedAt;
    if (!n.Error.empty()) r["error"] = n.Error;
    results.push_back(std::move(r));
  }
  ojson o;
  o["run_id"] = d.Run.ID;
  o["manifest_id"] = d.Run.ManifestID;
  o["manifest"] = m.Name;
  o["status"] = d.Run.Status;
  o["budget"] = d.Run.Budget;
  o["spent"] = d.Run.Spent;
  o["layers"] = m.Layers;
  o["node_results"] = std::move(results);
  o["created_at"] = d.Run.CreatedAt;
  o["finished_at"] = d.Run.FinishedAt;
  return o;
}

void Store::SetNodeCompensateCmd(std::string_view node_run_id, std::string_view cmd) {
  std::unique_lock lock(st_.Mutex());
  store::sql::Result r;
  try {
    r = st_.DB().Exec("UPDATE pithcase_node_runs SET compensate_cmd = ? WHERE id = ?", cmd,
                      node_run_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("set compensate_cmd", e);
  }
  if (r.RowsAffected == 0) throw Errorf("node-run {} not found", node_run_id);
}

std::string Store::GetNodeCompensateCmd(std::string_view node_run_id) const {
  std::shared_lock lock(st_.Mutex());
  auto row =
      st_.DB().QueryRow("SELECT compensate_cmd FROM pithcase_node_runs WHERE id = ?", node_run_id);
  if (!row) throw Error("sql: no rows in result set");
  return row->Text(0);
}

std::vector<CompletedNodeRun> Store::ListCompletedNodeRunsReverse(std::string_view run_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<CompletedNodeRun> out;
  for (const Row& r : st_.DB().Query(
           "SELECT id, node_id, IFNULL(compensate_cmd, ''), IFNULL(finished_at, '') FROM "
           "pithcase_node_runs WHERE run_id = ? AND status = 'success' "
           "ORDER BY finished_at DESC, id DESC",
           run_id)) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
  }
  return out;
}

void Store::AddCompensationRow(std::string_view original_cid, std::string_view compensated_by,
                               std::string_view reason) {
  if (original_cid.empty()) throw Error("AddCompensationRow: original_cid required");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::unique_lock lock(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO plasma_compensations (original_cid, compensated_by, reason, created_at) "
        "VALUES (?, ?, ?, ?)",
        original_cid, compensated_by, reason, now);
  } catch (const std::exception& e) {
    throw Error::Wrap("insert compensation", e);
  }
}

std::vector<CompensationRow> Store::ListCompensationRows(std::string_view original_cid) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<CompensationRow> out;
  for (const Row& r : st_.DB().Query(
           "SELECT id, original_cid, compensated_by, reason, created_at FROM plasma_compensations "
           "WHERE original_cid = ? ORDER BY created_at ASC, id ASC",
           original_cid)) {
    out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4)});
  }
  return out;
}

bool Store::IsPlasmaCompensated(std::string_view cid) const {
  std::shared_lock lock(st_.Mutex());
  return st_.DB()
      .QueryRow("SELECT 1 FROM plasma_compensations WHERE original_cid = ? LIMIT 1", cid)
      .has_value();
}

}  // namespace velk::pithcase
