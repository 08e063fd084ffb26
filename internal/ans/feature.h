// Package ans, the name service as a daemon feature: the name store and gossip handler built at
// the name-store phase, records kept in `ans_records`, the gossip reader of "/velk/ans", the
// clean-up and re-broadcast tickers, the name RPC streams and the routes under /api/ans/.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/daemon/feature.h"

namespace velk::ans {

// What ranking needs of the credit store: a peer's global reputation and liveness, none when
// the peer is unknown. Until a credit store provides one, every peer is unknown.
struct PeerStanding {
  double ReputationGlobal = 0;
  double Liveness = 0;
};
class ReputationSource {
 public:
  virtual ~ReputationSource() = default;
  virtual std::optional<PeerStanding> Standing(const std::string& did) const = 0;
};

// Updates of the node's identity document when its names change; does nothing until the
// identity-document builder provides one.
class IdentityNames {
 public:
  virtual ~IdentityNames() = default;
  virtual void NameAdded(const std::string& name) = 0;
  virtual void NameRemoved(const std::string& name) = 0;
};

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::ans
