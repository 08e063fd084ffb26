// The dispute moves of a task: the claimant disputes a rejection against a fee, and a verdict
// settles the disputed task's escrow, deposit and fee. Credits a verdict takes from a party
// (the protocol fee, a slashed deposit, a slashed dispute fee) go to the treasury with their
// events, so the sum over all accounts never changes.
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"
#include "internal/tasks/store_tx.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
namespace {

using credits::CreditEvent;
using credits::PeerState;
using store::sql::Tx;

using detail::step;

thread_local std::string own_accounts;

}  // namespace

OwnAccountsScope::OwnAccountsScope(std::string did) : prev_(std::move(own_accounts)) {
  own_accounts = std::move(did);
}
OwnAccountsScope::~OwnAccountsScope() { own_accounts = std::move(prev_); }

bool MovesAccount(std::string_view did) {
  return own_accounts.empty() || did == own_accounts || did == credits::kTreasuryDID;
}

PeerState MoveAccountTx(Tx& tx, std::string_view context, const PeerState& p, int64_t shell,
                        int64_t locked, int64_t earned, const std::string* activity) {
  if (!MovesAccount(p.DID)) return p;
  PeerState a = p;
  if (__builtin_add_overflow(p.ShellBalance, shell, &a.ShellBalance) ||
      __builtin_add_overflow(p.LockedShell, locked, &a.LockedShell) ||
      __builtin_add_overflow(p.LifetimeEarned, earned, &a.LifetimeEarned)) {
    throw Error(std::string(context) + ": amount overflow");
  }
  step(context, [&] {
    auto res = activity ? tx.Exec(
                              "UPDATE peers SET shell_balance = ?, locked_shell = ?, "
                              "lifetime_earned = ?, last_activity_ts = ? WHERE did = ?",
                              a.ShellBalance, a.LockedShell, a.LifetimeEarned, *activity, p.DID)
                        : tx.Exec(
                              "UPDATE peers SET shell_balance = ?, locked_shell = ?, "
                              "lifetime_earned = ? WHERE did = ?",
                              a.ShellBalance, a.LockedShell, a.LifetimeEarned, p.DID);
    if (res.RowsAffected != 1) throw Error(credits::ErrPeerNotFound);
  });
  return a;
}

void RecordMoveTx(Tx& tx, std::string_view type, const PeerState& before, const PeerState& after,
                  std::string_view counterparty, int64_t amount, std::string reason,
                  std::string_view ref, const std::string& now) {
  if (amount <= 0 || !MovesAccount(before.DID)) return;
  detail::event(
      tx, "audit event",
      detail::creditEvent(type, before, after, counterparty, amount, std::move(reason), ref, now));
}

void PayTreasuryTx(Tx& tx, std::string_view from, int64_t amount, std::string_view payer_type,
                   std::string payer_reason, std::string treasury_reason, std::string_view ref,
                   const std::string& now) {
  // The treasury's side follows its payer: the node that keeps the payer's books.
  if (amount <= 0 || (!own_accounts.empty() && from != own_accounts)) return;
  step("ensure treasury peer", [&] {
    tx.Exec(
        "INSERT OR IGNORE INTO peers (did, shell_balance, locked_shell, lifetime_earned, "
        "lifetime_spent, last_activity_ts) VALUES (?, 0, 0, 0, 0, ?)",
        credits::kTreasuryDID, now);
  });
  PeerState t = credits::getPeerTx(tx, credits::kTreasuryDID);
  PeerState t_after = MoveAccountTx(tx, "transfer fee to treasury", t, amount, 0, amount, &now);
  PeerState payer = credits::getPeerTx(tx, from);
  RecordMoveTx(tx, payer_type, payer, payer, credits::kTreasuryDID, amount, std::move(payer_reason),
               ref, now);
  RecordMoveTx(tx, "earn.protocol_fee", t, t_after, from, amount, std::move(treasury_reason), ref,
               now);
}

namespace {

PeerState change(Tx& tx, std::string_view context, const PeerState& p, int64_t shell,
                 int64_t locked, int64_t earned, const std::string* activity) {
  return MoveAccountTx(tx, context, p, shell, locked, earned, activity);
}
template <typename... A>
void record(Tx& tx, A&&... a) {
  RecordMoveTx(tx, std::forward<A>(a)...);
}
template <typename... A>
void toTreasury(Tx& tx, A&&... a) {
  PayTreasuryTx(tx, std::forward<A>(a)...);
}

int64_t share(int64_t amount, double ratio) {
  return static_cast<int64_t>(std::trunc(static_cast<double>(amount) * ratio));
}

}  // namespace

Task TaskStore::DisputeTask(std::string_view id, std::string_view caller) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = step("begin", [&] { return st_.DB().Begin(); });
  Task t = GetTaskTx(tx, id);
  if (t.State != "rejected") throw Error(ErrInvalidStateTransition);
  if (caller != t.Claimant) throw Error(ErrOnlyClaimant);
  if (auto at = ParseRFC3339Clock(t.RejectedAt)) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::system_clock::now() - *at).count();
    if (elapsed > static_cast<double>(t.TimeoutDispute)) throw Error(ErrDisputeWindowClosed);
  }
  PeerState c = credits::getPeerTx(tx, t.Claimant);
  if (c.ShellBalance < kTaskDisputeFee) throw Error(credits::ErrInsufficientCredits);
  const std::string now = NowRFC3339();
  PeerState after = change(tx, "lock dispute fee", c, -kTaskDisputeFee, kTaskDisputeFee, 0, &now);
  record(tx, "lock.escrow", c, after, "", kTaskDisputeFee,
         fmt::format("Dispute fee for task {}", t.ID), t.ID, now);
  step("dispute task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = 'disputed', state_entered_at = ?, lamport_clock = "
        "COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        now, t.ID);
  });
  step("commit", [&] { tx.Commit(); });
  t.State = "disputed";
  t.StateEnteredAt = now;
  return t;
}

Task TaskStore::ArbitrateTask(std::string_view id, std::string_view verdict, double ratio) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = step("begin", [&] { return st_.DB().Begin(); });
  Task t = ArbitrateTaskTx(tx, id, verdict, ratio, NowRFC3339());
  step("commit", [&] { tx.Commit(); });
  return t;
}

Task ArbitrateTaskTx(Tx& tx, std::string_view id, std::string_view verdict, double ratio,
                     const std::string& now) {
  Task t = GetTaskTx(tx, id);
  if (t.State != "disputed") throw Error(ErrInvalidStateTransition);
  if (verdict != "claimant" && verdict != "publisher" && verdict != "split") {
    throw Error(ErrUnknownVerdict, fmt::format("unknown verdict: {}", verdict));
  }
  if (verdict == "split" && !(ratio >= 0.0 && ratio <= 1.0)) {
    throw Error("split_ratio must be between 0.0 and 1.0");
  }
  PeerState pub = credits::getPeerTx(tx, t.Publisher);
  PeerState cl = credits::getPeerTx(tx, t.Claimant);
  const int64_t fee = ProtocolFee(t.Reward);
  const int64_t e = t.EscrowAmount, d = t.DepositAmount;
  std::string end = "released";
  int64_t slashed_deposit = 0, slashed_fee = 0;
  if (verdict == "claimant") {
    PeerState a = change(tx, "release pub escrow", pub, 0, -e, 0, nullptr);
    record(tx, "release.escrow", pub, a, t.Claimant, e,
           "Arbitration: escrow released (favor claimant)", t.ID, now);
    if (t.Reward > 0) {
      PeerState b = change(tx, "reward claimant arb", cl, t.Reward, 0, t.Reward, nullptr);
      record(tx, "reward.task_complete", cl, b, t.Publisher, t.Reward,
             "Arbitration: task reward (favor claimant)", t.ID, now);
      cl = b;
    }
    if (d > 0) {
      PeerState b = change(tx, "return deposit arb", cl, d, -d, 0, nullptr);
      record(tx, "release.escrow", cl, b, "", d, "Arbitration: deposit returned (favor claimant)",
             t.ID, now);
      cl = b;
    }
    PeerState f = change(tx, "return dispute fee", cl, kTaskDisputeFee, -kTaskDisputeFee, 0, nullptr);
    record(tx, "release.escrow", cl, f, "", kTaskDisputeFee,
           "Arbitration: dispute fee returned (favor claimant)", t.ID, now);
  } else if (verdict == "publisher") {
    end = "slashed";
    PeerState a = change(tx, "return pub escrow", pub, e - fee, -e, 0, nullptr);
    record(tx, "release.escrow", pub, a, "", e - fee,
           "Arbitration: escrow returned (favor publisher)", t.ID, now);
    if (d > 0) {
      PeerState b = change(tx, "slash deposit", cl, 0, -d, 0, nullptr);
      record(tx, "slash.escrow", cl, b, "", d, "Arbitration: deposit slashed (favor publisher)",
             t.ID, now);
      cl = b;
    }
    PeerState f = change(tx, "slash dispute fee", cl, 0, -kTaskDisputeFee, 0, nullptr);
    record(tx, "slash.escrow", cl, f, "", kTaskDisputeFee,
           "Arbitration: dispute fee slashed (favor publisher)", t.ID, now);
    slashed_deposit = d;
    slashed_fee = kTaskDisputeFee;
  } else {
    const int64_t c = share(t.Reward, ratio), rd = share(d, ratio);
    PeerState a = change(tx, "release pub escrow split", pub, 0, -e, 0, nullptr);
    record(tx, "release.escrow", pub, a, t.Claimant, e,
           fmt::format("Arbitration: escrow released (split {:.2f})", ratio), t.ID, now);
    PeerState p = change(tx, "publisher share", a, t.Reward - c, 0, 0, nullptr);
    record(tx, "release.escrow", a, p, "", t.Reward - c,
           "Arbitration: reward share returned (split)", t.ID, now);
    PeerState b = change(tx, "claimant share", cl, c, 0, c, nullptr);
    record(tx, "reward.task_complete", cl, b, t.Publisher, c,
           "Arbitration: task reward share (split)", t.ID, now);
    if (rd > 0) {
      PeerState r = change(tx, "partial deposit return", b, rd, -rd, 0, nullptr);
      record(tx, "release.escrow", b, r, "", rd, "Arbitration: deposit share returned (split)",
             t.ID, now);
      b = r;
    }
    if (d - rd > 0) {
      PeerState r = change(tx, "partial deposit slash", b, 0, -(d - rd), 0, nullptr);
      record(tx, "slash.escrow", b, r, "", d - rd, "Arbitration: deposit share slashed (split)",
             t.ID, now);
      b = r;
    }
    PeerState f = change(tx, "slash dispute fee split", b, 0, -kTaskDisputeFee, 0, nullptr);
    record(tx, "slash.escrow", b, f, "", kTaskDisputeFee,
           "Arbitration: dispute fee slashed (split)", t.ID, now);
    slashed_deposit = d - rd;
    slashed_fee = kTaskDisputeFee;
  }
  toTreasury(tx, t.Publisher, fee, "spend.task_fee", "5% protocol fee (arbitration)",
             fmt::format("Protocol fee received for arbitration of task {}", t.ID), t.ID, now);
  toTreasury(tx, t.Claimant, slashed_deposit + slashed_fee, "slash.escrow",
             fmt::format("Arbitration: deposit and dispute fee slashed for task {}", t.ID),
             fmt::format("Slashed credits received for arbitration of task {}", t.ID), t.ID, now);
  step("update task state", [&] {
    tx.Exec(
        "UPDATE tasks SET state = ?, settled_at = ?, state_entered_at = ?, lamport_clock = "
        "COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        end, now, now, t.ID);
  });
  t.State = end;
  t.SettledAt = t.StateEnteredAt = now;
  return t;
}

std::vector<std::string> ReopenUndisputedRejectionsTx(Tx& tx, const std::string& cutoff,
                                                      const std::string& now) {
  std::vector<std::string> ids;
  for (const auto& r :
       tx.Query("SELECT id FROM tasks WHERE state = 'rejected' AND rejected_at IS NOT NULL AND "
                "rejected_at != '' AND rejected_at < ? AND NOT EXISTS (SELECT 1 FROM disputes "
                "WHERE disputes.task_id = tasks.id) ORDER BY rejected_at, id",
                cutoff)) {
    ids.push_back(r.Text(0));
  }
  for (const std::string& id : ids) {
    Task t = GetTaskTx(tx, id);
    if (t.EscrowAmount > 0) {
      PeerState p = credits::getPeerTx(tx, t.Publisher);
      PeerState a = change(tx, "return escrow", p, t.EscrowAmount, -t.EscrowAmount, 0, nullptr);
      record(tx, "release.escrow", p, a, "", t.EscrowAmount,
             fmt::format("Escrow returned, rejection not disputed, for task {}", t.ID), t.ID, now);
    }
    // The claimant's deposit would otherwise stay locked in a task that can no longer move.
    if (t.DepositAmount > 0 && !t.Claimant.empty()) {
      PeerState c = credits::getPeerTx(tx, t.Claimant);
      PeerState a = change(tx, "return deposit", c, t.DepositAmount, -t.DepositAmount, 0, nullptr);
      record(tx, "release.escrow", c, a, "", t.DepositAmount,
             fmt::format("Deposit returned, rejection not disputed, for task {}", t.ID), t.ID, now);
    }
    step("re-open task", [&] {
      tx.Exec("UPDATE tasks SET state = 're-opened', state_entered_at = ? WHERE id = ?", now, t.ID);
    });
  }
  return ids;
}

}  // namespace velk::tasks
