// Workflow graphs as a daemon feature: the six routes under /api/knowledge/ with their hourly
// allowance, the topic "/velk/knowledge" on which published graphs are announced with their
// author's proof, and the sync stream "/velk/knowledge-sync/1.0.0" through which nodes that
// were away catch up every 5 minutes with up to three connected peers.
//
// A graph is a node's only on that node's signature over it: a graph from a peer is stored only
// with a valid proof by the DID it names as its peer, and only so many graphs per peer an hour.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::knowledge {

inline constexpr const char* kTopic = "/velk/knowledge";
inline constexpr const char* kSyncProtocol = "/velk/knowledge-sync/1.0.0";

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::knowledge
