#include "lib/libp2p/pubsub/score.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/libp2p/core/error.h"

namespace libp2p::pubsub {
namespace {

void Require(bool ok, const std::string& what) {
  if (!ok) throw Error(Errc::kOther, "invalid score parameter: " + what);
}

bool InUnit(double v) { return v > 0 && v < 1; }

// A cap of 0 belongs to a component that is off; counting on does no harm there.
double Capped(double v, double cap) { return cap > 0 ? std::min(v, cap) : v; }

// Parses an IPv4 or IPv6 text into 16 bytes (IPv4 mapped) and returns its family bit count.
bool ParseIP(const std::string& s, unsigned char out[16], int* bits) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    *bits = 32;
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    *bits = 128;
    return true;
  }
  return false;
}

bool CIDRContains(const std::string& cidr, const std::string& ip) {
  auto slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  unsigned char n[16], a[16];
  int nbits = 0, abits = 0;
  if (!ParseIP(net, n, &nbits) || !ParseIP(ip, a, &abits) || nbits != abits) return false;
  int prefix = nbits;
  if (slash != std::string::npos) prefix = std::atoi(cidr.c_str() + slash + 1);
  prefix = std::clamp(prefix, 0, nbits) + (128 - nbits);
  for (int i = 0; i < prefix; i++) {
    int mask = 0x80 >> (i % 8);
    if ((n[i / 8] & mask) != (a[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

void PeerScoreParams::Validate() const {
  Require(TopicScoreCap >= 0, "topic score cap must be non-negative");
  Require(IPColocationFactorWeight <= 0, "IP colocation factor weight must be non-positive");
  if (IPColocationFactorWeight != 0)
    Require(IPColocationFactorThreshold >= 1, "IP colocation factor threshold must be >= 1");
  Require(BehaviourPenaltyWeight <= 0, "behaviour penalty weight must be non-positive");
  if (BehaviourPenaltyWeight != 0) {
    Require(InUnit(BehaviourPenaltyDecay), "behaviour penalty decay must be in (0, 1)");
    Require(BehaviourPenaltyThreshold >= 0, "behaviour penalty threshold must be >= 0");
  }
  Require(DecayInterval >= std::chrono::seconds(1), "decay interval must be at least 1s");
  Require(InUnit(DecayToZero), "decay to zero must be in (0, 1)");
  Require(RetainScore.count() >= 0, "score retention must be non-negative");
  for (const auto& [name, t] : Topics) {
    auto req = [&](bool ok, const char* what) { Require(ok, "topic " + name + ": " + what); };
    req(t.TopicWeight >= 0, "topic weight must be non-negative");
    req(t.TimeInMeshWeight >= 0, "time in mesh weight must be non-negative");
    if (t.TimeInMeshWeight != 0) {
      req(t.TimeInMeshQuantum.count() > 0, "time in mesh quantum must be positive");
      req(t.TimeInMeshCap > 0, "time in mesh cap must be positive");
    }
    req(t.FirstMessageDeliveriesWeight >= 0, "first deliveries weight must be non-negative");
    if (t.FirstMessageDeliveriesWeight != 0) {
      req(InUnit(t.FirstMessageDeliveriesDecay), "first deliveries decay must be in (0, 1)");
      req(t.FirstMessageDeliveriesCap > 0, "first deliveries cap must be positive");
    }
    req(t.MeshMessageDeliveriesWeight <= 0, "mesh deliveries weight must be non-positive");
    if (t.MeshMessageDeliveriesWeight != 0) {
      req(InUnit(t.MeshMessageDeliveriesDecay), "mesh deliveries decay must be in (0, 1)");
      req(t.MeshMessageDeliveriesCap > 0, "mesh deliveries cap must be positive");
      req(t.MeshMessageDeliveriesThreshold > 0, "mesh deliveries threshold must be positive");
      req(t.MeshMessageDeliveriesWindow.count() >= 0, "mesh deliveries window must be >= 0");
      req(t.MeshMessageDeliveriesActivation >= std::chrono::seconds(1),
          "mesh deliveries activation must be at least 1s");
    }
    req(t.MeshFailurePenaltyWeight <= 0, "mesh failure penalty weight must be non-positive");
    if (t.MeshFailurePenaltyWeight != 0)
      req(InUnit(t.MeshFailurePenaltyDecay), "mesh failure penalty decay must be in (0, 1)");
    req(t.InvalidMessageDeliveriesWeight <= 0, "invalid deliveries weight must be non-positive");
    if (t.InvalidMessageDeliveriesWeight != 0)
      req(InUnit(t.InvalidMessageDeliveriesDecay), "invalid deliveries decay must be in (0, 1)");
  }
}

void PeerScoreThresholds::Validate() const {
  auto req = [](bool ok, const char* what) {
    if (!ok) throw Error(Errc::kOther, std::string("invalid score threshold: ") + what);
  };
  req(GossipThreshold <= 0, "gossip threshold must be <= 0");
  req(PublishThreshold <= 0 && PublishThreshold <= GossipThreshold,
      "publish threshold must be <= 0 and <= the gossip threshold");
  req(GraylistThreshold <= 0 && GraylistThreshold <= PublishThreshold,
      "graylist threshold must be <= 0 and <= the publish threshold");
  req(AcceptPXThreshold >= 0, "accept PX threshold must be >= 0");
  req(OpportunisticGraftThreshold >= 0, "opportunistic graft threshold must be >= 0");
}

PeerScore::PeerScore(PeerScoreParams params, ClockFn now)
    : params_(std::move(params)), now_(std::move(now)) {
  last_decay_ = now_();
  if (params_.SeenMsgTTL.count() > 0) delivery_ttl_ = params_.SeenMsgTTL;
}

double PeerScore::Score(const PeerId& p) const {
  auto it = peers_.find(p);
  if (it == peers_.end()) return 0;
  const PeerStats& ps = it->second;
  double topics = 0;
  for (const auto& [name, ts] : ps.Topics) {
    auto tp = params_.Topics.find(name);
    if (tp == params_.Topics.end()) continue;
    const TopicScoreParams& t = tp->second;
    double s = 0;
    if (ts.InMesh && t.TimeInMeshWeight != 0) {
      double q = static_cast<double>(ts.MeshTime.count()) /
                 static_cast<double>(t.TimeInMeshQuantum.count());
      s += std::min(q, t.TimeInMeshCap) * t.TimeInMeshWeight;
    }
    s += ts.FirstMessageDeliveries * t.FirstMessageDeliveriesWeight;
    if (ts.MeshMessageDeliveriesActive &&
        ts.MeshMessageDeliveries < t.MeshMessageDeliveriesThreshold) {
      double deficit = t.MeshMessageDeliveriesThreshold - ts.MeshMessageDeliveries;
      s += deficit * deficit * t.MeshMessageDeliveriesWeight;
    }
    s += ts.MeshFailurePenalty * t.MeshFailurePenaltyWeight;
    s += ts.InvalidMessageDeliveries * ts.InvalidMessageDeliveries *
         t.InvalidMessageDeliveriesWeight;
    topics += s * t.TopicWeight;
  }
  if (params_.TopicScoreCap > 0 && topics > params_.TopicScoreCap) topics = params_.TopicScoreCap;
  double score = topics;
  if (params_.AppSpecificWeight != 0 && params_.AppSpecificScore)
    score += params_.AppSpecificScore(p) * params_.AppSpecificWeight;
  score += ipColocation(ps) * params_.IPColocationFactorWeight;
  if (ps.BehaviourPenalty > params_.BehaviourPenaltyThreshold) {
    double excess = ps.BehaviourPenalty - params_.BehaviourPenaltyThreshold;
    score += excess * excess * params_.BehaviourPenaltyWeight;
  }
  return score;
}

bool PeerScore::whitelisted(const std::string& ip) const {
  for (const auto& c : params_.IPColocationFactorWhitelist)
    if (CIDRContains(c, ip)) return true;
  return false;
}

double PeerScore::ipColocation(const PeerStats& ps) const {
  if (params_.IPColocationFactorWeight == 0) return 0;
  double r = 0;
  for (const auto& ip : ps.IPs) {
    if (whitelisted(ip)) continue;
    auto it = peer_ips_.find(ip);
    if (it == peer_ips_.end()) continue;
    double n = static_cast<double>(it->second.size());
    if (n > params_.IPColocationFactorThreshold) {
      double surplus = n - params_.IPColocationFactorThreshold;
      r += surplus * surplus;
    }
  }
  return r;
}

void PeerScore::AddPeer(const PeerId& p, const std::vector<std::string>& ips) {
  PeerStats& ps = peers_[p];
  ps.Connected = true;
  for (const auto& ip : ps.IPs) peer_ips_[ip].erase(p);
  ps.IPs = ips;
  for (const auto& ip : ips) peer_ips_[ip].insert(p);
}

void PeerScore::RemovePeer(const PeerId& p) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  PeerStats& ps = it->second;
  for (const auto& ip : ps.IPs) {
    auto s = peer_ips_.find(ip);
    if (s == peer_ips_.end()) continue;
    s->second.erase(p);
    if (s->second.empty()) peer_ips_.erase(s);
  }
  ps.IPs.clear();
  // A positive score is forgotten at once so that leaving and coming back earns nothing;
  // a negative one is kept for the retention time so that reconnecting does not clear it.
  if (Score(p) > 0 || params_.RetainScore.count() == 0) {
    peers_.erase(it);
    return;
  }
  for (auto& [name, ts] : ps.Topics) {
    auto tp = params_.Topics.find(name);
    if (ts.InMesh && tp != params_.Topics.end() && ts.MeshMessageDeliveriesActive &&
        ts.MeshMessageDeliveries < tp->second.MeshMessageDeliveriesThreshold) {
      double d = tp->second.MeshMessageDeliveriesThreshold - ts.MeshMessageDeliveries;
      ts.MeshFailurePenalty += d * d;
    }
    ts.InMesh = false;
    ts.MeshMessageDeliveriesActive = false;
  }
  ps.Connected = false;
  ps.Expire = now_() + params_.RetainScore;
}

PeerScore::TopicStats* PeerScore::topicStats(PeerStats& ps, const std::string& topic) {
  if (!params_.Topics.count(topic)) return nullptr;
  return &ps.Topics[topic];
}

void PeerScore::Graft(const PeerId& p, const std::string& topic) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  TopicStats* ts = topicStats(it->second, topic);
  if (!ts) return;
  ts->InMesh = true;
  ts->GraftTime = now_();
  ts->MeshTime = Clock::duration{0};
  ts->MeshMessageDeliveriesActive = false;
}

void PeerScore::Prune(const PeerId& p, const std::string& topic) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  TopicStats* ts = topicStats(it->second, topic);
  if (!ts) return;
  const TopicScoreParams& t = params_.Topics.at(topic);
  if (ts->MeshMessageDeliveriesActive &&
      ts->MeshMessageDeliveries < t.MeshMessageDeliveriesThreshold) {
    double d = t.MeshMessageDeliveriesThreshold - ts->MeshMessageDeliveries;
    ts->MeshFailurePenalty += d * d;
  }
  ts->InMesh = false;
  ts->MeshMessageDeliveriesActive = false;
}

void PeerScore::AddPenalty(const PeerId& p, int count) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  it->second.BehaviourPenalty += count;
}

PeerScore::DeliveryRecord& PeerScore::record(const std::string& id) {
  auto [it, fresh] = deliveries_.try_emplace(id);
  if (fresh) {
    it->second.FirstSeen = now_();
    it->second.Expire = it->second.FirstSeen + delivery_ttl_;
  }
  return it->second;
}

void PeerScore::ValidateMessage(const std::string& id) { record(id); }

void PeerScore::DeliverMessage(const std::string& id, const PeerId& from,
                               const std::string& topic) {
  markFirst(from, topic);
  DeliveryRecord& r = record(id);
  if (r.Status != DeliveryStatus::kUnknown) return;
  r.Status = DeliveryStatus::kValid;
  r.Validated = now_();
  for (const auto& p : r.Peers)
    if (p != from) markDuplicate(p, topic, r.Validated);
  r.Peers.clear();
}

void PeerScore::RejectMessage(const std::string& id, const PeerId& from, const std::string& topic,
                              RejectReason reason) {
  switch (reason) {
    case RejectReason::kMissingSignature:
    case RejectReason::kInvalidSignature:
      // The id of an unsigned or forged message says nothing reliable: count the deliverer only.
      markInvalid(from, topic);
      return;
    case RejectReason::kIgnored: {
      DeliveryRecord& r = record(id);
      if (r.Status == DeliveryStatus::kUnknown) r.Status = DeliveryStatus::kIgnored;
      r.Peers.clear();
      return;
    }
    case RejectReason::kValidationFailed:
      break;
  }
  DeliveryRecord& r = record(id);
  if (r.Status != DeliveryStatus::kUnknown) return;
  r.Status = DeliveryStatus::kInvalid;
  markInvalid(from, topic);
  for (const auto& p : r.Peers) markInvalid(p, topic);
  r.Peers.clear();
}

void PeerScore::DuplicateMessage(const std::string& id, const PeerId& from,
                                 const std::string& topic) {
  DeliveryRecord& r = record(id);
  switch (r.Status) {
    case DeliveryStatus::kUnknown:
      r.Peers.insert(from);
      break;
    case DeliveryStatus::kValid:
      markDuplicate(from, topic, r.Validated);
      break;
    case DeliveryStatus::kInvalid:
      markInvalid(from, topic);
      break;
    case DeliveryStatus::kIgnored:
      break;
  }
}

void PeerScore::markInvalid(const PeerId& p, const std::string& topic) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  if (TopicStats* ts = topicStats(it->second, topic)) ts->InvalidMessageDeliveries += 1;
}

void PeerScore::markFirst(const PeerId& p, const std::string& topic) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  TopicStats* ts = topicStats(it->second, topic);
  if (!ts) return;
  const TopicScoreParams& t = params_.Topics.at(topic);
  ts->FirstMessageDeliveries = Capped(ts->FirstMessageDeliveries + 1, t.FirstMessageDeliveriesCap);
  if (ts->InMesh)
    ts->MeshMessageDeliveries = Capped(ts->MeshMessageDeliveries + 1, t.MeshMessageDeliveriesCap);
}

void PeerScore::markDuplicate(const PeerId& p, const std::string& topic,
                              Clock::time_point validated) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  TopicStats* ts = topicStats(it->second, topic);
  if (!ts || !ts->InMesh) return;
  const TopicScoreParams& t = params_.Topics.at(topic);
  if (validated != Clock::time_point{} && now_() - validated > t.MeshMessageDeliveriesWindow)
    return;
  ts->MeshMessageDeliveries = Capped(ts->MeshMessageDeliveries + 1, t.MeshMessageDeliveriesCap);
}

void PeerScore::decay() {
  auto dz = [this](double& v, double factor) {
    v *= factor;
    if (std::abs(v) < params_.DecayToZero) v = 0;
  };
  for (auto& [p, ps] : peers_) {
    for (auto& [name, ts] : ps.Topics) {
      auto tp = params_.Topics.find(name);
      if (tp == params_.Topics.end()) continue;
      const TopicScoreParams& t = tp->second;
      dz(ts.FirstMessageDeliveries, t.FirstMessageDeliveriesDecay);
      dz(ts.MeshMessageDeliveries, t.MeshMessageDeliveriesDecay);
      dz(ts.MeshFailurePenalty, t.MeshFailurePenaltyDecay);
      dz(ts.InvalidMessageDeliveries, t.InvalidMessageDeliveriesDecay);
    }
    dz(ps.BehaviourPenalty, params_.BehaviourPenaltyDecay);
  }
}

void PeerScore::Refresh() {
  auto now = now_();
  // Mesh time and delivery activation move on every refresh, not only at decay time.
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (!it->second.Connected && now > it->second.Expire) {
      it = peers_.erase(it);
      continue;
    }
    for (auto& [name, ts] : it->second.Topics) {
      if (!ts.InMesh) continue;
      ts.MeshTime = now - ts.GraftTime;
      auto tp = params_.Topics.find(name);
      if (tp != params_.Topics.end() && ts.MeshTime > tp->second.MeshMessageDeliveriesActivation &&
          tp->second.MeshMessageDeliveriesWeight != 0)
        ts.MeshMessageDeliveriesActive = true;
    }
    ++it;
  }
  while (now - last_decay_ >= params_.DecayInterval) {
    decay();
    last_decay_ += params_.DecayInterval;
  }
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (now > it->second.Expire)
      it = deliveries_.erase(it);
    else
      ++it;
  }
}

}  // namespace libp2p::pubsub
