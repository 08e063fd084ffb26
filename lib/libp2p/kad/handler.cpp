#include "lib/libp2p/kad/handler.h"

#include <ctime>

#include "lib/libp2p/core/error.h"

namespace libp2p::kad {
namespace {

std::string RFC3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::vector<AddrInfo> PeersOf(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& peers,
                              size_t max_addrs) {
  std::vector<AddrInfo> out;
  for (const auto& p : peers) {
    AddrInfo ai;
    try {
      ai.ID = PeerId::FromBytes(p.id());
    } catch (...) {
      continue;
    }
    if (ai.ID.Empty()) continue;
    for (const auto& a : p.addrs()) {
      if (ai.Addrs.size() >= max_addrs) break;
      try {
        ai.Addrs.push_back(Multiaddr::FromBytes(a));
      } catch (...) {
      }
    }
    out.push_back(std::move(ai));
  }
  return out;
}

Handler::Handler(PeerId self, RoutingTable& rt, std::shared_ptr<const Validator> validator,
                 Peerstore& ps, std::function<std::vector<Multiaddr>()> self_addrs, size_t k,
                 StoreLimits limits, ClockFn now)
    : self_(std::move(self)),
      rt_(rt),
      validator_(std::move(validator)),
      ps_(ps),
      self_addrs_(std::move(self_addrs)),
      k_(k),
      limits_(limits),
      now_(std::move(now)) {}

void Handler::checkKey(const std::string& key) const {
  if (key.empty()) throw Error(Errc::kMalformed, "empty key");
  if (key.size() > limits_.MaxKeySize) throw Error(Errc::kMalformed, "key too long");
}

pb::Message::Peer Handler::PeerEntry(const PeerId& p) {
  pb::Message::Peer e;
  e.set_id(p.Bytes());
  std::vector<Multiaddr> addrs = p == self_ ? self_addrs_() : ps_.Addrs(p);
  for (const auto& a : addrs) e.add_addrs(a.Bytes());
  e.set_connection(pb::Message::CONNECTED);
  return e;
}

void Handler::AddCloserPeers(const std::string& key, const PeerId& from, pb::Message& out) {
  for (const auto& p : rt_.Nearest(KeyOf(key), k_ + 1)) {
    if (p == from || out.closerpeers_size() >= static_cast<int>(k_)) continue;
    auto e = PeerEntry(p);
    if (e.addrs_size() == 0) continue;  // useless to the asker
    *out.add_closerpeers() = std::move(e);
  }
}

std::optional<pb::Message> Handler::Handle(const PeerId& from, const pb::Message& req) {
  pb::Message resp;
  resp.set_type(req.type());
  resp.set_key(req.key());
  switch (req.type()) {
    case pb::Message::FIND_NODE:
      checkKey(req.key());
      AddCloserPeers(req.key(), from, resp);
      return resp;
    case pb::Message::GET_VALUE: {
      checkKey(req.key());
      std::lock_guard lk(mu_);
      auto it = records_.find(req.key());
      if (it != records_.end() && it->second.Expire > now_()) {
        auto* r = resp.mutable_record();
        r->set_key(req.key());
        r->set_value(it->second.Value);
        r->set_timereceived(it->second.TimeReceived);
      }
    }
      AddCloserPeers(req.key(), from, resp);
      return resp;
    case pb::Message::PUT_VALUE: {
      checkKey(req.key());
      if (!req.has_record() || req.record().key() != req.key())
        throw Error(Errc::kMalformed, "record key does not match the message key");
      if (req.record().value().size() > limits_.MaxValueSize)
        throw Error(Errc::kMalformed, "record value too large");
      try {
        validator_->Validate(req.key(), req.record().value());
      } catch (const std::exception& e) {
        throw Error(Errc::kMalformed, std::string("invalid record: ") + e.what());
      }
      if (!PutLocal(req.key(), req.record().value()))
        throw Error(Errc::kMalformed, "a better record is already stored");
      return req;  // the request echoed means stored
    }
    case pb::Message::ADD_PROVIDER: {
      checkKey(req.key());
      for (const auto& ai : PeersOf(req.providerpeers(), limits_.MaxAddrsPerPeer)) {
        // Only the sender can announce itself: anything else would let peers plant others.
        if (ai.ID != from) continue;
        if (!ai.Addrs.empty()) ps_.AddAddrs(ai.ID, ai.Addrs, kProviderAddrTTL);
        AddProvider(req.key(), from);
      }
      return std::nullopt;
    }
    case pb::Message::GET_PROVIDERS: {
      checkKey(req.key());
      for (const auto& p : Providers(req.key())) {
        auto e = PeerEntry(p);
        *resp.add_providerpeers() = std::move(e);
      }
      AddCloserPeers(req.key(), from, resp);
      return resp;
    }
    case pb::Message::PING:
      return resp;
    default:
      throw Error(Errc::kMalformed, "unknown message type");
  }
}

bool Handler::PutLocal(const std::string& key, const std::string& value) {
  std::optional<std::string> old = GetLocal(key);
  if (old && *old != value) {
    size_t best = 0;
    try {
      best = validator_->Select(key, {value, *old});
    } catch (...) {
      best = 0;
    }
    if (best != 0) return false;
  }
  std::lock_guard lk(mu_);
  if (!records_.count(key) && records_.size() >= limits_.MaxRecords) {
    // Full: make room by dropping the record closest to expiry.
    auto oldest = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it)
      if (it->second.Expire < oldest->second.Expire) oldest = it;
    records_.erase(oldest);
  }
  records_[key] = StoredRecord{value, RFC3339Now(), now_() + limits_.MaxRecordAge};
  return true;
}

std::optional<std::string> Handler::GetLocal(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.Expire <= now_()) return std::nullopt;
  return it->second.Value;
}

void Handler::AddProvider(const std::string& key, const PeerId& p) {
  std::lock_guard lk(mu_);
  if (!providers_.count(key) && providers_.size() >= limits_.MaxProviderKeys) return;
  auto& m = providers_[key];
  if (!m.count(p) && m.size() >= limits_.MaxProvidersPerKey) {
    auto oldest = m.begin();
    for (auto it = m.begin(); it != m.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    m.erase(oldest);
  }
  m[p] = now_() + limits_.ProviderValidity;
}

std::vector<PeerId> Handler::Providers(const std::string& key) {
  std::lock_guard lk(mu_);
  std::vector<PeerId> v;
  auto it = providers_.find(key);
  if (it == providers_.end()) return v;
  auto now = now_();
  for (const auto& [p, exp] : it->second)
    if (exp > now) v.push_back(p);
  return v;
}

void Handler::Expire() {
  std::lock_guard lk(mu_);
  auto now = now_();
  for (auto it = records_.begin(); it != records_.end();)
    it = it->second.Expire <= now ? records_.erase(it) : std::next(it);
  for (auto it = providers_.begin(); it != providers_.end();) {
    for (auto p = it->second.begin(); p != it->second.end();)
      p = p->second <= now ? it->second.erase(p) : std::next(p);
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

size_t Handler::RecordCount() {
  std::lock_guard lk(mu_);
  return records_.size();
}

}  // namespace libp2p::kad
