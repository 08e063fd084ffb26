// The host's event bus: typed events about connections, peers and the host's own addresses.
// Subscribers get every event in emission order per emitting thread; handlers run synchronously
// on the emitting thread and must be short and must not block (post work elsewhere). State-like
// events (reachability) are sticky: a new subscriber first gets their latest value.
//
// Thread-safety: Subscribe, Emit and Subscription::Close are safe from any thread; a handler
// may close its own or other subscriptions, and may emit events.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lib/libp2p/core/peer.h"

namespace libp2p {

struct EvtNewConnection {  // a connection opened, in either direction
  ConnInfo Conn;
};
struct EvtConnectionClosed {
  ConnInfo Conn;
};
struct EvtPeerConnectednessChanged {
  PeerId Peer;
  libp2p::Connectedness Connectedness = libp2p::Connectedness::kNotConnected;
};
// The advertised addresses changed, or someone asks the host to recompute them (Diffs without
// lists, as a program does after changing what its address factory returns).
struct EvtLocalAddressesUpdated {
  bool Diffs = false;
  std::vector<Multiaddr> Current;
  std::vector<Multiaddr> Removed;
};
struct EvtLocalProtocolsUpdated {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};
struct EvtPeerIdentificationCompleted {
  PeerId Peer;
  ConnInfo Conn;
  std::string AgentVersion;
  std::string ProtocolVersion;
  std::vector<std::string> Protocols;
  std::vector<Multiaddr> ListenAddrs;
  Multiaddr ObservedAddr;  // how the peer sees us; may be empty
  // The peer's signed record of its addresses (envelope bytes), verified; empty when it sent
  // none or one that did not verify.
  std::string SignedPeerRecord;
};
struct EvtPeerIdentificationFailed {
  PeerId Peer;
  std::string Reason;
};
struct EvtPeerProtocolsUpdated {
  PeerId Peer;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

// Whether others can dial us: a DHT serves only when publicly reachable.
enum class Reachability { kUnknown, kPublic, kPrivate };
const char* ToString(Reachability r);  // "Unknown", "Public", "Private"

// Our reachability changed (or was forced by the host's options). Sticky: a subscriber that
// comes later gets the current value at once.
struct EvtLocalReachabilityChanged {
  libp2p::Reachability Reachability = libp2p::Reachability::kUnknown;
};

using Event =
    std::variant<EvtNewConnection, EvtConnectionClosed, EvtPeerConnectednessChanged,
                 EvtLocalAddressesUpdated, EvtLocalProtocolsUpdated, EvtPeerIdentificationCompleted,
                 EvtPeerIdentificationFailed, EvtPeerProtocolsUpdated, EvtLocalReachabilityChanged>;

class EventBus {
 public:
  // Unsubscribes when closed or destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void Close();

   private:
    friend class EventBus;
    struct State;
    std::shared_ptr<State> state_;
  };

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  Subscription Subscribe(std::function<void(const Event&)> handler);
  // Only events of type T.
  template <class T>
  Subscription SubscribeTo(std::function<void(const T&)> handler) {
    return Subscribe([h = std::move(handler)](const Event& e) {
      if (auto* v = std::get_if<T>(&e)) h(*v);
    });
  }
  void Emit(const Event& e);
  // Emits e and keeps it as the state of its event type: every later subscriber gets the latest
  // sticky event of each type when it subscribes (on the subscribing thread).
  void EmitSticky(const Event& e);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p
