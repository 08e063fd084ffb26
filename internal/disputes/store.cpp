// The dispute store: filing, seats, evidence, commit and reveal, tally, settlement, appeals,
// split verdicts and the end of a dispute, each one transaction under the store's lock.
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/disputes/disputes.h"
#include "internal/disputes/store_impl.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace velk::disputes {

using credits::PeerState;
using store::sql::Row;
using store::sql::Tx;

namespace {

const std::string kDisputeColumns =
    "dispute_id, task_id, disputant, respondent, state, dispute_fee, COALESCE(reason, ''), "
    "filed_at, COALESCE(paneled_at, ''), COALESCE(evidence_close_at, ''), "
    "COALESCE(verdict_at, ''), COALESCE(final_at, ''), COALESCE(outcome, ''), "
    "COALESCE(appeal_id, '')";

Dispute disputeOf(const Row& r) {
  return Dispute{.DisputeID = r.Text(0),
                 .TaskID = r.Text(1),
                 .Disputant = r.Text(2),
                 .Respondent = r.Text(3),
                 .State = r.Text(4),
                 .DisputeFee = r.Int(5),
                 .Reason = r.Text(6),
                 .FiledAt = r.Text(7),
                 .PaneledAt = r.Text(8),
                 .EvidenceCloseAt = r.Text(9),
                 .VerdictAt = r.Text(10),
                 .FinalAt = r.Text(11),
                 .Outcome = r.Text(12),
                 .AppealID = r.Text(13)};
}

const std::string kPanelColumns =
    "dispute_id, arbitrator, deposit, COALESCE(accepted_at, ''), COALESCE(commit_hash, ''), "
    "COALESCE(committed_at, ''), COALESCE(verdict_type, ''), COALESCE(revealed_at, ''), "
    "COALESCE(nonce, ''), in_majority, COALESCE(reward, 0)";

PanelMember seatOf(const Row& r) {
  return PanelMember{.DisputeID = r.Text(0),
                     .Arbitrator = r.Text(1),
                     .Deposit = r.Int(2),
                     .AcceptedAt = r.Text(3),
                     .CommitHash = r.Text(4),
                     .CommittedAt = r.Text(5),
                     .VerdictType = r.Text(6),
                     .RevealedAt = r.Text(7),
                     .Nonce = r.Text(8),
                     .InMajority = r.OptInt(9),
                     .Reward = r.Int(10)};
}

const std::string kAppealColumns =
    "appeal_id, dispute_id, appellant, appeal_fee, COALESCE(reason, ''), "
    "COALESCE(new_evidence_ref, ''), filed_at, COALESCE(state, 'filed'), COALESCE(outcome, ''), "
    "COALESCE(verdict_at, '')";

Appeal appealOf(const Row& r) {
  return Appeal{.AppealID = r.Text(0),
                .DisputeID = r.Text(1),
                .Appellant = r.Text(2),
                .AppealFee = r.Int(3),
                .Reason = r.Text(4),
                .NewEvidenceRef = r.Text(5),
                .FiledAt = r.Text(6),
                .State = r.Text(7),
                .Outcome = r.Text(8),
                .VerdictAt = r.Text(9)};
}

std::string hex(const unsigned char* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

// A move's account, read inside the transaction.
PeerState account(Tx& tx, std::string_view did) { return credits::getPeerTx(tx, did); }

}  // namespace

int PanelSize(int64_t reward) { return reward <= kLargePanelReward ? 3 : 5; }

std::string VerdictCommitment(std::string_view verdict, std::string_view reasoning_hash,
                              std::string_view nonce) {
  std::string joined = std::string(verdict) + std::string(reasoning_hash) + std::string(nonce);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return hex(digest, sizeof digest);
}

bool VerifyVerdictCommit(std::string_view verdict, std::string_view reasoning_hash,
                         std::string_view nonce, std::string_view commit_hash) {
  return VerdictCommitment(verdict, reasoning_hash, nonce) == commit_hash;
}

std::chrono::nanoseconds DisputeHour() {
  if (const char* v = std::getenv("VELK_DISPUTE_HOUR"); v && *v) {
    if (auto d = TryParseDuration(v); d && d->count() > 0) return *d;
  }
  return std::chrono::hours(1);
}

bool IsEndState(std::string_view s) {
  return s == "released" || s == "slashed" || s == "split_settled" || s == "final";
}

namespace detail {

Tx begin(store::Store& st) {
  return wrapped("begin", [&] { return st.DB().Begin(); });
}
void commit(Tx& tx) {
  wrapped("commit", [&] { tx.Commit(); });
}

std::optional<Dispute> findDisputeTx(Tx& tx, std::string_view id) {
  auto row = tx.QueryRow("SELECT " + kDisputeColumns + " FROM disputes WHERE dispute_id = ?", id);
  if (!row) return std::nullopt;
  return disputeOf(*row);
}

Dispute getDisputeTx(Tx& tx, std::string_view id) {
  auto d = wrapped("get dispute", [&] { return findDisputeTx(tx, id); });
  if (!d) throw Errorf("dispute not found: {}", id);
  return *d;
}

std::vector<PanelMember> panelTx(Tx& tx, std::string_view id) {
  std::vector<PanelMember> out;
  for (const Row& r : tx.Query(
           "SELECT " + kPanelColumns + " FROM dispute_panel WHERE dispute_id = ? ORDER BY rowid",
           id)) {
    out.push_back(seatOf(r));
  }
  return out;
}

Tally tallyTx(Tx& tx, std::string_view id) {
  std::map<std::string, int64_t> votes;
  for (const Row& r : tx.Query(
           "SELECT verdict_type FROM dispute_panel WHERE dispute_id = ? AND verdict_type IS NOT "
           "NULL AND verdict_type != ''",
           id)) {
    ++votes[r.Text(0)];
  }
  Tally t{.Outcome = "split"};
  t.Total = tx.QueryRow("SELECT COUNT(*) FROM dispute_panel WHERE dispute_id = ?", id)->Int(0);
  for (const auto& [verdict, n] : votes) {
    if (n >= t.Total / 2 + 1) {
      t.Outcome = verdict;
      t.Majority = n;
    }
  }
  return t;
}

namespace {
thread_local std::vector<std::string>* t_settled = nullptr;
}  // namespace

void noteSettledTask(const std::string& task_id) {
  if (t_settled) t_settled->push_back(task_id);
}

settledScope::settledScope(const std::function<void(const std::string&)>& told)
    : told_(told), outer_(t_settled), uncaught_(std::uncaught_exceptions()) {
  t_settled = &ids_;
}

settledScope::~settledScope() {
  t_settled = outer_;
  if (!told_ || std::uncaught_exceptions() > uncaught_) return;
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  for (const auto& id : ids_) {
    try {
      told_(id);
    } catch (const std::exception&) {
    }
  }
}

// Sends a dispute's task to its end by the given task verdict, when the task still waits.
void settleTaskTx(Tx& tx, const std::string& task_id, const std::string& verdict, double ratio,
                  const std::string& now) {
  auto row = tx.QueryRow("SELECT state FROM tasks WHERE id = ?", task_id);
  if (!row || row->Text(0) != "disputed") return;
  wrapped("settle task", [&] { tasks::ArbitrateTaskTx(tx, task_id, verdict, ratio, now); });
  noteSettledTask(task_id);
}

// The task verdict of an outcome from the point of view of the dispute's parties: a dispute
// filed by the publisher wins for the publisher.
std::optional<std::pair<std::string, double>> taskVerdict(const Dispute& d, const tasks::Task& t,
                                                          std::string_view outcome) {
  const bool by_claimant = d.Disputant == t.Claimant;
  if (outcome == "favor-disputant") {
    return std::pair{std::string(by_claimant ? "claimant" : "publisher"), 0.0};
  }
  if (outcome == "favor-respondent") {
    return std::pair{std::string(by_claimant ? "publisher" : "claimant"), 0.0};
  }
  if (outcome == "split") return std::pair{std::string("split"), 0.5};
  int a = 0, b = 0;
  if (std::sscanf(std::string(outcome).c_str(), "split_%d_%d", &a, &b) == 2 && a >= 0 && a <= 100) {
    return std::pair{std::string("split"), a / 100.0};
  }
  return std::nullopt;
}

// The outcome a settled appeal leaves for the task: an overturned verdict swaps the winner.
std::string reversed(std::string_view outcome) {
  if (outcome == "favor-disputant") return "favor-respondent";
  if (outcome == "favor-respondent") return "favor-disputant";
  return std::string(outcome);
}

void endWithOutcomeTx(Tx& tx, const Dispute& d, std::string_view outcome, const std::string& now) {
  tasks::Task t = wrapped("get task", [&] { return tasks::GetTaskTx(tx, d.TaskID); });
  auto v = taskVerdict(d, t, outcome);
  if (!v) throw Errorf("unknown verdict: {}", outcome);
  settleTaskTx(tx, d.TaskID, v->first, v->second, now);
}

// Lowers a mediation score, not below 0; a first entry starts at -penalty.
void mediationTx(Tx& tx, std::string_view did, double delta) {
  if (delta < 0) {
    tx.Exec(
        "INSERT INTO reputation_topics (did, topic, score) VALUES (?, 'mediation', ?) "
        "ON CONFLICT(did, topic) DO UPDATE SET score = MAX(score + excluded.score, 0)",
        did, delta);
  } else {
    tx.Exec(
        "INSERT INTO reputation_topics (did, topic, score) VALUES (?, 'mediation', ?) "
        "ON CONFLICT(did, topic) DO UPDATE SET score = score + excluded.score",
        did, delta);
  }
}

// Pays the panel out of a pool (the dispute fee and slashed no-show deposits): each seat in
// the majority earns up to the majority reward, never more than the pool holds; what is left
// goes to the treasury.
void payPanelTx(Tx& tx, const Dispute& d, const std::vector<PanelMember>& seats, int64_t pool,
                const std::string& now) {
  std::vector<const PanelMember*> majority;
  for (const auto& s : seats) {
    auto row =
        tx.QueryRow("SELECT in_majority FROM dispute_panel WHERE dispute_id = ? AND arbitrator = ?",
                    d.DisputeID, s.Arbitrator);
    if (!s.VerdictType.empty() && row && row->OptInt(0) == 1) majority.push_back(&s);
  }
  const int64_t each =
      majority.empty() ? 0 : std::min<int64_t>(kArbitratorReward, pool / majority.size());
  for (const PanelMember* s : majority) {
    if (each <= 0) break;
    PeerState a = account(tx, s->Arbitrator);
    PeerState b = tasks::MoveAccountTx(tx, "arb reward", a, each, 0, each, nullptr);
    tasks::RecordMoveTx(tx, "reward.arbitration", a, b, "", each,
                        fmt::format("Arbitrator majority reward for dispute {}", d.DisputeID),
                        d.DisputeID, now);
    wrapped("record reward", [&] {
      tx.Exec("UPDATE dispute_panel SET reward = ? WHERE dispute_id = ? AND arbitrator = ?", each,
              d.DisputeID, s->Arbitrator);
    });
    pool -= each;
  }
  if (pool > 0) {
    tasks::PayTreasuryTx(
        tx, d.Disputant, pool, "spend.dispute_fee",
        fmt::format("Dispute fee and slashed deposits for dispute {}", d.DisputeID),
        fmt::format("Dispute pool remainder of dispute {}", d.DisputeID), d.DisputeID, now);
  }
}

// The dispute fee taken from the disputant's locked credits into the panel's pool.
int64_t takeFeeTx(Tx& tx, const Dispute& d, std::string_view context, const std::string& now) {
  if (d.DisputeFee <= 0) return 0;
  PeerState p = account(tx, d.Disputant);
  PeerState a = tasks::MoveAccountTx(tx, context, p, 0, -d.DisputeFee, 0, nullptr);
  tasks::RecordMoveTx(tx, "slash.escrow", p, a, "", d.DisputeFee,
                      fmt::format("Dispute fee spent for dispute {}", d.DisputeID), d.DisputeID,
                      now);
  return d.DisputeFee;
}

void returnDepositTx(Tx& tx, const Dispute& d, const PanelMember& s, std::string_view context,
                     const std::string& now) {
  if (s.Deposit <= 0) return;
  PeerState p = account(tx, s.Arbitrator);
  PeerState a = tasks::MoveAccountTx(tx, context, p, s.Deposit, -s.Deposit, 0, nullptr);
  tasks::RecordMoveTx(tx, "release.escrow", p, a, "", s.Deposit,
                      fmt::format("Arbitrator deposit returned for dispute {}", d.DisputeID),
                      d.DisputeID, now);
}

void closeDisputeTx(Tx& tx, const std::string& id, std::string_view state, std::string_view outcome,
                    const std::string& now) {
  wrapped("finalize dispute", [&] {
    tx.Exec("UPDATE disputes SET state = ?, outcome = ?, final_at = ? WHERE dispute_id = ?", state,
            outcome, now, id);
  });
}

Dispute settleTx(Tx& tx, const std::string& id, const std::string& now) {
  Dispute d = getDisputeTx(tx, id);
  if (d.State != "deliberating" && d.State != "verdict") {
    throw Errorf("dispute not in deliberating/verdict state: {}", d.State);
  }
  Tally t = wrapped("tally", [&] { return tallyTx(tx, id); });
  if (t.Outcome != "favor-disputant" && t.Outcome != "favor-respondent" && t.Outcome != "split") {
    throw Errorf("unknown verdict: {}", t.Outcome);
  }
  std::vector<PanelMember> seats = wrapped("get panel", [&] { return panelTx(tx, id); });
  for (const auto& s : seats) {
    wrapped("update majority flag", [&] {
      tx.Exec("UPDATE dispute_panel SET in_majority = ? WHERE dispute_id = ? AND arbitrator = ?",
              s.VerdictType == t.Outcome ? 1 : 0, id, s.Arbitrator);
    });
  }
  wrapped(fmt::format("settle {}", t.Outcome), [&] {
    int64_t pool = takeFeeTx(tx, d, "take dispute fee", now);
    for (const auto& s : seats) {
      if (!s.VerdictType.empty()) {
        returnDepositTx(tx, d, s, "return arb deposit", now);
        continue;
      }
      PeerState p = account(tx, s.Arbitrator);
      PeerState a = tasks::MoveAccountTx(tx, "slash no-show deposit", p, 0, -s.Deposit, 0, nullptr);
      tasks::RecordMoveTx(
          tx, "slash.escrow", p, a, "", s.Deposit,
          fmt::format("Arbitrator no-show deposit slash for dispute {}", d.DisputeID), d.DisputeID,
          now);
      pool += s.Deposit;
    }
    payPanelTx(tx, d, seats, pool, now);
  });
  wrapped("update dispute", [&] {
    tx.Exec(
        "UPDATE disputes SET state = 'appeal_window', verdict_at = ?, outcome = ? WHERE "
        "dispute_id = ?",
        now, t.Outcome, id);
  });
  d.State = "appeal_window";
  d.VerdictAt = now;
  d.Outcome = t.Outcome;
  return d;
}

Dispute autoSplitTx(Tx& tx, const std::string& id, const std::string& now) {
  Dispute d = getDisputeTx(tx, id);
  if (d.State != "filed") throw Errorf("auto-split only for filed disputes, got {}", d.State);
  settleTaskTx(tx, d.TaskID, "split", 0.5, now);
  int64_t pool = takeFeeTx(tx, d, "burn dispute fee", now);
  for (const auto& s : panelTx(tx, id)) returnDepositTx(tx, d, s, "return arb deposit", now);
  payPanelTx(tx, d, {}, pool, now);
  wrapped("update dispute", [&] {
    tx.Exec(
        "UPDATE disputes SET state = 'final', outcome = 'split', verdict_at = ?, final_at = ? "
        "WHERE dispute_id = ?",
        now, now, id);
  });
  d.State = "final";
  d.Outcome = "split";
  d.VerdictAt = d.FinalAt = now;
  return d;
}

// The end of an appeal: the dispute closes and its task is settled by the verdict, or by the
// verdict reversed when the appeal was overturned.
void endAppealTx(Tx& tx, const Appeal& a, std::string_view outcome, bool by_timeout,
                 const std::string& now) {
  Dispute d = getDisputeTx(tx, a.DisputeID);
  PeerState p = account(tx, a.Appellant);
  if (outcome == "upheld") {
    PeerState after = tasks::MoveAccountTx(tx, "burn appeal fee", p, 0, -a.AppealFee, 0, nullptr);
    tasks::RecordMoveTx(tx, "slash.escrow", p, after, "", a.AppealFee,
                        fmt::format("Appeal fee kept, appeal upheld, for dispute {}", d.DisputeID),
                        a.AppealID, now);
    tasks::PayTreasuryTx(tx, a.Appellant, a.AppealFee, "spend.appeal_fee",
                         fmt::format("Appeal fee of appeal {}", a.AppealID),
                         fmt::format("Appeal fee received for appeal {}", a.AppealID), a.AppealID,
                         now);
    if (!by_timeout) {
      wrapped("penalize appellant", [&] {
        tx.Exec("UPDATE peers SET reputation_global = reputation_global - 2.0 WHERE did = ?",
                a.Appellant);
      });
    }
  } else {
    PeerState after =
        tasks::MoveAccountTx(tx, "return appeal fee", p, a.AppealFee, -a.AppealFee, 0, nullptr);
    tasks::RecordMoveTx(
        tx, "release.escrow", p, after, "", a.AppealFee,
        fmt::format("Appeal fee returned, appeal overturned, for dispute {}", d.DisputeID),
        a.AppealID, now);
    for (const auto& s : panelTx(tx, d.DisputeID)) {
      if (s.InMajority == 1) mediationTx(tx, s.Arbitrator, -1.0);
    }
  }
  wrapped("update appeal", [&] {
    tx.Exec(
        "UPDATE dispute_appeals SET state = 'final', outcome = ?, verdict_at = ? WHERE "
        "appeal_id = ?",
        outcome, now, a.AppealID);
  });
  const std::string task_outcome = outcome == "upheld" ? d.Outcome : reversed(d.Outcome);
  endWithOutcomeTx(tx, d, task_outcome, now);
  closeDisputeTx(tx, d.DisputeID, "final", by_timeout ? d.Outcome : std::string(outcome), now);
}

}  // namespace detail

using namespace detail;

// ---- records

namespace {
template <typename J>
void putIf(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
}  // namespace

nlohmann::ordered_json ToJSON(const Dispute& d) {
  nlohmann::ordered_json j{{"dispute_id", d.DisputeID}, {"task_id", d.TaskID},
                           {"disputant", d.Disputant},  {"respondent", d.Respondent},
                           {"state", d.State},          {"dispute_fee", d.DisputeFee}};
  putIf(j, "reason", d.Reason);
  j["filed_at"] = d.FiledAt;
  putIf(j, "paneled_at", d.PaneledAt);
  putIf(j, "evidence_close_at", d.EvidenceCloseAt);
  putIf(j, "verdict_at", d.VerdictAt);
  putIf(j, "final_at", d.FinalAt);
  putIf(j, "outcome", d.Outcome);
  putIf(j, "appeal_id", d.AppealID);
  return j;
}

nlohmann::ordered_json ToJSON(const PanelMember& p) {
  nlohmann::ordered_json j{
      {"dispute_id", p.DisputeID}, {"arbitrator", p.Arbitrator}, {"deposit", p.Deposit}};
  putIf(j, "accepted_at", p.AcceptedAt);
  putIf(j, "commit_hash", p.CommitHash);
  putIf(j, "committed_at", p.CommittedAt);
  putIf(j, "verdict_type", p.VerdictType);
  putIf(j, "revealed_at", p.RevealedAt);
  putIf(j, "nonce", p.Nonce);
  if (p.InMajority) j["in_majority"] = *p.InMajority;
  j["reward"] = p.Reward;
  return j;
}

nlohmann::ordered_json ToJSON(const EvidencePackage& e) {
  return {{"evidence_id", e.EvidenceID},  {"dispute_id", e.DisputeID},
          {"submitter", e.Submitter},     {"role", e.Role},
          {"sequence", e.Sequence},       {"package_json", e.PackageJSON},
          {"submitted_at", e.SubmittedAt}};
}

nlohmann::ordered_json ToJSON(const Appeal& a) {
  nlohmann::ordered_json j{{"appeal_id", a.AppealID},
                           {"dispute_id", a.DisputeID},
                           {"appellant", a.Appellant},
                           {"appeal_fee", a.AppealFee},
                           {"reason", a.Reason}};
  putIf(j, "new_evidence_ref", a.NewEvidenceRef);
  j["filed_at"] = a.FiledAt;
  j["state"] = a.State;
  putIf(j, "outcome", a.Outcome);
  putIf(j, "verdict_at", a.VerdictAt);
  return j;
}

// ---- filing and reading

DisputeStore::DisputeStore(store::Store& st, std::string own) : st_(st), own_(std::move(own)) {
  createSeenTable(st_);
  createInvitationTables(st_);
}

namespace {

// The filing time of a record from the disputant's node, which every node's panel time-out counts
// from: never later than now, nor earlier than the task's move to "disputed" as held here, so a
// backdated filing cannot bring the time-out split forward.
std::string boundedFiledAt(Tx& tx, const tasks::Task& t, std::string_view given,
                           const std::string& now) {
  auto at = ParseRFC3339Clock(given);
  if (!at) return now;
  const auto now_at = ParseRFC3339Clock(now);
  if (now_at && *at > *now_at) return now;
  auto row = tx.QueryRow("SELECT COALESCE(state_entered_at, '') FROM tasks WHERE id = ?", t.ID);
  if (auto entered = row ? ParseRFC3339Clock(row->Text(0)) : std::nullopt;
      entered && *at < *entered) {
    return FormatRFC3339(*entered);
  }
  return FormatRFC3339(*at);
}

}  // namespace

Dispute DisputeStore::FileDispute(std::string_view task_id, std::string_view disputant,
                                  std::string_view reason, std::string_view id_given,
                                  std::string_view filed_at) {
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  const int64_t active = wrapped("count active disputes", [&] {
    return tx
        .QueryRow(
            "SELECT COUNT(*) FROM disputes WHERE disputant = ? AND state NOT IN ('released', "
            "'slashed', 'split_settled', 'final')",
            disputant)
        ->Int(0);
  });
  if (active >= kMaxActiveDisputes) {
    throw Errorf("maximum active disputes ({}) reached", kMaxActiveDisputes);
  }
  tasks::Task t = tasks::GetTaskTx(tx, task_id);
  if (t.State != "disputed") throw Errorf("task must be in disputed state, got {}", t.State);
  // One dispute settles a task: a second would take its fee for nothing.
  if (auto open = tx.QueryRow("SELECT dispute_id FROM disputes WHERE task_id = ? AND state NOT IN "
                              "('released', 'slashed', 'split_settled', 'final') LIMIT 1",
                              t.ID)) {
    throw Error(ErrDisputeOpen, fmt::format("{}: {}", ErrDisputeOpen.text, open->Text(0)));
  }
  if (disputant != t.Claimant && disputant != t.Publisher) throw Error(ErrNotParty);
  const std::string respondent = disputant == t.Publisher ? t.Claimant : t.Publisher;
  const std::string now = filed_at.empty() ? NowRFC3339()
                                           : boundedFiledAt(tx, t, filed_at, NowRFC3339()),
                    id = id_given.empty() ? credits::NewUUID() : std::string(id_given);
  wrapped("insert dispute", [&] {
    tx.Exec(
        "INSERT INTO disputes (dispute_id, task_id, disputant, respondent, state, dispute_fee, "
        "reason, filed_at) VALUES (?, ?, ?, ?, 'filed', ?, ?, ?)",
        id, t.ID, disputant, respondent, kDisputeFee, reason, now);
  });
  PeerState p = wrapped("get disputant peer", [&] { return account(tx, disputant); });
  if (tasks::MovesAccount(disputant) && p.ShellBalance < kDisputeFee)
    throw Error(credits::ErrInsufficientCredits);
  PeerState a = tasks::MoveAccountTx(tx, "lock dispute fee", p, -kDisputeFee, kDisputeFee, 0, &now);
  tasks::RecordMoveTx(tx, "lock.escrow", p, a, "", kDisputeFee,
                      fmt::format("Dispute fee for dispute {}", id), id, now);
  commit(tx);
  return Dispute{.DisputeID = id,
                 .TaskID = t.ID,
                 .Disputant = std::string(disputant),
                 .Respondent = respondent,
                 .State = "filed",
                 .DisputeFee = kDisputeFee,
                 .Reason = std::string(reason),
                 .FiledAt = now};
}

namespace {

// The full id a prefix names, compared byte for byte: ids of disputes are lowercase, and a
// prefix in other letters names none of them.
std::string resolveExact(store::Store& st, std::string_view table, std::string_view column,
                         std::string_view prefix, std::string_view kind) {
  if (prefix.size() == 36) return std::string(prefix);
  if (prefix.size() < 2) throw Errorf("{} ID prefix too short (min 2 chars)", kind);
  std::shared_lock lock(st.Mutex());
  std::vector<std::string> ids = wrapped(fmt::format("resolve {} prefix", kind), [&] {
    std::vector<std::string> out;
    for (const Row& r : st.DB().Query(fmt::format("SELECT {0} FROM {1} WHERE substr({0}, 1, ?) = "
                                                  "CAST(? AS TEXT) LIMIT 2",
                                                  column, table),
                                      static_cast<int64_t>(prefix.size()), prefix)) {
      out.push_back(r.Text(0));
    }
    return out;
  });
  if (ids.size() == 1) return ids[0];
  if (ids.empty()) throw Errorf("{} not found", kind);
  throw Errorf("ambiguous {} ID prefix {} (matches {})", kind, Quote(prefix), ids.size());
}

}  // namespace

std::string DisputeStore::ResolveDisputeID(std::string_view p) const {
  return resolveExact(st_, "disputes", "dispute_id", p, "dispute");
}
std::string DisputeStore::ResolveAppealID(std::string_view p) const {
  return resolveExact(st_, "dispute_appeals", "appeal_id", p, "appeal");
}

Dispute DisputeStore::GetDispute(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto row = wrapped("get dispute", [&] {
    return st_.DB().QueryRow("SELECT " + kDisputeColumns + " FROM disputes WHERE dispute_id = ?",
                             id);
  });
  if (!row) throw Errorf("dispute not found: {}", id);
  return disputeOf(*row);
}

Dispute DisputeStore::GetDisputeByTask(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  auto row = wrapped("get dispute by task", [&] {
    return st_.DB().QueryRow("SELECT " + kDisputeColumns +
                                 " FROM disputes WHERE task_id = ? ORDER BY filed_at DESC LIMIT 1",
                             task_id);
  });
  if (!row) throw Errorf("no dispute found for task: {}", task_id);
  return disputeOf(*row);
}

std::vector<Dispute> DisputeStore::ListDisputes(std::string_view state,
                                                std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<Dispute> out;
  wrapped("list disputes", [&] {
    for (const Row& r : st_.DB().Query(
             "SELECT " + kDisputeColumns +
                 " FROM disputes WHERE (? = '' OR state = ?) AND (? = '' OR task_id = ?) "
                 "ORDER BY filed_at DESC, rowid DESC",
             state, state, task_id, task_id)) {
      Dispute d = disputeOf(r);
      d.PaneledAt.clear();
      d.EvidenceCloseAt.clear();
      out.push_back(std::move(d));
    }
  });
  return out;
}

// ---- panel

void DisputeStore::AddPanelMember(std::string_view dispute_id, std::string_view arbitrator) {
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  auto d = wrapped("get dispute state", [&] { return findDisputeTx(tx, dispute_id); });
  if (!d) throw Errorf("get dispute state: dispute not found: {}", dispute_id);
  if (d->State != "filed" && d->State != "paneled") {
    throw Errorf("dispute not in filing/paneling state: {}", d->State);
  }
  if (arbitrator == d->Disputant || arbitrator == d->Respondent) throw Error(ErrPartySeat);
  const int64_t reward = wrapped("get task reward", [&] {
    auto row = tx.QueryRow("SELECT reward FROM tasks WHERE id = ?", d->TaskID);
    return row ? row->Int(0) : 0;
  });
  // Invitations go out until the seats are taken: one accepted late finds the panel full.
  const int64_t held = wrapped("count panel", [&] {
    return tx.QueryRow("SELECT COUNT(*) FROM dispute_panel WHERE dispute_id = ?", d->DisputeID)
        ->Int(0);
  });
  if (held >= PanelSize(reward)) throw Error(ErrPanelFull);
  PeerState p = wrapped("get arbitrator", [&] { return account(tx, arbitrator); });
  if (tasks::MovesAccount(arbitrator) && p.ShellBalance < kArbitratorDeposit)
    throw Error(credits::ErrInsufficientCredits);
  const std::string now = NowRFC3339();
  PeerState a = tasks::MoveAccountTx(tx, "lock arb deposit", p, -kArbitratorDeposit,
                                     kArbitratorDeposit, 0, &now);
  tasks::RecordMoveTx(tx, "lock.escrow", p, a, "", kArbitratorDeposit,
                      fmt::format("Arbitrator deposit for dispute {}", d->DisputeID), d->DisputeID,
                      now);
  wrapped("insert panel member", [&] {
    tx.Exec(
        "INSERT INTO dispute_panel (dispute_id, arbitrator, deposit, accepted_at) VALUES (?, ?, "
        "?, ?)",
        d->DisputeID, arbitrator, kArbitratorDeposit, now);
  });
  if (held + 1 >= PanelSize(reward)) {
    wrapped("advance to paneled", [&] {
      tx.Exec("UPDATE disputes SET state = 'paneled', paneled_at = ? WHERE dispute_id = ?", now,
              d->DisputeID);
    });
  }
  commit(tx);
}

std::vector<PanelMember> DisputeStore::GetPanelMembers(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<PanelMember> out;
  wrapped("query panel", [&] {
    for (const Row& r : st_.DB().Query(
             "SELECT " + kPanelColumns + " FROM dispute_panel WHERE dispute_id = ? ORDER BY rowid",
             id)) {
      out.push_back(seatOf(r));
    }
  });
  return out;
}

void DisputeStore::AdvanceDisputeState(std::string_view id, std::string_view next) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kMoves = {
      {"filed", {"paneled", "final"}},
      {"paneled", {"evidence_collected"}},
      {"evidence_collected", {"deliberating"}},
      {"deliberating", {"verdict", "appeal_window"}},
      {"verdict", {"appeal_window"}},
      {"appeal_window", {"released", "slashed", "split_settled", "appealed"}},
      {"appealed", {"final_verdict"}},
      {"final_verdict", {"released", "slashed", "split_settled", "final"}},
  };
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  auto d = wrapped("get state", [&] { return findDisputeTx(tx, id); });
  if (!d) throw Errorf("get state: dispute not found: {}", id);
  auto it = kMoves.find(d->State);
  if (it == kMoves.end()) throw Errorf("no transitions from state: {}", d->State);
  if (std::find(it->second.begin(), it->second.end(), next) == it->second.end()) {
    throw Errorf("invalid transition from {} to {}", d->State, next);
  }
  wrapped("update state", [&] {
    tx.Exec("UPDATE disputes SET state = ? WHERE dispute_id = ?", next, d->DisputeID);
  });
  const std::string now = NowRFC3339();
  const char* column = next == "paneled"                            ? "paneled_at"
                       : next == "verdict"                          ? "verdict_at"
                       : next == "final_verdict" || next == "final" ? "final_at"
                                                                    : nullptr;
  if (column) {
    tx.Exec(fmt::format("UPDATE disputes SET {} = ? WHERE dispute_id = ?", column), now,
            d->DisputeID);
  }
  commit(tx);
}

// ---- evidence and votes

EvidencePackage DisputeStore::SubmitEvidence(std::string_view id, std::string_view submitter,
                                             std::string_view role, int64_t sequence,
                                             std::string_view package_json) {
  if (sequence != 1 && sequence != 2) {
    throw Errorf("evidence sequence must be 1 or 2, got {}", sequence);
  }
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  auto d = wrapped("get dispute state", [&] { return findDisputeTx(tx, id); });
  if (!d) throw Errorf("get dispute state: dispute not found: {}", id);
  if (d->State != "paneled" && d->State != "evidence_collected") {
    throw Errorf("dispute not in evidence collection state: {}", d->State);
  }
  // Evidence speaks for a side: only the dispute's parties hand it in.
  if (submitter != d->Disputant && submitter != d->Respondent) {
    throw Error("only dispute parties can submit evidence");
  }
  EvidencePackage e{.EvidenceID = credits::NewUUID(),
                    .DisputeID = d->DisputeID,
                    .Submitter = std::string(submitter),
                    .Role = std::string(role),
                    .Sequence = sequence,
                    .PackageJSON = std::string(package_json),
                    .SubmittedAt = NowRFC3339()};
  wrapped("insert evidence", [&] {
    tx.Exec(
        "INSERT INTO dispute_evidence (evidence_id, dispute_id, submitter, role, sequence, "
        "package_json, submitted_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        e.EvidenceID, e.DisputeID, e.Submitter, e.Role, e.Sequence, e.PackageJSON, e.SubmittedAt);
  });
  commit(tx);
  return e;
}

void DisputeStore::CommitVerdict(std::string_view id, std::string_view arbitrator,
                                 std::string_view commit_hash) {
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  auto d = wrapped("get state", [&] { return findDisputeTx(tx, id); });
  if (!d) throw Errorf("get state: dispute not found: {}", id);
  if (d->State != "deliberating" && d->State != "evidence_collected") {
    throw Errorf("dispute not in deliberation/evidence state: {}", d->State);
  }
  auto res = wrapped("update commit", [&] {
    return tx.Exec(
        "UPDATE dispute_panel SET commit_hash = ?, committed_at = ? WHERE dispute_id = ? AND "
        "arbitrator = ? AND commit_hash IS NULL",
        commit_hash, NowRFC3339(), d->DisputeID, arbitrator);
  });
  if (res.RowsAffected == 0) throw Error("arbitrator not on panel or already committed");
  if (d->State == "evidence_collected") {
    wrapped("advance state", [&] {
      tx.Exec("UPDATE disputes SET state = 'deliberating' WHERE dispute_id = ?", d->DisputeID);
    });
  }
  commit(tx);
}

void DisputeStore::RevealVerdict(std::string_view id, std::string_view arbitrator,
                                 std::string_view verdict_type, std::string_view reasoning_hash,
                                 std::string_view nonce) {
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  auto d = wrapped("get state", [&] { return findDisputeTx(tx, id); });
  if (!d) throw Errorf("get state: dispute not found: {}", id);
  if (d->State != "deliberating") throw Errorf("dispute not in deliberating state: {}", d->State);
  auto row = wrapped("get commit", [&] {
    return tx.QueryRow(
        "SELECT COALESCE(commit_hash, ''), COALESCE(verdict_type, '') FROM dispute_panel WHERE "
        "dispute_id = ? AND arbitrator = ?",
        d->DisputeID, arbitrator);
  });
  if (!row) throw Error("get commit: arbitrator not on panel");
  if (row->Text(0).empty()) throw Error("no commit hash found for this arbitrator");
  if (!VerifyVerdictCommit(verdict_type, reasoning_hash, nonce, row->Text(0))) {
    throw Error("commit-reveal verification failed");
  }
  // A vote is cast once: a replayed reveal changes nothing.
  if (!row->Text(1).empty()) throw Error("verdict already revealed");
  wrapped("update reveal", [&] {
    tx.Exec(
        "UPDATE dispute_panel SET verdict_type = ?, revealed_at = ?, nonce = ? WHERE dispute_id = "
        "? AND arbitrator = ?",
        verdict_type, NowRFC3339(), nonce, d->DisputeID, arbitrator);
  });
  commit(tx);
}

Tally DisputeStore::TallyVerdicts(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  Tally t = tallyTx(tx, id);
  if (t.Majority == 0 &&
      !tx.QueryRow("SELECT 1 FROM dispute_panel WHERE dispute_id = ? AND verdict_type IS NOT NULL "
                   "AND verdict_type != ''",
                   id)) {
    t.Total = 0;
  }
  return t;
}

// ---- settlement

Dispute DisputeStore::SettleDispute(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  Dispute d = settleTx(tx, std::string(id), NowRFC3339());
  commit(tx);
  return d;
}

std::optional<Dispute> DisputeStore::SettleWhenAllRevealed(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  auto d = findDisputeTx(tx, id);
  if (!d || d->State != "deliberating") return std::nullopt;
  const std::vector<PanelMember> seats = panelTx(tx, d->DisputeID);
  const int64_t reward = [&] {
    auto row = tx.QueryRow("SELECT reward FROM tasks WHERE id = ?", d->TaskID);
    return row ? row->Int(0) : 0;
  }();
  if (static_cast<int>(seats.size()) < PanelSize(reward)) return std::nullopt;
  for (const auto& s : seats) {
    if (s.VerdictType.empty()) return std::nullopt;
  }
  Dispute out = settleTx(tx, d->DisputeID, NowRFC3339());
  commit(tx);
  return out;
}

Dispute DisputeStore::FinalizeDispute(std::string_view id) {
  settledScope told(settled_);
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  Dispute d = getDisputeTx(tx, id);
  if (d.State != "appeal_window") throw Errorf("dispute not in appeal_window state: {}", d.State);
  const std::string now = NowRFC3339();
  endWithOutcomeTx(tx, d, d.Outcome, now);
  closeDisputeTx(tx, d.DisputeID, "final", d.Outcome, now);
  commit(tx);
  return Dispute{.DisputeID = d.DisputeID,
                 .TaskID = d.TaskID,
                 .State = "final",
                 .FinalAt = now,
                 .Outcome = d.Outcome};
}

Dispute DisputeStore::AutoSplitDispute(std::string_view id) {
  settledScope told(settled_);
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  Dispute d = autoSplitTx(tx, std::string(id), NowRFC3339());
  commit(tx);
  return d;
}

std::optional<std::pair<std::string, double>> DisputeStore::TaskVerdictOf(const Dispute& d) const {
  std::shared_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto t = tasks::GetTaskTx(tx, d.TaskID);
  return taskVerdict(d, t, d.Outcome);
}

nlohmann::ordered_json DisputeStore::ArbitrateByTally(std::string_view id, std::string_view verdict,
                                                      double ratio) {
  settledScope told(settled_);
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  Dispute d = getDisputeTx(tx, id);
  tasks::Task t = tasks::GetTaskTx(tx, d.TaskID);
  const bool tallied =
      d.Outcome == "favor-disputant" || d.Outcome == "favor-respondent" || d.Outcome == "split";
  if (!tallied || (d.State != "appeal_window" && !IsEndState(d.State))) throw Error(ErrNoTally);
  auto want = taskVerdict(d, t, d.Outcome);
  if (!want) throw Error(ErrNoTally);
  if (verdict != want->first || (verdict == "split" && std::fabs(ratio - want->second) > 1e-9)) {
    throw Error(ErrVerdictMismatch,
                want->first == "split"
                    ? fmt::format("{}: split {:.2f}", ErrVerdictMismatch.text, want->second)
                    : fmt::format("{}: {}", ErrVerdictMismatch.text, want->first));
  }
  if (d.State == "appeal_window" && want->first != "claimant") throw Error(ErrAppealWindowOpen);
  const std::string now = NowRFC3339();
  tasks::Task out =
      wrapped("arbitrate", [&] { return tasks::ArbitrateTaskTx(tx, t.ID, verdict, ratio, now); });
  noteSettledTask(t.ID);
  if (d.State == "appeal_window") closeDisputeTx(tx, d.DisputeID, "final", d.Outcome, now);
  commit(tx);
  return tasks::ToJSON(out);
}

// ---- appeals and split verdicts

Appeal DisputeStore::FileAppeal(std::string_view id, std::string_view appellant,
                                std::string_view reason, std::string_view new_evidence_ref,
                                std::string_view id_given) {
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  Dispute d = getDisputeTx(tx, id);
  if (d.State != "appeal_window") {
    throw Errorf("dispute must be in appeal_window state, got {}", d.State);
  }
  if (auto at = ParseRFC3339Clock(d.VerdictAt)) {
    if (std::chrono::system_clock::now() - *at > DisputeHour() * 48) {
      throw Error("appeal window expired (48h from verdict)");
    }
  }
  if (appellant != d.Disputant && appellant != d.Respondent) {
    throw Error("only dispute parties can appeal");
  }
  auto n = tx.QueryRow("SELECT COUNT(*) FROM dispute_appeals WHERE dispute_id = ?", d.DisputeID);
  if (n && n->Int(0) >= 1) throw Errorf("maximum {} appeal(s) per dispute reached", 1);
  if (new_evidence_ref.empty()) {
    throw Error("appeal requires at least 1 new evidence artifact not in original case");
  }
  PeerState p = account(tx, appellant);
  if (tasks::MovesAccount(appellant) && p.ShellBalance < kAppealFee)
    throw Error(credits::ErrInsufficientCredits);
  const std::string now = NowRFC3339(),
                    aid = id_given.empty() ? credits::NewUUID() : std::string(id_given);
  PeerState a = tasks::MoveAccountTx(tx, "lock appeal fee", p, -kAppealFee, kAppealFee, 0, &now);
  tasks::RecordMoveTx(tx, "lock.escrow", p, a, "", kAppealFee,
                      fmt::format("Appeal fee for dispute {}", d.DisputeID), aid, now);
  wrapped("insert appeal", [&] {
    tx.Exec(
        "INSERT INTO dispute_appeals (appeal_id, dispute_id, appellant, appeal_fee, reason, "
        "original_verdict, new_evidence_ref, filed_at, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "'filed')",
        aid, d.DisputeID, appellant, kAppealFee, reason, d.Outcome, new_evidence_ref, now);
  });
  wrapped("advance dispute state", [&] {
    tx.Exec("UPDATE disputes SET state = 'appealed', appeal_id = ? WHERE dispute_id = ?", aid,
            d.DisputeID);
  });
  commit(tx);
  return Appeal{.AppealID = aid,
                .DisputeID = d.DisputeID,
                .Appellant = std::string(appellant),
                .AppealFee = kAppealFee,
                .Reason = std::string(reason),
                .NewEvidenceRef = std::string(new_evidence_ref),
                .FiledAt = now,
                .State = "filed"};
}

Appeal DisputeStore::GetAppeal(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto row = wrapped("get appeal", [&] {
    return st_.DB().QueryRow(
        "SELECT " + kAppealColumns + " FROM dispute_appeals WHERE appeal_id = ?", id);
  });
  if (!row) throw Errorf("appeal not found: {}", id);
  return appealOf(*row);
}

Appeal DisputeStore::SettleAppeal(std::string_view id, std::string_view outcome,
                                  std::string_view settler) {
  settledScope told(settled_);
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  auto row = wrapped("get appeal", [&] {
    return tx.QueryRow("SELECT " + kAppealColumns + " FROM dispute_appeals WHERE appeal_id = ?",
                       id);
  });
  if (!row) throw Errorf("get appeal: appeal not found: {}", id);
  Appeal a = appealOf(*row);
  if (a.State == "final") throw Error("appeal already finalized");
  if (outcome != "upheld" && outcome != "overturned") {
    throw Errorf("invalid appeal outcome: {} (must be 'overturned' or 'upheld')", outcome);
  }
  Dispute d = getDisputeTx(tx, a.DisputeID);
  if (settler == d.Disputant || settler == d.Respondent) {
    throw Error("a party cannot settle an appeal of its own dispute");
  }
  const std::string now = NowRFC3339();
  endAppealTx(tx, a, outcome, false, now);
  commit(tx);
  a.State = "final";
  a.Outcome = std::string(outcome);
  a.VerdictAt = now;
  a.NewEvidenceRef.clear();
  a.FiledAt.clear();
  return a;
}

Dispute DisputeStore::SettleSplitVerdict(std::string_view id, double ratio) {
  if (!(ratio >= 0.3 && ratio <= 0.7)) ratio = 0.5;
  settledScope told(settled_);
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  Dispute d = getDisputeTx(tx, id);
  // A split verdict settles a dispute once, before the panel's settlement has moved anything.
  static const std::vector<std::string> kOpen = {"filed", "paneled", "evidence_collected",
                                                 "deliberating", "verdict"};
  if (std::find(kOpen.begin(), kOpen.end(), d.State) == kOpen.end()) {
    throw Errorf("dispute already settled: {}", d.State);
  }
  const std::string now = NowRFC3339();
  settleTaskTx(tx, d.TaskID, "split", ratio, now);
  wrapped("finalize task", [&] {
    tx.Exec(
        "UPDATE tasks SET state = 'split_settled', settled_at = ?, state_entered_at = ? WHERE id = "
        "? AND state = 'released'",
        now, now, d.TaskID);
  });
  int64_t pool = takeFeeTx(tx, d, "burn dispute fee", now);
  const std::vector<PanelMember> seats = panelTx(tx, d.DisputeID);
  for (const auto& s : seats) returnDepositTx(tx, d, s, "return arb deposit", now);
  // The majority is paid out of the pool as at settlement; mediation standing follows the vote.
  payPanelTx(tx, d, seats, pool, now);
  for (const auto& s : seats) {
    if (!s.InMajority) continue;
    try {
      mediationTx(tx, s.Arbitrator, *s.InMajority == 1 ? 1.0 : -0.5);
    } catch (const std::exception&) {
    }
  }
  for (const std::string& party : {d.Disputant, d.Respondent}) {
    tx.Exec("UPDATE peers SET reputation_global = reputation_global - 1.0 WHERE did = ?", party);
  }
  const std::string outcome = fmt::format("split_{:.0f}_{:.0f}", 100 * ratio, 100 * (1 - ratio));
  closeDisputeTx(tx, d.DisputeID, "final", outcome, now);
  commit(tx);
  return Dispute{.DisputeID = d.DisputeID,
                 .TaskID = d.TaskID,
                 .Disputant = d.Disputant,
                 .Respondent = d.Respondent,
                 .State = "final",
                 .FinalAt = now,
                 .Outcome = outcome};
}

}  // namespace velk::disputes
