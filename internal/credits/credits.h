// Package credits: the node's credit accounts ("shells"), the credit log that audits every
// movement, the escrow primitives, the leaderboards and the per-DID hash-chained event ledger.
//
// Accounts are rows of `peers`; every movement is one SQLite transaction under the store's
// exclusive lock that updates the rows it touches and writes one `CreditEvent` per changed
// account, with before/after values equal to what the update leaves. A refused or failed
// movement leaves balances and row counts exactly as before. No operation creates or destroys
// credits silently: what leaves one account either reaches another, is recorded as burnt or
// slashed, or the movement fails.
//
// Thread-safety: `Accounts` and `EventLedger` are safe for concurrent use; they borrow the
// store, which must outlive them. All failures throw velk::Error; refusals carry the sentinels
// below unwrapped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/credits/events.h"

namespace velk::store {
class Store;
namespace sql {
class Tx;
}
}  // namespace velk::store

namespace velk::credits {

inline const Sentinel ErrInsufficientCredits{"insufficient credits"};
inline const Sentinel ErrInsufficientEscrowedCredits{"insufficient escrowed credits"};
inline const Sentinel ErrBelowMinimumDenomination{"amount below minimum denomination"};
inline const Sentinel ErrAmountMustBePositive{"amount must be positive"};
inline const Sentinel ErrPeerNotFound{"peer not found"};
inline const Sentinel ErrCannotTransferToSelf{"cannot transfer to self"};
inline const Sentinel ErrRateLimitExceeded{"rate limit exceeded"};
inline const Sentinel ErrBalanceExceedsSoftCap{"balance exceeds soft cap"};
// A caller of the local API named a reason that only the node's own services may use.
inline const Sentinel ErrReservedReason{"reason prefix \"svc:\" is reserved for services"};

inline constexpr int64_t kBootstrapGrant = 5000;
inline constexpr double kLocalReputation = 25.0;
inline constexpr int64_t kMinTransfer = 100;
inline constexpr int64_t kMaxTransfer = 1000000;
inline constexpr int kTransfersPerHour = 10;
inline constexpr int64_t kSoftCap = 10000000;
inline constexpr int64_t kMaxEarn = 10000000;
inline constexpr int kDefaultEventLimit = 50;
inline constexpr std::string_view kServicePrefix = "svc:";
// The protocol treasury: one account, the same on every node, kept off the leaderboards.
inline constexpr std::string_view kTreasuryDID = "system:treasury";

struct PeerState {
  std::string DID;
  int64_t ShellBalance = 0;
  int64_t LockedShell = 0;
  int64_t LifetimeEarned = 0;
  int64_t LifetimeSpent = 0;
  std::string LastActivityTS;
  double ReputationGlobal = 0;
  int PenaltyCount = 0;
  double DisputeWinRate = 0;
  double LivenessScore = 0;
};
void to_json(nlohmann::json& j, const PeerState& p);

// The API form: empty counterparty, reason and reference are left out.
nlohmann::ordered_json ToJSON(const CreditEvent& e);

struct LeaderboardEntry {
  std::string DID;
  int64_t ShellBalance = 0, LifetimeEarned = 0, LifetimeSpent = 0;
  double ReputationGlobal = 0;
  int PenaltyCount = 0;
  int Rank = 0;
};
nlohmann::ordered_json ToJSON(const LeaderboardEntry& e);

struct CombinedLeaderboardEntry {
  std::string DID;
  int64_t ShellBalance = 0, LifetimeEarned = 0;
  double IntelligenceScore = 0;
  int64_t ChallengesCompleted = 0;
  double ReputationGlobal = 0;
  int PenaltyCount = 0;
  int Rank = 0;
};
nlohmann::ordered_json ToJSON(const CombinedLeaderboardEntry& e);

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

// Transaction-level primitives for store operations of other packages that move credits inside
// their own transaction. The caller holds the store's exclusive lock for the whole operation.
// getPeerTx throws ErrPeerNotFound for a DID without an account; insertEventTx binds empty
// texts as null and returns the database's error unchanged.
PeerState getPeerTx(store::sql::Tx& tx, std::string_view did);
void insertEventTx(store::sql::Tx& tx, const CreditEvent& e);

// Reads the credit log forward in the order its rows were recorded, whoever recorded them: the
// credit routes and gossip, and the task moves, rewards and fees of other packages inside
// their own transactions. A row is read only once its transaction committed, and as writers
// take turns no row can appear behind one already read.
//
// Thread-safety: safe for concurrent use; calls take turns, so Drain's fn sees every row once
// and in order. fn must not call back into the tail.
class CreditLogTail {
 public:
  // Starts after the newest row recorded so far; throws velk::Error when the log is unreadable.
  explicit CreditLogTail(store::Store& st);
  // Calls fn with every row recorded since the last call, oldest first; the number of rows.
  // Throws velk::Error when the log is unreadable, the rows not yet handed over staying due.
  size_t Drain(const std::function<void(CreditEvent)>& fn);
  // Passes over every row recorded so far without reading them (when no one listens).
  void SkipToEnd();

 private:
  store::Store& st_;
  std::mutex mu_;
  int64_t last_ = 0;  // the rowid of the last row handed over
};

class Accounts {
 public:
  explicit Accounts(store::Store& st) : st_(st) {}

  // Creates an account at zero when the DID has none; true when it created one.
  bool EnsurePeer(std::string_view did);
  // The node's own account: created once with the bootstrap grant and its event; false (and
  // nothing written) when it already exists.
  bool EnsureLocalPeer(std::string_view did);
  PeerState GetPeer(std::string_view did) const;  // ErrPeerNotFound
  std::optional<PeerState> FindPeer(std::string_view did) const;
  int64_t Balance(std::string_view did) const;  // ErrPeerNotFound

  // Moves free credits. A reason beginning "svc:" (exact case) marks a transfer of the node's
  // own services: no minimum and no hourly allowance. A receiver whose balance would pass the
  // soft cap refuses the whole transfer (ErrBalanceExceedsSoftCap); the sender keeps its
  // credits. Returns the sender's and the receiver's events.
  std::pair<CreditEvent, CreditEvent> Transfer(std::string_view from, std::string_view to,
                                               int64_t amount, std::string_view reason);
  // A hook run inside the movement's transaction, after both events are written and before
  // the commit; a throw rolls the whole movement back.
  using BeforeCommit = std::function<void(const CreditEvent& out, const CreditEvent& in)>;
  // The same for a caller outside the node (the local API): a "svc:" reason is refused with
  // ErrReservedReason, so no caller reaches the service exemptions. A receiver without an
  // account gets one in the same transaction, so a refused transfer leaves no new row.
  std::pair<CreditEvent, CreditEvent> TransferForCaller(std::string_view from, std::string_view to,
                                                        int64_t amount, std::string_view reason,
                                                        const BeforeCommit& before_commit = {});
  CreditEvent Burn(std::string_view did, int64_t amount, std::string_view reason,
                   std::string_view ref_id = {});
  // Adds free credits up to the soft cap; an amount that does not fit whole is clamped to what
  // fits (the event records what was credited), none fitting is ErrBalanceExceedsSoftCap.
  CreditEvent Earn(std::string_view did, int64_t amount, std::string_view type,
                   std::string_view reason, std::string_view ref_id);
  void Grant(std::string_view did, int64_t amount, std::string_view reason);
  CreditEvent Spend(std::string_view did, int64_t amount, std::string_view type,
                    std::string_view reason, std::string_view ref_id);
  // Earn/Burn applied at most once per (did, ref_id): the test for the reference and the
  // movement are one transaction. nullopt when the reference was already applied. An empty
  // ref_id is refused with "empty event reference".
  std::optional<CreditEvent> EarnOnce(std::string_view did, int64_t amount, std::string_view type,
                                      std::string_view reason, std::string_view ref_id);
  std::optional<CreditEvent> BurnOnce(std::string_view did, int64_t amount, std::string_view reason,
                                      std::string_view ref_id);

  // A transfer between two DIDs announced by another node, applied once per ref_id: the
  // receiver's account is credited with `type` and the payer's account, here only a view of
  // it, is debited by as much of the amount as it holds. A receiver that cannot take the whole
  // amount under the soft cap refuses the transfer (ErrBalanceExceedsSoftCap): the sender's
  // node debited all of it, so a part would lose the rest. For a transfer between two other
  // DIDs (for_self false) the view records the credit only with the whole debit, else nothing
  // (nullopt). Missing accounts are created. Returns the receiver's event; nullopt when
  // already applied.
  std::optional<CreditEvent> ApplyRemoteTransfer(std::string_view from, std::string_view to,
                                                 int64_t amount, std::string_view type,
                                                 std::string_view reason, std::string_view ref_id,
                                                 bool for_self = true);

  // Escrow. A release to another DID needs that DID's account (ErrPeerNotFound otherwise)
  // and writes an event for each of the two accounts.
  CreditEvent LockEscrow(std::string_view did, int64_t amount, std::string_view reason,
                         std::string_view ref_id);
  CreditEvent ReleaseEscrow(std::string_view from, int64_t amount, std::string_view to,
                            std::string_view reason, std::string_view ref_id);
  CreditEvent SlashEscrow(std::string_view did, int64_t amount, std::string_view reason,
                          std::string_view ref_id);

  // False also when the query fails.
  bool HasCreditEventRef(std::string_view peer, std::string_view ref_id) const;
  // Newest first; limit <= 0 means 50. No events is an empty list.
  std::vector<CreditEvent> GetEvents(std::string_view did, int limit) const;
  std::vector<std::string> ListPeerDIDs() const;

  std::vector<LeaderboardEntry> WealthLeaderboard(int limit) const;
  std::vector<CombinedLeaderboardEntry> CombinedLeaderboard(int limit) const;

 private:
  std::pair<CreditEvent, CreditEvent> transfer(std::string_view from, std::string_view to,
                                               int64_t amount, std::string_view reason,
                                               bool service, const BeforeCommit& before_commit,
                                               bool create_receiver);
  CreditEvent earnTx(store::sql::Tx& tx, std::string_view did, int64_t amount,
                     std::string_view type, std::string_view reason, std::string_view ref_id);
  CreditEvent burnTx(store::sql::Tx& tx, std::string_view did, int64_t amount,
                     std::string_view reason, std::string_view ref_id);

  store::Store& st_;
};

// The hash-chained ledger of entries per DID.
struct EventNode {
  std::string ID, ChainDID;
  int64_t Seq = 0;
  std::string PrevID, EventType, Payload, Signature;
  int64_t Timestamp = 0;  // Unix ms
};
nlohmann::ordered_json ToJSON(const EventNode& n);

struct EventChain {
  std::string DID, HeadID;
  int64_t HeadSeq = 0, EventCount = 0, TotalBytes = 0;
  bool IsLocal = false;
  int64_t CreatedAt = 0, UpdatedAt = 0;
};

struct EventCheckpoint {
  std::string ChainDID;
  int64_t AtSeq = 0;
  std::string AtID;
  int64_t Balance = 0, Locked = 0, LifetimeIn = 0, LifetimeOut = 0;
  std::string Signature{};
};

// sha256("%s|%s|%s|%d" of prev id, type, payload, ts) in lower-case hex.
std::string ComputeEventID(std::string_view prev_id, std::string_view type,
                           std::string_view payload, int64_t ts_ms);
// The compact JSON with sorted keys and <, >, & escaped, as ledger payloads are hashed.
std::string LedgerJSON(const nlohmann::json& v);

// Checks a detached signature of payload by the chain's DID; throws when it is not valid.
using SignatureCheck =
    std::function<void(std::string_view did, std::string_view payload, std::string_view signature)>;

class EventLedger {
 public:
  explicit EventLedger(store::Store& st) : st_(st) {}

  EventNode AppendEvent(std::string_view did, std::string_view type, std::string_view payload,
                        std::string_view signature);
  std::optional<EventChain> GetEventChain(std::string_view did) const;
  std::vector<EventNode> GetEventsSince(std::string_view did, int64_t seq, int limit) const;
  std::optional<EventCheckpoint> GetLatestCheckpoint(std::string_view did) const;
  void InsertCheckpoint(const EventCheckpoint& c);
  // The balance the chain's movements add up to, from the newest checkpoint (or the chain's
  // start, its first entry included). More entries than one replay reads is an error, never a
  // silent stop.
  int64_t ReplayBalance(std::string_view did) const;
  // Adds entries received from elsewhere after checking them: each id recomputed, each entry
  // linked to the one before it (or to the stored chain), each signed by the chain's DID
  // (check). The head moves only forward in chain order; totals count only entries added.
  // Returns the number of entries added; a bad entry refuses the whole import.
  int ImportEvents(std::string_view did, const std::vector<EventNode>& entries,
                   const SignatureCheck& check);
  std::map<std::string, EventChain> EventChainSummaries() const;
  EventNode InitEventChain(std::string_view did, std::string_view signature);

  static constexpr int kReplayLimit = 10000;

 private:
  store::Store& st_;
};

}  // namespace velk::credits
