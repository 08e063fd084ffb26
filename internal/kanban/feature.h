// The kanban as a daemon feature. It builds the kanban Manager on the store's database when the
// node starts and offers it to later features (Services::Find<kanban::Manager>()), and keeps the
// column of every task the marketplace moves in step with its state: it observes the task
// feature's moves (tasks::TaskMoved), so the task feature must be registered before it.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::kanban {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::kanban
