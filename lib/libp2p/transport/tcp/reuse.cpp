#include "lib/libp2p/transport/tcp/reuse.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/transport/tcp/sockaddr.h"

namespace libp2p::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Forgets its port when closed, so that dials stop binding it.
class TrackedListener : public Listener {
 public:
  TrackedListener(std::unique_ptr<Listener> l, tcp::endpoint ep, std::weak_ptr<ReusePorts> owner)
      : l_(std::move(l)), ep_(ep), owner_(std::move(owner)) {}
  ~TrackedListener() override { Forget(); }
  asio::awaitable<std::unique_ptr<RawConn>> Accept() override { return l_->Accept(); }
  Multiaddr Addr() const override { return l_->Addr(); }
  void Close() override {
    Forget();
    l_->Close();
  }

 private:
  void Forget() {
    if (auto o = owner_.lock()) o->Forget(ep_);
  }
  std::unique_ptr<Listener> l_;
  tcp::endpoint ep_;
  std::weak_ptr<ReusePorts> owner_;
};

}  // namespace

std::unique_ptr<Listener> ReusePorts::Listen(asio::io_context& ioc, const HostPort& hp,
                                             WrapSocket wrap, EventLoops* loops) {
  auto ep = MakeEndpoint(hp);
  if (ep.port() != 0) {
    // SO_REUSEPORT would let us share a port that another program of ours listens on (connections
    // then split between the two); a plain bind first keeps "address in use" an error.
    boost::system::error_code ec;
    tcp::acceptor probe(ioc);
    probe.open(ep.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
    if (!ec) probe.bind(ep, ec);
    if (ec) throw Error("tcp listen: " + ec.message());
  }
  auto l = ListenSockets(ioc, hp, "tcp", Multiaddr(), std::move(wrap), true, loops);
  auto bound = SplitTcpAddr(l->Addr());
  tcp::endpoint bound_ep(ep.address(), bound ? bound->port : ep.port());
  {
    std::lock_guard lock(mu_);
    eps_.push_back(bound_ep);
  }
  return std::make_unique<TrackedListener>(std::move(l), bound_ep, weak_from_this());
}

void ReusePorts::Forget(const tcp::endpoint& ep) {
  std::lock_guard lock(mu_);
  std::erase(eps_, ep);
}

asio::awaitable<void> ReusePorts::Connect(tcp::socket& s, const HostPort& hp) {
  if (hp.dns) co_return co_await ConnectSocket(s, hp);
  auto dest = MakeEndpoint(hp);
  std::optional<tcp::endpoint> from;
  {
    std::lock_guard lock(mu_);
    for (const auto& ep : eps_) {
      if (ep.address().is_v4() != dest.address().is_v4()) continue;
      // An unspecified listener serves every destination; a bound one only those of its kind
      // (loopback with loopback), as the kernel would route them anyway.
      if (ep.address().is_unspecified() ||
          ep.address().is_loopback() == dest.address().is_loopback()) {
        from = ep;
        break;
      }
    }
  }
  if (from) {
    boost::system::error_code ec;
    s.open(dest.protocol(), ec);
    if (!ec) s.set_option(tcp::socket::reuse_address(true), ec);
    if (!ec) s.set_option(ReusePort(true), ec);
    if (!ec && dest.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s.bind(*from, ec);
    if (!ec) {
      co_await s.async_connect(dest, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return;
      // The 4-tuple is taken (we already reach this peer from that port, or it lingers in
      // TIME_WAIT): a passing port does.
      if (ec.value() != EADDRNOTAVAIL && ec != asio::error::address_in_use)
        throw Error(Errc::kDialFailed, "connect: " + ec.message());
    }
    s.close(ec);
  }
  co_await ConnectSocket(s, hp);
}

}  // namespace libp2p::tcp
