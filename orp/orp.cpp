#include "orp/orp.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/host/host.h"

namespace velk::orp {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// Releases an AsyncMutex when the scope ends, also by an exception.
struct Unlocker {
  AsyncMutex& mu;
  ~Unlocker() { mu.Unlock(); }
};

// Reads exactly buf.size() bytes. Returns false when the stream ended before the first byte;
// throws when it ends in the middle.
awaitable<bool> ReadExact(libp2p::Stream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = co_await s.ReadSome(buf.subspan(got));
    if (n == 0) {
      if (got == 0) co_return false;
      throw Error("unexpected EOF");
    }
    got += n;
  }
  co_return true;
}

}  // namespace

AsyncMutex::AsyncMutex(const asio::any_io_executor& ex) : ch_(ex, 1) {}

awaitable<void> AsyncMutex::Lock() {
  // Uncontended, the slot is taken at once: no trip through the scheduler for every frame.
  if (ch_.try_send(boost::system::error_code{})) co_return;
  co_await ch_.async_send(boost::system::error_code{}, use_awaitable);
}

void AsyncMutex::Unlock() {
  ch_.try_receive([](boost::system::error_code) {});
}

// ---- Conn ----

Conn::Conn(libp2p::StreamPtr stream, const asio::any_io_executor& ex)
    : stream_(std::move(stream)), ex_(ex), read_mu_(ex), write_mu_(ex) {}

awaitable<std::string> Conn::ReadMessage() {
  co_await read_mu_.Lock();
  Unlocker unlock{read_mu_};
  char len_buf[4];
  bool more = false;
  try {
    more = co_await ReadExact(*stream_, std::span<char>(len_buf, 4));
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "orp: read frame length: ");
  }
  if (!more) throw Error::Wrapf(Error(ErrEOF), "orp: read frame length: ");
  uint32_t len = 0;
  for (char c : len_buf) len = len << 8 | static_cast<uint8_t>(c);
  if (len == 0) throw Error(ErrZeroFrame);
  if (len > kMaxFrame) {
    throw Error(ErrFrameTooLarge, fmt::format("orp: frame too large ({} > {})", len, kMaxFrame));
  }
  std::string payload(len, '\0');
  try {
    more = co_await ReadExact(*stream_, std::span<char>(payload.data(), len));
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "orp: read frame payload: ");
  }
  if (!more) throw Error::Wrapf(Error("unexpected EOF"), "orp: read frame payload: ");
  co_return payload;
}

awaitable<void> Conn::WriteMessage(std::string_view payload) {
  if (payload.empty()) throw Error("orp: cannot write empty message");
  if (payload.size() > kMaxFrame) {
    throw Error(fmt::format("orp: message too large ({} > {})", payload.size(), kMaxFrame));
  }
  // Length and payload in one write: one muxer frame and one encrypted message per datagram
  // instead of two. The bytes on the stream are the same.
  std::string frame(4 + payload.size(), '\0');
  auto len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; i++) frame[i] = static_cast<char>(len >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  co_await write_mu_.Lock();
  Unlocker unlock{write_mu_};
  try {
    co_await stream_->Write(frame);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "orp: write frame length: ");
  }
}

void Conn::Close(bool then_reset) {
  asio::co_spawn(
      ex_,
      [s = stream_, then_reset]() -> awaitable<void> {
        try {
          co_await s->Close();
        } catch (const std::exception&) {
          s->Reset();
          co_return;
        }
        if (then_reset) s->Reset();
      },
      asio::detached);
}

// ---- StreamHandler ----

std::shared_ptr<StreamHandler> StreamHandler::New(asio::any_io_executor ex, aip::Module& aip) {
  return std::shared_ptr<StreamHandler>(new StreamHandler(std::move(ex), aip));
}

StreamHandler::StreamHandler(asio::any_io_executor ex, aip::Module& aip)
    : ex_(std::move(ex)), aip_(aip) {}

void StreamHandler::SetDialer(Dialer d) {
  std::unique_lock lock(conn_mu_);
  dialer_ = std::move(d);
}

std::shared_ptr<Conn> StreamHandler::GetConn(const std::string& uri) const {
  std::shared_lock lock(conn_mu_);
  auto it = conns_.find(uri);
  return it == conns_.end() ? nullptr : it->second;
}

void StreamHandler::Close() {
  std::map<std::string, std::shared_ptr<Conn>> all;
  {
    std::unique_lock lock(conn_mu_);
    all.swap(conns_);
  }
  for (auto& [uri, c] : all) c->Reset();
}

size_t StreamHandler::ConnCount() const {
  std::shared_lock lock(conn_mu_);
  return conns_.size();
}

std::shared_ptr<Conn> StreamHandler::registerConn(const std::string& uri,
                                                  libp2p::StreamPtr stream) {
  auto conn = std::make_shared<Conn>(std::move(stream), ex_);
  std::shared_ptr<Conn> old;
  {
    std::unique_lock lock(conn_mu_);
    auto& slot = conns_[uri];
    old = std::move(slot);
    slot = conn;
  }
  // One connection per peer: the replaced one is closed, and reset so that its reader ends now.
  if (old) old->Close(/*then_reset=*/true);
  return conn;
}

void StreamHandler::unregisterConn(const std::string& uri, const std::shared_ptr<Conn>& conn) {
  {
    std::unique_lock lock(conn_mu_);
    auto it = conns_.find(uri);
    // A newer connection of the same peer stays: only the ending stream's own entry goes.
    if (it != conns_.end() && it->second == conn) conns_.erase(it);
  }
  conn->Close();
}

void StreamHandler::Deliver(const std::string& via, std::string_view frame) {
  aip::Message m;
  try {
    m = aip::Unmarshal(frame);
  } catch (const std::exception&) {
    dropped_++;
    return;
  }
  if (m.Source != via) {
    if (!aip::Has(m.Flags, aip::kFlagRelay)) {
      dropped_++;
      return;
    }
    m.Relayed = true;
  }
  try {
    aip_.Dispatch(m);
  } catch (const std::exception&) {
    // A datagram the AIP module refuses is dropped; the stream goes on.
  }
}

awaitable<void> StreamHandler::ReadLoop(std::string uri, std::shared_ptr<Conn> conn) {
  for (;;) {
    std::string frame = co_await conn->ReadMessage();
    Deliver(uri, frame);
  }
}

awaitable<void> StreamHandler::HandleStream(std::string remote_uri, libp2p::StreamPtr stream) {
  auto self = shared_from_this();
  auto conn = registerConn(remote_uri, std::move(stream));
  std::optional<Error> failure;
  try {
    co_await ReadLoop(remote_uri, conn);
  } catch (const Error& e) {
    if (!Is(e, ErrEOF)) failure = Error::Wrapf(e, "orp: read: ");
  } catch (const std::exception& e) {
    failure = Error::Wrapf(e, "orp: read: ");
  }
  unregisterConn(remote_uri, conn);
  if (failure) throw *failure;
}

std::shared_future<void> StreamHandler::DialStream(std::string remote_uri,
                                                   libp2p::StreamPtr stream) {
  auto conn = registerConn(remote_uri, std::move(stream));
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> signal = done->get_future().share();
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), remote_uri, conn, done]() -> awaitable<void> {
        try {
          co_await self->ReadLoop(remote_uri, conn);
        } catch (const std::exception&) {
        }
        self->unregisterConn(remote_uri, conn);
        done->set_value();
      },
      asio::detached);
  return signal;
}

std::shared_ptr<AsyncMutex> StreamHandler::DialLock(const std::string& uri) {
  std::lock_guard lock(dial_mu_);
  auto& mu = dialing_[uri];
  if (!mu) mu = std::make_shared<AsyncMutex>(ex_);
  return mu;
}

void StreamHandler::ReleaseDialLock(const std::string& uri) {
  std::lock_guard lock(dial_mu_);
  auto it = dialing_.find(uri);
  // Only the table holds it: nobody else is dialling or waiting for this peer.
  if (it != dialing_.end() && it->second.use_count() == 1) dialing_.erase(it);
}

awaitable<std::shared_ptr<Conn>> StreamHandler::ConnFor(const std::string& uri) {
  if (auto c = GetConn(uri)) co_return c;
  Dialer dialer;
  {
    std::shared_lock lock(conn_mu_);
    dialer = dialer_;
  }
  if (!dialer) throw Error(fmt::format("orp: no connection to {}", uri));
  std::shared_ptr<Conn> conn;
  {
    struct Release {
      StreamHandler* h;
      const std::string& uri;
      ~Release() { h->ReleaseDialLock(uri); }
    } release{this, uri};
    auto mu = DialLock(uri);
    co_await mu->Lock();
    Unlocker unlock{*mu};
    conn = GetConn(uri);
    if (!conn) {
      libp2p::StreamPtr s = co_await dialer(uri);
      s->SetDeadline(libp2p::Clock::now() + kStreamLifetime);
      DialStream(uri, s);
      conn = GetConn(uri);
    }
  }
  if (!conn) throw Error(fmt::format("orp: no connection to {} after dial", uri));
  co_return conn;
}

awaitable<void> StreamHandler::SendEncoded(std::string via, std::string datagram) {
  auto self = shared_from_this();
  auto conn = co_await ConnFor(via);
  co_await conn->WriteMessage(datagram);
}

void StreamHandler::SendEncodedDetached(std::string via, std::string datagram,
                                        std::function<void()> on_sent) {
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), via = std::move(via), datagram = std::move(datagram),
       on_sent = std::move(on_sent)]() -> awaitable<void> {
        try {
          co_await self->SendEncoded(via, datagram);
        } catch (const std::exception&) {
          self->send_failures_++;
          co_return;
        }
        if (on_sent) on_sent();
      },
      asio::detached);
}

awaitable<void> StreamHandler::SendRawAsync(std::string dest, aip::Protocol p, std::string payload,
                                            aip::Flag flags, std::string via) {
  std::string bytes;
  try {
    bytes = aip_.Send(dest, p, payload, flags);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "orp: marshal datagram: ");
  }
  co_await SendEncoded(via.empty() ? dest : via, std::move(bytes));
}

void StreamHandler::SendRaw(const std::string& /*source*/, const std::string& dest, aip::Protocol p,
                            std::string payload) {
  std::string bytes;
  try {
    bytes = aip_.Send(dest, p, payload, 0);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "orp: marshal datagram: ");
  }
  SendEncodedDetached(dest, std::move(bytes));
}

// ---- node side ----

std::string peerToURI(const libp2p::PeerId& peer) { return aip::URIForPeer(peer.ToString()); }

std::string ShortPeer(const libp2p::PeerId& peer) { return peer.ToString().substr(0, 16); }

awaitable<void> ServeInbound(std::shared_ptr<StreamHandler> h, libp2p::StreamPtr stream) {
  stream->SetDeadline(libp2p::Clock::now() + kStreamLifetime);
  libp2p::PeerId peer = stream->RemotePeer();
  try {
    co_await h->HandleStream(peerToURI(peer), stream);
  } catch (const std::exception& e) {
    log::Linef("[orp] stream from {} closed: {}", ShortPeer(peer), e.what());
  }
}

namespace {

// A new ORP stream to peer, also over a limited (relayed) connection; throws "open ORP stream to
// <peer>: <cause>". The caller keeps host alive until it returns.
awaitable<libp2p::StreamPtr> OpenORPStream(libp2p::Host& host, libp2p::PeerId peer) {
  libp2p::NewStreamOptions opts;
  opts.AllowLimited = true;
  opts.Reason = "velk/orp";
  libp2p::StreamPtr s;
  try {
    std::vector<std::string> protos(1, std::string(kProtocolID));
    s = co_await host.NewStream(peer, std::move(protos), opts);
  } catch (const std::exception& e) {
    throw Error::Wrap("open ORP stream to " + ShortPeer(peer), e);
  }
  co_return s;
}

}  // namespace

awaitable<libp2p::StreamPtr> DialURI(std::weak_ptr<libp2p::Host> weak_host, std::string uri) {
  auto host = weak_host.lock();
  if (!host) throw Error("orp: host closed");
  auto peer_text = aip::PeerOfURI(uri);
  if (!peer_text) throw Error("orp: not an agent URI: " + Quote(uri));
  co_return co_await OpenORPStream(*host, libp2p::PeerId::Parse(*peer_text));
}

void RegisterORPHandler(const std::shared_ptr<libp2p::Host>& host,
                        const std::shared_ptr<StreamHandler>& h) {
  std::weak_ptr<libp2p::Host> weak_host = host;
  host->SetStreamHandler(std::string(kProtocolID), [h](libp2p::StreamPtr s) -> awaitable<void> {
    co_await ServeInbound(h, std::move(s));
  });
  h->SetDialer([weak_host](const std::string& uri) { return DialURI(weak_host, uri); });
}

awaitable<void> DialORP(std::shared_ptr<libp2p::Host> host, libp2p::PeerId peer,
                        std::shared_ptr<StreamHandler> h) {
  libp2p::StreamPtr s = co_await OpenORPStream(*host, peer);
  s->SetDeadline(libp2p::Clock::now() + kStreamLifetime);
  h->DialStream(peerToURI(peer), s);
}

awaitable<void> SendDatagram(std::shared_ptr<libp2p::Host> host, libp2p::PeerId peer,
                             std::shared_ptr<StreamHandler> h, aip::Message m) {
  std::string uri = peerToURI(peer);
  auto conn = h->GetConn(uri);
  if (!conn) {
    co_await DialORP(host, peer, h);
    conn = h->GetConn(uri);
    if (!conn) throw Error(fmt::format("orp: no connection to {} after dial", ShortPeer(peer)));
  }
  std::string bytes;
  try {
    bytes = aip::Marshal(m);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "marshal AIP message: ");
  }
  co_await conn->WriteMessage(bytes);
}

std::shared_ptr<std::atomic<bool>> StartTicker(const asio::any_io_executor& ex, aitp::Module& m,
                                               std::chrono::milliseconds period) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      ex,
      [&m, period, stop]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!stop->load()) {
          t.expires_after(period);
          boost::system::error_code ec;
          co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
          if (ec || stop->load()) break;
          m.Tick();
        }
      },
      asio::detached);
  return stop;
}

}  // namespace velk::orp
