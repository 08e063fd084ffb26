// Task messages between nodes: the one wire form of the gossip topic "/velk/tasks", the direct
// stream "/velk/task-sync/1.0.0" and outbox envelopes of type "task", and the receive side that
// applies them to the task store.
//
// A message is signed by its sender over the whole of what a receiver acts on (every member but
// the signature itself and the deposit proof, which carries its own), and the sender must hold
// the role its action needs on this node's own copy of the task: the publisher for created,
// cancelled, accepted and rejected; the claimant for claimed, submitted, abandoned and disputed;
// the publisher for expired; either party for re-opened. A claimant's move that brings its
// claimant to a copy of a task that asks for a deposit counts only with the proof of the
// claimant's lock (deposit_lock.h); on the publisher's node a claim also meets the tier gate,
// and the claimant's later "claimed" news moves only the lease that node follows. Anything else
// changes nothing. Contribution receipts carried with payout splits are stored only when their
// CID matches their fields and every signature verifies.
//
// Thread-safety: TaskGossip is safe for concurrent use; it borrows the store and the accounts.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/objects.h"
#include "internal/tasks/deposit_lock.h"
#include "internal/tasks/receipts.h"
#include "internal/tasks/tasks.h"

namespace velk::credits {
class Accounts;
}

namespace velk::tasks {

inline constexpr std::string_view kTopic = "/velk/tasks";
inline constexpr std::string_view kSyncProtocol = "/velk/task-sync/1.0.0";
inline constexpr size_t kMaxSyncMessage = 1048576;

struct taskGossipMsg {
  std::string Action{};
  ::velk::tasks::Task Task{};
  std::string Sender{}, Sig{};
  // Evidence packages ("esdp" or "evidence" objects) of the task, carried by a submission.
  std::vector<protocol::ProtocolObject> EvidenceObjects{};
  std::vector<PayoutSplit> PayoutSplits{};
  // Travel only with payout splits, on "submitted" and "accepted".
  std::vector<ContributionReceipt> ContributionReceipts{};
  std::optional<TaskBid> Bid{};  // the bid of a "bid" message
  // The claimant's proof of its deposit lock (deposit_lock.h), beside the signature and not
  // under it, on the claimant's messages of a task that asks for a deposit.
  std::optional<credits::EventNode> DepositLock{};
};
inline constexpr size_t kMaxEvidenceObjects = 32;
std::string Encode(const taskGossipMsg& m);
// Throws velk::Error on anything that is not a task message.
taskGossipMsg Decode(std::string_view data);
// The bytes the signature covers: the canonical JSON of the message without "sig" and
// "deposit_lock".
std::string SignedPayload(const taskGossipMsg& m);
void Sign(taskGossipMsg& m, std::string_view private_key, std::string_view did);

// Why an evidence object a message carries cannot be taken, or nullopt when it can: it must be
// an evidence package of the message's task whose CID is the one recomputed from its content,
// submitted by the message's sender (whose signature, when the package has one, verifies).
std::optional<std::string> CarriedEvidenceFault(const protocol::ProtocolObject& o,
                                                const std::string& task_id,
                                                const std::string& sender);

// What a received message did, for the log and the tests.
enum class Outcome { kApplied, kIgnored, kRefused };

// What one node takes from its peers, so that no key fills its store: a publisher key has at
// most OpenPerPublisher open tasks stored here and brings at most CreatedPerHour new ones an
// hour; at most NewAccountsPerMinute accounts of DIDs never seen before are added a minute.
struct IntakeLimits {
  int64_t OpenPerPublisher = 1000;
  int64_t CreatedPerHour = 1000;
  int64_t NewAccountsPerMinute = 120;
};

class TaskGossip {
 public:
  TaskGossip(TaskStore& tasks, credits::Accounts& accounts, std::string self_did)
      : tasks_(tasks), accounts_(accounts), self_(std::move(self_did)) {}

  // Where checked evidence objects go (the protocol object registry); without one, carried
  // evidence is checked and dropped. Set before the first Handle. A throw is logged.
  void SetEvidenceStore(std::function<void(const protocol::ProtocolObject&)> put) {
    putEvidence_ = std::move(put);
  }

  Outcome Handle(const taskGossipMsg& m);
  // The same; after an applied message, *after is the task as this node holds it then (read
  // once for the caller and the move listener), or nullopt when it cannot be read.
  Outcome Handle(const taskGossipMsg& m, std::optional<Task>* after);
  // Set before the first Handle.
  void SetLimits(const IntakeLimits& l) { limits_ = l; }

  // Told after every message that moved a task here (not a bid, not a copy that changed
  // nothing), with the message and the task as this node holds it afterwards; it runs on the
  // caller's thread after the move committed. wanted, when set, is asked first, so that the
  // task is not read again when no one listens. Set before the first Handle; a throw is
  // logged and changes no outcome.
  using MoveListener = std::function<void(const taskGossipMsg& m, const Task& after)>;
  void SetMoveListener(MoveListener moved, std::function<bool()> wanted = {}) {
    moved_ = std::move(moved);
    wanted_ = std::move(wanted);
  }
  // What the publisher's node answers a claim it did not take, so that the claimant's node
  // voids its claim at once rather than holding it and its deposit: this node's own copy of its
  // task with the copy's state as action, when it is cancelled or another claim holds it (or,
  // with refused, when the claim was refused while the task stays open). Unsigned; nullopt when
  // no answer is due (not this node's task, the claim taken, or the claim not signed by the
  // claimant it names).
  std::optional<taskGossipMsg> ClaimAnswer(const taskGossipMsg& claim, Outcome done) const;
  // Whether this node may hold a task of this scope: anyone for a global task; for a private
  // or organisation task only a DID its scope names, or its publisher or claimant.
  bool MayHold(const Task& t) const;
  // The DIDs other than this node that should hear of a task directly.
  std::vector<std::string> Recipients(const Task& t) const;

 private:
  // The checks and the move; moved is set when the task here changed. read holds the task as
  // read after the last write of the move to it, when handle read it then anyway.
  Outcome handle(const taskGossipMsg& m, bool& moved, std::optional<std::optional<Task>>& read);
  Outcome refuse(const taskGossipMsg& m, std::string_view why);
  // The helpers that write a copy say whether the task here changed.
  bool applyCopy(const Task& t);
  Outcome handleBid(const taskGossipMsg& m);
  void keepSigned(const taskGossipMsg& m);
  void importManifest(const Task& t);
  void importEvidence(const taskGossipMsg& m);
  // Stores the carried receipts that are this task's, whose CID matches their fields and that
  // a party of this node's copy of the task signed; the count stored.
  size_t importReceipts(const taskGossipMsg& m);
  // The timers' news ("expired", "re-opened") and a publisher's reopening of a known task.
  Outcome handleTimerNews(const taskGossipMsg& m, bool& moved);
  Outcome handleReopened(const taskGossipMsg& m, const Task& local, bool& moved);
  // A copy that is no cancellation, carrying this node's own amounts where it is a party;
  // released says the amounts may have moved since local was read.
  bool applyPartyCopy(const Task& t, const std::optional<Task>& local, bool released);
  // The publisher's cancellation; a claim of this node that crossed it is voided with it.
  bool applyCancellation(const Task& cancelled, bool held);

  // Why a claimant move that brings its sender as claimant to this node's copy (or a copy new
  // here) of a task that asks for a deposit does not show the deposit locked, or nullopt.
  std::optional<std::string> depositFault(const taskGossipMsg& m, const std::optional<Task>& local);
  // Why a "claimed" on this publisher's copy (local) speaks of a claim that ended here or of
  // another claim than the one held, or nullopt.
  std::optional<std::string> endedClaimFault(const taskGossipMsg& m, const Task& local);
  // The publisher's node follows the lease of a claim made elsewhere from the claimant's
  // messages: the claim, then its heartbeat news.
  void followLease(const taskGossipMsg& m, bool fresh);

  // An account for a DID a message names, within the minute's allowance of new ones; throws
  // when the allowance is used up.
  void ensurePeer(const std::string& did);
  // Whether a new task of this publisher is within its allowance (counted when it is).
  std::optional<std::string> intakeFault(const Task& t);

  TaskStore& tasks_;
  credits::Accounts& accounts_;
  std::string self_;
  IntakeLimits limits_;
  std::mutex intake_mu_;
  std::deque<std::chrono::steady_clock::time_point> new_accounts_;
  // Per publisher, the tasks it brought this hour: a task that arrives twice before it is stored
  // (two exchanges at once, a copy refused after the count) counts once.
  struct createdTask {
    std::chrono::steady_clock::time_point at;
    std::string id;
  };
  std::map<std::string, std::deque<createdTask>> created_;
  std::function<void(const protocol::ProtocolObject&)> putEvidence_;
  MoveListener moved_;
  std::function<bool()> wanted_;
};

}  // namespace velk::tasks
