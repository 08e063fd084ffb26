#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/overlay/transport.h"
#include "internal/p2p/iwtransport/iwtransport.h"
#include "internal/p2p/iwtransport/stream.h"
#include "lib/libp2p/core/error.h"

namespace velk::p2p::iwtransport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Wakes one coroutine waiting on a strand: the waiter checks its condition and waits on the
// timer within one step of the strand, and wake cancels the wait on the same strand, so no
// wake-up is lost.
// Waiting and waking both run on the timer's strand, and a wake that comes before the wait is
// remembered: otherwise news that lands between a waiter's last look and its wait is lost, and
// the waiter sleeps until the next packet, or for good.
struct waker {
  explicit waker(asio::any_io_executor ex) : timer(ex) {}
  asio::awaitable<void> wait() {
    co_await asio::co_spawn(
        timer.get_executor(),
        [this]() -> asio::awaitable<void> {
          if (!signalled) {
            timer.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          signalled = false;
        },
        asio::use_awaitable);
  }
  void wake(const std::shared_ptr<void>& keep) {
    asio::post(timer.get_executor(), [this, keep] {
      signalled = true;
      timer.cancel();
    });
  }
  asio::steady_timer timer;
  bool signalled = false;  // on the strand only
};

class rawStream : public libp2p::RawConn {
 public:
  rawStream(std::shared_ptr<overlayStream> s) : s_(std::move(s)) {}
  ~rawStream() override { s_->Close(); }
  asio::any_io_executor GetExecutor() override { return s_->executor(); }
  asio::awaitable<size_t> ReadSome(std::span<char> buf) override {
    co_return co_await s_->ReadSome(buf);
  }
  asio::awaitable<void> Write(std::string_view data) override { co_await s_->Write(data); }
  void Close() override { s_->Close(); }
  mf::Multiaddr LocalAddr() const override { return MultiaddrForKey(s_->local()); }
  mf::Multiaddr RemoteAddr() const override { return MultiaddrForKey(s_->remote()); }

 private:
  std::shared_ptr<overlayStream> s_;
};

}  // namespace

// The stream as the transport keeps it: the receive state plus the strand-side waker.
struct overlayStream::impl {
  explicit impl(asio::any_io_executor ex) : ex(ex), rx(ex) {}
  asio::any_io_executor ex;
  waker rx;
};

overlayStream::overlayStream(asio::any_io_executor ex, std::weak_ptr<IWTransport> t, sender* tx,
                             std::string local, std::string remote, std::string sid)
    : recv_(),
      im_(std::make_unique<impl>(ex)),
      t_(std::move(t)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      sid_(std::move(sid)) {
  if (local_.size() != 32 || remote_.size() != 32)
    throw libp2p::Error(
        fmt::format("bad key size local={} remote={}", local_.size(), remote_.size()));
  if (tx->MTU() <= 22 + 64)
    throw libp2p::Error(fmt::format("mesh router MTU {} too small for overlay streams", tx->MTU()));
  maxFrame_ = tx->MTU() - 22;
}

overlayStream::~overlayStream() = default;

asio::any_io_executor overlayStream::executor() const { return im_->ex; }

std::string overlayStream::frame(uint8_t kind) const {
  std::string f(1, '\x05');
  f += sid_;
  f.push_back(static_cast<char>(kind));
  return f;
}

void overlayStream::later(std::chrono::milliseconds d, std::string f) {
  auto timer = std::make_shared<asio::steady_timer>(im_->ex, d);
  timer->async_wait([timer, self = shared_from_this(), f = std::move(f)](auto ec) {
    if (ec) return;
    try {
      self->send(f);
    } catch (const std::exception&) {
    }
  });
}

void overlayStream::send(const std::string& f) {
  auto t = t_.lock();
  if (!t) throw libp2p::Error(libp2p::Errc::kClosed, "iwtransport closed");
  t->SendByKey(remote_, f);
}

void overlayStream::sendCtl(uint8_t kind) {
  std::string f = frame(kind);
  send(f);
  later(150ms, f);
  later(300ms, f);
}

void overlayStream::pushInbound(std::string_view body) {
  if (recv_.push(body)) im_->rx.wake(shared_from_this());
}

void overlayStream::markRemoteFIN() {
  recv_.finish();
  im_->rx.wake(shared_from_this());
}

asio::awaitable<void> overlayStream::sendSYN() {
  std::string f = frame(1);
  send(f);  // a failure of the first SYN fails the dial
  for (int i = 0; i < 2; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    try {
      send(f);
    } catch (const std::exception&) {
      break;
    }
  }
}

asio::awaitable<size_t> overlayStream::ReadSome(std::span<char> buf) {
  for (;;) {
    auto r = recv_.read(buf);
    if (r.n > 0) co_return r.n;
    if (r.eof) co_return 0;
    if (closed_.load()) throw libp2p::Error(libp2p::Errc::kClosed, "io: read/write on closed pipe");
    co_await im_->rx.wait();
  }
}

asio::awaitable<void> overlayStream::Write(std::string_view data) {
  if (closed_.load()) throw libp2p::Error(libp2p::Errc::kClosed, "io: read/write on closed pipe");
  while (!data.empty()) {
    size_t n = std::min(data.size(), maxFrame_);
    uint32_t seq = ++txSeq_;
    std::string f = frame(3);
    char be[4] = {static_cast<char>(seq >> 24), static_cast<char>(seq >> 16),
                  static_cast<char>(seq >> 8), static_cast<char>(seq)};
    f.append(be, 4);
    f.append(data.substr(0, n));
    try {
      send(f);
    } catch (const std::exception& e) {
      throw libp2p::Error(e.what());
    }
    later(100ms, std::move(f));
    data.remove_prefix(n);
  }
  co_return;
}

void overlayStream::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_.exchange(true)) return;
  try {
    sendCtl(4);
  } catch (const std::exception& e) {
    closeErr_ = e.what();
  }
  recv_.finish();
  im_->rx.wake(shared_from_this());
  if (auto t = t_.lock()) t->forget(remote_, sid_);
}

// The listener: accepted streams wait in a queue of 16 for the swarm's accept loop.
class iwListener : public libp2p::Listener, public std::enable_shared_from_this<iwListener> {
 public:
  iwListener(asio::any_io_executor ex, mf::Multiaddr addr) : addr_(std::move(addr)), w_(ex) {}
  asio::awaitable<std::unique_ptr<libp2p::RawConn>> Accept() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) throw libp2p::Error(libp2p::Errc::kClosed, "listener closed");
        if (!q_.empty()) {
          auto s = std::move(q_.front());
          q_.pop_front();
          co_return std::make_unique<rawStream>(std::move(s));
        }
      }
      co_await w_.wait();
    }
  }
  mf::Multiaddr Addr() const override { return addr_; }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    w_.wake(shared_from_this());
  }
  bool offer(std::shared_ptr<overlayStream> s) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= 16) return false;
      q_.push_back(std::move(s));
    }
    w_.wake(shared_from_this());
    return true;
  }

 private:
  mf::Multiaddr addr_;
  waker w_;
  std::mutex mu_;
  std::deque<std::shared_ptr<overlayStream>> q_;
  bool closed_ = false;
};

namespace {
// The swarm owns the listener it gets; the transport keeps the real one.
class listenerHandle : public libp2p::Listener {
 public:
  explicit listenerHandle(std::shared_ptr<iwListener> l) : l_(std::move(l)) {}
  ~listenerHandle() override { l_->Close(); }
  asio::awaitable<std::unique_ptr<libp2p::RawConn>> Accept() override {
    co_return co_await l_->Accept();
  }
  mf::Multiaddr Addr() const override { return l_->Addr(); }
  void Close() override { l_->Close(); }

 private:
  std::shared_ptr<iwListener> l_;
};
}  // namespace

std::shared_ptr<IWTransport> IWTransport::New(asio::io_context& io, overlay::Transport* overlay,
                                              sender* send, std::string public_key) {
  std::shared_ptr<IWTransport> t(new IWTransport(io, overlay, send, std::move(public_key)));
  if (overlay) {
    std::weak_ptr<IWTransport> weak = t;
    overlay->RegisterHandler(5, [weak](const std::string& k, const std::string& p) {
      if (auto s = weak.lock()) s->handlePacket(k, p);
    });
  }
  return t;
}

IWTransport::IWTransport(asio::io_context& io, overlay::Transport* overlay, sender* send,
                         std::string public_key)
    : io_(io), overlay_(overlay), send_(send), pub_(std::move(public_key)) {
  if (overlay_) pub_ = overlay_->PublicKey();
}

IWTransport::~IWTransport() { Close(); }

bool IWTransport::CanDial(const mf::Multiaddr& addr) const {
  if (!hasOverlay(addr)) return false;
  log::Linef("[iwtransport] CanDial yes: {}", addr.ToString());
  return true;
}

size_t IWTransport::MTU() const { return send_ ? send_->MTU() : overlay_->MTU(); }

void IWTransport::SendByKey(const std::string& key, const std::string& data) {
  if (send_) return send_->SendByKey(key, data);
  overlay_->SendByKey(key, data);
}

size_t IWTransport::sessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void IWTransport::forget(const std::string& remote, const std::string& sid) {
  std::lock_guard lock(mu_);
  sessions_.erase({remote, sid});
}

asio::awaitable<std::unique_ptr<libp2p::RawConn>> IWTransport::Dial(const mf::Multiaddr& addr) {
  log::Linef("[iwtransport] Dial called for {}", addr.ToString());
  {
    std::lock_guard lock(mu_);
    if (closed_) throw libp2p::Error(libp2p::Errc::kClosed, "iwtransport closed");
  }
  std::string remote;
  try {
    remote = keyFromMultiaddr(addr);
  } catch (const std::exception& e) {
    throw libp2p::Error(std::string("decode remote key: ") + e.what());
  }
  std::string sid(16, '\0');
  randombytes_buf(sid.data(), sid.size());
  std::shared_ptr<overlayStream> s;
  try {
    s = std::make_shared<overlayStream>(asio::make_strand(io_), weak_from_this(), this, pub_,
                                        remote, sid);
  } catch (const std::exception& e) {
    throw libp2p::Error(libp2p::Errc::kDialFailed, std::string("open stream: ") + e.what());
  }
  {
    std::lock_guard lock(mu_);
    sessions_[{remote, sid}] = s;
  }
  try {
    co_await asio::co_spawn(s->executor(), s->sendSYN(), asio::use_awaitable);
  } catch (const std::exception& e) {
    forget(remote, sid);
    throw libp2p::Error(libp2p::Errc::kDialFailed,
                        std::string("open stream: send SYN: ") + e.what());
  }
  co_return std::make_unique<rawStream>(std::move(s));
}

std::unique_ptr<libp2p::Listener> IWTransport::Listen(const mf::Multiaddr& addr) {
  std::lock_guard lock(mu_);
  if (closed_) throw libp2p::Error(libp2p::Errc::kClosed, "iwtransport closed");
  if (listened_) throw libp2p::Error("iwtransport: listener already registered");
  listened_ = true;
  listener_ = std::make_shared<iwListener>(asio::make_strand(io_), addr);
  return std::make_unique<listenerHandle>(listener_);
}

void IWTransport::Close() {
  std::map<std::pair<std::string, std::string>, std::shared_ptr<overlayStream>> all;
  std::shared_ptr<iwListener> l;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    all.swap(sessions_);
    l = std::move(listener_);
  }
  for (auto& [k, s] : all) s->Close();
  if (l) l->Close();
}

void IWTransport::handlePacket(const std::string& from, const std::string& packet) {
  const std::string sk = HexEncode(from.substr(0, 8));
  if (packet.size() <= 17) {
    log::Linef("[iwtransport] short packet len={} from={}", packet.size(), sk);
    return;
  }
  const std::string sid = packet.substr(1, 16);
  const uint8_t kind = static_cast<uint8_t>(packet[17]);
  std::pair<std::string, std::string> key{from, sid};
  if (kind == 1) {
    std::shared_ptr<overlayStream> s;
    std::shared_ptr<iwListener> l;
    {
      std::lock_guard lock(mu_);
      if (sessions_.count(key)) {
        log::Linef("[iwtransport] dup SYN sid={}", HexEncode(sid.substr(0, 4)));
        return;
      }
      if (!listener_ || closed_) {
        log::Line("[iwtransport] SYN dropped: no listener");
        return;
      }
      // Any key can send a SYN, and a fresh key costs nothing: the streams open at once are
      // bounded, in all and per key, and a SYN past them is dropped without an answer.
      size_t of_key = 0;
      for (auto it = sessions_.lower_bound({from, ""});
           it != sessions_.end() && it->first.first == from && of_key < kMaxStreamsPerKey; ++it)
        of_key++;
      if (sessions_.size() >= kMaxStreams || of_key >= kMaxStreamsPerKey) {
        log::Linef("[iwtransport] SYN dropped: {} streams open, {} of this key", sessions_.size(),
                   of_key);
        return;
      }
      try {
        s = std::make_shared<overlayStream>(asio::make_strand(io_), weak_from_this(), this, pub_,
                                            from, sid);
      } catch (const std::exception& e) {
        log::Linef("[iwtransport] newInboundStream err={}", e.what());
        return;
      }
      sessions_[key] = s;
      l = listener_;
    }
    log::Linef("[iwtransport] SYN accepted, opening stream sid={}", HexEncode(sid.substr(0, 4)));
    if (!l->offer(s)) {
      // Dropped unanswered: a FIN to each refused SYN would answer a flood packet for packet.
      log::Line("[iwtransport] SYN dropped: accept queue full");
      forget(from, sid);
    }
    return;
  }
  if (kind == 3) {
    std::shared_ptr<overlayStream> s;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(key);
      if (it != sessions_.end()) s = it->second;
    }
    if (s) s->pushInbound(std::string_view(packet).substr(18));
    return;
  }
  if (kind == 4) {
    std::shared_ptr<overlayStream> s;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(key);
      if (it == sessions_.end()) return;
      s = it->second;
      sessions_.erase(it);
    }
    s->markRemoteFIN();
  }
}

}  // namespace velk::p2p::iwtransport
