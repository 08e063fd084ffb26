#include "lib/libp2p/host/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <mutex>
#include <set>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/host/obsaddr.h"
#include "lib/libp2p/mss/mss.h"
#include "lib/libp2p/mux/yamux/session.h"
#include "lib/libp2p/protocol/identify/identify.h"
#include "lib/libp2p/protocol/perf/perf.h"
#include "lib/libp2p/protocol/ping/ping.h"

namespace libp2p {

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
  // Judged on the bytes: both codes are one-byte varints, followed by the address itself.
  const std::string& b = a.Bytes();
  auto zeros = [&](size_t n) {
    return b.size() >= 1 + n && std::all_of(b.begin() + 1, b.begin() + 1 + static_cast<long>(n),
                                            [](char c) { return c == 0; });
  };
  bool v4 = !b.empty() && static_cast<unsigned char>(b[0]) == mf::kP_IP4 && zeros(4);
  bool v6 = !b.empty() && static_cast<unsigned char>(b[0]) == mf::kP_IP6 && zeros(16);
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

}  // namespace

// ------------------------------------------------------------------ Impl

// The host's state. It implements the interface protocols see, so that the built-in ones
// register and open streams the way any other protocol does.
struct Host::Impl : ProtocolHost, std::enable_shared_from_this<Host::Impl> {
  Impl(asio::io_context& ioc, HostOptions opts);

  asio::io_context& ioc;
  HostOptions opts;
  PrivateKey key;
  PeerId id;
  std::shared_ptr<Peerstore> peerstore = std::make_shared<Peerstore>();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Service> identify_service;
  std::vector<EventBus::Subscription> subs;

  mutable std::mutex mu;
  std::map<std::string, StreamHandler> handlers;
  std::set<std::string> limited_ok;  // protocols served on limited connections; guarded by mu
  std::vector<std::function<std::vector<Multiaddr>()>> addr_sources;  // guarded by mu
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> streams_in{0}, streams_out{0};

  std::atomic<Reachability> reachability{Reachability::kUnknown};
  ObservedAddrManager observed;

  // ProtocolHost
  const PeerId& ID() const override { return id; }
  const PrivateKey& Identity() const override { return key; }
  std::vector<Multiaddr> Addrs() const override;
  std::vector<std::string> Protocols() const override;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler) override;
  void RemoveStreamHandler(const std::string& protocol) override;
  void AllowOnLimitedConn(const std::string& protocol) override {
    std::lock_guard lock(mu);
    limited_ok.insert(protocol);
  }
  bool ServedOn(const SwarmConn& c, const std::string& proto) const {
    if (!c.info.Limited) return true;
    std::lock_guard lock(mu);
    return limited_ok.count(proto) > 0;
  }
  awaitable<StreamPtr> NewStream(const PeerId& peer, std::vector<std::string> protocols,
                                 NewStreamOptions opts) override;
  awaitable<StreamPtr> NewStreamOn(const std::string& conn_id,
                                   std::vector<std::string> protocols) override;
  std::vector<ConnInfo> Conns() const override;
  Peerstore& PeerStore() override { return *peerstore; }
  EventBus& Events() override { return *bus; }
  asio::io_context& Context() override { return ioc; }
  void Log(std::string_view line) const override;

  // Identify's observed address from the peer of conn; feeds the manager and announces a change
  // of the advertised addresses.
  void OnObservedAddr(const ConnInfo& conn, const Multiaddr& addr);
  std::vector<Multiaddr> ExpandedListenAddrs() const;
  std::optional<StreamHandler> HandlerFor(const std::string& proto) const;

  // Opens a stream on this connection and negotiates one of protocols (on any executor).
  awaitable<StreamPtr> OpenStreamOn(SwarmConnPtr c, std::vector<std::string> protocols);
  void OnInboundStream(SwarmConnPtr c, std::shared_ptr<Stream> s);
  awaitable<void> ServeStream(SwarmConnPtr c, std::shared_ptr<Stream> s);
  void Close();
};

Host::Impl::Impl(asio::io_context& ioc_, HostOptions o)
    : ioc(ioc_),
      opts(std::move(o)),
      key(opts.Identity ? *opts.Identity : PrivateKey::GenerateEd25519()),
      id(key.ID()),
      observed(ObservedAddrOptions{opts.ObservedAddrActivation}) {
  SwarmOptions so;
  so.Limits = opts.Limits;
  so.Ranker = opts.Ranker;
  so.ConnManager = opts.ConnManager;
  so.EnableTCP = opts.EnableTCP;
  so.EnableWebSocket = opts.EnableWebSocket;
  so.EnableQUIC = opts.EnableQUIC;
  so.ConnectionLoops = opts.ConnectionLoops;
  so.Log = opts.Log;
  swarm = Swarm::New(ioc, key, std::move(so), peerstore, bus);
}

void Host::Impl::Log(std::string_view line) const {
  if (opts.Log) opts.Log("[p2p] " + std::string(line));
}

std::vector<Multiaddr> Host::Impl::ExpandedListenAddrs() const {
  std::vector<Multiaddr> expanded;
  for (const auto& a : swarm->ListenAddrs())
    for (auto& e : ExpandUnspecified(a))
      if (std::find(expanded.begin(), expanded.end(), e) == expanded.end()) expanded.push_back(e);
  return expanded;
}

std::vector<Multiaddr> Host::Impl::Addrs() const {
  auto addrs = ExpandedListenAddrs();
  for (auto& o : observed.Addrs())
    if (std::find(addrs.begin(), addrs.end(), o) == addrs.end()) addrs.push_back(std::move(o));
  std::vector<std::function<std::vector<Multiaddr>()>> sources;
  {
    std::lock_guard lock(mu);
    sources = addr_sources;
  }
  for (const auto& src : sources)
    for (auto& a : src())
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
  if (opts.AddrFactory) return opts.AddrFactory(std::move(addrs));
  return addrs;
}

void Host::Impl::OnObservedAddr(const ConnInfo& conn, const Multiaddr& addr) {
  if (addr.Empty() || opts.ObservedAddrActivation <= 0) return;
  // Only a connection that reached a listen address tells how others can reach us; the port of
  // an outgoing connection is a passing one.
  auto listen = ExpandedListenAddrs();
  for (auto& a : swarm->ListenAddrs()) listen.push_back(std::move(a));
  if (std::find(listen.begin(), listen.end(), conn.LocalAddr) == listen.end()) return;
  if (!observed.Record(conn.LocalAddr, conn.RemoteAddr, addr)) return;
  Log("observed addresses now " + std::to_string(observed.Addrs().size()));
  bus->Emit(EvtLocalAddressesUpdated{true, Addrs(), {}});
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

void Host::Impl::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  bool added;
  {
    std::lock_guard lock(mu);
    added = !handlers.contains(protocol);
    handlers[protocol] = std::move(handler);
  }
  if (added) bus->Emit(EvtLocalProtocolsUpdated{{protocol}, {}});
}

void Host::Impl::RemoveStreamHandler(const std::string& protocol) {
  bool removed;
  {
    std::lock_guard lock(mu);
    removed = handlers.erase(protocol) > 0;
  }
  if (removed) bus->Emit(EvtLocalProtocolsUpdated{{}, {protocol}});
}

std::vector<ConnInfo> Host::Impl::Conns() const {
  std::vector<ConnInfo> out;
  for (const auto& c : swarm->Conns()) out.push_back(c->Info());
  return out;
}

void Host::Impl::OnInboundStream(SwarmConnPtr c, std::shared_ptr<Stream> s) {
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

awaitable<void> Host::Impl::ServeStream(SwarmConnPtr c, std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  std::optional<StreamHandler> handler;
  std::string proto;
  try {
    const std::function<bool(const std::string&)> supported = [&](const std::string& p) {
      return HandlerFor(p).has_value() && ServedOn(*c, p);
    };
    const std::function<std::vector<std::string>()> list = [&]() {
      auto all = Protocols();
      std::erase_if(all, [&](const std::string& p) { return !ServedOn(*c, p); });
      return all;
    };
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
  } catch (const std::exception& e) {
    Log("handler for " + proto + " from " + ShortID(c->info.RemotePeer) + ": " + e.what());
    s->Reset();
    co_return;
  }
  // The handler is done with the stream: close our side whoever else still holds it (the
  // session's table always does), so that the peer sees the end and the stream leaves the
  // table once both sides are closed. Closing a stream that is closed already is a no-op.
  try {
    co_await s->Close();
  } catch (const std::exception&) {
  }
}

awaitable<StreamPtr> Host::Impl::OpenStreamOn(SwarmConnPtr c, std::vector<std::string> protocols) {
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
  auto op = detail::RunOn(session->GetExecutor(), std::move(open));
  auto s = co_await std::move(op);
  streams_out++;
  peerstore->AddProtocols(c->info.RemotePeer, {s->Protocol()});
  co_return s;
}

awaitable<StreamPtr> Host::Impl::NewStream(const PeerId& peer, std::vector<std::string> protocols,
                                           NewStreamOptions opts) {
  auto self = shared_from_this();
  if (closed) throw Error(Errc::kClosed, "host closed");
  auto c = swarm->BestConn(peer);
  if (!c) {
    if (opts.NoDial) throw Error(Errc::kDialFailed, "no connection to " + peer.ToString());
    AddrInfo info{peer, {}};
    co_await swarm->Connect(info, opts.Timeout);
    c = swarm->BestConn(peer);
    if (!c) throw Error(Errc::kDialFailed, "connection to " + peer.ToString() + " closed");
  }
  if (c->info.Limited && !opts.AllowLimited)
    throw Error(Errc::kLimitedConn, "only a limited connection to " + peer.ToString());
  co_return co_await OpenStreamOn(c, std::move(protocols));
}

awaitable<StreamPtr> Host::Impl::NewStreamOn(const std::string& conn_id,
                                             std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto c = swarm->ConnByID(conn_id);
  if (!c || c->session->IsClosed()) throw Error(Errc::kClosed, "connection " + conn_id + " closed");
  co_return co_await OpenStreamOn(c, std::move(protocols));
}

void Host::Impl::Close() {
  if (closed.exchange(true)) return;
  swarm->Close();
  if (identify_service) identify::Close(*identify_service);
  subs.clear();
}

// ------------------------------------------------------------------ Host

std::vector<MetricSample> CollectMetrics(Host::Impl& i);

Host::Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() { impl_->Close(); }

std::shared_ptr<Host> Host::New(asio::io_context& ioc, HostOptions opts) {
  auto impl = std::make_shared<Impl>(ioc, std::move(opts));
  std::weak_ptr<Impl> w = impl;
  impl->swarm->SetInboundStreamHandler([w](SwarmConnPtr c, StreamPtr s) {
    auto self = w.lock();
    if (!self) return s->Reset();
    self->OnInboundStream(std::move(c), std::move(s));
  });
  // Identify reports how peers see us; confirmed observations join the advertised addresses.
  impl->subs.push_back(impl->bus->SubscribeTo<EvtPeerIdentificationCompleted>(
      [w](const EvtPeerIdentificationCompleted& ev) {
        if (auto self = w.lock()) self->OnObservedAddr(ev.Conn, ev.ObservedAddr);
      }));
  if (impl->opts.EnableIdentify)
    impl->identify_service = identify::Install(
        impl, identify::Options{impl->opts.AgentVersion, impl->opts.ProtocolVersion,
                                impl->opts.EnableSignedPeerRecord});
  if (impl->opts.EnablePing) ping::Install(*impl);
  // Small and needed to tell a relayed peer apart and keep the circuit alive.
  impl->AllowOnLimitedConn(std::string(identify::kID));
  impl->AllowOnLimitedConn(std::string(identify::kPushID));
  impl->AllowOnLimitedConn(std::string(ping::kID));
  if (impl->opts.EnablePerf) perf::Install(*impl);
  for (const auto& a : impl->opts.ListenAddrs) {
    try {
      impl->swarm->Listen(a);
    } catch (...) {
      impl->Close();
      throw;
    }
  }
  if (impl->opts.ForceReachability) {
    impl->reachability = *impl->opts.ForceReachability;
    impl->Log(std::string("reachability forced to ") + ToString(*impl->opts.ForceReachability));
    impl->bus->EmitSticky(EvtLocalReachabilityChanged{*impl->opts.ForceReachability});
  }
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
std::vector<Multiaddr> Host::Addrs() const { return impl_->Addrs(); }
std::vector<Multiaddr> Host::ListenAddrs() const { return impl_->swarm->ListenAddrs(); }

std::vector<Multiaddr> Host::ObservedAddrs() const { return impl_->observed.Addrs(); }
std::vector<Multiaddr> Host::ObservedAddrCandidates() const { return impl_->observed.Candidates(); }

Reachability Host::CurrentReachability() const { return impl_->reachability; }

bool Host::SetReachability(Reachability r) {
  if (impl_->opts.ForceReachability) return false;
  if (impl_->reachability.exchange(r) == r) return false;
  impl_->Log(std::string("reachability now ") + ToString(r));
  impl_->bus->EmitSticky(EvtLocalReachabilityChanged{r});
  return true;
}

void Host::Listen(const Multiaddr& addr) {
  impl_->swarm->Listen(addr);
  impl_->bus->Emit(EvtLocalAddressesUpdated{true, Addrs(), {}});
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  impl_->SetStreamHandler(protocol, std::move(handler));
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  impl_->RemoveStreamHandler(protocol);
}

std::vector<std::string> Host::Protocols() const { return impl_->Protocols(); }

awaitable<StreamPtr> Host::NewStream(const PeerId& peer, std::vector<std::string> protocols,
                                     NewStreamOptions opts) {
  auto impl = impl_;
  co_return co_await impl->NewStream(peer, std::move(protocols), std::move(opts));
}

awaitable<StreamPtr> Host::NewStreamOn(const std::string& conn_id,
                                       std::vector<std::string> protocols) {
  auto impl = impl_;
  co_return co_await impl->NewStreamOn(conn_id, std::move(protocols));
}

awaitable<void> Host::Connect(const AddrInfo& info, std::chrono::milliseconds timeout) {
  auto swarm = impl_->swarm;
  co_await swarm->Connect(info, timeout);
}

awaitable<std::string> Host::DialExact(const PeerId& peer, const Multiaddr& addr,
                                       std::chrono::milliseconds timeout) {
  auto swarm = impl_->swarm;
  co_return co_await swarm->DialExact(peer, addr, timeout);
}

void Host::CloseConn(const std::string& conn_id) { impl_->swarm->CloseConn(conn_id); }

bool Host::SendHolePunchPriming(const Multiaddr& addr) {
  return impl_->swarm->SendHolePunchPriming(addr);
}

awaitable<void> Host::ConnectDirect(const AddrInfo& info, std::chrono::milliseconds timeout) {
  auto swarm = impl_->swarm;
  co_await swarm->ConnectDirect(info, timeout);
}

Connectedness Host::PeerConnectedness(const PeerId& peer) const {
  auto cs = impl_->swarm->ConnsOf(peer);
  if (cs.empty()) return Connectedness::kNotConnected;
  for (const auto& c : cs)
    if (!c->info.Limited) return Connectedness::kConnected;
  return Connectedness::kLimited;
}

std::vector<PeerId> Host::Peers() const { return impl_->swarm->Peers(); }

std::vector<ConnInfo> Host::ConnsToPeer(const PeerId& peer) const {
  std::vector<ConnInfo> out;
  for (const auto& c : impl_->swarm->ConnsOf(peer)) out.push_back(c->Info());
  return out;
}

std::vector<ConnInfo> Host::Conns() const { return impl_->Conns(); }

void Host::ClosePeer(const PeerId& peer) { impl_->swarm->ClosePeer(peer); }

Peerstore& Host::PeerStore() { return *impl_->peerstore; }
EventBus& Host::Events() { return *impl_->bus; }
ConnManager& Host::ConnMgr() { return impl_->swarm->ConnMgr(); }
asio::io_context& Host::Context() { return impl_->ioc; }

void Host::AddTransport(std::shared_ptr<Transport> t) { impl_->swarm->AddTransport(std::move(t)); }
void Host::AddListener(std::shared_ptr<Listener> l) { impl_->swarm->AcceptFrom(std::move(l)); }
void Host::AddAddrSource(std::function<std::vector<Multiaddr>()> source) {
  std::lock_guard lock(impl_->mu);
  impl_->addr_sources.push_back(std::move(source));
}
void Host::AllowOnLimitedConn(const std::string& protocol) { impl_->AllowOnLimitedConn(protocol); }

awaitable<std::chrono::nanoseconds> Host::Ping(const PeerId& peer) {
  std::shared_ptr<ProtocolHost> impl = impl_;
  co_return co_await ping::Ping(impl, peer);
}

std::vector<MetricSample> Host::Metrics() const { return CollectMetrics(*impl_); }

std::vector<MetricSample> CollectMetrics(Host::Impl& i) {
  auto st = i.swarm->GetStats();
  auto counter = [](std::string name, std::string help, double v,
                    std::vector<std::pair<std::string, std::string>> labels = {}) {
    return MetricSample{std::move(name), std::move(help), "counter", std::move(labels), v};
  };
  return {
      MetricSample{"libp2p_connections_open", "Open connections", "gauge", {}, double(st.Open)},
      counter("libp2p_connections_opened_total", "Connections opened", double(st.OpenedIn),
              {{"dir", "inbound"}}),
      counter("libp2p_connections_opened_total", "Connections opened", double(st.OpenedOut),
              {{"dir", "outbound"}}),
      counter("libp2p_connections_closed_total", "Connections closed", double(st.Closed)),
      counter("libp2p_streams_opened_total", "Streams opened", double(i.streams_in),
              {{"dir", "inbound"}}),
      counter("libp2p_streams_opened_total", "Streams opened", double(i.streams_out),
              {{"dir", "outbound"}}),
      counter("libp2p_dial_failures_total", "Dials that failed on every address",
              double(st.DialFailures)),
      counter("libp2p_handshake_failures_total", "Inbound handshakes that failed",
              double(st.HandshakeFailures)),
  };
}

void Host::Log(std::string_view line) const { impl_->Log(line); }

void Host::Close() { impl_->Close(); }

awaitable<StreamPtr> Host::NewStream(const PeerId& peer, std::vector<std::string> protocols) {
  NewStreamOptions opts;
  co_return co_await NewStream(peer, std::move(protocols), opts);
}

}  // namespace libp2p
