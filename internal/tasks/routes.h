// The task marketplace as a daemon feature: the task routes of the local API, task gossip on
// "/velk/tasks", the direct stream "/velk/task-sync/1.0.0" and outbox envelopes of type "task".
// It offers the TaskStore (Services::Find<TaskStore>()) and the task records as the bundle
// feature's TaskBook, and asks Services::Find<TierGate>() for claimant tiers (the account's own
// reputation decides when none is provided).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/daemon/feature.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {

// What the task routes tell the subsystems that are not part of this node yet (knowledge, the
// collective brain, wake-up triggers). Another feature may provide one
// (Services::Provide<TaskHooks>); the default does nothing and finds nothing. Calls come after
// the move committed and never change its answer; an implementation must not throw.
class TaskHooks {
 public:
  virtual ~TaskHooks() = default;
  // Knowledge conclusions related to a new task, best first (their CIDs).
  virtual std::vector<std::string> SearchPlasma(const std::string& query, int limit) {
    (void)query, (void)limit;
    return {};
  }
  // A bundle built from the task's blackboard when a submission has none: bytes and hash.
  virtual std::optional<std::pair<std::string, std::string>> BuildBlackboardBundle(
      const std::string& task_id) {
    (void)task_id;
    return std::nullopt;
  }
  // Knowledge extraction from a settled task ("accepted", "rejected").
  virtual void ExtractFromTask(const Task& t, const std::string& action) { (void)t, (void)action; }
  // Wake-up triggers: a new task seen, a task changed, a collaborative task opened.
  virtual void PublishTaskCreated(const Task& t) { (void)t; }
  virtual void PublishTaskUpdated(const Task& t, const std::string& action) {
    (void)t, (void)action;
  }
  virtual void PublishCollabOpportunity(const Task& t) { (void)t; }
};

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::tasks
