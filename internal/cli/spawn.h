// Starting other processes from the command line: the one spawn helper of internal/base.
#pragma once

#include "internal/base/spawn.h"

namespace velk::cli {

using velk::Spawn;
using velk::SpawnOptions;

}  // namespace velk::cli
