// Direct connection upgrade through relay ("/libp2p/dcutr"): two peers joined only by a relayed
// connection trade the addresses they can be reached at over it, agree on a moment, and dial
// each other at that moment so that both NATs open a hole for the other's packets.
//
// The peer that received the relayed connection starts: it sends CONNECT with its addresses,
// reads the CONNECT with the dialler's, takes the round trip, sends SYNC and dials after half a
// round trip; the dialler dials as soon as SYNC arrives. Both TCP dials are marked as possibly
// simultaneous, so a TCP simultaneous open settles its roles in multistream-select. QUIC
// addresses are dialled by the dialler alone, as the QUIC client; the starter instead sends
// priming datagrams of random bytes to them from its listening socket, which open its NAT for
// the handshake. A failed round is repeated up to MaxAttempts times.
//
// Thread-safety: every public method is safe to call from any thread. The Service keeps only a
// weak reference to the host.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/host/host.h"

namespace libp2p::dcutr {

inline constexpr std::string_view kProtocolID = "/libp2p/dcutr";
inline constexpr size_t kMaxMessage = 4096;
inline constexpr size_t kMaxAddrs = 32;  // addresses taken from one message

enum class Type : int { kConnect = 100, kSync = 300 };

struct Message {
  Type MsgType = Type::kConnect;
  std::vector<Multiaddr> ObsAddrs;
};

std::string Encode(const Message& m);
// Decodes one message. nullopt for bytes that do not parse or carry no known type. Addresses
// that do not decode, relayed ones and those past kMaxAddrs are dropped, not an error.
std::optional<Message> Decode(std::string_view frame);

// The addresses we offer: the advertised, observed (confirmed or not) and bound ones of the
// host, without circuits, unspecified addresses or repeats.
std::vector<Multiaddr> OwnAddrs(Host& h);

// Whether an address is a direct one on a globally routable IP (not private, loopback,
// link-local, shared, unspecified, nor relayed): the ones worth a plain dial before punching.
bool IsPublicDirect(const Multiaddr& a);

struct Options {
  int MaxAttempts = 3;
  std::chrono::milliseconds StreamTimeout{std::chrono::seconds(60)};  // one exchange
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(15)};
  // Before any round, a peer that names public addresses (learnt by identify over the relayed
  // connection, waited for up to IdentifyWait) is dialled directly for up to DirectDialTimeout.
  std::chrono::milliseconds IdentifyWait{std::chrono::seconds(3)};
  std::chrono::milliseconds DirectDialTimeout{std::chrono::seconds(5)};
};

class Service {
 public:
  // Serves the protocol on host (also on relayed connections, which it exists for) and starts
  // an upgrade for every inbound relayed connection.
  static std::shared_ptr<Service> Start(const std::shared_ptr<Host>& host, Options opts = {});
  ~Service();

  struct Stats {
    uint64_t Attempts = 0;  // rounds we started
    uint64_t Upgrades = 0;  // peers that ended with a direct connection after our rounds
    uint64_t Failures = 0;  // peers given up on
    uint64_t Answered = 0;  // rounds the other side started and we completed
    uint64_t Direct = 0;    // peers reached by the plain direct dial, without a round
    uint64_t Primed = 0;    // QUIC priming datagrams sent
  };
  Stats GetStats() const;

  // Starts the rounds for one relayed connection now (the event does it on its own); returns at
  // once. It is not an error if the connection is gone.
  void Upgrade(const ConnInfo& relayed);
  // Removes the handler and stops starting rounds. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p::dcutr
