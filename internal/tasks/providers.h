// What the task routes ask of features that come after them, synchronously because the answer
// goes into the route's own reply. A later feature provides one with Services::Provide (the
// collective brain, the blackboards); the routes find it at the moment they need it, so that a
// provider that starts in a later phase is still found. Without one the routes behave as
// before any existed: no related knowledge, no bundle built. A provider is called on HTTP
// threads, many at a time; a throw counts as nothing found.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/tasks/task.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {

// Knowledge conclusions related to a new task, best first: their CIDs, at most limit.
class PlasmaSearch {
 public:
  virtual ~PlasmaSearch() = default;
  virtual std::vector<std::string> SearchPlasma(const std::string& query, int limit) = 0;
};

// A bundle built from a task's blackboard for a submission that has none: its bytes and its
// hash, or nullopt when the task has no blackboard to build from.
class BlackboardBundler {
 public:
  virtual ~BlackboardBundler() = default;
  virtual std::optional<std::pair<std::string, std::string>> BuildBlackboardBundle(
      const std::string& task_id) = 0;
};

// What the task routes do before an acceptance, offered to other features that accept tasks:
// when the submitted result names evidence this node does not hold and no bundle is stored,
// the claimant's bundle is pulled (within 30 s); then runs afterwards in every case.
class AcceptEvidence {
 public:
  virtual ~AcceptEvidence() = default;
  virtual void EnsureEvidenceForAccept(const std::string& task_id, std::function<void()> then) = 0;
};

// The task routes' own submission, offered to features that finish a task for its claimant (a
// concluded blackboard): submits with no run in the claimant's name under the task store's
// rules (throwing its error), then records, broadcasts and reports the move as the submit route
// does. BroadcastTask sends the task's current record again with an action (a changed list of
// related knowledge, receipts and splits written after the submission).
class TaskSubmitter {
 public:
  virtual ~TaskSubmitter() = default;
  virtual Task SubmitForClaimant(const std::string& task_id, const std::string& claimant,
                                 const std::string& result) = 0;
  virtual void BroadcastTask(const std::string& task_id, const std::string& action) = 0;
};

// Publishing a task as this node, for features that publish tasks of their own (the knowledge
// receipts' extraction tasks); without a provider they publish nothing. Safe to call from any
// thread, many at a time.
class TaskPublisher {
 public:
  virtual ~TaskPublisher() = default;
  // Creates the task as POST /api/tasks does: under this node's DID (p.Publisher is ignored),
  // with the same size limits, its reward and fee locked in escrow in the creating transaction;
  // then announces it to the network as "created" and to this node's observers. Throws the
  // refusal (no identity, a limit, the reward rules of TaskStore::CreateTask), and then nothing
  // is stored or sent. An organisation scope is refused, as the route refuses it.
  virtual Task PublishTask(CreateTaskParams p) = 0;
};

}  // namespace velk::tasks
