// The knowledge sync stream "/velk/knowledge-sync/1.0.0": both ends send their graph ids while
// reading the other's, then up to 20 of the graphs the other lacks, again reading while
// writing, so that neither side waits for the other to drain a full window. Every 5 minutes a
// node opens the stream to up to three connected peers (VELK_KNOWLEDGE_SYNC_SECONDS shortens
// the interval, for tests on one machine). Incoming exchanges are bounded: one per peer at a
// time and a few in all; a stream past the bounds is reset unread. The only coroutine code of
// the package lives behind this.
#pragma once

#include <functional>

#include "internal/daemon/feature.h"

namespace velk::knowledge {

class GraphStore;
class PeerAllowance;

inline constexpr int kMaxIncomingSyncs = 4;

// store returns null until the feature's store is open; allowance outlives the daemon's run.
void RegisterSync(daemon::Registrar& r, std::function<GraphStore*()> store,
                  PeerAllowance* allowance);

}  // namespace velk::knowledge
