#include "internal/tasks/gossip.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/credits/credits.h"
#include "internal/credits/gossip.h"
#include "internal/identity/identity.h"
#include "internal/protocol/esdp.h"
#include "internal/store/batch.h"
#include "internal/store/store.h"
#include "jws/jws.h"

namespace velk::tasks {
namespace {

using json = nlohmann::json;

json unsignedBody(const taskGossipMsg& m) {
  json j;
  j["action"] = m.Action;
  j["task"] = json(ToJSON(m.Task));
  if (m.Bid) j["bid"] = json(ToJSON(*m.Bid));
  j["sender"] = m.Sender;
  if (!m.EvidenceObjects.empty()) j["evidence_objects"] = m.EvidenceObjects;
  if (!m.PayoutSplits.empty()) {
    j["payout_splits"] = json::array();
    for (const auto& p : m.PayoutSplits) j["payout_splits"].push_back(json(ToJSON(p)));
  }
  if (!m.ContributionReceipts.empty()) {
    j["contribution_receipts"] = json::array();
    for (const auto& r : m.ContributionReceipts) {
      j["contribution_receipts"].push_back(json(ToJSON(r)));
    }
  }
  return j;
}

protocol::ProtocolObject evidenceObjectFromJSON(const json& o) {
  if (!o.is_object()) throw Error("task message evidence object is not an object");
  auto text = [&](const char* key) -> std::string {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) throw Errorf("task message evidence member {} is not a text", key);
    return it->get<std::string>();
  };
  return protocol::ProtocolObject{.CID = text("cid"),
                                  .ObjType = text("obj_type"),
                                  .TaskID = text("task_id"),
                                  .SemanticID = text("semantic_id"),
                                  .Author = text("author"),
                                  .Refs = text("refs"),
                                  .PayloadJSON = text("payload_json"),
                                  .CreatedAt = text("created_at")};
}

bool publisherAction(std::string_view a) {
  return a == "created" || a == "cancelled" || a == "accepted" || a == "rejected";
}
bool claimantAction(std::string_view a) {
  return a == "claimed" || a == "submitted" || a == "abandoned" || a == "disputed";
}

}  // namespace

std::string Encode(const taskGossipMsg& m) {
  nlohmann::ordered_json j;
  j["action"] = m.Action;
  j["task"] = ToJSON(m.Task);
  if (m.Bid) j["bid"] = ToJSON(*m.Bid);
  j["sender"] = m.Sender;
  if (!m.Sig.empty()) j["sig"] = m.Sig;
  if (m.DepositLock) j["deposit_lock"] = DepositLockToJSON(*m.DepositLock);
  if (!m.EvidenceObjects.empty()) j["evidence_objects"] = m.EvidenceObjects;
  if (!m.PayoutSplits.empty()) {
    j["payout_splits"] = nlohmann::ordered_json::array();
    for (const auto& p : m.PayoutSplits) j["payout_splits"].push_back(ToJSON(p));
  }
  if (!m.ContributionReceipts.empty()) {
    j["contribution_receipts"] = nlohmann::ordered_json::array();
    for (const auto& r : m.ContributionReceipts) j["contribution_receipts"].push_back(ToJSON(r));
  }
  return j.dump();
}

taskGossipMsg Decode(std::string_view data) {
  json j = velk::ParseJSONOrDiscard(data);
  if (j.is_discarded() || !j.is_object()) throw Error("task message is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw Errorf("task message member {} is not a text", key);
    return it->get<std::string>();
  };
  taskGossipMsg m;
  m.Action = text("action");
  if (m.Action.empty()) throw Error("task message without action");
  auto t = j.find("task");
  if (t == j.end() || !t->is_object()) throw Error("task message without task");
  m.Task = TaskFromJSON(*t);
  if (auto b = j.find("bid"); b != j.end() && !b->is_null()) m.Bid = TaskBidFromJSON(*b);
  m.Sender = text("sender");
  m.Sig = text("sig");
  if (auto d = j.find("deposit_lock"); d != j.end() && !d->is_null()) {
    m.DepositLock = DepositLockFromJSON(*d);
  }
  if (auto e = j.find("evidence_objects"); e != j.end() && !e->is_null()) {
    if (!e->is_array()) throw Error("task message member evidence_objects is not an array");
    if (e->size() > kMaxEvidenceObjects)
      throw Error("task message carries too many evidence objects");
    for (const auto& o : *e) m.EvidenceObjects.push_back(evidenceObjectFromJSON(o));
  }
  if (auto s = j.find("payout_splits"); s != j.end() && !s->is_null()) {
    if (!s->is_array()) throw Error("task message member payout_splits is not an array");
    if (s->size() > 64) throw Error("task message carries too many payout splits");
    for (const auto& p : *s) m.PayoutSplits.push_back(PayoutSplitFromJSON(p));
  }
  if (auto r = j.find("contribution_receipts"); r != j.end() && !r->is_null()) {
    if (!r->is_array()) throw Error("task message member contribution_receipts is not an array");
    if (r->size() > 64) throw Error("task message carries too many contribution receipts");
    for (const auto& e : *r) m.ContributionReceipts.push_back(ContributionReceiptFromJSON(e));
  }
  return m;
}

std::string SignedPayload(const taskGossipMsg& m) { return jws::Canonicalize(unsignedBody(m)); }

void Sign(taskGossipMsg& m, std::string_view private_key, std::string_view did) {
  m.Sender = std::string(did);
  m.Sig = jws::Sign(private_key, did, SignedPayload(m));
}

Outcome TaskGossip::refuse(const taskGossipMsg& m, std::string_view why) {
  const std::string& id = m.Task.ID.empty() && m.Bid ? m.Bid->TaskID : m.Task.ID;
  log::Linef("[tasks] ✗ refused {} for task {} from {}: {}", m.Action, Prefix(id, 16),
             Prefix(m.Sender, 16), why);
  return Outcome::kRefused;
}

bool TaskGossip::applyCopy(const Task& t) {
  try {
    return tasks_.SyncTaskFromGossip(t);
  } catch (const std::exception& sync) {
    if (!Is(sync, ErrTaskNotFound)) {
      log::Linef("[tasks] gossip: sync task {}: {}", t.ID, sync.what());
      return false;
    }
    try {
      ensurePeer(t.Publisher);
      return tasks_.ImportTask(t);
    } catch (const std::exception& imp) {
      log::Linef("[tasks] gossip: sync/import task {}: sync={} import={}", t.ID, sync.what(),
                 imp.what());
      return false;
    }
  }
}

bool TaskGossip::applyPartyCopy(const Task& t, const std::optional<Task>& local, bool released) {
  Task copy = t;
  if (local && !self_.empty() && (local->Publisher == self_ || local->Claimant == self_)) {
    // On a task this node is a party to, the amounts come from its own moves only, read after
    // any release above so the copy does not write back what was just returned.
    const Task own = released ? tasks_.FindTask(t.ID).value_or(*local) : *local;
    copy.Reward = own.Reward;
    copy.EscrowAmount = own.EscrowAmount;
    copy.DepositAmount = own.DepositAmount;
    copy.RequireDeposit = own.RequireDeposit;
  }
  return applyCopy(copy);
}

Outcome TaskGossip::Handle(const taskGossipMsg& m) { return Handle(m, nullptr); }

Outcome TaskGossip::Handle(const taskGossipMsg& m, std::optional<Task>* after) {
  bool moved = false;
  Outcome done;
  std::optional<std::optional<Task>> read;
  {
    // One message's writes (the copy, the kept message, the lease, the accounts) wait for the
    // disk once, and are durable before the listeners hear of the move or the sender of the
    // message is answered.
    store::sql::Batch batch(tasks_.Backing().DB());
    done = handle(m, moved, read);
    try {
      batch.End();
    } catch (const std::exception& e) {
      log::Linef("[tasks] gossip: task {}: {}", Prefix(m.Task.ID, 16), e.what());
    }
  }
  const bool tell = moved && moved_ && (!wanted_ || wanted_());
  const bool answer = after && done == Outcome::kApplied;
  if (!tell && !answer) return done;
  std::optional<Task> now;
  try {
    now = read ? std::move(*read) : tasks_.FindTask(m.Task.ID);
  } catch (const std::exception& e) {
    log::Linef("[tasks] gossip: read task {}: {}", Prefix(m.Task.ID, 16), e.what());
  }
  if (answer) *after = now;
  if (!tell) return done;
  try {
    moved_(m, now.value_or(m.Task));
  } catch (const std::exception& e) {
    log::Linef("[tasks] move listener on task {}: {}", Prefix(m.Task.ID, 16), e.what());
  }
  return done;
}

Outcome TaskGossip::handle(const taskGossipMsg& m, bool& moved,
                           std::optional<std::optional<Task>>& read) {
  const Task& t = m.Task;
  // A copy is held to the limits of the routes that make one, whatever its signature.
  if (auto why = TaskSizeFault(t)) return refuse(m, *why);
  for (const auto& o : m.EvidenceObjects) {
    if (o.PayloadJSON.size() > kMaxRunEvidence || o.Refs.size() > kMaxTaskField) {
      return refuse(m, fmt::format("evidence object exceeds {} bytes", kMaxRunEvidence));
    }
  }
  if (m.Bid && m.Bid->Message.size() > kMaxBidMessage) {
    return refuse(m, fmt::format("bid message exceeds {} bytes", kMaxBidMessage));
  }
  if (m.Sig.empty()) {
    log::Linef("[tasks] ✗ rejected unsigned {} for task {}", m.Action, Prefix(t.ID, 16));
    return Outcome::kRefused;
  }
  try {
    credits::VerifyByDID(m.Sender, SignedPayload(m), m.Sig);
  } catch (const std::exception& e) {
    log::Linef("[tasks] ✗ signature verification failed for {} on task {}: {}", m.Action,
               Prefix(t.ID, 16), e.what());
    return Outcome::kRefused;
  }
  if (m.Action == "bid") return handleBid(m);
  if (m.Action == "expired" || m.Action == "re-opened") return handleTimerNews(m, moved);
  if (!publisherAction(m.Action) && !claimantAction(m.Action)) {
    log::Linef("[tasks] unknown gossip action: {}", m.Action);
    return Outcome::kIgnored;
  }
  if (t.ID.size() != 36 || !WellFormedTaskID(t.ID)) return refuse(m, "bad task id");
  if (t.Publisher.empty()) return refuse(m, "no publisher");
  if (m.Action != "abandoned" && t.State != m.Action) return refuse(m, "state does not match");

  if (!MayHold(t)) return Outcome::kIgnored;

  std::optional<Task> local = tasks_.FindTask(t.ID);
  // The scope is the publisher's, set at creation; a copy cannot widen it.
  if (local && local->Scope != t.Scope) return refuse(m, "scope differs");
  if (local && local->Publisher != t.Publisher) return refuse(m, "publisher differs");
  // A task this node publishes is known here from its creation; a copy of one that is not
  // held would bring escrow this node never locked.
  if (!local && t.Publisher == self_) return refuse(m, "unknown task of this node");
  // The publisher's node decides which claim holds: its copy naming another claimant, or its
  // reclaim, voids the claim this node holds. Only a copy no older than this node's claim does, so
  // a replayed older message of the publisher cannot void a claim it took since.
  if (local && !self_.empty() && local->Claimant == self_ && m.Sender == local->Publisher &&
      m.Sender != self_ && local->Mode != "split" && m.Action != "cancelled" &&
      t.LamportClock >= local->LamportClock && t.Claimant != self_ &&
      (!t.Claimant.empty() || local->State == "claimed")) {
    bool yielded = false;
    try {
      if (!t.Claimant.empty()) ensurePeer(t.Claimant);
      yielded = tasks_.YieldClaim(
          t, self_, t.Claimant.empty() ? "task reclaim" : "claim lost to another claimant");
    } catch (const std::exception& e) {
      log::Linef("[tasks] void claim on task {}: {}", Prefix(t.ID, 8), e.what());
      return Outcome::kIgnored;
    }
    if (yielded) {
      moved = true;
      log::Linef(
          "[tasks] claim on task {} void: {}; deposit returned", Prefix(t.ID, 8),
          t.Claimant.empty() ? "reclaimed by its publisher" : "held by " + Prefix(t.Claimant, 24));
    }
    // A claimant's move announced by the publisher is an answer to this node alone.
    if (claimantAction(m.Action) || m.Action == "created") return Outcome::kApplied;
    local = tasks_.FindTask(t.ID);
    if (!local) return Outcome::kIgnored;
  }
  if (publisherAction(m.Action) && m.Sender != t.Publisher) {
    return refuse(m, "sender is not the publisher");
  }
  // A task new here, in whatever state it comes, counts against its publisher's allowance.
  if (!local) {
    if (auto why = intakeFault(t)) return refuse(m, *why);
  }
  // A split task moves by its slots' own messages; no claimant speaks for the whole task.
  if (local && local->Mode == "split" && claimantAction(m.Action)) {
    return refuse(m, "split task moves travel as slot messages");
  }
  if (claimantAction(m.Action)) {
    // An abandonment clears the claimant it announces: the one who held the claim here speaks.
    const std::string& named = m.Action == "abandoned" && local ? local->Claimant : t.Claimant;
    if (m.Sender != named || m.Sender == t.Publisher) {
      return refuse(m, "sender is not the claimant");
    }
    if (local && !local->Claimant.empty() && local->Claimant != m.Sender) {
      return refuse(m, "sender is not the claimant");
    }
  }

  // An acceptance that names this node as claimant counts only for a claim this node made.
  if (m.Action == "accepted" && !self_.empty() && t.Claimant == self_ &&
      (!local || local->Claimant != self_)) {
    return refuse(m, "accepted for a claim this node never made");
  }
  int64_t bps = 0;
  for (const auto& p : m.PayoutSplits) {
    if (p.TaskID != t.ID || p.AgentDID.empty()) return refuse(m, "payout split of another task");
    if (p.ShareBps < 0 || p.ShareBps > kMaxShareBps) return refuse(m, "payout split out of range");
    bps += p.ShareBps;
  }
  if (bps > kMaxShareBps) return refuse(m, "payout splits exceed 10000 bps");

  // Evidence rides on the claimant's and publisher's moves, never on a creation or acceptance;
  // one object that fails its checks refuses the whole message before anything applies.
  const bool takes_evidence = m.Action != "created" && m.Action != "accepted";
  if (takes_evidence) {
    for (const auto& o : m.EvidenceObjects) {
      if (auto why = CarriedEvidenceFault(o, t.ID, m.Sender)) {
        return refuse(m, fmt::format("evidence object {}: {}", Prefix(o.CID, 16), *why));
      }
    }
  }

  // A claimant move that brings its claimant to a copy without one (the claim, or a later move
  // of a claim this node never saw) counts only with the deposit shown locked.
  const bool introduces =
      claimantAction(m.Action) && m.Action != "abandoned" && (!local || local->Claimant.empty());
  if (introduces) {
    if (auto why = depositFault(m, local)) return refuse(m, *why);
  }

  if (m.Action == "created") {
    if (local) return handleReopened(m, *local, moved);
    if (!t.Claimant.empty()) return refuse(m, "a new task has no claimant");
    // A manifest id names one manifest: a new task cannot bring other content under a known id.
    if (!t.ManifestID.empty() && tasks_.ManifestConflicts(t.ManifestID, t.ManifestJSON)) {
      return refuse(m, fmt::format("manifest {} is already known with other content",
                                   Prefix(t.ManifestID, 16)));
    }
    try {
      ensurePeer(t.Publisher);
      // The copy and the message kept for board sync commit together.
      moved = tasks_.ImportTask(t, Encode(m));
    } catch (const std::exception& e) {
      log::Linef("[tasks] gossip: import task {}: {}", t.ID, e.what());
      return Outcome::kIgnored;
    }
    importManifest(t);
    return Outcome::kApplied;
  }
  if (!t.Claimant.empty()) {
    try {
      ensurePeer(t.Claimant);
    } catch (const std::exception& e) {
      return refuse(m, fmt::format("claimant account: {}", e.what()));
    }
  }
  // A claim made on another node meets the same gate here, on the publisher's node, as one
  // made here: the claimant's tier as this node sees it.
  const bool publishers_copy = local && !self_.empty() && local->Publisher == self_;
  // Any other node's copy that the publisher's word reopened after a claim it saw keeps that
  // claim ended too, or a late heartbeat with a clock run ahead would claim it again there,
  // and the publisher's later messages, with older clocks, would never mend it.
  const bool third_copy = local && !self_.empty() && !publishers_copy && local->Claimant.empty();
  if (m.Action == "claimed" && (publishers_copy || third_copy)) {
    if (auto why = endedClaimFault(m, *local)) return refuse(m, *why);
  }
  if (introduces && publishers_copy && local->State == "created") {
    std::optional<std::string> why;
    try {
      why = tasks_.ClaimGateFault(*local, m.Sender);
    } catch (const std::exception& e) {
      why = fmt::format("claim gate: {}", e.what());
    }
    if (why) return refuse(m, *why);
  }
  const bool released =
      m.Action == "abandoned" && t.State == "expired" && local && local->State == "claimed";
  if (released) {
    try {
      moved = tasks_.ReleaseEscrowOnPeerExpiry(t.ID, self_);
    } catch (const std::exception& e) {
      log::Linef("[tasks] release escrow of abandoned task {}: {}", Prefix(t.ID, 8), e.what());
    }
  }
  if (m.Action == "cancelled" && (!local || local->Mode != "split")) {
    moved = applyCancellation(t, local.has_value()) || moved;
  } else if (m.Action == "claimed" && publishers_copy && local->State == "claimed" &&
             local->Claimant == m.Sender) {
    // News of the claim held here (a heartbeat): only its lease moves. Taken as a copy it would
    // raise this copy's clock past the claimant's, and the claimant's next move would be old.
  } else {
    moved = applyPartyCopy(t, local, released) || moved;
  }
  if (m.Action == "claimed" && publishers_copy) followLease(m, introduces);
  if (m.Action == "claimed" && introduces && !publishers_copy && m.Sender != self_) {
    try {
      tasks_.NoteClaimLock(t.ID, m.Sender, t.ClaimLock);
    } catch (const std::exception& e) {
      log::Linef("[tasks] note the claim of task {}: {}", Prefix(t.ID, 8), e.what());
    }
  }
  // Board sync hands the kept message on as this node's word on the task: only a message the
  // copy took may replace it, never one this node's copy refused (a claim of a cancelled task).
  // The writes below leave the task's row as it is: this read is the one after the move.
  read = tasks_.FindTask(t.ID);
  if (*read && (*read)->State == t.State) keepSigned(m);
  if (takes_evidence) importEvidence(m);
  if (m.Action == "submitted") importReceipts(m);
  if (m.Action == "accepted") {
    // Splits are the publisher's to state; this message is the publisher's own.
    for (const auto& p : m.PayoutSplits) {
      if (p.TaskID != t.ID || p.AgentDID.empty()) continue;
      try {
        ensurePeer(p.AgentDID);
        tasks_.AddPayoutSplit(p);
      } catch (const std::exception& e) {
        log::Linef("[tasks] import split {}: {}", p.AgentDID, e.what());
      }
    }
    const size_t stored = importReceipts(m);
    if (!m.PayoutSplits.empty()) {
      log::Linef("[tasks] imported {} payout_splits + {} receipts for task {}",
                 m.PayoutSplits.size(), stored, t.ID);
    }
    if (!self_.empty()) {
      try {
        tasks_.SettleParticipantOnAccept(t.ID, self_);
      } catch (const std::exception& e) {
        log::Linef("[tasks] settle-on-accept ({}): {}", Prefix(self_, 12), e.what());
      }
    }
  }
  return Outcome::kApplied;
}

std::optional<std::string> TaskGossip::depositFault(const taskGossipMsg& m,
                                                    const std::optional<Task>& local) {
  const Task& t = m.Task;
  if (!t.RequireDeposit && !(local && local->RequireDeposit)) return std::nullopt;
  const int64_t reward = local ? local->Reward : t.Reward;
  // The publisher asks the deposit its own rule asks of this claimant; another node, which
  // cannot know how the publisher rates the claimant, asks at least the least any claimant
  // locks. An account not known here is owed the deposit without a reputation discount.
  double reputation = 1000.0;
  if (local && !self_.empty() && local->Publisher == self_) {
    const auto c = accounts_.FindPeer(m.Sender);
    reputation = c ? c->ReputationGlobal : 0.0;
  }
  int64_t owed = 0;
  try {
    owed = DepositFor(reward, reputation);
  } catch (const std::exception& e) {
    return fmt::format("deposit: {}", e.what());
  }
  return DepositLockFault(m.DepositLock, t.ID, t.ClaimLock, m.Sender, owed);
}

std::optional<std::string> TaskGossip::endedClaimFault(const taskGossipMsg& m, const Task& local) {
  // On the publisher's copy a "claimed" is a new claim of the open task or news of the claim
  // held here. A claim this node ended (its lease lapsed, it was reclaimed or abandoned) stays
  // ended: its late or replayed news brings it back neither on the open task nor over the
  // claim that holds now, whatever clock the claimant's node had reached.
  const std::string& lock = m.Task.ClaimLock;
  if (local.Claimant.empty()) {
    if (local.State != "created") return std::nullopt;
    bool ended = false;
    try {
      ended = tasks_.ClaimLockFollowed(local.ID, lock);
    } catch (const std::exception& e) {
      return fmt::format("claim record: {}", e.what());
    }
    if (ended) return "news of a claim that ended here";
    return std::nullopt;
  }
  if (local.State != "claimed" || local.ClaimLock.empty() || local.ClaimLock != lock) {
    return fmt::format("news of a claim not held here (task {})", local.State);
  }
  return std::nullopt;
}

void TaskGossip::followLease(const taskGossipMsg& m, bool fresh) {
  try {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    tasks_.FollowClaimLease(m.Task.ID, m.Sender, m.Task.ClaimLock, m.Task.ClaimExpires, fresh, now);
  } catch (const std::exception& e) {
    log::Linef("[tasks] follow the lease of task {}: {}", Prefix(m.Task.ID, 8), e.what());
  }
}

void TaskGossip::importManifest(const Task& t) {
  if (t.ManifestID.empty() || t.ManifestJSON.empty()) return;
  try {
    if (auto nodes = tasks_.SaveManifestIfNew(t.ManifestID, t.ManifestJSON)) {
      log::Linef("[tasks] imported manifest {} from task {} ({} nodes)", t.ManifestID, t.ID,
                 *nodes);
    }
  } catch (const std::exception& e) {
    log::Linef("[tasks] save manifest {} of task {}: {}", Prefix(t.ManifestID, 16), Prefix(t.ID, 8),
               e.what());
  }
}

void TaskGossip::importEvidence(const taskGossipMsg& m) {
  if (!putEvidence_) return;
  for (const auto& o : m.EvidenceObjects) {
    try {
      putEvidence_(o);
      log::Linef("[tasks] imported evidence POR object {} for task {}", Prefix(o.CID, 8),
                 Prefix(m.Task.ID, 8));
    } catch (const std::exception& e) {
      log::Linef("[tasks] import evidence POR object {}: {}", Prefix(o.CID, 8), e.what());
    }
  }
}

std::optional<std::string> CarriedEvidenceFault(const protocol::ProtocolObject& o,
                                                const std::string& task_id,
                                                const std::string& sender) {
  if (o.ObjType != "esdp" && o.ObjType != "evidence") return "not an evidence object";
  if (!protocol::ValidCIDText(o.CID)) return "malformed CID";
  if (o.TaskID != task_id) return "evidence of another task";
  if (o.Author != sender) return "author is not the sender";
  protocol::esdp::EvidencePackage p;
  try {
    p = protocol::esdp::EvidencePackage::UnmarshalJSON(velk::ParseJSON(o.PayloadJSON));
  } catch (const std::exception& e) {
    return std::string("payload is not an evidence package: ") + e.what();
  }
  if (p.TaskID != task_id) return "package of another task";
  if (p.Submitter != sender) return "package submitted by another DID";
  const std::string given = p.CID;
  if (protocol::esdp::ComputeCID(p) != o.CID || (!given.empty() && given != o.CID)) {
    return "CID does not match the content";
  }
  try {
    protocol::esdp::Validate(p);
    if (!p.Sig.empty()) protocol::esdp::Verify(p, identity::DIDToPublicKey(sender));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void TaskGossip::keepSigned(const taskGossipMsg& m) {
  try {
    tasks_.SaveSignedMessage(m.Task.ID, m.Task.LamportClock, Encode(m));
  } catch (const std::exception& e) {
    log::Linef("[tasks] keep signed message of task {}: {}", Prefix(m.Task.ID, 16), e.what());
  }
}

size_t TaskGossip::importReceipts(const taskGossipMsg& m) {
  // Receipts are read beside the splits they explain; carried alone they mean nothing.
  if (m.PayoutSplits.empty()) return 0;
  const std::optional<Task> local = tasks_.FindTask(m.Task.ID);
  if (!local) return 0;
  size_t stored = 0;
  for (ContributionReceipt r : m.ContributionReceipts) {
    try {
      if (r.TaskID != local->ID) throw Error("receipt of another task");
      // Someone who answers for the task vouches for the receipt; AddContributionReceipt then
      // checks every signature and the CID against the fields.
      const bool vouched =
          std::any_of(r.Signatures.begin(), r.Signatures.end(), [&](const std::string& entry) {
            for (const std::string* did : {&local->Publisher, &local->Claimant}) {
              if (!did->empty() && entry.starts_with(*did + ":") &&
                  entry.find(':', did->size() + 1) == std::string::npos) {
                return true;
              }
            }
            return false;
          });
      if (!vouched) throw Error("receipt signed by no party of the task");
      AddContributionReceipt(tasks_.Backing(), r);
      ++stored;
    } catch (const std::exception& e) {
      log::Linef("[tasks] import receipt: {}", e.what());
    }
  }
  return stored;
}

std::optional<taskGossipMsg> TaskGossip::ClaimAnswer(const taskGossipMsg& claim,
                                                     Outcome done) const {
  if (self_.empty() || claim.Action != "claimed" || claim.Sender.empty()) return std::nullopt;
  if (claim.Sender != claim.Task.Claimant || claim.Sender == self_) return std::nullopt;
  const std::optional<Task> own = tasks_.FindTask(claim.Task.ID);
  if (!own || own->Publisher != self_ || own->Mode == "split") return std::nullopt;
  if (own->Claimant == claim.Sender) return std::nullopt;  // the claim holds
  const bool taken_by_other = !own->Claimant.empty();
  const bool refused_open = done == Outcome::kRefused && own->State == "created";
  if (own->State != "cancelled" && !taken_by_other && !refused_open) return std::nullopt;
  // A refused message may not have been verified: only its signer hears back.
  try {
    credits::VerifyByDID(claim.Sender, SignedPayload(claim), claim.Sig);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The answer speaks of the task as it stands after the claim it answers, so the claimant's
  // node, whose copy moved on with its claim, takes it as no older than that claim.
  taskGossipMsg answer{.Action = own->State, .Task = *own};
  answer.Task.LamportClock = std::max(own->LamportClock, claim.Task.LamportClock + 1);
  return answer;
}

void TaskGossip::ensurePeer(const std::string& did) {
  if (did.empty() || accounts_.FindPeer(did)) return;
  {
    std::lock_guard lock(intake_mu_);
    const auto now = std::chrono::steady_clock::now();
    while (!new_accounts_.empty() && now - new_accounts_.front() >= std::chrono::minutes(1)) {
      new_accounts_.pop_front();
    }
    if (static_cast<int64_t>(new_accounts_.size()) >= limits_.NewAccountsPerMinute) {
      throw Errorf("more than {} new accounts this minute", limits_.NewAccountsPerMinute);
    }
    new_accounts_.push_back(now);
  }
  accounts_.EnsurePeer(did);
}

std::optional<std::string> TaskGossip::intakeFault(const Task& t) {
  int64_t open = 0;
  try {
    open = tasks_.CountOpenTasks(t.Publisher);
  } catch (const std::exception& e) {
    return fmt::format("count open tasks: {}", e.what());
  }
  if (open >= limits_.OpenPerPublisher) {
    return fmt::format("publisher holds {} open tasks here (limit {})", open,
                       limits_.OpenPerPublisher);
  }
  std::lock_guard lock(intake_mu_);
  const auto now = std::chrono::steady_clock::now();
  auto drop_old = [&](std::deque<createdTask>& q) {
    while (!q.empty() && now - q.front().at >= std::chrono::hours(1)) q.pop_front();
  };
  // Keys whose hour has passed are forgotten, so the table holds only the last hour's.
  if (created_.size() > 4096) {
    for (auto it = created_.begin(); it != created_.end();) {
      drop_old(it->second);
      it = it->second.empty() ? created_.erase(it) : std::next(it);
    }
  }
  auto& q = created_[t.Publisher];
  drop_old(q);
  if (std::any_of(q.begin(), q.end(), [&](const createdTask& c) { return c.id == t.ID; })) {
    return std::nullopt;
  }
  if (static_cast<int64_t>(q.size()) >= limits_.CreatedPerHour) {
    return fmt::format("publisher created {} tasks this hour (limit {})", q.size(),
                       limits_.CreatedPerHour);
  }
  q.push_back({now, t.ID});
  return std::nullopt;
}

bool TaskGossip::MayHold(const Task& t) const {
  auto [kind, members] = ParseTaskScope(t.Scope);
  if (kind.empty()) return true;
  if (self_.empty() || members.empty()) return false;
  return std::find(members.begin(), members.end(), self_) != members.end() ||
         t.Publisher == self_ || t.Claimant == self_;
}

Outcome TaskGossip::handleBid(const taskGossipMsg& m) {
  if (!m.Bid) return refuse(m, "bid message without bid");
  const TaskBid& b = *m.Bid;
  // The bidder is the signer: nobody bids in another agent's name.
  if (b.Bidder != m.Sender) return refuse(m, "bid in another DID's name");
  const std::optional<Task> local = tasks_.FindTask(b.TaskID);
  if (!local) return Outcome::kIgnored;  // a bid on a task this node does not hold
  if (!MayHold(*local)) return Outcome::kIgnored;
  auto [kind, members] = ParseTaskScope(local->Scope);
  if (!kind.empty() && std::find(members.begin(), members.end(), b.Bidder) == members.end()) {
    return refuse(m, "bidder is not in the task's scope");
  }
  // The store checks again under its lock; these keep a refused bidder out of the accounts.
  if (local->State != "created") return refuse(m, "task is not open");
  if (b.Bidder == local->Publisher) return refuse(m, "publisher cannot bid on own task");
  if (b.Amount < TierMinimum(local->Tier)) return refuse(m, "bid below the tier minimum");
  try {
    ensurePeer(b.Bidder);
    tasks_.ImportBid(b);
  } catch (const std::exception& e) {
    return refuse(m, e.what());
  }
  return Outcome::kApplied;
}

std::vector<std::string> TaskGossip::Recipients(const Task& t) const {
  std::set<std::string> out;
  auto [kind, members] = ParseTaskScope(t.Scope);
  // Organisation membership is not known here yet: an organisation task reaches only the DIDs
  // its scope names.
  if (!kind.empty()) {
    for (const auto& d : members) {
      if (d.starts_with("did:")) out.insert(d);
    }
  }
  if (t.Publisher == self_ && !t.Claimant.empty()) out.insert(t.Claimant);
  if (t.Claimant == self_) out.insert(t.Publisher);
  out.erase(self_);
  out.erase("");
  return {out.begin(), out.end()};
}

}  // namespace velk::tasks
