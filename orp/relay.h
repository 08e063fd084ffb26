// Relay forwarding: a node passes on AIP datagrams that reach it for an agent URI that is not
// its own, when the sender asked for relaying (the relay flag) and hops are left. The forwarded
// datagram keeps its source, flags, protocol, ID and payload; only its TTL drops by one. Pure
// rules over a datagram, a name lookup and a forwarding operation, so that they test alone.
//
// Thread-safety: RelayDatagram holds no state; it is called from every stream reader at once.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "aip/aip.h"

namespace velk::orp {

class StreamHandler;

struct RelayEnv {
  // Name table consulted first for the destination's peer; may be null.
  const aip::NameTable* Names = nullptr;
  // Writes an encoded datagram to the peer of agent URI `via`; on_sent runs once it was written.
  // Empty means no ORP handler.
  std::function<void(std::string via, std::string datagram, std::function<void()> on_sent)> Forward;
  // Counts one successful forward ("velk.relay.forwards.total"); may be empty.
  std::function<void()> OnForwarded;
};

// Forwards one datagram or throws: "relay: TTL expired for %s→%s", "relay: no RLY flag on
// datagram %s→%s", "relay: cannot resolve destination %s", "relay: marshal: %w",
// "relay: no ORP handler". The destination's peer is its name-table entry, else the peer ID its
// agent URI names.
void RelayDatagram(const aip::Message& m, const RelayEnv& env);

// Installs RelayDatagram as the AIP module's relay handler, forwarding through the ORP handler
// (which dials when it has no connection to the next peer), and prints
// "[relay] AIP relay forwarding enabled". on_forwarded may be empty.
void InitRelay(aip::Module& aip, std::shared_ptr<StreamHandler> orp,
               std::function<void()> on_forwarded);

}  // namespace velk::orp
