// One node of the task tests without a network: its identity, a store in a fresh folder, its
// accounts, task store and receive side, and its own account funded.
#pragma once

#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/tasks/gossip.h"

namespace velk::tasks::testing {

struct TestNode {
  identity::Identity id = identity::Generate();
  credits::testing::TempDB db;
  credits::Accounts acc{*db.st};
  TaskStore tasks{*db.st};
  TaskGossip gossip{tasks, acc, id.DID};

  explicit TestNode(int64_t balance) {
    acc.EnsurePeer(id.DID);
    db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", balance, id.DID);
  }
  // A message of this node about a task, signed.
  taskGossipMsg msg(const std::string& action, const Task& t) const {
    taskGossipMsg m{.Action = action, .Task = t};
    Sign(m, id.PrivateKey, id.DID);
    return m;
  }
  credits::PeerState self() { return acc.GetPeer(id.DID); }
};

}  // namespace velk::tasks::testing
