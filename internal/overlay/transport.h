// The overlay node: the mesh router's packet connection, the link layer that carries it over
// TCP and TLS links (dialled, redialled with back-off, learned from peers, accepted), a table
// of packet handlers by first byte, the signed overlay peer exchange and the tarn peers.
//
// A Transport is built once per process, runs until its context ends or Close, and is safe for
// concurrent use; every operation may be called from any thread. Packet handlers run on the
// receive thread one at a time and must not block. Failures throw velk::Error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/overlay/org.h"
#include "internal/overlay/peermgr.h"
#include "lib/mesh/mesh.h"

namespace velk::overlay {

class Transport;
class linkConn;
class IPv6RWC;

// One link of the link layer, up or down.
struct PeerInfo {
  std::string URI;
  bool Up = false;
  bool Inbound = false;
  std::string LastError;
  std::chrono::system_clock::time_point LastErrorTime{};
  std::string Key, Root;  // lower-case hexadecimal, from the router
  uint64_t Port = 0;
  uint8_t Priority = 0;
  uint64_t RXBytes = 0, TXBytes = 0, RXRate = 0, TXRate = 0;
  std::chrono::nanoseconds Uptime{0}, Latency{0};
  std::string RemoteAddr;
};
std::string PeerInfoJSON(const PeerInfo& p);  // the link table's JSON form
// A peer's public key as log lines name it: its first 8 bytes in hex.
std::string ShortKey(std::string_view key);

struct ConnectedPeer {
  std::string KeyHex;  // first 8 key bytes
  std::string RemoteAddr;
};

struct linkOptions {
  uint8_t priority = 0;
  std::string password;
  std::chrono::milliseconds maxBackoff{4096 * 1000};
};
// The query of a link URI; unknown keys and unparsable values are ignored.
linkOptions parseOptions(std::string_view query);
// The wait before redial number counter (1, 2, ...): min(max, 1 s x 2^counter) x (0.75 +
// random / 2), random in [0, 1).
std::chrono::milliseconds backoffWait(int counter, std::chrono::milliseconds max_backoff,
                                      double random);

struct parsedURI {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
  std::string query;
  std::string text;  // scheme://host:port, the link table's name
};
parsedURI parseLinkURI(std::string_view uri);  // throws "invalid peer URI %q: %w"

// The link layer (one per transport).
class links {
 public:
  explicit links(Transport* t) : t_(t) {}
  ~links();
  void init();
  void add(const std::string& uri, int linkType);  // 0 configured, 1 learned
  void remove(const std::string& uri);
  // Starts a listener; returns its address ("host:port").
  std::string listen(const std::string& uri);
  void RetryPeersNow();
  std::vector<PeerInfo> GetPeers();
  void shutdown();

  // Connections from one host closer together than this are refused (2 s unless set).
  void setIncomingGap(std::chrono::milliseconds gap) {
    std::lock_guard lock(rateMu_);
    incomingGap_ = gap;
  }
  size_t maxLearned = 64;  // learned links at once
  // Incoming connections in their handshake (each holds a thread until it ends, at the latest
  // at the handshake deadline), in all and from one source (an IPv4 /24 or IPv6 /64), and
  // incoming links in all; a connection over a cap is closed at once, without a thread.
  size_t maxIncomingHandshakes = 32;
  size_t maxIncomingHandshakesPerSource = 4;
  size_t maxIncomingLinks = 256;

  struct link;
  struct listener;

 private:
  void connectLoop(std::shared_ptr<link> l);
  bool backoff(link& l, int& counter);
  void handleIncoming(std::shared_ptr<listener> ls, int fd, std::string source);
  // Takes a handshake place for source (false: over a cap); releaseIncoming gives it back.
  bool admitIncoming(const std::string& source);
  void releaseIncoming(const std::string& source, bool handshake_done);
  std::optional<std::string> handler(link& l, std::shared_ptr<linkConn> conn,
                                     const linkOptions& opts, std::function<void()> reset);
  void spawn(std::function<void()> fn);

  Transport* t_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<link>> links_;
  std::vector<std::shared_ptr<listener>> listeners_;
  std::mutex rateMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> rateLimit_;
  std::chrono::milliseconds incomingGap_{2000};
  std::mutex inMu_;
  size_t inHandshakes_ = 0, inLinks_ = 0;  // incoming, guarded by inMu_
  std::map<std::string, size_t> inBySource_;
  std::mutex tasksMu_;
  std::condition_variable tasksCV_;
  int tasks_ = 0;
  bool stopping_ = false;
};

using PacketHandler = std::function<void(const std::string& key, const std::string& packet)>;
using RouterOption = std::function<void(mesh::Options&)>;

// Timers and lists that tests and settings may change; the defaults are the system's.
struct TransportSettings {
  std::chrono::milliseconds PEXFirstWait{30000};
  std::chrono::milliseconds PEXInterval{300000};
  std::chrono::milliseconds PEXSendDelay{3000};
  // Public link URIs added after the configured ones. Empty unless configured, so that a node
  // dials nobody it was not told to.
  std::vector<std::string> BuiltinPeers;
  // The tarn peers kept, and how long one met only through a path or a packet counts as one
  // after it was last heard of.
  size_t MaxTarnPeers = 4096;
  std::chrono::milliseconds TarnPeerTTL{3600 * 1000};
};

class Transport {
 public:
  // private_key: the node's 64-byte Ed25519 key. Throws "extract private key: ..." or
  // "create overlay packetconn: ...".
  static std::unique_ptr<Transport> NewTransport(std::string_view private_key, int listen_port,
                                                 std::vector<std::string> static_peers,
                                                 std::vector<std::string> extra_peers,
                                                 std::vector<RouterOption> options,
                                                 TransportSettings settings = {});
  ~Transport();

  void Run(std::stop_token ctx);  // blocks until ctx or Close
  void Close();

  void RegisterHandler(uint8_t type, PacketHandler h);
  void SetMessageHandler(PacketHandler h) { RegisterHandler(1, std::move(h)); }
  void SendByKey(std::string_view key, std::string_view data);
  void Send(std::stop_token ctx, std::string_view peer_id, std::string_view data);
  size_t MTU() const { return pc_->MTU() - 79; }

  void AddPeer(const std::string& uri) { links_.add(uri, 0); }
  void RemovePeer(const std::string& uri) { links_.remove(uri); }
  void RetryPeersNow() { links_.RetryPeersNow(); }
  std::vector<PeerInfo> GetPeers() { return links_.GetPeers(); }
  int PeerCount();
  std::vector<ConnectedPeer> GetConnectedPeers();

  std::string PublicKey() const { return privKey_.substr(32); }
  std::string OverlayAddress() const;
  std::string OverlaySubnet() const;

  void EnableFullMesh();
  void DisableFullMesh();
  bool IsFullMesh();

  // linked: the key came from a link's handshake or the settings; such keys outlast the ones
  // met only through a path or a packet when the set is full.
  void RegisterTarnPeer(std::string_view key, bool linked = false);
  bool IsNetworkPeer(std::string_view key);
  void ForEachTarnPeer(const std::function<void(const std::string&)>& fn);
  // At most limit tarn peers: linked ones first, then those heard of most recently.
  std::vector<std::string> TarnPeers(size_t limit);

  void SetupTUN();  // throws "create TUN: ..."
  std::string pickFreeTUNName(const std::string& sys_class_net = "/sys/class/net/") const;
  std::string TUNName() const;
  bool TUNReady() const;
  IPv6RWC* ipv6() const;

  std::string GetDebugInfo();  // JSON text
  std::map<std::string, bool> TestBloomFor(std::string_view key);

  // Set after construction, before Run.
  std::function<void(const std::string& key)> OnPeerConnected;
  std::shared_ptr<OrgFilter> Filter;
  std::shared_ptr<OrgCertStore> CertStore;
  std::shared_ptr<PeerManager> PeerMgr;  // consulted before dialling learned links, when set

  // The peer exchange, public for tests that drive it directly.
  void sendPEX();
  void handlePEX(const std::string& sender, const std::string& packet);

  links& linkLayer() { return links_; }
  mesh::PacketConn& packetConn() { return *pc_; }
  std::stop_token context() const { return ctx_.get_token(); }
  const std::string& privateKey() const { return privKey_; }
  const std::vector<std::string>& staticPeers() const { return staticPeers_; }

 private:
  Transport(std::string priv, int listen_port, TransportSettings settings);
  void write(std::string_view data, const std::string& key);  // mesh errors as velk::Error
  void receiveLoop();
  void pexLoop();
  // Waits d; false when the transport's context ended first.
  bool sleepFor(std::chrono::milliseconds d);

  std::unique_ptr<mesh::PacketConn> pc_;
  std::string privKey_;
  links links_;
  int listenPort_;
  std::vector<std::string> staticPeers_;
  TransportSettings settings_;
  std::stop_source ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint8_t, PacketHandler> handlers_;
  bool closed_ = false;
  bool fullMesh_ = false;
  struct tarnPeer {
    std::chrono::steady_clock::time_point seen;
    bool linked = false;
  };
  void noteTarnPeerLocked(const std::string& k, bool linked,
                          std::chrono::steady_clock::time_point now);
  std::mutex tarnMu_;
  std::map<std::string, tarnPeer> tarnPeers_;
  // Unlinked keys by the time they were noted (a key noted again appears again).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> tarnOrder_;
  std::vector<std::thread> threads_;
  mutable std::mutex tunMu_;
  std::unique_ptr<IPv6RWC> ipv6_;
};

// The link URI list of a transport: static, then extra, then built-in URIs, first occurrence
// kept, "tcp://" put in front of entries without a scheme.
std::vector<std::string> buildLinkURIs(const std::vector<std::string>& static_peers,
                                       const std::vector<std::string>& extra,
                                       const std::vector<std::string>& builtin);
// The JSON text of a URI list that the exchange signs: no white space, <, > and & escaped.
std::string pexSigningText(std::vector<std::string> peers);
// Up to three writes with the waits of Send; write throws on failure. Returns normally on
// success, throws the last write's error or "context canceled".
void sendWithRepeats(std::stop_token ctx, const std::function<void()>& write);

}  // namespace velk::overlay
