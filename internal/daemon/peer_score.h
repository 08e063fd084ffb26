// The GossipSub peer-score parameters and thresholds the daemon hands to the peer-to-peer node,
// which installs them when it builds its gossip router. Pure functions.
#pragma once

#include <functional>

#include "lib/libp2p/pubsub/score.h"

namespace velk::daemon {

// app may be empty: every peer then scores 0 on the application component.
::p2p::pubsub::PeerScoreParams newPeerScoreParams(std::function<double(const ::p2p::PeerId&)> app);
::p2p::pubsub::PeerScoreThresholds newPeerScoreThresholds();

}  // namespace velk::daemon
