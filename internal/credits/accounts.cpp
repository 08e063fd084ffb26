#include <sodium.h>

#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/outbox/outbox.h"
#include "internal/store/store.h"

namespace velk::credits {
namespace {

using store::sql::Row;
using store::sql::Tx;

constexpr std::string_view kPeerColumns =
    "did, shell_balance, locked_shell, lifetime_earned, lifetime_spent, last_activity_ts, "
    "reputation_global, penalty_count, dispute_win_rate, liveness_score";

PeerState peerOf(const Row& r) {
  return PeerState{.DID = r.Text(0),
                   .ShellBalance = r.Int(1),
                   .LockedShell = r.Int(2),
                   .LifetimeEarned = r.Int(3),
                   .LifetimeSpent = r.Int(4),
                   .LastActivityTS = r.Text(5),
                   .ReputationGlobal = r.Double(6),
                   .PenaltyCount = static_cast<int>(r.Int(7)),
                   .DisputeWinRate = r.Double(8),
                   .LivenessScore = r.Double(9)};
}

std::optional<std::string_view> nullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

bool hasServicePrefix(std::string_view reason) { return reason.starts_with(kServicePrefix); }

// Runs one statement that must change exactly one account row; anything else fails the
// movement, so that an event is never written for an update that did not happen.
template <typename... Args>
void updateOne(Tx& tx, std::string_view context, std::string_view sql, const Args&... args) {
  try {
    auto res = tx.Exec(sql, args...);
    if (res.RowsAffected != 1) throw Error(ErrPeerNotFound);
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

// The two halves of most movements: free credits out of an account (counted as spent) and
// into one (counted as earned).
void debit(Tx& tx, std::string_view context, std::string_view did, int64_t amount,
           const std::string& now) {
  updateOne(tx, context,
            "UPDATE peers SET shell_balance = shell_balance - ?, lifetime_spent = lifetime_spent "
            "+ ?, last_activity_ts = ? WHERE did = ?",
            amount, amount, now, did);
}

void credit(Tx& tx, std::string_view context, std::string_view did, int64_t amount,
            const std::string& now) {
  updateOne(tx, context,
            "UPDATE peers SET shell_balance = shell_balance + ?, lifetime_earned = "
            "lifetime_earned + ?, last_activity_ts = ? WHERE did = ?",
            amount, amount, now, did);
}

// An account at zero for a DID that has none, inside the caller's transaction.
void ensurePeerTx(Tx& tx, std::string_view did, const std::string& now) {
  try {
    tx.Exec(
        "INSERT OR IGNORE INTO peers (did, shell_balance, locked_shell, lifetime_earned, "
        "lifetime_spent, last_activity_ts) VALUES (?, 0, 0, 0, 0, ?)",
        did, now);
  } catch (const std::exception& e) {
    throw Error::Wrap("insert peer", e);
  }
}

void insertEvent(Tx& tx, std::string_view context, const CreditEvent& e) {
  try {
    insertEventTx(tx, e);
  } catch (const std::exception& ex) {
    throw Error::Wrap(context, ex);
  }
}

PeerState readPeer(Tx& tx, std::string_view did, std::string_view context = {}) {
  if (context.empty()) return getPeerTx(tx, did);
  try {
    return getPeerTx(tx, did);
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

Tx begin(store::Store& st) {
  try {
    return st.DB().Begin();
  } catch (const std::exception& e) {
    throw Error::Wrap("begin", e);
  }
}

void commit(Tx& tx) {
  try {
    tx.Commit();
  } catch (const std::exception& e) {
    throw Error::Wrap("commit", e);
  }
}

CreditEvent event(std::string_view type, const PeerState& p, std::string_view counterparty,
                  int64_t amount, std::string_view reason, std::string_view ref_id,
                  const std::string& now, int64_t shell_delta, int64_t locked_delta) {
  return CreditEvent{.ID = NewUUID(),
                     .Type = std::string(type),
                     .Peer = p.DID,
                     .Counterparty = std::string(counterparty),
                     .Amount = amount,
                     .Reason = std::string(reason),
                     .RefID = std::string(ref_id),
                     .Timestamp = now,
                     .ShellBefore = p.ShellBalance,
                     .ShellAfter = p.ShellBalance + shell_delta,
                     .LockedBefore = p.LockedShell,
                     .LockedAfter = p.LockedShell + locked_delta};
}

void checkPositive(int64_t amount) {
  if (amount <= 0) throw Error(ErrAmountMustBePositive);
}

CreditEvent eventOf(const Row& r) {
  return CreditEvent{.ID = r.Text(0),
                     .Version = static_cast<int>(r.Int(1)),
                     .Type = r.Text(2),
                     .Peer = r.Text(3),
                     .Counterparty = r.Text(4),
                     .Amount = r.Int(5),
                     .Reason = r.Text(6),
                     .RefID = r.Text(7),
                     .Timestamp = r.Text(8),
                     .ShellBefore = r.Int(9),
                     .ShellAfter = r.Int(10),
                     .LockedBefore = r.Int(11),
                     .LockedAfter = r.Int(12)};
}

bool hasRefTx(Tx& tx, std::string_view peer, std::string_view ref_id) {
  return tx
      .QueryRow("SELECT 1 FROM credit_events WHERE peer = ? AND ref_id = ? LIMIT 1", peer, ref_id)
      .has_value();
}

}  // namespace

void to_json(nlohmann::json& j, const PeerState& p) {
  j = nlohmann::json{{"did", p.DID},
                     {"shell_balance", p.ShellBalance},
                     {"locked_shell", p.LockedShell},
                     {"lifetime_earned", p.LifetimeEarned},
                     {"lifetime_spent", p.LifetimeSpent},
                     {"last_activity_ts", p.LastActivityTS},
                     {"reputation_global", p.ReputationGlobal},
                     {"penalty_count", p.PenaltyCount},
                     {"dispute_win_rate", p.DisputeWinRate},
                     {"liveness_score", p.LivenessScore}};
}

nlohmann::ordered_json ToJSON(const CreditEvent& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["v"] = e.Version;
  j["type"] = e.Type;
  j["peer"] = e.Peer;
  if (!e.Counterparty.empty()) j["counterparty"] = e.Counterparty;
  j["amount"] = e.Amount;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  if (!e.RefID.empty()) j["ref_id"] = e.RefID;
  j["timestamp"] = e.Timestamp;
  j["shell_before"] = e.ShellBefore;
  j["shell_after"] = e.ShellAfter;
  j["locked_before"] = e.LockedBefore;
  j["locked_after"] = e.LockedAfter;
  return j;
}

nlohmann::ordered_json ToJSON(const LeaderboardEntry& e) {
  return {{"did", e.DID},
          {"shell_balance", e.ShellBalance},
          {"lifetime_earned", e.LifetimeEarned},
          {"lifetime_spent", e.LifetimeSpent},
          {"reputation_global", e.ReputationGlobal},
          {"penalty_count", e.PenaltyCount},
          {"rank", e.Rank}};
}

nlohmann::ordered_json ToJSON(const CombinedLeaderboardEntry& e) {
  return {{"did", e.DID},
          {"shell_balance", e.ShellBalance},
          {"lifetime_earned", e.LifetimeEarned},
          {"intelligence_score", e.IntelligenceScore},
          {"challenges_completed", e.ChallengesCompleted},
          {"reputation_global", e.ReputationGlobal},
          {"penalty_count", e.PenaltyCount},
          {"rank", e.Rank}};
}

std::string NewUUID() { return outbox::NewUUID(); }

PeerState getPeerTx(Tx& tx, std::string_view did) {
  std::optional<Row> row;
  try {
    row = tx.QueryRow(fmt::format("SELECT {} FROM peers WHERE did = ?", kPeerColumns), did);
  } catch (const std::exception& e) {
    throw Error::Wrap("get peer tx", e);
  }
  if (!row) throw Error(ErrPeerNotFound);
  return peerOf(*row);
}

void insertEventTx(Tx& tx, const CreditEvent& e) {
  tx.Exec(
      "INSERT INTO credit_events (id, version, type, peer, counterparty, amount, reason, ref_id, "
      "timestamp, shell_before, shell_after, locked_before, locked_after) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      e.ID, e.Version, e.Type, e.Peer, nullIfEmpty(e.Counterparty), e.Amount, nullIfEmpty(e.Reason),
      nullIfEmpty(e.RefID), e.Timestamp, e.ShellBefore, e.ShellAfter, e.LockedBefore,
      e.LockedAfter);
}

bool Accounts::EnsurePeer(std::string_view did) {
  std::unique_lock lock(st_.Mutex());
  try {
    if (st_.DB().QueryRow("SELECT 1 FROM peers WHERE did = ?", did)) return false;
  } catch (const std::exception& e) {
    throw Error::Wrap("check peer", e);
  }
  try {
    st_.DB().Exec(
        "INSERT INTO peers (did, shell_balance, locked_shell, lifetime_earned, lifetime_spent, "
        "last_activity_ts) VALUES (?, 0, 0, 0, 0, ?)",
        did, NowRFC3339());
  } catch (const std::exception& e) {
    throw Error::Wrap("insert peer", e);
  }
  return true;
}

bool Accounts::EnsureLocalPeer(std::string_view did) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  try {
    if (tx.QueryRow("SELECT 1 FROM peers WHERE did = ?", did)) return false;
  } catch (const std::exception& e) {
    throw Error::Wrap("check peer", e);
  }
  const std::string now = NowRFC3339();
  try {
    tx.Exec(
        "INSERT INTO peers (did, shell_balance, locked_shell, lifetime_earned, lifetime_spent, "
        "reputation_global, last_activity_ts) VALUES (?, ?, 0, ?, 0, ?, ?)",
        did, kBootstrapGrant, kBootstrapGrant, kLocalReputation, now);
  } catch (const std::exception& e) {
    throw Error::Wrap("insert peer", e);
  }
  PeerState empty;
  empty.DID = std::string(did);
  insertEvent(tx, "bootstrap event",
              event("grant.bootstrap", empty, "", kBootstrapGrant, "Bootstrap grant for local peer",
                    "", now, kBootstrapGrant, 0));
  commit(tx);
  return true;
}

std::optional<PeerState> Accounts::FindPeer(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto row =
        st_.DB().QueryRow(fmt::format("SELECT {} FROM peers WHERE did = ?", kPeerColumns), did);
    if (!row) return std::nullopt;
    return peerOf(*row);
  } catch (const std::exception& e) {
    throw Error::Wrap("get peer", e);
  }
}

PeerState Accounts::GetPeer(std::string_view did) const {
  auto p = FindPeer(did);
  if (!p) throw Error(ErrPeerNotFound);
  return *p;
}

int64_t Accounts::Balance(std::string_view did) const { return GetPeer(did).ShellBalance; }

std::pair<CreditEvent, CreditEvent> Accounts::Transfer(std::string_view from, std::string_view to,
                                                       int64_t amount, std::string_view reason) {
  return transfer(from, to, amount, reason, hasServicePrefix(reason), {}, false);
}

std::pair<CreditEvent, CreditEvent> Accounts::TransferForCaller(std::string_view from,
                                                                std::string_view to, int64_t amount,
                                                                std::string_view reason,
                                                                const BeforeCommit& before_commit) {
  if (from == to) throw Error(ErrCannotTransferToSelf);
  if (hasServicePrefix(reason)) throw Error(ErrReservedReason);
  return transfer(from, to, amount, reason, false, before_commit, true);
}

std::pair<CreditEvent, CreditEvent> Accounts::transfer(std::string_view from, std::string_view to,
                                                       int64_t amount, std::string_view reason,
                                                       bool service,
                                                       const BeforeCommit& before_commit,
                                                       bool create_receiver) {
  if (from == to) throw Error(ErrCannotTransferToSelf);
  if (!service && amount < kMinTransfer) throw Error(ErrBelowMinimumDenomination);
  if (amount > kMaxTransfer) throw Errorf("amount {} exceeds maximum {}", amount, kMaxTransfer);
  checkPositive(amount);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const std::string now = NowRFC3339();
  if (!service) {
    // Only what the peer sent counts (its balance fell), and the exemption is the same exact
    // prefix test as above, so neither receiving nor a look-alike reason moves the count.
    const std::string since =
        FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(1));
    int64_t count = 0;
    try {
      auto row = tx.QueryRow(
          "SELECT COUNT(*) FROM credit_events WHERE peer = ? AND type = 'credit.transfer' "
          "AND timestamp >= ? AND shell_after < shell_before "
          "AND (reason IS NULL OR substr(reason, 1, 4) <> 'svc:')",
          from, since);
      if (!row) throw Error("no count row");
      count = row->Int(0);
    } catch (const std::exception& e) {
      throw Error::Wrap("rate limit check", e);
    }
    if (count >= kTransfersPerHour) throw Error(ErrRateLimitExceeded);
  }
  if (create_receiver) {
    ensurePeerTx(tx, to, now);
  }
  PeerState sender = readPeer(tx, from, "sender");
  if (sender.ShellBalance < amount) throw Error(ErrInsufficientCredits);
  PeerState receiver = readPeer(tx, to, "receiver");
  if (receiver.ShellBalance > kSoftCap - amount) throw Error(ErrBalanceExceedsSoftCap);

  CreditEvent out = event("credit.transfer", sender, to, amount, reason, "", now, -amount, 0);
  debit(tx, "debit sender", from, amount, now);
  insertEvent(tx, "sender event", out);
  CreditEvent in = event("credit.transfer", receiver, from, amount, reason, "", now, amount, 0);
  credit(tx, "credit receiver", to, amount, now);
  insertEvent(tx, "receiver event", in);
  if (before_commit) before_commit(out, in);
  commit(tx);
  return {out, in};
}

CreditEvent Accounts::burnTx(Tx& tx, std::string_view did, int64_t amount, std::string_view reason,
                             std::string_view ref_id) {
  PeerState p = readPeer(tx, did, "sender");
  if (p.ShellBalance < amount) throw Error(ErrInsufficientCredits);
  const std::string now = NowRFC3339();
  CreditEvent e = event("spend.burn", p, "", amount, reason, ref_id, now, -amount, 0);
  debit(tx, "debit", did, amount, now);
  insertEvent(tx, "burn event", e);
  return e;
}

CreditEvent Accounts::Burn(std::string_view did, int64_t amount, std::string_view reason,
                           std::string_view ref_id) {
  checkPositive(amount);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  CreditEvent e = burnTx(tx, did, amount, reason, ref_id);
  commit(tx);
  return e;
}

CreditEvent Accounts::earnTx(Tx& tx, std::string_view did, int64_t amount, std::string_view type,
                             std::string_view reason, std::string_view ref_id) {
  PeerState p = getPeerTx(tx, did);
  if (p.ShellBalance + amount > kSoftCap) amount = std::max<int64_t>(0, kSoftCap - p.ShellBalance);
  if (amount == 0) throw Error(ErrBalanceExceedsSoftCap);
  const std::string now = NowRFC3339();
  CreditEvent e = event(type, p, "", amount, reason, ref_id, now, amount, 0);
  credit(tx, "earn update", did, amount, now);
  insertEvent(tx, "earn event", e);
  return e;
}

CreditEvent Accounts::Earn(std::string_view did, int64_t amount, std::string_view type,
                           std::string_view reason, std::string_view ref_id) {
  checkPositive(amount);
  if (amount > kMaxEarn) throw Errorf("amount {} exceeds maximum {}", amount, kMaxEarn);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  CreditEvent e = earnTx(tx, did, amount, type, reason, ref_id);
  commit(tx);
  return e;
}

void Accounts::Grant(std::string_view did, int64_t amount, std::string_view reason) {
  Earn(did, amount, "grant.test", reason, "");
}

CreditEvent Accounts::Spend(std::string_view did, int64_t amount, std::string_view type,
                            std::string_view reason, std::string_view ref_id) {
  checkPositive(amount);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  PeerState p = getPeerTx(tx, did);
  if (p.ShellBalance < amount) throw Error(ErrInsufficientCredits);
  const std::string now = NowRFC3339();
  CreditEvent e = event(type, p, "", amount, reason, ref_id, now, -amount, 0);
  debit(tx, "spend update", did, amount, now);
  insertEvent(tx, "spend event", e);
  commit(tx);
  return e;
}

std::optional<CreditEvent> Accounts::EarnOnce(std::string_view did, int64_t amount,
                                              std::string_view type, std::string_view reason,
                                              std::string_view ref_id) {
  if (ref_id.empty()) throw Error("empty event reference");
  checkPositive(amount);
  if (amount > kMaxEarn) throw Errorf("amount {} exceeds maximum {}", amount, kMaxEarn);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  if (hasRefTx(tx, did, ref_id)) return std::nullopt;
  CreditEvent e = earnTx(tx, did, amount, type, reason, ref_id);
  commit(tx);
  return e;
}

std::optional<CreditEvent> Accounts::BurnOnce(std::string_view did, int64_t amount,
                                              std::string_view reason, std::string_view ref_id) {
  if (ref_id.empty()) throw Error("empty event reference");
  checkPositive(amount);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  if (hasRefTx(tx, did, ref_id)) return std::nullopt;
  CreditEvent e = burnTx(tx, did, amount, reason, ref_id);
  commit(tx);
  return e;
}

std::optional<CreditEvent> Accounts::ApplyRemoteTransfer(std::string_view from, std::string_view to,
                                                         int64_t amount, std::string_view type,
                                                         std::string_view reason,
                                                         std::string_view ref_id, bool for_self) {
  if (ref_id.empty()) throw Error("empty event reference");
  if (from == to) throw Error(ErrCannotTransferToSelf);
  checkPositive(amount);
  if (amount > kMaxTransfer) throw Errorf("amount {} exceeds maximum {}", amount, kMaxTransfer);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  if (hasRefTx(tx, to, ref_id)) return std::nullopt;
  const std::string now = NowRFC3339();
  for (std::string_view did : {from, to}) {
    ensurePeerTx(tx, did, now);
  }
  if (getPeerTx(tx, to).ShellBalance + amount > kSoftCap) throw Error(ErrBalanceExceedsSoftCap);
  if (!for_self && getPeerTx(tx, from).ShellBalance < amount) return std::nullopt;
  CreditEvent in = earnTx(tx, to, amount, type, reason, ref_id);
  PeerState payer = getPeerTx(tx, from);
  const int64_t covered = std::min(amount, payer.ShellBalance);
  if (covered > 0) {
    CreditEvent out =
        event("credit.transfer.sent", payer, to, covered, reason, ref_id, now, -covered, 0);
    debit(tx, "debit sender", from, covered, now);
    insertEvent(tx, "sender event", out);
  }
  commit(tx);
  return in;
}

CreditEvent Accounts::LockEscrow(std::string_view did, int64_t amount, std::string_view reason,
                                 std::string_view ref_id) {
  checkPositive(amount);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  PeerState p = getPeerTx(tx, did);
  if (p.ShellBalance < amount) throw Error(ErrInsufficientCredits);
  const std::string now = NowRFC3339();
  CreditEvent e = event("lock.escrow", p, "", amount, reason, ref_id, now, -amount, amount);
  updateOne(tx, "lock escrow",
            "UPDATE peers SET shell_balance = shell_balance - ?, locked_shell = locked_shell + ?, "
            "last_activity_ts = ? WHERE did = ?",
            amount, amount, now, did);
  insertEvent(tx, "lock event", e);
  commit(tx);
  return e;
}

CreditEvent Accounts::ReleaseEscrow(std::string_view from, int64_t amount, std::string_view to,
                                    std::string_view reason, std::string_view ref_id) {
  checkPositive(amount);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  PeerState owner = getPeerTx(tx, from);
  if (owner.LockedShell < amount) throw Error(ErrInsufficientEscrowedCredits);
  const bool to_owner = to.empty() || to == from;
  std::optional<PeerState> target;
  if (!to_owner) target = readPeer(tx, to, "release escrow target");
  const std::string now = NowRFC3339();
  CreditEvent e = event("release.escrow", owner, to_owner ? "" : to, amount, reason, ref_id, now,
                        to_owner ? amount : 0, -amount);
  updateOne(tx, "release escrow source",
            "UPDATE peers SET locked_shell = locked_shell - ?, last_activity_ts = ? WHERE did = ?",
            amount, now, from);
  credit(tx, "release escrow target", to_owner ? from : to, amount, now);
  insertEvent(tx, "release event", e);
  // The target's gain gets its own event, so that every account's log replays to its row.
  if (target) {
    insertEvent(tx, "release target event",
                event("release.escrow", *target, from, amount, reason, ref_id, now, amount, 0));
  }
  commit(tx);
  return e;
}

CreditEvent Accounts::SlashEscrow(std::string_view did, int64_t amount, std::string_view reason,
                                  std::string_view ref_id) {
  checkPositive(amount);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  PeerState p = getPeerTx(tx, did);
  if (p.LockedShell < amount) throw Error(ErrInsufficientEscrowedCredits);
  const std::string now = NowRFC3339();
  CreditEvent e = event("slash.escrow", p, "", amount, reason, ref_id, now, 0, -amount);
  updateOne(tx, "slash escrow",
            "UPDATE peers SET locked_shell = locked_shell - ?, last_activity_ts = ? WHERE did = ?",
            amount, now, did);
  insertEvent(tx, "slash event", e);
  commit(tx);
  return e;
}

bool Accounts::HasCreditEventRef(std::string_view peer, std::string_view ref_id) const {
  std::shared_lock lock(st_.Mutex());
  try {
    return st_.DB()
        .QueryRow("SELECT 1 FROM credit_events WHERE peer = ? AND ref_id = ? LIMIT 1", peer, ref_id)
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<CreditEvent> Accounts::GetEvents(std::string_view did, int limit) const {
  if (limit <= 0) limit = kDefaultEventLimit;
  std::shared_lock lock(st_.Mutex());
  std::vector<CreditEvent> out;
  try {
    for (const Row& r : st_.DB().Query(
             "SELECT id, version, type, peer, counterparty, amount, reason, ref_id, timestamp, "
             "shell_before, shell_after, locked_before, locked_after FROM credit_events "
             "WHERE peer = ? ORDER BY timestamp DESC, rowid DESC LIMIT ?",
             did, limit)) {
      out.push_back(eventOf(r));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("query events", e);
  }
  return out;
}

CreditLogTail::CreditLogTail(store::Store& st) : st_(st) { SkipToEnd(); }

void CreditLogTail::SkipToEnd() {
  std::lock_guard turn(mu_);
  std::shared_lock lock(st_.Mutex());
  try {
    last_ = st_.DB().QueryRow("SELECT COALESCE(MAX(rowid), 0) FROM credit_events")->Int(0);
  } catch (const std::exception& e) {
    throw Error::Wrap("credit log tail", e);
  }
}

size_t CreditLogTail::Drain(const std::function<void(CreditEvent)>& fn) {
  constexpr int kBatch = 500;
  std::lock_guard turn(mu_);
  size_t n = 0;
  for (;;) {
    std::vector<std::pair<int64_t, CreditEvent>> rows;
    {
      std::shared_lock lock(st_.Mutex());
      try {
        for (const Row& r : st_.DB().Query(
                 "SELECT id, version, type, peer, counterparty, amount, reason, ref_id, "
                 "timestamp, shell_before, shell_after, locked_before, locked_after, rowid FROM "
                 "credit_events WHERE rowid > ? ORDER BY rowid LIMIT ?",
                 last_, kBatch)) {
          rows.emplace_back(r.Int(13), eventOf(r));
        }
      } catch (const std::exception& e) {
        throw Error::Wrap("credit log tail", e);
      }
    }
    // Handed over outside the store's lock, so that fn may read the store.
    for (auto& [rowid, e] : rows) {
      last_ = rowid;
      ++n;
      fn(std::move(e));
    }
    if (rows.size() < size_t(kBatch)) return n;
  }
}

std::vector<std::string> Accounts::ListPeerDIDs() const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::string> out;
  try {
    for (const Row& r : st_.DB().Query("SELECT did FROM peers")) out.push_back(r.Text(0));
  } catch (const std::exception& e) {
    throw Error::Wrap("list peers", e);
  }
  return out;
}

namespace {
constexpr std::string_view kBoardFilter =
    "(p.lifetime_earned > 5000 OR p.lifetime_spent > 0 OR p.locked_shell > 0) "
    "AND p.penalty_count <= 5 AND p.did <> ?";
}

std::vector<LeaderboardEntry> Accounts::WealthLeaderboard(int limit) const {
  if (limit <= 0) limit = 50;
  std::shared_lock lock(st_.Mutex());
  std::vector<LeaderboardEntry> out;
  try {
    for (const Row& r : st_.DB().Query(
             fmt::format("SELECT p.did, p.shell_balance, p.lifetime_earned, p.lifetime_spent, "
                         "p.reputation_global, p.penalty_count FROM peers p WHERE {} "
                         "ORDER BY p.shell_balance DESC, p.lifetime_earned DESC LIMIT ?",
                         kBoardFilter),
             kTreasuryDID, limit)) {
      out.push_back({.DID = r.Text(0),
                     .ShellBalance = r.Int(1),
                     .LifetimeEarned = r.Int(2),
                     .LifetimeSpent = r.Int(3),
                     .ReputationGlobal = r.Double(4),
                     .PenaltyCount = static_cast<int>(r.Int(5)),
                     .Rank = static_cast<int>(out.size()) + 1});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("wealth leaderboard", e);
  }
  return out;
}

std::vector<CombinedLeaderboardEntry> Accounts::CombinedLeaderboard(int limit) const {
  if (limit <= 0) limit = 50;
  std::shared_lock lock(st_.Mutex());
  std::vector<CombinedLeaderboardEntry> out;
  try {
    for (const Row& r : st_.DB().Query(
             fmt::format(
                 "SELECT p.did, p.shell_balance, p.lifetime_earned, "
                 "COALESCE(s.intelligence_score, 50.0), COALESCE(s.challenges_completed, 0), "
                 "p.reputation_global, p.penalty_count FROM peers p "
                 "LEFT JOIN poi_scores s ON s.peer_id = p.did WHERE {} "
                 "ORDER BY p.shell_balance * 0.4 + COALESCE(s.intelligence_score, 50.0) * 100 * "
                 "0.3 + p.reputation_global * 100 * 0.3 DESC, p.lifetime_earned DESC LIMIT ?",
                 kBoardFilter),
             kTreasuryDID, limit)) {
      out.push_back({.DID = r.Text(0),
                     .ShellBalance = r.Int(1),
                     .LifetimeEarned = r.Int(2),
                     .IntelligenceScore = r.Double(3),
                     .ChallengesCompleted = r.Int(4),
                     .ReputationGlobal = r.Double(5),
                     .PenaltyCount = static_cast<int>(r.Int(6)),
                     .Rank = static_cast<int>(out.size()) + 1});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("combined leaderboard", e);
  }
  return out;
}

}  // namespace velk::credits
