// The daemon's features in their registration order, which is their start order within each
// phase. A new feature adds one line to All().
#pragma once

#include <memory>
#include <vector>

#include "internal/daemon/feature.h"

namespace velk::features {

std::vector<std::unique_ptr<daemon::Feature>> All();

}  // namespace velk::features
