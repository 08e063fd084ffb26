// Reachability checks in the AutoNAT v2 way: a client names addresses of its own and a nonce
// ("/libp2p/autonat/2/dial-request"); the server dials one of them on a fresh connection and
// repeats the nonce there ("/libp2p/autonat/2/dial-back"), so the client learns which of its
// addresses others can reach.
//
// The server dials only addresses it can check without being turned against a third party: an
// address whose IP differs from the one the client is connected from costs the client 30 to
// 100 kB of dial data first, so a dial-back never costs the server more than the client paid.
// Private and loopback addresses are refused unless the options allow them. The dial-back
// comes from a second identity of the server's, on a new connection, never on the one the
// request came on.
//
// Thread-safety: every public method is safe to call from any thread. Server and Client keep
// only weak references to the host.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/host/host.h"

namespace libp2p::autonat {

inline constexpr std::string_view kDialRequestID = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view kDialBackID = "/libp2p/autonat/2/dial-back";
inline constexpr size_t kMaxMessage = 8192;
inline constexpr size_t kMaxAddrs = 16;                     // addresses looked at in one request
inline constexpr uint64_t kMinDialData = 30000;             // what the server asks for, at least
inline constexpr uint64_t kMaxDialData = 100000;            // and at most
inline constexpr uint64_t kClientDialDataCap = 200 * 1024;  // what we send, at most
inline constexpr size_t kDialDataChunk = 4096;

// Whether an address names a globally routable IP (not private, loopback, link-local,
// documentation, multicast or unspecified). Addresses without an IP are not public.
bool IsPublicAddr(const Multiaddr& a);
// The IP component (code and value) of an address; empty for addresses without one.
std::string IPOf(const Multiaddr& a);

struct ServerOptions {
  bool AllowPrivateAddrs = false;  // dial back private and loopback addresses too (labs, tests)
  size_t MaxConcurrent = 16;       // requests served at once, over all peers
  size_t PerPeerPerMinute = 12;    // requests of one peer
  size_t GlobalPerMinute = 60;
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds StreamTimeout{std::chrono::seconds(60)};
  bool DialQUIC = true;  // the dial-back identity also dials QUIC addresses
};

class Server {
 public:
  static std::shared_ptr<Server> Start(const std::shared_ptr<Host>& host, ServerOptions opts = {});
  ~Server();
  struct Stats {
    uint64_t Requests = 0;   // dial requests read
    uint64_t Rejected = 0;   // refused by a rate or concurrency bound
    uint64_t Refused = 0;    // no address we would dial
    uint64_t DialData = 0;   // requests that had to pay with dial data first
    uint64_t DialBacks = 0;  // dial-backs that reached the client and were answered
  };
  Stats GetStats() const;
  void Close();  // removes the handler and closes the dial-back identity; idempotent

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// What one check found out about one address.
struct Result {
  Multiaddr Addr;                               // the address the server picked
  Reachability Reach = Reachability::kUnknown;  // kPublic: dialled back; kPrivate: not reached
};

class Client {
 public:
  // Serves the dial-back protocol on host.
  static std::shared_ptr<Client> Start(const std::shared_ptr<Host>& host);
  ~Client();
  // Asks server to dial one of addrs (in our order of preference). Throws libp2p::Error:
  // kProtocolNotSupported and the errors of NewStream; kOther with the server's status when it
  // refuses; kMalformed for a broken or lying answer (an address we did not name, a success
  // without the dial-back, more dial data asked than kClientDialDataCap).
  boost::asio::awaitable<Result> Check(PeerId server, std::vector<Multiaddr> addrs);
  void Close();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct AutoNATOptions {
  std::chrono::milliseconds BootDelay{std::chrono::seconds(15)};
  std::chrono::milliseconds Interval{std::chrono::minutes(5)};  // between passes when all known
  std::chrono::milliseconds Retry{std::chrono::seconds(15)};    // while some are not
  std::chrono::milliseconds VerdictTTL{std::chrono::hours(1)};  // then an address is checked again
  bool AllowPrivateAddrs = false;  // check private addresses too (labs, tests)
  size_t ServersPerAddr = 3;       // servers asked in one pass before an address stays unknown
};

// How many of our current addresses were found reachable, unreachable, or not yet decided.
struct ConfirmedCounts {
  int Reachable = 0, Unreachable = 0, Unknown = 0;
  bool operator==(const ConfirmedCounts&) const = default;
};

// Checks our own addresses with connected peers that serve dial requests (a pass runs after the
// boot delay, then on each interval and whenever such a peer is newly identified), keeps a verdict
// per address, and tells the host its reachability: public once any address was dialled back,
// private when every decided one was not (a forced reachability is left as it is).
class AutoNAT {
 public:
  static std::shared_ptr<AutoNAT> Start(const std::shared_ptr<Host>& host,
                                        std::shared_ptr<Client> client, AutoNATOptions opts);
  ~AutoNAT();
  // Over the addresses it checks: the host's advertised ones, or without any the best few
  // observed ones.
  ConfirmedCounts Counts() const;
  std::optional<Reachability> VerdictOf(const Multiaddr& a) const;
  void Close();

  struct Impl;

 private:
  explicit AutoNAT(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p::autonat
