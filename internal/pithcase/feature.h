// Execution manifests as a daemon feature: the nine routes under /api/pithcase/ (manifests,
// runs, cancel, the replay report and inline runs), the executor, and the remote execution
// protocol on the peer-to-peer node.
//
// Only the root token runs code: every route answers 403 to scoped and agent tokens, and none
// is served on the overlay API. A run for a task (task_id) is refused with 409 when the stored
// manifest differs from the copy the task carries. It reads the task records through the
// TaskStore the task feature provides.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::pithcase {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::pithcase
