// The accept loop that the TCP and WebSocket transports share: a bound acceptor whose sockets
// (each on a strand of its own) are turned into the transport's raw connections. Internal to
// the transports.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "lib/libp2p/core/transport.h"
#include "lib/libp2p/transport/tcp/tcp.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::tcp {

// Turns an accepted socket into a connection that keeps its seat (empty without loops).
using WrapSocket = std::function<std::unique_ptr<RawConn>(boost::asio::ip::tcp::socket, LoopSeat)>;

// Binds and listens on hp. The listener's address is the bound one followed by suffix (empty
// for plain TCP, "/ws" for WebSocket). Throws libp2p::Error ("<name> listen: <cause>").
// reuse_port lets our own dials bind the same port (see reuse.h). With loops, each accepted
// socket moves to the loop it is seated on; else it stays on ioc, where the acceptor is.
std::unique_ptr<Listener> ListenSockets(boost::asio::io_context& ioc, const HostPort& hp,
                                        const std::string& name, const Multiaddr& suffix,
                                        WrapSocket wrap, bool reuse_port = false,
                                        EventLoops* loops = nullptr);

}  // namespace libp2p::tcp
