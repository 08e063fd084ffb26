// The GossipSub peer-score parameters and thresholds the daemon hands to the peer-to-peer node,
// which installs them when it builds its gossip router. Pure functions.
#pragma once

#include <functional>

#include "lib/libp2p/pubsub/score.h"

namespace velk::daemon {

// app may be empty: every peer then scores 0 on the application component.
libp2p::pubsub::PeerScoreParams newPeerScoreParams(std::function<double(const libp2p::PeerId&)> app);
libp2p::pubsub::PeerScoreThresholds newPeerScoreThresholds();

}  // namespace velk::daemon
