// Package tasks: the task marketplace. A task is paid work one agent (the publisher) offers and
// another (the claimant) takes on; this package owns the task record, its states and the moves
// between them with their escrow, deposits, fees and settlement, the claim lease with its runs
// and events, and payout splits.
//
// Every move reads the task, checks its state and then the acting party, and writes all its
// rows and credit movements in one transaction under the store's exclusive lock: a refused or
// failed move leaves the task, the accounts, the credit log and the run and event rows exactly
// as they were. Settlement is local: a move changes this node's copy of the accounts only.
//
// Thread-safety: TaskStore is safe for concurrent use; it borrows the store, which must outlive
// it. Failures throw velk::Error; refusals carry the sentinels below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tasks/task.h"

namespace velk::store {
class Store;
namespace sql {
class Tx;
}
}  // namespace velk::store
namespace velk::credits {
struct PeerState;
struct EventNode;
}  // namespace velk::credits
namespace velk::reputation {
class TierGate;
}

namespace velk::tasks {

inline const Sentinel ErrTaskNotFound{"task not found"};
inline const Sentinel ErrInvalidStateTransition{"invalid state transition"};
inline const Sentinel ErrPublisherCannotClaimOwn{"publisher cannot claim own task"};
inline const Sentinel ErrOnlyPublisher{"only publisher can perform this action"};
inline const Sentinel ErrOnlyClaimant{"only claimant can perform this action"};
inline const Sentinel ErrStaleTaskRun{"submission references a stale task_run id"};
// A caller tried to act in another agent's name.
inline const Sentinel ErrNotSelf{"a node acts only as itself"};
inline const Sentinel ErrDisputeWindowClosed{"dispute window has closed"};
inline const Sentinel ErrUnknownVerdict{"unknown verdict"};
// A task past its claim holds the deliverable it was submitted with.
inline const Sentinel ErrDeliverableFixed{"the deliverable is fixed once submitted"};

// The fee a claimant locks to dispute a rejected task.
inline constexpr int64_t kTaskDisputeFee = 500;

inline constexpr int64_t kClaimLeaseSeconds = 300;
inline constexpr int64_t kMaxShareBps = 10000;

// The API and wire form: keys equal the column names, empty optional members left out.
nlohmann::ordered_json ToJSON(const Task& t);
// The text of ToJSON(t).dump() (invalid UTF-8 replaced), written without building the value,
// and of a list of them as a JSON array: a board page writes fifty per request.
void AppendJSON(std::string& out, const Task& t);
std::string ToJSONText(const std::vector<Task>& tasks);
// Reads the wire form; throws velk::Error naming the member on a wrong type. Unknown members
// are ignored, absent ones stay empty.
Task TaskFromJSON(const nlohmann::json& j);

struct TaskRun {
  int64_t ID = 0;
  std::string TaskID{}, Claimant{}, Status{}, ClaimLock{};
  int64_t ClaimExpires = 0, WorkerPID = 0, LastHeartbeat = 0, StartedAt = 0, EndedAt = 0;
  std::string Outcome{}, Summary{}, Error{}, Metadata{};
};
nlohmann::ordered_json ToJSON(const TaskRun& r);

struct TaskEvent {
  int64_t ID = 0;
  std::string TaskID{};
  int64_t RunID = 0;
  std::string Kind{}, Payload{}, ActorDID{};
  int64_t CreatedAt = 0;
};
nlohmann::ordered_json ToJSON(const TaskEvent& e);

struct PayoutSplit {
  std::string TaskID{}, AgentDID{}, Role = "contributor";
  int64_t ShareBps = 0;
  std::string SeatID{};
  bool Committed = false;
  int64_t PaidAmount = 0;
};
nlohmann::ordered_json ToJSON(const PayoutSplit& p);
PayoutSplit PayoutSplitFromJSON(const nlohmann::json& j);

// An offer to do an open task for an amount; one per bidder and task.
struct TaskBid {
  std::string ID{}, TaskID{}, Bidder{};
  int64_t Amount = 0;
  std::string Message{}, CreatedAt{};
};
nlohmann::ordered_json ToJSON(const TaskBid& b);
// Reads the wire form strictly, like TaskFromJSON.
TaskBid TaskBidFromJSON(const nlohmann::json& j);
inline constexpr size_t kMaxBidMessage = 2000;

// The summary of one task that two boards compare.
struct TaskSyncEntry {
  std::string ID{}, State{}, StateEnteredAt{};
};

// The states a task may move to from a state, in the order they are shown; empty for a final
// state or an unknown one.
const std::vector<std::string>& NextStates(std::string_view state);
bool IsFinalState(std::string_view state);
// The guidance shown when a move is refused for the task's state; empty when none.
std::string_view TransitionSuggestion(std::string_view state);

// The smallest reward a tier allows (100 for any tier not named).
int64_t TierMinimum(std::string_view tier);
// reward + 5% (rounded down); throws on a negative reward or an overflow.
int64_t EscrowFor(int64_t reward);
int64_t ProtocolFee(int64_t reward);
// The deposit a claim with this reputation locks when the task asks for one.
int64_t DepositFor(int64_t reward, double reputation);
// A time-out setting clamped to its range; the default when absent.
int64_t ClampTimeout(std::string_view key, std::optional<int64_t> value);

// The claim gate: the claimant tiers and the largest reward each may take (nullopt: no limit).
struct ClaimTier {
  std::string Name{};
  bool Refused = false;
  std::optional<int64_t> MaxReward;
};
ClaimTier ClaimTierOf(std::string_view tier_name);
// The tier of an account from its reputation and penalties alone, the gate's own default.
std::string DefaultTierName(double reputation, int64_t penalty_count);

// Reads a scope text: kind "org", "private" or empty, and its members.
std::pair<std::string, std::vector<std::string>> ParseTaskScope(std::string_view scope);
std::string ensureTaskTag(std::string_view tags, std::string_view tag);
// The full-text query of the knowledge words of a text: words of ASCII letters, digits and CJK
// ideographs longer than 2 bytes, lower-cased, each once, at most 12, joined by " OR ".
std::string PlasmaSearchQuery(const std::string& text);
// Whether a path value is a task id or prefix the routes take: 8 to 36 of [0-9a-f-] with at
// least 8 hex digits.
bool WellFormedTaskID(std::string_view id);

// The sizes a task may have, in bytes: the publish route's limits, which hold for a copy from a
// peer too. A rejected result carries the rejection reason after it.
inline constexpr size_t kMaxTitle = 500;
inline constexpr size_t kMaxDescription = 5000;
inline constexpr size_t kMaxTags = 500;
inline constexpr size_t kMaxResult = 50000;
inline constexpr size_t kMaxReason = 2000;
inline constexpr size_t kMaxManifest = 256 * 1024;
inline constexpr size_t kMaxRunEvidence = 64 * 1024;
// Every other text member (ids, DIDs, names, times, scope), and related plasma entries.
inline constexpr size_t kMaxTaskField = 4096;
inline constexpr size_t kMaxRelatedPlasma = 64;
// The member of a task over its limit, as "title exceeds 500 bytes"; nullopt when all fit.
std::optional<std::string> TaskSizeFault(const Task& t);

// Answers the claimant tier of a DID; another feature may provide one (the reputation tiers).
class TierGate {
 public:
  virtual ~TierGate() = default;
  // nullopt: the gate does not know the DID, and the account's own values decide.
  virtual std::optional<std::string> TierOf(const std::string& did) = 0;
};

// The claimant tier of the reputation feature's one rule (reputation::TaskTier), which its
// quota answer shows too. Borrows rep, which must outlive it.
class ReputationTiers : public TierGate {
 public:
  explicit ReputationTiers(const reputation::TierGate& rep) : rep_(rep) {}
  std::optional<std::string> TierOf(const std::string& did) override;

 private:
  const reputation::TierGate& rep_;
};

struct CreateTaskParams {
  std::string Publisher{}, Title{}, Description{}, Tier{}, Mode{}, Tags{};
  int64_t Reward = 0;
  bool RequireDeposit = false;
  std::map<std::string, int64_t> Timeouts{};
  // "org:…" or "private:…", stored with the task in its creating transaction; empty: global.
  std::string Scope{};
};

class TaskStore {
 public:
  // Adds the index the board listing reads newest first by (idempotent).
  explicit TaskStore(store::Store& st, TierGate* gate = nullptr);
  // The store this task store works in, for the package's other tables (receipts, slots).
  store::Store& Backing() const { return st_; }

  Task CreateTask(const CreateTaskParams& p);
  Task GetTask(std::string_view id) const;  // ErrTaskNotFound
  std::optional<Task> FindTask(std::string_view id) const;
  // A task's state and Lamport clock alone, or nullopt when it is not held here.
  std::optional<std::pair<std::string, int64_t>> FindTaskMark(std::string_view id) const;
  std::string ResolveTaskID(std::string_view id_or_prefix) const;
  // The ids of at most limit tasks that start with prefix, in id order.
  std::vector<std::string> TaskIDsWithPrefix(std::string_view prefix, int64_t limit) const;
  std::vector<Task> ListTasks(std::string_view state, int64_t limit) const;
  // One page of the board: the tasks in state (every state when empty), newest first, from
  // position offset on (counted from 0), at most limit of them, and how many tasks the state
  // matches in all. Reads only the rows of the page, walking the creation-time index up to it;
  // an offset at or past the end gives an empty page. Both parts are read under one lock, so
  // they agree.
  struct Page {
    std::vector<Task> Tasks;
    int64_t Total = 0;
  };
  Page ListTasksPage(std::string_view state, int64_t limit, int64_t offset) const;
  // The tasks of a publisher stored here that are not in a final state.
  int64_t CountOpenTasks(std::string_view publisher) const;
  void SetTaskScope(std::string_view id, std::string_view scope);
  void SetTaskRunID(std::string_view id, std::string_view run_id);
  void SetTaskRunEvidence(std::string_view id, std::string_view evidence);
  void SetTaskRelatedPlasma(std::string_view id, const std::vector<std::string>& cids);
  // The same inside the caller's transaction (the creating one).
  static void SetTaskRelatedPlasmaTx(store::sql::Tx& tx, std::string_view id,
                                     const std::vector<std::string>& cids);

  // Stores the task's bundle and records its hash in the task's events. Past "claimed" the
  // deliverable is fixed: only a first bundle, or the one already held, is taken
  // (ErrDeliverableFixed otherwise); reopening the task frees it for a new claim.
  void SetTaskBundle(std::string_view id, std::string_view data, std::string_view hash);
  // nullopt when the task has no bundle.
  std::optional<std::pair<std::string, std::string>> GetTaskBundle(std::string_view id) const;

  Task ClaimTask(std::string_view id, std::string_view claimant, bool collaborative = false);
  // The lease a claim made here starts with (kClaimLeaseSeconds unless set); set before use.
  void SetClaimLease(int64_t seconds) { claim_lease_ = seconds > 0 ? seconds : kClaimLeaseSeconds; }
  // The proof of a claim's deposit lock this node sends with the claim's messages
  // (deposit_lock.h); nullopt when none is kept for that claim.
  void SaveDepositLock(std::string_view task_id, std::string_view claim_lock,
                       std::string_view proof);
  std::optional<credits::EventNode> DepositLock(std::string_view task_id,
                                                std::string_view claim_lock) const;
  // The publisher's own view of the lease of a claim made on another node, from the claimant's
  // messages: fresh (the message that made the claim here) takes the claim's lock and lease;
  // later news of the same claim (same claimant and lock) only moves the lease on, never back,
  // so that a late copy of an older message cannot cut a live claim short. The lease is never
  // set past now plus the task's work time-out. False when the task here is not claimed by
  // claimant (or, for news, under another lock).
  bool FollowClaimLease(std::string_view id, std::string_view claimant, std::string_view claim_lock,
                        int64_t expires, bool fresh, int64_t now);
  // A node that is neither publisher nor claimant records the lock of a claim its copy took
  // from the claimant's news, once, so that the claim, once ended here by the publisher's word,
  // stays ended (ClaimLockFollowed). False when the copy is not claimed by claimant or the lock
  // is already on record.
  bool NoteClaimLock(std::string_view id, std::string_view claimant, std::string_view claim_lock);
  // Whether this node's copy of the task followed the claim of claim_lock (FollowClaimLease,
  // NoteClaimLock), whether or not that claim still holds. Throws on a store failure.
  bool ClaimLockFollowed(std::string_view id, std::string_view claim_lock) const;
  // Why this node's claim gate refuses claimant a claim on t (its tier by this node's view of
  // the account), or nullopt; the gate ClaimTask applies, for a claim made on another node.
  std::optional<std::string> ClaimGateFault(const Task& t, std::string_view claimant);
  // False when no running run carries the lock. ttl_seconds is capped at the task's work
  // time-out.
  bool HeartbeatClaim(std::string_view claim_lock, int64_t ttl_seconds);
  Task SubmitTaskWithRun(std::string_view id, std::string_view claimant, int64_t run_id,
                         std::string_view result);
  Task RejectTask(std::string_view id, std::string_view publisher, std::string_view reason);
  Task CancelTask(std::string_view id, std::string_view publisher);
  Task AcceptTask(std::string_view id, std::string_view caller);
  // The claimant disputes a rejected task within its dispute window, locking the dispute fee.
  Task DisputeTask(std::string_view id, std::string_view caller);
  // Settles a disputed task by a verdict ("claimant", "publisher" or "split" with the
  // claimant's ratio of reward and deposit); see ArbitrateTaskTx.
  Task ArbitrateTask(std::string_view id, std::string_view verdict, double ratio);

  // Credits this node's own account (self) for a task accepted elsewhere, once: its split share,
  // or the reward when it is the claimant, and its deposit. The amounts are those of this node's
  // own copy of the task as it was claimed here, never those of a message.
  void SettleParticipantOnAccept(std::string_view id, std::string_view self);

  // A copy received from a peer: inserted when unknown (a known id changes nothing); true when
  // it was inserted.
  bool ImportTask(const Task& t);
  // The same, keeping signed_message (the message that brought the copy, as SaveSignedMessage
  // keeps it, also when the id was known) in the same transaction: one commit for both.
  bool ImportTask(const Task& t, std::string_view signed_message);
  // Execution manifests received with a task, in pithcase_manifests. A manifest's id names one
  // manifest for good: a stored one is never replaced. ManifestConflicts says whether the id is
  // stored with other content (so that a message carrying it can be refused before anything
  // applies); SaveManifestIfNew stores it when the id is new and answers its node count, or
  // nullopt when the text is no manifest of that id (nodes, edges and layers arrays) or the id
  // was known. Database failures throw.
  bool ManifestConflicts(std::string_view id, std::string_view manifest_json) const;
  std::optional<size_t> SaveManifestIfNew(std::string_view id, std::string_view manifest_json);
  // Merges a peer's copy by its clock; false when the local row was kept. ErrTaskNotFound when
  // the task is not held here.
  bool SyncTaskFromGossip(const Task& t);

  // A bid of bidder on an open task: refused on another state, by the publisher, or below the
  // tier minimum; an amount above the reward is stored as the reward. A second bid of the same
  // bidder replaces the amount, message and time of the first and keeps its row id.
  TaskBid PlaceBid(std::string_view task_id, std::string_view bidder, int64_t amount,
                   std::string_view message);
  // A bid received from a peer, under the same checks as PlaceBid (its id and time kept).
  void ImportBid(const TaskBid& b);
  // Cheapest first, then oldest.
  std::vector<TaskBid> ListBids(std::string_view task_id) const;

  // The summaries of the limit most recently created tasks, newest first.
  std::vector<TaskSyncEntry> ListTaskSyncEntries(int64_t limit) const;
  // The newest signed task message this node sent or applied for a task, which board sync
  // hands on so that a copy always comes with its signer. A message with a lower clock than
  // the stored one is not kept.
  void SaveSignedMessage(std::string_view task_id, int64_t clock, std::string_view data);
  // The same, with the rows with adds (the outbox rows of the message's recipients) in the same
  // transaction: one commit, so one disk flush, for the message and its deliveries. A throw of
  // with rolls back the whole.
  void SaveSignedMessage(std::string_view task_id, int64_t clock, std::string_view data,
                         const std::function<void(store::sql::Tx&)>& with);
  // The same write inside the caller's transaction (a move that keeps its own message), whose
  // store lock the caller holds.
  static void SaveSignedMessageTx(store::sql::Tx& tx, std::string_view task_id, int64_t clock,
                                  std::string_view data);
  std::optional<std::string> SignedMessage(std::string_view task_id) const;

  std::vector<TaskRun> ListRuns(std::string_view task_id) const;
  std::vector<TaskEvent> ListEvents(std::string_view task_id, int64_t limit) const;

  // Shares must be non-negative and the task's total at most 10000 basis points.
  void AddPayoutSplit(const PayoutSplit& p);
  std::vector<PayoutSplit> GetPayoutSplits(std::string_view task_id) const;

  // Abandonment, reopening and expiry. Each returns the record as read with the changed fields
  // set. The claimant's deposit and the publisher's escrow move only on the node that holds
  // them; a reopening and a rejection time-out give the deposit back, and an abandonment that
  // ends the task gives the whole escrow back.
  struct Abandonment {
    Task task;
    int64_t run_id = 0;  // the run the abandonment closed, 0 when none
  };
  Abandonment abandonTaskLocked(std::string_view id, std::string_view caller);
  Task AbandonTask(std::string_view id, std::string_view caller);
  Task ReopenTask(std::string_view id, std::string_view caller);
  Task RejectionTimeout(std::string_view id);
  Task ExpireTask(std::string_view id);
  Task ExpireTaskForce(std::string_view id);
  Task AutoAcceptTask(std::string_view id);

  // Releases every claim whose lease ended before now (Unix seconds): the deposit goes back,
  // the task returns to the market (or expires when its claims are used up). Returns the ids
  // released; a claim renewed or moved meanwhile is skipped.
  std::vector<std::string> ReleaseStaleClaims(int64_t now);
  // The same for the claims of tasks self is a party to (publisher or claimant): a copy of
  // another node's claim on a third node's task is that publisher's to release. Returns each
  // released task with the claimant it had.
  struct ReleasedClaim {
    std::string ID, Claimant;
  };
  std::vector<ReleasedClaim> ReleaseStaleClaimsOf(int64_t now, std::string_view self);
  void reapOneStaleClaim(std::string_view id, std::string_view claimant, int64_t deposit,
                         int64_t now, std::string_view next);
  void EndRun(int64_t run_id, std::string_view status, std::string_view summary,
              std::string_view error, std::string_view metadata);
  void AppendTaskEvent(std::string_view task_id, int64_t run_id, std::string_view kind,
                       std::string_view actor, std::string_view payload);

  // A peer's news applied to what this node holds itself, once: self's deposit on a task the
  // publisher reopened or timed out; self's escrow on a task its claimant abandoned for good.
  // False when there was nothing held here to give back.
  bool ReturnOwnDeposit(std::string_view id, std::string_view self, std::string_view why);
  // The publisher's cancellation of a task, taken in one transaction under the exclusive lock,
  // so that a claim made here lands wholly before it (and is voided by it) or after it (and is
  // refused): a task not held is stored as the message carries it; a copy held in any state but
  // a final one becomes cancelled whatever its clock, as a cancelled task never moves again; a
  // claim of self on it is dropped, its run ended and its deposit returned once. The amounts
  // stay this node's own. The publisher's own copy changes only by its own moves.
  enum class Cancellation { kUnchanged, kCancelled, kClaimVoided };
  // The publisher's copy of a task that names another claimant (or none) while self holds a
  // claim here: self's claim is void. In one transaction: the deposit self's claim locked here
  // goes back with its event, its run ends, and the row takes the copy's state and claimant
  // whatever its clock. False (nothing changed) when self holds no claim here.
  bool YieldClaim(const Task& publishers_copy, std::string_view self, std::string_view why);
  Cancellation ApplyCancellation(const Task& cancelled, std::string_view self);
  bool ReleaseEscrowOnPeerExpiry(std::string_view id, std::string_view self);

  // Links: a directed graph of tasks that never closes a cycle. A link may name a task not
  // held here. A task is ready when it is "created" and every parent held here (at least one)
  // is "accepted".
  void LinkTasks(std::string_view parent, std::string_view child);
  void UnlinkTasks(std::string_view parent, std::string_view child);  // absent: no error
  std::vector<std::string> ParentIDs(std::string_view child) const;   // oldest link first
  std::vector<std::string> ChildIDs(std::string_view parent) const;
  std::string GetCreatedBy(std::string_view id) const;  // ErrTaskNotFound
  std::vector<std::string> RecomputeReady() const;
  // CreateTask, then the parent's scope and a link from the parent (when parent is not empty).
  Task CreateTaskWithParent(const CreateTaskParams& p, std::string_view parent);

  // Reclaim takes a claimed task back to "created" and refunds the deposit held here in full;
  // the returned record keeps the clock and attempt count it had before.
  struct Reclaimed {
    Task task;
    int64_t run_id = 0;
    int64_t refunded = 0;  // the deposit given back here, 0 when none was held
  };
  Reclaimed reclaimLocked(std::string_view id, std::string_view actor, std::string_view reason,
                          std::string_view target);
  // Only the publisher reclaims (ErrOnlyPublisher for anyone else).
  Reclaimed ReclaimClaim(std::string_view id, std::string_view actor, std::string_view reason);
  Task Reclaim(std::string_view id, std::string_view actor, std::string_view reason);
  // Puts a suggested next claimant first in the task's backup agents; the task as stored after.
  Task Reassign(std::string_view id, std::string_view actor, std::string_view to,
                bool reclaim_first);

  // Agent sessions and remembered permissions; nullopt when nothing is stored.
  void SaveAgentSession(std::string_view task_id, std::string_view agent_did,
                        std::string_view state_json);
  std::optional<std::string> LoadAgentSession(std::string_view task_id,
                                              std::string_view agent_did) const;
  // Only "allow_always" and "reject_always" are durable; anything else is refused.
  void RecordPermission(std::string_view peer_did, std::string_view action,
                        std::string_view outcome);
  std::optional<std::string> LookupPermission(std::string_view peer_did,
                                              std::string_view action) const;

 private:
  Task acceptTask(std::string_view id, std::string_view caller, bool review_timed_out);
  Task expireTask(std::string_view id, bool forced);
  static std::string tierOf(const credits::PeerState& p, const std::optional<std::string>& gated);

  store::Store& st_;
  TierGate* gate_;
  int64_t claim_lease_ = kClaimLeaseSeconds;
};

// Task moves for callers that hold the store's exclusive lock and run their own transaction
// (the dispute store settles a dispute and its task in one transaction).
//
// The task as stored, read inside tx; ErrTaskNotFound when absent.
Task GetTaskTx(store::sql::Tx& tx, std::string_view id);
// Settles a disputed task: escrow, reward, deposit and the task's dispute fee, with the 5%
// protocol fee, a slashed deposit and a slashed dispute fee paid to the treasury, so that no
// credit leaves the accounts unrecorded. Throws ErrInvalidStateTransition unless "disputed",
// ErrUnknownVerdict for another verdict; every failure leaves tx to be rolled back.
Task ArbitrateTaskTx(store::sql::Tx& tx, std::string_view id, std::string_view verdict,
                     double ratio, const std::string& now);
// While one is alive on a thread, the moves below change only the accounts of its own DID and
// the treasury's side of what that DID pays: a node keeps the books of its own account, and a
// replica of another node's dispute must not move credits that node holds. Nested scopes are
// not supported; an empty DID moves every account.
class OwnAccountsScope {
 public:
  explicit OwnAccountsScope(std::string did);
  ~OwnAccountsScope();
  OwnAccountsScope(const OwnAccountsScope&) = delete;
  OwnAccountsScope& operator=(const OwnAccountsScope&) = delete;

 private:
  std::string prev_;
};
// Whether the moves on this thread change did's account.
bool MovesAccount(std::string_view did);
// One account change by the deltas (the table refuses a negative balance or locked amount),
// setting last_activity_ts when activity is given; the account after it.
credits::PeerState MoveAccountTx(store::sql::Tx& tx, std::string_view context,
                                 const credits::PeerState& p, int64_t shell, int64_t locked,
                                 int64_t earned, const std::string* activity);
// The credit event of a move, written only for an amount above 0.
void RecordMoveTx(store::sql::Tx& tx, std::string_view type, const credits::PeerState& before,
                  const credits::PeerState& after, std::string_view counterparty, int64_t amount,
                  std::string reason, std::string_view ref, const std::string& now);
// Credits the treasury (created on first use) with an amount already taken from `from`, with
// the payer's event of payer_type and the treasury's "earn.protocol_fee".
void PayTreasuryTx(store::sql::Tx& tx, std::string_view from, int64_t amount,
                   std::string_view payer_type, std::string payer_reason,
                   std::string treasury_reason, std::string_view ref, const std::string& now);
// Returns the escrow of each task rejected before cutoff that no dispute names, and the
// claimant's deposit, and moves the task to "re-opened"; the ids of the tasks moved.
std::vector<std::string> ReopenUndisputedRejectionsTx(store::sql::Tx& tx, const std::string& cutoff,
                                                      const std::string& now);

}  // namespace velk::tasks
