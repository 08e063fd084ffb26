// The outbox as a daemon feature: builds the Outbox at start (Services::Find<outbox::Outbox>()),
// serves the outbox stream "/velk/outbox/1.0.0", reads acknowledgements on "/velk/ack", and runs
// the delivery loop (every 10 s, up to 50 due rows: the direct stream with its acknowledgement,
// else the type's topic and a doubling delay) and the clean-up loop (every 10 minutes).
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::outbox {

inline constexpr const char* kOutboxProtocol = "/velk/outbox/1.0.0";
inline constexpr const char* kAckTopic = "/velk/ack";
inline constexpr size_t kMaxEnvelopeFrame = 1048576;
inline constexpr size_t kMaxAckFrame = 65536;

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::outbox
