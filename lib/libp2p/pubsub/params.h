// The settings and plain values of gossipsub that its users see: protocol ids, the router
// parameters, a delivered message, validators and the router's counters. No wire types.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/core/stream.h"

namespace libp2p::pubsub {

inline constexpr const char* kGossipSubID11 = "/meshsub/1.1.0";
inline constexpr const char* kGossipSubID10 = "/meshsub/1.0.0";
inline constexpr const char* kFloodSubID = "/floodsub/1.0.0";

// The standard gossipsub settings.
struct GossipSubParams {
  int D = 6;
  int Dlo = 5;
  int Dhi = 12;
  int Dscore = 4;
  int Dout = 2;
  int Dlazy = 6;
  double GossipFactor = 0.25;
  int HistoryLength = 5;
  int HistoryGossip = 3;
  Clock::duration HeartbeatInterval = std::chrono::seconds(1);
  Clock::duration FanoutTTL = std::chrono::seconds(60);
  Clock::duration SeenTTL = std::chrono::minutes(2);
  Clock::duration PruneBackoff = std::chrono::minutes(1);
  Clock::duration UnsubscribeBackoff = std::chrono::seconds(10);
  Clock::duration GraftFloodThreshold = std::chrono::seconds(10);
  Clock::duration IWantFollowupTime = std::chrono::seconds(3);
  int PrunePeers = 16;
  int MaxIHaveLength = 5000;  // message ids asked for per peer and heartbeat
  int MaxIHaveMessages = 10;  // IHAVE messages taken per peer and heartbeat
  int GossipRetransmission = 3;
  int OpportunisticGraftTicks = 60;
  int OpportunisticGraftPeers = 2;
  size_t MaxMessageSize = 1 << 20;  // data of one message
  size_t MaxTopicLength = 1024;
  size_t MaxSubscriptionsPerRPC = 1000;
  size_t MaxTopicsPerPeer = 1000;
  size_t MaxSeenEntries = 1 << 20;  // bound on the seen cache whatever the rate
  size_t MaxCacheEntries = 20000;   // messages kept for IWANT; later ones are only relayed
  bool FloodPublish = true;
};

// A message as the router hands it to local subscribers.
struct Message {
  std::string ID;
  std::string Topic;
  std::string Data;
  PeerId From;          // the author, whose signature was checked
  std::string Seqno;    // 8 bytes, big-endian
  PeerId ReceivedFrom;  // the delivering peer; this node's own ID for its own messages
};

enum class ValidationResult { kAccept, kReject, kIgnore };
using TopicValidator = std::function<ValidationResult(const PeerId& from, const Message&)>;

// What the router counted since it started.
struct RouterCounters {
  uint64_t RPCsIgnoredGraylist = 0;
  uint64_t MessagesRejected = 0;
  uint64_t MessagesDuplicate = 0;
  uint64_t MessagesDelivered = 0;
  uint64_t MessagesUnknownTopic = 0;
  uint64_t MessagesTooLarge = 0;
  uint64_t BrokenPromises = 0;  // IWANTs that were not answered in time
};

}  // namespace libp2p::pubsub
