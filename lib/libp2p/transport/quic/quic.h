// QUIC v1 transport: "/ip4|ip6/<ip>/udp/<port>/quic-v1". QUIC brings its own security (TLS 1.3
// with the libp2p certificate, ALPN "libp2p") and its own streams, so its connections skip the
// upgrader: each arrives secured, with the remote's proven peer ID, as a muxed session whose
// streams are the QUIC bidirectional streams. Built on ngtcp2 with GnuTLS.
//
// Every connection of one endpoint (a listener's UDP socket, or the socket of one dial) lives
// on that endpoint's strand, together with its streams. Transport and Listener methods are safe
// to call from any thread; Session and Stream follow the contracts of those interfaces.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/mux/yamux/session.h"

namespace boost::asio {
class io_context;
}

namespace libp2p::quic {

inline constexpr std::string_view kSecurityID = "/tls/1.0.0";
inline constexpr std::string_view kMuxerID = "/quic-v1";

struct Options {
  size_t MaxPendingHandshakes = 64;          // inbound handshakes under way, per listener
  size_t MaxPendingHandshakesPerSource = 8;  // of those, from one /24 (IPv4) or /64 (IPv6)
  // From this many pending handshakes on, a client's first Initial is answered with a Retry
  // (address validation) instead of a slot; unset: half of MaxPendingHandshakes. 0: always.
  std::optional<size_t> RetryWhenPending;
  std::chrono::milliseconds RetryTokenLifetime{10000};  // a Retry token is good for this long
  size_t MaxStreams = 1024;                  // concurrent streams the peer may open
  uint64_t StreamWindow = 16 * 1024 * 1024;  // largest receive window of one stream
  uint64_t ConnWindow = 64 * 1024 * 1024;    // largest receive window of a connection
  std::chrono::milliseconds HandshakeTimeout{15000};
  std::chrono::milliseconds IdleTimeout{30000};
  std::chrono::milliseconds KeepAlive{10000};
  // The certificate and PKCS#8 key (DER) to present instead of a fresh one; for tests.
  std::optional<std::pair<std::string, std::string>> Certificate;
};

// One secured connection.
struct Conn {
  std::shared_ptr<yamux::Session> session;  // the QUIC connection, in the muxed-session shape
  PeerId remote;
  std::string remote_key;  // protobuf PublicKey
  Multiaddr local, remote_addr;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake has completed; throws kClosed after Close.
  virtual boost::asio::awaitable<Conn> Accept() = 0;
  virtual Multiaddr Addr() const = 0;  // the bound address (port 0 resolved)
  virtual void Close() = 0;            // stops accepting and closes its connections
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const Multiaddr& a) const = 0;
  virtual bool CanListen(const Multiaddr& a) const = 0;
  // Connects and completes the handshake. Throws kPeerIDMismatch when the remote proves another
  // identity than expected, kHandshake for a refused certificate, kTimeout, kDialFailed.
  virtual boost::asio::awaitable<Conn> Dial(Multiaddr a, std::optional<PeerId> expected) = 0;
  // Binds a UDP socket. Throws libp2p::Error when it cannot.
  virtual std::unique_ptr<Listener> Listen(const Multiaddr& a) = 0;
  // Sends one datagram of kPrimingBytes random bytes to a from the listening socket a dial to
  // a would use, so that a NAT on our side lets the peer's packets from there in: the priming
  // half of a QUIC hole punch, where the peer dials. Returns at once; false when a is not a
  // QUIC address or no listening socket fits (nothing is sent then). Never throws.
  virtual bool SendPriming(const Multiaddr& a) = 0;
};

inline constexpr size_t kPrimingBytes = 64;

// Throws libp2p::Error when the TLS identity cannot be made.
std::shared_ptr<Transport> NewTransport(boost::asio::io_context& ioc, const PrivateKey& key,
                                        Options opts);

// True for "/ip4|ip6/<ip>/udp/<port>/quic-v1" with nothing after it.
bool IsQuicAddr(const Multiaddr& a);

}  // namespace libp2p::quic
