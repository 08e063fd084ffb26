// The gossipsub v1.1 router as a state machine: it is fed with peers coming and going, the
// RPCs they send, heartbeats and local publications, and answers with RPCs to send, messages
// to deliver to local subscribers and peers to connect to (peer exchange). It has no sockets
// and reads the time only from its clock function, so every rule can be tested directly.
//
// It speaks "/meshsub/1.1.0", "/meshsub/1.0.0" (no peer exchange, no back-off in PRUNE) and
// "/floodsub/1.0.0" (no control messages; every message of its topics is forwarded to it).
// Messages are signed strictly: own messages carry author, seqno and signature; received ones
// without a valid signature are dropped and counted against the deliverer.
//
// Not thread-safe: the owner serialises every call (the network side holds one mutex). The
// hooks are called synchronously from inside the calls and must not call back into the router.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/pubsub/params.h"
#include "lib/libp2p/pubsub/score.h"
#include "rpc.pb.h"

namespace libp2p::pubsub {

// The default message id: the author's peer ID bytes followed by the seqno bytes.
std::string DefaultMessageID(const pb::Message& m);
// js-libp2p's default form of that id puts the author's public key (protobuf) where we put the
// peer ID; for keys that the peer ID embeds the two differ only by the ID's two-byte prefix.
// KeyFormToDefault answers the default id for an id of either form (the id itself when it is
// not in the key form); DefaultToKeyForm the key form of a default id, or nullopt when the
// author's peer ID does not embed its key.
std::string KeyFormToDefault(const std::string& id);
std::optional<std::string> DefaultToKeyForm(const std::string& id);

enum class SignatureCheck { kValid, kMissing, kInvalid };
// Strict signature check: from, seqno and signature present, the key (embedded in the peer ID
// or carried in "key" and matching it) verifies "libp2p-pubsub:" + the message without
// signature and key.
SignatureCheck CheckSignature(const pb::Message& m);
// Fills signature (and key when the peer ID does not embed it) with the author's key.
void SignMessage(const PrivateKey& key, pb::Message& m);

class Router {
 public:
  struct Hooks {
    std::function<void(const PeerId&, const pb::RPC&)> Send;  // must not block
    std::function<void(const Message&)> Deliver;
    std::function<void(const std::vector<PeerId>&)> Connect;  // peers learnt by PX
  };
  using Counters = RouterCounters;

  // score_params absent: no scoring (every peer scores 0). Throws libp2p::Error when the
  // parameters or thresholds are refused.
  Router(PrivateKey key, GossipSubParams params, std::optional<PeerScoreParams> score_params,
         PeerScoreThresholds thresholds, Hooks hooks, ClockFn now, uint64_t seed);

  // A peer with a pubsub stream; protocol is the id negotiated with it. ips: the addresses of
  // its connections, for IP colocation. Sends it our subscriptions.
  void AddPeer(const PeerId& p, const std::string& protocol, bool outbound,
               const std::vector<std::string>& ips);
  void RemovePeer(const PeerId& p);
  // A new stream with a known peer, which may be a new process of it that knows nothing of
  // us: sends our subscriptions again and a GRAFT for each topic whose mesh holds the peer,
  // and drops the backoffs its earlier PRUNEs asked for.
  void Resync(const PeerId& p);
  bool HasPeer(const PeerId& p) const { return peers_.count(p) > 0; }
  // The peer names messages by the key form (js-libp2p on its defaults, known from its
  // identify): our IHAVEs to it use that form from the first one, before its own ids show it.
  void UseKeyFormIDs(const PeerId& p) {
    auto it = peers_.find(p);
    if (it != peers_.end()) it->second.KeyFormIDs = true;
  }

  // One RPC from a peer. Returns false (and does nothing) when the bytes are not an RPC.
  bool HandleRPCBytes(const PeerId& from, std::string_view bytes);
  void HandleRPC(const PeerId& from, const pb::RPC& rpc);

  // Subscriptions are counted: the first announces the topic and joins its mesh, the last
  // leaves it.
  void Subscribe(const std::string& topic);
  void Unsubscribe(const std::string& topic);
  // Signs and sends a message; delivers it to own subscribers too. Returns its id. Throws
  // libp2p::Error kLimit for data over MaxMessageSize.
  std::string Publish(const std::string& topic, std::string data);

  void SetTopicValidator(const std::string& topic, TopicValidator v);
  void RemoveTopicValidator(const std::string& topic);

  void Heartbeat();

  double Score(const PeerId& p) const { return score_ ? score_->Score(p) : 0; }
  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  std::vector<PeerId> TopicPeers(const std::string& topic) const;  // peers subscribed to it
  std::vector<std::string> Topics() const;                         // our subscriptions
  const Counters& Stats() const { return counters_; }
  const PeerId& Self() const { return self_; }
  const GossipSubParams& Params() const { return params_; }
  const PeerScoreThresholds& Thresholds() const { return thresholds_; }

 private:
  struct PeerState {
    std::string Protocol;
    bool Outbound = false;
    bool KeyFormIDs = false;  // names messages in IHAVE/IWANT by the key form (js defaults)
    std::set<std::string> Topics;
  };
  struct CacheEntry {
    pb::Message Msg;
    std::unordered_map<PeerId, int> Transmissions;
  };
  struct Pending {  // control messages piggybacked on the next RPC to a peer
    pb::ControlMessage Control;
    bool Empty() const {
      return Control.ihave_size() == 0 && Control.iwant_size() == 0 && Control.graft_size() == 0 &&
             Control.prune_size() == 0;
    }
  };

  bool isGossip(const PeerState& ps) const { return ps.Protocol != kFloodSubID; }
  bool isV11(const PeerState& ps) const { return ps.Protocol == kGossipSubID11; }
  double score(const PeerId& p) const { return Score(p); }
  void send(const PeerId& p, pb::RPC rpc);
  pb::RPC hello() const;  // our subscriptions
  void handleSubscriptions(const PeerId& from, const pb::RPC& rpc);
  void handleMessage(const PeerId& from, const pb::Message& m);
  void handleIHave(const PeerId& from, const pb::ControlMessage& c, pb::ControlMessage& out);
  void handleIWant(const PeerId& from, const pb::ControlMessage& c, pb::RPC& out);
  // Our id for a message id that from wrote in IHAVE/IWANT; notes the form it uses.
  std::string ownID(const PeerId& from, const std::string& id);
  void handleGraft(const PeerId& from, const pb::ControlMessage& c, pb::ControlMessage& out);
  void handlePrune(const PeerId& from, const pb::ControlMessage& c);
  void forward(const pb::Message& m, const std::string& id, const PeerId& source, bool own);
  void join(const std::string& topic);
  void leave(const std::string& topic);
  void graft(const PeerId& p, const std::string& topic);  // mesh add + score, no RPC
  pb::ControlPrune makePrune(const PeerId& to, const std::string& topic, bool px, bool unsubscribe);
  using Backoffs = std::map<std::string, std::unordered_map<PeerId, Clock::time_point>>;
  void addBackoff(Backoffs& b, const PeerId& p, const std::string& topic, Clock::duration d);
  bool inBackoff(const PeerId& p, const std::string& topic) const;
  std::optional<Clock::time_point> backoffUntil(const PeerId& p, const std::string& topic) const;
  void forgetPeerBackoffs(const PeerId& p);
  bool markSeen(const std::string& id);  // false when already seen
  void cachePut(const std::string& id, const pb::Message& m);
  void emitGossip(const std::string& topic, const std::set<PeerId>& exclude);
  std::vector<std::string> recentIDs(const std::string& topic) const;  // the gossip windows
  void addIHave(const PeerId& p, const std::string& topic, std::vector<std::string> ids);
  void offerRecent(const PeerId& p, const std::string& topic);
  void applyIWantPenalties();
  void maintainMesh(const std::string& topic, std::set<PeerId>& mesh);
  void maintainFanout();
  void flushPending();
  template <class T>
  std::vector<T> shuffled(std::vector<T> v) {
    std::shuffle(v.begin(), v.end(), rng_);
    return v;
  }

  PrivateKey key_;
  PeerId self_;
  GossipSubParams params_;
  PeerScoreThresholds thresholds_;
  std::unique_ptr<PeerScore> score_;
  Hooks hooks_;
  ClockFn now_;
  std::mt19937_64 rng_;
  uint64_t seqno_;

  std::unordered_map<PeerId, PeerState> peers_;
  std::map<std::string, std::set<PeerId>> topic_peers_;
  std::map<std::string, int> subscribed_;  // topic -> local subscription count
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Clock::time_point> last_pub_;
  // Backoffs after our PRUNE, kept across reconnects, and those a peer asked for in its PRUNE
  // (we do not graft it then), which belong to its session: a restarted peer does not know them.
  Backoffs backoff_, peer_backoff_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::deque<std::vector<std::pair<std::string, std::string>>> history_;  // (id, topic)
  std::unordered_map<std::string, Clock::time_point> seen_;
  std::deque<std::pair<Clock::time_point, std::string>> seen_order_;
  std::unordered_map<PeerId, int> peer_have_;   // IHAVEs taken this heartbeat
  std::unordered_map<PeerId, int> peer_asked_;  // ids asked for this heartbeat
  std::unordered_map<std::string, std::unordered_map<PeerId, Clock::time_point>> promises_;
  std::unordered_map<PeerId, Pending> pending_;
  std::map<std::string, TopicValidator> validators_;
  uint64_t ticks_ = 0;
  Counters counters_;
};

}  // namespace libp2p::pubsub
