// Package p2p, bootstrap and peer exchange logic that needs no sockets: the bootstrap peer list,
// the retry loop with its back-off (one loop per peer at a time), and the peer-exchange message
// with the choice of the peers to dial.
//
// BootstrapLoops is safe for concurrent use. The other functions keep no state.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peerid.h"

namespace velk::p2p {

struct PeerAddr {
  mf::PeerId ID;
  std::vector<mf::Multiaddr> Addrs;
};

// The entries of bootstrap_peers that parse as "<transport>/p2p/<id>", except this node itself;
// the rest are skipped without a message.
std::vector<PeerAddr> ParseBootstrapPeers(const std::vector<std::string>& entries,
                                          const mf::PeerId& self);

// First 16 characters of the base58 peer ID.
std::string ShortPeerID(const mf::PeerId& p);
// "5s", "1m20s", "5m0s".
std::string FormatBackoff(std::chrono::seconds d);
// Doubles, capped at 5 minutes.
std::chrono::seconds NextBackoff(std::chrono::seconds d);

// Peers whose retry loop runs; a start for a peer that has one running is refused.
class BootstrapLoops {
 public:
  bool TryStart(const mf::PeerId& p);
  void Done(const mf::PeerId& p);
  bool Running(const mf::PeerId& p) const;

 private:
  mutable std::mutex mu_;
  std::set<mf::PeerId> running_;
};

struct BootstrapLoopHooks {
  // Connects (15 s time-out); returns the error text, or nullopt on success.
  std::function<std::optional<std::string>(const PeerAddr&)> Dial;
  // Waits; false when the node context ended first.
  std::function<bool(std::chrono::seconds)> Sleep;
  std::function<void(const mf::PeerId&)> Protect;  // connection manager tag "bootstrap"
};

// One peer's loop: dial, and on failure print the retry line and wait 5 s, 10 s, ... 5 min until
// it connects or Sleep says the node is closing. Runs on the caller's thread.
void RunBootstrapLoop(const PeerAddr& peer, const BootstrapLoopHooks& hooks);

// Peer exchange ("/velk/pex/1.0.0"): one JSON object {"peers":[{"id","addrs","record"}]} per
// direction; "record", when present, is the peer's own signed peer record (envelope, hex).
inline constexpr const char* kPEXProtocol = "/velk/pex/1.0.0";
inline constexpr size_t kPEXMaxMessage = 65536;
inline constexpr size_t kPEXMaxPeers = 20;

struct PEXEntry {
  std::string ID;
  std::vector<std::string> Addrs;
  std::string Record;  // the signed peer record's envelope bytes; empty when none was sent
};

std::string EncodePEXMessage(const std::vector<PEXEntry>& peers);
// Throws velk::Error for anything but a message object, and for input longer than
// kPEXMaxMessage (which the reader cut there).
std::vector<PEXEntry> DecodePEXMessage(std::string_view text);

// The peers of a received list worth dialling: at most 20 new ones, in order, skipping bad IDs,
// this node, connected peers and entries without a parseable address.
std::vector<PeerAddr> SelectPEXPeers(const std::vector<PEXEntry>& entries, const mf::PeerId& self,
                                     const std::function<bool(const mf::PeerId&)>& is_connected);

}  // namespace velk::p2p
