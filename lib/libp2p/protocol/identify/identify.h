// identify ("/ipfs/id/1.0.0") and identify push ("/ipfs/id/push/1.0.0"): peers tell each other
// their key, listen addresses, protocols, versions and how they see the other side. The service
// answers identify requests, identifies every new connection of the host, pushes our details
// to connected peers when our addresses or protocols change, and emits
// EvtPeerIdentificationCompleted (or ...Failed) on the host's event bus.
//
// Thread-safety: the service is safe for concurrent use; its work runs on the host's
// connections.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "lib/libp2p/core/host.h"

namespace libp2p::identify {

inline constexpr std::string_view kID = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushID = "/ipfs/id/push/1.0.0";

struct Options {
  std::string AgentVersion;
  std::string ProtocolVersion;
  bool SignedPeerRecord = true;  // send our signed address record
};

struct Service;

// Registers the two handlers on the host and starts following its connections and changes.
// The service keeps only a weak reference to the host; it stops when Close is called or the
// returned object is destroyed.
std::shared_ptr<Service> Install(const std::shared_ptr<ProtocolHost>& host, Options opts);
// Stops following the host (the handlers stay registered and answer nothing once the service
// is gone). Idempotent.
void Close(Service& s);

}  // namespace libp2p::identify
