// Column moves with their transition and permission checks, and pausing and resuming a card.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

std::string utcNow(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

const std::vector<std::string>& PauseReasons() {
  static const std::vector<std::string> r = {"waiting_on_subcards", "budget_paused",
                                             "intervention_paused", "dispute_pending"};
  return r;
}

void validateTransition(std::string_view from, std::string_view to, std::string_view mover,
                        int64_t deps_remaining) {
  if (from == to) throw Errorf("MoveColumn: no-op move {}\u2192{}", from, to);
  const auto* allowed = AllowedTargets(from);
  if (!allowed) throw Errorf("MoveColumn: unknown source column {}", Quote(from));
  if (std::find(allowed->begin(), allowed->end(), to) == allowed->end()) {
    throw Errorf("MoveColumn: illegal transition {} \u2192 {} (allowed: {})", from, to,
                 listText(*allowed));
  }
  const bool system = mover == "system";
  if (SystemOnlyMove(from, to) && !system) {
    throw Errorf("MoveColumn: {} \u2192 {} is system-only; got mover={}", from, to, mover);
  }
  if (deps_remaining > 0 && (to == "ready" || to == "in_progress") && !system) {
    throw Errorf("MoveColumn: card has {} unsatisfied dependencies; cannot enter {}",
                 deps_remaining, to);
  }
}

void checkMover(const CardRoles& roles, std::string_view from, std::string_view to,
                std::string_view mover) {
  if (mover == "system") return;
  if (from == "in_review") {
    const std::string& reviewer = roles.Reviewer.empty() ? roles.Publisher : roles.Reviewer;
    if (mover != reviewer || mover == roles.Claimant) throw Error(ErrPermissionDenied);
    return;
  }
  // A worker takes a ready card for itself; the move makes it the claimant.
  if (from == "ready" && to == "in_progress") return;
  if (mover != roles.Publisher && mover != roles.Claimant) throw Error(ErrPermissionDenied);
}

Card Manager::MoveColumn(const MoveColumnReq& req) {
  if (auto f = flow()) {
    f->MoveColumn(req);
    return GetCard(req.TaskID);
  }
  if (req.TaskID.empty()) throw Error("MoveColumn: task_id required");
  if (req.ToColumn.empty()) throw Error("MoveColumn: to_column required");
  if (req.Mover.empty()) throw Error("MoveColumn: mover required");

  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(db_.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("MoveColumn: begin", e);
  }
  std::optional<store::sql::Row> row;
  try {
    row = tx->QueryRow(
        "SELECT column_key, state, deps_count_remaining, COALESCE(publisher, ''), "
        "COALESCE(claimant, ''), COALESCE(reviewer_did, ''), COALESCE(spec_json, '') "
        "FROM tasks WHERE id = ?",
        req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("MoveColumn lookup", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string from = row->Text(0), from_state = row->Text(1);
  // A marketplace row holds an escrow; only the task routes move it.
  if (row->Text(6) == "{}") {
    throw Error(ErrPermissionDenied,
                "MoveColumn: a marketplace task moves only through the task routes");
  }
  validateTransition(from, req.ToColumn, req.Mover, row->Int(2));
  checkMover(
      CardRoles{.Publisher = row->Text(3), .Claimant = row->Text(4), .Reviewer = row->Text(5)},
      from, req.ToColumn, req.Mover);
  const std::string to_state(StateForColumn(req.ToColumn));
  if (to_state.empty()) throw Errorf("MoveColumn: unknown column {}", Quote(req.ToColumn));

  const int64_t now = Now();
  const std::string entered = utcNow(now);
  const bool claim = from == "ready" && req.ToColumn == "in_progress" && req.Mover != "system";
  if (claim) {
    try {
      tx->Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", req.Mover);
    } catch (const std::exception& e) {
      throw Error::Wrap("MoveColumn ensure mover peer", e);
    }
  }
  int64_t changed = 0;
  try {
    changed = claim
                  ? tx->Exec(
                          "UPDATE tasks SET column_key = ?, state = ?, claimant = ?, "
                          "state_entered_at = ? WHERE id = ? AND column_key = ? AND state = ?",
                          req.ToColumn, to_state, req.Mover, entered, req.TaskID, from, from_state)
                        .RowsAffected
                  : tx->Exec(
                          "UPDATE tasks SET column_key = ?, state = ?, state_entered_at = ? "
                          "WHERE id = ? AND column_key = ? AND state = ?",
                          req.ToColumn, to_state, entered, req.TaskID, from, from_state)
                        .RowsAffected;
  } catch (const std::exception& e) {
    throw Error::Wrap("MoveColumn update", e);
  }
  if (changed == 0) throw Error(ErrMoveConflict);

  nlohmann::json payload{{"from_column", from},
                         {"to_column", req.ToColumn},
                         {"from_state", from_state},
                         {"to_state", to_state}};
  if (!req.Reason.empty()) payload["reason"] = req.Reason;
  txEventCollector events;
  events.append(*tx, req.TaskID, "card.moved", req.Mover, payload, now);
  try {
    commitTx(std::move(*tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrap("MoveColumn commit", e);
  }
  try {
    return GetCard(req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("GetCard", e);
  }
}

Card Manager::pauseOrResume(std::string_view op, std::string_view task_id, std::string_view by_did,
                            std::string_view reason) {
  const bool pause = op == "PauseCard";
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(db_.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "{} begin: ", op);
  }
  std::optional<store::sql::Row> row;
  try {
    row = tx->QueryRow(
        "SELECT run_pause_reason, COALESCE(publisher, ''), COALESCE(claimant, '') FROM tasks "
        "WHERE id = ?",
        task_id);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "{} lookup: ", op);
  }
  if (!row) throw Error(ErrNotFound);
  if (by_did != "system" && by_did != row->Text(1) && by_did != row->Text(2)) {
    throw Error(ErrPermissionDenied);
  }
  const std::string stored = row->Text(0);
  txEventCollector events;
  if (pause) {
    if (stored == reason) {
      tx.reset();
      return GetCard(task_id);
    }
    if (!stored.empty()) {
      throw Errorf("PauseCard: already paused with reason {}; cannot re-pause as {}", Quote(stored),
                   Quote(reason));
    }
    try {
      tx->Exec("UPDATE tasks SET run_pause_reason = ? WHERE id = ? AND run_pause_reason = ''",
               reason, task_id);
    } catch (const std::exception& e) {
      throw Error::Wrap("PauseCard update", e);
    }
    events.append(*tx, task_id, "card.paused", by_did, nlohmann::json{{"reason", reason}}, Now());
  } else {
    if (stored.empty()) {
      tx.reset();
      return GetCard(task_id);
    }
    try {
      tx->Exec("UPDATE tasks SET run_pause_reason = '' WHERE id = ?", task_id);
    } catch (const std::exception& e) {
      throw Error::Wrap("ResumeCard update", e);
    }
    events.append(*tx, task_id, "card.resumed", by_did, nlohmann::json{{"prev_reason", stored}},
                  Now());
  }
  try {
    commitTx(std::move(*tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "{} commit: ", op);
  }
  try {
    return GetCard(task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("GetCard", e);
  }
}

Card Manager::PauseCard(std::string_view task_id, std::string_view by_did,
                        std::string_view reason) {
  if (task_id.empty() || by_did.empty()) throw Error("PauseCard: task_id and by_did required");
  const auto& reasons = PauseReasons();
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
    throw Errorf("PauseCard: invalid reason {} (must be {})", Quote(reason), listText(reasons));
  }
  return pauseOrResume("PauseCard", task_id, by_did, reason);
}

Card Manager::ResumeCard(std::string_view task_id, std::string_view by_did) {
  if (auto f = flow()) {
    f->ResumeCard(task_id, by_did);
    return GetCard(task_id);
  }
  if (task_id.empty() || by_did.empty()) throw Error("ResumeCard: task_id and by_did required");
  return pauseOrResume("ResumeCard", task_id, by_did, "");
}

void Manager::HeartbeatRun(int64_t run_id, std::string_view task_id, std::string_view claimant) {
  if (auto f = flow()) return f->HeartbeatRun(run_id);
  // Run times are Unix seconds, as the marketplace writes them.
  int64_t changed = 0;
  try {
    changed = db_.Exec(
                     "UPDATE task_runs SET last_heartbeat = ? WHERE id = ? AND status = 'running' "
                     "AND (? = '' OR task_id = ?) AND (? = '' OR claimant = ?)",
                     Now(), run_id, task_id, task_id, claimant, claimant)
                  .RowsAffected;
  } catch (const std::exception& e) {
    throw Error::Wrap("HeartbeatRun", e);
  }
  if (changed == 0) throw Error("no rows in result set");
}

}  // namespace velk::kanban
