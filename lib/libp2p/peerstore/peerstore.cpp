#include "lib/libp2p/peerstore/peerstore.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "lib/libp2p/core/error.h"

namespace libp2p {
namespace {
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxAddrsPerPeer = 64;
constexpr size_t kMaxProtocolsPerPeer = 128;
constexpr size_t kMaxMetaValue = 1024;
// Peers are learnt from what others send (DHT answers, peer exchange, identify), so the table
// is bounded; when full, peers without a live address make room, and others are not taken.
constexpr size_t kMaxPeers = 1 << 14;

struct AddrEntry {
  Multiaddr addr;
  Duration ttl;
  SteadyClock::time_point expires;
};

struct PeerData {
  std::vector<AddrEntry> addrs;
  std::vector<std::string> protocols;
  std::string pubkey;
  Duration latency{0};
  std::map<std::string, std::string> meta;
  bool has_record = false;
  uint64_t record_seq = 0;
  std::string envelope;
  std::vector<Multiaddr> certified;
};

SteadyClock::time_point Expiry(Duration ttl) {
  auto now = SteadyClock::now();
  if (ttl >= kConnectedAddrTTL) return SteadyClock::time_point::max();
  return now + ttl;
}

Multiaddr StripP2p(const Multiaddr& a) {
  try {
    return a.DecapsulateCode(mf::kP_P2P);
  } catch (...) {
    return a;
  }
}
}  // namespace

struct Peerstore::Impl {
  mutable std::mutex mu;
  std::map<PeerId, PeerData> peers;

  PeerData overflow;  // takes the writes about peers that did not fit; reset at each use
  SteadyClock::time_point last_sweep{};

  void Prune(PeerData& d) const {
    auto now = SteadyClock::now();
    std::erase_if(d.addrs, [&](const AddrEntry& e) { return e.expires <= now; });
  }
  // The entry of p, made when there is room.
  PeerData& Entry(const PeerId& p) {
    auto it = peers.find(p);
    if (it != peers.end()) return it->second;
    if (peers.size() >= kMaxPeers) Sweep();
    if (peers.size() >= kMaxPeers) {
      overflow = PeerData{};
      return overflow;
    }
    return peers[p];
  }
  // Forgets the peers that have no live address left; at most once a second, so that a table
  // full of live peers does not cost a sweep per refused newcomer.
  void Sweep() {
    auto now = SteadyClock::now();
    if (now - last_sweep < std::chrono::seconds(1)) return;
    last_sweep = now;
    for (auto it = peers.begin(); it != peers.end();) {
      Prune(it->second);
      it = it->second.addrs.empty() ? peers.erase(it) : std::next(it);
    }
  }
};

Peerstore::Peerstore() : impl_(std::make_unique<Impl>()) {}
Peerstore::~Peerstore() = default;

void Peerstore::AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  if (ttl <= Duration::zero()) return;
  std::lock_guard lock(impl_->mu);
  auto& d = impl_->Entry(p);
  impl_->Prune(d);
  auto exp = Expiry(ttl);
  for (const auto& raw : addrs) {
    Multiaddr a = StripP2p(raw);
    if (a.Empty()) continue;
    auto it = std::find_if(d.addrs.begin(), d.addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == a; });
    if (it != d.addrs.end()) {
      if (exp > it->expires) {
        it->expires = exp;
        it->ttl = ttl;
      }
      continue;
    }
    if (d.addrs.size() >= kMaxAddrsPerPeer) continue;
    d.addrs.push_back({a, ttl, exp});
  }
}

void Peerstore::SetAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  std::lock_guard lock(impl_->mu);
  auto& d = impl_->Entry(p);
  for (const auto& raw : addrs) {
    Multiaddr a = StripP2p(raw);
    auto it = std::find_if(d.addrs.begin(), d.addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == a; });
    if (ttl <= Duration::zero()) {
      if (it != d.addrs.end()) d.addrs.erase(it);
      continue;
    }
    if (it != d.addrs.end()) {
      it->ttl = ttl;
      it->expires = Expiry(ttl);
    } else if (d.addrs.size() < kMaxAddrsPerPeer && !a.Empty()) {
      d.addrs.push_back({a, ttl, Expiry(ttl)});
    }
  }
}

void Peerstore::UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end()) return;
  for (auto& e : it->second.addrs) {
    if (e.ttl != old_ttl) continue;
    e.ttl = new_ttl;
    e.expires = Expiry(new_ttl);
  }
  impl_->Prune(it->second);
}

std::vector<Multiaddr> Peerstore::Addrs(const PeerId& p) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Multiaddr> out;
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end()) return out;
  auto now = SteadyClock::now();
  for (const auto& e : it->second.addrs)
    if (e.expires > now) out.push_back(e.addr);
  return out;
}

void Peerstore::ClearAddrs(const PeerId& p) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it != impl_->peers.end()) it->second.addrs.clear();
}

AddrInfo Peerstore::PeerInfo(const PeerId& p) const { return AddrInfo{p, Addrs(p)}; }

std::vector<PeerId> Peerstore::Peers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PeerId> out;
  for (const auto& [id, _] : impl_->peers) out.push_back(id);
  return out;
}

std::vector<PeerId> Peerstore::PeersWithAddrs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PeerId> out;
  auto now = SteadyClock::now();
  for (const auto& [id, d] : impl_->peers) {
    if (std::any_of(d.addrs.begin(), d.addrs.end(),
                    [&](const AddrEntry& e) { return e.expires > now; }))
      out.push_back(id);
  }
  return out;
}

void Peerstore::AddProtocols(const PeerId& p, const std::vector<std::string>& protos) {
  std::lock_guard lock(impl_->mu);
  auto& list = impl_->Entry(p).protocols;
  for (const auto& s : protos) {
    if (std::find(list.begin(), list.end(), s) != list.end()) continue;
    if (list.size() >= kMaxProtocolsPerPeer) break;
    list.push_back(s);
  }
}

void Peerstore::SetProtocols(const PeerId& p, const std::vector<std::string>& protos) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->Entry(p).protocols.clear();
  }
  AddProtocols(p, protos);
}

void Peerstore::RemoveProtocols(const PeerId& p, const std::vector<std::string>& protos) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end()) return;
  std::erase_if(it->second.protocols, [&](const std::string& s) {
    return std::find(protos.begin(), protos.end(), s) != protos.end();
  });
}

std::vector<std::string> Peerstore::GetProtocols(const PeerId& p) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  return it == impl_->peers.end() ? std::vector<std::string>{} : it->second.protocols;
}

std::vector<std::string> Peerstore::SupportsProtocols(
    const PeerId& p, const std::vector<std::string>& protos) const {
  auto have = GetProtocols(p);
  std::vector<std::string> out;
  for (const auto& s : protos)
    if (std::find(have.begin(), have.end(), s) != have.end()) out.push_back(s);
  return out;
}

void Peerstore::AddPubKey(const PeerId& p, const std::string& key_proto) {
  if (PeerId::FromPublicKeyProto(key_proto) != p)
    throw Error(Errc::kPeerIDMismatch, "public key does not match peer id " + p.ToString());
  std::lock_guard lock(impl_->mu);
  impl_->Entry(p).pubkey = key_proto;
}

std::optional<std::string> Peerstore::PubKey(const PeerId& p) const {
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->peers.find(p);
    if (it != impl_->peers.end() && !it->second.pubkey.empty()) return it->second.pubkey;
  }
  try {
    if (auto k = p.ExtractPublicKey()) return mf::MarshalPublicKey(k->type, k->data);
  } catch (...) {
  }
  return std::nullopt;
}

void Peerstore::RecordLatency(const PeerId& p, Duration rtt) {
  std::lock_guard lock(impl_->mu);
  auto& l = impl_->Entry(p).latency;
  if (l == Duration::zero()) {
    l = rtt;
  } else {
    l = Duration(static_cast<int64_t>(0.1 * double(rtt.count()) + 0.9 * double(l.count())));
  }
}

Duration Peerstore::LatencyEWMA(const PeerId& p) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  return it == impl_->peers.end() ? Duration::zero() : it->second.latency;
}

void Peerstore::Put(const PeerId& p, const std::string& key, std::string value) {
  if (value.size() > kMaxMetaValue) value.resize(kMaxMetaValue);
  std::lock_guard lock(impl_->mu);
  auto& meta = impl_->Entry(p).meta;
  if (meta.size() >= 32 && !meta.contains(key)) return;
  meta[key] = std::move(value);
}

std::optional<std::string> Peerstore::Get(const PeerId& p, const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end()) return std::nullopt;
  auto m = it->second.meta.find(key);
  if (m == it->second.meta.end()) return std::nullopt;
  return m->second;
}

bool Peerstore::ConsumePeerRecord(const record::SignedPeerRecord& r, Duration ttl) {
  {
    std::lock_guard lock(impl_->mu);
    auto& d = impl_->Entry(r.Record.ID);
    if (d.has_record && r.Record.Seq <= d.record_seq) return false;
    d.has_record = true;
    d.record_seq = r.Record.Seq;
    d.envelope = r.Envelope;
    d.certified.clear();
    for (const auto& a : r.Record.Addrs) {
      Multiaddr s = StripP2p(a);
      if (!s.Empty() && d.certified.size() < kMaxAddrsPerPeer) d.certified.push_back(s);
    }
  }
  AddAddrs(r.Record.ID, r.Record.Addrs, ttl);
  return true;
}

std::optional<std::string> Peerstore::SignedPeerRecord(const PeerId& p) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end() || !it->second.has_record) return std::nullopt;
  return it->second.envelope;
}

std::vector<Multiaddr> Peerstore::CertifiedAddrs(const PeerId& p) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(p);
  if (it == impl_->peers.end()) return {};
  return it->second.certified;
}

void Peerstore::RemovePeer(const PeerId& p) {
  std::lock_guard lock(impl_->mu);
  impl_->peers.erase(p);
}

}  // namespace libp2p
