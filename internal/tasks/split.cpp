#include "internal/tasks/split.h"

#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/tasks/store_tx.h"
#include "internal/tasks/timers.h"

namespace velk::tasks {
namespace {

using credits::PeerState;
using detail::begin;
using detail::commit;
using detail::step;
using detail::Tx;
using json = nlohmann::json;

constexpr const char* kSlotColumns =
    "id, task_id, slot_idx, COALESCE(claimant, ''), state, COALESCE(result, ''), deposit_amount, "
    "COALESCE(claimed_at, ''), COALESCE(submitted_at, ''), COALESCE(settled_at, '')";

SplitSlot slotOf(const store::sql::Row& r) {
  return SplitSlot{.ID = r.Text(0),
                   .TaskID = r.Text(1),
                   .SlotIdx = r.Int(2),
                   .Claimant = r.Text(3),
                   .State = r.Text(4),
                   .Result = r.Text(5),
                   .DepositAmount = r.Int(6),
                   .ClaimedAt = r.Text(7),
                   .SubmittedAt = r.Text(8),
                   .SettledAt = r.Text(9)};
}

template <typename... A>
std::optional<SplitSlot> findSlot(Tx& tx, std::string_view where, const A&... args) {
  auto row = step("find slot", [&] {
    return tx.QueryRow(fmt::format("SELECT {} FROM split_slots WHERE {} ORDER BY slot_idx LIMIT 1",
                                   kSlotColumns, where),
                       args...);
  });
  if (!row) return std::nullopt;
  return slotOf(*row);
}

// P × q without leaving the 64-bit range.
int64_t times(int64_t p, int64_t q) {
  int64_t out = 0;
  if (__builtin_mul_overflow(p, q, &out)) throw Error("per_claim_reward too large");
  return out;
}

struct SplitTerms {
  Task t;
  int64_t P = 0, N = 0;
};

// The task of a slot move, read inside tx; its slots are open only while it is created or
// claimed (a cancelled, expired or ended task takes no more claims or settlements).
SplitTerms openSplit(Tx& tx, std::string_view id) {
  SplitTerms s{.t = detail::getTaskTx(tx, id)};
  if (s.t.Mode != "split") throw Errorf("task {} is not split mode", id);
  auto row = tx.QueryRow(
      "SELECT COALESCE(per_claim_reward, 0), COALESCE(max_claims, 0) FROM tasks WHERE id = ?",
      s.t.ID);
  s.P = row ? row->Int(0) : 0;
  s.N = row ? row->Int(1) : 0;
  if (s.P <= 0) s.P = s.t.Reward;
  return s;
}

void requireOpen(const Task& t) {
  if (t.State != "created" && t.State != "claimed") {
    throw Errorf("split task {} is {}: its slots are closed", ShortTaskID(t.ID), t.State);
  }
}

// The opening of the publisher's settlement of a delivered slot.
std::pair<SplitTerms, SplitSlot> openSubmitted(Tx& tx, std::string_view id,
                                               std::string_view publisher, int64_t idx) {
  SplitTerms s = openSplit(tx, id);
  if (publisher != s.t.Publisher) throw Error(ErrOnlyPublisher);
  requireOpen(s.t);
  auto slot = findSlot(tx, "task_id = ? AND slot_idx = ? AND state = 'submitted'", s.t.ID, idx);
  if (!slot) throw Errorf("slot {} not in submitted state", idx);
  return {std::move(s), std::move(*slot)};
}

// Empties a slot for the next claimant; a claimant's own record of another node's slot is
// dropped instead, as it has nothing to offer.
void resetSlot(Tx& tx, const SplitSlot& s, bool own_record, const std::string& now) {
  step("update slot", [&] {
    if (own_record) return tx.Exec("DELETE FROM split_slots WHERE id = ?", s.ID);
    return tx.Exec(
        "UPDATE split_slots SET state = 'pending', claimant = NULL, result = NULL, claimed_at = "
        "NULL, submitted_at = NULL, deposit_amount = 0, settled_at = ? WHERE id = ?",
        now, s.ID);
  });
}

// Gives the claimant's locked deposit back (back = true) or lets it go (slashed, forfeited).
void releaseDeposit(Tx& tx, std::string_view context, std::string_view did, int64_t deposit,
                    bool back, std::string_view task_id, const std::string& now) {
  if (deposit <= 0) return;
  PeerState c = credits::getPeerTx(tx, did);
  PeerState after = MoveAccountTx(tx, context, c, back ? deposit : 0, -deposit, 0, &now);
  if (back) {
    RecordMoveTx(tx, "release.escrow", c, after, "", deposit,
                 fmt::format("Split slot deposit returned for task {}", task_id), task_id, now);
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const SplitSlot& s) {
  nlohmann::ordered_json j{{"id", s.ID}, {"task_id", s.TaskID}, {"slot_idx", s.SlotIdx}};
  if (!s.Claimant.empty()) j["claimant"] = s.Claimant;
  j["state"] = s.State;
  if (!s.Result.empty()) j["result"] = s.Result;
  j["deposit_amount"] = s.DepositAmount;
  if (!s.ClaimedAt.empty()) j["claimed_at"] = s.ClaimedAt;
  if (!s.SubmittedAt.empty()) j["submitted_at"] = s.SubmittedAt;
  if (!s.SettledAt.empty()) j["settled_at"] = s.SettledAt;
  return j;
}

SplitSlot SplitSlotFromJSON(const json& j) {
  if (!j.is_object()) throw Error("slot is not an object");
  SplitSlot s;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Errorf("slot member {} is not a text", key);
    out = it->get<std::string>();
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      throw Errorf("slot member {} is not an integer", key);
    }
    out = it->get<int64_t>();
  };
  text("id", s.ID);
  text("task_id", s.TaskID);
  number("slot_idx", s.SlotIdx);
  text("claimant", s.Claimant);
  text("state", s.State);
  text("result", s.Result);
  number("deposit_amount", s.DepositAmount);
  text("claimed_at", s.ClaimedAt);
  text("submitted_at", s.SubmittedAt);
  text("settled_at", s.SettledAt);
  return s;
}

Task SplitStore::CreateSplitTask(const CreateSplitParams& p) {
  const int64_t N = p.MaxClaims, P = p.PerClaimReward;
  if (N < 2 || N > kMaxSplitSlots) {
    throw Errorf("max_claims must be 2-{}, got {}", kMaxSplitSlots, N);
  }
  if (p.MinClaims < 1 || p.MinClaims > N) {
    throw Errorf("min_claims must be {}-{}, got {}", 1, N, p.MinClaims);
  }
  const std::string tier = p.Tier.empty() ? "T0" : p.Tier;
  if (P < TierMinimum(tier)) {
    throw Errorf("per_claim_reward {} below tier {} minimum {}", P, tier, TierMinimum(tier));
  }
  const int64_t R = times(P, N);
  const int64_t E = EscrowFor(R);
  const std::string now = NowRFC3339();
  Task t{.ID = credits::NewUUID(),
         .Title = p.Title,
         .Description = p.Description,
         .Publisher = p.Publisher,
         .Reward = R,
         .Tier = tier,
         .Mode = "split",
         .State = "created",
         .EscrowAmount = E,
         .Tags = p.Tags,
         .CreatedAt = now,
         .StateEnteredAt = now};
  detail::setTimeouts(t, p.Timeouts);

  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  PeerState pub = credits::getPeerTx(tx, p.Publisher);
  if (pub.ShellBalance < E) throw Error(credits::ErrInsufficientCredits);
  PeerState after = MoveAccountTx(tx, "lock escrow", pub, -E, E, 0, &now);
  RecordMoveTx(tx, "lock.escrow", pub, after, "", E,
               fmt::format("Split task escrow ({} slots \u00d7 {}\U0001F510) for {}", N, P, t.ID),
               t.ID, now);
  step("insert split task", [&] {
    tx.Exec(
        "INSERT INTO tasks (id, title, description, publisher, reward, tier, mode, state, "
        "escrow_amount, tags, created_at, state_entered_at, timeout_claim, timeout_work, "
        "timeout_review, timeout_dispute, created_by, max_claims, min_claims, per_claim_reward) "
        "VALUES (?, ?, ?, ?, ?, ?, 'split', 'created', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        t.ID, t.Title, t.Description, t.Publisher, R, tier, E, t.Tags, now, now, t.TimeoutClaim,
        t.TimeoutWork, t.TimeoutReview, t.TimeoutDispute, t.Publisher, N, p.MinClaims, P);
  });
  for (int64_t i = 0; i < N; ++i) {
    step(fmt::format("insert slot {}", i), [&] {
      tx.Exec("INSERT INTO split_slots (id, task_id, slot_idx, state) VALUES (?, ?, ?, 'pending')",
              credits::NewUUID(), t.ID, i);
    });
  }
  commit(tx);
  return t;
}

SplitSlot SplitStore::ClaimSplitSlot(std::string_view task_id, std::string_view claimant) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  SplitTerms s = openSplit(tx, task_id);
  if (claimant == s.t.Publisher) throw Error(ErrPublisherCannotClaimOwn);
  requireOpen(s.t);
  if (findSlot(tx, "task_id = ? AND claimant = ?", s.t.ID, claimant)) {
    throw Error("claimant already holds a slot on this task");
  }
  std::optional<SplitSlot> slot = findSlot(tx, "task_id = ? AND state = 'pending'", s.t.ID);
  if (!slot) throw Error("no available slots");
  PeerState c = credits::getPeerTx(tx, claimant);
  const int64_t D = DepositFor(s.P, c.ReputationGlobal);
  const std::string now = NowRFC3339();
  if (depositHere(claimant)) {
    if (c.ShellBalance < D) throw Error(credits::ErrInsufficientCredits);
    PeerState after = MoveAccountTx(tx, "lock deposit", c, -D, D, 0, &now);
    RecordMoveTx(tx, "lock.escrow", c, after, "", D,
                 fmt::format("Split slot deposit for task {} slot {}", s.t.ID, slot->SlotIdx),
                 s.t.ID, now);
  }
  step("update slot", [&] {
    tx.Exec(
        "UPDATE split_slots SET state = 'claimed', claimant = ?, deposit_amount = ?, claimed_at = "
        "? WHERE id = ?",
        claimant, D, now, slot->ID);
  });
  if (s.t.State == "created") {
    step("update task state", [&] {
      tx.Exec(
          "UPDATE tasks SET state = 'claimed', claimant = ?, claimed_at = ?, state_entered_at = ? "
          "WHERE id = ?",
          claimant, now, now, s.t.ID);
    });
  }
  commit(tx);
  slot->Claimant = std::string(claimant);
  slot->State = "claimed";
  slot->DepositAmount = D;
  slot->ClaimedAt = now;
  slot->SettledAt.clear();
  return *slot;
}

SplitSlot SplitStore::SubmitSplitSlot(std::string_view task_id, std::string_view claimant,
                                      std::string_view result) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  SplitTerms s = openSplit(tx, task_id);
  requireOpen(s.t);
  auto slot = findSlot(tx, "task_id = ? AND claimant = ? AND state = 'claimed'", s.t.ID, claimant);
  if (!slot) throw Error("no claimed slot for this claimant");
  const std::string now = NowRFC3339();
  step("update slot", [&] {
    tx.Exec("UPDATE split_slots SET state = 'submitted', result = ?, submitted_at = ? WHERE id = ?",
            result, now, slot->ID);
  });
  commit(tx);
  slot->State = "submitted";
  slot->Result = std::string(result);
  slot->SubmittedAt = now;
  slot->ClaimedAt.clear();
  return *slot;
}

SplitStore::Accepted SplitStore::AcceptSplitSlot(std::string_view task_id,
                                                 std::string_view publisher, int64_t idx) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto [s, found] = openSubmitted(tx, task_id, publisher, idx);
  std::optional<SplitSlot> slot = std::move(found);
  const int64_t F = ProtocolFee(s.P);
  const std::string now = NowRFC3339();
  PeerState pub = credits::getPeerTx(tx, s.t.Publisher);
  PeerState pub_after = MoveAccountTx(tx, "unlock publisher escrow", pub, 0, -(s.P + F), 0, &now);
  RecordMoveTx(tx, "release.escrow", pub, pub_after, slot->Claimant, s.P + F,
               fmt::format("Split slot {} accepted, reward {} + fee {}", idx, s.P, F), s.t.ID, now);
  // The claimant's account here is this node's copy of it; its own node credits itself from
  // the signed news.
  if (auto c = detail::findPeerTx(tx, slot->Claimant)) {
    PeerState after = MoveAccountTx(tx, "credit claimant", *c, s.P, 0, s.P, &now);
    RecordMoveTx(tx, "reward.task_complete", *c, after, s.t.Publisher, s.P,
                 fmt::format("Split slot {} reward for task {}", idx, s.t.ID), s.t.ID, now);
  }
  PayTreasuryTx(tx, s.t.Publisher, F, "spend.task_fee",
                fmt::format("5% protocol fee for split task {} slot {}", s.t.ID, idx),
                fmt::format("Protocol fee received for split task {} slot {}", s.t.ID, idx), s.t.ID,
                now);
  if (depositHere(slot->Claimant)) {
    releaseDeposit(tx, "return deposit", slot->Claimant, slot->DepositAmount, true, s.t.ID, now);
  }
  step("update slot", [&] {
    tx.Exec("UPDATE split_slots SET state = 'accepted', settled_at = ? WHERE id = ?", now,
            slot->ID);
  });
  Accepted out;
  auto open = tx.QueryRow(
      "SELECT COUNT(*) FROM split_slots WHERE task_id = ? AND state != 'accepted'", s.t.ID);
  commit(tx);
  slot->State = "accepted";
  slot->SettledAt = now;
  out.slot = *slot;
  lock.unlock();
  if (open && open->Int(0) == 0) {
    try {
      out.task = EndSplitTask(s.t.ID, publisher);
      out.ended = true;
    } catch (const std::exception&) {
      // The slot is paid; the publisher can still end the task by hand.
    }
  }
  return out;
}

SplitSlot SplitStore::RejectSplitSlot(std::string_view task_id, std::string_view publisher,
                                      int64_t idx, std::string_view) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto [s, found] = openSubmitted(tx, task_id, publisher, idx);
  std::optional<SplitSlot> slot = std::move(found);
  const std::string now = NowRFC3339();
  if (depositHere(slot->Claimant)) {
    releaseDeposit(tx, "slash deposit", slot->Claimant, slot->DepositAmount, false, s.t.ID, now);
  }
  resetSlot(tx, *slot, false, now);
  commit(tx);
  slot->State = "rejected";
  slot->SettledAt = now;
  return *slot;
}

SplitSlot SplitStore::AbandonSplitSlot(std::string_view task_id, std::string_view claimant,
                                       int64_t idx) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  SplitTerms s = openSplit(tx, task_id);
  auto slot = findSlot(tx, "task_id = ? AND slot_idx = ? AND claimant = ? AND state = 'claimed'",
                       s.t.ID, idx, claimant);
  if (!slot) throw Errorf("slot {} not claimed by {}", idx, claimant);
  const std::string now = NowRFC3339();
  if (depositHere(claimant)) {
    releaseDeposit(tx, "forfeit deposit", claimant, slot->DepositAmount, false, s.t.ID, now);
  }
  resetSlot(tx, *slot, !self_.empty() && s.t.Publisher != self_, now);
  commit(tx);
  slot->State = "abandoned";
  slot->SettledAt = now;
  return *slot;
}

std::vector<SplitSlot> SplitStore::ListSplitSlots(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<SplitSlot> out;
  try {
    for (const auto& r : st_.DB().Query(
             fmt::format("SELECT {} FROM split_slots WHERE task_id = ? ORDER BY slot_idx",
                         kSlotColumns),
             task_id)) {
      out.push_back(slotOf(r));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("list slots", e);
  }
  return out;
}

Task SplitStore::EndSplitTask(std::string_view task_id, std::string_view publisher) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  SplitTerms s = openSplit(tx, task_id);
  if (publisher != s.t.Publisher) throw Error(ErrOnlyPublisher);
  requireOpen(s.t);
  auto row = tx.QueryRow(
      "SELECT SUM(state IN ('claimed', 'submitted')), SUM(state = 'accepted') FROM split_slots "
      "WHERE task_id = ?",
      s.t.ID);
  const int64_t busy = row ? row->Int(0) : 0, accepted = row ? row->Int(1) : 0;
  if (busy > 0) throw Errorf("split task has {} slots in progress", busy);
  const int64_t paid = times(accepted, s.P + ProtocolFee(s.P));
  const int64_t rest = s.t.EscrowAmount - paid;
  const std::string now = NowRFC3339();
  if (rest > 0) {
    PeerState pub = credits::getPeerTx(tx, s.t.Publisher);
    PeerState after = MoveAccountTx(tx, "release remaining escrow", pub, rest, -rest, 0, &now);
    RecordMoveTx(tx, "release.escrow", pub, after, "", rest,
                 fmt::format("Split task ended: {} of {} slots accepted, rest of escrow returned "
                             "for {}",
                             accepted, s.N, s.t.ID),
                 s.t.ID, now);
  }
  const std::string state = accepted > 0 ? "accepted" : "cancelled";
  step("update task state", [&] {
    tx.Exec(
        "UPDATE tasks SET state = ?, escrow_amount = 0, settled_at = ?, state_entered_at = ?, "
        "lamport_clock = COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        state, now, now, s.t.ID);
  });
  detail::taskEvent(tx, "insert end event", s.t.ID, 0, state,
                    fmt::format(R"({{"accepted_slots":{},"returned":{}}})", accepted, rest),
                    s.t.Publisher);
  commit(tx);
  s.t.State = state;
  s.t.EscrowAmount = 0;
  s.t.SettledAt = s.t.StateEnteredAt = now;
  s.t.LamportClock += 1;
  return s.t;
}

bool SplitStore::RecordOwnSlot(const SplitSlot& in, int64_t P, int64_t N,
                               std::string_view publisher) {
  if (self_.empty() || in.Claimant != self_) throw Error("slot is not this node's");
  if (in.ID.empty()) throw Error("slot without id");
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  SplitTerms s = openSplit(tx, in.TaskID);
  if (s.t.Publisher != publisher) throw Error("sender is not the task's publisher");
  requireOpen(s.t);
  // The publisher states the per-claim reward; this node's copy of the task must agree.
  int64_t reward = 0;
  if (N < 2 || N > kMaxSplitSlots || P <= 0 || in.SlotIdx < 0 || in.SlotIdx >= N ||
      __builtin_mul_overflow(P, N, &reward) || reward != s.t.Reward) {
    throw Error("per-claim reward does not match this node's copy of the task");
  }
  if (findSlot(tx, "id = ?", in.ID)) return false;
  if (findSlot(tx, "task_id = ? AND claimant = ?", s.t.ID, self_)) {
    throw Error("claimant already holds a slot on this task");
  }
  PeerState c = credits::getPeerTx(tx, self_);
  const int64_t D = DepositFor(P, c.ReputationGlobal);
  if (c.ShellBalance < D) throw Error(credits::ErrInsufficientCredits);
  const std::string now = NowRFC3339();
  PeerState after = MoveAccountTx(tx, "lock deposit", c, -D, D, 0, &now);
  RecordMoveTx(tx, "lock.escrow", c, after, "", D,
               fmt::format("Split slot deposit for task {} slot {}", s.t.ID, in.SlotIdx), s.t.ID,
               now);
  step("record slot", [&] {
    tx.Exec(
        "INSERT INTO split_slots (id, task_id, slot_idx, claimant, state, deposit_amount, "
        "claimed_at) VALUES (?, ?, ?, ?, 'claimed', ?, ?)",
        in.ID, s.t.ID, in.SlotIdx, self_, D, now);
    tx.Exec(
        "UPDATE tasks SET per_claim_reward = ?, max_claims = ? WHERE id = ? AND "
        "COALESCE(per_claim_reward, 0) = 0",
        P, N, s.t.ID);
  });
  commit(tx);
  return true;
}

bool SplitStore::SettleOwnSlot(std::string_view task_id, std::string_view slot_id,
                               std::string_view outcome, std::string_view publisher) {
  if (outcome != "accepted" && outcome != "rejected") throw Error("unknown slot outcome");
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  SplitTerms s = openSplit(tx, task_id);
  if (s.t.Publisher != publisher) throw Error("sender is not the task's publisher");
  // Only a slot this node delivered can be settled; a repeated message finds it settled.
  auto slot = findSlot(tx, "id = ? AND task_id = ? AND claimant = ? AND state = 'submitted'",
                       slot_id, s.t.ID, self_);
  if (!slot) return false;
  const std::string now = NowRFC3339();
  if (outcome == "accepted") {
    PeerState c = credits::getPeerTx(tx, self_);
    PeerState after = MoveAccountTx(tx, "credit reward", c, s.P, 0, s.P, &now);
    RecordMoveTx(tx, "reward.task_complete", c, after, s.t.Publisher, s.P,
                 fmt::format("Split slot {} reward for task {}", slot->SlotIdx, s.t.ID), s.t.ID,
                 now);
    releaseDeposit(tx, "return deposit", self_, slot->DepositAmount, true, s.t.ID, now);
    step("update slot", [&] {
      tx.Exec("UPDATE split_slots SET state = 'accepted', settled_at = ? WHERE id = ?", now,
              slot->ID);
    });
  } else {
    releaseDeposit(tx, "slash deposit", self_, slot->DepositAmount, false, s.t.ID, now);
    resetSlot(tx, *slot, true, now);
  }
  commit(tx);
  return true;
}

std::pair<int64_t, int64_t> SplitStore::Terms(std::string_view task_id) const {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  SplitTerms s = openSplit(tx, task_id);
  return {s.P, s.N};
}

std::optional<SplitSlot> SplitStore::OwnSlot(std::string_view task_id) const {
  if (self_.empty()) return std::nullopt;
  std::shared_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow(
      fmt::format("SELECT {} FROM split_slots WHERE task_id = ? AND claimant = ?", kSlotColumns),
      task_id, self_);
  if (!row) return std::nullopt;
  return slotOf(*row);
}

}  // namespace velk::tasks
