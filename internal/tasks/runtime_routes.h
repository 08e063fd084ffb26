// The runtime task routes (abandon and reopen live with the other moves): reclaim, reassign,
// links, the ready list, permission memory and agent sessions. The task feature registers
// them and lends them its store, its task-id resolution, its error answers, its announcer and
// its publisher of task moves.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/daemon/feature.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {

struct RuntimeRouteDeps {
  std::function<TaskStore*()> store;
  // The full id of the path's task, or nullopt with the answer already written.
  std::function<std::optional<std::string>(const daemon::Request&, daemon::Response&)> resolve;
  std::function<void(daemon::Response&, const std::string& id, const std::exception&)> writeError;
  std::function<void(const daemon::Services&, const std::string& action, const Task&)> announce;
  // Tells the observers of task moves of one these routes made, by the move's own name.
  std::function<void(const daemon::Services&, const std::string& move, const Task&)> moved;
};

void RegisterRuntimeRoutes(daemon::Registrar& r, RuntimeRouteDeps deps);

}  // namespace velk::tasks
