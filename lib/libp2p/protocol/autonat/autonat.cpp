// Reachability checks: the dial-request server with its dial-back identity and the bounds on
// what a requester may make it do, and the client with its dial-back handler.
#include "lib/libp2p/protocol/autonat/autonat.h"

#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "autonat.pb.h"
#include "lib/libp2p/core/async.h"

namespace libp2p::autonat {

namespace asio = boost::asio;
using detail::awaitable;

namespace {

bool InRange4(const std::string& ip, uint32_t net, int bits) {
  uint32_t v =
      (uint8_t(ip[0]) << 24) | (uint8_t(ip[1]) << 16) | (uint8_t(ip[2]) << 8) | uint8_t(ip[3]);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (v & mask) == (net & mask);
}

bool PublicIP4(const std::string& ip) {
  struct Net {
    uint32_t net;
    int bits;
  };
  static const Net kNotPublic[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
  };
  for (const auto& n : kNotPublic)
    if (InRange4(ip, n.net, n.bits)) return false;
  return true;
}

bool PublicIP6(const std::string& ip) {
  const auto b = [&](int i) { return uint8_t(ip[i]); };
  bool zero10 = true;
  for (int i = 0; i < 10; i++) zero10 = zero10 && b(i) == 0;
  if (zero10 && b(10) == 0xff && b(11) == 0xff) return PublicIP4(ip.substr(12));  // v4-mapped
  if (zero10 && b(10) == 0 && b(11) == 0) return false;     // unspecified, loopback, v4-compatible
  if ((b(0) & 0xfe) == 0xfc) return false;                  // unique local
  if (b(0) == 0xfe && (b(1) & 0xc0) == 0x80) return false;  // link-local
  if (b(0) == 0xff) return false;                           // multicast
  if (b(0) == 0x20 && b(1) == 0x01 && b(2) == 0x0d && b(3) == 0xb8) return false;  // docs
  return (b(0) & 0xe0) == 0x20;  // global unicast 2000::/3
}

// The shapes the dial-back identity dials: an IP with TCP (maybe WebSocket) or, when allowed,
// QUIC; nothing relayed, no names (which could point anywhere).
bool Dialable(const Multiaddr& a, bool quic) {
  auto cs = a.Components();
  if (cs.size() < 2 || (cs[0].code != mf::kP_IP4 && cs[0].code != mf::kP_IP6)) return false;
  if (cs[1].code == mf::kP_TCP) {
    for (size_t i = 2; i < cs.size(); i++)
      if (cs[i].code != mf::kP_WS && cs[i].code != mf::kP_P2P) return false;
    return true;
  }
  return quic && cs.size() >= 3 && cs[1].code == mf::kP_UDP && cs[2].code == mf::kP_QUIC_V1;
}

awaitable<pb::Message> ReadMsg(Stream& s) {
  auto frame = co_await ReadDelimited(s, kMaxMessage);
  if (!frame) throw Error(Errc::kMalformed, "autonat: stream ended early");
  pb::Message m;
  if (!m.ParseFromString(*frame)) throw Error(Errc::kMalformed, "autonat: undecodable message");
  co_return m;
}

awaitable<void> WriteMsg(Stream& s, const google::protobuf::MessageLite& m) {
  const std::string bytes = m.SerializeAsString();
  co_await WriteDelimited(s, bytes);
}

pb::Message Response(pb::DialResponse::ResponseStatus st, uint32_t idx = 0,
                     pb::DialStatus ds = pb::UNUSED) {
  pb::Message m;
  auto* r = m.mutable_dialresponse();
  r->set_status(st);
  r->set_addridx(idx);
  r->set_dialstatus(ds);
  return m;
}

// Closes the dial-back identity's connections to the client however the dial-back ends.
struct ConnCloser {
  std::shared_ptr<Host> h;
  std::string id;
  ~ConnCloser() {
    if (!id.empty()) h->CloseConn(id);
  }
};

}  // namespace

std::string IPOf(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.empty() || (cs[0].code != mf::kP_IP4 && cs[0].code != mf::kP_IP6)) return "";
  return std::to_string(cs[0].code) + ":" + cs[0].value;
}

bool IsPublicAddr(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.empty()) return false;
  if (cs[0].code == mf::kP_IP4 && cs[0].value.size() == 4) return PublicIP4(cs[0].value);
  if (cs[0].code == mf::kP_IP6 && cs[0].value.size() == 16) return PublicIP6(cs[0].value);
  return false;
}

// ------------------------------------------------------------------ server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct SlotGuard {
    Impl* i;
    ~SlotGuard() { i->Release(); }
  };
  std::weak_ptr<Host> host;
  std::shared_ptr<Host> dialer;  // the dial-back identity
  ServerOptions opts;
  std::atomic<bool> closed{false};
  mutable std::mutex mu;
  size_t active = 0;
  std::deque<Clock::time_point> recent;                     // all requests of the last minute
  std::map<PeerId, std::deque<Clock::time_point>> by_peer;  // and each peer's
  Stats stats;

  // Takes a slot for one request of peer; false when a bound refuses it.
  bool Admit(const PeerId& peer) {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    auto prune = [&](std::deque<Clock::time_point>& q) {
      while (!q.empty() && now - q.front() >= std::chrono::minutes(1)) q.pop_front();
    };
    prune(recent);
    for (auto it = by_peer.begin(); it != by_peer.end();) {
      prune(it->second);
      it = it->second.empty() ? by_peer.erase(it) : std::next(it);
    }
    auto& mine = by_peer[peer];
    if (active >= opts.MaxConcurrent || recent.size() >= opts.GlobalPerMinute ||
        mine.size() >= opts.PerPeerPerMinute) {
      stats.Rejected++;
      if (mine.empty()) by_peer.erase(peer);
      return false;
    }
    active++;
    recent.push_back(now);
    mine.push_back(now);
    return true;
  }
  void Release() {
    std::lock_guard lock(mu);
    active--;
  }
  void Count(uint64_t Stats::*f) {
    std::lock_guard lock(mu);
    (stats.*f)++;
  }

  // Makes the client pay for a dial to an address that is not the one it came from.
  awaitable<void> TakeDialData(Stream& s, uint32_t idx) {
    uint64_t want = kMinDialData + randombytes_uniform(kMaxDialData - kMinDialData + 1);
    pb::Message req;
    req.mutable_dialdatarequest()->set_addridx(idx);
    req.mutable_dialdatarequest()->set_numbytes(want);
    co_await WriteMsg(s, req);
    uint64_t got = 0;
    while (got < want) {
      auto m = co_await ReadMsg(s);
      if (!m.has_dialdataresponse()) throw Error(Errc::kMalformed, "autonat: expected dial data");
      const auto& d = m.dialdataresponse().data();
      if (d.empty()) throw Error(Errc::kMalformed, "autonat: empty dial data");
      got += d.size();
    }
  }

  // Dials the client at addr from the second identity and repeats the nonce there. The dial is
  // to that address on a connection of its own: one already open to the client (another
  // check's) would prove nothing about addr, and closing it would break that check.
  awaitable<pb::DialStatus> DialBack(PeerId peer, Multiaddr addr, uint64_t nonce) {
    ConnCloser closer{dialer, {}};
    try {
      closer.id = co_await dialer->DialExact(peer, addr, opts.DialTimeout);
    } catch (const std::exception&) {
    }
    if (closer.id.empty()) co_return pb::E_DIAL_ERROR;
    try {
      const std::vector<std::string> protos{std::string(kDialBackID)};
      auto s = co_await dialer->NewStreamOn(closer.id, protos);
      s->SetDeadline(Clock::now() + opts.DialTimeout);
      pb::DialBack db;
      db.set_nonce(nonce);
      co_await WriteMsg(*s, db);
      auto frame = co_await ReadDelimited(*s, kMaxMessage);
      pb::DialBackResponse r;
      if (!frame || !r.ParseFromString(*frame) || r.status() != pb::DialBackResponse::OK)
        co_return pb::E_DIAL_BACK_ERROR;
      co_await s->CloseWrite();
    } catch (const std::exception&) {
      co_return pb::E_DIAL_BACK_ERROR;
    }
    co_return pb::OK;
  }

  awaitable<void> Serve(std::shared_ptr<Host> h, StreamPtr s) {
    s->SetDeadline(Clock::now() + opts.StreamTimeout);
    auto m = co_await ReadMsg(*s);
    if (!m.has_dialrequest()) throw Error(Errc::kMalformed, "autonat: expected a dial request");
    Count(&Stats::Requests);
    const auto& req = m.dialrequest();
    const PeerId peer = s->RemotePeer();
    if (!Admit(peer)) {
      co_await WriteMsg(*s, Response(pb::DialResponse::E_REQUEST_REJECTED));
      co_return;
    }
    SlotGuard slot{this};
    const ConnInfo conn = s->Conn();
    std::optional<uint32_t> pick;
    Multiaddr addr;
    for (int i = 0; i < req.addrs_size() && i < static_cast<int>(kMaxAddrs) && !pick; i++) {
      try {
        addr = Multiaddr::FromBytes(req.addrs(i));
      } catch (const std::exception&) {
        continue;
      }
      if (!Dialable(addr, opts.DialQUIC)) continue;
      if (!opts.AllowPrivateAddrs && !IsPublicAddr(addr)) continue;
      pick = static_cast<uint32_t>(i);
    }
    if (!pick || conn.Limited) {
      Count(&Stats::Refused);
      co_await WriteMsg(*s, Response(pb::DialResponse::E_DIAL_REFUSED));
      co_return;
    }
    if (IPOf(addr) != IPOf(conn.RemoteAddr)) {
      Count(&Stats::DialData);
      co_await TakeDialData(*s, *pick);
    }
    auto status = co_await DialBack(peer, addr, req.nonce());
    if (status == pb::OK) Count(&Stats::DialBacks);
    co_await WriteMsg(*s, Response(pb::DialResponse::OK, *pick, status));
    co_await s->CloseWrite();
  }
};

std::shared_ptr<Server> Server::Start(const std::shared_ptr<Host>& host, ServerOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->opts = opts;
  HostOptions d;  // a fresh identity that listens nowhere and offers nothing
  d.EnableIdentify = false;
  d.EnablePing = false;
  d.EnableSignedPeerRecord = false;
  d.ObservedAddrActivation = 0;
  d.EnableQUIC = opts.DialQUIC;
  impl->dialer = Host::New(host->Context(), d);
  std::weak_ptr<Impl> w = impl;
  host->SetStreamHandler(std::string(kDialRequestID), [w](StreamPtr s) -> awaitable<void> {
    auto impl = w.lock();
    auto h = impl ? impl->host.lock() : nullptr;
    if (!h || impl->closed) co_return;
    co_await impl->Serve(h, std::move(s));
  });
  return std::shared_ptr<Server>(new Server(impl));
}

Server::~Server() { Close(); }

Server::Stats Server::GetStats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

void Server::Close() {
  if (impl_->closed.exchange(true)) return;
  if (auto h = impl_->host.lock()) h->RemoveStreamHandler(std::string(kDialRequestID));
  impl_->dialer->Close();
}

// ------------------------------------------------------------------ client

struct Client::Impl {
  // Drops a check's nonce however the check ends.
  struct Forget {
    Impl* i;
    uint64_t n;
    ~Forget() {
      std::lock_guard lock(i->mu);
      i->pending.erase(n);
    }
  };
  std::weak_ptr<Host> host;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::map<uint64_t, bool> pending;  // nonce -> dial-back seen

  awaitable<void> HandleDialBack(StreamPtr s) {
    s->SetDeadline(Clock::now() + std::chrono::seconds(30));
    auto frame = co_await ReadDelimited(*s, kMaxMessage);
    pb::DialBack db;
    if (!frame || !db.ParseFromString(*frame))
      throw Error(Errc::kMalformed, "autonat: bad dial-back");
    {
      std::lock_guard lock(mu);
      auto it = pending.find(db.nonce());
      if (it == pending.end()) co_return;  // not ours: no answer
      it->second = true;
    }
    pb::DialBackResponse r;
    r.set_status(pb::DialBackResponse::OK);
    co_await WriteMsg(*s, r);
    co_await s->CloseWrite();
  }

  bool Seen(uint64_t nonce) {
    std::lock_guard lock(mu);
    return pending[nonce];
  }
};

std::shared_ptr<Client> Client::Start(const std::shared_ptr<Host>& host) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  std::weak_ptr<Impl> w = impl;
  host->SetStreamHandler(std::string(kDialBackID), [w](StreamPtr s) -> awaitable<void> {
    if (auto impl = w.lock()) co_await impl->HandleDialBack(std::move(s));
  });
  return std::shared_ptr<Client>(new Client(impl));
}

Client::~Client() { Close(); }

void Client::Close() {
  if (impl_->closed.exchange(true)) return;
  if (auto h = impl_->host.lock()) h->RemoveStreamHandler(std::string(kDialBackID));
}

awaitable<Result> Client::Check(PeerId server, std::vector<Multiaddr> addrs) {
  auto impl = impl_;
  auto h = impl->host.lock();
  if (!h || impl->closed) throw Error(Errc::kClosed, "autonat client closed");
  if (addrs.empty()) throw Error(Errc::kNoAddresses, "no addresses to check");
  uint64_t nonce;
  randombytes_buf(&nonce, sizeof nonce);
  {
    std::lock_guard lock(impl->mu);
    impl->pending[nonce] = false;
  }
  Impl::Forget forget{impl.get(), nonce};
  const std::vector<std::string> protos{std::string(kDialRequestID)};
  auto s = co_await h->NewStream(server, protos);
  s->SetDeadline(Clock::now() + std::chrono::minutes(1));
  pb::Message req;
  for (const auto& a : addrs) req.mutable_dialrequest()->add_addrs(a.Bytes());
  req.mutable_dialrequest()->set_nonce(nonce);
  co_await WriteMsg(*s, req);
  auto m = co_await ReadMsg(*s);
  if (m.has_dialdatarequest()) {
    const auto& dr = m.dialdatarequest();
    if (dr.numbytes() > kClientDialDataCap)
      throw Error(Errc::kMalformed, "autonat: server asked for too much dial data");
    if (dr.addridx() >= addrs.size())
      throw Error(Errc::kMalformed, "autonat: dial data for an address we did not name");
    pb::Message chunk;
    chunk.mutable_dialdataresponse()->set_data(std::string(kDialDataChunk, '\0'));
    for (uint64_t sent = 0; sent < dr.numbytes(); sent += kDialDataChunk)
      co_await WriteMsg(*s, chunk);
    m = co_await ReadMsg(*s);
  }
  if (!m.has_dialresponse()) throw Error(Errc::kMalformed, "autonat: expected a dial response");
  const auto& r = m.dialresponse();
  if (r.status() != pb::DialResponse::OK)
    throw Error(Errc::kOther,
                "autonat: server answered " + pb::DialResponse::ResponseStatus_Name(r.status()));
  if (r.addridx() >= addrs.size())
    throw Error(Errc::kMalformed, "autonat: server dialled an address we did not name");
  Result out{addrs[r.addridx()], Reachability::kUnknown};
  switch (r.dialstatus()) {
    case pb::OK:
      if (!impl->Seen(nonce)) throw Error(Errc::kMalformed, "autonat: success without a dial-back");
      out.Reach = Reachability::kPublic;
      break;
    case pb::E_DIAL_ERROR:
      out.Reach = Reachability::kPrivate;
      break;
    case pb::E_DIAL_BACK_ERROR:
      break;
    default:
      throw Error(Errc::kMalformed, "autonat: no dial status");
  }
  co_return out;
}

}  // namespace libp2p::autonat

// ------------------------------------------------------------------ our own reachability

namespace libp2p::autonat {

struct AutoNAT::Impl : std::enable_shared_from_this<AutoNAT::Impl> {
  std::weak_ptr<Host> host;
  std::shared_ptr<Client> client;
  AutoNATOptions opts;
  std::atomic<bool> closed{false};
  struct Verdict {
    Reachability reach = Reachability::kUnknown;
    Clock::time_point at{};
  };
  mutable std::mutex mu;
  std::map<std::string, Verdict> verdicts;  // by address bytes
  std::set<std::string> advertised;         // our advertised addresses at the last pass
  static constexpr size_t kObservedCandidates = 4;
  // The loop's strand and its timer, so that Close ends the loop at once rather than leaving it
  // asleep for a whole interval.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::optional<asio::steady_timer> timer;
  EventBus::Subscription ident_sub;
  EventBus::Subscription addrs_sub;
  bool wake_pending = false;  // on the strand: a wake that came while no wait was armed
  bool booted = false;        // on the strand: the boot delay is over

  // Runs the next pass now (a new server to ask, or new addresses of ours to check, has come).
  // New addresses do not cut the boot delay short: there is nobody to ask yet.
  void Wake(bool for_addrs = false) {
    if (closed) return;
    asio::post(*strand, [self = shared_from_this(), for_addrs] {
      if (for_addrs && !self->booted) return;
      self->wake_pending = true;
      self->timer->cancel();
    });
  }

  // Our addresses worth checking: the advertised ones; when none is, the few best that peers
  // saw us at without enough of them agreeing to advertise it. Behind a NAT those are often all
  // there is, and finding them unreachable is how we learn that we are private.
  std::vector<Multiaddr> Candidates(Host& h) const {
    std::vector<Multiaddr> out;
    std::set<std::string> seen;
    auto take = [&](const std::vector<Multiaddr>& addrs, size_t most) {
      size_t taken = 0;
      for (const auto& a : addrs) {
        if (taken >= most) break;
        if (!Dialable(a, true) || (!opts.AllowPrivateAddrs && !IsPublicAddr(a))) continue;
        if (seen.insert(a.Bytes()).second) out.push_back(a), taken++;
      }
    };
    take(h.Addrs(), SIZE_MAX);
    if (out.empty()) take(h.ObservedAddrCandidates(), kObservedCandidates);
    return out;
  }

  // An address found unreachable that has only now come to be advertised (a port mapping made
  // for it, say) is checked again at once rather than when its verdict runs out. On the strand.
  void ForgetNewlyAdvertised(Host& h) {
    std::set<std::string> now;
    for (const auto& a : h.Addrs()) now.insert(a.Bytes());
    std::lock_guard lock(mu);
    for (const auto& b : now) {
      if (advertised.contains(b)) continue;
      auto it = verdicts.find(b);
      if (it != verdicts.end() && it->second.reach == Reachability::kPrivate) verdicts.erase(it);
    }
    advertised = std::move(now);
  }

  std::vector<PeerId> Servers(Host& h) const {
    std::vector<PeerId> out;
    const std::vector<std::string> want{std::string(kDialRequestID)};
    for (const auto& p : h.Peers())
      if (h.PeerConnectedness(p) == Connectedness::kConnected &&
          !h.PeerStore().SupportsProtocols(p, want).empty())
        out.push_back(p);
    return out;
  }

  bool Fresh(const Multiaddr& a) const {
    std::lock_guard lock(mu);
    auto it = verdicts.find(a.Bytes());
    return it != verdicts.end() && Clock::now() - it->second.at < opts.VerdictTTL;
  }

  // One pass; true when some candidate is still undecided.
  awaitable<bool> Pass(std::shared_ptr<Host> h) {
    ForgetNewlyAdvertised(*h);
    auto candidates = Candidates(*h);
    auto servers = Servers(*h);
    bool undecided = false;
    for (const auto& a : candidates) {
      if (closed) break;
      if (Fresh(a)) continue;
      bool decided = false;
      for (size_t i = 0; i < servers.size() && i < opts.ServersPerAddr && !decided; i++) {
        try {
          const std::vector<Multiaddr> one{a};
          auto r = co_await client->Check(servers[i], one);
          if (r.Reach == Reachability::kUnknown) continue;
          std::lock_guard lock(mu);
          verdicts[a.Bytes()] = Verdict{r.Reach, Clock::now()};
          decided = true;
        } catch (const std::exception& e) {
          h->Log("autonat: check of " + a.ToString() + " with " + ShortID(servers[i]) +
                 " failed: " + e.what());
        }
      }
      undecided = undecided || !decided;
    }
    Announce(*h, candidates);
    co_return undecided;
  }

  void Announce(Host& h, const std::vector<Multiaddr>& candidates) {
    bool any_public = false, any_private = false;
    {
      std::lock_guard lock(mu);
      for (const auto& a : candidates) {
        auto it = verdicts.find(a.Bytes());
        if (it == verdicts.end()) continue;
        any_public = any_public || it->second.reach == Reachability::kPublic;
        any_private = any_private || it->second.reach == Reachability::kPrivate;
      }
    }
    if (any_public) {
      h.SetReachability(Reachability::kPublic);
    } else if (any_private) {
      h.SetReachability(Reachability::kPrivate);
    }
  }

  // Sleeps on the loop's strand until d has passed or Close.
  awaitable<void> Wait(Clock::duration d) {
    timer->expires_after(d);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(detail::use_awaitable, ec));
  }

  awaitable<void> Loop() {
    auto self = shared_from_this();
    co_await Wait(opts.BootDelay);
    booted = true;
    wake_pending = false;
    while (!closed) {
      auto h = host.lock();
      if (!h) break;
      bool undecided = co_await Pass(h);
      h.reset();
      if (closed) break;
      if (std::exchange(wake_pending, false)) continue;
      co_await Wait(undecided ? opts.Retry : opts.Interval);
      wake_pending = false;
    }
  }
};

std::shared_ptr<AutoNAT> AutoNAT::Start(const std::shared_ptr<Host>& host,
                                        std::shared_ptr<Client> client, AutoNATOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->client = std::move(client);
  impl->opts = opts;
  impl->strand.emplace(asio::make_strand(host->Context().get_executor()));
  impl->timer.emplace(*impl->strand);
  std::weak_ptr<Impl> w = impl;
  impl->ident_sub = host->Events().SubscribeTo<EvtPeerIdentificationCompleted>(
      [w](const EvtPeerIdentificationCompleted& e) {
        auto impl = w.lock();
        if (!impl) return;
        for (const auto& p : e.Protocols)
          if (p == kDialRequestID) return impl->Wake();
      });
  // An address that is new to us (a port mapping, a listener) is checked now, not a whole
  // interval later; addresses with a fresh verdict are skipped by the pass.
  impl->addrs_sub =
      host->Events().SubscribeTo<EvtLocalAddressesUpdated>([w](const EvtLocalAddressesUpdated&) {
        if (auto impl = w.lock()) impl->Wake(true);
      });
  asio::co_spawn(
      *impl->strand, [impl]() { return impl->Loop(); }, asio::detached);
  return std::shared_ptr<AutoNAT>(new AutoNAT(impl));
}

AutoNAT::~AutoNAT() { Close(); }

void AutoNAT::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->ident_sub = {};
  impl_->addrs_sub = {};
  asio::post(*impl_->strand, [impl = impl_] { impl->timer->cancel(); });
}

ConfirmedCounts AutoNAT::Counts() const {
  ConfirmedCounts c;
  auto h = impl_->host.lock();
  if (!h) return c;
  auto candidates = impl_->Candidates(*h);
  std::lock_guard lock(impl_->mu);
  for (const auto& a : candidates) {
    auto it = impl_->verdicts.find(a.Bytes());
    auto r = it == impl_->verdicts.end() ? Reachability::kUnknown : it->second.reach;
    (r == Reachability::kPublic    ? c.Reachable
     : r == Reachability::kPrivate ? c.Unreachable
                                   : c.Unknown)++;
  }
  return c;
}

std::optional<Reachability> AutoNAT::VerdictOf(const Multiaddr& a) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->verdicts.find(a.Bytes());
  if (it == impl_->verdicts.end()) return std::nullopt;
  return it->second.reach;
}

}  // namespace libp2p::autonat
