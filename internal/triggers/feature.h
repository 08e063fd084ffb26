// Wake-up triggers as a daemon feature: the trigger service built at start with its bus, the
// routes under /api/trigger/, and the watch events raised from what other features publish
// (direct messages, task moves) and from this node's own agent card (the profile).
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::triggers {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::triggers
