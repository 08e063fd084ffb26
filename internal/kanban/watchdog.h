// The watchdog of kanban runs, three independent sweeps over the database: L1 ends runs whose
// worker stopped renewing its lease (heartbeat) and frees their cards, L2 reports runs without
// material progress, L3 blocks cards that stayed in progress too long. Each finding is a task
// event, so the event hook passes it on (a failed run to the release path).
//
// Only the kanban's own work is watched: cards (rows with a spec) and the runs the kanban opened
// (they name an adapter). A marketplace task and its claim's run are never touched; paused cards
// and their runs neither. Run and event times are Unix seconds; the settings are milliseconds
// and are converted.
//
// Each sweep reads its rows first and then acts on them one statement at a time. Sweeps of
// different layers may run at once; one layer's sweeps must not overlap (the daemon runs each
// layer on its own periodic task). Sweeps throw only when their query fails.
#pragma once

#include <cstdint>

#include "internal/kanban/kanban.h"

namespace velk::kanban {

// The variable's value when it is a base-10 integer above 0; else the default.
int64_t envOrDefaultMs(const char* name, int64_t dflt);

class Watchdog {
 public:
  // NewWatchdog: reads VELK_WATCHDOG_{LEASE,SILENT,STRANDED,L1_INTERVAL,L2_INTERVAL,
  // L3_INTERVAL}_MS once.
  explicit Watchdog(Manager& m);

  int64_t LeaseTimeoutMs, SilentRunThresholdMs, StrandedThresholdMs, L1IntervalMs, L2IntervalMs,
      L3IntervalMs;

  // Each returns the number of rows its query selected. Throws "L1 query: ..." (L2, L3).
  int sweepLeaseExpiry();
  int sweepSilentRuns();
  int sweepStranded();

 private:
  Manager& m_;
};

}  // namespace velk::kanban
