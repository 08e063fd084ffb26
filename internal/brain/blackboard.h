// A blackboard: the shared workspace of one task, holding its members, the units they posted,
// one vote counter per unit, role seats and the phase. Replicas converge by replaying
// operations and by merging full snapshots (BBFullSnapshot), which is also what the node
// persists and restores. Seats are local to the node and not in the snapshot.
//
// Thread-safety: each board has its own reader-writer lock held for each whole operation, so a
// compound operation (check the phase, check membership, add, move the phase) is atomic. The
// primitives inside lock themselves and are only used under the board's lock. Units handed to
// a board are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/brain/cogunit.h"
#include "internal/brain/crdt.h"

namespace velk::brain {

enum class BBPhase : uint8_t {
  kForming = 0,
  kActive = 1,
  kDeliberating = 2,
  kConcluded = 3,
  kArchived = 4,
};
std::string PhaseName(BBPhase p);
// forming..archived by name; any other text reads as forming.
BBPhase PhaseFromName(std::string_view name);

inline constexpr size_t kMaxMembers = 32;

struct Seat {
  std::string ID{}, Role{}, Assignee{}, State{};
  std::vector<std::string> After{};
  std::string Source{};
  std::map<std::string, std::string> Hints{};
  bool IsTerminal() const { return State == "done" || State == "blocked"; }
};
nlohmann::ordered_json ToJSON(const Seat& s);

struct VoteDeltas {
  std::string UnitID;
  std::vector<PNDelta> Deltas;
};

struct BBFullSnapshot {
  std::string TaskID, CreatorID, Phase;
  std::vector<std::string> Members;
  std::vector<std::shared_ptr<const Unit>> Units;
  std::vector<VoteDeltas> Votes;
  int64_t CreatedAt = 0;
  int64_t TTLSec = 0;
};
nlohmann::ordered_json ToJSON(const BBFullSnapshot& s);
// Reads missing or null lists as empty and skips null units. Throws velk::Error for a body
// that is no object or members of the wrong type.
BBFullSnapshot SnapshotFromJSON(const nlohmann::json& j);

class Blackboard {
 public:
  // ttl_ms 0 means 2 hours; created_at 0 means now. node_id is cut to 8 characters for the
  // board's clock.
  Blackboard(std::string task_id, std::string creator_id, const std::string& node_id,
             int64_t ttl_ms, NowFunc now = SystemNowMs, int64_t created_at = 0);

  const std::string& TaskID() const { return taskID_; }
  const std::string& CreatorID() const { return creatorID_; }
  int64_t CreatedAtMs() const { return createdAt_; }
  int64_t TTLMs() const { return ttlMs_; }

  void SetStrategy(const std::string& name);  // throws "invalid strategy %q"
  std::string GetStrategy() const;

  // Each throws velk::Error with the refusal's text and changes nothing then.
  ORSetDelta Join(const std::string& did);
  ORSetDelta Leave(const std::string& did);
  ORSetDelta AddUnit(std::shared_ptr<const Unit> unit);
  PNDelta Vote(const std::string& unit_id, const std::string& voter, int delta);
  void StartDeliberation();
  void SetSyncGated(bool flag);
  void TransitionToActive();
  BBPhase GetPhase() const;
  void SetPhase(BBPhase p);
  void Reopen();

  std::shared_ptr<const Unit> GetUnit(const std::string& id) const;
  std::vector<std::shared_ptr<const Unit>> GetAllUnits() const;
  bool IsExpired() const;
  int64_t AgeMs() const;
  bool IsMember(const std::string& did) const;
  std::string GetCoordinator() const;
  std::vector<std::string> GetMembers() const;
  size_t MemberCount() const;
  size_t UnitCount() const;
  size_t UniqueVoterCount() const;
  int64_t NetVotes(const std::string& unit_id) const;

  nlohmann::ordered_json Snapshot() const;
  BBFullSnapshot FullSnapshot() const;
  // Adds members (while fewer than member_limit), units and votes; the phase only moves forward
  // and never to archived.
  void MergeSnapshot(const BBFullSnapshot& s, size_t member_limit = SIZE_MAX);
  nlohmann::ordered_json AlignmentReport() const;

  // Seats; refusals are "brain: ..." errors.
  std::optional<Seat> GetSeat(const std::string& id) const;
  std::vector<Seat> GetSeats() const;
  void AddSeat(Seat seat);
  // A seat placed as it is, in any phase: for boards built from task documents.
  void AddCompiledSeat(Seat seat);
  void AssignSeat(const std::string& id, const std::string& did);
  void UpdateSeatState(const std::string& id, const std::string& state);

  // Held by whoever persists the board across taking and saving one snapshot, so that saves
  // reach the store in the order their snapshots were taken.
  std::mutex& SaveMutex() const { return saveMu_; }

 private:
  BBPhase phase() const { return phase_.Get().first; }
  void setPhase(BBPhase p) { phase_.Set(p, clock_.Now()); }
  Seat* findSeat(const std::string& id);

  mutable std::shared_mutex mu_;
  mutable std::mutex saveMu_;
  const std::string taskID_, creatorID_;
  NowFunc now_;
  const int64_t createdAt_, ttlMs_;
  Clock clock_;
  LWWRegister<BBPhase> phase_;
  ORSet members_, units_;
  std::map<std::string, std::unique_ptr<PNCounter>> votes_;
  std::map<std::string, std::shared_ptr<const Unit>> unitStore_;
  std::vector<Seat> seats_;
  std::string strategy_;
  bool syncGated_ = false;
};

}  // namespace velk::brain
