#include "lib/libp2p/transport/tcp/listener.h"

#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/transport/tcp/sockaddr.h"

namespace libp2p::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::awaitable;
using detail::use_awaitable;

class SocketListener : public Listener {
 public:
  SocketListener(asio::io_context& ioc, tcp::endpoint ep, const Multiaddr& suffix, WrapSocket wrap,
                 bool reuse_port, EventLoops* loops)
      : ioc_(ioc), loops_(loops), acc_(ioc), wrap_(std::move(wrap)) {
    acc_.open(ep.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    if (reuse_port)
      acc_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    if (ep.address().is_v6()) acc_.set_option(asio::ip::v6_only(true));
    acc_.bind(ep);
    acc_.listen(asio::socket_base::max_listen_connections);
    addr_ = EndpointToMultiaddr(acc_.local_endpoint());
    if (!suffix.Empty()) addr_ = addr_.Encapsulate(suffix);
  }
  awaitable<std::unique_ptr<RawConn>> Accept() override {
    while (true) {
      boost::system::error_code ec;
      auto s = co_await acc_.async_accept(asio::make_strand(ioc_),
                                          asio::redirect_error(use_awaitable, ec));
      if (!acc_.is_open() || ec == asio::error::operation_aborted)
        throw Error(Errc::kClosed, "listener closed");
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        co_await detail::Sleep(std::chrono::milliseconds(50));
        continue;
      }
      if (!loops_) co_return wrap_(std::move(s), LoopSeat());
      // The seat is taken once the connection is there, so that the loops count connections,
      // not accepts waiting; the socket then moves to its loop, descriptor and all.
      LoopSeat seat = loops_->Take();
      auto protocol = s.local_endpoint(ec).protocol();
      if (ec) continue;  // gone before we could look at it
      auto fd = s.release(ec);
      if (ec) continue;
      tcp::socket moved(asio::make_strand(*seat.Context()));
      moved.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      co_return wrap_(std::move(moved), std::move(seat));
    }
  }
  Multiaddr Addr() const override { return addr_; }
  void Close() override {
    boost::system::error_code ec;
    acc_.close(ec);
  }

 private:
  asio::io_context& ioc_;
  EventLoops* loops_;
  tcp::acceptor acc_;
  WrapSocket wrap_;
  Multiaddr addr_;
};

}  // namespace

std::unique_ptr<Listener> ListenSockets(asio::io_context& ioc, const HostPort& hp,
                                        const std::string& name, const Multiaddr& suffix,
                                        WrapSocket wrap, bool reuse_port, EventLoops* loops) {
  try {
    return std::make_unique<SocketListener>(ioc, MakeEndpoint(hp), suffix, std::move(wrap),
                                            reuse_port, loops);
  } catch (const boost::system::system_error& e) {
    throw Error(name + " listen: " + e.code().message());
  }
}

}  // namespace libp2p::tcp
