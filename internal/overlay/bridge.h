// The path bridge: the mesh overlay helps the libp2p node find its peers. When the overlay
// learns of a node (a link comes up, the router finds a path to its key) the two exchange their
// libp2p listen addresses in overlay packets of type 3, signed with the node key, enter them in
// the libp2p address book and connect. When a libp2p connection to a tarn peer comes up, the
// addresses of the other tarn peers are passed along unsigned, so that the tarn peers of one
// node learn of each other. The overlay key and the libp2p key of a node are one Ed25519 key.
//
// An unsigned exchange (a relay of a third peer's addresses) is taken only from a tarn peer
// that passed the organisation filter, and only fills the address book: it never starts a
// dial or a reply by itself. A signed one must verify under the key of the peer it names.
//
// Every exchange that is answered with an exchange, relayed or dialled on could start another
// one, so the bridge answers only what told it something new (or, for lost packets, once a
// reply window), relays a node's exchange to each tarn peer once a window, and keeps at most
// one dial per peer in flight, the next no sooner than the throttle after the last.
//
// Anyone can make keys and sign exchanges with them, so nothing here grows with them: every
// table holds at most maxEntries keys and forgets what its window no longer needs, replies and
// relays come out of one budget per second and dials out of another, the bridge runs at most
// maxTasks tasks at once, and a relay or a round of sharing reaches at most fanout tarn peers
// (linked ones first).
//
// Thread-safety: every method may be called from any thread; work that waits (connecting,
// replying, the delay after a libp2p connection) runs on tasks of the bridge's own, which end
// when the bridge is destroyed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peerid.h"

namespace velk::overlay {

class Transport;

// What the bridge needs of the libp2p host.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual mf::PeerId ID() const = 0;
  virtual std::vector<mf::Multiaddr> Addrs() const = 0;  // current listen addresses
  virtual bool Connected(const mf::PeerId& p) const = 0;
  virtual std::vector<mf::Multiaddr> PeerAddrs(const mf::PeerId& p) const = 0;
  virtual void AddAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs,
                        std::chrono::seconds ttl) = 0;
  // Connects to the peer at its address-book addresses within timeout; done gets "" or the
  // error text, on any thread.
  virtual void Connect(const mf::PeerId& p, std::chrono::milliseconds timeout,
                       std::function<void(const std::string& err)> done) = 0;
};

// The signed text of an address exchange: ["<pid>"] followed by the sorted addresses as a JSON
// array, no white space, <, > and & escaped.
std::string addrExchangeSigningText(const std::string& pid, std::vector<std::string> addrs);

// Keys noted with a time (and a value) for as long as a window needs them: at most cap keys;
// when room is needed the keys noted longer than the window ago are forgotten, oldest first,
// so that a note costs the same however full the table is. Not thread-safe.
template <class V = bool>
class windowTable {
 public:
  using time = std::chrono::steady_clock::time_point;
  struct entry {
    time at;
    V value{};
  };
  const entry* find(const std::string& k) const {
    auto it = m_.find(k);
    return it == m_.end() ? nullptr : &it->second;
  }
  // Notes k at now; false when k is new and the table is full of keys younger than window.
  bool put(const std::string& k, time now, std::chrono::milliseconds window, size_t cap,
           V value = {}) {
    auto it = m_.find(k);
    if (it == m_.end()) {
      while (!order_.empty() && now - order_.front().first >= window) {
        auto old = m_.find(order_.front().second);
        if (old != m_.end() && old->second.at == order_.front().first) m_.erase(old);
        order_.pop_front();
      }
      if (m_.size() >= cap) return false;
      it = m_.emplace(k, entry{}).first;
    }
    it->second = entry{now, std::move(value)};
    order_.emplace_back(now, k);
    if (order_.size() > 2 * cap + 64) {
      // Notes of keys noted again since: drop them, keeping the order of the rest.
      order_.clear();
      for (const auto& [key, e] : m_) order_.emplace_back(e.at, key);
      std::sort(order_.begin(), order_.end());
    }
    return true;
  }
  size_t size() const { return m_.size(); }

 private:
  std::map<std::string, entry> m_;
  std::deque<std::pair<time, std::string>> order_;
};

class PathBridge {
 public:
  // host may be null (then the bridge only registers tarn peers); transport may be set later
  // with SetTransport. A throttle of zero or less means 1 second.
  PathBridge(std::shared_ptr<BridgeHost> host, Transport* transport,
             std::chrono::milliseconds throttle);
  ~PathBridge();

  // Registers the type-3 handler and the link-up hook on the transport.
  void SetTransport(Transport* t);
  void OnPathNotify(const std::string& key);
  void onOverlayPeerConnected(const std::string& key);
  void handleAddrExchange(const std::string& sender, const std::string& packet);
  // The libp2p host's notification of a new connection to peer (inbound or outbound).
  void onLibp2pConnected(const mf::PeerId& peer);
  void sendAddrExchange(const std::string& key);
  void gossipPeerAddrs(const std::string& sender, const std::string& packet);
  void shareAllPeers();
  bool sendPeerAddrs(const std::string& key, const mf::PeerId& peer,
                     const std::vector<mf::Multiaddr>& addrs);
  void connectPeer(const mf::PeerId& peer, const std::string& short_key);

  // The wait after a libp2p connection before the tarn-peer exchange (5 s).
  std::chrono::milliseconds libp2pConnectedDelay{5000};
  // How long an exchange that brings nothing new goes unanswered and a relayed one is not
  // relayed again to the same tarn peer (30 s).
  std::chrono::milliseconds replyWindow{30000};
  // The bounds named above.
  size_t maxEntries = 4096;
  size_t maxTasks = 64;
  size_t fanout = 16;
  double repliesPerSecond = 20;
  double dialsPerSecond = 10;

  // The entries of the tables, for tests of the bounds.
  size_t tableSizes();

 private:
  bool allowed(const std::string& key) const;
  // Whether an exchange from sender is to be answered now (and notes the answer).
  bool takeReply(const std::string& sender, bool fresh);
  // Whether a dial to peer may start now (and notes it as in flight).
  bool takeDial(const std::string& peer);
  // One unit of the budget of replies and relays (each makes the router treat its recipients
  // as peers this node talks to, and costs a sealed packet each); mu_ held.
  bool takeBudgetLocked(std::chrono::steady_clock::time_point now);
  // Runs the dial that takeDial let start, or gives its place back.
  void dialLater(const mf::PeerId& pid, const std::string& short_key);
  // False when maxTasks run already (the work is dropped).
  bool spawn(std::function<void()> fn);
  // Waits d; false when the bridge is going away.
  bool sleepFor(std::chrono::milliseconds d);

  std::shared_ptr<BridgeHost> host_;
  Transport* transport_ = nullptr;
  std::mutex mu_;
  windowTable<> recent_;
  std::chrono::milliseconds throttle_;
  windowTable<> replied_;  // by sender key
  // By key: the last libp2p connection that started a tarn-peer exchange.
  windowTable<> connectedAt_;
  // By sender key and tarn peer key: a digest of the exchange last relayed there, and when.
  windowTable<std::string> relayed_;
  double replyTokens_ = 0;
  std::chrono::steady_clock::time_point replyTokensAt_{};
  struct dialRecord {
    std::mutex mu;
    windowTable<> started;  // by peer id
    std::set<std::string> inFlight;
    double tokens = 0;
    std::chrono::steady_clock::time_point tokensAt{};
  };
  std::shared_ptr<dialRecord> dials_ = std::make_shared<dialRecord>();

  std::mutex tasksMu_;
  std::condition_variable tasksCV_;
  int tasks_ = 0;
  bool stopping_ = false;
};

}  // namespace velk::overlay
