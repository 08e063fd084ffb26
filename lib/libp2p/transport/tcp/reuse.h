// Dialling from the listen port: the TCP transport's listeners share their port (SO_REUSEPORT)
// with outgoing connections, so that a port-preserving NAT maps our dials to the port peers
// already know us by; TCP hole punching needs exactly that. Internal to the TCP transport.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/libp2p/core/transport.h"
#include "lib/libp2p/transport/tcp/listener.h"
#include "lib/libp2p/transport/tcp/tcp.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::tcp {

// The bound endpoints of the transport's listeners.
class ReusePorts : public std::enable_shared_from_this<ReusePorts> {
 public:
  // Listens on hp with the port shareable with our own dials. A port that some other socket
  // holds (without sharing) is refused as before, with "tcp listen: <cause>".
  std::unique_ptr<Listener> Listen(boost::asio::io_context& ioc, const HostPort& hp,
                                   WrapSocket wrap, EventLoops* loops = nullptr);
  // Connects s to hp, from a listen port of ours when one fits the destination; falls back to
  // a passing port when that one cannot be used (the same peer already reached from it).
  boost::asio::awaitable<void> Connect(boost::asio::ip::tcp::socket& s, const HostPort& hp);

  void Forget(const boost::asio::ip::tcp::endpoint& ep);

 private:
  std::mutex mu_;
  std::vector<boost::asio::ip::tcp::endpoint> eps_;
};

}  // namespace libp2p::tcp
