// Package mesh: a router for a mesh of Ed25519-keyed nodes joined by arbitrary byte-stream
// links. Nodes build a spanning tree (the root is the smallest live key), take their tree
// coordinates from it, spread per-link Bloom filters of the keys reachable through each tree
// neighbour, find a key's coordinates with a path lookup steered by those filters, and carry
// datagrams greedily by tree distance. Every datagram is sealed end to end between the two
// keys, so the nodes that forward it can neither read nor alter it. The wire format is in
// WIRE.md beside this file.
//
// A PacketConn is safe for concurrent use: any number of threads may write, one reads (more may,
// each packet goes to one of them). Every table it keeps (peers' announcements, roots, paths,
// pending packets, sessions, lookups seen) has a bound and an expiry. Anyone can make keys and
// seal packets from them, so sessions and paths that only a stranger's packet made live in a
// smaller part of their table of their own: a flood of fresh keys displaces other strangers,
// never the peers this node sends to or links with, and a session pushed out leaves its replay
// floor behind until the replay window has passed. Links are handed in with HandleConn, which
// owns the link until it returns. Failures throw mesh::Error.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mesh {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The byte stream of one link. Read returns 0 at the end of the stream and throws on failure;
// Write writes everything or throws. Close may be called from any thread and makes a blocked
// Read or Write return or throw.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual size_t Read(void* buf, size_t n) = 0;
  virtual void Write(const void* buf, size_t n) = 0;
  virtual void Close() = 0;
};

// 32-byte keys as byte strings throughout.
using Key = std::string;

struct Options {
  // Applied to a key before it enters or is tested against a Bloom filter, so that keys that
  // share what the transform keeps match one another. Unset: the identity.
  std::function<Key(const Key&)> KeyTransform;
  // Called, on a router thread and without router locks, when a path to a key becomes known or
  // changes. Must not block.
  std::function<void(const Key&)> PathNotify;
  // Timers; the defaults suit real links, tests shorten them.
  std::chrono::milliseconds RootRefresh{2000};  // a root's announcement interval
  std::chrono::milliseconds RootTimeout{6000};  // a root silent this long is dead
  std::chrono::milliseconds Tick{100};          // the maintenance interval
  // Bounds.
  size_t MaxPaths = 4096;
  size_t MaxSessions = 4096;
  // Of those, the ones only a packet from the key made (this node never sent to it).
  size_t MaxStrangerPaths = 1024;
  size_t MaxStrangerSessions = 1024;
  size_t MaxPending = 1024;            // packets waiting for a path, all keys together
  size_t MaxPendingPerKey = 32;        // of those, for one key
  size_t MaxReadQueue = 4096;          // delivered packets not yet read
  size_t MaxLinkQueueBytes = 8 << 20;  // frames waiting to be written on one link
  double LookupsPerSecond = 200;       // lookups accepted from one link (a token bucket)
};

// The 8192-bit Bloom filter with 8 hash functions that links exchange.
class Bloom {
 public:
  static constexpr size_t kWords = 128;
  static constexpr size_t kBits = kWords * 64;
  Bloom() { words_.fill(0); }
  static Bloom FromWords(const std::array<uint64_t, kWords>& w);
  void Add(std::string_view key);
  bool Test(std::string_view key) const;
  void Merge(const Bloom& o);
  const std::array<uint64_t, kWords>& Words() const { return words_; }
  bool operator==(const Bloom&) const = default;

 private:
  std::array<uint64_t, kWords> words_;
};

struct PeerInfo {
  Key PeerKey;
  Key Root;
  uint64_t Port = 0;
  uint8_t Priority = 0;
  std::chrono::nanoseconds Latency{0};
  const Conn* Connection = nullptr;  // the object given to HandleConn, for matching only
};
struct SelfInfo {
  Key PublicKey;
  uint64_t RoutingEntries = 0;
};
struct TreeEntry {
  Key NodeKey, Parent;
  uint64_t Sequence = 0;
};
struct PathEntry {
  Key NodeKey;
  std::vector<uint64_t> Path;
  uint64_t Sequence = 0;
};
struct BloomEntry {
  Key PeerKey;
  std::array<uint64_t, Bloom::kWords> Send, Recv;
};
struct SessionEntry {
  Key PeerKey;
  bool Known = false;  // this node sent to the key or links with it
};

class PacketConn {
 public:
  // private_key: 64 bytes (seed, then public key). Throws mesh::Error for a bad key.
  PacketConn(std::string_view private_key, Options options);
  ~PacketConn();  // closes
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Blocks for the next packet; returns its length (copied into buf, cut to buf_len) and sets
  // from to the sender's key. Throws mesh::Error("closed") once Close ran.
  size_t ReadFrom(void* buf, size_t buf_len, Key& from);
  // Seals and sends one packet to key. A packet to a key without a known path waits (bounded,
  // for a few seconds) while a lookup runs; that is not an error. Throws for a bad key, an
  // oversize packet, a closed router, or when no link at all can carry it.
  void WriteTo(std::string_view data, const Key& key);
  // Starts a path lookup for key (no-op when one ran in the last second).
  void SendLookup(const Key& key);
  // The largest payload of one packet.
  static constexpr size_t kMTU = 64915;
  size_t MTU() const { return kMTU; }
  // Carries the mesh over conn until the link ends, then returns the reason: nullopt at the
  // end of the stream or after Close, else the error text. Blocks the calling thread.
  std::optional<std::string> HandleConn(const Key& peer_key, std::shared_ptr<Conn> conn,
                                        uint8_t priority);
  void Close();

  const Key& PublicKey() const;
  std::vector<PeerInfo> GetPeers() const;
  SelfInfo GetSelf() const;
  std::vector<TreeEntry> GetTree() const;
  std::vector<PathEntry> GetPaths() const;
  std::vector<BloomEntry> GetBlooms() const;
  std::vector<SessionEntry> GetSessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mesh
