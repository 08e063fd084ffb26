// The operator's remedies for a stalled claim: reclaim takes the task back and refunds the
// claimant's deposit in full; reassign records a suggested next claimant.
#include <mutex>

#include "internal/base/timefmt.h"
#include "internal/tasks/store_tx.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {

using namespace detail;

TaskStore::Reclaimed TaskStore::reclaimLocked(std::string_view id, std::string_view actor,
                                              std::string_view reason, std::string_view target) {
  (void)reason;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  Task t = getTaskTx(tx, id);
  if (t.State != "claimed") throw Error(ErrInvalidStateTransition);
  // The claimant gives a claim up by abandoning it; only the publisher takes it back.
  if (actor != t.Publisher) throw Error(ErrOnlyPublisher);
  const std::string now = NowRFC3339();
  int64_t refunded = 0;
  // The deposit moves only where the claim locked it: another node's copy refunds nothing. A
  // refund that cannot be recorded fails the whole move.
  if (auto c = depositHolder(tx, t)) {
    credits::PeerState after =
        movePeer(tx, "refund deposit", *c, t.DepositAmount, -t.DepositAmount, 0, now);
    event(tx, "refund event",
          creditEvent("refund.escrow", *c, after, "", t.DepositAmount,
                      fmt::format("Reclaim refund for task {}", t.ID), t.ID, now));
    refunded = t.DepositAmount;
  }
  step("reset task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = ?, claimant = NULL, deposit_amount = 0, claimed_at = NULL, "
        "submitted_at = NULL, state_entered_at = ?, claim_lock = '', claim_expires = 0, "
        "current_run_id = 0, attempt_count = 0, lamport_clock = COALESCE(lamport_clock, 0) + 1 "
        "WHERE id = ?",
        target, now, t.ID);
  });
  commit(tx);
  const int64_t run = t.CurrentRunID;
  t.State = std::string(target);
  t.Claimant.clear();
  t.DepositAmount = 0;
  t.ClaimLock.clear();
  t.ClaimExpires = 0;
  t.CurrentRunID = 0;
  t.StateEnteredAt = now;
  return Reclaimed{std::move(t), run, refunded};
}

TaskStore::Reclaimed TaskStore::ReclaimClaim(std::string_view id, std::string_view actor,
                                             std::string_view reason) {
  Reclaimed r = reclaimLocked(id, actor, reason, "created");
  try {
    if (r.run_id > 0) EndRun(r.run_id, "reclaimed", "operator reclaim", reason, "");
  } catch (const std::exception&) {
  }
  try {
    AppendTaskEvent(r.task.ID, r.run_id, "reclaimed", actor,
                    nlohmann::json{{"reason", reason}}.dump());
  } catch (const std::exception&) {
  }
  return r;
}

Task TaskStore::Reclaim(std::string_view id, std::string_view actor, std::string_view reason) {
  return ReclaimClaim(id, actor, reason).task;
}

Task TaskStore::Reassign(std::string_view id, std::string_view actor, std::string_view to,
                         bool reclaim_first) {
  if (to.empty()) throw Error("Reassign: suggested next claimant required");
  Task t = GetTask(id);
  if (t.State == "expired" || t.State == "slashed" || t.State == "accepted" ||
      t.State == "released" || t.State == "cancelled") {
    throw Errorf("Reassign: task is in terminal state \"{}\"; reopen first", t.State);
  }
  if (t.State == "claimed") {
    if (!reclaim_first) throw Error("Reassign: task is claimed; pass reclaim_first=true to evict");
    step("reassign reclaim step",
         [&] { Reclaim(t.ID, actor, fmt::format("reassigning to {}", to)); });
  }
  std::unique_lock lock(st_.Mutex());
  std::vector<std::string> list;
  if (!t.BackupAgents.empty()) {
    auto j = nlohmann::json::parse(t.BackupAgents, nullptr, false);
    if (j.is_array()) {
      for (const auto& v : j) {
        if (!v.is_string()) {
          list.clear();
          break;
        }
        list.push_back(v.get<std::string>());
      }
    }
  }
  if (std::find(list.begin(), list.end(), to) == list.end())
    list.insert(list.begin(), std::string(to));
  const std::string now = NowRFC3339();
  step("update backup_agents", [&] {
    st_.DB().Exec(
        "UPDATE tasks SET backup_agents = ?, state_entered_at = ?, lamport_clock = "
        "COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        nlohmann::json(list).dump(), now, t.ID);
  });
  try {
    st_.DB().Exec(
        "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) VALUES "
        "(?, 0, 'reassigned', ?, ?, ?)",
        t.ID, nlohmann::json{{"to", to}}.dump(), actor, unixNow());
  } catch (const std::exception&) {
  }
  lock.unlock();
  return GetTask(t.ID);
}

}  // namespace velk::tasks
