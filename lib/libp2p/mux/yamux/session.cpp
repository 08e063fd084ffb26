#include "lib/libp2p/mux/yamux/session.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/core/buffer.h"
#include "lib/libp2p/mux/yamux/frame.h"

namespace libp2p::yamux {
namespace {

using detail::awaitable;
using detail::use_awaitable;
namespace asio = boost::asio;

class SessionImpl;

constexpr size_t kWriteBatch = 512 * 1024;  // data frame bytes taken into one write

int64_t ToNs(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point FromNs(int64_t ns) { return Clock::time_point(Clock::duration(ns)); }

class YStream : public Stream, public std::enable_shared_from_this<YStream> {
 public:
  YStream(std::shared_ptr<SessionImpl> s, uint32_t id, asio::any_io_executor ex);

  awaitable<size_t> ReadSome(std::span<char> buf) override;
  awaitable<void> Write(std::string_view data) override;
  awaitable<void> CloseWrite() override;
  awaitable<void> Close() override;
  void Reset() override;
  void SetDeadline(Clock::time_point t) override {
    read_dl_ = ToNs(t);
    write_dl_ = ToNs(t);
    Wake();
  }
  void SetReadDeadline(Clock::time_point t) override {
    read_dl_ = ToNs(t);
    Wake();
  }
  void SetWriteDeadline(Clock::time_point t) override {
    write_dl_ = ToNs(t);
    Wake();
  }
  const std::string& Protocol() const override { return protocol_; }
  PeerId RemotePeer() const override { return Conn().RemotePeer; }
  ConnInfo Conn() const override;
  asio::any_io_executor Executor() const override { return ex_; }

  // --- strand-only internals, used by the session
  awaitable<size_t> ReadImpl(std::span<char> buf);
  awaitable<void> WriteImpl(std::string_view data);
  awaitable<void> CloseWriteImpl();
  void ResetLocal();  // send RST, mark reset
  bool OnWindow(uint32_t delta) {
    if (uint64_t(send_window_) + delta > UINT32_MAX) return false;
    send_window_ += delta;
    write_waiter_.Notify();
    return true;
  }
  void CreditDiscarded(uint32_t n) {
    consumed_ += n;
    MaybeSendWindowUpdate();
  }
  // A reader that waits with nothing buffered offers its own buffer, so that the next data
  // frame lands there without passing through the stream's buffer. While the session fills it
  // (busy), the reader must not return: the bytes are being written into its memory.
  std::span<char> TakeDirect(uint32_t n) {
    if (direct_.empty() || rbuf_.size() != roff_ || read_closed_) return {};
    auto span = direct_.first(std::min<size_t>(n, direct_.size()));
    direct_ = {};
    direct_busy_ = true;
    return span;
  }
  void DirectDone(size_t got) {
    direct_busy_ = false;
    direct_got_ = got;
    read_waiter_.Notify();
  }
  // Room for n more received bytes at the end of the buffer.
  std::span<char> PrepareAppend(uint32_t n) {
    if (roff_ > 0 && roff_ >= rbuf_.size() / 2) {  // incoming_ is 0 here
      rbuf_.erase_front(roff_);
      roff_ = 0;
    }
    size_t old = rbuf_.size();
    rbuf_.resize(old + n);
    incoming_ = n;
    return std::span<char>(rbuf_.data() + old, n);
  }
  void Appended() {
    size_t n = incoming_;
    incoming_ = 0;
    if (read_closed_) {
      rbuf_.clear();
      roff_ = 0;
      CreditDiscarded(static_cast<uint32_t>(n));
      return;
    }
    read_waiter_.Notify();
  }
  void OnFin() {
    remote_fin_ = true;
    read_waiter_.Notify();
  }
  void OnReset() {
    reset_ = true;
    read_waiter_.Notify();
    write_waiter_.Notify();
  }
  void OnSessionClosed() {
    session_closed_ = true;
    read_waiter_.Notify();
    write_waiter_.Notify();
  }
  void NotifyWriter() { write_waiter_.Notify(); }
  bool Done() const { return reset_ || (local_fin_ && remote_fin_); }
  bool ReadClosed() const { return read_closed_; }
  uint32_t RecvWindow() const { return recv_window_; }
  void TakeWindow(uint32_t n) { recv_window_ -= n; }
  uint32_t WindowMax() const { return window_max_; }
  void Wake();

  std::string protocol_;
  uint32_t id_;
  bool need_syn_ = false;  // outbound: the first frame carries SYN
  bool need_ack_ = false;  // inbound: the first frame carries ACK

 private:
  uint16_t TakeOpenFlags() {
    uint16_t f = 0;
    if (need_syn_) f |= kSYN;
    if (need_ack_) f |= kACK;
    need_syn_ = need_ack_ = false;
    return f;
  }
  void MaybeSendWindowUpdate();
  template <class F>
  awaitable<typename std::invoke_result_t<F>::value_type> OnStrand(F& f);

  // The session, if it still exists. Weak: the session owns its streams, and a stream that owned
  // its session back would keep both alive forever when the session ends without running its
  // close (a loop stopped at once, a host torn down).
  std::shared_ptr<SessionImpl> LiveSession();

  std::weak_ptr<SessionImpl> s_;
  asio::any_io_executor ex_;
  mutable std::mutex info_mu_;
  mutable ConnInfo info_;  // the connection as last seen, for after the session is gone
  detail::Waiter read_waiter_, write_waiter_;
  detail::ByteBuffer rbuf_;
  size_t roff_ = 0;
  std::span<char> direct_;    // the waiting reader's buffer, offered to the session
  bool direct_busy_ = false;  // the session is filling it
  size_t direct_got_ = 0;     // bytes it got, for the reader to return
  size_t incoming_ = 0;       // bytes at the end of rbuf_ still being received
  uint32_t recv_window_ = kInitialWindow;
  uint32_t window_max_ = kInitialWindow;
  uint32_t consumed_ = 0;
  Clock::time_point last_update_ = Clock::now();
  uint32_t send_window_ = kInitialWindow;
  bool local_fin_ = false, remote_fin_ = false, reset_ = false, read_closed_ = false;
  bool session_closed_ = false;
  std::atomic<int64_t> read_dl_{0}, write_dl_{0};
};

class SessionImpl : public Session {
 public:
  SessionImpl(std::unique_ptr<RawConn> conn, bool client, Config cfg)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        client_(client),
        cfg_(cfg),
        next_id_(client ? 1 : 2),
        writer_waiter_(ex_),
        ping_waiter_(ex_),
        keepalive_waiter_(ex_) {}

  std::shared_ptr<SessionImpl> Self() {
    return std::static_pointer_cast<SessionImpl>(shared_from_this());
  }

  void Start(OnStream on_stream, OnClose on_close) override {
    on_stream_ = std::move(on_stream);
    on_close_ = std::move(on_close);
    auto self = Self();
    asio::co_spawn(
        ex_, [self]() { return self->ReadLoop(); }, asio::detached);
    asio::co_spawn(
        ex_, [self]() { return self->WriteLoop(); }, asio::detached);
    if (cfg_.keepalive_interval.count() > 0)
      asio::co_spawn(
          ex_, [self]() { return self->KeepAlive(); }, asio::detached);
  }

  awaitable<void> KeepAlive() {
    auto self = Self();
    while (!closed_ && !closing_) {
      // Woken early by the session's end.
      co_await keepalive_waiter_.Wait(Clock::now() + cfg_.keepalive_interval);
      if (closed_ || closing_) break;
      try {
        co_await Ping();
      } catch (const Error& e) {
        if (e.Code() == Errc::kTimeout) Shutdown(kNormal, "keep-alive ping timed out");
      }
    }
  }

  awaitable<std::shared_ptr<Stream>> OpenStream() override {
    if (closed_ || remote_goaway_) throw Error(Errc::kClosed, "yamux: session closed");
    if (streams_.size() >= cfg_.max_streams) throw Error(Errc::kLimit, "yamux: too many streams");
    if (next_id_ > 0xfffffffdu) throw Error(Errc::kLimit, "yamux: stream ids exhausted");
    uint32_t id = next_id_;
    next_id_ += 2;
    auto st = std::make_shared<YStream>(Self(), id, ex_);
    streams_[id] = st;
    nstreams_ = streams_.size();
    window_total_ += kInitialWindow;
    // Announce the stream at once so the peer can start its side of the negotiation.
    Header h{0, Type::kWindowUpdate, kSYN, id, 0};
    EnqueueControl(EncodeHeader(h));
    co_return st;
  }

  awaitable<std::chrono::nanoseconds> Ping() override {
    if (closed_) throw Error(Errc::kClosed, "yamux: session closed");
    if (ping_outstanding_) throw Error(Errc::kLimit, "yamux: a ping is already outstanding");
    ping_outstanding_ = true;
    uint32_t opaque = ++ping_id_;
    auto start = Clock::now();
    EnqueueControl(EncodeHeader(Header{0, Type::kPing, kSYN, 0, opaque}));
    auto deadline = start + std::chrono::seconds(30);
    while (ping_acked_ != opaque && !closed_) {
      if (!co_await ping_waiter_.Wait(deadline)) break;
    }
    ping_outstanding_ = false;
    if (ping_acked_ != opaque) throw Error(Errc::kTimeout, "yamux: ping timed out");
    auto rtt = Clock::now() - start;
    rtt_ = rtt;
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
  }

  void Close() override {
    auto self = Self();
    asio::post(ex_, [self]() { self->Shutdown(kNormal, "closed locally"); });
  }

  bool IsClosed() const override { return closed_; }
  size_t NumStreams() const override { return nstreams_; }
  asio::any_io_executor GetExecutor() override { return ex_; }
  void SetConnInfo(std::function<ConnInfo()> info) override { conn_info_ = std::move(info); }

  // --- used by streams (strand only)
  ConnInfo Info() const { return conn_info_ ? conn_info_() : ConnInfo{}; }
  bool Closed() const { return closed_; }
  const Config& Cfg() const { return cfg_; }
  Clock::duration Rtt() const { return rtt_; }
  size_t& WindowTotal() { return window_total_; }

  void EnqueueControl(std::string frame) {
    if (closed_) return;
    if (ctrl_q_.size() >= cfg_.max_control_frames) {
      Shutdown(kInternalError, "too many queued control frames");
      return;
    }
    ctrl_q_.push_back(std::move(frame));
    writer_waiter_.Notify();
  }
  bool DataQueueFull() const { return data_q_bytes_ >= cfg_.max_queued_bytes; }
  void EnqueueData(std::string frame, const std::shared_ptr<YStream>& waiter) {
    data_q_bytes_ += frame.size();
    data_q_.push_back(std::move(frame));
    writer_waiter_.Notify();
  }
  void WaitForQueue(const std::shared_ptr<YStream>& s) { blocked_.push_back(s); }

  void StreamDone(uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    window_total_ -= std::min<size_t>(window_total_, it->second->WindowMax());
    streams_.erase(it);
    nstreams_ = streams_.size();
  }

  void Shutdown(GoAwayCode code, const std::string& reason) {
    if (closed_) return;
    if (!goaway_sent_) {
      goaway_sent_ = true;
      ctrl_q_.push_back(EncodeHeader(Header{0, Type::kGoAway, 0, 0, code}));
    }
    closing_ = true;
    close_reason_ = reason;
    writer_waiter_.Notify();
    // The writer flushes the go-away (briefly) and then closes; readers stop now.
    auto self = Self();
    asio::co_spawn(
        ex_,
        [self]() -> awaitable<void> {
          co_await detail::Sleep(std::chrono::milliseconds(50));
          self->FinalClose();
        },
        asio::detached);
  }

  void FinalClose() {
    if (closed_) return;
    closed_ = true;
    conn_->Close();
    auto streams = std::move(streams_);
    streams_.clear();
    nstreams_ = 0;
    for (auto& [_, s] : streams) s->OnSessionClosed();
    for (auto& w : blocked_)
      if (auto s = w.lock()) s->NotifyWriter();
    blocked_.clear();
    writer_waiter_.Notify();
    ping_waiter_.Notify();
    keepalive_waiter_.Notify();
    if (on_close_) {
      auto cb = std::move(on_close_);
      on_close_ = nullptr;
      cb(close_reason_);
    }
    on_stream_ = nullptr;
  }

 private:
  void ProtocolError(const std::string& why) { Shutdown(kProtocolError, "protocol error: " + why); }

  awaitable<void> ReadLoop() {
    auto self = Self();
    try {
      std::string scratch;  // only for discarding; made when first needed
      char hdr[kHeaderLen];
      while (!closed_ && !closing_) {
        size_t got = 0;
        while (got < kHeaderLen) {
          size_t n = co_await conn_->ReadSome(std::span<char>(hdr + got, kHeaderLen - got));
          if (n == 0) {
            if (got == 0) throw Error(Errc::kEOF, "connection closed by peer");
            throw Error(Errc::kEOF, "connection ended inside a frame header");
          }
          got += n;
        }
        auto h = DecodeHeader(hdr);
        if (!h) {
          ProtocolError("bad frame header");
          break;
        }
        co_await HandleFrame(*h, scratch);
      }
    } catch (const std::exception& e) {
      if (!closed_) {
        close_reason_ = e.what();
        closing_ = true;
        FinalClose();
      }
    }
  }

  awaitable<void> Discard(uint32_t len, std::string& scratch) {
    if (scratch.empty()) scratch.resize(16 * 1024);
    while (len > 0) {
      size_t n = std::min<size_t>(len, scratch.size());
      co_await detail::ReadExact(*conn_, std::span<char>(scratch.data(), n));
      len -= n;
    }
  }

  std::shared_ptr<YStream> Find(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  awaitable<void> HandleFrame(const Header& h, std::string& scratch) {
    switch (h.type) {
      case Type::kPing:
        if (h.stream_id != 0) {
          ProtocolError("ping on a stream");
          co_return;
        }
        if (h.flags & kSYN) {
          EnqueueControl(EncodeHeader(Header{0, Type::kPing, kACK, 0, h.length}));
        } else if (h.flags & kACK) {
          ping_acked_ = h.length;
          ping_waiter_.Notify();
        }
        co_return;
      case Type::kGoAway:
        remote_goaway_ = true;
        co_return;
      case Type::kData:
      case Type::kWindowUpdate:
        break;
    }
    if (h.stream_id == 0) {
      ProtocolError("stream frame with id 0");
      co_return;
    }
    auto st = Find(h.stream_id);
    if (h.flags & kSYN) {
      if (st) {
        ProtocolError("SYN for an open stream");
        co_return;
      }
      bool ours = (h.stream_id % 2 == 1) == client_;
      if (ours) {
        ProtocolError("SYN with our own stream id parity");
        co_return;
      }
      if (streams_.size() >= cfg_.max_streams || closing_ || !on_stream_) {
        // Refuse the stream but keep the session.
        EnqueueControl(EncodeHeader(Header{0, Type::kWindowUpdate, kRST, h.stream_id, 0}));
        if (h.type == Type::kData) {
          if (h.length > kInitialWindow) {
            ProtocolError("data beyond the initial window");
            co_return;
          }
          co_await Discard(h.length, scratch);
        }
        co_return;
      }
      st = std::make_shared<YStream>(Self(), h.stream_id, ex_);
      st->need_ack_ = true;
      streams_[h.stream_id] = st;
      nstreams_ = streams_.size();
      window_total_ += kInitialWindow;
      // Acknowledge at once; the peer may wait for it before sending more.
      EnqueueControl(EncodeHeader(Header{0, Type::kWindowUpdate, kACK, h.stream_id, 0}));
      st->need_ack_ = false;
      on_stream_(st);
    }
    if (h.type == Type::kData) {
      if (!st) {
        // A stream we already forgot (reset, closed): drop what is in flight.
        if (h.length > cfg_.max_window) {
          ProtocolError("oversized data frame");
          co_return;
        }
        co_await Discard(h.length, scratch);
      } else {
        if (h.length > st->RecvWindow()) {
          ProtocolError("data beyond the receive window");
          co_return;
        }
        st->TakeWindow(h.length);
        if (st->ReadClosed()) {
          co_await Discard(h.length, scratch);
          st->CreditDiscarded(h.length);
        } else if (h.length > 0) {
          co_await ReadInto(*st, h.length);
        }
      }
    } else if (st && h.length > 0) {
      if (!st->OnWindow(h.length)) {
        ProtocolError("send window overflow");
        co_return;
      }
    }
    if (!st) co_return;
    if (h.flags & kRST) {
      st->OnReset();
      StreamDone(h.stream_id);
    } else if (h.flags & kFIN) {
      st->OnFin();
      if (st->Done()) StreamDone(h.stream_id);
    }
  }

  awaitable<void> ReadInto(YStream& st, uint32_t len);

  awaitable<void> WriteLoop() {
    auto self = Self();
    std::vector<std::string> batch;  // kept alive until written
    std::vector<std::string_view> views;
    try {
      while (!closed_) {
        if (ctrl_q_.empty() && data_q_.empty()) {
          if (closing_) break;
          co_await writer_waiter_.Wait();
          continue;
        }
        batch.clear();
        views.clear();
        while (!ctrl_q_.empty()) {
          batch.push_back(std::move(ctrl_q_.front()));
          ctrl_q_.pop_front();
        }
        // About half a megabyte a write: its plaintext and ciphertext then stay in the core's
        // cache between encrypting and sending, and the socket takes it in one call. A whole
        // megabyte measured about a tenth more CPU per byte, a quarter of one far more wake-ups.
        size_t taken = 0;
        while (!data_q_.empty() && taken < kWriteBatch) {
          taken += data_q_.front().size();
          batch.push_back(std::move(data_q_.front()));
          data_q_.pop_front();
        }
        // A data frame's header and body go as two pieces, so that the secure channel can
        // give the body messages of its own (see its WriteV).
        for (const auto& f : batch) {
          std::string_view v = f;
          if (v.size() > kHeaderLen) {
            views.push_back(v.substr(0, kHeaderLen));
            views.push_back(v.substr(kHeaderLen));
          } else {
            views.push_back(v);
          }
        }
        co_await conn_->WriteV(views);
        data_q_bytes_ -= taken;
        if (!DataQueueFull() && !blocked_.empty()) {
          auto b = std::move(blocked_);
          blocked_.clear();
          for (auto& w : b)
            if (auto s = w.lock()) s->NotifyWriter();
        }
      }
    } catch (const std::exception& e) {
      if (close_reason_.empty()) close_reason_ = std::string("write failed: ") + e.what();
    }
    FinalClose();
  }

  std::unique_ptr<RawConn> conn_;
  asio::any_io_executor ex_;
  bool client_;
  Config cfg_;
  uint32_t next_id_;
  std::map<uint32_t, std::shared_ptr<YStream>> streams_;
  std::atomic<size_t> nstreams_{0};
  std::deque<std::string> ctrl_q_, data_q_;
  size_t data_q_bytes_ = 0;
  std::vector<std::weak_ptr<YStream>> blocked_;
  detail::Waiter writer_waiter_, ping_waiter_, keepalive_waiter_;
  OnStream on_stream_;
  OnClose on_close_;
  std::function<ConnInfo()> conn_info_;
  std::atomic<bool> closed_{false};
  bool closing_ = false, goaway_sent_ = false, remote_goaway_ = false;
  std::string close_reason_;
  uint32_t ping_id_ = 0, ping_acked_ = 0;
  bool ping_outstanding_ = false;
  Clock::duration rtt_{0};
  size_t window_total_ = 0;
};

// ---------------------------------------------------------------- YStream

YStream::YStream(std::shared_ptr<SessionImpl> s, uint32_t id, asio::any_io_executor ex)
    : id_(id), s_(s), ex_(ex), info_(s->Info()), read_waiter_(ex), write_waiter_(ex) {}

ConnInfo YStream::Conn() const {
  std::lock_guard lock(info_mu_);
  if (auto s = s_.lock()) {
    info_ = s->Info();
  } else {
    info_.NumStreams = 0;
  }
  return info_;
}

std::shared_ptr<SessionImpl> YStream::LiveSession() {
  auto s = s_.lock();
  if (!s && !session_closed_) OnSessionClosed();
  return s;
}

void YStream::Wake() {
  auto self = shared_from_this();
  asio::post(ex_, [self]() {
    self->read_waiter_.Notify();
    self->write_waiter_.Notify();
  });
}

// Runs f on the stream's strand. f is taken by reference and moved into a named local: g++ 12
// destroys lambda temporaries of a co_await expression twice.
template <class F>
awaitable<typename std::invoke_result_t<F>::value_type> YStream::OnStrand(F& f) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await f();
  auto op = detail::RunOn(ex_, std::move(f));
  co_return co_await std::move(op);
}

awaitable<size_t> YStream::ReadSome(std::span<char> buf) {
  auto self = shared_from_this();
  auto f = [self, buf]() { return self->ReadImpl(buf); };
  co_return co_await OnStrand(f);
}
awaitable<void> YStream::Write(std::string_view data) {
  auto self = shared_from_this();
  auto f = [self, data]() { return self->WriteImpl(data); };
  co_await OnStrand(f);
}
awaitable<void> YStream::CloseWrite() {
  auto self = shared_from_this();
  auto f = [self]() { return self->CloseWriteImpl(); };
  co_await OnStrand(f);
}
awaitable<void> YStream::Close() {
  auto self = shared_from_this();
  auto f = [self]() -> awaitable<void> {
    co_await self->CloseWriteImpl();
    if (!self->read_closed_) {
      self->read_closed_ = true;
      size_t n = self->rbuf_.size() - self->roff_ - self->incoming_;
      if (self->incoming_ == 0) {
        self->rbuf_.clear();
        self->roff_ = 0;
      } else {
        self->roff_ += n;
      }
      self->consumed_ += static_cast<uint32_t>(n);
      self->MaybeSendWindowUpdate();
    }
  };
  co_await OnStrand(f);
}

void YStream::Reset() {
  auto self = shared_from_this();
  asio::dispatch(ex_, [self]() { self->ResetLocal(); });
}

void YStream::ResetLocal() {
  auto s = LiveSession();
  if (reset_ || session_closed_ || !s) return;
  if (!(local_fin_ && remote_fin_))
    s->EnqueueControl(EncodeHeader(Header{0, Type::kWindowUpdate, kRST, id_, 0}));
  reset_ = true;
  read_waiter_.Notify();
  write_waiter_.Notify();
  s->StreamDone(id_);
}

awaitable<void> SessionImpl::ReadInto(YStream& st, uint32_t len) {
  // Into the waiting reader's own buffer when it offered one, else into the stream's buffer:
  // either way one copy from the decrypted connection buffer.
  if (auto direct = st.TakeDirect(len); !direct.empty()) {
    struct Done {  // also when the connection fails half-way: the reader may go then
      YStream& st;
      size_t got = 0;
      ~Done() { st.DirectDone(got); }
    } done{st};
    co_await detail::ReadExact(*conn_, direct);
    done.got = direct.size();
    len -= static_cast<uint32_t>(direct.size());
  }
  if (len == 0) co_return;
  co_await detail::ReadExact(*conn_, st.PrepareAppend(len));
  st.Appended();
}

void YStream::MaybeSendWindowUpdate() {
  if (remote_fin_ || reset_ || session_closed_) return;
  if (consumed_ < window_max_ / 2) return;
  auto s = LiveSession();
  if (!s) return;
  uint32_t growth = 0;
  auto now = Clock::now();
  auto rtt = s->Rtt();
  const auto& cfg = s->Cfg();
  if (rtt.count() > 0 && now - last_update_ < 4 * rtt && window_max_ < cfg.max_window) {
    uint32_t target = std::min<uint32_t>(window_max_ * 2, cfg.max_window);
    growth = target - window_max_;
    if (s->WindowTotal() + growth > cfg.conn_window_budget) growth = 0;
  }
  window_max_ += growth;
  s->WindowTotal() += growth;
  uint32_t delta = consumed_ + growth;
  recv_window_ += delta;
  consumed_ = 0;
  last_update_ = now;
  s->EnqueueControl(EncodeHeader(Header{0, Type::kWindowUpdate, 0, id_, delta}));
}

awaitable<size_t> YStream::ReadImpl(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  while (true) {
    if (reset_) throw Error(Errc::kReset, "stream reset");
    if (read_closed_) throw Error(Errc::kClosed, "stream closed for reading");
    size_t avail = rbuf_.size() - roff_ - incoming_;
    if (avail > 0) {
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), rbuf_.data() + roff_, n);
      roff_ += n;
      if (roff_ == rbuf_.size() && incoming_ == 0) {
        rbuf_.clear();
        roff_ = 0;
      }
      consumed_ += static_cast<uint32_t>(n);
      MaybeSendWindowUpdate();
      co_return n;
    }
    if (remote_fin_) co_return 0;
    if (session_closed_ || s_.expired()) throw Error(Errc::kReset, "connection closed");
    auto dl = read_dl_.load();
    if (dl != 0 && Clock::now() >= FromNs(dl)) throw Error(Errc::kTimeout, "stream read deadline");
    direct_ = buf;
    try {
      co_await read_waiter_.Wait(dl != 0 ? FromNs(dl) : Clock::time_point{});
    } catch (...) {
      direct_ = {};  // refused before suspending (a cancelled caller): buf was not touched
      throw;
    }
    if (direct_busy_) {
      // Whatever woke us (a deadline, a reset, a cancelled caller), the session is writing into
      // buf: we must not return before it is done, so cancellation may not end these waits.
      bool prev = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      while (direct_busy_) co_await read_waiter_.Wait();
      co_await asio::this_coro::throw_if_cancelled(prev);
    }
    direct_ = {};
    if (direct_got_ > 0) {
      size_t n = std::exchange(direct_got_, 0);
      consumed_ += static_cast<uint32_t>(n);
      MaybeSendWindowUpdate();
      co_return n;
    }
  }
}

awaitable<void> YStream::WriteImpl(std::string_view data) {
  auto self = shared_from_this();
  do {
    if (reset_) throw Error(Errc::kReset, "stream reset");
    auto s = LiveSession();
    if (session_closed_ || !s) throw Error(Errc::kReset, "connection closed");
    if (local_fin_) throw Error(Errc::kClosed, "stream closed for writing");
    auto dl = write_dl_.load();
    if (dl != 0 && Clock::now() >= FromNs(dl)) throw Error(Errc::kTimeout, "stream write deadline");
    bool blocked = send_window_ == 0 && !data.empty();
    if (!blocked && s->DataQueueFull()) {
      s->WaitForQueue(self);
      blocked = true;
    }
    if (blocked) {
      s.reset();  // a parked writer does not keep the session alive
      co_await write_waiter_.Wait(dl != 0 ? FromNs(dl) : Clock::time_point{});
      continue;
    }
    const uint32_t max_frame = s->Cfg().max_data_frame;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({data.size(), send_window_, max_frame}));
    // Built by appending: a sized string would be zeroed first, for nothing.
    char hdr[kHeaderLen];
    EncodeHeader(Header{0, Type::kData, TakeOpenFlags(), id_, n}, hdr);
    std::string frame;
    frame.reserve(kHeaderLen + n);
    frame.append(hdr, kHeaderLen);
    frame.append(data.data(), n);
    send_window_ -= n;
    data.remove_prefix(n);
    s->EnqueueData(std::move(frame), self);
  } while (!data.empty());
}

awaitable<void> YStream::CloseWriteImpl() {
  auto s = LiveSession();
  if (local_fin_ || reset_ || session_closed_ || !s) co_return;
  local_fin_ = true;
  // In line with the data: a FIN must not overtake frames still queued.
  s->EnqueueData(
      EncodeHeader(Header{0, Type::kWindowUpdate, uint16_t(TakeOpenFlags() | kFIN), id_, 0}),
      shared_from_this());
  if (Done()) s->StreamDone(id_);
  co_return;
}

}  // namespace

std::shared_ptr<Session> Session::Make(std::unique_ptr<RawConn> conn, bool client, Config cfg) {
  return std::make_shared<SessionImpl>(std::move(conn), client, cfg);
}

void SetStreamProtocol(Stream& s, const std::string& protocol) {
  if (auto* y = dynamic_cast<YStream*>(&s)) {
    y->protocol_ = protocol;
  } else if (auto* p = dynamic_cast<SettableProtocol*>(&s)) {
    p->SetProtocol(protocol);
  }
}

}  // namespace libp2p::yamux
