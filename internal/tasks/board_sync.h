// The network half of task board sync: the stream handler, the exchange and the cycle loop.
#pragma once

#include <functional>
#include <memory>

#include "internal/daemon/feature.h"
#include "internal/tasks/board.h"

namespace velk::tasks {

// Registers the handler, the cycle loop and its stop step. The getters give the store and the
// receive side once the feature started (null before, or without a store).
void RegisterBoardSync(daemon::Registrar& r, std::function<std::shared_ptr<TaskStore>()> store,
                       std::function<std::shared_ptr<TaskGossip>()> gossip);

}  // namespace velk::tasks
