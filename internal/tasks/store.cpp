// The task store: creation with escrow, reads, and the moves of a task with their credit events,
// runs and task events, each one transaction under the store's exclusive lock.
#include <sodium.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"
#include "internal/tasks/create_with.h"
#include "internal/tasks/step.h"
#include "internal/tasks/store_tx.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
// Shared with the other move files of the package through store_tx.h.
namespace detail {

using credits::CreditEvent;
using credits::PeerState;
using store::sql::Row;
using store::sql::Tx;

constexpr std::string_view kTaskColumns =
    "id, title, description, publisher, claimant, reward, tier, mode, state, result, "
    "escrow_amount, deposit_amount, require_deposit, tags, manifest_id, manifest_json, run_id, "
    "run_evidence, semantic_id, related_plasma, execution_mode, bound_blackboard_id, "
    "collab_started_at, scope, created_at, claimed_at, submitted_at, rejected_at, settled_at, "
    "state_entered_at, timeout_claim, timeout_work, timeout_review, timeout_dispute, "
    "lamport_clock, claim_lock, claim_expires, current_run_id, attempt_count, max_attempts, "
    "backup_agents";

Task taskOf(const Row& r) {
  Task t{.ID = r.Text(0),
         .Title = r.Text(1),
         .Description = r.Text(2),
         .Publisher = r.Text(3),
         .Claimant = r.Text(4),
         .Reward = r.Int(5),
         .Tier = r.Text(6),
         .Mode = r.Text(7),
         .State = r.Text(8),
         .Result = r.Text(9),
         .EscrowAmount = r.Int(10),
         .DepositAmount = r.Int(11),
         .RequireDeposit = r.Int(12) != 0,
         .Tags = r.Text(13),
         .ManifestID = r.Text(14),
         .ManifestJSON = r.Text(15),
         .RunID = r.Text(16),
         .RunEvidence = r.Text(17),
         .SemanticID = r.Text(18)};
  // Most tasks have none: the empty list needs no parse.
  const std::string plasma_text = r.IsNull(19) ? std::string() : r.Text(19);
  auto plasma = plasma_text.empty() || plasma_text == "[]"
                    ? nlohmann::json()
                    : nlohmann::json::parse(plasma_text, nullptr, false);
  if (plasma.is_array()) {
    for (const auto& v : plasma) {
      if (v.is_string()) t.RelatedPlasma.push_back(v.get<std::string>());
    }
  }
  t.ExecutionMode = r.IsNull(20) ? "solo" : r.Text(20);
  t.BoundBlackboardID = r.Text(21);
  t.CollabStartedAt = r.Text(22);
  t.Scope = r.Text(23);
  t.CreatedAt = r.Text(24);
  t.ClaimedAt = r.Text(25);
  t.SubmittedAt = r.Text(26);
  t.RejectedAt = r.Text(27);
  t.SettledAt = r.Text(28);
  t.StateEnteredAt = r.Text(29);
  t.TimeoutClaim = r.Int(30);
  t.TimeoutWork = r.Int(31);
  t.TimeoutReview = r.Int(32);
  t.TimeoutDispute = r.Int(33);
  t.LamportClock = r.Int(34);
  t.ClaimLock = r.Text(35);
  t.ClaimExpires = r.Int(36);
  t.CurrentRunID = r.Int(37);
  t.AttemptCount = r.Int(38);
  t.MaxAttempts = r.IsNull(39) ? 3 : r.Int(39);
  t.BackupAgents = r.Text(40);
  return t;
}

template <typename Q>
std::optional<Task> readTask(Q& q, std::string_view id) {
  auto row = q.QueryRow(fmt::format("SELECT {} FROM tasks WHERE id = ?", kTaskColumns), id);
  if (!row) return std::nullopt;
  return taskOf(*row);
}

std::optional<Task> findTaskTx(Tx& tx, std::string_view id) {
  return step("find task tx", [&] { return readTask(tx, id); });
}

Task getTaskTx(Tx& tx, std::string_view id) {
  std::optional<Task> t;
  try {
    t = readTask(tx, id);
  } catch (const std::exception& e) {
    throw Error::Wrap("get task tx", e);
  }
  if (!t) throw Error(ErrTaskNotFound);
  return *t;
}

void setTimeouts(Task& t, const std::map<std::string, int64_t>& given) {
  auto timeout = [&](const char* key) {
    auto it = given.find(key);
    return ClampTimeout(key, it == given.end() ? std::nullopt : std::optional<int64_t>(it->second));
  };
  t.TimeoutClaim = timeout("claim");
  t.TimeoutWork = timeout("work");
  t.TimeoutReview = timeout("review");
  t.TimeoutDispute = timeout("dispute");
}

Tx begin(store::Store& st) {
  return step("begin", [&] { return st.DB().Begin(); });
}
void commit(Tx& tx) {
  step("commit", [&] { tx.Commit(); });
}

Move openMove(store::Store& st, std::string_view id, std::string_view state,
              std::string_view caller, Party party) {
  Tx tx = begin(st);
  Task t = getTaskTx(tx, id);
  if (t.State != state) throw Error(ErrInvalidStateTransition);
  if (party == Party::kPublisher && caller != t.Publisher) throw Error(ErrOnlyPublisher);
  if (party == Party::kClaimant && caller != t.Claimant) throw Error(ErrOnlyClaimant);
  return Move{std::move(tx), std::move(t)};
}

// Moves the task row to a state at now, setting one time column with it.
void enterState(Tx& tx, std::string_view context, std::string_view id, std::string_view state,
                std::string_view time_column, const std::string& now) {
  step(context, [&] {
    tx.Exec(fmt::format("UPDATE tasks SET state = ?, {} = ?, state_entered_at = ?, lamport_clock "
                        "= COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
                        time_column),
            state, now, now, id);
  });
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The token of one claim; its random part comes from the system's secure source, whose failure
// fails the claim rather than weakening the token.
std::string newClaimLock(std::string_view claimant) {
  if (sodium_init() < 0) throw Error("claim lock: random source unavailable");
  unsigned char b[8];
  randombytes_buf(b, sizeof b);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return fmt::format("{}:{}:{}", claimant, unixNanos(), hex);
}

CreditEvent creditEvent(std::string_view type, const PeerState& before, const PeerState& after,
                        std::string_view counterparty, int64_t amount, std::string reason,
                        std::string_view ref, const std::string& now) {
  return CreditEvent{.ID = credits::NewUUID(),
                     .Type = std::string(type),
                     .Peer = before.DID,
                     .Counterparty = std::string(counterparty),
                     .Amount = amount,
                     .Reason = std::move(reason),
                     .RefID = std::string(ref),
                     .Timestamp = now,
                     .ShellBefore = before.ShellBalance,
                     .ShellAfter = after.ShellBalance,
                     .LockedBefore = before.LockedShell,
                     .LockedAfter = after.LockedShell};
}

int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw Error("amount overflow");
  return out;
}

// Moves an account by the given deltas in one update; the table refuses negative amounts.
PeerState movePeer(Tx& tx, std::string_view context, const PeerState& p, int64_t shell_delta,
                   int64_t locked_delta, int64_t earned_delta, const std::string& now) {
  PeerState after = p;
  after.ShellBalance = checkedAdd(p.ShellBalance, shell_delta);
  after.LockedShell = checkedAdd(p.LockedShell, locked_delta);
  after.LifetimeEarned = checkedAdd(p.LifetimeEarned, earned_delta);
  step(context, [&] {
    auto res = tx.Exec(
        "UPDATE peers SET shell_balance = ?, locked_shell = ?, lifetime_earned = ?, "
        "last_activity_ts = ? WHERE did = ?",
        after.ShellBalance, after.LockedShell, after.LifetimeEarned, now, p.DID);
    if (res.RowsAffected != 1) throw Error(credits::ErrPeerNotFound);
  });
  return after;
}

void event(Tx& tx, std::string_view context, const CreditEvent& e) {
  step(context, [&] { credits::insertEventTx(tx, e); });
}

void taskEvent(Tx& tx, std::string_view context, std::string_view task_id, int64_t run_id,
               std::string_view kind, std::string_view payload, std::string_view actor) {
  step(context, [&] {
    tx.Exec(
        "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        task_id, run_id, kind, payload, actor, unixNow());
  });
}

void ensureTreasury(Tx& tx, const std::string& now) {
  step("ensure treasury peer", [&] {
    tx.Exec(
        "INSERT OR IGNORE INTO peers (did, shell_balance, locked_shell, lifetime_earned, "
        "lifetime_spent, last_activity_ts) VALUES (?, 0, 0, 0, 0, ?)",
        credits::kTreasuryDID, now);
  });
}

// Pays the protocol fee of a settled task to the treasury, with the publisher's and the
// treasury's events.
void payFee(Tx& tx, std::string_view task_id, std::string_view publisher, int64_t fee,
            const std::string& now) {
  if (fee <= 0) return;
  ensureTreasury(tx, now);
  PeerState t = credits::getPeerTx(tx, credits::kTreasuryDID);
  PeerState t_after = movePeer(tx, "transfer fee to treasury", t, fee, 0, fee, now);
  PeerState pub = credits::getPeerTx(tx, publisher);
  event(tx, "audit fee spend",
        creditEvent("spend.task_fee", pub, pub, credits::kTreasuryDID, fee,
                    fmt::format("5% protocol fee for task {}", task_id), task_id, now));
  event(tx, "audit fee receive",
        creditEvent("earn.protocol_fee", t, t_after, publisher, fee,
                    fmt::format("Protocol fee received for task {}", task_id), task_id, now));
}

std::optional<PeerState> findPeerTx(Tx& tx, std::string_view did) {
  if (did.empty()) return std::nullopt;
  try {
    return credits::getPeerTx(tx, did);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<PayoutSplit> splitsOf(Tx& tx, std::string_view task_id, bool committed_only,
                                  std::string_view order) {
  std::vector<PayoutSplit> out;
  for (const Row& r :
       tx.Query(fmt::format("SELECT task_id, agent_did, role, share_bps, seat_id, committed, "
                            "paid_amount FROM payout_splits WHERE task_id = ? {} ORDER BY {}",
                            committed_only ? "AND committed = 1" : "", order),
                task_id)) {
    out.push_back(PayoutSplit{.TaskID = r.Text(0),
                              .AgentDID = r.Text(1),
                              .Role = r.Text(2),
                              .ShareBps = r.Int(3),
                              .SeatID = r.Text(4),
                              .Committed = r.Int(5) != 0,
                              .PaidAmount = r.Int(6)});
  }
  return out;
}

// The split shares of a reward in walking order: every split but the last takes its basis
// points, the last the remainder. The total of the shares is checked to stay within the whole,
// so the amounts never exceed the reward.
std::vector<int64_t> splitAmounts(const std::vector<PayoutSplit>& splits, int64_t reward) {
  int64_t total = 0;
  for (const auto& s : splits) {
    if (s.ShareBps < 0 || s.ShareBps > kMaxShareBps) throw Error("payout split share out of range");
    total += s.ShareBps;
  }
  if (total > kMaxShareBps) throw Error("payout splits exceed 10000 bps");
  std::vector<int64_t> out;
  int64_t paid = 0;
  for (size_t i = 0; i < splits.size(); ++i) {
    int64_t amount = reward / kMaxShareBps * splits[i].ShareBps +
                     reward % kMaxShareBps * splits[i].ShareBps / kMaxShareBps;
    if (i + 1 == splits.size()) amount = reward - paid;
    if (amount < 1) amount = 0;
    paid += amount;
    out.push_back(amount);
  }
  return out;
}

bool hasEvidence(Tx& tx, const Task& t) {
  if (t.Result.empty()) return true;
  if (tx.QueryRow("SELECT 1 FROM por_objects WHERE cid = ? AND obj_type IN ('esdp', 'evidence')",
                  t.Result)) {
    return true;
  }
  // The delivered bundle, which every submission needs, is the task's evidence too.
  return tx.QueryRow("SELECT 1 FROM task_bundles WHERE task_id = ? AND length(data) > 0", t.ID)
      .has_value();
}

}  // namespace detail
using namespace detail;

Task GetTaskTx(Tx& tx, std::string_view id) { return getTaskTx(tx, id); }

namespace {
// The board's total: the number of tasks in each state, kept by triggers on every write of the
// table, so that a page's count costs one row however many tasks there are. Installed with a
// fresh count whenever a trigger is missing: on the first open, and after a migration rebuilt
// the table (dropping a table drops its triggers), in one transaction with the count, so no
// write falls between them.
constexpr const char* kStateCountTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS task_state_count_insert AFTER INSERT ON tasks BEGIN "
    "INSERT INTO task_state_counts (state, n) VALUES (NEW.state, 1) "
    "ON CONFLICT(state) DO UPDATE SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS task_state_count_delete AFTER DELETE ON tasks BEGIN "
    "UPDATE task_state_counts SET n = n - 1 WHERE state = OLD.state; END",
    "CREATE TRIGGER IF NOT EXISTS task_state_count_update AFTER UPDATE OF state ON tasks "
    "WHEN OLD.state IS NOT NEW.state BEGIN "
    "UPDATE task_state_counts SET n = n - 1 WHERE state = OLD.state; "
    "INSERT INTO task_state_counts (state, n) VALUES (NEW.state, 1) "
    "ON CONFLICT(state) DO UPDATE SET n = n + 1; END",
};

void installStateCounts(store::Store& st) {
  auto tx = st.DB().Begin();
  auto present = tx.QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
      "('task_state_count_insert', 'task_state_count_delete', 'task_state_count_update')");
  if (present && present->Int(0) == 3) return;
  tx.Exec(
      "CREATE TABLE IF NOT EXISTS task_state_counts (state TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  tx.Exec("DELETE FROM task_state_counts");
  tx.Exec(
      "INSERT INTO task_state_counts (state, n) SELECT state, COUNT(*) FROM tasks GROUP BY state");
  for (const char* trigger : kStateCountTriggers) tx.Exec(trigger);
  tx.Commit();
}
}  // namespace

TaskStore::TaskStore(store::Store& st, TierGate* gate) : st_(st), gate_(gate) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec("CREATE INDEX IF NOT EXISTS idx_tasks_created_at ON tasks(created_at)");
  // The newest signed message of each task, handed on by board sync with the task's copy.
  st_.DB().Exec(
      "CREATE TABLE IF NOT EXISTS task_signed_messages (task_id TEXT PRIMARY KEY, lamport_clock "
      "INTEGER NOT NULL, data TEXT NOT NULL)");
  // The proof of each deposit this node locked for a claim, sent with the claim's messages.
  st_.DB().Exec(
      "CREATE TABLE IF NOT EXISTS task_deposit_locks (task_id TEXT NOT NULL, claim_lock TEXT NOT "
      "NULL, proof TEXT NOT NULL, PRIMARY KEY (task_id, claim_lock))");
  // The timers read the newest tasks of one state; without it each pass scans the table.
  st_.DB().Exec(
      "CREATE INDEX IF NOT EXISTS idx_tasks_state_created_at ON tasks(state, created_at)");
  installStateCounts(st_);
}

std::string TaskStore::tierOf(const PeerState& p, const std::optional<std::string>& gated) {
  if (gated) return *gated;
  return DefaultTierName(p.ReputationGlobal, p.PenaltyCount);
}

Task TaskStore::CreateTask(const CreateTaskParams& p) { return CreateTaskWith(*this, p, nullptr); }

Task CreateTaskWith(TaskStore& ts, const CreateTaskParams& p,
                    const std::function<void(store::sql::Tx&, const Task&)>& in_tx) {
  store::Store& st = ts.Backing();
  std::string mode(p.Mode);
  while (!mode.empty() && std::isspace(static_cast<unsigned char>(mode.back()))) mode.pop_back();
  while (!mode.empty() && std::isspace(static_cast<unsigned char>(mode.front()))) mode.erase(0, 1);
  if (mode.empty()) mode = "simple";
  std::string tags = p.Tags;
  if (p.Reward != 0) {
    int64_t min = TierMinimum(p.Tier);
    if (p.Reward < min) throw Errorf("reward {} below tier {} minimum {}", p.Reward, p.Tier, min);
  } else {
    if (mode != "help_wanted") throw Error("reward 0 is only allowed for help_wanted mode");
    tags = ensureTaskTag(tags, "help-wanted");
  }
  const int64_t escrow = EscrowFor(p.Reward);
  const std::string now = NowRFC3339();
  Task t{.ID = credits::NewUUID(),
         .Title = p.Title,
         .Description = p.Description,
         .Publisher = p.Publisher,
         .Reward = p.Reward,
         .Tier = p.Tier,
         .Mode = mode,
         .State = "created",
         .EscrowAmount = escrow,
         .RequireDeposit = p.RequireDeposit,
         .Tags = tags,
         .Scope = p.Scope,
         .CreatedAt = now,
         .StateEnteredAt = now};
  setTimeouts(t, p.Timeouts);

  std::unique_lock lock(st.Mutex());
  Tx tx = begin(st);
  PeerState pub = credits::getPeerTx(tx, p.Publisher);
  if (pub.ShellBalance < escrow) throw Error(credits::ErrInsufficientCredits);
  if (escrow > 0) {
    PeerState after = movePeer(tx, "lock escrow", pub, -escrow, escrow, 0, now);
    event(tx, "spend.task_create event",
          creditEvent("spend.task_create", pub, after, "", escrow,
                      fmt::format("Task creation escrow for task {}", t.ID), t.ID, now));
    event(tx, "lock event",
          creditEvent("lock.escrow", pub, after, "", escrow,
                      fmt::format("Task escrow lock for task {}", t.ID), t.ID, now));
  }
  step("insert task", [&] {
    tx.Exec(
        "INSERT INTO tasks (id, title, description, publisher, reward, tier, mode, state, "
        "escrow_amount, require_deposit, tags, created_at, state_entered_at, timeout_claim, "
        "timeout_work, timeout_review, timeout_dispute, created_by, scope) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'created', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        t.ID, t.Title, t.Description, t.Publisher, t.Reward, t.Tier, t.Mode, t.EscrowAmount,
        t.RequireDeposit ? 1 : 0, t.Tags, now, now, t.TimeoutClaim, t.TimeoutWork, t.TimeoutReview,
        t.TimeoutDispute, t.Publisher, t.Scope);
  });
  if (in_tx) in_tx(tx, t);
  commit(tx);
  return t;
}

std::optional<Task> TaskStore::FindTask(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  return step("get task", [&] { return readTask(st_.DB(), id); });
}

std::optional<std::pair<std::string, int64_t>> TaskStore::FindTaskMark(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  return step("get task mark", [&]() -> std::optional<std::pair<std::string, int64_t>> {
    auto row = st_.DB().QueryRow("SELECT state, lamport_clock FROM tasks WHERE id = ?", id);
    if (!row) return std::nullopt;
    return std::pair{row->Text(0), row->Int(1)};
  });
}

Task TaskStore::GetTask(std::string_view id) const {
  auto t = FindTask(id);
  if (!t) throw Error(ErrTaskNotFound);
  return *t;
}

std::string TaskStore::ResolveTaskID(std::string_view id) const {
  try {
    return st_.ResolveID("tasks", "id", id, "task");
  } catch (const Error& e) {
    if (e.message() == "task not found") throw Error(ErrTaskNotFound);
    throw;
  }
}

std::vector<std::string> TaskStore::TaskIDsWithPrefix(std::string_view prefix,
                                                      int64_t limit) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::string> out;
  // Task ids hold only hex digits and dashes, which LIKE takes literally.
  for (const Row& r : st_.DB().Query("SELECT id FROM tasks WHERE id LIKE ? ORDER BY id LIMIT ?",
                                     std::string(prefix) + "%", limit)) {
    out.push_back(r.Text(0));
  }
  return out;
}

std::vector<Task> TaskStore::ListTasks(std::string_view state, int64_t limit) const {
  if (limit <= 0) limit = 50;
  std::shared_lock lock(st_.Mutex());
  std::vector<Task> out;
  step("list tasks", [&] {
    auto rows = state.empty()
                    ? st_.DB().Query(fmt::format("SELECT {} FROM tasks ORDER BY created_at DESC, "
                                                 "rowid DESC LIMIT ?",
                                                 kTaskColumns),
                                     limit)
                    : st_.DB().Query(fmt::format("SELECT {} FROM tasks WHERE state = ? ORDER BY "
                                                 "created_at DESC, rowid DESC LIMIT ?",
                                                 kTaskColumns),
                                     state, limit);
    for (const Row& r : rows) out.push_back(taskOf(r));
  });
  return out;
}

namespace detail {
std::string boardPageQuery(bool by_state) {
  // Ties of created_at go newest row first, as ListTasks orders them. The creation-time index
  // (state first, for one state) holds that order with the rowid, so the page is read in
  // place, without a sort.
  return fmt::format("SELECT {} FROM tasks {}ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                     kTaskColumns, by_state ? "WHERE state = ? " : "");
}
}  // namespace detail

TaskStore::Page TaskStore::ListTasksPage(std::string_view state, int64_t limit,
                                         int64_t offset) const {
  std::shared_lock lock(st_.Mutex());
  Page page;
  step("list tasks", [&] {
    auto total = state.empty()
                     ? st_.DB().QueryRow("SELECT COALESCE(SUM(n), 0) FROM task_state_counts")
                     : st_.DB().QueryRow("SELECT n FROM task_state_counts WHERE state = ?", state);
    page.Total = total ? total->Int(0) : 0;
    if (limit <= 0 || offset < 0 || offset >= page.Total) return;
    const std::string query = boardPageQuery(!state.empty());
    auto rows = state.empty() ? st_.DB().Query(query, limit, offset)
                              : st_.DB().Query(query, state, limit, offset);
    for (const Row& r : rows) page.Tasks.push_back(taskOf(r));
  });
  return page;
}

int64_t TaskStore::CountOpenTasks(std::string_view publisher) const {
  std::shared_lock lock(st_.Mutex());
  return step("count open tasks", [&] {
    return st_.DB()
        .QueryRow(
            "SELECT COUNT(*) FROM tasks WHERE publisher = ? AND state NOT IN ('accepted', "
            "'released', 'slashed', 'cancelled', 'expired', 'split_settled')",
            publisher)
        ->Int(0);
  });
}

namespace {
void setColumn(store::Store& st, std::string_view context, std::string_view column,
               std::string_view id, std::string_view value) {
  std::unique_lock lock(st.Mutex());
  auto res = step(context, [&] {
    return st.DB().Exec(fmt::format("UPDATE tasks SET {} = ? WHERE id = ?", column), value, id);
  });
  if (res.RowsAffected == 0) throw Errorf("task {} not found", id);
}
}  // namespace

void TaskStore::SetTaskScope(std::string_view id, std::string_view scope) {
  setColumn(st_, "set task scope", "scope", id, scope);
}
void TaskStore::SetTaskRunID(std::string_view id, std::string_view run_id) {
  setColumn(st_, "set task run_id", "run_id", id, run_id);
}
void TaskStore::SetTaskRunEvidence(std::string_view id, std::string_view evidence) {
  setColumn(st_, "set task run_evidence", "run_evidence", id, evidence);
}

void TaskStore::SetTaskRelatedPlasma(std::string_view id, const std::vector<std::string>& cids) {
  setColumn(st_, "set task related_plasma", "related_plasma", id, nlohmann::json(cids).dump());
}

void TaskStore::SetTaskRelatedPlasmaTx(Tx& tx, std::string_view id,
                                       const std::vector<std::string>& cids) {
  step("set task related_plasma", [&] {
    tx.Exec("UPDATE tasks SET related_plasma = ? WHERE id = ?", nlohmann::json(cids).dump(), id);
  });
}

void TaskStore::SetTaskBundle(std::string_view id, std::string_view data, std::string_view hash) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto held = tx.QueryRow("SELECT hash FROM task_bundles WHERE task_id = ?", id);
  if (held && held->Text(0) == hash) return;  // the same bytes again: nothing changes
  auto task = tx.QueryRow("SELECT state, COALESCE(claimant, '') FROM tasks WHERE id = ?", id);
  const std::string state = task ? task->Text(0) : "";
  // Before a submission the claimant may replace its work; after it, a bundle already held
  // is what was submitted, accepted or disputed, and stays.
  if (held && task && state != "created" && state != "claimed") {
    throw Error(ErrDeliverableFixed,
                fmt::format("{}: task {} is {}", ErrDeliverableFixed.text, id, state));
  }
  step("store bundle", [&] {
    tx.Exec(
        "INSERT OR REPLACE INTO task_bundles (task_id, hash, data, created_at) "
        "VALUES (?, ?, ?, datetime('now'))",
        id, hash, store::sql::Blob(data));
  });
  if (task) {
    taskEvent(tx, "record bundle", id, 0, "bundle",
              nlohmann::json{{"hash", hash}, {"size", data.size()}}.dump(), task->Text(1));
  }
  commit(tx);
}

std::optional<std::pair<std::string, std::string>> TaskStore::GetTaskBundle(
    std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow("SELECT data, hash FROM task_bundles WHERE task_id = ?", id);
  if (!row) return std::nullopt;
  return std::make_pair(row->Blob(0), row->Text(1));
}

std::optional<std::string> TaskStore::ClaimGateFault(const Task& t, std::string_view claimant) {
  const std::optional<std::string> gated =
      gate_ ? gate_->TierOf(std::string(claimant)) : std::nullopt;
  std::optional<PeerState> c;
  {
    std::unique_lock lock(st_.Mutex());
    Tx tx = begin(st_);
    c = findPeerTx(tx, claimant);
  }
  if (!c) return "claimant has no account here";
  const ClaimTier tier = ClaimTierOf(tierOf(*c, gated));
  if (tier.Refused) return "graylisted peers cannot accept tasks";
  if (tier.MaxReward && t.Reward > *tier.MaxReward) {
    return fmt::format("task reward {} exceeds tier {} maximum {}", t.Reward, tier.Name,
                       *tier.MaxReward);
  }
  return std::nullopt;
}

Task TaskStore::ClaimTask(std::string_view id, std::string_view claimant, bool collaborative) {
  // The gate reads the store itself, so it is asked before the move takes the store's lock.
  const std::optional<std::string> gated =
      gate_ ? gate_->TierOf(std::string(claimant)) : std::nullopt;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  Task t = getTaskTx(tx, id);
  if (t.State != "created") throw Error(ErrInvalidStateTransition);
  if (claimant == t.Publisher) throw Error(ErrPublisherCannotClaimOwn);
  // A split task is taken slot by slot, never whole.
  if (t.Mode == "split") throw Errorf("task {} is split mode: claim a slot instead", t.ID);
  PeerState c = credits::getPeerTx(tx, claimant);
  ClaimTier tier = ClaimTierOf(tierOf(c, gated));
  if (tier.Refused) throw Error("graylisted peers cannot accept tasks");
  if (tier.MaxReward && t.Reward > *tier.MaxReward) {
    throw Errorf("task reward {} exceeds tier {} maximum {}", t.Reward, tier.Name, *tier.MaxReward);
  }
  const int64_t deposit = t.RequireDeposit ? DepositFor(t.Reward, c.ReputationGlobal) : 0;
  if (deposit > 0 && c.ShellBalance < deposit) throw Error(credits::ErrInsufficientCredits);
  const std::string now = NowRFC3339();
  if (deposit > 0) {
    PeerState after = movePeer(tx, "lock deposit", c, -deposit, deposit, 0, now);
    event(tx, "deposit event",
          creditEvent("lock.escrow", c, after, "", deposit,
                      fmt::format("Claimant deposit for task {}", t.ID), t.ID, now));
  }
  const std::string lock_token = newClaimLock(claimant);
  const int64_t started = unixNow();
  const int64_t expires = started + claim_lease_;
  const std::string mode = collaborative ? "collaborative" : "solo";
  const std::string collab_at = collaborative ? now : "";
  auto res = step("update task", [&] {
    return tx.Exec(
        "UPDATE tasks SET state = 'claimed', claimant = ?, deposit_amount = ?, claimed_at = ?, "
        "state_entered_at = ?, execution_mode = ?, collab_started_at = ?, claim_lock = ?, "
        "claim_expires = ?, attempt_count = attempt_count + 1, lamport_clock = "
        "COALESCE(lamport_clock, 0) + 1 WHERE id = ? AND state = 'created' AND (claimant IS NULL "
        "OR claimant = '')",
        claimant, deposit, now, now, mode, collab_at, lock_token, expires, t.ID);
  });
  if (res.RowsAffected == 0) throw Error(ErrInvalidStateTransition);
  auto run = step("insert task_run", [&] {
    return tx.Exec(
        "INSERT INTO task_runs (task_id, claimant, status, claim_lock, claim_expires, "
        "started_at, last_heartbeat) VALUES (?, ?, 'running', ?, ?, ?, ?)",
        t.ID, claimant, lock_token, expires, started, started);
  });
  step("update current_run_id", [&] {
    tx.Exec("UPDATE tasks SET current_run_id = ? WHERE id = ?", run.LastInsertID, t.ID);
  });
  taskEvent(tx, "insert claim event", t.ID, run.LastInsertID, "claimed",
            fmt::format(R"({{"deposit":{},"collaborative":{}}})", deposit, collaborative),
            claimant);
  commit(tx);
  t.State = "claimed";
  t.Claimant = std::string(claimant);
  t.DepositAmount = deposit;
  t.ClaimedAt = t.StateEnteredAt = now;
  t.ExecutionMode = mode;
  t.CollabStartedAt = collab_at;
  t.ClaimLock = lock_token;
  t.ClaimExpires = expires;
  t.CurrentRunID = run.LastInsertID;
  t.AttemptCount += 1;
  return t;
}

bool TaskStore::HeartbeatClaim(std::string_view claim_lock, int64_t ttl) {
  if (ttl <= 0) throw Error("HeartbeatClaim: ttl must be > 0");
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto row = tx.QueryRow(
      "SELECT t.timeout_work FROM task_runs r JOIN tasks t ON t.id = r.task_id "
      "WHERE r.claim_lock = ? AND r.status = 'running' LIMIT 1",
      claim_lock);
  if (!row) return false;
  // A lease never outlives the time the task allows for the work.
  ttl = std::min(ttl, std::max<int64_t>(row->Int(0), 1));
  const int64_t now = unixNow();
  tx.Exec(
      "UPDATE task_runs SET claim_expires = ?, last_heartbeat = ? WHERE claim_lock = ? AND "
      "status = 'running'",
      now + ttl, now, claim_lock);
  tx.Exec("UPDATE tasks SET claim_expires = ? WHERE claim_lock = ?", now + ttl, claim_lock);
  commit(tx);
  return true;
}

Task TaskStore::SubmitTaskWithRun(std::string_view id, std::string_view claimant, int64_t run_id,
                                  std::string_view result) {
  std::unique_lock lock(st_.Mutex());
  auto [tx, t] = openMove(st_, id, "claimed", claimant, Party::kClaimant);
  const std::string now = NowRFC3339();
  auto res = step("submit task", [&] {
    const std::string_view sql =
        "UPDATE tasks SET state = 'submitted', result = ?, submitted_at = ?, state_entered_at = "
        "?, lamport_clock = COALESCE(lamport_clock, 0) + 1 WHERE id = ? AND state = 'claimed'";
    if (run_id > 0) {
      return tx.Exec(std::string(sql) + " AND current_run_id = ?", result, now, now, t.ID, run_id);
    }
    return tx.Exec(sql, result, now, now, t.ID);
  });
  if (res.RowsAffected == 0) {
    throw Error(run_id > 0 ? ErrStaleTaskRun : ErrInvalidStateTransition);
  }
  taskEvent(tx, "insert submit event", t.ID, t.CurrentRunID, "submitted",
            fmt::format(R"({{"result_size":{},"expected_run_id":{}}})", result.size(),
                        std::max<int64_t>(run_id, 0)),
            claimant);
  commit(tx);
  t.State = "submitted";
  t.Result = std::string(result);
  t.SubmittedAt = t.StateEnteredAt = now;
  return t;
}

Task TaskStore::RejectTask(std::string_view id, std::string_view publisher,
                           std::string_view reason) {
  std::unique_lock lock(st_.Mutex());
  auto [tx, t] = openMove(st_, id, "submitted", publisher, Party::kPublisher);
  std::string result = t.Result;
  if (!reason.empty()) {
    result = result.empty() ? std::string(reason)
                            : result + "\n---\nRejection reason: " + std::string(reason);
  }
  const std::string now = NowRFC3339();
  step("reject task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = 'rejected', result = ?, rejected_at = ?, state_entered_at = ?, "
        "lamport_clock = COALESCE(lamport_clock, 0) + 1 WHERE id = ?",
        result, now, now, t.ID);
  });
  taskEvent(tx, "insert reject event", t.ID, t.CurrentRunID, "rejected",
            nlohmann::json{{"reason", reason}}.dump(), publisher);
  commit(tx);
  t.State = "rejected";
  t.Result = result;
  t.RejectedAt = t.StateEnteredAt = now;
  return t;
}

Task TaskStore::CancelTask(std::string_view id, std::string_view publisher) {
  std::unique_lock lock(st_.Mutex());
  auto [tx, t] = openMove(st_, id, "created", publisher, Party::kPublisher);
  PeerState pub = credits::getPeerTx(tx, t.Publisher);
  const std::string now = NowRFC3339();
  if (t.EscrowAmount > 0) {
    PeerState after = movePeer(tx, "release escrow", pub, t.EscrowAmount, -t.EscrowAmount, 0, now);
    event(tx, "release event",
          creditEvent("release.escrow", pub, after, "", t.EscrowAmount,
                      fmt::format("Task cancelled, full escrow refund for task {}", t.ID), t.ID,
                      now));
  }
  enterState(tx, "cancel task", t.ID, "cancelled", "settled_at", now);
  commit(tx);
  t.State = "cancelled";
  t.SettledAt = t.StateEnteredAt = now;
  return t;
}

Task TaskStore::AcceptTask(std::string_view id, std::string_view caller) {
  return acceptTask(id, caller, false);
}

Task TaskStore::acceptTask(std::string_view id, std::string_view caller, bool review_timed_out) {
  std::unique_lock lock(st_.Mutex());
  auto [tx, t] = review_timed_out ? openReviewTimeout(st_, id)
                                  : openMove(st_, id, "submitted", caller, Party::kPublisher);
  const std::string now = NowRFC3339();
  const int64_t fee = ProtocolFee(t.Reward);
  if (!hasEvidence(tx, t)) throw Error("evidence not found in POR");
  PeerState pub = credits::getPeerTx(tx, t.Publisher);
  if (t.EscrowAmount > 0) {
    PeerState after = movePeer(tx, "release publisher escrow", pub, 0, -t.EscrowAmount, 0, now);
    event(
        tx, "audit release escrow",
        creditEvent("release.escrow", pub, after, t.Claimant, t.EscrowAmount,
                    fmt::format("Task escrow release on acceptance for task {}", t.ID), t.ID, now));
    pub = after;
  }
  // What the release does not pay out (reward left unassigned by splits) goes back to the
  // publisher, so the escrow is accounted for exactly: reward + fee.
  int64_t paid_out = 0;
  auto returnDeposit = [&](PeerState c) {
    if (t.DepositAmount <= 0 || c.LockedShell < t.DepositAmount) return;
    PeerState after = movePeer(tx, "return deposit", c, t.DepositAmount, -t.DepositAmount, 0, now);
    event(tx, "audit return deposit",
          creditEvent("release.escrow", c, after, "", t.DepositAmount,
                      fmt::format("Deposit returned on task acceptance for task {}", t.ID), t.ID,
                      now));
  };
  std::vector<PayoutSplit> splits = splitsOf(tx, t.ID, true, "share_bps DESC, agent_did");
  if (splits.empty()) {
    auto c = findPeerTx(tx, t.Claimant);
    if (c && c->LockedShell >= t.DepositAmount) {
      PeerState cur = *c;
      if (t.Reward > 0) {
        cur = movePeer(tx, "reward claimant", cur, t.Reward, 0, t.Reward, now);
        event(tx, "audit reward claimant",
              creditEvent("reward.task_complete", *c, cur, t.Publisher, t.Reward,
                          fmt::format("Task reward for task {}", t.ID), t.ID, now));
      }
      returnDeposit(cur);
    }
    paid_out = t.Reward;  // paid here, or by the claimant's own node on the news
  } else {
    std::vector<int64_t> amounts = splitAmounts(splits, t.Reward);
    for (size_t i = 0; i < splits.size(); ++i) {
      const PayoutSplit& s = splits[i];
      const int64_t amount = amounts[i];
      if (amount < 1) continue;
      paid_out += amount;
      auto r = findPeerTx(tx, s.AgentDID);
      if (r) {
        PeerState after = movePeer(tx, fmt::format("reward participant {}", s.AgentDID), *r, amount,
                                   0, amount, now);
        event(tx, fmt::format("audit reward participant {}", s.AgentDID),
              creditEvent("reward.task_complete", *r, after, t.Publisher, amount,
                          fmt::format("Task reward ({} bps) for task {}", s.ShareBps, t.ID), t.ID,
                          now));
      }
      step(fmt::format("record payout for {}", s.AgentDID), [&] {
        tx.Exec("UPDATE payout_splits SET paid_amount = ? WHERE task_id = ? AND agent_did = ?",
                amount, t.ID, s.AgentDID);
      });
    }
    if (auto c = findPeerTx(tx, t.Claimant)) returnDeposit(*c);
  }
  const int64_t rest = t.EscrowAmount - fee - paid_out;
  if (t.EscrowAmount > 0 && rest > 0) {
    pub = credits::getPeerTx(tx, t.Publisher);
    PeerState after = movePeer(tx, "return unassigned reward", pub, rest, 0, 0, now);
    event(tx, "audit return unassigned",
          creditEvent("release.escrow", pub, after, "", rest,
                      fmt::format("Unassigned reward returned for task {}", t.ID), t.ID, now));
  }
  payFee(tx, t.ID, t.Publisher, fee, now);
  enterState(tx, "update task accepted", t.ID, "accepted", "settled_at", now);
  taskEvent(tx, "insert accept event", t.ID, t.CurrentRunID, "accepted",
            fmt::format(R"({{"reward":{}}})", t.Reward), t.Publisher);
  commit(tx);
  t.State = "accepted";
  t.SettledAt = t.StateEnteredAt = now;
  return t;
}

void TaskStore::SettleParticipantOnAccept(std::string_view id, std::string_view self) {
  if (self.empty()) return;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  if (tx.QueryRow("SELECT 1 FROM credit_events WHERE type = 'reward.task_complete' AND peer = ? "
                  "AND ref_id = ? LIMIT 1",
                  self, id)) {
    return;
  }
  auto local = readTask(tx, id);
  // A split task pays slot by slot, each from its own signed settlement.
  if (!local || local->Mode == "split") return;
  // Only a claim this node made itself counts: its own run rows, and the deposit its own claim
  // locked, whatever a message says.
  const bool claimed_here =
      tx.QueryRow("SELECT 1 FROM task_runs WHERE task_id = ? AND claimant = ? LIMIT 1", id, self)
          .has_value();
  const bool is_claimant = claimed_here && local->Claimant == self;
  int64_t deposit = 0;
  if (is_claimant) {
    auto d = tx.QueryRow(
        "SELECT amount FROM credit_events WHERE type = 'lock.escrow' AND peer = ? AND ref_id = ? "
        "AND reason = ? ORDER BY timestamp DESC LIMIT 1",
        self, id, fmt::format("Claimant deposit for task {}", id));
    if (d) deposit = d->Int(0);
  }
  const std::vector<PayoutSplit> splits = splitsOf(tx, id, true, "agent_did ASC");
  int64_t share = 0;
  if (!splits.empty()) {
    std::vector<int64_t> amounts = splitAmounts(splits, local->Reward);
    for (size_t i = 0; i < splits.size(); ++i) {
      if (splits[i].AgentDID == self) share = amounts[i];
    }
  } else if (is_claimant) {
    share = local->Reward;
  }
  if (share <= 0 && deposit <= 0) return;
  const std::string now = NowRFC3339();
  PeerState p = step("settle-on-accept: get peer", [&] { return credits::getPeerTx(tx, self); });
  if (share > 0) {
    PeerState after = movePeer(tx, "settle-on-accept: credit reward", p, share, 0, share, now);
    event(tx, "settle-on-accept: audit reward",
          creditEvent("reward.task_complete", p, after, "", share,
                      fmt::format("Task reward (collab share) for task {}", id), id, now));
    step("settle-on-accept: update paid_amount", [&] {
      tx.Exec("UPDATE payout_splits SET paid_amount = ? WHERE task_id = ? AND agent_did = ?", share,
              id, self);
    });
    p = after;
  }
  if (deposit > 0 && p.LockedShell >= deposit) {
    PeerState after =
        movePeer(tx, "settle-on-accept: return deposit", p, deposit, -deposit, 0, now);
    event(tx, "settle-on-accept: audit deposit return",
          creditEvent("release.escrow", p, after, "", deposit,
                      fmt::format("Deposit returned on task acceptance for task {}", id), id, now));
  }
  commit(tx);
}

namespace {
bool taskKnownTx(Tx& tx, std::string_view id) {
  return step("find task tx", [&] { return tx.QueryRow("SELECT 1 FROM tasks WHERE id = ?", id); })
      .has_value();
}
}  // namespace

bool TaskStore::ImportTask(const Task& t) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  if (taskKnownTx(tx, t.ID)) return false;
  insertCopyTx(tx, t);
  commit(tx);
  return true;
}

bool TaskStore::ImportTask(const Task& t, std::string_view signed_message) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  const bool fresh = !taskKnownTx(tx, t.ID);
  if (fresh) insertCopyTx(tx, t);
  SaveSignedMessageTx(tx, t.ID, t.LamportClock, signed_message);
  commit(tx);
  return fresh;
}

namespace detail {
void insertCopyTx(Tx& tx, const Task& t) {
  nlohmann::json plasma = t.RelatedPlasma;
  step("import task", [&] {
    tx.Exec(
        "INSERT INTO tasks (id, title, description, publisher, claimant, reward, tier, mode, "
        "state, result, escrow_amount, deposit_amount, require_deposit, tags, manifest_id, "
        "manifest_json, run_id, run_evidence, created_at, state_entered_at, timeout_claim, "
        "timeout_work, timeout_review, timeout_dispute, lamport_clock, related_plasma, scope) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        t.ID, t.Title, t.Description, t.Publisher,
        t.Claimant.empty() ? std::nullopt : std::optional<std::string>(t.Claimant), t.Reward,
        t.Tier, t.Mode, t.State, t.Result, t.EscrowAmount, t.DepositAmount,
        t.RequireDeposit ? 1 : 0, t.Tags, t.ManifestID, t.ManifestJSON, t.RunID, t.RunEvidence,
        t.CreatedAt, t.StateEnteredAt, t.TimeoutClaim, t.TimeoutWork, t.TimeoutReview,
        t.TimeoutDispute, t.LamportClock, plasma.dump(), t.Scope);
  });
}
}  // namespace detail

bool TaskStore::SyncTaskFromGossip(const Task& t) {
  std::unique_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow(
      "SELECT state, state_entered_at, COALESCE(lamport_clock, 0) FROM tasks WHERE id = ?", t.ID);
  if (!row)
    throw Error(ErrTaskNotFound,
                fmt::format("sync task from gossip: task {} not found locally", t.ID));
  const std::string state = row->Text(0), entered = row->Text(1);
  const int64_t clock = row->Int(2);
  if (IsFinalState(state)) return false;
  if (t.LamportClock < clock) return false;
  if (t.LamportClock == clock && !entered.empty() && !t.StateEnteredAt.empty() &&
      t.StateEnteredAt < entered) {
    return false;
  }
  auto keep = [](const std::string& v) {
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  };
  nlohmann::json plasma = t.RelatedPlasma;
  step("sync task from gossip", [&] {
    st_.DB().Exec(
        "UPDATE tasks SET state = ?, claimant = ?, result = ?, "
        "deposit_amount = ?, state_entered_at = ?, lamport_clock = ?, "
        // The manifest is the publisher's, fixed once the task has one.
        "manifest_id = CASE WHEN IFNULL(manifest_id, '') = '' THEN COALESCE(?, manifest_id) "
        "ELSE manifest_id END, manifest_json = CASE WHEN IFNULL(manifest_id, '') = '' THEN "
        "COALESCE(?, manifest_json) ELSE manifest_json END, "
        "run_id = COALESCE(?, run_id), run_evidence = COALESCE(?, run_evidence), "
        "claimed_at = COALESCE(?, claimed_at), submitted_at = COALESCE(?, submitted_at), "
        "rejected_at = COALESCE(?, rejected_at), settled_at = COALESCE(?, settled_at), "
        "related_plasma = COALESCE(?, related_plasma) WHERE id = ?",
        t.State, t.Claimant.empty() ? std::nullopt : std::optional<std::string>(t.Claimant),
        t.Result, t.DepositAmount, t.StateEnteredAt, std::max(clock, t.LamportClock) + 1,
        keep(t.ManifestID), keep(t.ManifestJSON), keep(t.RunID), keep(t.RunEvidence),
        keep(t.ClaimedAt), keep(t.SubmittedAt), keep(t.RejectedAt), keep(t.SettledAt),
        t.RelatedPlasma.empty() ? std::nullopt : std::optional<std::string>(plasma.dump()), t.ID);
  });
  return true;
}

std::vector<TaskRun> TaskStore::ListRuns(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<TaskRun> out;
  for (const Row& r : st_.DB().Query(
           "SELECT id, task_id, claimant, status, claim_lock, claim_expires, worker_pid, "
           "last_heartbeat, started_at, ended_at, outcome, summary, error, metadata FROM "
           "task_runs WHERE task_id = ? ORDER BY started_at DESC, id DESC",
           task_id)) {
    out.push_back(TaskRun{.ID = r.Int(0),
                          .TaskID = r.Text(1),
                          .Claimant = r.Text(2),
                          .Status = r.Text(3),
                          .ClaimLock = r.Text(4),
                          .ClaimExpires = r.Int(5),
                          .WorkerPID = r.Int(6),
                          .LastHeartbeat = r.Int(7),
                          .StartedAt = r.Int(8),
                          .EndedAt = r.Int(9),
                          .Outcome = r.Text(10),
                          .Summary = r.Text(11),
                          .Error = r.Text(12),
                          .Metadata = r.Text(13)});
  }
  return out;
}

std::vector<TaskEvent> TaskStore::ListEvents(std::string_view task_id, int64_t limit) const {
  if (limit <= 0 || limit > 1000) limit = 200;
  std::shared_lock lock(st_.Mutex());
  std::vector<TaskEvent> out;
  for (const Row& r : st_.DB().Query(
           "SELECT id, task_id, run_id, kind, payload, actor_did, created_at FROM task_events "
           "WHERE task_id = ? ORDER BY id ASC LIMIT ?",
           task_id, limit)) {
    out.push_back(TaskEvent{.ID = r.Int(0),
                            .TaskID = r.Text(1),
                            .RunID = r.Int(2),
                            .Kind = r.Text(3),
                            .Payload = r.Text(4),
                            .ActorDID = r.Text(5),
                            .CreatedAt = r.Int(6)});
  }
  return out;
}

void TaskStore::AddPayoutSplit(const PayoutSplit& p) {
  if (p.TaskID.empty() || p.AgentDID.empty()) throw Error("payout split needs task and agent");
  if (p.ShareBps < 0 || p.ShareBps > kMaxShareBps) throw Error("payout split share out of range");
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto sum = tx.QueryRow(
      "SELECT COALESCE(SUM(share_bps), 0) FROM payout_splits WHERE task_id = ? AND agent_did <> ?",
      p.TaskID, p.AgentDID);
  if (sum->Int(0) + p.ShareBps > kMaxShareBps) throw Error("payout splits exceed 10000 bps");
  step("add payout split", [&] {
    tx.Exec(
        "INSERT INTO payout_splits (task_id, agent_did, role, share_bps, seat_id, committed, "
        "paid_amount) VALUES (?, ?, ?, ?, ?, ?, 0) ON CONFLICT(task_id, agent_did) DO UPDATE SET "
        "role = excluded.role, share_bps = excluded.share_bps, seat_id = excluded.seat_id, "
        "committed = excluded.committed",
        p.TaskID, p.AgentDID, p.Role, p.ShareBps, p.SeatID, p.Committed ? 1 : 0);
  });
  commit(tx);
}

std::vector<PayoutSplit> TaskStore::GetPayoutSplits(std::string_view task_id) const {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  return splitsOf(tx, task_id, false, "share_bps DESC, agent_did");
}

}  // namespace velk::tasks
