// GossipSub on a libp2p host: topics to join, subscriptions to read, publishing, topic
// validators and peer scores. This is the thin network side of the router (router.h): it keeps
// one outgoing stream per peer with a bounded queue of RPCs, reads the peers' incoming streams,
// follows connections through the host's event bus and runs the heartbeat.
//
// Thread-safety: every method is safe to call from any thread; the router runs under one mutex
// that is never held across a suspension. GossipSub::New returns a shared_ptr; the router lives
// until Close and the last reference are gone. Subscriptions and topics are shared_ptrs too.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/host/host.h"
#include "lib/libp2p/pubsub/params.h"
#include "lib/libp2p/pubsub/score.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::pubsub {

struct Options {
  GossipSubParams Params;
  std::optional<PeerScoreParams> ScoreParams;  // no scoring when absent
  PeerScoreThresholds Thresholds;
  size_t MaxRPCSize = (1 << 20) + (64 << 10);  // one frame on the wire
  size_t PeerQueueSize = 512;                  // outgoing RPCs waiting per peer
  size_t SubscriptionBuffer = 256;             // messages waiting per subscription
  uint64_t Seed = 0;                           // random source; 0 picks one
};

class Subscription {
 public:
  struct Impl;
  explicit Subscription(std::shared_ptr<Impl> impl);
  ~Subscription();  // cancels
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message of the topic. Throws libp2p::Error kClosed once the subscription was
  // cancelled or the router closed. Messages that arrive while the buffer is full are dropped.
  boost::asio::awaitable<Message> Next();
  // Stops the subscription; a pending Next fails with kClosed. Idempotent.
  void Cancel();
  const std::string& Topic() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class GossipSub;

class Topic {
 public:
  Topic(std::weak_ptr<GossipSub> ps, std::string name)
      : ps_(std::move(ps)), name_(std::move(name)) {}
  // A new subscription; the first one makes this node a member of the topic's mesh. Throws
  // libp2p::Error kClosed after Close.
  std::shared_ptr<Subscription> Subscribe();
  // Signs and sends data to the topic's peers (all of them above the publish threshold: flood
  // publishing). Throws libp2p::Error kLimit for data over the size limit, kClosed after Close.
  void Publish(std::string data);
  std::vector<PeerId> ListPeers() const;  // peers known to be subscribed to the topic
  const std::string& Name() const { return name_; }

 private:
  std::weak_ptr<GossipSub> ps_;
  std::string name_;
};

class GossipSub : public std::enable_shared_from_this<GossipSub> {
 public:
  // Registers the "/meshsub/1.1.0", "/meshsub/1.0.0" and "/floodsub/1.0.0" handlers on the host
  // and starts the heartbeat. Throws libp2p::Error when the score parameters or thresholds are
  // refused.
  static std::shared_ptr<GossipSub> New(boost::asio::io_context& ioc, std::shared_ptr<Host> host,
                                        Options opts = {});
  ~GossipSub();
  GossipSub(const GossipSub&) = delete;
  GossipSub& operator=(const GossipSub&) = delete;

  // Joins a topic once; a second Join of the same name throws libp2p::Error
  // ("topic already exists").
  std::shared_ptr<pubsub::Topic> Join(const std::string& topic);
  void RegisterTopicValidator(const std::string& topic, TopicValidator v);
  void UnregisterTopicValidator(const std::string& topic);

  double PeerScore(const PeerId& p) const;
  std::vector<PeerId> ListPeers(const std::string& topic) const;
  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  std::vector<std::string> GetTopics() const;  // topics with a live subscription
  RouterCounters Stats() const;
  uint64_t DroppedRPCs() const;  // outgoing RPCs dropped on full peer queues

  // Unregisters the handlers, closes streams and subscriptions. Idempotent.
  void Close();

  struct Impl;

 private:
  friend class pubsub::Topic;
  explicit GossipSub(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p::pubsub
