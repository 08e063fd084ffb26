// Direct messages, the local encryption API and topic rooms as a daemon feature: the routes
// under /api/dm/, /api/crypto/ and /api/topics, the topic "/velk/dm", the streams
// "/velk/dm/1.0.0" and "/velk/org-im/1.0.0", the outbox handler of type "dm", and the read
// loops of joined rooms.
//
// A message names its sender, and is taken only when that is proven: on a stream the sender's
// DID must be the authenticated peer's, on gossip the signing author's, in the outbox the
// envelope's signer.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::messages {

inline constexpr const char* kDMTopic = "/velk/dm";
inline constexpr const char* kDMProtocol = "/velk/dm/1.0.0";
inline constexpr const char* kOrgIMProtocol = "/velk/org-im/1.0.0";
inline constexpr size_t kMaxDMFrame = 1048576;

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::messages
