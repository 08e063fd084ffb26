#include "lib/libp2p/pubsub/router.h"

#include <algorithm>
#include <cmath>

#include "lib/libp2p/core/error.h"

namespace libp2p::pubsub {
namespace {

constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

std::string SignedBytes(const pb::Message& m) {
  pb::Message c = m;
  c.clear_signature();
  c.clear_key();
  std::string out(kSignPrefix);
  out += c.SerializeAsString();
  return out;
}

std::optional<PeerId> ParsePeer(const std::string& bytes) {
  try {
    auto p = PeerId::FromBytes(bytes);
    if (p.Empty()) return std::nullopt;
    return p;
  } catch (...) {
    return std::nullopt;
  }
}

template <class Map>
std::vector<PeerId> Keys(const Map& m) {
  std::vector<PeerId> v;
  for (const auto& [k, _] : m) v.push_back(k);
  return v;
}

}  // namespace

std::string DefaultMessageID(const pb::Message& m) { return m.from() + m.seqno(); }

namespace {
// A key-form id starts with the protobuf PublicKey: field 1 (key type, a varint), then field 2
// (the key bytes, length-prefixed). Returns the protobuf's length, or 0 when id is not one.
size_t KeyProtoLength(const std::string& id) {
  if (id.size() < 4 || id[0] != 0x08 || (id[1] & 0x80) || id[2] != 0x12) return 0;
  auto len = static_cast<uint8_t>(id[3]);
  if (len & 0x80) return 0;
  size_t total = 4 + len;
  return total <= id.size() ? total : 0;
}
// Peer IDs embed keys whose protobuf is at most this long (an identity multihash).
constexpr size_t kMaxInlineKey = 42;
}  // namespace

std::string KeyFormToDefault(const std::string& id) {
  size_t n = KeyProtoLength(id);
  if (n == 0 || n > kMaxInlineKey) return id;
  std::string out{'\x00', static_cast<char>(n)};
  return out + id;
}

std::optional<std::string> DefaultToKeyForm(const std::string& id) {
  if (id.size() < 2 || id[0] != 0x00) return std::nullopt;
  auto n = static_cast<uint8_t>(id[1]);
  if (n > kMaxInlineKey || id.size() < 2u + n) return std::nullopt;
  std::string rest = id.substr(2);
  if (KeyProtoLength(rest) != n) return std::nullopt;
  return rest;
}

SignatureCheck CheckSignature(const pb::Message& m) {
  if (!m.has_from() || !m.has_seqno() || !m.has_signature()) return SignatureCheck::kMissing;
  auto from = ParsePeer(m.from());
  if (!from) return SignatureCheck::kInvalid;
  std::string key;
  try {
    if (m.has_key()) {
      if (PeerId::FromPublicKeyProto(m.key()) != *from) return SignatureCheck::kInvalid;
      key = m.key();
    } else {
      auto pk = from->ExtractPublicKey();
      if (!pk) return SignatureCheck::kInvalid;
      key = mf::MarshalPublicKey(pk->type, pk->data);
    }
  } catch (...) {
    return SignatureCheck::kInvalid;
  }
  return VerifySignature(key, SignedBytes(m), m.signature()) ? SignatureCheck::kValid
                                                             : SignatureCheck::kInvalid;
}

void SignMessage(const PrivateKey& key, pb::Message& m) {
  m.clear_key();
  m.set_signature(key.Sign(SignedBytes(m)));
  if (!key.ID().ExtractPublicKey()) m.set_key(key.PublicKeyProto());
}

Router::Router(PrivateKey key, GossipSubParams params, std::optional<PeerScoreParams> score_params,
               PeerScoreThresholds thresholds, Hooks hooks, ClockFn now, uint64_t seed)
    : key_(std::move(key)),
      self_(key_.ID()),
      params_(params),
      thresholds_(thresholds),
      hooks_(std::move(hooks)),
      now_(std::move(now)),
      rng_(seed) {
  if (score_params) {
    score_params->Validate();
    if (score_params->SeenMsgTTL.count() > 0) params_.SeenTTL = score_params->SeenMsgTTL;
    thresholds_.Validate();
    score_ = std::make_unique<PeerScore>(std::move(*score_params), now_);
  }
  if (params_.HistoryGossip > params_.HistoryLength || params_.HistoryLength < 1)
    throw Error(Errc::kOther, "invalid gossipsub parameters: history gossip > history length");
  if (!(params_.Dlo <= params_.D && params_.D <= params_.Dhi) || params_.Dout >= params_.Dlo ||
      params_.Dout > params_.D / 2)
    throw Error(Errc::kOther, "invalid gossipsub parameters: mesh degrees");
  // Seqnos start at the current time in nanoseconds so that a restarted node does not reuse
  // the ids of its earlier messages.
  seqno_ = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                 std::chrono::nanoseconds(1));
  history_.resize(params_.HistoryLength);
}

void Router::send(const PeerId& p, pb::RPC rpc) {
  auto pend = pending_.find(p);
  if (pend != pending_.end() && !pend->second.Empty()) {
    rpc.mutable_control()->MergeFrom(pend->second.Control);
    pending_.erase(pend);
  }
  if (rpc.subscriptions_size() == 0 && rpc.publish_size() == 0 && !rpc.has_control()) return;
  if (hooks_.Send) hooks_.Send(p, rpc);
}

void Router::AddPeer(const PeerId& p, const std::string& protocol, bool outbound,
                     const std::vector<std::string>& ips) {
  if (p == self_) return;
  auto [it, fresh] = peers_.try_emplace(p);
  it->second.Protocol = protocol;
  it->second.Outbound = it->second.Outbound || outbound;
  if (score_) score_->AddPeer(p, ips);
  if (!fresh) return;
  forgetPeerBackoffs(p);
  send(p, hello());
}

pb::RPC Router::hello() const {
  pb::RPC rpc;
  for (const auto& [t, n] : subscribed_) {
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(true);
    s->set_topicid(t);
  }
  return rpc;
}

void Router::forgetPeerBackoffs(const PeerId& p) {
  for (auto t = peer_backoff_.begin(); t != peer_backoff_.end();) {
    t->second.erase(p);
    t = t->second.empty() ? peer_backoff_.erase(t) : std::next(t);
  }
}

void Router::Resync(const PeerId& p) {
  if (!peers_.count(p)) return;
  forgetPeerBackoffs(p);
  pb::RPC rpc = hello();
  if (isGossip(peers_.at(p))) {
    for (const auto& [t, m] : mesh_)
      if (m.count(p)) rpc.mutable_control()->add_graft()->set_topicid(t);
    for (const auto& t : peers_.at(p).Topics)
      if (subscribed_.count(t)) offerRecent(p, t);
  }
  send(p, std::move(rpc));
}

void Router::RemovePeer(const PeerId& p) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  for (const auto& t : it->second.Topics) {
    topic_peers_[t].erase(p);
    if (topic_peers_[t].empty()) topic_peers_.erase(t);
  }
  for (auto& [t, m] : mesh_)
    if (m.erase(p) && score_) score_->Prune(p, t);
  for (auto& [t, f] : fanout_) f.erase(p);
  peers_.erase(it);
  pending_.erase(p);
  peer_have_.erase(p);
  peer_asked_.erase(p);
  if (score_) score_->RemovePeer(p);
}

bool Router::HandleRPCBytes(const PeerId& from, std::string_view bytes) {
  pb::RPC rpc;
  if (!rpc.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  HandleRPC(from, rpc);
  return true;
}

void Router::HandleRPC(const PeerId& from, const pb::RPC& rpc) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  if (score_ && score(from) < thresholds_.GraylistThreshold) {
    counters_.RPCsIgnoredGraylist++;
    return;
  }
  handleSubscriptions(from, rpc);
  for (const auto& m : rpc.publish()) handleMessage(from, m);
  if (!rpc.has_control() || !isGossip(it->second)) return;
  pb::RPC out;
  pb::ControlMessage ctl;
  handleIHave(from, rpc.control(), ctl);
  handleIWant(from, rpc.control(), out);
  handleGraft(from, rpc.control(), ctl);
  handlePrune(from, rpc.control());
  if (ctl.ihave_size() || ctl.iwant_size() || ctl.graft_size() || ctl.prune_size())
    *out.mutable_control() = std::move(ctl);
  send(from, std::move(out));
}

void Router::handleSubscriptions(const PeerId& from, const pb::RPC& rpc) {
  PeerState& ps = peers_.at(from);
  size_t n = 0;
  for (const auto& s : rpc.subscriptions()) {
    if (++n > params_.MaxSubscriptionsPerRPC) break;
    const std::string& t = s.topicid();
    if (t.empty() || t.size() > params_.MaxTopicLength) continue;
    if (s.subscribe()) {
      if (ps.Topics.size() >= params_.MaxTopicsPerPeer) continue;
      if (!ps.Topics.insert(t).second) continue;
      topic_peers_[t].insert(from);
      // What the topic carried in the last heartbeats, offered at once: a peer that just
      // (re)connected missed what was published before its subscription reached us.
      if (subscribed_.count(t) && isGossip(ps)) offerRecent(from, t);
      continue;
    }
    if (!ps.Topics.erase(t)) continue;
    topic_peers_[t].erase(from);
    if (topic_peers_[t].empty()) topic_peers_.erase(t);
    auto m = mesh_.find(t);
    if (m != mesh_.end() && m->second.erase(from) && score_) score_->Prune(from, t);
    auto f = fanout_.find(t);
    if (f != fanout_.end()) f->second.erase(from);
  }
}

bool Router::markSeen(const std::string& id) {
  auto now = now_();
  auto [it, fresh] = seen_.try_emplace(id, now);
  if (!fresh) return false;
  seen_order_.emplace_back(now, id);
  while (seen_order_.size() > params_.MaxSeenEntries) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  return true;
}

void Router::handleMessage(const PeerId& from, const pb::Message& m) {
  const std::string& topic = m.topic();
  if (!subscribed_.count(topic)) {
    // Only topics we take part in are relayed; anything else is noise from this peer.
    counters_.MessagesUnknownTopic++;
    return;
  }
  if (m.data().size() > params_.MaxMessageSize) {
    counters_.MessagesTooLarge++;
    return;
  }
  std::string id = DefaultMessageID(m);
  promises_.erase(id);
  if (seen_.count(id)) {
    counters_.MessagesDuplicate++;
    if (score_) score_->DuplicateMessage(id, from, topic);
    return;
  }
  if (m.from() == self_.Bytes()) return;  // our own message coming back
  auto sig = CheckSignature(m);
  if (sig != SignatureCheck::kValid) {
    // Not marked seen: a forged copy must not shadow the genuine message with the same id.
    counters_.MessagesRejected++;
    if (score_)
      score_->RejectMessage(id, from, topic,
                            sig == SignatureCheck::kMissing ? RejectReason::kMissingSignature
                                                            : RejectReason::kInvalidSignature);
    return;
  }
  markSeen(id);
  if (score_) score_->ValidateMessage(id);
  Message msg{id, topic, m.data(), PeerId::FromBytes(m.from()), m.seqno(), from};
  auto v = validators_.find(topic);
  if (v != validators_.end()) {
    ValidationResult r = ValidationResult::kReject;
    try {
      r = v->second(from, msg);
    } catch (...) {
    }
    if (r != ValidationResult::kAccept) {
      counters_.MessagesRejected += r == ValidationResult::kReject;
      if (score_)
        score_->RejectMessage(id, from, topic,
                              r == ValidationResult::kReject ? RejectReason::kValidationFailed
                                                             : RejectReason::kIgnored);
      return;
    }
  }
  if (score_) score_->DeliverMessage(id, from, topic);
  cachePut(id, m);
  counters_.MessagesDelivered++;
  if (hooks_.Deliver) hooks_.Deliver(msg);
  forward(m, id, from, false);
}

void Router::cachePut(const std::string& id, const pb::Message& m) {
  if (cache_.size() >= params_.MaxCacheEntries) return;
  cache_[id].Msg = m;
  history_.front().emplace_back(id, m.topic());
}

void Router::forward(const pb::Message& m, const std::string& id, const PeerId& source, bool own) {
  const std::string& topic = m.topic();
  std::set<PeerId> to;
  auto tp = topic_peers_.find(topic);
  if (tp != topic_peers_.end()) {
    for (const auto& p : tp->second) {
      const PeerState& ps = peers_.at(p);
      bool flood = !isGossip(ps) || (own && params_.FloodPublish);
      if (flood && score(p) >= thresholds_.PublishThreshold) to.insert(p);
    }
  }
  auto mesh = mesh_.find(topic);
  if (mesh != mesh_.end()) {
    to.insert(mesh->second.begin(), mesh->second.end());
  } else if (own && !params_.FloodPublish) {
    auto& fan = fanout_[topic];
    if (fan.empty() && tp != topic_peers_.end()) {
      std::vector<PeerId> cands;
      for (const auto& p : tp->second)
        if (isGossip(peers_.at(p)) && score(p) >= thresholds_.PublishThreshold) cands.push_back(p);
      cands = shuffled(cands);
      for (int i = 0; i < params_.D && i < static_cast<int>(cands.size()); i++)
        fan.insert(cands[i]);
    }
    to.insert(fan.begin(), fan.end());
    last_pub_[topic] = now_();
  }
  if (own) last_pub_[topic] = now_();
  for (const auto& p : to) {
    if (p == source || p.Bytes() == m.from()) continue;
    pb::RPC rpc;
    *rpc.add_publish() = m;
    send(p, std::move(rpc));
  }
}

std::string Router::Publish(const std::string& topic, std::string data) {
  if (data.size() > params_.MaxMessageSize)
    throw Error(Errc::kLimit, "message of " + std::to_string(data.size()) +
                                  " bytes exceeds the limit of " +
                                  std::to_string(params_.MaxMessageSize));
  pb::Message m;
  m.set_from(self_.Bytes());
  m.set_data(std::move(data));
  std::string seq(8, '\0');
  uint64_t s = ++seqno_;
  for (int i = 7; i >= 0; i--, s >>= 8) seq[i] = static_cast<char>(s & 0xff);
  m.set_seqno(seq);
  m.set_topic(topic);
  SignMessage(key_, m);
  std::string id = DefaultMessageID(m);
  markSeen(id);
  cachePut(id, m);
  if (subscribed_.count(topic) && hooks_.Deliver)
    hooks_.Deliver(Message{id, topic, m.data(), self_, m.seqno(), self_});
  forward(m, id, self_, true);
  return id;
}

void Router::handleIHave(const PeerId& from, const pb::ControlMessage& c, pb::ControlMessage& out) {
  if (c.ihave_size() == 0) return;
  if (score(from) < thresholds_.GossipThreshold) return;
  int& have = peer_have_[from];
  int& asked = peer_asked_[from];
  // (the id as the peer wrote it, ours): the IWANT names the peer's form, the seen cache and
  // the promise ours, which the delivered message is checked under.
  std::vector<std::pair<std::string, std::string>> want;
  std::unordered_set<std::string> dedup;
  for (const auto& ih : c.ihave()) {
    if (++have > params_.MaxIHaveMessages) break;
    if (asked >= params_.MaxIHaveLength) break;
    if (!mesh_.count(ih.topicid())) continue;
    for (const auto& theirs : ih.messageids()) {
      if (want.size() + asked >= static_cast<size_t>(params_.MaxIHaveLength)) break;
      std::string id = ownID(from, theirs);
      if (seen_.count(id) || promises_.count(id) || !dedup.insert(id).second) continue;
      want.emplace_back(theirs, std::move(id));
    }
  }
  if (want.empty()) return;
  asked += static_cast<int>(want.size());
  want = shuffled(want);
  // One promise per IWANT: the peer is penalised when it does not deliver that message in time.
  promises_[want.front().second][from] = now_() + params_.IWantFollowupTime;
  auto* iw = out.add_iwant();
  for (auto& [theirs, id] : want) iw->add_messageids(std::move(theirs));
}

std::string Router::ownID(const PeerId& from, const std::string& id) {
  std::string own = KeyFormToDefault(id);
  // The form of the peer's own ids is the best evidence: it overrides what its identify said.
  peers_.at(from).KeyFormIDs = own.size() != id.size();
  return own;
}

void Router::handleIWant(const PeerId& from, const pb::ControlMessage& c, pb::RPC& out) {
  if (c.iwant_size() == 0) return;
  if (score(from) < thresholds_.GossipThreshold) return;
  size_t n = 0;
  for (const auto& iw : c.iwant()) {
    for (const auto& theirs : iw.messageids()) {
      if (++n > static_cast<size_t>(params_.MaxIHaveLength)) return;
      auto it = cache_.find(ownID(from, theirs));
      if (it == cache_.end()) continue;
      int& tx = it->second.Transmissions[from];
      if (++tx > params_.GossipRetransmission) continue;
      *out.add_publish() = it->second.Msg;
    }
  }
}

void Router::addBackoff(Backoffs& bs, const PeerId& p, const std::string& topic,
                        Clock::duration d) {
  auto until = now_() + d;
  auto& b = bs[topic][p];
  if (b < until) b = until;
}

std::optional<Clock::time_point> Router::backoffUntil(const PeerId& p,
                                                      const std::string& topic) const {
  std::optional<Clock::time_point> until;
  for (const Backoffs* bs : {&backoff_, &peer_backoff_}) {
    auto t = bs->find(topic);
    if (t == bs->end()) continue;
    auto it = t->second.find(p);
    if (it != t->second.end() && (!until || it->second > *until)) until = it->second;
  }
  return until;
}

bool Router::inBackoff(const PeerId& p, const std::string& topic) const {
  auto until = backoffUntil(p, topic);
  return until && *until > now_();
}

pb::ControlPrune Router::makePrune(const PeerId& to, const std::string& topic, bool px,
                                   bool unsubscribe) {
  pb::ControlPrune pr;
  pr.set_topicid(topic);
  auto backoff = unsubscribe ? params_.UnsubscribeBackoff : params_.PruneBackoff;
  const PeerState& ps = peers_.at(to);
  if (!isV11(ps)) return pr;
  pr.set_backoff(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  if (!px) return pr;
  std::vector<PeerId> cands;
  auto tp = topic_peers_.find(topic);
  if (tp != topic_peers_.end())
    for (const auto& p : tp->second)
      if (p != to && isGossip(peers_.at(p)) && score(p) >= 0) cands.push_back(p);
  cands = shuffled(cands);
  for (int i = 0; i < params_.PrunePeers && i < static_cast<int>(cands.size()); i++)
    pr.add_peers()->set_peerid(cands[i].Bytes());
  return pr;
}

void Router::graft(const PeerId& p, const std::string& topic) {
  mesh_[topic].insert(p);
  if (score_) score_->Graft(p, topic);
}

void Router::handleGraft(const PeerId& from, const pb::ControlMessage& c, pb::ControlMessage& out) {
  const PeerState& ps = peers_.at(from);
  for (const auto& g : c.graft()) {
    const std::string& topic = g.topicid();
    auto mesh = mesh_.find(topic);
    if (mesh == mesh_.end()) {
      // Not our topic: refuse without peer exchange so as not to leak peers.
      if (topic.empty() || topic.size() > params_.MaxTopicLength) continue;
      if (out.prune_size() < params_.MaxIHaveMessages)
        *out.add_prune() = makePrune(from, topic, false, false);
      continue;
    }
    if (mesh->second.count(from)) continue;
    auto now = now_();
    if (auto until = backoffUntil(from, topic); until && *until > now) {
      if (score_) {
        score_->AddPenalty(from, 1);
        // A GRAFT right after the PRUNE is flooding: count it twice.
        if (*until - params_.PruneBackoff + params_.GraftFloodThreshold > now)
          score_->AddPenalty(from, 1);
      }
      addBackoff(backoff_, from, topic, params_.PruneBackoff);
      *out.add_prune() = makePrune(from, topic, false, false);
      continue;
    }
    if (score(from) < 0) {
      *out.add_prune() = makePrune(from, topic, false, false);
      addBackoff(backoff_, from, topic, params_.PruneBackoff);
      continue;
    }
    if (static_cast<int>(mesh->second.size()) >= params_.Dhi && !ps.Outbound) {
      *out.add_prune() = makePrune(from, topic, true, false);
      addBackoff(backoff_, from, topic, params_.PruneBackoff);
      continue;
    }
    graft(from, topic);
  }
}

void Router::handlePrune(const PeerId& from, const pb::ControlMessage& c) {
  std::vector<PeerId> px;
  for (const auto& pr : c.prune()) {
    const std::string& topic = pr.topicid();
    auto mesh = mesh_.find(topic);
    if (mesh == mesh_.end()) continue;
    if (mesh->second.erase(from) && score_) score_->Prune(from, topic);
    auto backoff = pr.has_backoff()
                       ? std::chrono::seconds(std::min<uint64_t>(pr.backoff(), 24 * 3600))
                       : std::chrono::duration_cast<std::chrono::seconds>(params_.PruneBackoff);
    addBackoff(peer_backoff_, from, topic, backoff);
    if (pr.peers_size() == 0 || score(from) < thresholds_.AcceptPXThreshold) continue;
    for (const auto& pi : pr.peers()) {
      if (static_cast<int>(px.size()) >= params_.PrunePeers) break;
      auto p = ParsePeer(pi.peerid());
      if (p && *p != self_ && !peers_.count(*p)) px.push_back(*p);
    }
  }
  if (!px.empty() && hooks_.Connect) hooks_.Connect(px);
}

void Router::Subscribe(const std::string& topic) {
  if (subscribed_[topic]++ > 0) return;
  for (const auto& [p, ps] : peers_) {
    pb::RPC rpc;
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(true);
    s->set_topicid(topic);
    send(p, std::move(rpc));
  }
  join(topic);
}

void Router::Unsubscribe(const std::string& topic) {
  auto it = subscribed_.find(topic);
  if (it == subscribed_.end() || --it->second > 0) return;
  subscribed_.erase(it);
  leave(topic);
  for (const auto& [p, ps] : peers_) {
    pb::RPC rpc;
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(false);
    s->set_topicid(topic);
    send(p, std::move(rpc));
  }
}

void Router::join(const std::string& topic) {
  if (mesh_.count(topic)) return;
  std::set<PeerId>& mesh = mesh_[topic];
  auto fan = fanout_.find(topic);
  if (fan != fanout_.end()) {
    for (const auto& p : fan->second)
      if (score(p) >= 0 && !inBackoff(p, topic)) mesh.insert(p);
    fanout_.erase(fan);
    last_pub_.erase(topic);
  }
  std::vector<PeerId> cands;
  auto tp = topic_peers_.find(topic);
  if (tp != topic_peers_.end())
    for (const auto& p : tp->second)
      if (!mesh.count(p) && isGossip(peers_.at(p)) && !inBackoff(p, topic) && score(p) >= 0)
        cands.push_back(p);
  cands = shuffled(cands);
  for (size_t i = 0; mesh.size() < static_cast<size_t>(params_.D) && i < cands.size(); i++)
    mesh.insert(cands[i]);
  for (const auto& p : mesh) {
    if (score_) score_->Graft(p, topic);
    pb::RPC rpc;
    rpc.mutable_control()->add_graft()->set_topicid(topic);
    send(p, std::move(rpc));
  }
}

void Router::leave(const std::string& topic) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return;
  std::set<PeerId> mesh = std::move(it->second);
  mesh_.erase(it);
  for (const auto& p : mesh) {
    if (score_) score_->Prune(p, topic);
    addBackoff(backoff_, p, topic, params_.UnsubscribeBackoff);
    pb::RPC rpc;
    *rpc.mutable_control()->add_prune() = makePrune(p, topic, true, true);
    send(p, std::move(rpc));
  }
}

void Router::SetTopicValidator(const std::string& topic, TopicValidator v) {
  validators_[topic] = std::move(v);
}
void Router::RemoveTopicValidator(const std::string& topic) { validators_.erase(topic); }

std::vector<PeerId> Router::MeshPeers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<PeerId> Router::TopicPeers(const std::string& topic) const {
  auto it = topic_peers_.find(topic);
  if (it == topic_peers_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> Router::Topics() const {
  std::vector<std::string> v;
  for (const auto& [t, n] : subscribed_) v.push_back(t);
  return v;
}

void Router::applyIWantPenalties() {
  auto now = now_();
  std::unordered_map<PeerId, int> broken;
  for (auto it = promises_.begin(); it != promises_.end();) {
    for (auto p = it->second.begin(); p != it->second.end();) {
      if (p->second < now) {
        broken[p->first]++;
        counters_.BrokenPromises++;
        p = it->second.erase(p);
      } else {
        ++p;
      }
    }
    it = it->second.empty() ? promises_.erase(it) : std::next(it);
  }
  if (!score_) return;
  for (const auto& [p, n] : broken) score_->AddPenalty(p, n);
}

void Router::maintainMesh(const std::string& topic, std::set<PeerId>& mesh) {
  auto prune = [&](const PeerId& p, bool px) {
    mesh.erase(p);
    if (score_) score_->Prune(p, topic);
    addBackoff(backoff_, p, topic, params_.PruneBackoff);
    *pending_[p].Control.add_prune() = makePrune(p, topic, px, false);
  };
  auto add = [&](const PeerId& p) {
    graft(p, topic);
    pending_[p].Control.add_graft()->set_topicid(topic);
  };
  auto candidates = [&](auto pred) {
    std::vector<PeerId> v;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return v;
    for (const auto& p : tp->second)
      if (!mesh.count(p) && isGossip(peers_.at(p)) && !inBackoff(p, topic) && pred(p))
        v.push_back(p);
    return shuffled(v);
  };

  for (const auto& p : std::vector<PeerId>(mesh.begin(), mesh.end()))
    if (score(p) < 0) prune(p, false);

  if (static_cast<int>(mesh.size()) < params_.Dlo) {
    auto c = candidates([&](const PeerId& p) { return score(p) >= 0; });
    for (size_t i = 0; static_cast<int>(mesh.size()) < params_.D && i < c.size(); i++) add(c[i]);
  }

  if (static_cast<int>(mesh.size()) > params_.Dhi) {
    std::vector<PeerId> v(mesh.begin(), mesh.end());
    v = shuffled(v);
    std::stable_sort(v.begin(), v.end(),
                     [&](const PeerId& a, const PeerId& b) { return score(a) > score(b); });
    // The best Dscore stay; the rest of the D places go to random peers, with Dout outbound.
    std::vector<PeerId> keep(v.begin(), v.begin() + params_.Dscore);
    std::vector<PeerId> rest = shuffled(std::vector<PeerId>(v.begin() + params_.Dscore, v.end()));
    int out = 0;
    for (const auto& p : keep) out += peers_.at(p).Outbound;
    std::vector<PeerId> chosen;
    for (const auto& p : rest)
      if (out < params_.Dout && peers_.at(p).Outbound &&
          static_cast<int>(keep.size() + chosen.size()) < params_.D) {
        chosen.push_back(p);
        out++;
      }
    for (const auto& p : rest)
      if (static_cast<int>(keep.size() + chosen.size()) < params_.D &&
          std::find(chosen.begin(), chosen.end(), p) == chosen.end())
        chosen.push_back(p);
    std::set<PeerId> stay(keep.begin(), keep.end());
    stay.insert(chosen.begin(), chosen.end());
    for (const auto& p : v)
      if (!stay.count(p)) prune(p, true);
  }

  if (static_cast<int>(mesh.size()) >= params_.Dlo) {
    int out = 0;
    for (const auto& p : mesh) out += peers_.at(p).Outbound;
    if (out < params_.Dout) {
      auto c = candidates([&](const PeerId& p) { return peers_.at(p).Outbound && score(p) >= 0; });
      for (size_t i = 0; out < params_.Dout && i < c.size(); i++, out++) add(c[i]);
    }
  }

  if (score_ && ticks_ % params_.OpportunisticGraftTicks == 0 && mesh.size() > 1) {
    std::vector<double> scores;
    for (const auto& p : mesh) scores.push_back(score(p));
    std::sort(scores.begin(), scores.end());
    double median = scores[scores.size() / 2];
    if (median < thresholds_.OpportunisticGraftThreshold) {
      auto c = candidates([&](const PeerId& p) { return score(p) > median; });
      for (int i = 0; i < params_.OpportunisticGraftPeers && i < static_cast<int>(c.size()); i++)
        add(c[i]);
    }
  }
}

void Router::maintainFanout() {
  auto now = now_();
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto lp = last_pub_.find(it->first);
    if (lp == last_pub_.end() || now - lp->second > params_.FanoutTTL) {
      last_pub_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    auto& fan = it->second;
    auto tp = topic_peers_.find(it->first);
    for (auto p = fan.begin(); p != fan.end();) {
      bool gone = tp == topic_peers_.end() || !tp->second.count(*p) ||
                  score(*p) < thresholds_.PublishThreshold;
      p = gone ? fan.erase(p) : std::next(p);
    }
    if (static_cast<int>(fan.size()) < params_.D && tp != topic_peers_.end()) {
      std::vector<PeerId> c;
      for (const auto& p : tp->second)
        if (!fan.count(p) && isGossip(peers_.at(p)) && score(p) >= thresholds_.PublishThreshold)
          c.push_back(p);
      c = shuffled(c);
      for (size_t i = 0; static_cast<int>(fan.size()) < params_.D && i < c.size(); i++)
        fan.insert(c[i]);
    }
    ++it;
  }
}

std::vector<std::string> Router::recentIDs(const std::string& topic) const {
  std::vector<std::string> ids;
  for (int w = 0; w < params_.HistoryGossip && w < static_cast<int>(history_.size()); w++)
    for (const auto& [id, t] : history_[w])
      if (t == topic) ids.push_back(id);
  return ids;
}

void Router::addIHave(const PeerId& p, const std::string& topic, std::vector<std::string> ids) {
  if (ids.empty()) return;
  if (static_cast<int>(ids.size()) > params_.MaxIHaveLength) {
    ids = shuffled(std::move(ids));
    ids.resize(params_.MaxIHaveLength);
  }
  auto* ih = pending_[p].Control.add_ihave();
  ih->set_topicid(topic);
  bool key_form = peers_.at(p).KeyFormIDs;
  for (auto& id : ids) {
    std::optional<std::string> k;
    if (key_form) k = DefaultToKeyForm(id);
    ih->add_messageids(k ? std::move(*k) : std::move(id));
  }
}

void Router::offerRecent(const PeerId& p, const std::string& topic) {
  if (score(p) < thresholds_.GossipThreshold) return;
  addIHave(p, topic, recentIDs(topic));
}

void Router::emitGossip(const std::string& topic, const std::set<PeerId>& exclude) {
  std::vector<std::string> ids = recentIDs(topic);
  if (ids.empty()) return;
  auto tp = topic_peers_.find(topic);
  if (tp == topic_peers_.end()) return;
  std::vector<PeerId> cands;
  for (const auto& p : tp->second)
    if (!exclude.count(p) && isGossip(peers_.at(p)) && score(p) >= thresholds_.GossipThreshold)
      cands.push_back(p);
  int target = std::max(params_.Dlazy,
                        static_cast<int>(params_.GossipFactor * static_cast<double>(cands.size())));
  cands = shuffled(cands);
  if (static_cast<int>(cands.size()) > target) cands.resize(target);
  for (const auto& p : cands) addIHave(p, topic, ids);
}

void Router::flushPending() {
  std::vector<PeerId> ps;
  for (const auto& [p, pend] : pending_)
    if (!pend.Empty()) ps.push_back(p);
  for (const auto& p : ps) send(p, pb::RPC{});
  pending_.clear();
}

void Router::Heartbeat() {
  ticks_++;
  peer_have_.clear();
  peer_asked_.clear();
  applyIWantPenalties();
  if (score_) score_->Refresh();
  for (auto& [topic, mesh] : mesh_) maintainMesh(topic, mesh);
  maintainFanout();
  for (const auto& [topic, mesh] : mesh_) emitGossip(topic, mesh);
  for (const auto& [topic, fan] : fanout_) emitGossip(topic, fan);
  flushPending();

  // The newest window is at the front; the oldest falls out of the cache.
  for (const auto& [id, t] : history_.back()) cache_.erase(id);
  history_.pop_back();
  history_.emplace_front();

  auto now = now_();
  while (!seen_order_.empty() && now - seen_order_.front().first > params_.SeenTTL) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  for (Backoffs* bs : {&backoff_, &peer_backoff_})
    for (auto t = bs->begin(); t != bs->end();) {
      for (auto p = t->second.begin(); p != t->second.end();)
        p = p->second + params_.HeartbeatInterval < now ? t->second.erase(p) : std::next(p);
      t = t->second.empty() ? bs->erase(t) : std::next(t);
    }
}

}  // namespace libp2p::pubsub
