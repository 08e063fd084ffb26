// The path bridge's view of the node's libp2p host, and the host's new-connection events
// passed to the bridge.
#pragma once

#include <memory>

#include "internal/overlay/bridge.h"

namespace libp2p {
class Host;
}

namespace velk::overlay {

// The adapter keeps the host weakly: the node closes it at stop.
std::shared_ptr<BridgeHost> NewBridgeHost(const std::shared_ptr<libp2p::Host>& host);
// Calls bridge.onLibp2pConnected for every new connection until the returned handle goes.
std::shared_ptr<void> WatchConnections(const std::shared_ptr<libp2p::Host>& host,
                                       std::weak_ptr<PathBridge> bridge);

}  // namespace velk::overlay
