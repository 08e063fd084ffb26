// The lifecycle-envelope feature of the daemon: POST /api/protocol/clmp (the intake of signed
// envelopes), the repair routes under /api/repair/, the lineage queries under
// /api/query/lineage/ and GET /api/tasks/{id}/runtime. It reads the task store and the protocol
// object registry that the task and protocol features provide, which must be registered before
// it, and asks the collective brain for blackboards through clmp::Boards when one is provided.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::clmp {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::clmp
