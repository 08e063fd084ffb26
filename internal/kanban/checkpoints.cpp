// Checkpoints: a worker's progress reports on the run it holds, kept as "card.checkpoint"
// events; each moves the run's progress marks forward.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/crypto/sha256.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

constexpr size_t kMinSummary = 20;

// Whether the card's newest checkpoint has exactly this summary.
bool lastCheckpointMatches(store::sql::Tx& tx, std::string_view task_id, std::string_view summary) {
  std::optional<store::sql::Row> row;
  try {
    row = tx.QueryRow(
        "SELECT payload FROM task_events WHERE task_id = ? AND kind = 'card.checkpoint' "
        "ORDER BY id DESC LIMIT 1",
        task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("lastCheckpointMatches", e);
  }
  if (!row) return false;
  auto j = nlohmann::json::parse(row->Text(0), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  auto it = j.find("summary");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == summary;
}

}  // namespace

CheckpointResult Manager::SubmitCheckpoint(const CheckpointReq& req) {
  if (req.TaskID.empty() || req.Claimant.empty()) {
    throw Error("SubmitCheckpoint: task_id and claimant required");
  }
  if (req.Summary.size() < kMinSummary) {
    throw Errorf("SubmitCheckpoint: summary too short (got {}, need >= {})", req.Summary.size(),
                 kMinSummary);
  }
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(db_.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCheckpoint begin", e);
  }
  std::optional<store::sql::Row> card;
  try {
    card = tx->QueryRow("SELECT claimant, column_key FROM tasks WHERE id = ?", req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCheckpoint lookup", e);
  }
  if (!card) throw Error(ErrNotFound);
  const std::string claimant = card->Text(0), column = card->Text(1);
  if (claimant != req.Claimant) {
    throw Errorf("SubmitCheckpoint: claimant mismatch (db={}, caller={})", Quote(claimant),
                 Quote(req.Claimant));
  }
  if (column != "in_progress") {
    throw Errorf("SubmitCheckpoint: card in column {}, must be in_progress", Quote(column));
  }
  std::optional<store::sql::Row> run;
  try {
    run = tx->QueryRow(
        "SELECT id, last_checkpoint_seq FROM task_runs WHERE task_id = ? AND claimant = ? AND "
        "status = 'running' ORDER BY started_at DESC, id DESC LIMIT 1",
        req.TaskID, req.Claimant);
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCheckpoint run lookup", e);
  }
  if (!run) {
    throw Errorf("SubmitCheckpoint: no active run for claimant {} on task {}", req.Claimant,
                 req.TaskID);
  }
  const int64_t run_id = run->Int(0);
  // Secrets never reach the event log in the clear; what was found is named in the payload, so
  // that listeners still learn of it.
  std::string summary = req.Summary;
  nlohmann::json metadata = req.Metadata.is_object() ? req.Metadata : nlohmann::json::object();
  std::vector<std::string> redacted = RedactSecrets(summary);
  for (auto& name : RedactSecretsJSON(metadata)) {
    if (std::find(redacted.begin(), redacted.end(), name) == redacted.end()) {
      redacted.push_back(std::move(name));
    }
  }
  if (lastCheckpointMatches(*tx, req.TaskID, summary)) {
    throw Error("SubmitCheckpoint: summary identical to previous checkpoint (anti-spam)");
  }
  const int64_t seq = run->Int(1) + 1;
  const std::string cid = !req.BodyCID.empty()
                              ? req.BodyCID
                              : "sha256:" + HexEncode(crypto::SHA256(summary).substr(0, 16));
  const int64_t now = Now();
  try {
    tx->Exec(
        "UPDATE task_runs SET last_checkpoint_seq = ?, material_progress_at = ?, "
        "last_output_at = ? WHERE id = ?",
        seq, now, now, run_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCheckpoint update run", e);
  }
  // The caller's metadata rides along, but the checkpoint's own four members are its own.
  nlohmann::json payload = std::move(metadata);
  payload["seq"] = seq;
  payload["cid"] = cid;
  payload["summary"] = summary;
  payload["run_id"] = run_id;
  if (!redacted.empty()) payload["redacted"] = redacted;
  txEventCollector events;
  events.append(*tx, req.TaskID, "card.checkpoint", req.Claimant, payload, now);
  try {
    commitTx(std::move(*tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCheckpoint commit", e);
  }
  return CheckpointResult{.Seq = seq, .CID = cid};
}

std::vector<nlohmann::json> Manager::ListCheckpoints(std::string_view task_id, int limit) {
  if (limit <= 0) limit = 24;
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(
        db_.Query("SELECT payload FROM task_events WHERE task_id = ? AND kind = 'card.checkpoint' "
                  "ORDER BY id DESC LIMIT ?",
                  task_id, int64_t{limit}));
  } catch (const std::exception& e) {
    throw Error::Wrap("ListCheckpoints", e);
  }
  std::vector<nlohmann::json> out;
  try {
    for (const auto& r : *rows) out.push_back(nlohmann::json{{"payload_raw", r.Text(0)}});
  } catch (const std::exception& e) {
    throw Error::Wrap("ListCheckpoints scan", e);
  }
  return out;
}

}  // namespace velk::kanban
