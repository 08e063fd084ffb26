// Gossip read loops that end before the daemon stops, for subscriptions that live only as long
// as what they serve (a board while the node holds it). The daemon offers them as a service
// (Services::Find<GossipLoops>()) from its start on; without a node there is none.
#pragma once

#include <functional>
#include <string>

#include "internal/daemon/feature.h"

namespace velk::daemon {

struct GossipLoops {
  // Starts the daemon's read loop on topic, as Services::RunGossipLoop does; the function it
  // returns ends the loop and cancels its subscription (from any thread, more than once; a
  // no-op once the loop ended). Joining the topic again later needs a fresh subscription
  // (p2p::Node::ResubscribeTopic) before the next loop.
  std::function<std::function<void()>(const std::string& topic, GossipHandler handler)> RunUntil;
};

}  // namespace velk::daemon
