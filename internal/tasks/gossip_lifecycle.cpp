// The receive side of the moves that end a claim or a task without an acceptance: a
// publisher's reopening, the expiry and the rejection time-out announced by a party's timers.
// Only a task held here changes, only from the party the move belongs to, and only from the
// state the move starts in; a deposit this node holds goes back once.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/timers.h"

namespace velk::tasks {

Outcome TaskGossip::handleReopened(const taskGossipMsg& m, const Task& local) {
  // A rejected task reopened, or a claimed one reclaimed by its publisher.
  if (local.State != "rejected" && local.State != "claimed") return Outcome::kIgnored;
  try {
    tasks_.ReturnOwnDeposit(local.ID, self_,
                            local.State == "rejected" ? "task reopening" : "task reclaim");
  } catch (const std::exception& e) {
    log::Linef("[tasks] return deposit of reopened task {}: {}", ShortTaskID(local.ID), e.what());
  }
  applyCopy(m.Task);
  return Outcome::kApplied;
}

bool TaskGossip::voidCrossedClaim(const Task& cancelled) {
  // The publisher's node cancelled first and, its task being final there, never takes the
  // claim: the claim is void here too, so the deposit comes back now rather than when the lease
  // runs out, and the cancellation wins over the claim's own clock.
  if (self_.empty()) return false;
  const std::optional<Task> local = tasks_.FindTask(cancelled.ID);
  if (!local || local->Claimant != self_ ||
      (local->State != "claimed" && local->State != "submitted")) {
    return false;
  }
  try {
    tasks_.ReturnOwnDeposit(cancelled.ID, self_, "task cancellation");
    log::Linef(
        "[tasks] task {} was cancelled by its publisher before our claim reached it; "
        "claim dropped",
        ShortTaskID(cancelled.ID));
  } catch (const std::exception& e) {
    log::Linef("[tasks] return deposit of cancelled task {}: {}", ShortTaskID(cancelled.ID),
               e.what());
  }
  const Task own = tasks_.FindTask(cancelled.ID).value_or(*local);
  Task copy = cancelled;
  copy.Claimant.clear();
  copy.Reward = own.Reward;
  copy.EscrowAmount = own.EscrowAmount;
  copy.DepositAmount = own.DepositAmount;
  copy.RequireDeposit = own.RequireDeposit;
  copy.LamportClock = std::max(copy.LamportClock, own.LamportClock + 1);
  applyCopy(copy);
  return true;
}

Outcome TaskGossip::handleTimerNews(const taskGossipMsg& m) {
  const Task& t = m.Task;
  if (t.ID.size() != 36 || !WellFormedTaskID(t.ID)) return refuse(m, "bad task id");
  const std::optional<Task> local = tasks_.FindTask(t.ID);
  if (!local) return Outcome::kIgnored;
  if (local->Publisher != t.Publisher) return refuse(m, "publisher differs");
  if (m.Action == "expired") {
    if (m.Sender != local->Publisher) return refuse(m, "sender is not the publisher");
    if (t.State != "expired") return refuse(m, "state does not match");
    if (local->State != "created") return Outcome::kIgnored;
    applyCopy(t);
    return Outcome::kApplied;
  }
  // "re-opened": the dispute window of a rejection closed.
  const bool by_publisher = m.Sender == local->Publisher;
  const bool by_claimant = !local->Claimant.empty() && m.Sender == local->Claimant;
  if (!by_publisher && !by_claimant) return refuse(m, "sender is not a party of the task");
  if (t.State != "created") return refuse(m, "state does not match");
  if (local->State != "rejected") return Outcome::kIgnored;
  if (by_claimant && !by_publisher) {
    // The claimant may not cut the publisher's window short: it is checked on this copy.
    try {
      const Time rejected = ParseRFC3339(local->RejectedAt);
      if (Time::Now().Sec - rejected.Sec < local->TimeoutDispute) {
        return refuse(m, "dispute window still open");
      }
    } catch (const std::exception&) {
      return refuse(m, "rejection time unknown");
    }
  }
  try {
    tasks_.ReturnOwnDeposit(local->ID, self_, "rejection timeout");
  } catch (const std::exception& e) {
    log::Linef("[tasks] return deposit of re-opened task {}: {}", ShortTaskID(local->ID), e.what());
  }
  applyCopy(t);
  return Outcome::kApplied;
}

}  // namespace velk::tasks
