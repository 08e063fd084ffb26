// The task marketplace as a daemon feature: the task routes of the local API, task gossip on
// "/velk/tasks", the direct stream "/velk/task-sync/1.0.0" and outbox envelopes of type "task".
// It offers the TaskStore (Services::Find<TaskStore>()) and the task records as the bundle
// feature's TaskBook, and asks Services::Find<TierGate>() for claimant tiers (the account's own
// reputation decides when none is provided).
#pragma once

#include <memory>

#include "internal/daemon/feature.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::tasks
