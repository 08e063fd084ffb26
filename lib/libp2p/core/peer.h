// Plain values shared by every part of the stack: peer address information, connection
// directions and states, and the description of one open connection. No state, no I/O.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peerid.h"

namespace libp2p {

using PeerId = mf::PeerId;
using Multiaddr = mf::Multiaddr;

// A peer and the transport addresses it can be reached at (without "/p2p/").
struct AddrInfo {
  PeerId ID;
  std::vector<Multiaddr> Addrs;

  // Splits "<transport>/p2p/<id>" (a bare "/p2p/<id>" gives no addresses). Throws libp2p::Error
  // when the address has no "/p2p/" part or its peer ID does not parse.
  static AddrInfo FromP2pAddr(const Multiaddr& addr);
  // Every address with "/p2p/<id>" appended.
  std::vector<Multiaddr> P2pAddrs() const;
};

enum class Direction { kInbound, kOutbound };

// Go-libp2p's connectedness states: "limited" is a connection that may carry only little data
// (a relayed one); it does not count as connected.
enum class Connectedness { kNotConnected, kConnected, kCanConnect, kCannotConnect, kLimited };
const char* ToString(Connectedness c);

// One open connection as the host reports it. A copy; it does not keep the connection alive.
struct ConnInfo {
  std::string ID;  // unique within the host
  PeerId RemotePeer;
  Multiaddr LocalAddr;
  Multiaddr RemoteAddr;
  Direction Dir = Direction::kOutbound;
  bool Limited = false;
  std::string Security;  // "/noise"
  std::string Muxer;     // "/yamux/1.0.0"
  std::chrono::system_clock::time_point Opened;
  size_t NumStreams = 0;
};

// The last characters of a peer ID, enough to tell peers apart in a log line.
std::string ShortID(const PeerId& p);

}  // namespace libp2p
