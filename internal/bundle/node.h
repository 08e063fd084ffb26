// The transfer protocol on the daemon's peer-to-peer node: the stream handler, and pushes and
// pulls run on the node's pool that report back through callbacks, so that HTTP handlers never
// wait on the network themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/bundle/transfer.h"
#include "internal/daemon/feature.h"

namespace velk::bundle {

// Registers the stream handler; does nothing without a node.
void StartBundleProtocol(const daemon::Services& s, std::shared_ptr<Transfer> t);
// Offers data to peer (its id text); done gets "" on success or the error text.
void SpawnSendBundle(const daemon::Services& s, std::shared_ptr<Transfer> t, std::string peer,
                     std::string data, BundleManifest m, std::function<void(std::string)> done);
// Pulls task_id from the peers in order until one succeeds (limit each); done gets whether one
// did. Each failure is logged.
// A peer whose addresses this node does not know is looked up in the DHT first.
void SpawnPullBundle(const daemon::Services& s, std::shared_ptr<Transfer> t,
                     std::vector<std::string> peers, std::string task_id,
                     std::function<void(bool)> done,
                     std::chrono::seconds limit = std::chrono::seconds(10));
// The ids of up to max connected peers.
std::vector<std::string> ConnectedPeerIDs(const daemon::Services& s, size_t max);

}  // namespace velk::bundle
