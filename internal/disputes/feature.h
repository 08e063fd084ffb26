// The dispute feature of the daemon: the routes under /api/disputes and /api/appeals/, the
// task's dispute move, the time-out sweep every minute and the arbitration panel selector every
// 120 seconds. It offers the DisputeStore (Services::Find<DisputeStore>()) and reads the task
// store and the accounts of the task and credit features, which must be registered before it.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::disputes {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::disputes
