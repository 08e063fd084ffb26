// Conversions between asio TCP endpoints and multiaddresses, and a connect that resolves DNS
// names; shared by the TCP and WebSocket transports. Internal.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/transport/tcp/tcp.h"

namespace libp2p::tcp {

inline Multiaddr EndpointToMultiaddr(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  return TcpMultiaddr(addr.to_string(), ep.port(), addr.is_v6());
}

inline boost::asio::ip::tcp::endpoint MakeEndpoint(const HostPort& hp) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(hp.host, ec);
  if (ec) throw Error(Errc::kDialFailed, "bad ip address " + hp.host);
  return {ip, hp.port};
}

inline boost::asio::awaitable<void> ConnectSocket(boost::asio::ip::tcp::socket& s,
                                                  const HostPort& hp) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  if (hp.dns) {
    asio::ip::tcp::resolver r(s.get_executor());
    auto results = co_await r.async_resolve(hp.host, std::to_string(hp.port),
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error(Errc::kDialFailed, "resolve " + hp.host + ": " + ec.message());
    for (const auto& entry : results) {
      if (s.is_open()) s.close(ec);
      co_await s.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return;
    }
    throw Error(Errc::kDialFailed, "connect: " + ec.message());
  }
  co_await s.async_connect(MakeEndpoint(hp), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error(Errc::kDialFailed, "connect: " + ec.message());
}

}  // namespace libp2p::tcp
