// What the brain keeps in the node's database: the blackboard snapshots (one row per board,
// so that open boards survive a restart), the participants of tasks, the three reads and the
// citation count of the knowledge-conclusion table that the board routes use, the binding of
// a collaborative task to its board and the reputation read of the join gate.
//
// The snapshot and participant operations take the store's lock (shared to read, exclusive to
// write) for their statements; the knowledge-conclusion operations run on the handle without
// it. Safe for concurrent use; borrows the Store, which must outlive it. Failures throw
// velk::Error with the step named.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/brain/blackboard.h"

namespace velk::store {
class Store;
}

namespace velk::brain {

struct TaskParticipant {
  std::string TaskID, AgentDID, Role, InvitedBy, JoinedAt, InvitedAt;
};
nlohmann::ordered_json ToJSON(const TaskParticipant& p);

class BrainStore {
 public:
  explicit BrainStore(store::Store& st, NowFunc now = SystemNowMs) : st_(st), now_(std::move(now)) {}

  // An empty task id writes nothing. The row keeps its first creator.
  void SaveBlackboardSnapshot(const BBFullSnapshot& s);
  // The boards whose last saved phase is neither concluded nor archived; undecodable rows are
  // skipped.
  std::vector<BBFullSnapshot> LoadBlackboardSnapshots() const;
  // Marks the board's row archived, so that a restart does not bring back a board the registry
  // dropped or this node left. A task without a row changes nothing.
  void MarkBlackboardDropped(const std::string& task);
  void DeleteBlackboardSnapshot(const std::string& task);
  // The saved phase of the task's board, nullopt without a row.
  std::optional<std::string> SnapshotPhase(const std::string& task) const;

  // Role "invited" sets invited_at, any other joined_at; a conflict replaces the role and keeps
  // joined_at unless a new one is set.
  void AddParticipant(const std::string& task, const std::string& did, const std::string& role,
                      const std::string& inviter);
  void PromoteParticipant(const std::string& task, const std::string& did);
  bool IsInvited(const std::string& task, const std::string& did) const;
  std::vector<TaskParticipant> GetParticipants(const std::string& task) const;

  // Knowledge conclusions of a task, newest first, as their JSON records.
  std::vector<nlohmann::ordered_json> PlasmaByTaskID(const std::string& task) const;
  // total_conclusions, avg_confidence (when any), domains; never fails.
  nlohmann::ordered_json PlasmaStats() const;
  // One more citation and an expiry 90 days on; an unknown id changes nothing.
  void PlasmaCite(const std::string& cid);
  // Deletes expired and too old conclusions and refreshes importance; returns those deleted by
  // age.
  int64_t PlasmaGC(int64_t max_age_ms);

  // "task %s not found" when no row changed.
  void SetTaskBoundBlackboard(const std::string& task, const std::string& board);
  // COALESCE(reputation_global, 0) of the DID; 0 without a row.
  double ReputationOf(const std::string& did) const;

 private:
  store::Store& st_;
  NowFunc now_;
};

}  // namespace velk::brain
