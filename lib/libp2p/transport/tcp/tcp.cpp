#include "lib/libp2p/transport/tcp/tcp.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/transport/tcp/sockaddr.h"

namespace p2p::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::awaitable;
using detail::use_awaitable;

class TcpConn : public RawConn {
 public:
  explicit TcpConn(tcp::socket s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.set_option(tcp::no_delay(true), ec);
    local_ = EndpointToMultiaddr(s_.local_endpoint(ec));
    remote_ = EndpointToMultiaddr(s_.remote_endpoint(ec));
  }
  ~TcpConn() override { Close(); }
  asio::any_io_executor GetExecutor() override { return s_.get_executor(); }
  awaitable<size_t> ReadSome(std::span<char> buf) override {
    boost::system::error_code ec;
    size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                           asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw Error(Errc::kClosed, "tcp read: " + ec.message());
    co_return n;
  }
  awaitable<void> Write(std::string_view data) override {
    boost::system::error_code ec;
    co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) throw Error(Errc::kClosed, "tcp write: " + ec.message());
  }
  void Close() override {
    boost::system::error_code ec;
    if (s_.is_open()) {
      s_.shutdown(tcp::socket::shutdown_both, ec);
      s_.close(ec);
    }
  }
  Multiaddr LocalAddr() const override { return local_; }
  Multiaddr RemoteAddr() const override { return remote_; }

 private:
  tcp::socket s_;
  Multiaddr local_, remote_;
};

class TcpListener : public Listener {
 public:
  TcpListener(asio::io_context& ioc, tcp::endpoint ep) : ioc_(ioc), acc_(ioc) {
    acc_.open(ep.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    if (ep.address().is_v6()) acc_.set_option(asio::ip::v6_only(true));
    acc_.bind(ep);
    acc_.listen(asio::socket_base::max_listen_connections);
    addr_ = EndpointToMultiaddr(acc_.local_endpoint());
  }
  awaitable<std::unique_ptr<RawConn>> Accept() override {
    while (true) {
      boost::system::error_code ec;
      auto s = co_await acc_.async_accept(asio::make_strand(ioc_),
                                          asio::redirect_error(use_awaitable, ec));
      if (!acc_.is_open()) throw Error(Errc::kClosed, "listener closed");
      if (ec == asio::error::operation_aborted) throw Error(Errc::kClosed, "listener closed");
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        co_await detail::Sleep(std::chrono::milliseconds(50));
        continue;
      }
      co_return std::make_unique<TcpConn>(std::move(s));
    }
  }
  Multiaddr Addr() const override { return addr_; }
  void Close() override {
    boost::system::error_code ec;
    acc_.close(ec);
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acc_;
  Multiaddr addr_;
};

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(asio::io_context& ioc) : ioc_(ioc) {}
  std::string Name() const override { return "tcp"; }
  bool CanDial(const Multiaddr& a) const override {
    auto hp = SplitTcpAddr(a);
    return hp && hp->rest.empty();
  }
  bool CanListen(const Multiaddr& a) const override {
    auto hp = SplitTcpAddr(a);
    return hp && hp->rest.empty() && !hp->dns;
  }
  awaitable<std::unique_ptr<RawConn>> Dial(const Multiaddr& a) override {
    auto hp = SplitTcpAddr(a);
    if (!hp) throw Error(Errc::kDialFailed, "tcp: cannot dial " + a.ToString());
    tcp::socket s(asio::make_strand(ioc_));
    co_await ConnectSocket(s, *hp);
    co_return std::make_unique<TcpConn>(std::move(s));
  }
  std::unique_ptr<Listener> Listen(const Multiaddr& a) override {
    auto hp = SplitTcpAddr(a);
    if (!hp || hp->dns) throw Error("tcp: cannot listen on " + a.ToString());
    try {
      return std::make_unique<TcpListener>(ioc_, MakeEndpoint(*hp));
    } catch (const boost::system::system_error& e) {
      throw Error(std::string("tcp listen: ") + e.code().message());
    }
  }

 private:
  asio::io_context& ioc_;
};

}  // namespace

std::shared_ptr<Transport> NewTransport(asio::io_context& ioc) {
  return std::make_shared<TcpTransport>(ioc);
}

}  // namespace p2p::tcp
