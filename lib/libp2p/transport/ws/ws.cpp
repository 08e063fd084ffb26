#include "lib/libp2p/transport/ws/ws.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/transport/tcp/listener.h"
#include "lib/libp2p/transport/tcp/sockaddr.h"

namespace libp2p::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using detail::awaitable;
using detail::use_awaitable;

constexpr size_t kMaxMessage = 4 * 1024 * 1024;

Multiaddr WithWs(const Multiaddr& a) { return a.Encapsulate(Multiaddr::Parse("/ws")); }

class WsConn : public RawConn {
 public:
  // accepted: false for an inbound connection whose WebSocket upgrade is still to come; it runs
  // on the first read or write, inside the host's handshake (and its time-out), so a slow
  // client never holds up the accept loop.
  explicit WsConn(websocket::stream<tcp::socket> ws, bool accepted = true)
      : ws_(std::move(ws)), accepted_(accepted) {
    boost::system::error_code ec;
    auto& s = ws_.next_layer();
    s.set_option(tcp::no_delay(true), ec);
    local_ = WithWs(libp2p::tcp::EndpointToMultiaddr(s.local_endpoint(ec)));
    remote_ = WithWs(libp2p::tcp::EndpointToMultiaddr(s.remote_endpoint(ec)));
    ws_.binary(true);
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    if (!accepted_)
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  }
  ~WsConn() override { Close(); }
  asio::any_io_executor GetExecutor() override { return ws_.get_executor(); }
  awaitable<size_t> ReadSome(std::span<char> buf) override {
    co_await EnsureAccepted();
    // A read may end at a message boundary (or an empty message) with nothing; 0 means the
    // end of the stream here, so keep reading.
    while (true) {
      boost::system::error_code ec;
      size_t n = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::redirect_error(use_awaitable, ec));
      if (ec == websocket::error::closed || ec == asio::error::eof) co_return 0;
      if (ec) throw Error(Errc::kClosed, "websocket read: " + ec.message());
      if (n > 0 || buf.empty()) co_return n;
    }
  }
  awaitable<void> Write(std::string_view data) override {
    co_await EnsureAccepted();
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(data.data(), data.size()),
                             asio::redirect_error(use_awaitable, ec));
    if (ec) throw Error(Errc::kClosed, "websocket write: " + ec.message());
  }
  void Close() override {
    boost::system::error_code ec;
    auto& s = ws_.next_layer();
    if (s.is_open()) {
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
    }
  }
  Multiaddr LocalAddr() const override { return local_; }
  Multiaddr RemoteAddr() const override { return remote_; }

 private:
  awaitable<void> EnsureAccepted() {
    if (accepted_) co_return;
    boost::system::error_code ec;
    co_await ws_.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) throw Error(Errc::kClosed, "websocket upgrade: " + ec.message());
    accepted_ = true;
    ws_.binary(true);
  }

  websocket::stream<tcp::socket> ws_;
  bool accepted_;
  Multiaddr local_, remote_;
};

bool IsWsAddr(const Multiaddr& a, bool listen) {
  auto hp = libp2p::tcp::SplitTcpAddr(a);
  if (!hp || hp->rest.size() != 1 || hp->rest[0] != mf::kP_WS) return false;
  return !(listen && hp->dns);
}

class WsTransport : public Transport {
 public:
  explicit WsTransport(asio::io_context& ioc) : ioc_(ioc) {}
  std::string Name() const override { return "ws"; }
  bool CanDial(const Multiaddr& a) const override { return IsWsAddr(a, false); }
  bool CanListen(const Multiaddr& a) const override { return IsWsAddr(a, true); }
  awaitable<std::unique_ptr<RawConn>> Dial(const Multiaddr& a) override {
    auto hp = libp2p::tcp::SplitTcpAddr(a);
    if (!hp || !IsWsAddr(a, false))
      throw Error(Errc::kDialFailed, "ws: cannot dial " + a.ToString());
    tcp::socket s(asio::make_strand(ioc_));
    co_await libp2p::tcp::ConnectSocket(s, *hp);
    websocket::stream<tcp::socket> ws(std::move(s));
    boost::system::error_code ec;
    std::string host = hp->ip6 ? "[" + hp->host + "]" : hp->host;
    co_await ws.async_handshake(host + ":" + std::to_string(hp->port), "/",
                                asio::redirect_error(use_awaitable, ec));
    if (ec) throw Error(Errc::kDialFailed, "websocket handshake: " + ec.message());
    co_return std::make_unique<WsConn>(std::move(ws));
  }
  std::unique_ptr<Listener> Listen(const Multiaddr& a) override {
    auto hp = libp2p::tcp::SplitTcpAddr(a);
    if (!hp || !IsWsAddr(a, true)) throw Error("ws: cannot listen on " + a.ToString());
    return libp2p::tcp::ListenSockets(
        ioc_, *hp, "ws", Multiaddr::Parse("/ws"), [](tcp::socket s, LoopSeat) {
          return std::make_unique<WsConn>(websocket::stream<tcp::socket>(std::move(s)), false);
        });
  }

 private:
  asio::io_context& ioc_;
};

}  // namespace

std::shared_ptr<Transport> NewTransport(asio::io_context& ioc) {
  return std::make_shared<WsTransport>(ioc);
}

}  // namespace libp2p::ws
