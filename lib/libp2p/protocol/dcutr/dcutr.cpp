// Hole punching over a relayed connection: the initiating rounds for inbound relayed
// connections and the handler that answers the other side's rounds.
#include "lib/libp2p/protocol/dcutr/dcutr.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <boost/asio/ip/address.hpp>

#include "dcutr.pb.h"
#include "lib/libp2p/core/async.h"

namespace libp2p::dcutr {

namespace asio = boost::asio;
using detail::awaitable;

namespace {

bool IsCircuit(const Multiaddr& a) {
  for (const auto& c : a.Components())
    if (c.code == mf::kP_P2P_CIRCUIT) return true;
  return false;
}

bool IsQuic(const Multiaddr& a) {
  try {
    auto cs = a.Components();
    return !cs.empty() && cs.back().code == mf::kP_QUIC_V1;
  } catch (...) {
    return false;
  }
}

bool IsUnspecified(const Multiaddr& a) {
  std::string t = a.ToString();
  return t.starts_with("/ip4/0.0.0.0/") || t.starts_with("/ip6/::/");
}

}  // namespace

bool IsPublicDirect(const Multiaddr& a) {
  std::vector<mf::Component> cs;
  try {
    cs = a.Components();
  } catch (...) {
    return false;
  }
  if (cs.empty() || IsCircuit(a)) return false;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(cs[0].ValueString(), ec);
  if (ec || (cs[0].code != mf::kP_IP4 && cs[0].code != mf::kP_IP6)) return false;
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 0)
      return false;
    return true;
  }
  auto v6 = ip.to_v6();
  if (v6.is_link_local() || v6.is_v4_mapped() || (v6.to_bytes()[0] & 0xFE) == 0xFC) return false;
  return true;
}

namespace {

awaitable<Message> ReadMessage(Stream& s, Type want) {
  auto frame = co_await ReadDelimited(s, kMaxMessage);
  if (!frame) throw Error(Errc::kMalformed, "dcutr: stream ended early");
  auto m = Decode(*frame);
  if (!m) throw Error(Errc::kMalformed, "dcutr: undecodable message");
  if (m->MsgType != want) throw Error(Errc::kMalformed, "dcutr: unexpected message type");
  co_return std::move(*m);
}

}  // namespace

std::string Encode(const Message& m) {
  pb::HolePunch p;
  p.set_type(m.MsgType == Type::kSync ? pb::HolePunch::SYNC : pb::HolePunch::CONNECT);
  for (const auto& a : m.ObsAddrs) p.add_obsaddrs(a.Bytes());
  return p.SerializeAsString();
}

std::optional<Message> Decode(std::string_view frame) {
  pb::HolePunch p;
  if (!p.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !p.has_type())
    return std::nullopt;
  Message m;
  m.MsgType = p.type() == pb::HolePunch::SYNC ? Type::kSync : Type::kConnect;
  for (const auto& b : p.obsaddrs()) {
    if (m.ObsAddrs.size() >= kMaxAddrs) break;
    try {
      auto a = Multiaddr::FromBytes(b);
      if (!IsCircuit(a) && !IsUnspecified(a)) m.ObsAddrs.push_back(std::move(a));
    } catch (const std::exception&) {
    }
  }
  return m;
}

std::vector<Multiaddr> OwnAddrs(Host& h) {
  std::vector<Multiaddr> out;
  std::set<std::string> seen;
  auto add = [&](const std::vector<Multiaddr>& list) {
    for (const auto& a : list) {
      if (IsCircuit(a) || IsUnspecified(a) || !seen.insert(a.Bytes()).second) continue;
      if (out.size() < kMaxAddrs) out.push_back(a);
    }
  };
  add(h.Addrs());
  add(h.ObservedAddrs());
  // How the relay (maybe our only observer) sees us is the address a punch most needs.
  add(h.ObservedAddrCandidates());
  // Bound addresses too: the address factory may hide ones that a hole punch can still use.
  add(h.ListenAddrs());
  return out;
}

struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  std::weak_ptr<Host> host;
  Options opts;
  EventBus::Subscription conn_sub;
  std::atomic<bool> closed{false};
  mutable std::mutex mu;
  std::set<PeerId> busy;  // peers with rounds under way
  Stats stats;

  void Count(uint64_t Stats::*field) {
    std::lock_guard lock(mu);
    (stats.*field)++;
  }

  // The dial of one round; a failure is only logged, the caller looks at the outcome.
  static awaitable<void> Dial(std::shared_ptr<Host> h, AddrInfo info,
                              std::chrono::milliseconds timeout) {
    try {
      co_await h->ConnectDirect(info, timeout);
    } catch (const std::exception& e) {
      h->Log("dcutr: direct dial to " + ShortID(info.ID) + " failed: " + e.what());
    }
  }

  // One round as the initiator. Returns without a direct connection when the peer has no
  // address to try; throws on a broken exchange.
  awaitable<void> Round(std::shared_ptr<Host> h, ConnInfo relayed) {
    const std::vector<std::string> protos{std::string(kProtocolID)};
    auto s = co_await h->NewStreamOn(relayed.ID, protos);
    s->SetDeadline(Clock::now() + opts.StreamTimeout);
    // Named messages: g++ 12 does not keep temporaries alive across a suspension.
    const std::string connect = Encode(Message{Type::kConnect, OwnAddrs(*h)});
    const std::string sync = Encode(Message{Type::kSync, {}});
    auto start = Clock::now();
    co_await WriteDelimited(*s, connect);
    auto theirs = co_await ReadMessage(*s, Type::kConnect);
    auto rtt = Clock::now() - start;
    co_await WriteDelimited(*s, sync);
    co_await s->CloseWrite();
    co_await detail::Sleep(rtt / 2);
    // QUIC addresses are not dialled from here: the peer dials them as the QUIC client, and
    // our packets to them only open our NAT for its handshake.
    std::vector<Multiaddr> quic, other;
    for (auto& a : theirs.ObsAddrs) (IsQuic(a) ? quic : other).push_back(std::move(a));
    auto self = shared_from_this();
    if (!quic.empty())
      asio::co_spawn(
          h->Context(),
          [self, h, peer = relayed.RemotePeer, quic]() { return self->Prime(h, peer, quic); },
          asio::detached);
    if (!other.empty()) {
      AddrInfo info{relayed.RemotePeer, other};
      co_await Dial(h, info, opts.DialTimeout);
      if (quic.empty()) co_return;
    }
    // The peer dials on SYNC: it may reach ours even when we have nothing to dial.
    auto until = Clock::now() + opts.DialTimeout;
    while (Clock::now() < until && !closed &&
           h->PeerConnectedness(relayed.RemotePeer) != Connectedness::kConnected)
      co_await detail::Sleep(std::chrono::milliseconds(50));
  }

  // Priming packets to the peer's QUIC addresses at random intervals of 10 to 200 ms, until it
  // is connected directly or the dial time is over.
  awaitable<void> Prime(std::shared_ptr<Host> h, PeerId peer, std::vector<Multiaddr> addrs) {
    auto self = shared_from_this();
    std::minstd_rand rng{std::random_device{}()};
    auto until = Clock::now() + opts.DialTimeout;
    uint64_t sent = 0;
    while (Clock::now() < until && !closed &&
           h->PeerConnectedness(peer) != Connectedness::kConnected) {
      for (const auto& a : addrs) sent += h->SendHolePunchPriming(a);
      co_await detail::Sleep(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 200)(rng)));
    }
    if (sent > 0)
      h->Log("dcutr: sent " + std::to_string(sent) + " QUIC priming packets to " + ShortID(peer));
    std::lock_guard lock(mu);
    stats.Primed += sent;
  }

  // The plain dial before any round: once identify over the relayed connection has told the
  // peer's addresses, a peer with public ones may simply be reachable.
  awaitable<bool> DirectFirst(std::shared_ptr<Host> h, const PeerId& peer) {
    auto publicAddrs = [&] {
      std::vector<Multiaddr> out;
      for (const auto& a : h->PeerStore().Addrs(peer))
        if (IsPublicDirect(a)) out.push_back(a);
      return out;
    };
    // Until identify has told the peer's addresses: its protocols may be stored a moment
    // before its addresses are, so a peer whose protocols came gets a short grace for them.
    auto until = Clock::now() + opts.IdentifyWait;
    std::optional<Clock::time_point> grace;
    std::vector<Multiaddr> direct;
    while (Clock::now() < until && !closed && (direct = publicAddrs()).empty()) {
      if (!h->PeerStore().GetProtocols(peer).empty()) {
        if (!grace) grace = Clock::now() + std::chrono::milliseconds(500);
        if (Clock::now() >= *grace) break;
      }
      co_await detail::Sleep(std::chrono::milliseconds(50));
    }
    if (direct.empty() || closed) co_return false;
    const AddrInfo info{peer, direct};  // named: the dial borrows it across suspensions
    try {
      co_await h->ConnectDirect(info, opts.DirectDialTimeout);
    } catch (const std::exception& e) {
      h->Log("dcutr: plain dial to " + ShortID(peer) + " failed: " + e.what());
    }
    co_return h->PeerConnectedness(peer) == Connectedness::kConnected;
  }

  awaitable<void> Rounds(ConnInfo relayed) {
    auto self = shared_from_this();
    const PeerId peer = relayed.RemotePeer;
    bool upgraded = false;
    if (auto h = host.lock(); h && co_await DirectFirst(h, peer)) {
      upgraded = true;
      Count(&Stats::Direct);
    }
    for (int i = 0; i < opts.MaxAttempts && !closed && !upgraded; i++) {
      auto h = host.lock();
      if (!h) break;
      if (h->PeerConnectedness(peer) == Connectedness::kConnected) {
        upgraded = true;
        break;
      }
      Count(&Stats::Attempts);
      try {
        co_await Round(h, relayed);
      } catch (const Error& e) {
        h->Log("dcutr: round with " + ShortID(peer) + " failed: " + e.what());
        if (e.Code() == Errc::kProtocolNotSupported) break;  // the peer does not punch
        if (h->ConnsToPeer(peer).empty()) break;             // the relayed connection is gone
      } catch (const std::exception& e) {
        h->Log("dcutr: round with " + ShortID(peer) + " failed: " + e.what());
        if (h->ConnsToPeer(peer).empty()) break;
      }
      upgraded = h->PeerConnectedness(peer) == Connectedness::kConnected;
    }
    {
      std::lock_guard lock(mu);
      busy.erase(peer);
      (upgraded ? stats.Upgrades : stats.Failures)++;
    }
    if (auto h = host.lock())
      h->Log("dcutr: " + ShortID(peer) +
             (upgraded ? " upgraded to a direct connection" : " stays relayed"));
  }

  void Start(const ConnInfo& relayed) {
    if (closed || !relayed.Limited) return;
    auto h = host.lock();
    if (!h) return;
    {
      std::lock_guard lock(mu);
      if (!busy.insert(relayed.RemotePeer).second) return;
    }
    auto self = shared_from_this();
    asio::co_spawn(
        h->Context(), [self, relayed]() { return self->Rounds(relayed); }, asio::detached);
  }

  // The other side's round: answer CONNECT with ours, then dial when SYNC comes.
  awaitable<void> Handle(StreamPtr s) {
    auto self = shared_from_this();
    auto h = host.lock();
    if (!h || closed) co_return;
    s->SetDeadline(Clock::now() + opts.StreamTimeout);
    auto theirs = co_await ReadMessage(*s, Type::kConnect);
    const std::string connect = Encode(Message{Type::kConnect, OwnAddrs(*h)});
    co_await WriteDelimited(*s, connect);
    co_await ReadMessage(*s, Type::kSync);
    Count(&Stats::Answered);
    if (theirs.ObsAddrs.empty()) co_return;
    AddrInfo info{s->RemotePeer(), theirs.ObsAddrs};
    co_await Dial(h, info, opts.DialTimeout);
  }
};

std::shared_ptr<Service> Service::Start(const std::shared_ptr<Host>& host, Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->opts = opts;
  std::weak_ptr<Impl> w = impl;
  host->SetStreamHandler(std::string(kProtocolID), [w](StreamPtr s) -> awaitable<void> {
    auto impl = w.lock();
    if (impl) co_await impl->Handle(std::move(s));
  });
  host->AllowOnLimitedConn(std::string(kProtocolID));
  impl->conn_sub = host->Events().SubscribeTo<EvtNewConnection>([w](const EvtNewConnection& e) {
    if (e.Conn.Limited && e.Conn.Dir == Direction::kInbound)
      if (auto impl = w.lock()) impl->Start(e.Conn);
  });
  return std::shared_ptr<Service>(new Service(impl));
}

Service::~Service() { Close(); }

Service::Stats Service::GetStats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

void Service::Upgrade(const ConnInfo& relayed) { impl_->Start(relayed); }

void Service::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->conn_sub = {};
  if (auto h = impl_->host.lock()) h->RemoveStreamHandler(std::string(kProtocolID));
}

}  // namespace libp2p::dcutr
