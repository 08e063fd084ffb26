// The reputation feature of the daemon: the routes under /api/reputation/, the quota, name
// price, operation check and proof-of-intelligence coupling routes, the subscription to
// "/velk/reputation" and the outbox type "attest", the daily maintenance, and the gossip
// router's application score. Offers a TierGate (gate.h) to other features.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/daemon/feature.h"

namespace velk::reputation {

// Applies a proof-of-intelligence result to a challenge the node knows; offered by the
// challenge feature (Services::Find<POIResults>()). Without one, no result can be applied.
class POIResults {
 public:
  virtual ~POIResults() = default;
  // Throws when the challenge does not exist, was not answered or was already applied.
  virtual void ApplyPOIResult(std::string_view did, std::string_view topic, bool passed,
                              std::string_view challenge_id) = 0;
  // Throws the refusal when the DID applied too many results on the topic lately.
  virtual void CheckPOIRateLimit(std::string_view did, std::string_view topic) = 0;
};

// Told after the node's own reputation changed, so that a published identity document can
// show it (Services::Find<ReputationListener>(); none is provided yet).
class ReputationListener {
 public:
  virtual ~ReputationListener() = default;
  virtual void enqueueAgentDocReputationUpdate() = 0;
};

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::reputation
