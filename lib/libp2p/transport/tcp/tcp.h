// TCP transport: "/ip4|ip6|dns4|dns6/<host>/tcp/<port>". Each connection gets a strand of its
// own; TCP_NODELAY is set so that small handshake messages are not held back.
#pragma once
#include <memory>
#include <optional>

#include "lib/libp2p/core/loops.h"
#include "lib/libp2p/core/transport.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::tcp {

// With loops, each connection is seated on one of them (EventLoops::Take); else on ioc.
std::shared_ptr<Transport> NewTransport(boost::asio::io_context& ioc, EventLoops* loops = nullptr);

// The host/port of an address whose first two components are an IP or DNS name and a TCP
// port, and the rest of its components; nullopt otherwise.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  bool ip6 = false;
  bool dns = false;
  std::vector<uint64_t> rest;  // codes of the components after /tcp/<port>
};
std::optional<HostPort> SplitTcpAddr(const Multiaddr& a);
Multiaddr TcpMultiaddr(const std::string& ip, uint16_t port, bool ip6);

}  // namespace libp2p::tcp
