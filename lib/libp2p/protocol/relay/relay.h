// Circuit relay v2: a public peer relays connections between peers that cannot reach each other,
// for peers that reserved a slot on it. Three parts:
//
// - Service: the relay's side of "/libp2p/circuit/relay/0.2.0/hop". It grants reservations
//   (with a signed voucher) and splices circuits between a peer and a reserved peer, within its
//   Resources. Every bound is enforced by refusing (a status answer or a reset), never queued.
// - Client: the transport for "/p2p-circuit" addresses (dialling through a relay) and the
//   "/libp2p/circuit/relay/0.2.0/stop" handler (circuits a relay opens to us), plus Reserve.
//   Connections over circuits with a limit are limited: only protocols that allow it use them.
// - AutoRelay: keeps reservations on relays from a static list of candidates, refreshes them and
//   adds the relayed addresses to the host's own.
//
// Thread-safety: every public method is safe to call from any thread. Objects returned as
// shared_ptr live until Close and their last task are done; they keep only a weak reference to
// the host.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/host/host.h"

namespace libp2p::relay {

inline constexpr std::string_view kHopID = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopID = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr std::string_view kVoucherPayloadType{"\x03\x02", 2};
inline constexpr size_t kMaxMessage = 4096;  // one hop or stop message

// Status codes of the wire protocol.
enum class Status : int {
  kOK = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
const char* ToString(Status s);

// A relay's answer other than OK.
class StatusError : public Error {
 public:
  StatusError(Status s, const std::string& what) : Error(Errc::kOther, what), status_(s) {}
  Status status() const { return status_; }

 private:
  Status status_;
};

// What a relayed connection may carry; zero means unbounded.
struct Limit {
  std::chrono::seconds Duration{0};
  uint64_t Data = 0;  // bytes in each direction
  bool operator==(const Limit&) const = default;
};

struct Resources {
  Limit CircuitLimit{std::chrono::minutes(2), 1 << 17};
  std::chrono::seconds ReservationTTL{std::chrono::hours(1)};
  size_t MaxReservations = 128;
  size_t MaxCircuits = 16;  // open circuits of one peer, as source or destination
  size_t BufferSize = 2048;
  size_t MaxReservationsPerPeer = 1;  // a peer's new reservation replaces (refreshes) its old one
  size_t MaxReservationsPerIP = 8;    // IPv4 address or IPv6 /64
  std::chrono::seconds ConnectTimeout{30};  // the stop handshake with the destination
};

class Service {
 public:
  // Serves the hop protocol on host. Reservations and circuits are refused to peers that reach
  // us over a relayed connection themselves. There is no bound per autonomous system: that
  // would need an IP-to-AS table, which the node neither ships nor fetches; the per-IP bound
  // and the total bound hold instead.
  static std::shared_ptr<Service> Start(const std::shared_ptr<Host>& host, Resources r);
  ~Service();
  size_t Reservations() const;  // active (unexpired) ones
  size_t Circuits() const;      // open circuits
  bool HasReservation(const PeerId& p) const;
  // Removes the hop handler and resets every open circuit. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct Reservation {
  PeerId Relay;
  std::chrono::system_clock::time_point Expiration;
  std::vector<Multiaddr> Addrs;  // the relay's addresses, each ending "/p2p/<relay>"
  std::string Voucher;           // the signed envelope as received (empty when none was sent)
  std::optional<Limit> CircuitLimit;
  // Our addresses through this relay: every relay address followed by "/p2p-circuit".
  std::vector<Multiaddr> CircuitAddrs() const;
};

// Asks the relay for a reservation, connecting to it first when needed (over a connection that
// is not itself relayed). Throws StatusError when the relay refuses, libp2p::Error kMalformed
// for a bad answer or voucher, and the errors of Host::NewStream.
boost::asio::awaitable<Reservation> Reserve(std::shared_ptr<Host> host, AddrInfo relay);

class Client {
 public:
  // Adds the circuit transport and inbound circuits to host (both only once per host).
  static std::shared_ptr<Client> Install(const std::shared_ptr<Host>& host);
  ~Client();
  void Close();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct AutoRelayOptions {
  size_t MinCandidates = 1;
  size_t MaxCandidates = 8;
  size_t DesiredRelays = 1;
  std::chrono::milliseconds BootDelay{std::chrono::seconds(15)};
  std::chrono::milliseconds Backoff{std::chrono::minutes(5)};       // after a failed reservation
  std::chrono::milliseconds MinInterval{std::chrono::seconds(15)};  // between source queries
  std::chrono::milliseconds MaxCandidateAge{std::chrono::minutes(10)};
};

// Where relay candidates come from; a static list in the node.
using PeerSource = std::function<std::vector<AddrInfo>(size_t max)>;

class AutoRelay {
 public:
  // Starts the reservation loop. It works while our reachability is not known to be public,
  // and drops its reservations when it becomes public.
  static std::shared_ptr<AutoRelay> Start(const std::shared_ptr<Host>& host, PeerSource source,
                                          AutoRelayOptions opts);
  ~AutoRelay();
  std::vector<Reservation> Reservations() const;
  std::vector<Multiaddr> RelayAddrs() const;  // CircuitAddrs of every reservation held
  void Close();

  struct Impl;

 private:
  explicit AutoRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A static peer source over a fixed list: every peer, in order, whatever max asks for.
PeerSource StaticPeerSource(std::vector<AddrInfo> peers);

}  // namespace libp2p::relay
