#include "lib/libp2p/transport/tcp/tcp.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/transport/tcp/listener.h"
#include "lib/libp2p/transport/tcp/reuse.h"
#include "lib/libp2p/transport/tcp/sockaddr.h"

namespace libp2p::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::awaitable;
using detail::use_awaitable;

class TcpConn : public RawConn {
 public:
  explicit TcpConn(tcp::socket s, LoopSeat seat = {}) : seat_(std::move(seat)), s_(std::move(s)) {
    boost::system::error_code ec;
    s_.set_option(tcp::no_delay(true), ec);
    s_.non_blocking(true, ec);  // for the inline reads and writes; asynchronous ones are unaffected
    local_ = EndpointToMultiaddr(s_.local_endpoint(ec));
    remote_ = EndpointToMultiaddr(s_.remote_endpoint(ec));
  }
  ~TcpConn() override { Close(); }
  asio::any_io_executor GetExecutor() override { return s_.get_executor(); }
  // Data that is already there is taken at once: an asynchronous read that finds it would still
  // go through the scheduler (often to another thread) before the reader resumes, which on a
  // busy connection costs more than the copy. Every kInlineBudget inline operations one real
  // asynchronous operation runs, so a connection that always has data cannot starve the others.
  awaitable<size_t> ReadSome(std::span<char> buf) override {
    boost::system::error_code ec;
    if (inline_reads_ > 0 && !buf.empty()) {
      size_t n = s_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec) {
        inline_reads_--;
        co_return n;
      }
      if (ec == asio::error::eof) co_return 0;
      if (ec != asio::error::would_block && ec != asio::error::try_again)
        throw Error(Errc::kClosed, "tcp read: " + ec.message());
      ec.clear();
    }
    inline_reads_ = kInlineBudget;
    size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                           asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw Error(Errc::kClosed, "tcp read: " + ec.message());
    co_return n;
  }
  awaitable<void> Write(std::string_view data) override {
    boost::system::error_code ec;
    if (inline_writes_ > 0 && !data.empty()) {
      size_t n = s_.write_some(asio::buffer(data.data(), data.size()), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        throw Error(Errc::kClosed, "tcp write: " + ec.message());
      if (!ec) data.remove_prefix(n);
      ec.clear();
      if (data.empty()) {
        inline_writes_--;
        co_return;
      }
    }
    inline_writes_ = kInlineBudget;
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
  static constexpr int kInlineBudget = 16;
  LoopSeat seat_;  // first: the socket goes before its seat is given up
  tcp::socket s_;
  Multiaddr local_, remote_;
  int inline_reads_ = kInlineBudget, inline_writes_ = kInlineBudget;
};

class TcpTransport : public Transport {
 public:
  TcpTransport(asio::io_context& ioc, EventLoops* loops) : ioc_(ioc), loops_(loops) {}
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
    LoopSeat seat = loops_ ? loops_->Take() : LoopSeat();
    tcp::socket s(asio::make_strand(seat.Context() ? *seat.Context() : ioc_));
    co_await ports_->Connect(s, *hp);
    co_return std::make_unique<TcpConn>(std::move(s), std::move(seat));
  }
  std::unique_ptr<Listener> Listen(const Multiaddr& a) override {
    auto hp = SplitTcpAddr(a);
    if (!hp || hp->dns) throw Error("tcp: cannot listen on " + a.ToString());
    return ports_->Listen(
        ioc_, *hp,
        [](tcp::socket s, LoopSeat seat) {
          return std::make_unique<TcpConn>(std::move(s), std::move(seat));
        },
        loops_);
  }

 private:
  asio::io_context& ioc_;
  EventLoops* loops_;
  std::shared_ptr<ReusePorts> ports_ = std::make_shared<ReusePorts>();
};

}  // namespace

std::shared_ptr<Transport> NewTransport(asio::io_context& ioc, EventLoops* loops) {
  return std::make_shared<TcpTransport>(ioc, loops);
}

}  // namespace libp2p::tcp
