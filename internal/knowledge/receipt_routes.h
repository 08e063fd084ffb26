// Knowledge receipts as part of the knowledge feature: the receipt tables made at start, one
// receipt for every task that settles on this node (accepted, rejected, slashed, abandoned or
// released by this node's own move), kept as a knowledge-receipt block written as this node and
// in the receipt store, the routes under /api/krec/, the start-up backfill of settled tasks
// without receipts, and the receipt advice (routing, risky operations) the agent finder asks.
//
// A receipt block is written as this node: the content store checks every block against its
// author's key, and the executor is named inside. A task kept to an organisation or private
// gets its block through a writer that announces nothing.
#pragma once

#include <memory>

#include "internal/daemon/feature.h"

namespace velk::knowledge {

class Receipts;

// Registers the routes and start steps; the returned object holds their state and must outlive
// the daemon's run.
std::shared_ptr<Receipts> RegisterReceipts(daemon::Registrar& r);

}  // namespace velk::knowledge
