// The content store's routes of the local API under "/api/cas/", as a daemon feature: each
// handler reads the request, calls one operation of cas::API and writes its reply.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::cas {

std::unique_ptr<daemon::Feature> NewRoutes();

}  // namespace velk::cas
