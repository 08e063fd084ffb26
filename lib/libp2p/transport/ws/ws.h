// WebSocket transport: "/ip4|ip6|dns4|dns6/<host>/tcp/<port>/ws". Binary messages carry the
// byte stream; one WebSocket connection is one raw libp2p connection.
#pragma once
#include <memory>

#include "lib/libp2p/core/transport.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::ws {

std::shared_ptr<Transport> NewTransport(boost::asio::io_context& ioc);

}  // namespace libp2p::ws
