// The kanban as a daemon feature. It builds the kanban Manager on the store's database when the
// node starts and offers it to later features (Services::Find<kanban::Manager>()), and keeps the
// column of every task the marketplace moves in step with its state: it observes the task
// feature's moves (tasks::TaskMoved), so the task feature must be registered before it. It also
// keeps cards in step with other nodes by signed card messages (card_sync.h), runs the kanban
// runtime (runtime.h: event hook, intervention loop, watchdog, orchestrator with the Hermes
// adapter) and serves the task diagnostics route.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::kanban {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::kanban
