// The task-document and evidence routes of the local API under "/api/protocol/", as a daemon
// feature. It builds the protocol object registry (POR) on the daemon's store when the daemon
// starts, warms it, and offers it to later features through Services::Provide<POR>.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/daemon/feature.h"
#include "internal/protocol/ets.h"

namespace velk::protocol {

// What the sediment route asks of the collective brain: a task's blackboard written out as an
// execution template. Provided by the brain through Services::Provide<Sedimenter>; until then
// the route answers 503.
class Sedimenter {
 public:
  virtual ~Sedimenter() = default;
  // nullopt when the node holds no blackboard for the task; throws for a failed sediment.
  virtual std::optional<ets::Template> Sediment(const std::string& task_id) = 0;
};

std::unique_ptr<daemon::Feature> NewRoutes();

}  // namespace velk::protocol
