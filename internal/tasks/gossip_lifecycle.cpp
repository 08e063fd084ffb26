// The receive side of the moves that end a claim or a task without an acceptance: a
// publisher's reopening, the expiry and the rejection time-out announced by a party's timers.
// Only a task held here changes, only from the party the move belongs to, and only from the
// state the move starts in; a deposit this node holds goes back once.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/timers.h"

namespace velk::tasks {

Outcome TaskGossip::handleReopened(const taskGossipMsg& m, const Task& local, bool& moved) {
  // A rejected task reopened, or a claimed one reclaimed by its publisher.
  if (local.State != "rejected" && local.State != "claimed") return Outcome::kIgnored;
  // A reclaim is no older than the claim it ends; an older "created" replayed is not one.
  if (local.State == "claimed" && m.Task.LamportClock < local.LamportClock) {
    return Outcome::kIgnored;
  }
  try {
    tasks_.ReturnOwnDeposit(local.ID, self_,
                            local.State == "rejected" ? "task reopening" : "task reclaim");
  } catch (const std::exception& e) {
    log::Linef("[tasks] return deposit of reopened task {}: {}", ShortTaskID(local.ID), e.what());
  }
  moved = applyCopy(m.Task);
  return Outcome::kApplied;
}

bool TaskGossip::applyCancellation(const Task& cancelled, bool held) {
  // The publisher's node may have cancelled before this node's claim reached it; its task being
  // final there, it never takes the claim, so the claim is void here too and the deposit comes
  // back now rather than when the lease runs out. The store takes it in one transaction with
  // the claim route's own, so a claim made here meanwhile cannot slip past it.
  try {
    if (!held) ensurePeer(cancelled.Publisher);
    const TaskStore::Cancellation done = tasks_.ApplyCancellation(cancelled, self_);
    if (done == TaskStore::Cancellation::kClaimVoided) {
      log::Linef(
          "[tasks] task {} was cancelled by its publisher before our claim reached it; "
          "claim dropped",
          ShortTaskID(cancelled.ID));
    }
    return done != TaskStore::Cancellation::kUnchanged;
  } catch (const std::exception& e) {
    log::Linef("[tasks] gossip: cancel task {}: {}", ShortTaskID(cancelled.ID), e.what());
    return false;
  }
}

Outcome TaskGossip::handleTimerNews(const taskGossipMsg& m, bool& moved) {
  const Task& t = m.Task;
  if (t.ID.size() != 36 || !WellFormedTaskID(t.ID)) return refuse(m, "bad task id");
  const std::optional<Task> local = tasks_.FindTask(t.ID);
  if (!local) return Outcome::kIgnored;
  if (local->Publisher != t.Publisher) return refuse(m, "publisher differs");
  if (m.Action == "expired") {
    if (m.Sender != local->Publisher) return refuse(m, "sender is not the publisher");
    if (t.State != "expired") return refuse(m, "state does not match");
    if (local->State != "created") return Outcome::kIgnored;
    moved = applyCopy(t);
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
  moved = applyCopy(t);
  return Outcome::kApplied;
}

}  // namespace velk::tasks
