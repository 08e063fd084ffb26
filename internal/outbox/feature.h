// The outbox as a daemon feature: builds the Outbox at start (Services::Find<outbox::Outbox>())
// and runs the delivery loop, which publishes due envelopes on the topic of their type.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::outbox {

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::outbox
