// The built-in web pages as a daemon feature: GET /ui/board, /ui/cards, /ui/directory and
// /ui/publish, each answered with its constant document (pages.h).
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::ui {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::ui
