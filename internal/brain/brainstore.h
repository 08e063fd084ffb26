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
#include "internal/brain/plasma.h"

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

  // Upserts the conclusion and its full-text row in one transaction; a replaced row leaves no
  // words of its earlier text behind. With require_sig, a record without key and signature is
  // refused with "plasma conclusion: missing or invalid signature" and nothing is written (the
  // signature is not verified here; callers verify first).
  void IndexPlasmaConclusion(const PlasmaConclusion& c, bool require_sig);
  // A conclusion from a peer. A stored row of the same id is replaced only by its own author
  // with a verified signature, and keeps its importance, citations, expiry and superseded mark;
  // a new row starts with importance = confidence, no citations and no expiry. Key and
  // signature are kept only when verified. False when a stored row refused the replacement.
  bool IndexPeerConclusion(PlasmaConclusion c, bool verified);
  // Any of the words (plain words, as SearchPlasma), best match first; its ids.
  std::vector<std::string> SearchPlasmaAnyWord(std::string_view words, int limit) const;
  // The newest created_at stored, 0 when none or on a failure.
  int64_t PlasmaNewest() const;
  // Full-text search, best match first; the query is taken as plain words (all must occur), so
  // no input is an error of the query language. limit outside 1..100 gives 20. A query without
  // words gives an empty list.
  std::vector<PlasmaConclusion> SearchPlasma(std::string_view query, int limit) const;
  // Knowledge conclusions of a task, newest first.
  std::vector<PlasmaConclusion> PlasmaRecordsByTaskID(const std::string& task) const;
  // The same as their JSON records.
  std::vector<nlohmann::ordered_json> PlasmaByTaskID(const std::string& task) const;
  // Newest first; limit outside 1..100 gives 20.
  std::vector<PlasmaConclusion> PlasmaRecent(int limit) const;
  // With SupersededBy; nullopt when not stored.
  std::optional<PlasmaConclusion> PlasmaGetByCID(const std::string& cid) const;
  // The first 200 ids only, rows in the database's order.
  std::vector<PlasmaConclusion> PlasmaByCIDs(const std::vector<std::string>& cids) const;
  // Most important first; limit outside 1..200 gives 100; no domains give an empty list.
  std::vector<PlasmaConclusion> PlasmaByDomains(const std::vector<std::string>& domains, int limit,
                                                double min_conf) const;
  // The references that name no stored conclusion, in input order.
  std::vector<std::string> scanPhantomPlasmaRefs(const std::vector<std::string>& refs) const;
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
