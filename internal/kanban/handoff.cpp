// Card hand-offs: the claimant offers its card to another peer, which accepts or declines.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/runs_internal.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

store::sql::Tx beginTx(store::sql::DB& db, std::string_view op) {
  try {
    return db.Begin();
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "{} begin: ", op);
  }
}

}  // namespace

Card Manager::HandoffCard(std::string_view task_id, std::string_view from_did,
                          std::string_view to_did, std::string_view partial_cid,
                          std::string_view reason) {
  if (task_id.empty() || from_did.empty() || to_did.empty()) {
    throw Error("HandoffCard: task_id, from_did, to_did all required");
  }
  if (to_did == from_did) throw Error("HandoffCard: cannot hand off to self");
  bool known = false;
  try {
    known = PeerKnown(to_did);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffCard peer check", e);
  }
  if (!known) throw Errorf("HandoffCard: target peer {} not known locally", Quote(to_did));

  store::sql::Tx tx = beginTx(db_, "HandoffCard");
  std::optional<store::sql::Row> row;
  try {
    row = tx.QueryRow(
        "SELECT COALESCE(claimant, ''), handoff_target, spec_json FROM tasks WHERE id = ?",
        task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffCard lookup", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string claimant = row->Text(0), target = row->Text(1);
  // A marketplace task's claim holds a deposit and a claim run of its own: it changes hands
  // only through the task routes.
  if (row->Text(2) == "{}") {
    throw Error(ErrPermissionDenied,
                "HandoffCard: a marketplace task changes hands only through the task routes");
  }
  if (claimant != from_did) {
    throw Errorf("HandoffCard: only current claimant may hand off (db={}, caller={})",
                 Quote(claimant), Quote(from_did));
  }
  if (!target.empty()) {
    throw Errorf("HandoffCard: card already has outstanding handoff to {}", Quote(target));
  }
  try {
    auto r = tx.Exec(
        "UPDATE tasks SET handoff_target = ? WHERE id = ? AND claimant = ? AND handoff_target = ''",
        to_did, task_id, from_did);
    if (r.RowsAffected == 0) throw Error("card changed between read and write");
  } catch (const std::exception& e) {
    throw Errorf("HandoffCard: {} (target may already have a pending handoff)", e.what());
  }
  const int64_t now = Now();
  std::vector<int64_t> aborted;
  try {
    aborted =
        abortActiveRuns(tx, task_id, fmt::format("handoff to {} by {}", to_did, from_did), now);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffCard abort active runs", e);
  }
  txEventCollector events;
  for (int64_t id : aborted) {
    events.append(tx, task_id, "task.run_aborted", from_did,
                  nlohmann::json{{"run_id", id}, {"reason", "handoff"}, {"new_target", to_did}},
                  now);
  }
  nlohmann::json runs = nullptr;
  if (!aborted.empty()) runs = aborted;
  events.append(tx, task_id, "card.handoff", from_did,
                nlohmann::json{{"from_did", from_did},
                               {"to_did", to_did},
                               {"reason", reason},
                               {"partial_cid", partial_cid},
                               {"aborted_runs", runs}},
                now);
  try {
    commitTx(std::move(tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffCard commit", e);
  }
  // The work under way stops at once, not only in the database.
  AbortRuntimes(std::string(task_id), aborted, "handoff");
  return GetCard(task_id);
}

Card Manager::HandoffAccept(std::string_view task_id, std::string_view to_did) {
  if (task_id.empty() || to_did.empty()) throw Error("HandoffAccept: task_id and to_did required");
  store::sql::Tx tx = beginTx(db_, "HandoffAccept");
  std::optional<store::sql::Row> row;
  try {
    row = tx.QueryRow("SELECT handoff_target, COALESCE(claimant, '') FROM tasks WHERE id = ?",
                      task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffAccept lookup", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string target = row->Text(0), previous = row->Text(1);
  if (target.empty()) throw Error("HandoffAccept: no outstanding handoff on this card");
  if (target != to_did) {
    throw Errorf("HandoffAccept: handoff target is {}, caller is {}", Quote(target), Quote(to_did));
  }
  try {
    tx.Exec("UPDATE tasks SET claimant = ?, handoff_target = '' WHERE id = ?", to_did, task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffAccept update", e);
  }
  txEventCollector events;
  events.append(tx, task_id, "card.handoff_accepted", to_did,
                nlohmann::json{{"from_did", previous}, {"to_did", to_did}}, Now());
  try {
    commitTx(std::move(tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffAccept commit", e);
  }
  return GetCard(task_id);
}

Card Manager::HandoffDecline(std::string_view task_id, std::string_view to_did,
                             std::string_view rationale) {
  if (task_id.empty() || to_did.empty()) {
    throw Error("HandoffDecline: task_id and to_did required");
  }
  store::sql::Tx tx = beginTx(db_, "HandoffDecline");
  std::optional<store::sql::Row> row;
  try {
    row = tx.QueryRow("SELECT handoff_target FROM tasks WHERE id = ?", task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffDecline lookup", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string target = row->Text(0);
  if (target.empty()) throw Error("HandoffDecline: no outstanding handoff to decline");
  if (target != to_did) {
    throw Errorf("HandoffDecline: handoff target is {}, caller is {}", Quote(target),
                 Quote(to_did));
  }
  try {
    tx.Exec("UPDATE tasks SET handoff_target = '' WHERE id = ?", task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffDecline update", e);
  }
  txEventCollector events;
  events.append(tx, task_id, "card.handoff_declined", to_did,
                nlohmann::json{{"to_did", to_did}, {"rationale", rationale}}, Now());
  try {
    commitTx(std::move(tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrap("HandoffDecline commit", e);
  }
  return GetCard(task_id);
}

}  // namespace velk::kanban
