// Replaying what peers say about blackboards: the messages of a board's topic (joins, leaves,
// units, votes, phase changes, snapshots, invitations), board announcements and intents. Any
// peer can publish on these topics, so every message that could change a board, its votes or
// its members is checked against what this node can verify: the authenticated sender, the
// signatures of units, the board's own rules and the invitation gate of the board's task. A
// refused message changes nothing, the persisted snapshot included.
//
// A board-topic message never creates a board; only an announcement whose creator is its
// sender, and an intent that matches this node, do, and those boards count against the
// manager's share for peers. A vote for a unit the replica does not hold yet is kept (a bounded
// number per board) and counts once the unit arrives.
//
// Thread-safety: the handlers may run concurrently for different boards and topics; messages of
// one board are expected one at a time. The pending votes have their own lock. Borrows the
// Manager, which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/brain/manager.h"

namespace velk::brain {

inline constexpr int64_t kGossipSkewMs = 300 * 1000;  // a unit's stamp may be this far off
inline constexpr size_t kMaxPendingVotes = 1024;      // per board

struct PeerMessage {
  std::string Data;
  std::string SenderDID;     // the DID of the authenticated author; empty when it has none
  std::string ReceivedFrom;  // the delivering peer's ID text
};

// What the replicator asks of the node; every member may be unset.
struct ReplicaHooks {
  // Whether the task's invitation gate admits the DID (publisher, claimant or invited when
  // the task is targeted or private); unset admits everybody.
  std::function<bool(const std::string& task, const std::string& did)> Admitted;
  // The claimant of the task as this node stores it; nullopt when it stores none.
  std::function<std::optional<std::string>(const std::string& task)> Claimant;
  // Records the DID as invited to the task by inviter.
  std::function<void(const std::string& task, const std::string& did, const std::string& inviter)>
      Invited;
  // Keeps a verified unit's canonical bytes as a content block.
  std::function<void(const Unit&)> StoreBlock;
  std::function<void(const Blackboard&)> Persist;
  std::function<void(const std::string& task)> Subscribe;
};

class Replicator {
 public:
  Replicator(Manager& m, std::string self_did, ReplicaHooks hooks, NowFunc now = SystemNowMs);

  // A message of the topic of task's board; never throws.
  void HandleBoard(const std::string& task, const PeerMessage& m);
  // A message of the announcement topic; never throws.
  void HandleAnnounce(const PeerMessage& m);
  // A message of the intent topic; never throws.
  void HandleIntent(const PeerMessage& m);
  // Forgets what it kept for a board that left the registry.
  void Forget(const std::string& task);
  size_t PendingVotes(const std::string& task) const;

 private:
  void onJoin(Blackboard& b, const nlohmann::json& j, const PeerMessage& m);
  void onLeave(Blackboard& b, const nlohmann::json& j, const PeerMessage& m);
  bool onUnit(Blackboard& b, const nlohmann::json& j, const PeerMessage& m);
  bool onVote(Blackboard& b, const nlohmann::json& j, const PeerMessage& m);
  void onPhase(Blackboard& b, const nlohmann::json& j, const PeerMessage& m);
  void onSnapshot(Blackboard& b, const nlohmann::json& j, const PeerMessage& m);
  void onInvite(Blackboard& b, const nlohmann::json& j, const PeerMessage& m);
  // The snapshot as a peer may change this board: units that verify and pass the board's
  // rules, the sender and those units' authors as members, only the sender's own votes, and a
  // phase only as the sender could set it.
  BBFullSnapshot sanitize(const Blackboard& b, const BBFullSnapshot& s, const std::string& sender);
  bool admitted(const std::string& task, const std::string& did) const;
  bool mayConclude(const std::string& task, const std::string& did) const;
  void joinIfAdmitted(Blackboard& b, const std::string& did);
  void applyPending(Blackboard& b, const std::string& unit_id);
  void persist(const Blackboard& b) const;

  Manager& mgr_;
  const std::string self_;
  ReplicaHooks hooks_;
  NowFunc now_;
  mutable std::mutex pendingMu_;
  // task -> unit -> voter -> direction
  std::map<std::string, std::map<std::string, std::map<std::string, int>>> pending_;
};

}  // namespace velk::brain
