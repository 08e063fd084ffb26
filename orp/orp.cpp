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

namespace {

// Frames of up to this size fit the read buffer without growing it.
constexpr size_t kInitialReadBuffer = 16 * 1024;
// A read is offered at least this much room, so that it is not cut short by a nearly full buffer.
constexpr size_t kMinRead = 1024;

void CheckPayload(std::string_view payload) {
  if (payload.empty()) throw Error("orp: cannot write empty message");
  if (payload.size() > kMaxFrame) {
    throw Error(fmt::format("orp: message too large ({} > {})", payload.size(), kMaxFrame));
  }
}

void AppendFrame(std::string& out, std::string_view payload) {
  auto len = static_cast<uint32_t>(payload.size());
  char hdr[4];
  for (int i = 0; i < 4; i++) hdr[i] = static_cast<char>(len >> (24 - 8 * i));
  out.append(hdr, 4);
  out.append(payload);
}

asio::any_io_executor ExecutorOf(const libp2p::StreamPtr& s, const asio::any_io_executor& ex) {
  auto own = s->Executor();
  return own ? own : ex;
}

}  // namespace

Conn::Conn(libp2p::StreamPtr stream, const asio::any_io_executor& ex)
    : stream_(std::move(stream)), ex_(ExecutorOf(stream_, ex)), read_mu_(ex_), write_mu_(ex_) {}

awaitable<bool> Conn::Fill(size_t n) {
  while (end_ - beg_ < n) {
    if (beg_ == end_) beg_ = end_ = 0;
    if (beg_ > 0 && (in_.size() - beg_ < n || in_.size() - end_ < kMinRead)) {
      // Nothing before beg_ is needed any more.
      std::copy(in_.begin() + beg_, in_.begin() + end_, in_.begin());
      end_ -= beg_;
      beg_ = 0;
    }
    if (in_.size() < std::max(n, kInitialReadBuffer)) {
      in_.resize(std::max({n, 2 * in_.size(), kInitialReadBuffer}));
    }
    size_t got = co_await stream_->ReadSome(std::span<char>(in_.data() + end_, in_.size() - end_));
    if (got == 0) {
      if (end_ == beg_) co_return false;
      throw Error("unexpected EOF");
    }
    end_ += got;
  }
  co_return true;
}

awaitable<std::string_view> Conn::ReadFrame() {
  bool more = false;
  try {
    more = co_await Fill(4);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "orp: read frame length: ");
  }
  if (!more) throw Error::Wrapf(Error(ErrEOF), "orp: read frame length: ");
  uint32_t len = 0;
  for (size_t i = 0; i < 4; i++) len = len << 8 | static_cast<uint8_t>(in_[beg_ + i]);
  beg_ += 4;
  if (len == 0) throw Error(ErrZeroFrame);
  if (len > kMaxFrame) {
    throw Error(ErrFrameTooLarge, fmt::format("orp: frame too large ({} > {})", len, kMaxFrame));
  }
  try {
    more = co_await Fill(len);
  } catch (const std::exception& e) {
    beg_ = end_ = 0;  // the cut frame is dropped
    throw Error::Wrapf(e, "orp: read frame payload: ");
  }
  if (!more) throw Error::Wrapf(Error("unexpected EOF"), "orp: read frame payload: ");
  std::string_view payload(in_.data() + beg_, len);
  beg_ += len;
  co_return payload;
}

awaitable<std::string> Conn::ReadMessage() {
  co_await read_mu_.Lock();
  Unlocker unlock{read_mu_};
  co_return std::string(co_await ReadFrame());
}

awaitable<void> Conn::WriteMessage(std::string_view payload) {
  CheckPayload(payload);
  // Length and payload in one write: one muxer frame and one encrypted message per datagram
  // instead of two. The bytes on the stream are the same.
  std::string frame;
  frame.reserve(4 + payload.size());
  AppendFrame(frame, payload);
  co_await write_mu_.Lock();
  Unlocker unlock{write_mu_};
  try {
    co_await stream_->Write(frame);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "orp: write frame length: ");
  }
}

bool Conn::Queue(std::string_view payload, std::function<void()> on_sent) {
  CheckPayload(payload);
  std::lock_guard lock(out_mu_);
  AppendFrame(out_, payload);
  out_frames_++;
  if (on_sent) out_sent_.push_back(std::move(on_sent));
  return !std::exchange(flushing_, true);
}

awaitable<void> Conn::Flush(std::atomic<uint64_t>& failures) {
  std::string batch;
  std::vector<std::function<void()>> sent;
  for (;;) {
    size_t frames = 0;
    {
      std::lock_guard lock(out_mu_);
      if (out_.empty()) {
        flushing_ = false;
        co_return;
      }
      batch.clear();
      batch.swap(out_);  // the emptied buffer comes back as the next queue
      frames = std::exchange(out_frames_, 0);
      sent.clear();
      sent.swap(out_sent_);
    }
    bool ok = true;
    try {
      co_await write_mu_.Lock();
      Unlocker unlock{write_mu_};
      co_await stream_->Write(batch);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      failures += frames;
      continue;
    }
    for (auto& f : sent) {
      try {
        f();
      } catch (const std::exception&) {
      }
    }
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
    co_await conn->read_mu_.Lock();
    Unlocker unlock{conn->read_mu_};
    Deliver(uri, co_await conn->ReadFrame());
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
      conn->Executor(),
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

void StreamHandler::Flush(const std::shared_ptr<Conn>& conn) {
  asio::co_spawn(
      conn->Executor(),
      [self = shared_from_this(), conn]() -> awaitable<void> {
        co_await conn->Flush(self->send_failures_);
      },
      asio::detached);
}

void StreamHandler::SendEncodedDetached(std::string via, std::string datagram,
                                        std::function<void()> on_sent) {
  // With a connection open, the frame joins its queue: frames sent while a write is under way
  // go out together in the next one.
  if (auto conn = GetConn(via)) {
    try {
      if (conn->Queue(datagram, std::move(on_sent))) Flush(conn);
    } catch (const std::exception&) {
      send_failures_++;
    }
    return;
  }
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
