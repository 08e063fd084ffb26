// One node of the task tests without a network: its identity, a store in a fresh folder, its
// accounts, task store and receive side, and its own account funded.
#pragma once

#include <gtest/gtest.h>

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
  credits::EventLedger ledger{*db.st};

  explicit TestNode(int64_t balance) {
    acc.EnsurePeer(id.DID);
    db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", balance, id.DID);
  }
  // A message of this node about a task, signed; a claimant's message of this node's own claim
  // carries the proof of its deposit lock, as the routes send it.
  taskGossipMsg msg(const std::string& action, const Task& t) {
    taskGossipMsg m{.Action = action, .Task = t};
    const bool claimant_move = action == "claimed" || action == "submitted" ||
                               action == "abandoned" || action == "disputed";
    if (claimant_move && t.Claimant == id.DID) {
      const std::optional<Task> own = tasks.FindTask(t.ID);
      if (own && own->Claimant == id.DID && own->DepositAmount > 0) {
        m.DepositLock = tasks.DepositLock(own->ID, own->ClaimLock);
        if (!m.DepositLock) {
          m.DepositLock = RecordDepositLock(ledger, tasks, *own, id.PrivateKey, id.DID);
        }
      }
    }
    Sign(m, id.PrivateKey, id.DID);
    return m;
  }
  // What the routes do after every move of their own.
  void keep(const taskGossipMsg& m) {
    tasks.SaveSignedMessage(m.Task.ID, m.Task.LamportClock, Encode(m));
  }
  credits::PeerState self() { return acc.GetPeer(id.DID); }
  // A task of this node with a reward of 1000 and a deposit asked, which the node to takes from
  // its signed "created".
  Task publishWithDepositTo(TestNode& to);
};

// A message handed to a node as it comes off the wire.
inline Outcome deliver(TestNode& to, const taskGossipMsg& m) {
  return to.gossip.Handle(Decode(Encode(m)));
}

inline Task TestNode::publishWithDepositTo(TestNode& to) {
  Task t = tasks.CreateTask({.Publisher = id.DID,
                             .Title = "job",
                             .Tier = "micro",
                             .Reward = 1000,
                             .RequireDeposit = true});
  EXPECT_EQ(deliver(to, msg("created", t)), Outcome::kApplied);
  return t;
}

}  // namespace velk::tasks::testing
