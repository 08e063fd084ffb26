// Test support: a CardFlow that does the work of the card routes' moves, resumes, submissions and
// heartbeats the way they are meant to behave (the transition table with its guarded update and
// "card.moved", the audit before a submission), and records each call. For tests and benchmarks
// of the kanban's steps and the runner, over a database made by the migration.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "internal/base/strings.h"
#include "internal/kanban/audit.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban::testing {

class RecordingFlow : public CardFlow {
 public:
  explicit RecordingFlow(Manager& m) : m_(m) {}

  void MoveColumn(const MoveColumnReq& r) override {
    {
      std::lock_guard lock(mu);
      moves.push_back(r);
    }
    auto& db = m_.DB();
    store::sql::Tx tx = db.Begin();
    auto row = tx.QueryRow("SELECT column_key, state, deps_count_remaining FROM tasks WHERE id = ?",
                           r.TaskID);
    if (!row) throw Error(ErrNotFound);
    const std::string from = row->Text(0), state = row->Text(1);
    if (from == r.ToColumn) throw Errorf("MoveColumn: no-op move {}\u2192{}", from, r.ToColumn);
    const auto* allowed = AllowedTargets(from);
    if (!allowed) throw Errorf("MoveColumn: unknown source column {}", Quote(from));
    if (std::find(allowed->begin(), allowed->end(), r.ToColumn) == allowed->end()) {
      throw Errorf("MoveColumn: illegal transition {} \u2192 {}", from, r.ToColumn);
    }
    if (SystemOnlyMove(from, r.ToColumn) && r.Mover != "system") {
      throw Errorf("MoveColumn: {} \u2192 {} is system-only; got mover={}", from, r.ToColumn,
                   r.Mover);
    }
    if (row->Int(2) > 0 && (r.ToColumn == "ready" || r.ToColumn == "in_progress") &&
        r.Mover != "system") {
      throw Errorf("MoveColumn: card has {} unsatisfied dependencies; cannot enter {}", row->Int(2),
                   r.ToColumn);
    }
    const std::string to_state(StateForColumn(r.ToColumn));
    auto res = tx.Exec(
        "UPDATE tasks SET column_key = ?, state = ? WHERE id = ? AND column_key = ? AND state = ?",
        r.ToColumn, to_state, r.TaskID, from, state);
    if (res.RowsAffected == 0) throw Error(ErrMoveConflict);
    nlohmann::json payload{{"from_column", from},
                           {"to_column", r.ToColumn},
                           {"from_state", state},
                           {"to_state", to_state}};
    if (!r.Reason.empty()) payload["reason"] = r.Reason;
    txEventCollector events;
    events.append(tx, r.TaskID, "card.moved", r.Mover, payload, m_.Now());
    m_.commitTx(std::move(tx), events);
  }

  void ResumeCard(std::string_view task_id, std::string_view by) override {
    {
      std::lock_guard lock(mu);
      resumes.emplace_back(task_id);
    }
    store::sql::Tx tx = m_.DB().Begin();
    auto row = tx.QueryRow("SELECT run_pause_reason FROM tasks WHERE id = ?", task_id);
    if (!row) throw Error(ErrNotFound);
    txEventCollector events;
    if (!row->Text(0).empty()) {
      tx.Exec("UPDATE tasks SET run_pause_reason = '' WHERE id = ?", task_id);
      events.append(tx, task_id, "card.resumed", by, nlohmann::json{{"prev_reason", row->Text(0)}},
                    m_.Now());
    }
    m_.commitTx(std::move(tx), events);
  }

  void SubmitCard(const SubmitCardReq& r) override {
    {
      std::lock_guard lock(mu);
      submits.push_back(r);
    }
    std::string result = r.Result;
    RedactSecrets(result);
    AuditResult a = AuditCompletion(m_.DB(), r.TaskID, result, r.ClaimedSpawned);
    if (!a.Pass) throw Error("SubmitCard: audit failed");
    MoveColumn(MoveColumnReq{
        .TaskID = r.TaskID, .ToColumn = "in_review", .Mover = r.Claimant, .Reason = "submission"});
    m_.DB().Exec("UPDATE tasks SET result = ? WHERE id = ?", result, r.TaskID);
    std::string excerpt(CutUTF8(result, 500));
    if (excerpt.size() < result.size()) excerpt += "\u2026";
    m_.AppendEvent(r.TaskID, "card.submitted", r.Claimant,
                   nlohmann::json{{"result_excerpt", excerpt},
                                  {"audit_missing", a.MissingDoneWhen},
                                  {"audit_must_not_do", a.HitMustNotDo}});
  }

  void HeartbeatRun(int64_t run_id) override {
    ++heartbeats;
    m_.DB().Exec("UPDATE task_runs SET last_heartbeat = ? WHERE id = ? AND status = 'running'",
                 m_.Now(), run_id);
  }

  std::mutex mu;  // guards the lists
  std::vector<MoveColumnReq> moves;
  std::vector<std::string> resumes;
  std::vector<SubmitCardReq> submits;
  std::atomic<int> heartbeats{0};

 private:
  Manager& m_;
};

}  // namespace velk::kanban::testing
