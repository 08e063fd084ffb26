#include "orp/memstream.h"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "lib/libp2p/core/error.h"

namespace velk::orp {
namespace {

namespace asio = boost::asio;
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// An empty chunk marks the end of the writer's data.
class MemStream : public libp2p::Stream {
 public:
  MemStream(std::shared_ptr<Chan> in, std::shared_ptr<Chan> out, libp2p::PeerId remote)
      : in_(std::move(in)), out_(std::move(out)), remote_(std::move(remote)) {}

  asio::awaitable<size_t> ReadSome(std::span<char> buf) override {
    if (reset_) throw libp2p::Error(libp2p::Errc::kReset, "stream reset");
    if (closed_) throw libp2p::Error(libp2p::Errc::kClosed, "stream closed");
    if (pending_.size() == pos_) {
      if (eof_) co_return 0;
      boost::system::error_code ec;
      std::string chunk =
          co_await in_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || reset_) throw libp2p::Error(libp2p::Errc::kReset, "stream reset");
      if (chunk.empty()) {
        eof_ = true;
        co_return 0;
      }
      pending_ = std::move(chunk);
      pos_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  asio::awaitable<void> Write(std::string_view data) override {
    if (reset_) throw libp2p::Error(libp2p::Errc::kReset, "stream reset");
    if (write_closed_) throw libp2p::Error(libp2p::Errc::kClosed, "stream closed for writing");
    if (data.empty()) co_return;
    boost::system::error_code ec;
    co_await out_->async_send(boost::system::error_code{}, std::string(data),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw libp2p::Error(libp2p::Errc::kReset, "stream reset");
  }

  asio::awaitable<void> CloseWrite() override {
    if (write_closed_.exchange(true)) co_return;
    boost::system::error_code ec;
    co_await out_->async_send(boost::system::error_code{}, std::string(),
                              asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> Close() override {
    co_await CloseWrite();
    closed_ = true;
  }

  void Reset() override {
    reset_ = true;
    in_->close();
    out_->close();
  }

  void SetDeadline(libp2p::Clock::time_point) override {}
  void SetReadDeadline(libp2p::Clock::time_point) override {}
  void SetWriteDeadline(libp2p::Clock::time_point) override {}
  const std::string& Protocol() const override { return protocol_; }
  libp2p::PeerId RemotePeer() const override { return remote_; }
  libp2p::ConnInfo Conn() const override {
    libp2p::ConnInfo c;
    c.RemotePeer = remote_;
    return c;
  }

 private:
  std::shared_ptr<Chan> in_, out_;
  libp2p::PeerId remote_;
  std::string protocol_ = "/velk/orp/1.0.0";
  std::string pending_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::atomic<bool> closed_{false}, write_closed_{false}, reset_{false};
};

}  // namespace

std::pair<libp2p::StreamPtr, libp2p::StreamPtr> MemStreamPair(const asio::any_io_executor& ex,
                                                        const libp2p::PeerId& a,
                                                        const libp2p::PeerId& b) {
  auto ab = std::make_shared<Chan>(ex, 256);
  auto ba = std::make_shared<Chan>(ex, 256);
  return {std::make_shared<MemStream>(ba, ab, b), std::make_shared<MemStream>(ab, ba, a)};
}

}  // namespace velk::orp
