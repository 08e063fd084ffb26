#include "lib/libp2p/host/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/host/host_impl.h"
#include "lib/libp2p/mss/mss.h"
#include "lib/libp2p/record/record.h"
#include "lib/libp2p/sec/noise/secure_conn.h"
#include "lib/libp2p/transport/tcp/tcp.h"
#include "lib/libp2p/transport/ws/ws.h"

namespace p2p {

namespace asio = boost::asio;
using detail::awaitable;
using detail::use_awaitable;

namespace {

// Interface addresses that an unspecified listen address stands for.
std::vector<std::string> InterfaceIPs(bool ip6) {
  std::vector<std::string> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET6_ADDRSTRLEN];
    if (!ip6 && i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      out.push_back(buf);
    } else if (ip6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
      out.push_back(buf);
    }
  }
  freeifaddrs(ifs);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.empty()) return {a};
  bool v4 = cs[0].code == mf::kP_IP4 && cs[0].ValueString() == "0.0.0.0";
  bool v6 = cs[0].code == mf::kP_IP6 && cs[0].ValueString() == "::";
  if (!v4 && !v6) return {a};
  std::string rest = a.ToString().substr(a.ToString().find('/', 1));
  rest = rest.substr(rest.find('/', 1));
  std::vector<Multiaddr> out;
  for (const auto& ip : InterfaceIPs(v6)) {
    try {
      out.push_back(Multiaddr::Parse((v6 ? "/ip6/" : "/ip4/") + ip + rest));
    } catch (...) {
    }
  }
  return out;
}

std::string ShortID(const PeerId& p) {
  auto s = p.ToString();
  return s.size() > 12 ? s.substr(s.size() - 8) : s;
}

}  // namespace

// ------------------------------------------------------------------ Impl

Host::Impl::Impl(asio::io_context& ioc_, HostOptions o)
    : ioc(ioc_),
      opts(std::move(o)),
      key(opts.Identity ? *opts.Identity : PrivateKey::GenerateEd25519()),
      id(key.ID()),
      observed(ObservedAddrOptions{opts.ObservedAddrActivation}) {
  connmgr = std::make_unique<ConnManager>(opts.ConnManager.value_or(
      ConnManagerOptions{1 << 30, 1 << 30, std::chrono::minutes(1), std::chrono::seconds(10)}));
}

void Host::Impl::Log(std::string_view line) const {
  if (opts.Log) opts.Log("[p2p] " + std::string(line));
}

std::vector<Multiaddr> Host::Impl::ListenAddrsLocked() const {
  std::vector<Multiaddr> out;
  for (const auto& l : listeners) out.push_back(l->Addr());
  return out;
}

std::vector<Multiaddr> Host::Impl::ExpandedListenAddrs() const {
  std::vector<Multiaddr> listen;
  {
    std::lock_guard lock(mu);
    listen = ListenAddrsLocked();
  }
  std::vector<Multiaddr> expanded;
  for (const auto& a : listen)
    for (auto& e : ExpandUnspecified(a))
      if (std::find(expanded.begin(), expanded.end(), e) == expanded.end()) expanded.push_back(e);
  return expanded;
}

std::vector<Multiaddr> Host::Impl::AdvertisedAddrs() const {
  auto addrs = ExpandedListenAddrs();
  for (auto& o : observed.Addrs())
    if (std::find(addrs.begin(), addrs.end(), o) == addrs.end()) addrs.push_back(std::move(o));
  if (opts.AddrFactory) return opts.AddrFactory(std::move(addrs));
  return addrs;
}

void Host::Impl::OnObservedAddr(const ConnInfo& conn, const Multiaddr& addr) {
  if (addr.Empty() || opts.ObservedAddrActivation <= 0) return;
  // Only a connection that reached a listen address tells how others can reach us; the port of
  // an outgoing connection is a passing one.
  auto listen = ExpandedListenAddrs();
  if (std::find(listen.begin(), listen.end(), conn.LocalAddr) == listen.end()) return;
  if (!observed.Record(conn.LocalAddr, conn.RemoteAddr, addr)) return;
  Log("observed addresses now " + std::to_string(observed.Addrs().size()));
  bus.Emit(EvtLocalAddressesUpdated{true, AdvertisedAddrs(), {}});
}

std::string Host::Impl::SignedRecord() {
  auto addrs = AdvertisedAddrs();
  std::lock_guard lock(rec_mu);
  if (!rec_envelope.empty() && addrs == rec_addrs) return rec_envelope;
  // Unix milliseconds keep the sequence rising across restarts; +1 keeps it rising within one.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  rec_seq = std::max<uint64_t>(rec_seq + 1, static_cast<uint64_t>(ms));
  rec_addrs = addrs;
  rec_envelope = record::SealPeerRecord(key, rec_seq, addrs);
  return rec_envelope;
}

std::optional<StreamHandler> Host::Impl::HandlerFor(const std::string& proto) const {
  std::lock_guard lock(mu);
  auto it = handlers.find(proto);
  if (it == handlers.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Host::Impl::Protocols() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [p, _] : handlers) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<HostConn>> Host::Impl::ConnsOf(const PeerId& p) const {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<HostConn>> out;
  for (const auto& [_, c] : conns)
    if (c->info.RemotePeer == p && !c->session->IsClosed()) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->info.Opened < b->info.Opened; });
  return out;
}

std::shared_ptr<HostConn> Host::Impl::BestConn(const PeerId& p) const {
  auto cs = ConnsOf(p);
  std::shared_ptr<HostConn> best;
  for (const auto& c : cs) {
    if (!best || (best->info.Limited && !c->info.Limited)) best = c;
  }
  return best;
}

void Host::Impl::StartListener(const Multiaddr& addr) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu);
    for (const auto& tr : transports)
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
    std::lock_guard lock(mu);
    listeners.push_back(l);
  }
  Log("listening on " + l->Addr().ToString());
  auto self = shared_from_this();
  asio::co_spawn(
      ioc, [self, l]() { return self->AcceptLoop(l); }, asio::detached);
}

awaitable<void> Host::Impl::AcceptLoop(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  while (!closed) {
    std::unique_ptr<RawConn> raw;
    try {
      raw = co_await l->Accept();
    } catch (const std::exception& e) {
      break;
    }
    if (!raw) continue;
    if (pending_handshakes >= opts.Limits.MaxPendingHandshakes) {
      raw->Close();  // shed load: too many handshakes in flight
      continue;
    }
    auto ex = raw->GetExecutor();
    asio::co_spawn(
        ex, [self, r = std::move(raw)]() mutable { return self->HandleInbound(std::move(r)); },
        asio::detached);
  }
}

awaitable<void> Host::Impl::HandleInbound(std::unique_ptr<RawConn> raw) {
  auto self = shared_from_this();
  pending_handshakes++;
  std::string remote = raw->RemoteAddr().ToString();
  std::shared_ptr<HostConn> c;
  try {
    c = co_await detail::WithTimeout(Upgrade(std::move(raw), false, std::nullopt),
                                     opts.Limits.HandshakeTimeout, "handshake");
  } catch (const std::exception& e) {
    handshake_failures++;
    Log("inbound handshake from " + remote + " failed: " + e.what());
  }
  pending_handshakes--;
  if (c) AddConn(c);
}

awaitable<std::shared_ptr<HostConn>> Host::Impl::Upgrade(std::unique_ptr<RawConn> raw,
                                                         bool outbound,
                                                         std::optional<PeerId> expected) {
  Multiaddr local = raw->LocalAddr(), remote = raw->RemoteAddr();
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
        sec = co_await noise::SecureOutbound(std::move(raw), key, expected, yamux_list);
      } else {
        sec = co_await noise::SecureInbound(std::move(raw), key, yamux_list);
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
      sec = co_await noise::SecureInbound(std::move(raw), key, yamux_list);
    }
  }
  Closer closer{sec.conn.get()};
  if (sec.remote == id) throw Error(Errc::kHandshake, "connected to ourselves");
  if (sec.muxer.empty()) {
    if (initiator) {
      sec.muxer = co_await mss::SelectOneOf(*sec.conn, yamux_list);
    } else {
      sec.muxer = co_await mss::Handle(*sec.conn, is_yamux, list_yamux);
    }
  }
  if (sec.muxer != yamux_id) throw Error(Errc::kHandshake, "unsupported muxer " + sec.muxer);
  closer.c = nullptr;
  auto c = std::make_shared<HostConn>();
  c->id = std::to_string(next_conn_id++);
  c->info.ID = c->id;
  c->info.RemotePeer = sec.remote;
  c->info.LocalAddr = local;
  c->info.RemoteAddr = remote;
  c->info.Dir = outbound ? Direction::kOutbound : Direction::kInbound;
  c->info.Security = noise_id;
  c->info.Muxer = yamux_id;
  c->info.Opened = std::chrono::system_clock::now();
  try {
    peerstore.AddPubKey(sec.remote, sec.remote_key);
  } catch (...) {
  }
  yamux::Config cfg;
  cfg.max_window = opts.Limits.StreamWindow;
  cfg.max_streams = opts.Limits.MaxStreamsPerConn;
  c->session = yamux::Session::Make(std::move(sec.conn), initiator, cfg);
  co_return c;
}

void Host::Impl::AddConn(const std::shared_ptr<HostConn>& c) {
  auto self = shared_from_this();
  const PeerId peer = c->info.RemotePeer;
  bool first = false;
  {
    std::lock_guard lock(mu);
    if (closed) {
      c->session->Close();
      return;
    }
    size_t n = 0;
    for (const auto& [_, o] : conns)
      if (o->info.RemotePeer == peer) n++;
    if (n >= opts.Limits.MaxConnsPerPeer) {
      c->session->Close();
      return;
    }
    first = n == 0;
    conns[c->id] = c;
  }
  (c->info.Dir == Direction::kInbound ? conns_opened_in : conns_opened_out)++;
  std::weak_ptr<HostConn> wc = c;
  c->session->SetConnInfo([wc]() {
    auto c = wc.lock();
    return c ? c->Info() : ConnInfo{};
  });
  std::weak_ptr<Impl> wself = self;
  c->session->Start(
      [wself, wc](std::shared_ptr<Stream> s) {
        auto self = wself.lock();
        auto c = wc.lock();
        if (!self || !c) return s->Reset();
        self->OnInboundStream(c, std::move(s));
      },
      [wself, id = c->id](const std::string& reason) {
        if (auto self = wself.lock()) self->RemoveConn(id);
      });
  peerstore.AddAddr(
      peer, c->info.RemoteAddr,
      c->info.Dir == Direction::kOutbound ? kConnectedAddrTTL : kRecentlyConnectedAddrTTL);
  Log("connected to " + ShortID(peer) + " via " + c->info.RemoteAddr.ToString() +
      (c->info.Dir == Direction::kInbound ? " (inbound)" : " (outbound)"));
  bus.Emit(EvtNewConnection{c->Info()});
  if (first) bus.Emit(EvtPeerConnectednessChanged{peer, Connectedness::kConnected});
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
  if (opts.EnableIdentify) identify::OnNewConnection(self, c);
  if (opts.ConnManager) {
    size_t count;
    {
      std::lock_guard lock(mu);
      count = conns.size();
    }
    if (static_cast<int>(count) > opts.ConnManager->HighWater) connmgr->TrimOpenConns();
  }
}

void Host::Impl::RemoveConn(const std::string& cid) {
  std::shared_ptr<HostConn> c;
  bool last = false;
  {
    std::lock_guard lock(mu);
    auto it = conns.find(cid);
    if (it == conns.end()) return;
    c = it->second;
    conns.erase(it);
    last = std::none_of(conns.begin(), conns.end(), [&](const auto& kv) {
      return kv.second->info.RemotePeer == c->info.RemotePeer;
    });
  }
  conns_closed++;
  Log("disconnected from " + ShortID(c->info.RemotePeer));
  bus.Emit(EvtConnectionClosed{c->info});
  if (last) {
    peerstore.UpdateAddrs(c->info.RemotePeer, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
    bus.Emit(EvtPeerConnectednessChanged{c->info.RemotePeer, Connectedness::kNotConnected});
  }
}

void Host::Impl::OnInboundStream(std::shared_ptr<HostConn> c, std::shared_ptr<Stream> s) {
  if (c->pending_inbound >= opts.Limits.MaxInboundStreamsPending) {
    s->Reset();
    return;
  }
  c->pending_inbound++;
  streams_in++;
  auto self = shared_from_this();
  asio::co_spawn(
      c->session->GetExecutor(),
      [self, c, s]() mutable { return self->ServeStream(std::move(c), std::move(s)); },
      asio::detached);
}

awaitable<void> Host::Impl::ServeStream(std::shared_ptr<HostConn> c, std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  std::optional<StreamHandler> handler;
  std::string proto;
  try {
    const std::function<bool(const std::string&)> supported = [&](const std::string& p) {
      return HandlerFor(p).has_value();
    };
    const std::function<std::vector<std::string>()> list = [&]() { return Protocols(); };
    proto = co_await detail::WithTimeout(mss::Handle(*s, supported, list),
                                         opts.Limits.NegotiateTimeout, "stream negotiation");
    handler = HandlerFor(proto);
  } catch (const std::exception& e) {
    c->pending_inbound--;
    s->Reset();
    co_return;
  }
  c->pending_inbound--;
  if (!handler) {
    s->Reset();
    co_return;
  }
  yamux::SetStreamProtocol(*s, proto);
  try {
    co_await (*handler)(s);
    if (s.use_count() == 1) co_await s->Close();
  } catch (const std::exception& e) {
    Log("handler for " + proto + " from " + ShortID(c->info.RemotePeer) + ": " + e.what());
    s->Reset();
  }
}

awaitable<StreamPtr> Host::Impl::OpenStreamOn(std::shared_ptr<HostConn> c,
                                              std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto session = c->session;
  auto timeout = opts.Limits.NegotiateTimeout;
  // Named lambda and operation: g++ 12 destroys temporaries of a co_await expression twice.
  auto open = [session, protocols, timeout]() -> awaitable<StreamPtr> {
    auto s = co_await session->OpenStream();
    try {
      auto proto = co_await detail::WithTimeout(mss::SelectOneOf(*s, protocols), timeout,
                                                "stream negotiation");
      yamux::SetStreamProtocol(*s, proto);
    } catch (...) {
      s->Reset();
      throw;
    }
    co_return s;
  };
  auto op = asio::co_spawn(session->GetExecutor(), std::move(open), use_awaitable);
  auto s = co_await std::move(op);
  streams_out++;
  peerstore.AddProtocols(c->info.RemotePeer, {s->Protocol()});
  co_return s;
}

awaitable<std::shared_ptr<HostConn>> Host::Impl::DialAddr(Multiaddr addr, PeerId peer) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu);
    for (const auto& tr : transports)
      if (tr->CanDial(addr)) {
        t = tr;
        break;
      }
  }
  if (!t) throw Error(Errc::kDialFailed, "no transport for " + addr.ToString());
  auto raw = co_await t->Dial(addr);
  auto ex = raw->GetExecutor();
  auto self = shared_from_this();
  auto upgrade = [self, r = std::move(raw), peer]() mutable {
    return detail::WithTimeout(self->Upgrade(std::move(r), true, peer),
                               self->opts.Limits.HandshakeTimeout, "handshake");
  };
  auto op = asio::co_spawn(ex, std::move(upgrade), use_awaitable);
  co_return co_await std::move(op);
}

namespace {
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : waiter(ex) {}
  detail::Waiter waiter;
  std::shared_ptr<HostConn> winner;
  std::vector<std::string> errors;
  bool peer_mismatch = false;
  size_t done = 0;
  bool finished = false;
};
}  // namespace

awaitable<void> Host::Impl::Connect(const AddrInfo& info, std::chrono::milliseconds timeout) {
  if (info.ID == id) throw Error(Errc::kDialFailed, "cannot dial ourselves");
  if (closed) throw Error(Errc::kClosed, "host closed");
  if (BestConn(info.ID)) co_return;
  if (!info.Addrs.empty()) peerstore.AddAddrs(info.ID, info.Addrs, kTempAddrTTL);
  std::vector<Multiaddr> addrs = info.Addrs.empty() ? peerstore.Addrs(info.ID) : info.Addrs;
  std::vector<Multiaddr> dialable;
  {
    std::lock_guard lock(mu);
    for (const auto& a : addrs)
      for (const auto& t : transports)
        if (t->CanDial(a)) {
          dialable.push_back(a);
          break;
        }
  }
  if (dialable.empty())
    throw Error(Errc::kNoAddresses, "no dialable addresses for " + info.ID.ToString());
  auto plan = opts.Ranker ? opts.Ranker(dialable) : DefaultDialRanker(dialable);
  if (plan.empty()) throw Error(Errc::kNoAddresses, "dial ranker left no address to dial");

  auto strand = asio::make_strand(ioc);
  auto st = std::make_shared<DialState>(strand);
  auto deadline = Clock::now() + timeout;
  auto self = shared_from_this();
  PeerId peer = info.ID;
  for (const auto& step : plan) {
    asio::co_spawn(
        strand,
        [self, st, step, peer, deadline]() -> awaitable<void> {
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
            auto c = co_await detail::WithTimeout(self->DialAddr(step.Addr, peer), left, "dial");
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
  auto wait = [st, n, deadline]() -> awaitable<std::shared_ptr<HostConn>> {
    while (!st->winner && st->done < n) {
      if (!co_await st->waiter.Wait(deadline)) break;
    }
    st->finished = true;
    co_return st->winner;
  };
  auto op = asio::co_spawn(strand, std::move(wait), use_awaitable);
  auto winner = co_await std::move(op);
  if (winner) {
    AddConn(winner);
    if (winner->session->IsClosed()) throw Error(Errc::kDialFailed, "connection closed at once");
    co_return;
  }
  dial_failures++;
  std::string msg = "failed to dial " + peer.ToString() + ":";
  for (const auto& e : st->errors) msg += " [" + e + "]";
  if (st->errors.size() < n) msg += " [timed out]";
  throw Error(st->peer_mismatch ? Errc::kPeerIDMismatch : Errc::kDialFailed, msg);
}

awaitable<void> Host::Impl::TrimLoop() {
  auto self = shared_from_this();
  auto period = opts.ConnManager->SilencePeriod;
  while (!closed) {
    co_await detail::Sleep(period);
    if (closed) break;
    size_t count;
    {
      std::lock_guard lock(mu);
      count = conns.size();
    }
    if (static_cast<int>(count) > opts.ConnManager->HighWater) connmgr->TrimOpenConns();
  }
}

void Host::Impl::Close() {
  if (closed.exchange(true)) return;
  std::vector<std::shared_ptr<Listener>> ls;
  std::map<std::string, std::shared_ptr<HostConn>> cs;
  {
    std::lock_guard lock(mu);
    ls = listeners;
    cs = conns;
  }
  for (auto& l : ls) asio::post(ioc, [l]() { l->Close(); });
  for (auto& [_, c] : cs) c->session->Close();
  subs.clear();
}

// ------------------------------------------------------------------ Host

std::vector<MetricSample> CollectMetrics(Host::Impl& i);

Host::Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() { impl_->Close(); }

std::shared_ptr<Host> Host::New(asio::io_context& ioc, HostOptions opts) {
  auto impl = std::make_shared<Impl>(ioc, std::move(opts));
  if (impl->opts.EnableTCP) impl->transports.push_back(tcp::NewTransport(ioc));
  if (impl->opts.EnableWebSocket) impl->transports.push_back(ws::NewTransport(ioc));
  std::weak_ptr<Impl> w = impl;
  impl->connmgr->Attach(ConnManager::Hooks{
      [w]() {
        std::vector<ConnInfo> out;
        if (auto s = w.lock()) {
          std::lock_guard lock(s->mu);
          for (const auto& [_, c] : s->conns) out.push_back(c->info);
        }
        return out;
      },
      [w](const std::string& id) {
        auto s = w.lock();
        if (!s) return;
        std::shared_ptr<HostConn> c;
        {
          std::lock_guard lock(s->mu);
          auto it = s->conns.find(id);
          if (it != s->conns.end()) c = it->second;
        }
        if (c) {
          s->Log("connection manager closes the connection to " + ShortID(c->info.RemotePeer));
          c->session->Close();
        }
      }});
  if (impl->opts.EnableIdentify) identify::Install(impl);
  if (impl->opts.EnablePing) ping::Install(impl);
  if (impl->opts.EnablePerf) perf::Install(impl);
  for (const auto& a : impl->opts.ListenAddrs) {
    try {
      impl->StartListener(a);
    } catch (...) {
      impl->Close();
      throw;
    }
  }
  if (impl->opts.ForceReachability) {
    impl->reachability = *impl->opts.ForceReachability;
    impl->Log(std::string("reachability forced to ") + ToString(*impl->opts.ForceReachability));
    impl->bus.EmitSticky(EvtLocalReachabilityChanged{*impl->opts.ForceReachability});
  }
  if (impl->opts.ConnManager)
    asio::co_spawn(
        ioc, [impl]() { return impl->TrimLoop(); }, asio::detached);
  if (impl->opts.Metrics) {
    std::weak_ptr<Impl> wm = impl;
    impl->opts.Metrics([wm]() {
      auto s = wm.lock();
      return s ? CollectMetrics(*s) : std::vector<MetricSample>{};
    });
  }
  return std::shared_ptr<Host>(new Host(impl));
}

const PeerId& Host::ID() const { return impl_->id; }
const PrivateKey& Host::Identity() const { return impl_->key; }
std::vector<Multiaddr> Host::Addrs() const { return impl_->AdvertisedAddrs(); }
std::vector<Multiaddr> Host::ListenAddrs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ListenAddrsLocked();
}

std::vector<Multiaddr> Host::ObservedAddrs() const { return impl_->observed.Addrs(); }

Reachability Host::CurrentReachability() const { return impl_->reachability; }

bool Host::SetReachability(Reachability r) {
  if (impl_->opts.ForceReachability) return false;
  if (impl_->reachability.exchange(r) == r) return false;
  impl_->Log(std::string("reachability now ") + ToString(r));
  impl_->bus.EmitSticky(EvtLocalReachabilityChanged{r});
  return true;
}

void Host::Listen(const Multiaddr& addr) {
  impl_->StartListener(addr);
  impl_->bus.Emit(EvtLocalAddressesUpdated{true, Addrs(), {}});
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  bool added;
  {
    std::lock_guard lock(impl_->mu);
    added = !impl_->handlers.contains(protocol);
    impl_->handlers[protocol] = std::move(handler);
  }
  if (added) impl_->bus.Emit(EvtLocalProtocolsUpdated{{protocol}, {}});
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  bool removed;
  {
    std::lock_guard lock(impl_->mu);
    removed = impl_->handlers.erase(protocol) > 0;
  }
  if (removed) impl_->bus.Emit(EvtLocalProtocolsUpdated{{}, {protocol}});
}

std::vector<std::string> Host::Protocols() const { return impl_->Protocols(); }

awaitable<StreamPtr> Host::NewStream(const PeerId& peer, std::vector<std::string> protocols,
                                     NewStreamOptions opts) {
  auto impl = impl_;
  if (impl->closed) throw Error(Errc::kClosed, "host closed");
  auto c = impl->BestConn(peer);
  if (!c) {
    if (opts.NoDial) throw Error(Errc::kDialFailed, "no connection to " + peer.ToString());
    AddrInfo info{peer, {}};
    co_await impl->Connect(info, opts.Timeout);
    c = impl->BestConn(peer);
    if (!c) throw Error(Errc::kDialFailed, "connection to " + peer.ToString() + " closed");
  }
  if (c->info.Limited && !opts.AllowLimited)
    throw Error(Errc::kLimitedConn, "only a limited connection to " + peer.ToString());
  co_return co_await impl->OpenStreamOn(c, std::move(protocols));
}

awaitable<void> Host::Connect(const AddrInfo& info, std::chrono::milliseconds timeout) {
  auto impl = impl_;
  co_await impl->Connect(info, timeout);
}

Connectedness Host::PeerConnectedness(const PeerId& peer) const {
  auto cs = impl_->ConnsOf(peer);
  if (cs.empty()) return Connectedness::kNotConnected;
  for (const auto& c : cs)
    if (!c->info.Limited) return Connectedness::kConnected;
  return Connectedness::kLimited;
}

std::vector<PeerId> Host::Peers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PeerId> out;
  for (const auto& [_, c] : impl_->conns)
    if (std::find(out.begin(), out.end(), c->info.RemotePeer) == out.end())
      out.push_back(c->info.RemotePeer);
  return out;
}

std::vector<ConnInfo> Host::ConnsToPeer(const PeerId& peer) const {
  std::vector<ConnInfo> out;
  for (const auto& c : impl_->ConnsOf(peer)) out.push_back(c->Info());
  return out;
}

std::vector<ConnInfo> Host::Conns() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ConnInfo> out;
  for (const auto& [_, c] : impl_->conns) out.push_back(c->Info());
  return out;
}

void Host::ClosePeer(const PeerId& peer) {
  for (const auto& c : impl_->ConnsOf(peer)) c->session->Close();
}

Peerstore& Host::PeerStore() { return impl_->peerstore; }
EventBus& Host::Events() { return impl_->bus; }
ConnManager& Host::ConnMgr() { return *impl_->connmgr; }

void Host::AddTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(impl_->mu);
  impl_->transports.insert(impl_->transports.begin(), std::move(t));
}

awaitable<std::chrono::nanoseconds> Host::Ping(const PeerId& peer) {
  auto impl = impl_;
  co_return co_await ping::Ping(impl, peer);
}

std::vector<MetricSample> Host::Metrics() const { return CollectMetrics(*impl_); }

std::vector<MetricSample> CollectMetrics(Host::Impl& i) {
  size_t open;
  {
    std::lock_guard lock(i.mu);
    open = i.conns.size();
  }
  auto counter = [](std::string name, std::string help, double v,
                    std::vector<std::pair<std::string, std::string>> labels = {}) {
    return MetricSample{std::move(name), std::move(help), "counter", std::move(labels), v};
  };
  return {
      MetricSample{"libp2p_connections_open", "Open connections", "gauge", {}, double(open)},
      counter("libp2p_connections_opened_total", "Connections opened", double(i.conns_opened_in),
              {{"dir", "inbound"}}),
      counter("libp2p_connections_opened_total", "Connections opened", double(i.conns_opened_out),
              {{"dir", "outbound"}}),
      counter("libp2p_connections_closed_total", "Connections closed", double(i.conns_closed)),
      counter("libp2p_streams_opened_total", "Streams opened", double(i.streams_in),
              {{"dir", "inbound"}}),
      counter("libp2p_streams_opened_total", "Streams opened", double(i.streams_out),
              {{"dir", "outbound"}}),
      counter("libp2p_dial_failures_total", "Dials that failed on every address",
              double(i.dial_failures)),
      counter("libp2p_handshake_failures_total", "Inbound handshakes that failed",
              double(i.handshake_failures)),
  };
}

void Host::Log(std::string_view line) const { impl_->Log(line); }

void Host::Close() { impl_->Close(); }

awaitable<StreamPtr> Host::NewStream(const PeerId& peer, std::vector<std::string> protocols) {
  NewStreamOptions opts;
  co_return co_await NewStream(peer, std::move(protocols), opts);
}

}  // namespace p2p
