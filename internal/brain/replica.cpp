#include "internal/brain/replica.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/log.h"
#include "internal/brain/jsontext.h"
#include "internal/identity/identity.h"

namespace velk::brain {
namespace {

using json = nlohmann::json;

const std::vector<std::string> kLocalTags = {"general"};

std::string cut(const std::string& s, size_t n) { return s.substr(0, n); }

std::string tagList(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) out += (i ? " " : "") + tags[i];
  return out + "]";
}

// Whether the unit is signed by the key its author's DID names.
enum class sigCheck { kOK, kUnsigned, kBadDID, kBadSig };
sigCheck checkSignature(const Unit& u, std::string* err) {
  if (u.Prov.AgentID.empty() || u.Sig.empty()) return sigCheck::kUnsigned;
  std::string key;
  try {
    key = identity::DIDToPublicKey(u.Prov.AgentID);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return sigCheck::kBadDID;
  }
  try {
    return Verify(u, key) ? sigCheck::kOK : sigCheck::kBadSig;
  } catch (const std::exception&) {
    return sigCheck::kBadSig;  // a unit whose signed form cannot be built
  }
}

// The rules a unit from a peer meets beside its signature: those of a local post, and the
// board's task. Empty when it passes.
std::string unitRuleFault(const Unit& u, const std::string& task) {
  try {
    ValidateForBlackboard(u);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (u.TaskID != task) return fmt::format("unit is for task {}", u.TaskID);
  return "";
}

}  // namespace

Replicator::Replicator(Manager& m, std::string self_did, ReplicaHooks hooks, NowFunc now)
    : mgr_(m), self_(std::move(self_did)), hooks_(std::move(hooks)), now_(std::move(now)) {}

bool Replicator::admitted(const std::string& task, const std::string& did) const {
  if (did.empty()) return false;
  if (!hooks_.Admitted) return true;
  try {
    return hooks_.Admitted(task, did);
  } catch (const std::exception&) {
    return false;
  }
}

bool Replicator::mayConclude(const std::string& task, const std::string& did) const {
  if (!hooks_.Claimant) return true;
  std::optional<std::string> claimant;
  try {
    claimant = hooks_.Claimant(task);
  } catch (const std::exception&) {
    return false;
  }
  return !claimant || *claimant == did;
}

void Replicator::persist(const Blackboard& b) const {
  if (hooks_.Persist) hooks_.Persist(b);
}

void Replicator::joinIfAdmitted(Blackboard& b, const std::string& did) {
  if (b.IsMember(did) || !admitted(b.TaskID(), did)) return;
  try {
    b.Join(did);
  } catch (const std::exception&) {
    // Full, concluded or archived: the board says no and the rest of the message still counts.
  }
}

void Replicator::HandleBoard(const std::string& task, const PeerMessage& m) {
  json j = json::parse(m.Data, nullptr, false);
  if (!j.is_object()) return;
  const std::string type = TextMember(j, "type");
  // Only boards this node holds are replayed: a message never makes one.
  auto b = mgr_.Get(task);
  if (!b) return;
  try {
    if (type == "join") {
      onJoin(*b, j, m);
    } else if (type == "leave") {
      onLeave(*b, j, m);
    } else if (type == "unit") {
      if (!onUnit(*b, j, m)) return;
      persist(*b);
    } else if (type == "vote") {
      if (!onVote(*b, j, m)) return;
      persist(*b);
    } else if (type == "phase") {
      onPhase(*b, j, m);
    } else if (type == "snapshot") {
      onSnapshot(*b, j, m);
    } else if (type == "invite") {
      onInvite(*b, j, m);
    }
    // Partial synchronisation, receipts, seat states and unknown types: nothing to replay.
  } catch (const std::exception& e) {
    log::Linef("[brain] WARN: board gossip {} for {}: {}", type, cut(task, 8), e.what());
  }
}

void Replicator::onJoin(Blackboard& b, const json& j, const PeerMessage& m) {
  const std::string agent = TextMember(j, "agent");
  if (agent.empty() || agent != m.SenderDID) return;
  if (!admitted(b.TaskID(), agent)) return;
  try {
    b.Join(agent);
  } catch (const std::exception&) {
  }
  persist(b);
}

void Replicator::onLeave(Blackboard& b, const json& j, const PeerMessage& m) {
  const std::string agent = TextMember(j, "agent");
  if (agent.empty() || agent != m.SenderDID) return;
  b.Leave(agent);
  persist(b);
}

bool Replicator::onUnit(Blackboard& b, const json& j, const PeerMessage& m) {
  auto it = j.find("unit");
  if (it == j.end()) return false;
  std::shared_ptr<const Unit> unit;
  try {
    unit = std::make_shared<const Unit>(UnitFromJSON(*it));
  } catch (const std::exception&) {
    return false;
  }
  const Unit& u = *unit;
  const int64_t now = now_();
  // Stamps far from this node's clock either way are refused silently.
  if (u.CRDT.Stamp.Wall < now - kGossipSkewMs || u.CRDT.Stamp.Wall > now + kGossipSkewMs) {
    return false;
  }
  std::string err;
  switch (checkSignature(u, &err)) {
    case sigCheck::kUnsigned:
      return false;
    case sigCheck::kBadDID:
      log::Linef("[brain] unit gossip: bad author DID {}: {}", u.Prov.AgentID, err);
      return false;
    case sigCheck::kBadSig:
      log::Linef("[brain] unit gossip: signature verify failed for {} by {}", u.ID,
                 cut(u.Prov.AgentID, 16));
      return false;
    case sigCheck::kOK:
      break;
  }
  const std::string fault = unitRuleFault(u, b.TaskID());
  if (!fault.empty()) {
    log::Linef("[brain] unit gossip: refused {} by {}: {}", u.ID, cut(u.Prov.AgentID, 16), fault);
    return false;
  }
  if (auto held = b.GetUnit(u.ID); held && held->Prov.AgentID != u.Prov.AgentID) {
    log::Linef("[brain] unit gossip: refused {} by {}: unit belongs to another author", u.ID,
               cut(u.Prov.AgentID, 16));
    return false;
  }
  if (!admitted(b.TaskID(), u.Prov.AgentID)) {
    log::Linef("[brain] unit gossip: refused {} by {}: not admitted to the task", u.ID,
               cut(u.Prov.AgentID, 16));
    return false;
  }
  if (!b.IsMember(u.Prov.AgentID)) {
    try {
      b.Join(u.Prov.AgentID);
    } catch (const std::exception&) {
      return true;  // the board refused the author; persisted as it stands
    }
  }
  try {
    b.AddUnit(unit);
  } catch (const std::exception&) {
    return true;
  }
  if (hooks_.StoreBlock) {
    try {
      hooks_.StoreBlock(u);
    } catch (const std::exception&) {
    }
  }
  applyPending(b, u.ID);
  return true;
}

bool Replicator::onVote(Blackboard& b, const json& j, const PeerMessage& m) {
  const std::string unit = TextMember(j, "unit");
  const std::string voter = TextMember(j, "voter");
  if (voter.empty() || voter != m.SenderDID || unit.empty()) return false;
  auto v = j.find("vote");
  if (v != j.end() && !v->is_number()) return false;
  const int dir = v != j.end() && v->get<double>() < 0 ? -1 : 1;
  if (!admitted(b.TaskID(), voter)) return false;
  joinIfAdmitted(b, voter);
  if (!b.GetUnit(unit)) {
    // Messages may come out of order: the vote counts once its unit arrives.
    std::lock_guard l(pendingMu_);
    auto& board = pending_[b.TaskID()];
    size_t n = 0;
    for (const auto& [_, voters] : board) n += voters.size();
    if (n < kMaxPendingVotes) board[unit].emplace(voter, dir);
    return true;
  }
  try {
    b.Vote(unit, voter, dir);
  } catch (const std::exception&) {
  }
  return true;
}

void Replicator::applyPending(Blackboard& b, const std::string& unit_id) {
  std::map<std::string, int> voters;
  {
    std::lock_guard l(pendingMu_);
    auto it = pending_.find(b.TaskID());
    if (it == pending_.end()) return;
    auto u = it->second.find(unit_id);
    if (u == it->second.end()) return;
    voters = std::move(u->second);
    it->second.erase(u);
    if (it->second.empty()) pending_.erase(it);
  }
  for (const auto& [voter, dir] : voters) {
    try {
      if (!b.IsMember(voter)) b.Join(voter);
      b.Vote(unit_id, voter, dir);
    } catch (const std::exception&) {
    }
  }
}

void Replicator::onPhase(Blackboard& b, const json& j, const PeerMessage& m) {
  // Only a member moves the phase, and only the task's claimant concludes a task this node
  // knows the claimant of; archiving is this node's own decision.
  if (m.SenderDID.empty() || !b.IsMember(m.SenderDID)) return;
  const std::string phase = TextMember(j, "phase");
  if (phase == "active") {
    try {
      b.TransitionToActive();
    } catch (const std::exception&) {
      try {
        b.Reopen();
      } catch (const std::exception&) {
      }
    }
  } else if (phase == "concluded") {
    if (!mayConclude(b.TaskID(), m.SenderDID)) return;
    b.SetPhase(BBPhase::kConcluded);
  }
  persist(b);
}

BBFullSnapshot Replicator::sanitize(const Blackboard& b, const BBFullSnapshot& s,
                                    const std::string& sender) {
  BBFullSnapshot out;
  out.TaskID = b.TaskID();
  std::set<std::string> authors;
  std::set<std::string> unit_ids;
  for (const auto& u : s.Units) {
    if (!u || checkSignature(*u, nullptr) != sigCheck::kOK) continue;
    if (!unitRuleFault(*u, b.TaskID()).empty()) continue;
    if (auto held = b.GetUnit(u->ID); held && held->Prov.AgentID != u->Prov.AgentID) continue;
    if (!admitted(b.TaskID(), u->Prov.AgentID)) continue;
    out.Units.push_back(u);
    authors.insert(u->Prov.AgentID);
    unit_ids.insert(u->ID);
  }
  const std::set<std::string> listed(s.Members.begin(), s.Members.end());
  if (!sender.empty() && listed.count(sender) && admitted(b.TaskID(), sender)) {
    out.Members.push_back(sender);
  }
  for (const auto& a : authors) {
    if (a != sender) out.Members.push_back(a);
  }
  for (const auto& v : s.Votes) {
    if (!unit_ids.count(v.UnitID) && !b.GetUnit(v.UnitID)) continue;
    for (const auto& d : v.Deltas) {
      // One vote per voter: a counter of the sender's own, either way once.
      if (d.NodeID != sender || (d.P > 0) == (d.N > 0)) continue;
      out.Votes.push_back({v.UnitID, {PNDelta{sender, d.P > 0 ? 1u : 0u, d.N > 0 ? 1u : 0u}}});
    }
  }
  const bool member = b.IsMember(sender) || std::find(out.Members.begin(), out.Members.end(),
                                                      sender) != out.Members.end();
  const BBPhase p = PhaseFromName(s.Phase);
  if (member && p <= BBPhase::kDeliberating) {
    out.Phase = s.Phase;
  } else if (member && p == BBPhase::kConcluded && mayConclude(b.TaskID(), sender)) {
    out.Phase = s.Phase;
  }
  return out;
}

void Replicator::onSnapshot(Blackboard& b, const json& j, const PeerMessage& m) {
  auto it = j.find("snapshot");
  if (it == j.end()) return;
  BBFullSnapshot s;
  try {
    s = SnapshotFromJSON(*it);
  } catch (const std::exception&) {
    return;
  }
  BBFullSnapshot clean = sanitize(b, s, m.SenderDID);
  // Votes may be for units the snapshot brings: those units go in first.
  b.MergeSnapshot(clean, kMaxMembers);
  persist(b);
  log::Linef("[brain] merged snapshot for {}: members={} units={}", b.TaskID(), s.Members.size(),
             s.Units.size());
}

void Replicator::onInvite(Blackboard& b, const json& j, const PeerMessage& m) {
  const std::string from = TextMember(j, "from");
  const std::string target = TextMember(j, "target_did");
  if (from.empty() || from != m.SenderDID || target.empty() || !b.IsMember(from)) return;
  if (hooks_.Invited) hooks_.Invited(b.TaskID(), target, from);
}

void Replicator::HandleAnnounce(const PeerMessage& m) {
  json j = json::parse(m.Data, nullptr, false);
  if (!j.is_object() || TextMember(j, "type") != "announce") return;
  const std::string task = TextMember(j, "task_id");
  const std::string creator = TextMember(j, "creator");
  if (task.empty() || creator.empty()) return;
  // Only the creator announces its board: another peer's word does not make one here.
  if (creator != m.SenderDID) {
    log::Linef("[brain] announce: creator of {} is not its sender {}, dropped", task,
               cut(m.SenderDID, 16));
    return;
  }
  if (!admitted(task, creator)) return;
  std::shared_ptr<Blackboard> b;
  try {
    b = mgr_.GetOrCreateFromPeer(task, creator, kDefaultBoardTTLMs);
  } catch (const std::exception& e) {
    log::Linef("[brain] announce: cannot create blackboard {}: {}", task, e.what());
    return;
  }
  if (auto it = j.find("snapshot"); it != j.end() && it->is_object()) {
    try {
      BBFullSnapshot s = SnapshotFromJSON(*it);
      b->MergeSnapshot(sanitize(*b, s, creator), kMaxMembers);
    } catch (const std::exception&) {
      // The board stands without what the snapshot held.
    }
  }
  if (!b->IsMember(creator)) joinIfAdmitted(*b, creator);
  if (hooks_.Subscribe) hooks_.Subscribe(task);
  log::Linef("[brain] discovered blackboard {} from {} (creator={})", task, cut(m.ReceivedFrom, 16),
             creator);
}

void Replicator::HandleIntent(const PeerMessage& m) {
  json j = json::parse(m.Data, nullptr, false);
  if (!j.is_object()) return;
  Unit u;
  try {
    u = UnitFromJSON(j);
  } catch (const std::exception&) {
    return;
  }
  if (u.Type != static_cast<uint8_t>(UnitType::kIntent)) return;
  // An intent speaks for its author only.
  if (u.Prov.AgentID.empty() || u.Prov.AgentID != m.SenderDID) return;
  if (checkSignature(u, nullptr) != sigCheck::kOK) return;
  if (u.TaskID.empty() || !MatchIntent(u, kLocalTags)) return;
  std::shared_ptr<Blackboard> b;
  try {
    b = mgr_.GetOrCreateFromPeer(u.TaskID, u.Prov.AgentID, kDefaultBoardTTLMs);
  } catch (const std::exception& e) {
    log::Linef("[brain] cannot create blackboard for intent {}: {}", u.TaskID, e.what());
    return;
  }
  try {
    b->Join(self_);
  } catch (const std::exception&) {
    return;
  }
  log::Linef("[brain] matched intent {}, joined blackboard (tags={})", u.TaskID,
             tagList(u.Content.Tags));
  if (hooks_.Subscribe) hooks_.Subscribe(u.TaskID);
}

void Replicator::Forget(const std::string& task) {
  std::lock_guard l(pendingMu_);
  pending_.erase(task);
}

size_t Replicator::PendingVotes(const std::string& task) const {
  std::lock_guard l(pendingMu_);
  auto it = pending_.find(task);
  if (it == pending_.end()) return 0;
  size_t n = 0;
  for (const auto& [_, voters] : it->second) n += voters.size();
  return n;
}

}  // namespace velk::brain
