// The moves that end a claim or a task without an acceptance: abandonment, reopening, the
// rejection time-out, expiry, the acceptance after the review time-out, and the claim lease
// reaper. Each is one transaction under the store's exclusive lock.
//
// Credits move only where this node holds them: a claimant's deposit is held by the node that
// made the claim (its "lock.escrow" event for the task is there), a publisher's escrow by the
// node that created the task. The other party's node changes the task row alone, so a copy of a
// task never moves credits this node never locked.
#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/tasks/store_tx.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
namespace {

using credits::PeerState;
using namespace detail;

double secondsSince(std::string_view rfc3339, std::string_view what) {
  Time t;
  try {
    t = ParseRFC3339(rfc3339);
  } catch (const std::exception& e) {
    throw Error::Wrap(fmt::format("parse {}", what), e);
  }
  const Time now = Time::Now();
  return static_cast<double>(now.Sec - t.Sec) + static_cast<double>(now.Nsec - t.Nsec) / 1e9;
}

// Gives the claimant's held deposit back to its spendable balance, with its event.
void returnDeposit(Tx& tx, const Task& t, const PeerState& c, std::string_view context,
                   std::string reason, const std::string& now) {
  PeerState after = movePeer(tx, context, c, t.DepositAmount, -t.DepositAmount, 0, now);
  event(tx, "audit event",
        creditEvent("release.escrow", c, after, "", t.DepositAmount, std::move(reason), t.ID, now));
}

// The whole escrow back to the publisher of a task that an abandonment ended.
void returnEscrowWhole(Tx& tx, const Task& t, const PeerState& p, const std::string& now) {
  PeerState after = movePeer(tx, "return escrow", p, t.EscrowAmount, -t.EscrowAmount, 0, now);
  event(
      tx, "audit event",
      creditEvent("release.escrow", p, after, "", t.EscrowAmount,
                  fmt::format("Task expired after abandonment, escrow returned for task {}", t.ID),
                  t.ID, now));
}

// The next state after a claim ends without a submission: back to the market until the claims
// allowed are used up.
std::string nextAfterClaim(int64_t attempts, int64_t max_attempts) {
  return max_attempts > 0 && attempts >= max_attempts ? "expired" : "created";
}

}  // namespace

namespace detail {
namespace {
bool lockedHere(Tx& tx, std::string_view did, std::string_view task_id, std::string_view reason) {
  return tx
      .QueryRow(
          "SELECT 1 FROM credit_events WHERE type = 'lock.escrow' AND peer = ? AND ref_id = ? AND "
          "reason = ? LIMIT 1",
          did, task_id, reason)
      .has_value();
}

}  // namespace

// The claimant's account when this node holds the task's deposit, else nullopt.
std::optional<PeerState> depositHolder(Tx& tx, const Task& t) {
  if (t.DepositAmount <= 0 || t.Claimant.empty()) return std::nullopt;
  auto c = findPeerTx(tx, t.Claimant);
  if (!c || c->LockedShell < t.DepositAmount) return std::nullopt;
  if (!lockedHere(tx, t.Claimant, t.ID, fmt::format("Claimant deposit for task {}", t.ID))) {
    return std::nullopt;
  }
  return c;
}

std::optional<PeerState> escrowHolder(Tx& tx, const Task& t) {
  if (t.EscrowAmount <= 0) return std::nullopt;
  auto p = findPeerTx(tx, t.Publisher);
  if (!p || p->LockedShell < t.EscrowAmount) return std::nullopt;
  if (!lockedHere(tx, t.Publisher, t.ID, fmt::format("Task escrow lock for task {}", t.ID))) {
    return std::nullopt;
  }
  return p;
}

Move openReviewTimeout(store::Store& st, std::string_view id) {
  Tx tx = begin(st);
  Task t = getTaskTx(tx, id);
  if (t.State != "submitted") throw Error(ErrInvalidStateTransition);
  if (static_cast<double>(t.TimeoutReview) > secondsSince(t.SubmittedAt, "submitted")) {
    throw Error("review timeout not yet elapsed");
  }
  return Move{std::move(tx), std::move(t)};
}
}  // namespace detail

Task TaskStore::AutoAcceptTask(std::string_view id) { return acceptTask(id, "", true); }

TaskStore::Abandonment TaskStore::abandonTaskLocked(std::string_view id, std::string_view caller) {
  std::unique_lock lock(st_.Mutex());
  auto [tx, t] = openMove(st_, id, "claimed", caller, Party::kClaimant);
  PeerState c = credits::getPeerTx(tx, t.Claimant);
  const std::string now = NowRFC3339();
  if (t.DepositAmount > 0 && depositHolder(tx, t)) {
    PeerState after = movePeer(tx, "slash deposit", c, 0, -t.DepositAmount, 0, now);
    event(tx, "audit event",
          creditEvent("slash.escrow", c, after, "", t.DepositAmount,
                      fmt::format("Deposit forfeited on task abandonment for task {}", t.ID), t.ID,
                      now));
  }
  const std::string next = nextAfterClaim(t.AttemptCount, t.MaxAttempts);
  // A task that ends here no longer needs its escrow: it goes back to the publisher whole, as
  // nobody failed to claim it.
  if (next == "expired") {
    if (auto p = escrowHolder(tx, t)) returnEscrowWhole(tx, t, *p, now);
  }
  step("reopen task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = ?, claimant = NULL, deposit_amount = 0, claimed_at = NULL, "
        "submitted_at = NULL, state_entered_at = ?, claim_lock = '', claim_expires = 0, "
        "current_run_id = 0, settled_at = CASE WHEN ? = 'expired' THEN ? ELSE settled_at END, "
        "lamport_clock = COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        next, now, next, now, t.ID);
  });
  const int64_t run = t.CurrentRunID;
  if (run > 0) {
    step("end run", [&] {
      tx.Exec(
          "UPDATE task_runs SET status = 'abandoned', outcome = 'abandoned', summary = 'claimant "
          "abandoned', error = '', ended_at = ? WHERE id = ?",
          unixNow(), run);
    });
    taskEvent(tx, "insert abandon event", t.ID, run, "abandoned",
              nlohmann::json{{"next_state", next}}.dump(), t.Claimant);
  }
  commit(tx);
  t.State = next;
  t.Claimant.clear();
  t.DepositAmount = 0;
  t.ClaimedAt.clear();
  t.SubmittedAt.clear();
  t.ClaimLock.clear();
  t.ClaimExpires = 0;
  t.CurrentRunID = 0;
  t.StateEnteredAt = now;
  if (next == "expired") t.SettledAt = now;
  return Abandonment{std::move(t), run};
}

Task TaskStore::AbandonTask(std::string_view id, std::string_view caller) {
  return abandonTaskLocked(id, caller).task;
}

namespace {
// A rejected task back on the market: the held deposit returned, the claim cleared. The
// publisher's reopening also drops the rejected result; the time-out also clears the claim and
// rejection times.
Task backToMarket(Tx& tx, Task t, std::string_view why, bool timed_out) {
  const std::string now = NowRFC3339();
  if (auto c = depositHolder(tx, t)) {
    returnDeposit(tx, t, *c, "return deposit",
                  fmt::format("Deposit returned on {} for task {}", why, t.ID), now);
  }
  // The next claim delivers a bundle of its own; the hash of this one stays in the events.
  step("drop bundle", [&] { tx.Exec("DELETE FROM task_bundles WHERE task_id = ?", t.ID); });
  step("reopen task", [&] {
    tx.Exec(fmt::format("UPDATE tasks SET state = 'created', claimant = NULL, deposit_amount = 0, "
                        "submitted_at = NULL, {}, state_entered_at = ?, lamport_clock = "
                        "COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
                        timed_out ? "claimed_at = NULL, rejected_at = NULL" : "result = NULL"),
            now, t.ID);
  });
  commit(tx);
  t.State = "created";
  t.Claimant.clear();
  t.DepositAmount = 0;
  t.SubmittedAt.clear();
  if (timed_out) {
    t.ClaimedAt.clear();
    t.RejectedAt.clear();
  } else {
    t.Result.clear();
  }
  t.StateEnteredAt = now;
  return t;
}
}  // namespace

Task TaskStore::ReopenTask(std::string_view id, std::string_view caller) {
  std::unique_lock lock(st_.Mutex());
  auto [tx, t] = openMove(st_, id, "rejected", caller, Party::kPublisher);
  // The former claimant's deposit is not left locked with no move to free it.
  return backToMarket(tx, std::move(t), "task reopening", false);
}

Task TaskStore::RejectionTimeout(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  Task t = getTaskTx(tx, id);
  if (t.State != "rejected") throw Error(ErrInvalidStateTransition);
  if (static_cast<double>(t.TimeoutDispute) > secondsSince(t.RejectedAt, "rejected")) {
    throw Error("dispute timeout not yet elapsed");
  }
  if (!t.Claimant.empty()) credits::getPeerTx(tx, t.Claimant);
  return backToMarket(tx, std::move(t), "rejection timeout", true);
}

Task TaskStore::expireTask(std::string_view id, bool forced) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  Task t = getTaskTx(tx, id);
  if (t.State != "created") throw Error(ErrInvalidStateTransition);
  if (!forced && static_cast<double>(t.TimeoutClaim) > secondsSince(t.CreatedAt, "created")) {
    throw Error("claim timeout not yet elapsed");
  }
  PeerState pub = credits::getPeerTx(tx, t.Publisher);
  const std::string now = NowRFC3339();
  if (t.EscrowAmount > 0) {
    const int64_t burn = t.Reward * 2 / 100;
    const int64_t refund = t.EscrowAmount - burn;
    PeerState after = movePeer(tx, "return escrow", pub, refund, -t.EscrowAmount, 0, now);
    if (refund > 0) {
      event(tx, "audit event",
            creditEvent("release.escrow", pub, after, "", refund,
                        forced ? fmt::format("Task expired (forced), escrow returned minus 2% for "
                                             "task {}",
                                             t.ID)
                               : fmt::format("Task expired, escrow returned minus 2% expiry fee "
                                             "for task {}",
                                             t.ID),
                        t.ID, now));
    }
    if (burn > 0) {
      PeerState before = after;
      before.LockedShell = after.LockedShell + burn;
      event(tx, "audit event",
            creditEvent("slash.escrow", before, after, "", burn,
                        fmt::format("2% expiry fee burned for task {}", t.ID), t.ID, now));
    }
  }
  step("expire task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = 'expired', settled_at = ?, state_entered_at = ?, lamport_clock "
        "= COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        now, now, t.ID);
  });
  commit(tx);
  t.State = "expired";
  t.SettledAt = t.StateEnteredAt = now;
  return t;
}

Task TaskStore::ExpireTask(std::string_view id) { return expireTask(id, false); }
Task TaskStore::ExpireTaskForce(std::string_view id) { return expireTask(id, true); }

std::vector<std::string> TaskStore::ReleaseStaleClaims(int64_t now) {
  std::vector<std::string> out;
  for (auto& r : ReleaseStaleClaimsOf(now, "")) out.push_back(std::move(r.ID));
  return out;
}

std::vector<TaskStore::ReleasedClaim> TaskStore::ReleaseStaleClaimsOf(int64_t now,
                                                                      std::string_view self) {
  struct Candidate {
    std::string id, claimant;
    int64_t deposit, run, attempts, max_attempts;
  };
  std::vector<Candidate> found;
  {
    std::shared_lock lock(st_.Mutex());
    auto rows = step("scan stale claims", [&] {
      return st_.DB().Query(
          "SELECT id, COALESCE(claimant, ''), COALESCE(deposit_amount, 0), "
          "COALESCE(current_run_id, 0), COALESCE(attempt_count, 0), COALESCE(max_attempts, 3) "
          "FROM tasks WHERE state = 'claimed' AND claim_expires > 0 AND claim_expires < ? AND "
          "(? = '' OR publisher = ? OR claimant = ?)",
          now, self, self, self);
    });
    for (const auto& r : rows) {
      found.push_back(Candidate{r.Text(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5)});
    }
  }
  std::vector<ReleasedClaim> out;
  for (const Candidate& c : found) {
    const std::string next = nextAfterClaim(c.attempts, c.max_attempts);
    try {
      reapOneStaleClaim(c.id, c.claimant, c.deposit, now, next);
    } catch (const std::exception&) {
      continue;  // renewed, moved or unreadable meanwhile: the next sweep looks again
    }
    try {
      if (c.run > 0) EndRun(c.run, "timed_out", "lease expired", "", "");
      AppendTaskEvent(
          c.id, c.run, "lease_expired", "system",
          nlohmann::json{{"reason", "claim lease elapsed"}, {"next_state", next}}.dump());
    } catch (const std::exception&) {
    }
    out.push_back(ReleasedClaim{c.id, c.claimant});
  }
  return out;
}

void TaskStore::reapOneStaleClaim(std::string_view id, std::string_view claimant, int64_t deposit,
                                  int64_t now, std::string_view next) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const std::string at =
      FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  Task t = getTaskTx(tx, id);
  if (t.State != "claimed" || t.ClaimExpires <= 0 || t.ClaimExpires >= now ||
      t.Claimant != claimant || t.DepositAmount != deposit) {
    throw Errorf("task {} no longer eligible for stale-reap", id);
  }
  // The deposit goes back only where this claim locked it, with its event.
  if (auto c = depositHolder(tx, t)) {
    returnDeposit(tx, t, *c, "refund deposit",
                  fmt::format("Deposit returned on lease expiry for task {}", t.ID), at);
  }
  if (next == "expired") {
    if (auto p = escrowHolder(tx, t)) returnEscrowWhole(tx, t, *p, at);
  }
  step("reset", [&] {
    tx.Exec(
        "UPDATE tasks SET state = ?, claimant = NULL, deposit_amount = 0, claimed_at = NULL, "
        "state_entered_at = ?, claim_lock = '', claim_expires = 0, current_run_id = 0, "
        "settled_at = CASE WHEN ? = 'expired' THEN ? ELSE settled_at END, lamport_clock = "
        "COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        next, at, next, at, id);
  });
  commit(tx);
}

bool TaskStore::FollowClaimLease(std::string_view id, std::string_view claimant,
                                 std::string_view claim_lock, int64_t expires, bool fresh,
                                 int64_t now) {
  if (claimant.empty() || claim_lock.empty()) return false;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const Task t = getTaskTx(tx, id);
  if (t.State != "claimed" || t.Claimant != claimant) return false;
  if (!fresh && t.ClaimLock != claim_lock) return false;
  const int64_t cap = now + std::max<int64_t>(t.TimeoutWork, 1);
  // A claim that names no lease end has the lease a claim made here would have.
  int64_t end = std::min(expires > 0 ? expires : now + claim_lease_, cap);
  if (!fresh) end = std::max(end, t.ClaimExpires);
  if (!fresh && end == t.ClaimExpires) return false;
  step("follow lease", [&] {
    tx.Exec("UPDATE tasks SET claim_lock = ?, claim_expires = ? WHERE id = ?", claim_lock, end,
            t.ID);
  });
  // The claim's lock stays on record after the claim ends, so that late news of it cannot
  // bring it back (ClaimLockFollowed).
  if (fresh && t.ClaimLock != claim_lock) {
    taskEvent(tx, "record followed claim", t.ID, 0, "claim_followed",
              nlohmann::json{{"claimant", claimant}, {"claim_lock", claim_lock}}.dump(), claimant);
  }
  commit(tx);
  return true;
}

bool TaskStore::NoteClaimLock(std::string_view id, std::string_view claimant,
                              std::string_view claim_lock) {
  if (claimant.empty() || claim_lock.empty()) return false;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const Task t = getTaskTx(tx, id);
  if (t.State != "claimed" || t.Claimant != claimant) return false;
  const bool known = step("find noted claim", [&] {
    return tx.QueryRow(
                 "SELECT COUNT(*) FROM task_events WHERE task_id = ? AND kind = "
                 "'claim_followed' AND json_extract(payload, '$.claim_lock') = ?",
                 id, claim_lock)
               ->Int(0) > 0;
  });
  if (known) return false;
  taskEvent(tx, "record noted claim", t.ID, 0, "claim_followed",
            nlohmann::json{{"claimant", claimant}, {"claim_lock", claim_lock}}.dump(), claimant);
  commit(tx);
  return true;
}

bool TaskStore::ClaimLockFollowed(std::string_view id, std::string_view claim_lock) const {
  if (claim_lock.empty()) return false;
  std::shared_lock lock(st_.Mutex());
  return step("find followed claim", [&] {
    return st_.DB()
               .QueryRow(
                   "SELECT COUNT(*) FROM task_events WHERE task_id = ? AND kind = "
                   "'claim_followed' AND json_extract(payload, '$.claim_lock') = ?",
                   id, claim_lock)
               ->Int(0) > 0;
  });
}

void TaskStore::EndRun(int64_t run_id, std::string_view status, std::string_view summary,
                       std::string_view error, std::string_view metadata) {
  std::unique_lock lock(st_.Mutex());
  step("end run", [&] {
    st_.DB().Exec(
        "UPDATE task_runs SET status = ?, outcome = ?, summary = ?, error = ?, metadata = "
        "COALESCE(NULLIF(?, ''), metadata), ended_at = ? WHERE id = ?",
        status, status, summary, error, metadata, unixNow(), run_id);
  });
}

void TaskStore::AppendTaskEvent(std::string_view task_id, int64_t run_id, std::string_view kind,
                                std::string_view actor, std::string_view payload) {
  std::unique_lock lock(st_.Mutex());
  step("append task event", [&] {
    st_.DB().Exec(
        "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        task_id, run_id, kind, payload, actor, unixNow());
  });
}

bool TaskStore::ReturnOwnDeposit(std::string_view id, std::string_view self, std::string_view why) {
  if (self.empty()) return false;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto t = getTaskTx(tx, id);
  if (t.Claimant != self) return false;
  auto c = depositHolder(tx, t);
  if (!c) return false;
  const std::string now = NowRFC3339();
  returnDeposit(tx, t, *c, "return deposit",
                fmt::format("Deposit returned on {} for task {}", why, t.ID), now);
  // Cleared with the return, so a second copy of the same news returns nothing.
  step("clear deposit", [&] { tx.Exec("UPDATE tasks SET deposit_amount = 0 WHERE id = ?", t.ID); });
  commit(tx);
  return true;
}

bool TaskStore::YieldClaim(const Task& copy, std::string_view self, std::string_view why) {
  if (self.empty()) return false;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const Task t = getTaskTx(tx, copy.ID);
  if (t.Claimant != self || copy.Claimant == self) return false;
  const std::string now = NowRFC3339();
  if (auto c = depositHolder(tx, t)) {
    returnDeposit(tx, t, *c, "return deposit",
                  fmt::format("Deposit returned on {} for task {}", why, t.ID), now);
  }
  if (t.CurrentRunID > 0) {
    step("end run", [&] {
      tx.Exec(
          "UPDATE task_runs SET status = 'voided', outcome = 'voided', summary = ?, ended_at = ? "
          "WHERE id = ? AND status = 'running'",
          std::string(why), unixNow(), t.CurrentRunID);
    });
    taskEvent(tx, "insert void event", t.ID, t.CurrentRunID, "claim_voided",
              nlohmann::json{{"reason", why}, {"claimant", copy.Claimant}}.dump(), "system");
  }
  // The publisher's copy is taken whatever its clock: its node decides which claim holds.
  auto keep = [](const std::string& v) {
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  };
  step("take publisher's copy", [&] {
    tx.Exec(
        "UPDATE tasks SET state = ?, claimant = ?, deposit_amount = 0, claim_lock = '', "
        "claim_expires = 0, current_run_id = 0, claimed_at = ?, submitted_at = ?, "
        "rejected_at = ?, settled_at = ?, state_entered_at = ?, result = ?, lamport_clock = "
        "MAX(COALESCE(lamport_clock, 0), ?) + 1 WHERE id = ?",
        copy.State, keep(copy.Claimant), keep(copy.ClaimedAt), keep(copy.SubmittedAt),
        keep(copy.RejectedAt), keep(copy.SettledAt),
        copy.StateEnteredAt.empty() ? now : copy.StateEnteredAt, copy.Result, copy.LamportClock,
        t.ID);
  });
  commit(tx);
  return true;
}

TaskStore::Cancellation TaskStore::ApplyCancellation(const Task& c, std::string_view self) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const std::optional<Task> held = findTaskTx(tx, c.ID);
  if (!held) {
    insertCopyTx(tx, c);
    commit(tx);
    return Cancellation::kCancelled;
  }
  const Task& t = *held;
  if (IsFinalState(t.State) || (!self.empty() && t.Publisher == self)) {
    return Cancellation::kUnchanged;
  }
  const std::string now = NowRFC3339();
  const bool own_claim = !self.empty() && t.Claimant == self;
  if (own_claim) {
    if (auto holder = depositHolder(tx, t)) {
      returnDeposit(tx, t, *holder, "return deposit",
                    fmt::format("Deposit returned on task cancellation for task {}", t.ID), now);
    }
    if (t.CurrentRunID > 0) {
      step("end run", [&] {
        tx.Exec(
            "UPDATE task_runs SET status = 'cancelled', outcome = 'cancelled', summary = 'task "
            "cancelled by its publisher', ended_at = ? WHERE id = ? AND status = 'running'",
            unixNow(), t.CurrentRunID);
      });
    }
  }
  // The deposit is cleared with its return, so no later news of this task returns it again.
  step("cancel task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = 'cancelled', claimant = NULL, deposit_amount = 0, "
        "claim_lock = '', claim_expires = 0, current_run_id = 0, settled_at = ?, "
        "state_entered_at = ?, lamport_clock = MAX(COALESCE(lamport_clock, 0), ?) + 1 "
        "WHERE id = ?",
        c.SettledAt.empty() ? now : c.SettledAt, c.StateEnteredAt.empty() ? now : c.StateEnteredAt,
        c.LamportClock, t.ID);
  });
  commit(tx);
  return own_claim ? Cancellation::kClaimVoided : Cancellation::kCancelled;
}

bool TaskStore::ReleaseEscrowOnPeerExpiry(std::string_view id, std::string_view self) {
  if (self.empty()) return false;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto t = getTaskTx(tx, id);
  if (t.Publisher != self || IsFinalState(t.State)) return false;
  auto p = escrowHolder(tx, t);
  if (!p) return false;
  const std::string now = NowRFC3339();
  returnEscrowWhole(tx, t, *p, now);
  // The row is final from here on: a repeated message finds nothing left to release.
  step("expire task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = 'expired', claimant = NULL, deposit_amount = 0, settled_at = ?, "
        "state_entered_at = ?, lamport_clock = COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        now, now, t.ID);
  });
  commit(tx);
  return true;
}

}  // namespace velk::tasks
