// The credit feature of the daemon: the routes under /api/credits/ and /api/leaderboard, the
// subscription to "/velk/credits", the node's own account and event chain at start-up.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::credits {

// What the feature offers other features (Services::Find<Credit>()): the accounts, the ledger
// and the gossip, built at start when the daemon has a store.
class Accounts;
class EventLedger;
class CreditGossip;
struct Credit {
  std::shared_ptr<Accounts> accounts;
  std::shared_ptr<EventLedger> ledger;
  std::shared_ptr<CreditGossip> gossip;
};

// Told after the node's own balance changed, so that a published identity document can show it
// (Services::Find<BalanceListener>(); none is provided yet).
class BalanceListener {
 public:
  virtual ~BalanceListener() = default;
  virtual void enqueueAgentDocCreditUpdate() = 0;
};

std::unique_ptr<daemon::Feature> NewFeature();

}  // namespace velk::credits
