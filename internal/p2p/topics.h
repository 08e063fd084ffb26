// Package p2p, the node's gossip topic tables and advertised addresses, kept apart from the
// router and the host so that their rules hold whatever runs underneath.
//
// TopicTable keeps one joined handle and one subscription per topic name; its methods are safe
// for concurrent use (one lock, held across the router calls so joins are serialised).
// The address functions keep no state.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/multiformats/multiaddr.h"

namespace velk::p2p {

template <class Handle, class Sub>
class TopicTable {
 public:
  using JoinFn = std::function<std::shared_ptr<Handle>(const std::string&)>;
  using SubscribeFn = std::function<std::shared_ptr<Sub>(Handle&)>;
  using CancelFn = std::function<void(Sub&)>;

  TopicTable(JoinFn join, SubscribeFn subscribe, CancelFn cancel = {})
      : join_(std::move(join)), subscribe_(std::move(subscribe)), cancel_(std::move(cancel)) {}

  // Joins and subscribes once; a second call returns the same subscription. When subscribing
  // fails the joined handle is kept (the router holds the topic from then on), so a later call
  // subscribes on it instead of failing to join again. Router errors pass through.
  std::shared_ptr<Sub> JoinTopic(const std::string& name) {
    std::unique_lock lock(mu_);
    if (auto it = subs_.find(name); it != subs_.end()) return it->second;
    auto handle = handleLocked(name);
    auto sub = subscribe_(*handle);
    subs_[name] = sub;
    return sub;
  }

  // Replaces the topic's subscription, joining first when the name was never joined.
  std::shared_ptr<Sub> ResubscribeTopic(const std::string& name) {
    std::unique_lock lock(mu_);
    if (auto it = subs_.find(name); it != subs_.end()) {
      if (cancel_) cancel_(*it->second);
      subs_.erase(it);
    }
    auto handle = handleLocked(name);
    auto sub = subscribe_(*handle);
    subs_[name] = sub;
    return sub;
  }

  // The joined handle, or null.
  std::shared_ptr<Handle> Topic(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = topics_.find(name);
    return it == topics_.end() ? nullptr : it->second;
  }

 private:
  std::shared_ptr<Handle> handleLocked(const std::string& name) {
    if (auto it = topics_.find(name); it != topics_.end()) return it->second;
    auto handle = join_(name);
    topics_[name] = handle;
    return handle;
  }

  JoinFn join_;
  SubscribeFn subscribe_;
  CancelFn cancel_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Handle>> topics_;
  std::map<std::string, std::shared_ptr<Sub>> subs_;
};

// The error of Publish on a topic that was never joined: "not subscribed to topic %s".
std::string NotSubscribedText(const std::string& topic);

// Whether a host address may be advertised (public-looking addresses and DNS names only).
bool shouldAdvertiseAddr(const mf::Multiaddr& addr);

// What the address factory returns: the announce list plus the extras when announce is not
// empty; else the host's addresses (all of them when advertise_all, else the filtered ones)
// followed by the extras.
std::vector<mf::Multiaddr> AdvertisedAddrs(const std::vector<mf::Multiaddr>& host_addrs,
                                           const std::vector<mf::Multiaddr>& announce,
                                           const std::vector<mf::Multiaddr>& extras,
                                           bool advertise_all);

// Connection manager water marks of max_connections: {high / 2, high}.
inline std::pair<int, int> ConnManagerWaterMarks(int max_connections) {
  return {max_connections / 2, max_connections};
}

}  // namespace velk::p2p
