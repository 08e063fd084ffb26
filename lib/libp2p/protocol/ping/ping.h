// ping ("/ipfs/ping/1.0.0"): 32 random bytes echoed back; the round trip goes into the peer
// store's latency average.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "lib/libp2p/core/host.h"

namespace libp2p::ping {

inline constexpr std::string_view kID = "/ipfs/ping/1.0.0";

// Registers the echo handler on the host.
void Install(ProtocolHost& host);
// One round trip to the peer (connecting first when needed, limited connections allowed).
// Throws like ProtocolHost::NewStream, kMalformed on a wrong echo.
boost::asio::awaitable<std::chrono::nanoseconds> Ping(std::shared_ptr<ProtocolHost> host,
                                                      PeerId peer);

}  // namespace libp2p::ping
