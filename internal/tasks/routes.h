// The task marketplace as a daemon feature: the task routes of the local API, task gossip on
// "/velk/tasks", the direct stream "/velk/task-sync/1.0.0" and outbox envelopes of type "task".
// It offers the TaskStore (Services::Find<TaskStore>()) and the task records as the bundle
// feature's TaskBook, and asks Services::Find<TierGate>() for claimant tiers (the account's own
// reputation decides when none is provided), and the providers of providers.h for related
// knowledge and blackboard bundles. It publishes a tasks::TaskMoved (events.h) after every
// move of a task, its own and those it applies from peers.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::tasks {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::tasks
