// Package kanban: boards whose cards are rows of the shared task table. A board is a named,
// owned set of columns; a card travels draft → backlog → ready → in_progress → in_review → done
// (or blocked) by one fixed transition table, each column standing for one task state; it
// carries a task spec (spec.h), and every change the kanban makes to it leaves one row in
// task_events, which one in-process hook sees after the change committed. Workers report
// checkpoints on a card; agents comment on it and mention one another, the mentions queued in an
// outbox that a worker drains.
//
// Rows the marketplace made (a task published, claimed, settled through the task routes) are
// cards of the default board too. They carry no spec (spec_json is "{}", which every card the
// kanban creates has filled), and that is how they are told apart: such a row changes state only
// through the marketplace, which holds its escrow, and its column follows its state
// (FollowTaskState).
//
// The Manager runs its SQL on the store's database handle without the store's lock; SQLite's own
// locking (BEGIN IMMEDIATE, the busy time-out) orders the writers. It is safe for concurrent use.
// Failures throw velk::Error; the sentinels below are compared with velk::Is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/kanban/audit.h"
#include "internal/kanban/spec.h"

namespace velk::store::sql {
class DB;
class Tx;
}  // namespace velk::store::sql

namespace velk::kanban {

struct cardGossipMsg;
enum class RemoteApplied;

inline const Sentinel ErrNotFound{"kanban: not found"};
inline const Sentinel ErrAlreadyExists{"kanban: already exists"};
inline const Sentinel ErrWIPLimitReached{"kanban: WIP limit reached"};
inline const Sentinel ErrPermissionDenied{"kanban: permission denied"};
inline const Sentinel ErrPeerQuarantined{"kanban: peer is quarantined on this board"};
inline const Sentinel ErrCardDone{"kanban: card is done"};
inline const Sentinel ErrMoveConflict{
    "kanban: column move conflict \u2014 card changed between read and write"};

inline constexpr std::string_view kDefaultBoardID = "board_default";
// The column set of a board created without one (and of the default board): 585 bytes.
extern const std::string_view kDefaultColumnsJSON;

// The fixed column transition table: the targets of each source column, in order. Nullptr for
// a column not in the table.
const std::vector<std::string>* AllowedTargets(std::string_view from);
// Moves only the mover "system" may make (backlog → ready).
bool SystemOnlyMove(std::string_view from, std::string_view to);
// The task state of a column ("" for a column not in the table).
std::string_view StateForColumn(std::string_view column);
// The column a task state puts a marketplace row in ("" for states that leave it where it is).
std::string_view ColumnForState(std::string_view state);

struct Board {
  std::string ID, Name, Scope, Description, ColumnsJSON, LaneKind, WIPDefaultJSON, OwnerDID,
      InterventionsJSON;
  int64_t CreatedAt = 0;   // Unix seconds
  int64_t ArchivedAt = 0;  // 0 while active
};
void to_json(nlohmann::json& j, const Board& b);

struct CreateBoardReq {
  std::string ID, Name, Scope, Description, ColumnsJSON, OwnerDID;
};

struct ListBoardsFilter {
  std::string Scope;  // empty: any scope
  bool IncludeArchived = false;
};

struct Card {
  std::string ID, Title, Description, Publisher, Claimant, BoardID, ColumnKey, State, BundleCID,
      TemplateCID, ParentTaskID;
  std::optional<TaskSpec> Spec;
  std::string AcceptanceMode, ReviewerDID;
  int64_t DepsCountRemaining = 0;
  std::string HandoffTarget, RunPauseReason;
  int64_t FailureCount = 0;
  std::string CreatedAt;  // "2025-03-07T09:05:02Z"
};
void to_json(nlohmann::json& j, const Card& c);

struct CreateCardReq {
  std::string BoardID, Publisher, Title, Description;
  std::optional<TaskSpec> Spec;
  std::optional<nlohmann::json> Bundle;  // a bundle manifest, used only without a spec
  std::string BundleCID, ParentTaskID;
  std::vector<std::string> DependsOn;
  int64_t Reward = 0;
  std::string DecompositionKey;
};

struct ListCardsFilter {
  std::string BoardID, ColumnKey, Claimant;
  int Limit = 0;  // 0 or less: no limit
};

// One stored event as the hook sees it. CreatedAt is always 0 there; Actor is the caller's, even
// when empty (the row says "system").
struct TaskEventRow {
  int64_t ID = 0;
  std::string TaskID, Kind, Actor;
  nlohmann::json Payload;  // an object, or null for none
  int64_t CreatedAt = 0;
};
using EventHook = std::function<void(const TaskEventRow&)>;

// The events appended inside one transaction, in order, delivered by Manager::commitTx.
class txEventCollector {
 public:
  int64_t append(store::sql::Tx& tx, std::string_view task_id, std::string_view kind,
                 std::string_view actor, const nlohmann::json& payload, int64_t now);
  const std::vector<TaskEventRow>& rows() const { return rows_; }

 private:
  std::vector<TaskEventRow> rows_;
};

struct CheckpointReq {
  std::string TaskID, Claimant, Summary, BodyCID;
  nlohmann::json Metadata = nlohmann::json::object();
};

struct CheckpointResult {
  int64_t Seq = 0;
  std::string CID;
};

struct AddCommentReq {
  std::string TaskID, Author, Body;
};

struct CommentRow {
  int64_t ID = 0;
  std::string TaskID, Author, Body;
  int64_t CreatedAt = 0;
};
void to_json(nlohmann::json& j, const CommentRow& c);

struct MentionOutboxRow {
  int64_t ID = 0;
  std::string TaskID;
  int64_t CommentID = 0;
  std::string MentionerDID, MentionedDID;
  int64_t Attempts = 0, NextTryAt = 0, DeliveredAt = 0, AbandonedAt = 0;
  std::string LastError;
};

// A move of a card between columns, asked for by the kanban's own steps (dependency
// promotions, iteration exhaustion, interventions).
struct MoveColumnReq {
  std::string TaskID, ToColumn, Mover, Reason;
};

// A submission of a card for review by its claimant.
struct SubmitCardReq {
  std::string TaskID, Claimant, Result;
  std::vector<std::string> ClaimedSpawned;
  nlohmann::json Metadata = nlohmann::json::object();
};

// A reviewer's verdict on a submitted card: "accept" or "reject", compared exactly.
struct ReviewCardReq {
  std::string TaskID, Reviewer, Verdict, Rationale;
};

// A peer's subscription to a board. Roles decide nothing but spawning ("orchestrator"); the
// limit is advisory (CheckWIP), 0 or less meaning none.
struct BoardSub {
  std::string BoardID, PeerDID, RolesJSON, SkillsJSON;
  int64_t MaxInProgress = 0;
  bool AutoClaim = false;
  int64_t QuarantinedUntil = 0;  // Unix milliseconds
  std::string InterventionOptoutJSON;
  int64_t CreatedAt = 0;  // Unix milliseconds
  // Throws "BoardSub.Roles decode: ..." for undecodable text; empty text has no roles.
  std::vector<std::string> Roles() const;
  bool HasRole(std::string_view role) const;  // false when the roles do not decode
  bool IsQuarantined(int64_t now_ms) const { return now_ms < QuarantinedUntil; }
};
void to_json(nlohmann::json& j, const BoardSub& s);

struct SubscribeReq {
  std::string BoardID, PeerDID;
  std::vector<std::string> Roles, Skills;
  int64_t MaxInProgress = 0;  // 0: the default of 3
  bool AutoClaim = false;
};

struct CheckWIPResult {
  std::string BoardID, PeerDID;
  int64_t InProgressNow = 0, Max = 0;
  bool Over = false;
};
void to_json(nlohmann::json& j, const CheckWIPResult& r);

// The valid subscription roles, in order.
const std::vector<std::string>& SubscriptionRoles();

// One child of a spawn batch; depends_on names other items of the batch by label.
struct SpawnBatchItem {
  std::string Label, Title, Description;
  std::optional<TaskSpec> Spec;
  std::vector<std::string> DependsOn;
  std::string AssigneeHint;  // accepted and not used
  int64_t Reward = 0;
};
struct SpawnBatchReq {
  std::string ParentID, Publisher, CallerDID;  // no caller: no permission test
  std::vector<SpawnBatchItem> Items;
};
struct SpawnBatchResult {
  std::map<std::string, std::string> IDsByLabel;
  std::vector<std::string> Order;
};
void to_json(nlohmann::json& j, const SpawnBatchResult& r);
// The creation order: Kahn's algorithm, the smallest ready label first (byte order). A label
// listed twice in one item's depends_on counts once. Throws the cycle error.
std::vector<std::string> topoSortLabels(const std::vector<SpawnBatchItem>& items);

// The valid pause reasons, in order.
const std::vector<std::string>& PauseReasons();

// The pure check of one move: throws the refusal's text, returns when the move is allowed.
// "system" is exempt from the system-only and the dependency rules.
void validateTransition(std::string_view from, std::string_view to, std::string_view mover,
                        int64_t deps_remaining);

// Who may act on a card, a pure check: throws ErrPermissionDenied. "system" may do anything;
// any DID may claim a ready card for itself; a move out of in_review needs the card's reviewer
// (its publisher when it names none) and never its claimant; every other move needs the
// publisher or the claimant.
struct CardRoles {
  std::string Publisher, Claimant, Reviewer;
};
void checkMover(const CardRoles& roles, std::string_view from, std::string_view to,
                std::string_view mover);

// The result text as the submission event shows it: its first 500 bytes, cut on a character
// boundary, and "…" when it was longer.
std::string SubmissionExcerpt(std::string_view result);

// The required-artifact gate of a submission: nothing when the card's spec names no artifact or
// every one is a regular file of at least its min_bytes holding each of its must_contain texts
// in its first 262,144 bytes; else throws "required artifact \"path\" failed: reason". Specs
// that cannot be read pass. Never blocks on a FIFO or a device: only regular files are opened.
void checkRequiredArtifacts(store::sql::DB& db, std::string_view task_id);
// The reason one artifact fails, empty when it passes.
std::string verifyArtifact(const RequiredArtifact& a);

// A stand-in for the card operations that the kanban's own steps call (moves, resumes,
// submissions, run heartbeats), for tests that record those calls: while one is installed
// (Manager::SetCardFlow) the Manager hands each call to it instead of doing the work.
// Implementations are safe for concurrent use; failures throw velk::Error.
class CardFlow {
 public:
  virtual ~CardFlow() = default;
  virtual void MoveColumn(const MoveColumnReq& req) {}
  virtual void ResumeCard(std::string_view task_id, std::string_view by_did) {}
  virtual void SubmitCard(const SubmitCardReq& req) {}
  virtual void HeartbeatRun(int64_t run_id) {}
};

// Stops the agent runtimes of runs whose rows were just set "aborted" (an intervention, a
// hand-off); installed by whoever runs them. Must not block for long and must not throw.
using RunAborter = std::function<void(
    const std::string& task_id, const std::vector<int64_t>& run_ids, const std::string& reason)>;

// Moves cards on when a card is accepted: dependants whose last dependency it was go from the
// backlog to "ready", and a parent paused for its spawned children resumes once they are all
// done. Holds only its Manager; works statement by statement, so a failure leaves the work
// before it in place.
class Manager;
class DependencyReconciler {
 public:
  explicit DependencyReconciler(Manager& m) : m_(m) {}
  // The dependants promoted to "ready", in order. A failure while walking the dependants stops
  // there and throws; the parent check's failure is thrown after the promotions it follows.
  std::vector<std::string> OnAccepted(std::string_view accepted_id);
  // Promotes every backlog card without open dependencies; a failing move is skipped. Returns
  // the number of cards moved.
  int ReconcileAll();

 private:
  void maybeUnblockParents(std::string_view accepted_id);
  Manager& m_;
};

// Secrets that are never stored in the clear: private-key blocks (from their BEGIN line to their
// END line, or to the end of the text when it has none) and access-key IDs. Replaces each with
// "[redacted]" and returns the names of the patterns that matched ("openssh-priv", "aws-key"),
// each once, in that order.
std::vector<std::string> RedactSecrets(std::string& text);
// The same over every text inside a JSON value (object members and array entries, nested).
std::vector<std::string> RedactSecretsJSON(nlohmann::json& value);

// The mentioned DIDs of a comment body, each once, in order of first appearance.
std::vector<std::string> ParseMentions(std::string_view body);
// Text cut to at most n bytes without splitting a UTF-8 character.
std::string_view CutUTF8(std::string_view text, size_t n);
// The payload text of an event: keys sorted, no blanks, <, > and & as \u003c, \u003e, \u0026.
std::string EncodePayload(const nlohmann::json& payload);

class Manager {
 public:
  // db is borrowed and must outlive the Manager.
  explicit Manager(store::sql::DB& db);

  // The clock (Unix seconds) for every time the kanban writes; tests set their own.
  void SetClock(std::function<int64_t()> now);
  int64_t Now() const;

  // Replaces the hook; an empty one switches delivery off. The hook runs on the appending
  // thread, after the commit, once per stored event; it may append events itself. What it throws
  // is logged and never reaches the appending operation.
  void SetEventHook(EventHook hook);

  // Boards. A scope naming an organisation ("org:...") is refused: this node keeps none.
  Board CreateBoard(const CreateBoardReq& req);
  Board GetBoard(std::string_view id);  // ErrNotFound
  std::vector<Board> ListBoards(const ListBoardsFilter& f);
  // Only the owner may archive (ErrPermissionDenied); archiving twice keeps the first time.
  void ArchiveBoard(std::string_view id, std::string_view caller_did);

  // The event log. Appends outside any transaction and hands the row to the hook at once.
  // A null payload is stored as "{}".
  int64_t AppendEvent(std::string_view task_id, std::string_view kind, std::string_view actor,
                      const nlohmann::json& payload = nullptr);
  // Commits tx and then hands the collected rows to the hook, in order. A failed commit
  // delivers nothing.
  void commitTx(store::sql::Tx tx, const txEventCollector& collected);

  // Cards. A repeated decomposition key on one board returns the card that holds it.
  Card CreateCard(const CreateCardReq& req);
  Card GetCard(std::string_view id);  // ErrNotFound
  std::vector<Card> ListCards(const ListCardsFilter& f);

  // Checkpoints of the claimant's running run on an in-progress card.
  CheckpointResult SubmitCheckpoint(const CheckpointReq& req);
  // The newest checkpoint payloads first, each {"payload_raw": text}; limit 0 or less: 24.
  std::vector<nlohmann::json> ListCheckpoints(std::string_view task_id, int limit);

  // Comments and the mention outbox.
  std::pair<CommentRow, int> AddComment(const AddCommentReq& req);
  std::vector<CommentRow> ListComments(std::string_view task_id, int limit);
  std::vector<MentionOutboxRow> PendingMentions(int limit);
  void MarkMentionDelivered(int64_t id);
  void MarkMentionFailed(int64_t id, std::string_view error_text);
  bool PeerKnown(std::string_view did);

  // The card operations that live with the card routes (see CardFlow); a null flow restores the
  // stand-in that does nothing. Each call below goes to the installed flow.
  // Subscriptions. Re-subscribing replaces roles, skills, limit and auto-claim and keeps the
  // first subscription time and the quarantine. Unsubscribing a peer that has none is no error.
  BoardSub Subscribe(const SubscribeReq& req);
  void Unsubscribe(std::string_view board_id, std::string_view peer_did);
  BoardSub GetSub(std::string_view board_id, std::string_view peer_did);  // ErrNotFound
  std::vector<BoardSub> ListSubs(std::string_view board_id);              // newest first
  std::vector<BoardSub> ListSubsByPeer(std::string_view peer_did);
  // The peer's cards in progress on the board against its limit; ErrNotFound without a
  // subscription. Blocked cards do not count.
  CheckWIPResult CheckWIP(std::string_view board_id, std::string_view peer_did);

  // Creates the children of a card in dependency order on its board. The batch is checked whole
  // before anything is written, and it is all or nothing: when one child cannot be made, those
  // made before it are removed again. Only the parent's publisher, a caller whose parent spec
  // allows sub-tasks, or an orchestrator of the board may (ErrPermissionDenied).
  SpawnBatchResult SpawnBatch(const SpawnBatchReq& req);

  // Tests install a flow to record the calls; without one the real operations below run.
  void SetCardFlow(std::shared_ptr<CardFlow> flow);

  // Moves the card by the transition table, keeping its task state in step, as one
  // transaction guarded by the column and state it read (ErrMoveConflict when another writer
  // changed them). A DID taking a ready card into in_progress becomes its claimant. Refusals
  // (the transition texts, ErrNotFound, ErrPermissionDenied, a marketplace task) change nothing.
  // Returns the card as re-read after the commit.
  Card MoveColumn(const MoveColumnReq& req);
  // Sets or clears the card's pause reason in one transaction; pausing twice with one reason
  // and resuming a card that is not paused change nothing. Only the publisher, the claimant or
  // "system" may.
  Card PauseCard(std::string_view task_id, std::string_view by_did, std::string_view reason);
  Card ResumeCard(std::string_view task_id, std::string_view by_did);
  // Audits the result, moves the card to in_review, writes a pending review row and
  // "card.submitted", and accepts it at once when its spec asks for automatic acceptance and
  // the audit is clean. Secrets in the result are redacted before anything is stored. When
  // audit is given it receives the audit as soon as it was made, also when this throws. Not one
  // transaction: a step that fails after the move leaves the move in place.
  Card SubmitCard(const SubmitCardReq& req, std::optional<AuditResult>* audit = nullptr);
  // Accepts the card into done or rejects it to ready with its claim cleared and its failure
  // count raised. Refuses a reviewer that is the claimant, a card not in in_review, and (403) a
  // reviewer other than the card's reviewer (its publisher when it names none).
  Card ReviewCard(const ReviewCardReq& req);
  // Refreshes the heartbeat of a running run; when task_id or claimant is given, the run must
  // also belong to that card and claimant. Throws "no rows in result set" otherwise.
  void HeartbeatRun(int64_t run_id, std::string_view task_id = {}, std::string_view claimant = {});

  // Whoever runs agent runtimes installs this, so that aborting a run in the database also
  // stops its runtime. AbortRuntimes calls it (nothing happens without one).
  void SetRunAborter(RunAborter aborter);
  void AbortRuntimes(const std::string& task_id, const std::vector<int64_t>& run_ids,
                     const std::string& reason) const;

  // A worker ran out of turns without submitting: an in-progress card goes to "blocked", its
  // failure count rises, and "card.iter_exhausted" (and past the spec's retry limit
  // "card.max_retries_exceeded") is appended. Separate statements, not one transaction.
  void MarkIterExhausted(std::string_view task_id, int64_t run_id);

  DependencyReconciler Reconciler() { return DependencyReconciler(*this); }

  // Runs a previous process of this node left running are closed ("crashed", error "daemon
  // restart orphan" unless they hold one), their cards freed when still in progress, and
  // "task.run_failed" appended for each. Only the kanban's runs (those naming an adapter, on
  // cards) of self_did. Returns the card of each closed run, in run order.
  std::vector<std::string> RecoverOrphans(std::string_view self_did);
  // Puts a card back into ready without a claimant, ending its running runs ("crashed", error
  // "released") and stopping their runtimes, and appends "task.run_failed" {"reason":
  // "admin_release"} (so the event hook announces the card). Only its publisher or claimant
  // may (ErrPermissionDenied); a done card is refused (ErrCardDone); ErrNotFound.
  Card ReleaseCard(std::string_view task_id, std::string_view by_did);

  // Card messages between nodes (remote.h). The version an outgoing message of the card
  // carries: one more than the card's last, kept in card_versions.
  int64_t NextCardVersion(std::string_view card_id);
  // Makes this node's copy agree with a card message, in one transaction: validates its fields,
  // refuses (ErrPermissionDenied) a change its sender holds no role for on the copy here and
  // any message about a marketplace task, creates an unknown board owned by the sender, adds
  // peer rows for the DIDs the card names, stores the card when the message is newer than the
  // copy, and records the message's event once (a new event row reaches the hook after the
  // commit). A refusal or failure changes nothing. The signature is the caller's to check.
  RemoteApplied ApplyRemoteCardEvent(const cardGossipMsg& m);

  // Hand-offs. The claimant offers its card to a known peer (aborting the card's running runs,
  // whose runtimes are stopped after the commit); only that peer accepts (becoming the
  // claimant) or declines. Each is one transaction; refusals change nothing.
  Card HandoffCard(std::string_view task_id, std::string_view from_did, std::string_view to_did,
                   std::string_view partial_cid, std::string_view reason);
  Card HandoffAccept(std::string_view task_id, std::string_view to_did);
  Card HandoffDecline(std::string_view task_id, std::string_view to_did,
                      std::string_view rationale);

  // The database handle, for the kanban's readers in other files (the audit, the loop).
  store::sql::DB& DB() const { return db_; }

  // True when the row was made by the marketplace (it carries no spec); ErrNotFound when no
  // row has that id. Such a row is moved only through the task routes.
  bool MarketplaceTask(std::string_view id);
  // Sets the column of a task from its current state after the marketplace moved it: a
  // marketplace row goes to the column of its state; a kanban card whose column no longer
  // stands for its state goes there too. A missing row or a state without a column changes
  // nothing. Returns whether the column changed. moved_to: the state the move left the task in,
  // when known (a hint: the row's own state decides).
  bool FollowTaskState(std::string_view id, std::string_view moved_to = {});

 private:
  void abandonMention(int64_t id, std::string_view error_text);
  Card acceptInternal(std::string_view task_id, std::string_view acceptor,
                      std::string_view rationale);
  Card pauseOrResume(std::string_view op, std::string_view task_id, std::string_view by_did,
                     std::string_view reason);
  std::shared_ptr<CardFlow> flow() const;
  void deliver(const TaskEventRow& row) const;
  std::optional<Card> findByDecompositionKey(std::string_view board_id, std::string_view key);
  Card createCardTx(const CreateCardReq& req, const TaskSpec& spec, const std::string& title);

  void ensureCardTables();

  store::sql::DB& db_;
  std::once_flag card_tables_once_;
  mutable std::mutex mu_;  // guards hook_, now_, flow_ and aborter_
  std::shared_ptr<const EventHook> hook_;
  std::shared_ptr<CardFlow> flow_;
  std::shared_ptr<const RunAborter> aborter_;
  std::function<int64_t()> now_;
};

// Settles queued mentions: one whose DID is a known peer is delivered, the others are tried
// again with growing pauses and abandoned at the 24th failure (the Manager's outbox rules). It
// sends nothing itself. RunOnce is called by the kanban feature's periodic task; one worker per
// daemon, not safe to run twice at once.
class MentionWorker {
 public:
  MentionWorker(Manager& m, int batch_size) : m_(m), batch_(batch_size > 0 ? batch_size : 50) {}
  // One pass over the due rows, at most one batch, earliest first; returns the rows handled.
  // Throws when the due rows cannot be read.
  int RunOnce();

 private:
  void processOne(const MentionOutboxRow& row);
  Manager& m_;
  int batch_;
};

}  // namespace velk::kanban
