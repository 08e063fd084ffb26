// Peer scoring of gossipsub v1.1: the parameters and thresholds a program passes in, and the
// score keeper that turns what peers do (time in a mesh, first and late deliveries, invalid
// messages, IP sharing, protocol misbehaviour) into one number per peer.
//
// PeerScore is a plain state machine fed with events and the time from a clock function; it has
// no I/O and no lock: its owner (the router) serialises every call.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/core/stream.h"

namespace libp2p::pubsub {

using ClockFn = std::function<Clock::time_point()>;

// Per-topic parameters. A component whose weight is 0 is off and needs no valid decay, cap or
// window.
struct TopicScoreParams {
  double TopicWeight = 0;

  double TimeInMeshWeight = 0;  // P1
  Clock::duration TimeInMeshQuantum = std::chrono::seconds(1);
  double TimeInMeshCap = 0;

  double FirstMessageDeliveriesWeight = 0;  // P2
  double FirstMessageDeliveriesDecay = 0;
  double FirstMessageDeliveriesCap = 0;

  double MeshMessageDeliveriesWeight = 0;  // P3 (negative)
  double MeshMessageDeliveriesDecay = 0;
  double MeshMessageDeliveriesCap = 0;
  double MeshMessageDeliveriesThreshold = 0;
  Clock::duration MeshMessageDeliveriesWindow{0};
  Clock::duration MeshMessageDeliveriesActivation{0};

  double MeshFailurePenaltyWeight = 0;  // P3b (negative)
  double MeshFailurePenaltyDecay = 0;

  double InvalidMessageDeliveriesWeight = 0;  // P4 (negative)
  double InvalidMessageDeliveriesDecay = 0;
};

struct PeerScoreParams {
  std::function<double(const PeerId&)> AppSpecificScore;  // P5; 0 for every peer when empty
  double AppSpecificWeight = 0;

  double IPColocationFactorWeight = 0;  // P6 (negative)
  int IPColocationFactorThreshold = 1;
  std::vector<std::string> IPColocationFactorWhitelist;  // CIDRs ("127.0.0.0/8", "::1/128")

  double BehaviourPenaltyWeight = 0;  // P7 (negative)
  double BehaviourPenaltyThreshold = 0;
  double BehaviourPenaltyDecay = 0;

  Clock::duration DecayInterval = std::chrono::minutes(1);
  double DecayToZero = 0.01;
  Clock::duration RetainScore{0};  // how long a disconnected peer's score is remembered
  Clock::duration SeenMsgTTL{0};   // 0: the router's own seen-cache lifetime

  double TopicScoreCap = 0;  // 0: no cap
  std::map<std::string, TopicScoreParams> Topics;

  // Throws libp2p::Error naming the first value the router refuses.
  void Validate() const;
};

struct PeerScoreThresholds {
  double GossipThreshold = -100;           // below: no gossip to or from the peer
  double PublishThreshold = -200;          // below: no flood publishing to the peer
  double GraylistThreshold = -300;         // below: every RPC of the peer is ignored
  double AcceptPXThreshold = 0;            // peer exchange is taken from peers at or above
  double OpportunisticGraftThreshold = 0;  // median mesh score that triggers opportunistic grafts

  void Validate() const;  // throws libp2p::Error
};

// Why a message was refused; decides whether and whom it is counted against.
enum class RejectReason {
  kMissingSignature,
  kInvalidSignature,
  kValidationFailed,  // a topic validator said reject
  kIgnored,           // a topic validator said ignore: no penalty
};

class PeerScore {
 public:
  PeerScore(PeerScoreParams params, ClockFn now);

  double Score(const PeerId& p) const;

  void AddPeer(const PeerId& p, const std::vector<std::string>& ips);
  void RemovePeer(const PeerId& p);
  void Graft(const PeerId& p, const std::string& topic);
  void Prune(const PeerId& p, const std::string& topic);
  void AddPenalty(const PeerId& p, int count);  // behaviour penalty (P7)

  // Message life cycle, keyed by message id: first seen (validation starts), then one of
  // Deliver / Reject; a copy arriving meanwhile or later is a Duplicate.
  void ValidateMessage(const std::string& id);
  void DeliverMessage(const std::string& id, const PeerId& from, const std::string& topic);
  void RejectMessage(const std::string& id, const PeerId& from, const std::string& topic,
                     RejectReason reason);
  void DuplicateMessage(const std::string& id, const PeerId& from, const std::string& topic);

  // Decays the counters when a decay interval has passed, forgets expired disconnected peers
  // and old delivery records. Cheap when nothing is due; the router calls it every heartbeat.
  void Refresh();

  const PeerScoreParams& Params() const { return params_; }

 private:
  struct TopicStats {
    bool InMesh = false;
    Clock::time_point GraftTime{};
    Clock::duration MeshTime{0};
    double FirstMessageDeliveries = 0;
    double MeshMessageDeliveries = 0;
    bool MeshMessageDeliveriesActive = false;
    double MeshFailurePenalty = 0;
    double InvalidMessageDeliveries = 0;
  };
  struct PeerStats {
    bool Connected = true;
    Clock::time_point Expire{};
    std::map<std::string, TopicStats> Topics;
    std::vector<std::string> IPs;
    double BehaviourPenalty = 0;
  };
  enum class DeliveryStatus { kUnknown, kValid, kInvalid, kIgnored };
  struct DeliveryRecord {
    DeliveryStatus Status = DeliveryStatus::kUnknown;
    Clock::time_point FirstSeen{};
    Clock::time_point Validated{};
    std::unordered_set<PeerId> Peers;  // delivered while the message was being validated
    Clock::time_point Expire{};
  };

  TopicStats* topicStats(PeerStats& ps, const std::string& topic);
  void markInvalid(const PeerId& p, const std::string& topic);
  void markFirst(const PeerId& p, const std::string& topic);
  void markDuplicate(const PeerId& p, const std::string& topic, Clock::time_point validated);
  double ipColocation(const PeerStats& ps) const;
  bool whitelisted(const std::string& ip) const;
  DeliveryRecord& record(const std::string& id);
  void decay();

  PeerScoreParams params_;
  ClockFn now_;
  std::unordered_map<PeerId, PeerStats> peers_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> peer_ips_;
  std::unordered_map<std::string, DeliveryRecord> deliveries_;
  Clock::time_point last_decay_{};
  Clock::duration delivery_ttl_ = std::chrono::minutes(2);
};

}  // namespace libp2p::pubsub
