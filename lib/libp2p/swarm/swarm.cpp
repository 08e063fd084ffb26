#include "lib/libp2p/swarm/swarm.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/mss/mss.h"
#include "lib/libp2p/sec/noise/secure_conn.h"
#include "lib/libp2p/transport/quic/quic.h"
#include "lib/libp2p/transport/tcp/tcp.h"
#include "lib/libp2p/transport/ws/ws.h"

namespace libp2p {

namespace asio = boost::asio;
using detail::awaitable;
using detail::use_awaitable;

Swarm::Swarm(asio::io_context& ioc, PrivateKey key, SwarmOptions opts,
             std::shared_ptr<Peerstore> peerstore, std::shared_ptr<EventBus> bus)
    : ioc_(ioc),
      opts_(std::move(opts)),
      key_(std::move(key)),
      id_(key_.ID()),
      peerstore_(std::move(peerstore)),
      bus_(std::move(bus)) {
  connmgr_ = std::make_unique<ConnManager>(opts_.ConnManager.value_or(
      ConnManagerOptions{1 << 30, 1 << 30, std::chrono::minutes(1), std::chrono::seconds(10)}));
}

Swarm::~Swarm() { Close(); }

std::shared_ptr<Swarm> Swarm::New(asio::io_context& ioc, PrivateKey key, SwarmOptions opts,
                                  std::shared_ptr<Peerstore> peerstore,
                                  std::shared_ptr<EventBus> bus) {
  std::shared_ptr<Swarm> s(
      new Swarm(ioc, std::move(key), std::move(opts), std::move(peerstore), std::move(bus)));
  if (s->opts_.EnableTCP)
    s->transports_.push_back(tcp::NewTransport(ioc, s->opts_.ConnectionLoops));
  if (s->opts_.EnableWebSocket) s->transports_.push_back(ws::NewTransport(ioc));
  if (s->opts_.EnableQUIC) {
    quic::Options qo;
    qo.MaxPendingHandshakes = s->opts_.Limits.MaxPendingHandshakes;
    qo.MaxPendingHandshakesPerSource = s->opts_.Limits.MaxPendingHandshakesPerSource;
    qo.RetryWhenPending = s->opts_.Limits.QuicRetryWhenPending;
    qo.MaxStreams = s->opts_.Limits.MaxStreamsPerConn;
    qo.StreamWindow = s->opts_.Limits.StreamWindow;
    qo.HandshakeTimeout = s->opts_.Limits.HandshakeTimeout;
    s->quic_ = quic::NewTransport(ioc, s->key_, qo);
  }
  std::weak_ptr<Swarm> w = s;
  s->connmgr_->Attach(ConnManager::Hooks{[w]() {
                                           std::vector<ConnInfo> out;
                                           if (auto s = w.lock())
                                             for (const auto& c : s->Conns())
                                               out.push_back(c->info);
                                           return out;
                                         },
                                         [w](const std::string& id) {
                                           auto s = w.lock();
                                           if (!s) return;
                                           if (auto c = s->ConnByID(id)) {
                                             s->Log("connection manager closes the connection to " +
                                                    ShortID(c->info.RemotePeer));
                                             c->session->Close();
                                           }
                                         }});
  if (s->opts_.ConnManager)
    asio::co_spawn(
        ioc, [s]() { return s->TrimLoop(); }, asio::detached);
  return s;
}

void Swarm::Log(std::string_view line) const {
  if (opts_.Log) opts_.Log("[p2p] " + std::string(line));
}

void Swarm::SetInboundStreamHandler(InboundStreamFn fn) { on_stream_ = std::move(fn); }

void Swarm::AddTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(mu_);
  transports_.insert(transports_.begin(), std::move(t));
}

std::vector<Multiaddr> Swarm::ListenAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(l->Addr());
  for (const auto& l : quic_listeners_) out.push_back(l->Addr());
  return out;
}

bool Swarm::CanDial(const Multiaddr& addr) const {
  std::lock_guard lock(mu_);
  if (quic_ && quic_->CanDial(addr)) return true;
  return std::any_of(transports_.begin(), transports_.end(),
                     [&](const auto& t) { return t->CanDial(addr); });
}

std::vector<SwarmConnPtr> Swarm::ConnsOf(const PeerId& p) const {
  std::lock_guard lock(mu_);
  std::vector<SwarmConnPtr> out;
  for (const auto& [_, c] : conns_)
    if (c->info.RemotePeer == p && !c->session->IsClosed()) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->info.Opened < b->info.Opened; });
  return out;
}

SwarmConnPtr Swarm::BestConn(const PeerId& p) const {
  SwarmConnPtr best;
  for (const auto& c : ConnsOf(p)) {
    if (!best || (best->info.Limited && !c->info.Limited)) best = c;
  }
  return best;
}

std::vector<SwarmConnPtr> Swarm::Conns() const {
  std::lock_guard lock(mu_);
  std::vector<SwarmConnPtr> out;
  for (const auto& [_, c] : conns_) out.push_back(c);
  return out;
}

SwarmConnPtr Swarm::ConnByID(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

std::vector<PeerId> Swarm::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [_, c] : conns_)
    if (std::find(out.begin(), out.end(), c->info.RemotePeer) == out.end())
      out.push_back(c->info.RemotePeer);
  return out;
}

void Swarm::ClosePeer(const PeerId& p) {
  for (const auto& c : ConnsOf(p)) c->session->Close();
}

void Swarm::CloseConn(const std::string& conn_id) {
  if (auto c = ConnByID(conn_id)) c->session->Close();
}

Swarm::Stats Swarm::GetStats() const {
  Stats s;
  {
    std::lock_guard lock(mu_);
    s.Open = conns_.size();
  }
  s.OpenedIn = opened_in_;
  s.OpenedOut = opened_out_;
  s.Closed = closed_count_;
  s.DialFailures = dial_failures_;
  s.HandshakeFailures = handshake_failures_;
  return s;
}

void Swarm::Listen(const Multiaddr& addr) {
  if (quic_ && quic_->CanListen(addr)) {
    std::shared_ptr<quic::Listener> l;
    try {
      l = quic_->Listen(addr);
    } catch (const std::exception& e) {
      throw Error("listen " + addr.ToString() + ": " + e.what());
    }
    {
      std::lock_guard lock(mu_);
      quic_listeners_.push_back(l);
    }
    Log("listening on " + l->Addr().ToString());
    auto self = shared_from_this();
    asio::co_spawn(
        ioc_, [self, l]() { return self->QuicAcceptLoop(l); }, asio::detached);
    return;
  }
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    for (const auto& tr : transports_)
      if (tr->CanListen(addr)) {
        t = tr;
        break;
      }
  }
  if (!t) throw Error("listen " + addr.ToString() + ": no transport for this address");
  std::shared_ptr<Listener> l;
  try {
    l = t->Listen(addr);
  } catch (const std::exception& e) {
    throw Error("listen " + addr.ToString() + ": " + e.what());
  }
  {
    std::lock_guard lock(mu_);
    listeners_.push_back(l);
  }
  Log("listening on " + l->Addr().ToString());
  auto self = shared_from_this();
  asio::co_spawn(
      ioc_, [self, l]() { return self->AcceptLoop(l); }, asio::detached);
}

void Swarm::AcceptFrom(std::shared_ptr<Listener> l) {
  {
    std::lock_guard lock(mu_);
    unbound_listeners_.push_back(l);
  }
  auto self = shared_from_this();
  asio::co_spawn(
      ioc_, [self, l]() { return self->AcceptLoop(l); }, asio::detached);
}

// Whether an inbound connection has said anything yet, and a way to close it until it is gone.
struct SilentWatch {
  std::mutex mu;
  RawConn* conn = nullptr;  // while alive
  bool heard = false;
  bool Heard() {
    std::lock_guard lock(mu);
    return heard;
  }
  // Closes the connection if it is still there and silent. On the connection's strand.
  void CloseIfSilent() {
    std::lock_guard lock(mu);
    if (conn && !heard) conn->Close();
  }
  // Closes the connection if it is still there (an evicted handshake). On its strand.
  void Close() {
    std::lock_guard lock(mu);
    if (conn) conn->Close();
  }
};

namespace {

// Forwards everything to the connection it wraps; the wrappers below change one thing each.
class WrappedConn : public RawConn {
 public:
  explicit WrappedConn(std::unique_ptr<RawConn> c) : c_(std::move(c)) {}
  asio::any_io_executor GetExecutor() override { return c_->GetExecutor(); }
  awaitable<size_t> ReadSome(std::span<char> buf) override { co_return co_await c_->ReadSome(buf); }
  awaitable<void> Write(std::string_view data) override { co_await c_->Write(data); }
  awaitable<void> WriteV(std::vector<std::string_view> pieces) override {
    co_await c_->WriteV(std::move(pieces));
  }
  bool SimultaneousOpen() const override { return c_->SimultaneousOpen(); }
  bool Limited() const override { return c_->Limited(); }
  void Close() override { c_->Close(); }
  Multiaddr LocalAddr() const override { return c_->LocalAddr(); }
  Multiaddr RemoteAddr() const override { return c_->RemoteAddr(); }

 protected:
  std::unique_ptr<RawConn> c_;
};

// Notes when the first byte has arrived, so that a connection that never says anything can be
// told from one whose handshake is slow.
class FirstReadConn : public WrappedConn {
 public:
  FirstReadConn(std::unique_ptr<RawConn> c, std::shared_ptr<SilentWatch> watch)
      : WrappedConn(std::move(c)), watch_(std::move(watch)) {
    std::lock_guard lock(watch_->mu);
    watch_->conn = c_.get();
  }
  ~FirstReadConn() override {
    std::lock_guard lock(watch_->mu);
    watch_->conn = nullptr;
  }
  awaitable<size_t> ReadSome(std::span<char> buf) override {
    size_t n = co_await c_->ReadSome(buf);
    if (n > 0 && !heard_) {
      heard_ = true;
      std::lock_guard lock(watch_->mu);
      watch_->heard = true;
    }
    co_return n;
  }

 private:
  std::shared_ptr<SilentWatch> watch_;
  bool heard_ = false;
};

// A dialled connection whose far end may be dialling us at the same moment (hole punching): the
// upgrader then settles the roles before the security handshake.
class SimOpenConn : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  bool SimultaneousOpen() const override { return true; }
};

bool IsCircuitAddr(const Multiaddr& a) {
  for (const auto& c : a.Components())
    if (c.code == mf::kP_P2P_CIRCUIT) return true;
  return false;
}

}  // namespace

std::string Swarm::SourceKey(const Multiaddr& remote) {
  try {
    auto cs = remote.Components();
    if (cs.empty() || (cs[0].code != mf::kP_IP4 && cs[0].code != mf::kP_IP6)) return "";
    return HandshakeBudget::SourceOf(cs[0].value);
  } catch (...) {
  }
  return "";
}

awaitable<void> Swarm::AcceptLoop(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  // Each listener (each transport) has its own budget: idle connections on one do not shut
  // out the other.
  auto budget = std::make_shared<HandshakeBudget>(opts_.Limits.MaxPendingHandshakes,
                                                  opts_.Limits.MaxPendingHandshakesPerSource);
  int errors = 0;
  while (!closed_) {
    std::unique_ptr<RawConn> raw;
    bool failed = false;
    try {
      raw = co_await l->Accept();
      errors = 0;
    } catch (const std::exception& e) {
      if (closed_ || Is(e, Errc::kClosed)) break;
      Log(std::string("accept failed: ") + e.what());
      failed = true;
    }
    if (failed) {
      // Out of descriptors and the like: wait a little and go on accepting.
      asio::steady_timer t(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(50) * (1 << std::min(errors++, 5)));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (raw) AdmitInbound(std::move(raw), budget);
  }
}

void Swarm::AdmitInbound(std::unique_ptr<RawConn> raw,
                         const std::shared_ptr<HandshakeBudget>& budget) {
  auto self = shared_from_this();
  auto watch = std::make_shared<SilentWatch>();
  auto ex = raw->GetExecutor();
  // An evicted handshake is closed on its connection's strand, like the silent time-out.
  auto ticket = budget->Admit(SourceKey(raw->RemoteAddr()),
                              [watch, ex] { asio::post(ex, [watch] { watch->Close(); }); });
  if (!ticket) {
    Log("refusing " + raw->RemoteAddr().ToString() + ": too many handshakes pending");
    raw->Close();  // shed load: the budget is full of handshakes that progress
    return;
  }
  asio::co_spawn(
      ex,
      [self, r = std::move(raw), ticket, watch]() mutable {
        return self->HandleInbound(std::move(r), std::move(ticket), std::move(watch));
      },
      asio::detached);
}

awaitable<void> Swarm::HandleInbound(std::unique_ptr<RawConn> raw,
                                     std::shared_ptr<HandshakeBudget::Ticket> ticket,
                                     std::shared_ptr<SilentWatch> watch) {
  auto self = shared_from_this();
  std::string remote = raw->RemoteAddr().ToString();
  // A connection that has sent nothing by the silent time-out is closed then; the watchdog
  // runs on the connection's strand, like the handshake.
  std::unique_ptr<RawConn> conn = std::make_unique<FirstReadConn>(std::move(raw), watch);
  asio::steady_timer silent(conn->GetExecutor(),
                            std::min(opts_.Limits.SilentTimeout, opts_.Limits.HandshakeTimeout));
  silent.async_wait([watch](const boost::system::error_code& ec) {
    if (!ec) watch->CloseIfSilent();
  });
  SwarmConnPtr c;
  // Named: g++ 12 mishandles class-type temporaries in a co_await's arguments.
  HandshakeBudget::Ticket* held = ticket.get();
  const std::function<void()> progressed = [held] { held->Progress(); };
  try {
    c = co_await detail::WithTimeout(Upgrade(std::move(conn), false, std::nullopt, progressed),
                                     opts_.Limits.HandshakeTimeout, "handshake");
  } catch (const std::exception& e) {
    handshake_failures_++;
    Log("inbound handshake from " + remote +
        " failed: " + (watch->Heard() ? e.what() : "sent nothing"));
  }
  silent.cancel();
  ticket.reset();
  if (c) AddConn(c);
}

awaitable<SwarmConnPtr> Swarm::Upgrade(std::unique_ptr<RawConn> raw, bool outbound,
                                       std::optional<PeerId> expected,
                                       std::function<void()> on_secured) {
  Multiaddr local = raw->LocalAddr(), remote = raw->RemoteAddr();
  const bool limited = raw->Limited();
  const std::string noise_id(noise::kProtocolID), yamux_id(yamux::kProtocolID);
  // Named vectors: g++ 12 cannot keep braced lists alive across a suspension.
  const std::vector<std::string> noise_list{noise_id}, yamux_list{yamux_id};
  const std::function<bool(const std::string&)> is_noise = [&](const std::string& p) {
    return p == noise_id;
  };
  const std::function<bool(const std::string&)> is_yamux = [&](const std::string& p) {
    return p == yamux_id;
  };
  const std::function<std::vector<std::string>()> list_noise = [&]() { return noise_list; };
  const std::function<std::vector<std::string>()> list_yamux = [&]() { return yamux_list; };
  // Closes the raw connection when the upgrade fails or is cancelled half-way.
  struct Closer {
    RawConn* c;
    ~Closer() {
      if (c) c->Close();
    }
  };
  noise::SecureResult sec;
  // Who runs the initiator's side of Noise and yamux: the dialler, unless a simultaneous open
  // made the other end the initiator.
  bool initiator = outbound;
  {
    Closer closer{raw.get()};
    if (outbound) {
      if (raw->SimultaneousOpen()) {
        uint64_t nonce;
        randombytes_buf(&nonce, sizeof nonce);
        auto r = co_await mss::SelectWithSimOpen(*raw, noise_list, nonce);
        initiator = r.initiator;
      } else {
        co_await mss::SelectOneOf(*raw, noise_list);
      }
      closer.c = nullptr;
      if (initiator) {
        sec = co_await noise::SecureOutbound(std::move(raw), key_, expected, yamux_list);
      } else {
        sec = co_await noise::SecureInbound(std::move(raw), key_, yamux_list);
        if (expected && *expected != sec.remote) {
          sec.conn->Close();
          throw Error(Errc::kPeerIDMismatch, "peer id mismatch: expected " + expected->ToString() +
                                                 ", but remote key matches " +
                                                 sec.remote.ToString());
        }
      }
    } else {
      co_await mss::Handle(*raw, is_noise, list_noise);
      closer.c = nullptr;
      sec = co_await noise::SecureInbound(std::move(raw), key_, yamux_list);
    }
  }
  if (on_secured) on_secured();
  Closer closer{sec.conn.get()};
  if (sec.remote == id_) throw Error(Errc::kHandshake, "connected to ourselves");
  if (sec.muxer.empty()) {
    if (initiator) {
      sec.muxer = co_await mss::SelectOneOf(*sec.conn, yamux_list);
    } else {
      sec.muxer = co_await mss::Handle(*sec.conn, is_yamux, list_yamux);
    }
  }
  if (sec.muxer != yamux_id) throw Error(Errc::kHandshake, "unsupported muxer " + sec.muxer);
  closer.c = nullptr;
  auto c = std::make_shared<SwarmConn>();
  c->id = std::to_string(next_conn_id_++);
  c->info.ID = c->id;
  c->info.RemotePeer = sec.remote;
  c->info.LocalAddr = local;
  c->info.RemoteAddr = remote;
  c->info.Dir = outbound ? Direction::kOutbound : Direction::kInbound;
  c->info.Limited = limited;
  c->info.Security = noise_id;
  c->info.Muxer = yamux_id;
  c->info.Opened = std::chrono::system_clock::now();
  try {
    peerstore_->AddPubKey(sec.remote, sec.remote_key);
  } catch (...) {
  }
  yamux::Config cfg;
  cfg.max_window = opts_.Limits.StreamWindow;
  cfg.max_streams = opts_.Limits.MaxStreamsPerConn;
  c->session = yamux::Session::Make(std::move(sec.conn), initiator, cfg);
  co_return c;
}

void Swarm::AddConn(const SwarmConnPtr& c) {
  auto self = shared_from_this();
  const PeerId peer = c->info.RemotePeer;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      c->session->Close();
      return;
    }
    size_t n = 0;
    for (const auto& [_, o] : conns_)
      if (o->info.RemotePeer == peer) n++;
    if (n >= opts_.Limits.MaxConnsPerPeer) {
      c->session->Close();
      return;
    }
    first = n == 0;
    conns_[c->id] = c;
  }
  (c->info.Dir == Direction::kInbound ? opened_in_ : opened_out_)++;
  std::weak_ptr<SwarmConn> wc = c;
  c->session->SetConnInfo([wc]() {
    auto c = wc.lock();
    return c ? c->Info() : ConnInfo{};
  });
  std::weak_ptr<Swarm> wself = self;
  c->session->Start(
      [wself, wc](std::shared_ptr<Stream> s) {
        auto self = wself.lock();
        auto c = wc.lock();
        if (!self || !c || !self->on_stream_) return s->Reset();
        self->on_stream_(c, std::move(s));
      },
      [wself, id = c->id](const std::string& reason) {
        if (auto self = wself.lock()) self->RemoveConn(id, reason);
      });
  peerstore_->AddAddr(
      peer, c->info.RemoteAddr,
      c->info.Dir == Direction::kOutbound ? kConnectedAddrTTL : kRecentlyConnectedAddrTTL);
  Log("connected to " + ShortID(peer) + " via " + c->info.RemoteAddr.ToString() +
      (c->info.Dir == Direction::kInbound ? " (inbound)" : " (outbound)"));
  bus_->Emit(EvtNewConnection{c->Info()});
  if (first) bus_->Emit(EvtPeerConnectednessChanged{peer, Connectedness::kConnected});
  // Measure the round trip once so that stream windows can grow with it.
  auto session = c->session;
  asio::co_spawn(
      session->GetExecutor(),
      [session]() -> awaitable<void> {
        try {
          co_await session->Ping();
        } catch (...) {
        }
      },
      asio::detached);
  MaybeTrim();
}

void Swarm::RemoveConn(const std::string& cid, const std::string& reason) {
  SwarmConnPtr c;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(cid);
    if (it == conns_.end()) return;
    c = it->second;
    conns_.erase(it);
    last = std::none_of(conns_.begin(), conns_.end(), [&](const auto& kv) {
      return kv.second->info.RemotePeer == c->info.RemotePeer;
    });
  }
  closed_count_++;
  Log("disconnected from " + ShortID(c->info.RemotePeer) + " via " + c->info.RemoteAddr.ToString() +
      (reason.empty() ? "" : ": " + reason));
  bus_->Emit(EvtConnectionClosed{c->info});
  if (last) {
    peerstore_->UpdateAddrs(c->info.RemotePeer, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
    bus_->Emit(EvtPeerConnectednessChanged{c->info.RemotePeer, Connectedness::kNotConnected});
  }
}

awaitable<void> Swarm::QuicAcceptLoop(std::shared_ptr<quic::Listener> l) {
  auto self = shared_from_this();
  while (!closed_) {
    quic::Conn qc;
    try {
      qc = co_await l->Accept();
    } catch (const std::exception&) {
      break;
    }
    if (qc.remote == id_) {
      qc.session->Close();
      continue;
    }
    AddConn(FromQuic(std::move(qc), false));
  }
}

SwarmConnPtr Swarm::FromQuic(quic::Conn qc, bool outbound) {
  auto c = std::make_shared<SwarmConn>();
  c->id = std::to_string(next_conn_id_++);
  c->info.ID = c->id;
  c->info.RemotePeer = qc.remote;
  c->info.LocalAddr = qc.local;
  c->info.RemoteAddr = qc.remote_addr;
  c->info.Dir = outbound ? Direction::kOutbound : Direction::kInbound;
  c->info.Security = std::string(quic::kSecurityID);
  c->info.Muxer = std::string(quic::kMuxerID);
  c->info.Opened = std::chrono::system_clock::now();
  try {
    peerstore_->AddPubKey(qc.remote, qc.remote_key);
  } catch (...) {
  }
  c->session = std::move(qc.session);
  return c;
}

bool Swarm::SendHolePunchPriming(const Multiaddr& addr) {
  return !closed_ && quic_ && quic_->SendPriming(addr);
}

awaitable<SwarmConnPtr> Swarm::DialAddr(Multiaddr addr, PeerId peer, bool simopen) {
  if (quic_ && quic_->CanDial(addr)) {
    auto qc = co_await quic_->Dial(addr, peer);
    co_return FromQuic(std::move(qc), true);
  }
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    for (const auto& tr : transports_)
      if (tr->CanDial(addr)) {
        t = tr;
        break;
      }
  }
  if (!t) throw Error(Errc::kDialFailed, "no transport for " + addr.ToString());
  // A circuit address names its relay but not the peer behind it, which the relay must be told.
  auto cs = addr.Components();
  if (!cs.empty() && cs.back().code == mf::kP_P2P_CIRCUIT)
    addr = addr.Encapsulate(Multiaddr::Parse("/p2p/" + peer.ToString()));
  std::unique_ptr<RawConn> raw = co_await t->Dial(addr);
  if (simopen) raw = std::make_unique<SimOpenConn>(std::move(raw));
  auto ex = raw->GetExecutor();
  auto self = shared_from_this();
  auto upgrade = [self, r = std::move(raw), peer]() mutable {
    return detail::WithTimeout(self->Upgrade(std::move(r), true, peer, {}),
                               self->opts_.Limits.HandshakeTimeout, "handshake");
  };
  auto op = detail::RunOn(ex, std::move(upgrade));
  co_return co_await std::move(op);
}

namespace {
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : waiter(ex) {}
  detail::Waiter waiter;
  SwarmConnPtr winner;
  std::vector<std::string> errors;
  bool peer_mismatch = false;
  size_t done = 0;
  bool finished = false;
};
}  // namespace

awaitable<void> Swarm::Connect(const AddrInfo& info, std::chrono::milliseconds timeout) {
  co_await Connect(info, timeout, false);
}

awaitable<void> Swarm::ConnectDirect(const AddrInfo& info, std::chrono::milliseconds timeout) {
  co_await Connect(info, timeout, true);
}

awaitable<void> Swarm::Connect(const AddrInfo& info, std::chrono::milliseconds timeout,
                               bool direct) {
  if (info.ID == id_) throw Error(Errc::kDialFailed, "cannot dial ourselves");
  if (closed_) throw Error(Errc::kClosed, "host closed");
  auto best = BestConn(info.ID);
  if (best && !(direct && best->info.Limited)) co_return;
  if (!info.Addrs.empty()) peerstore_->AddAddrs(info.ID, info.Addrs, kTempAddrTTL);
  std::vector<Multiaddr> addrs = info.Addrs.empty() ? peerstore_->Addrs(info.ID) : info.Addrs;
  std::vector<Multiaddr> dialable;
  for (const auto& a : addrs)
    if (CanDial(a) && !(direct && IsCircuitAddr(a))) dialable.push_back(a);
  if (dialable.empty())
    throw Error(Errc::kNoAddresses, "no dialable addresses for " + info.ID.ToString());
  auto plan = opts_.Ranker ? opts_.Ranker(dialable) : DefaultDialRanker(dialable);
  if (plan.empty()) throw Error(Errc::kNoAddresses, "dial ranker left no address to dial");

  auto strand = asio::make_strand(ioc_);
  auto st = std::make_shared<DialState>(strand);
  auto deadline = Clock::now() + timeout;
  auto self = shared_from_this();
  PeerId peer = info.ID;
  for (const auto& step : plan) {
    asio::co_spawn(
        strand,
        [self, st, step, peer, deadline, direct]() -> awaitable<void> {
          if (step.Delay.count() > 0) {
            auto until = std::min(deadline, Clock::now() + step.Delay);
            co_await detail::Sleep(until - Clock::now());
          }
          if (st->finished || st->winner) {
            st->done++;
            st->waiter.Notify();
            co_return;
          }
          try {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) throw Error(Errc::kTimeout, "timed out");
            auto c =
                co_await detail::WithTimeout(self->DialAddr(step.Addr, peer, direct), left, "dial");
            if (st->finished || st->winner) {
              c->session->Close();  // a faster attempt won
            } else {
              st->winner = c;
            }
          } catch (const Error& e) {
            if (e.Code() == Errc::kPeerIDMismatch) st->peer_mismatch = true;
            st->errors.push_back(step.Addr.ToString() + ": " + e.what());
          } catch (const std::exception& e) {
            st->errors.push_back(step.Addr.ToString() + ": " + e.what());
          }
          st->done++;
          st->waiter.Notify();
        },
        asio::detached);
  }
  size_t n = plan.size();
  // The outcome is read on the strand: attempts still under way after the deadline go on
  // writing to the state there.
  struct Outcome {
    SwarmConnPtr winner;
    std::string errors;
    bool peer_mismatch = false;
  };
  auto wait = [st, n, deadline]() -> awaitable<Outcome> {
    while (!st->winner && st->done < n) {
      if (!co_await st->waiter.Wait(deadline)) break;
    }
    st->finished = true;
    Outcome out{st->winner, "", st->peer_mismatch};
    for (const auto& e : st->errors) out.errors += " [" + e + "]";
    if (st->errors.size() < n) out.errors += " [timed out]";
    co_return out;
  };
  auto op = detail::RunOn(strand, std::move(wait));
  auto outcome = co_await std::move(op);
  if (outcome.winner) {
    AddConn(outcome.winner);
    if (outcome.winner->session->IsClosed())
      throw Error(Errc::kDialFailed, "connection closed at once");
    co_return;
  }
  dial_failures_++;
  throw Error(outcome.peer_mismatch ? Errc::kPeerIDMismatch : Errc::kDialFailed,
              "failed to dial " + peer.ToString() + ":" + outcome.errors);
}

awaitable<std::string> Swarm::DialExact(const PeerId& peer, const Multiaddr& addr,
                                        std::chrono::milliseconds timeout) {
  if (peer == id_) throw Error(Errc::kDialFailed, "cannot dial ourselves");
  if (closed_) throw Error(Errc::kClosed, "host closed");
  if (!CanDial(addr)) throw Error(Errc::kNoAddresses, "cannot dial " + addr.ToString());
  auto c = co_await detail::WithTimeout(DialAddr(addr, peer, false), timeout, "dial");
  AddConn(c);
  if (c->session->IsClosed()) throw Error(Errc::kDialFailed, "connection closed at once");
  co_return c->id;
}

void Swarm::MaybeTrim() {
  if (!opts_.ConnManager) return;
  size_t count;
  {
    std::lock_guard lock(mu_);
    count = conns_.size();
  }
  if (static_cast<int>(count) > opts_.ConnManager->HighWater) connmgr_->TrimOpenConns();
}

awaitable<void> Swarm::TrimLoop() {
  auto self = shared_from_this();
  auto period = opts_.ConnManager->SilencePeriod;
  while (!closed_) {
    co_await detail::Sleep(period);
    if (closed_) break;
    MaybeTrim();
  }
}

void Swarm::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<Listener>> ls;
  std::vector<std::shared_ptr<quic::Listener>> qls;
  std::map<std::string, SwarmConnPtr> cs;
  {
    std::lock_guard lock(mu_);
    ls = listeners_;
    qls = quic_listeners_;
    ls.insert(ls.end(), unbound_listeners_.begin(), unbound_listeners_.end());
    cs = conns_;
  }
  for (auto& l : ls) asio::post(ioc_, [l]() { l->Close(); });
  for (auto& l : qls) l->Close();
  for (auto& [_, c] : cs) c->session->Close();
}

}  // namespace libp2p
