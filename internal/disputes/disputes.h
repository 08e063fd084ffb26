// Package disputes: the disputes of rejected tasks. A dispute is filed against a fee by a party
// of a disputed task; a panel of uninvolved arbitrators is seated, each against a deposit; both
// parties hand in evidence; each arbitrator commits to a verdict by its hash and later reveals
// it; the tally settles the panel (deposits back, no-shows slashed, the majority paid out of the
// dispute fee and the slashed deposits) and opens an appeal window; when the dispute ends, its
// final outcome settles the task's escrow, reward and deposit through the task store. Stalled
// disputes are moved on by a time-out sweep.
//
// Money is conserved: whatever a dispute takes from an account that no party or arbitrator
// receives goes to the treasury, with its credit events.
//
// Thread-safety: DisputeStore is safe for concurrent use; it borrows the store, which must
// outlive it. Every operation that writes runs in one transaction under the store's exclusive
// lock; failures throw velk::Error and leave every row as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velk::store {
class Store;
}

namespace velk::disputes {

inline constexpr int64_t kDisputeFee = 500;
inline constexpr int64_t kArbitratorDeposit = 300;
inline constexpr int64_t kArbitratorReward = 200;
inline constexpr int64_t kAppealFee = 1000;
inline constexpr int kMaxActiveDisputes = 3;
inline constexpr int64_t kLargePanelReward = 20000;

inline const Sentinel ErrNotParty{"only task parties can file a dispute"};
inline const Sentinel ErrPartySeat{"peer is a party to the dispute"};
inline const Sentinel ErrPanelFull{"the panel is full"};
inline const Sentinel ErrVerdictMismatch{"verdict differs from the panel's tally"};
inline const Sentinel ErrDisputeOpen{"the task already has an open dispute"};
inline const Sentinel ErrNoTally{"the panel has not reached a verdict yet"};
inline const Sentinel ErrAppealWindowOpen{
    "the appeal window is open: the claimant may still appeal"};

// Seats a dispute needs: 3 for a task reward up to 20000, 5 above.
int PanelSize(int64_t reward);
// The lowercase hex SHA-256 of verdict type, reasoning hash and nonce joined with nothing
// between them.
std::string VerdictCommitment(std::string_view verdict, std::string_view reasoning_hash,
                              std::string_view nonce);
// Byte-for-byte comparison of the commitment of the three texts with commit_hash.
bool VerifyVerdictCommit(std::string_view verdict, std::string_view reasoning_hash,
                         std::string_view nonce, std::string_view commit_hash);
// One hour of the dispute windows (panel, evidence, commit, reveal, appeal):
// VELK_DISPUTE_HOUR (a duration text) where tests shorten them all at once.
std::chrono::nanoseconds DisputeHour();
// Whether a dispute state is one in which the dispute has ended.
bool IsEndState(std::string_view state);
// How long the id of a message between nodes is kept at least: 14 dispute days, longer than
// every window of a dispute together.
std::chrono::nanoseconds SeenMessageKeep();

struct Dispute {
  std::string DisputeID{}, TaskID{}, Disputant{}, Respondent{}, State{};
  int64_t DisputeFee = 0;
  std::string Reason{}, FiledAt{};
  std::string PaneledAt{}, EvidenceCloseAt{}, VerdictAt{}, FinalAt{}, Outcome{}, AppealID{};
};
nlohmann::ordered_json ToJSON(const Dispute& d);

struct PanelMember {
  std::string DisputeID{}, Arbitrator{};
  int64_t Deposit = 0;
  std::string AcceptedAt{}, CommitHash{}, CommittedAt{}, VerdictType{}, RevealedAt{}, Nonce{};
  std::optional<int64_t> InMajority{};
  int64_t Reward = 0;
};
nlohmann::ordered_json ToJSON(const PanelMember& p);

struct EvidencePackage {
  std::string EvidenceID{}, DisputeID{}, Submitter{}, Role{};
  int64_t Sequence = 0;
  std::string PackageJSON{}, SubmittedAt{};
};
nlohmann::ordered_json ToJSON(const EvidencePackage& e);

struct Appeal {
  std::string AppealID{}, DisputeID{}, Appellant{};
  int64_t AppealFee = 0;
  std::string Reason{}, NewEvidenceRef{}, FiledAt{}, State{}, Outcome{}, VerdictAt{};
};
nlohmann::ordered_json ToJSON(const Appeal& a);

struct Tally {
  std::string Outcome{};
  int64_t Majority = 0, Total = 0;
};

// How this node answers an invitation to a panel: "auto" takes the seat at once (up to
// kMaxAutoSeats open seats, past them it asks), "ask" records it and locks nothing until the
// operator joins, "off" refuses it.
inline constexpr std::string_view kInvitationsAuto = "auto";
inline constexpr std::string_view kInvitationsAsk = "ask";
inline constexpr std::string_view kInvitationsOff = "off";
inline constexpr int64_t kMaxAutoSeats = 3;
bool IsInvitationMode(std::string_view mode);

// An invitation this node was sent and has not answered: the disputant's signed message.
struct Invitation {
  std::string DisputeID{}, Inviter{}, Message{}, ReceivedAt{};
};

// A signed message between nodes as this node applied or sent it.
struct KeptMessage {
  std::string MsgID{}, Data{};
};
// How many messages of one dispute a node keeps to hand on; a dispute's own moves need far fewer.
inline constexpr int64_t kMaxKeptMessages = 512;

// A task "disputed" here whose dispute this node does not hold.
struct UnfiledTask {
  std::string TaskID{}, Publisher{}, Claimant{};
};

struct Eligibility {
  bool Eligible = false;
  std::string Reason{};
};

struct ArbCandidate {
  std::string DID{};
  double Score = 0, RepGlobal = 0, MedScore = 0, AccuracyRate = 0, DiversityScore = 0;
};
// The ranking score of a candidate with its random part r in [0, 1).
double ScoreOf(const ArbCandidate& c, double r);

class DisputeStore {
 public:
  // own: this node's DID; when set, credit moves change only its own account (and the
  // treasury's side of what it pays), since every other account is kept by its own node and a
  // dispute of other nodes is held here as a replica of their records. Empty moves every
  // account (one book for all, as in the store's own tests).
  explicit DisputeStore(store::Store& st, std::string own = {});

  // Told the id of every disputed task a call of this store ended by a verdict, after the call
  // committed and released the store's lock, on the calling thread; set once, before the store
  // is used from more than one thread. A row of the time-out sweep whose move was rolled back
  // may be told as well: its task is still "disputed".
  void OnTaskSettled(std::function<void(const std::string& task_id)> fn) {
    settled_ = std::move(fn);
  }

  // Only a party of the task may file, once while a dispute of the task is open
  // (ErrDisputeOpen naming it); the other party is the respondent. id: the dispute's
  // identifier when the record comes from the disputant's node, else a new one; filed_at: that
  // node's filing time (bounded by now and the task's move to "disputed"), else now.
  Dispute FileDispute(std::string_view task_id, std::string_view disputant, std::string_view reason,
                      std::string_view id = {}, std::string_view filed_at = {});
  std::string ResolveDisputeID(std::string_view id_or_prefix) const;
  std::string ResolveAppealID(std::string_view id_or_prefix) const;
  Dispute GetDispute(std::string_view id) const;
  Dispute GetDisputeByTask(std::string_view task_id) const;
  // Newest filed first; empty filters match all.
  std::vector<Dispute> ListDisputes(std::string_view state, std::string_view task_id) const;

  // Seats an arbitrator against its deposit; a party of the dispute is refused.
  void AddPanelMember(std::string_view dispute_id, std::string_view arbitrator);
  std::vector<PanelMember> GetPanelMembers(std::string_view dispute_id) const;
  Eligibility CheckArbitratorEligibility(std::string_view did, std::string_view dispute_id) const;
  void AdvanceDisputeState(std::string_view dispute_id, std::string_view new_state);

  EvidencePackage SubmitEvidence(std::string_view dispute_id, std::string_view submitter,
                                 std::string_view role, int64_t sequence,
                                 std::string_view package_json);
  void CommitVerdict(std::string_view dispute_id, std::string_view arbitrator,
                     std::string_view commit_hash);
  void RevealVerdict(std::string_view dispute_id, std::string_view arbitrator,
                     std::string_view verdict_type, std::string_view reasoning_hash,
                     std::string_view nonce);
  Tally TallyVerdicts(std::string_view dispute_id) const;
  // Settles the panel and opens the appeal window; the task waits for the dispute's end.
  Dispute SettleDispute(std::string_view dispute_id);
  // Settles a deliberating dispute whose full panel has revealed, as every node holding it does
  // when the last reveal arrives; nullopt when it is not such a dispute.
  std::optional<Dispute> SettleWhenAllRevealed(std::string_view dispute_id);
  // Ends a dispute in its appeal window and settles its task by the outcome.
  Dispute FinalizeDispute(std::string_view dispute_id);
  Dispute AutoSplitDispute(std::string_view dispute_id);

  // id: the appeal's identifier when the record comes from the appellant's node, else a new one.
  Appeal FileAppeal(std::string_view dispute_id, std::string_view appellant,
                    std::string_view reason, std::string_view new_evidence_ref,
                    std::string_view id = {});
  Appeal GetAppeal(std::string_view appeal_id) const;
  // settler: the DID deciding; a party of the dispute may not decide its own appeal.
  Appeal SettleAppeal(std::string_view appeal_id, std::string_view outcome,
                      std::string_view settler);
  // Only for a dispute that has no settlement yet; closes dispute and task.
  Dispute SettleSplitVerdict(std::string_view dispute_id, double ratio);

  // The task verdict ("claimant", "publisher", "split") and ratio a dispute's outcome gives
  // its task, nullopt when the outcome settles nothing yet.
  std::optional<std::pair<std::string, double>> TaskVerdictOf(const Dispute& d) const;
  // The publisher's arbitration of a disputed task: applies the verdict the panel tallied, and
  // only that one (ErrVerdictMismatch naming the tallied verdict otherwise; ErrNoTally before
  // the panel settled). While the appeal window is open only a publisher that lost may settle
  // at once, giving up its own appeal (ErrAppealWindowOpen); the dispute then ends. Returns
  // the settled task as JSON.
  nlohmann::ordered_json ArbitrateByTally(std::string_view dispute_id, std::string_view verdict,
                                          double ratio);

  // The seven time-out steps, each due row in a savepoint of its own: a row whose move fails
  // is left as it was and reported with the failure.
  std::vector<std::string> CheckDisputeTimeouts(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // The ids of the messages from other nodes that were applied or refused for good; each is
  // kept until its expiry and past it while its dispute is held and has not ended.
  bool SeenMessage(std::string_view msg_id) const;
  void RecordSeenMessage(std::string_view msg_id, std::string_view dispute_id,
                         std::chrono::system_clock::time_point expires);
  // Drops the expired ids; returns how many.
  int64_t ExpireSeenMessages(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Keeps a message this node applied or sent, for a node of the dispute that missed it; false
  // when it was kept already or the dispute holds kMaxKeptMessages. Dropped with its seen id.
  bool KeepMessage(std::string_view msg_id, std::string_view dispute_id, std::string_view data);
  // The kept messages of a dispute in the order they were kept.
  std::vector<KeptMessage> KeptMessages(std::string_view dispute_id) const;
  // The disputes held here in which did is a party or holds a seat (open_only: not ended).
  std::vector<std::string> SharedDisputes(std::string_view did, bool open_only) const;
  // The disputes of a task held here in which did is a party.
  std::vector<std::string> DisputesOfTaskFor(std::string_view task_id, std::string_view did) const;
  // The tasks in "disputed" without a dispute row here, oldest move first.
  std::vector<UnfiledTask> DisputedWithoutFiling() const;

  // The operator's setting for invitations ("ask" until one is set).
  std::string InvitationMode() const;
  void SetInvitationMode(std::string_view mode);
  // One invitation kept per dispute; a second of the same dispute is ignored.
  void RecordInvitation(std::string_view dispute_id, std::string_view inviter,
                        std::string_view message);
  std::optional<Invitation> FindInvitation(std::string_view dispute_id) const;
  void DropInvitation(std::string_view dispute_id);
  // The seats a DID holds on disputes that have not ended.
  int64_t OpenSeats(std::string_view did) const;

  std::vector<std::string> SelectArbitrationPanel(std::string_view dispute_id, int count) const;
  ArbCandidate scoreArbCandidate(std::string_view did) const;
  std::vector<Dispute> ListFiledDisputes() const { return ListDisputes("filed", ""); }

 private:
  store::Store& st_;
  std::string own_;
  std::function<void(const std::string&)> settled_;
};

}  // namespace velk::disputes
