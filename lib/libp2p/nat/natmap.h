// Port mapping on the home router: asks the gateway, by UPnP IGD or else by NAT-PMP, to forward
// the host's IPv4 TCP and QUIC listen ports, and adds the mapped (external) addresses to the
// host's addresses for as long as the gateway keeps them. Mappings are leased and renewed; one
// that the gateway no longer grants (or a gateway that is gone) takes its addresses away again,
// and Close deletes every mapping on the gateway.
//
// The gateway protocols block, so they run on a thread of the mapper's own, never on the host's
// io_context.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/core/peer.h"

namespace libp2p {
class Host;
}

namespace libp2p::nat {

enum class Proto { kTCP, kUDP };
const char* ToString(Proto p);  // "tcp", "udp"

// One port-mapping protocol spoken to one gateway. Each call may block for a few seconds and
// throws libp2p::Error when the gateway refuses or does not answer. Used from one thread.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string Name() const = 0;  // "upnp", "nat-pmp"
  virtual std::string ExternalIP() = 0;  // dotted IPv4
  // Maps external -> our internal port for lease; returns the external port granted.
  virtual uint16_t Map(Proto p, uint16_t internal, uint16_t external,
                       std::chrono::seconds lease) = 0;
  virtual void Unmap(Proto p, uint16_t internal, uint16_t external) = 0;
};

// Finds a UPnP internet gateway device on the local network (SSDP search for timeout) that
// reports itself connected; throws when there is none.
std::unique_ptr<Gateway> DiscoverUPnP(std::chrono::milliseconds timeout,
                                      const std::string& description);
// The NAT-PMP server at the default gateway; throws when it does not answer within timeout.
std::unique_ptr<Gateway> DiscoverNATPMP(std::chrono::milliseconds timeout);
// The IPv4 default gateway of the calling thread's network namespace (network byte order).
std::optional<uint32_t> DefaultGateway();

struct Options {
  bool UPnP = true;
  bool NATPMP = true;  // tried when UPnP is off or finds no gateway
  std::chrono::seconds Lease{std::chrono::minutes(2)};  // renewed every third of it
  std::chrono::milliseconds DiscoverTimeout{std::chrono::seconds(2)};
  std::chrono::milliseconds Rediscover{std::chrono::minutes(1)};  // while there is no gateway
  std::string Description = "velk";                               // shown by UPnP routers
  // Finds the gateway; the two protocols above when empty (tests give their own).
  std::function<std::unique_ptr<Gateway>()> Discover;
};

struct Mapping {
  Proto Protocol;
  uint16_t Internal = 0, External = 0;
  bool operator==(const Mapping&) const = default;
};

// The addresses a mapping set makes of the listen addresses: each IPv4 TCP or UDP listen
// address whose port is mapped, with the external IP and port (the rest, such as "/quic-v1" or
// "/ws", kept). Loopback and IPv6 addresses are never mapped.
std::vector<Multiaddr> MappedAddrs(const std::vector<Multiaddr>& listen,
                                   const std::string& external_ip,
                                   const std::vector<Mapping>& mappings);
// The (protocol, port) pairs of the listen addresses that want a mapping, each once.
std::vector<std::pair<Proto, uint16_t>> WantedPorts(const std::vector<Multiaddr>& listen);

class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  // Starts mapping the host's listen ports and registers the mapped addresses with the host.
  static std::shared_ptr<PortMapper> Start(std::shared_ptr<Host> host, Options opts);
  ~PortMapper();

  std::vector<Multiaddr> Addrs() const;  // mapped addresses in force
  std::vector<Mapping> Mappings() const;
  std::string GatewayName() const;  // empty while there is none
  // Deletes the mappings on the gateway, withdraws the addresses and stops. Idempotent.
  void Close();

  struct State;

 private:
  explicit PortMapper(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace libp2p::nat
