// The lean feature of the daemon: the routes under /api/lean/ (the node's lean mode for all its
// clients, the recovery stash of full outputs, the savings records) and the loop that prunes
// stored command lines and outputs after their retention period.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::lean {

// Hours that stashed outputs and usage records are kept: VELK_LEAN_RETENTION_HOURS when it is a
// positive integer, else 168 (7 days).
int64_t RetentionHours();

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::lean
