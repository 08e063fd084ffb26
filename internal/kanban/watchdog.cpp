// The three sweeps of the watchdog, run recovery at start-up and card release.
#include "internal/kanban/watchdog.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/kanban/cards_internal.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

using json = nlohmann::json;

// The runs the kanban opened (an adapter's) on cards (rows with a spec).
constexpr const char* kWatchedRun =
    "r.status = 'running' AND r.adapter_id != '' AND t.spec_json != '{}' AND "
    "t.run_pause_reason = ''";

// A card whose claim ended goes back to ready, only from in_progress.
constexpr const char* kFreeCard =
    "UPDATE tasks SET claimant = NULL, claim_lock = '', claim_expires = 0, column_key = 'ready', "
    "state = 'created', state_entered_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
    "WHERE id = ? AND column_key = 'in_progress'";

void appendQuietly(Manager& m, const std::string& task_id, const char* kind, const json& payload) {
  try {
    m.AppendEvent(task_id, kind, "system", payload);
  } catch (const std::exception&) {
  }
}

}  // namespace

int64_t envOrDefaultMs(const char* name, int64_t dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v, &end, 10);
  if (errno != 0 || !end || *end != '\0' || n <= 0) return dflt;
  return n;
}

Watchdog::Watchdog(Manager& m)
    : LeaseTimeoutMs(envOrDefaultMs("VELK_WATCHDOG_LEASE_MS", 300000)),
      SilentRunThresholdMs(envOrDefaultMs("VELK_WATCHDOG_SILENT_MS", 600000)),
      StrandedThresholdMs(envOrDefaultMs("VELK_WATCHDOG_STRANDED_MS", 1800000)),
      L1IntervalMs(envOrDefaultMs("VELK_WATCHDOG_L1_INTERVAL_MS", 60000)),
      L2IntervalMs(envOrDefaultMs("VELK_WATCHDOG_L2_INTERVAL_MS", 60000)),
      L3IntervalMs(envOrDefaultMs("VELK_WATCHDOG_L3_INTERVAL_MS", 300000)),
      m_(m) {}

int Watchdog::sweepLeaseExpiry() {
  const int64_t now = m_.Now();
  struct row {
    int64_t id;
    std::string task, claimant, column;
  };
  std::vector<row> rows;
  try {
    for (const auto& r : m_.DB().Query(
             fmt::format("SELECT r.id, r.task_id, r.claimant, t.column_key FROM task_runs r JOIN "
                         "tasks t ON t.id = r.task_id WHERE {} AND r.last_heartbeat > 0 AND "
                         "r.last_heartbeat * 1000 < ?",
                         kWatchedRun),
             now * 1000 - LeaseTimeoutMs)) {
      rows.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3)});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("L1 query", e);
  }
  for (const row& r : rows) {
    try {
      m_.DB().Exec(
          "UPDATE task_runs SET status = 'crashed', ended_at = ?, error = CASE WHEN error = '' "
          "THEN 'lease expired' ELSE error END WHERE id = ? AND status = 'running'",
          now, r.id);
    } catch (const std::exception&) {
    }
    // A card elsewhere (blocked, in review) keeps its claimant: only its run ended.
    if (r.column == "in_progress") {
      try {
        m_.DB().Exec(kFreeCard, r.task);
      } catch (const std::exception& e) {
        log::Linef("[watchdog L1] clear claim on {}: {}", r.task, e.what());
      }
    }
    appendQuietly(m_, r.task, "task.run_failed",
                  {{"run_id", r.id},
                   {"claimant", r.claimant},
                   {"reason", "lease_expired"},
                   {"threshold", LeaseTimeoutMs}});
  }
  return static_cast<int>(rows.size());
}

int Watchdog::sweepSilentRuns() {
  const int64_t now_ms = m_.Now() * 1000;
  struct row {
    int64_t id;
    std::string task, claimant;
    int64_t progress, output;
  };
  std::vector<row> rows;
  try {
    for (const auto& r : m_.DB().Query(
             fmt::format("SELECT r.id, r.task_id, r.claimant, r.material_progress_at, "
                         "r.last_output_at FROM task_runs r JOIN tasks t ON t.id = r.task_id "
                         "WHERE {} AND r.material_progress_at > 0 AND "
                         "r.material_progress_at * 1000 < ? AND NOT EXISTS (SELECT 1 FROM "
                         "task_events e WHERE e.task_id = r.task_id AND e.kind = "
                         "'task.silent_run' AND e.created_at * 1000 > ?)",
                         kWatchedRun),
             now_ms - SilentRunThresholdMs, now_ms - SilentRunThresholdMs / 2)) {
      rows.push_back({r.Int(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4)});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("L2 query", e);
  }
  for (const row& r : rows) {
    appendQuietly(m_, r.task, "task.silent_run",
                  {{"run_id", r.id},
                   {"claimant", r.claimant},
                   {"material_progress_at", r.progress},
                   {"last_output_at", r.output},
                   {"silent_threshold_ms", SilentRunThresholdMs},
                   {"silent_for_ms", m_.Now() * 1000 - r.progress * 1000}});
  }
  return static_cast<int>(rows.size());
}

int Watchdog::sweepStranded() {
  const std::string cutoff = utcText(m_.Now() - StrandedThresholdMs / 1000);
  struct row {
    std::string id, claimant, entered;
  };
  std::vector<row> rows;
  try {
    for (const auto& r : m_.DB().Query(
             "SELECT id, COALESCE(claimant, ''), state_entered_at FROM tasks WHERE column_key = "
             "'in_progress' AND state_entered_at < ? AND run_pause_reason = '' AND spec_json != "
             "'{}'",
             cutoff)) {
      rows.push_back({r.Text(0), r.Text(1), r.Text(2)});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("L3 query", e);
  }
  for (const row& r : rows) {
    try {
      m_.MoveColumn(MoveColumnReq{
          .TaskID = r.id,
          .ToColumn = "blocked",
          .Mover = "system",
          .Reason =
              fmt::format("stranded: no material progress for over {}ms", StrandedThresholdMs)});
    } catch (const std::exception& e) {
      log::Linef("[watchdog L3] move {} failed: {}", r.id, e.what());
      continue;
    }
    appendQuietly(m_, r.id, "task.stranded",
                  {{"claimant", r.claimant},
                   {"entered_in_progress_at", r.entered},
                   {"stranded_threshold_ms", StrandedThresholdMs}});
  }
  return static_cast<int>(rows.size());
}

std::vector<std::string> Manager::RecoverOrphans(std::string_view self_did) {
  if (self_did.empty()) throw Error("RecoverOrphans: selfDID required");
  std::vector<std::pair<int64_t, std::string>> runs;
  try {
    for (const auto& r :
         db_.Query("SELECT r.id, r.task_id FROM task_runs r JOIN tasks t ON t.id = r.task_id WHERE "
                   "r.status = 'running' AND r.claimant = ? AND r.adapter_id != '' AND "
                   "t.spec_json != '{}' ORDER BY r.id",
                   self_did)) {
      runs.emplace_back(r.Int(0), r.Text(1));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("RecoverOrphans scan", e);
  }
  const int64_t now = Now();
  std::vector<std::string> cards;
  for (const auto& [id, task] : runs) {
    try {
      db_.Exec(
          "UPDATE task_runs SET status = 'crashed', ended_at = ?, error = CASE WHEN error = '' "
          "THEN 'daemon restart orphan' ELSE error END WHERE id = ? AND status = 'running'",
          now, id);
      db_.Exec(kFreeCard, task);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "RecoverOrphans update run {}: ", id);
    }
    try {
      AppendEvent(task, "task.run_failed", "system",
                  json{{"run_id", id}, {"reason", "daemon restart orphan"}});
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "RecoverOrphans event run {}: ", id);
    }
    cards.push_back(task);
  }
  return cards;
}

Card Manager::ReleaseCard(std::string_view task_id, std::string_view by_did) {
  Card card = GetCard(task_id);
  if (MarketplaceTask(task_id)) {
    throw Error(ErrPermissionDenied,
                "ReleaseCard: a marketplace task is released only through the task routes");
  }
  if (by_did != card.Publisher && by_did != card.Claimant) {
    throw Error(ErrPermissionDenied, "ReleaseCard: only the publisher or the claimant releases");
  }
  if (card.ColumnKey == "done") throw Error(ErrCardDone);
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(db_.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("ReleaseCard: begin", e);
  }
  const int64_t now = Now();
  txEventCollector events;
  std::vector<int64_t> runs;
  try {
    tx->Exec(
        "UPDATE tasks SET column_key = 'ready', state = 'created', state_entered_at = ?, "
        "claimant = NULL, claim_lock = '', claim_expires = 0 WHERE id = ? AND column_key != "
        "'done'",
        utcText(now), task_id);
    for (const auto& r :
         tx->Query("SELECT id FROM task_runs WHERE task_id = ? AND status = 'running'", task_id)) {
      runs.push_back(r.Int(0));
    }
    for (int64_t id : runs) {
      tx->Exec(
          "UPDATE task_runs SET status = 'crashed', ended_at = ?, error = 'released' WHERE id = ?",
          now, id);
    }
    events.append(*tx, task_id, "task.run_failed", "system", json{{"reason", "admin_release"}},
                  now);
  } catch (const std::exception& e) {
    throw Error::Wrap("ReleaseCard", e);
  }
  commitTx(std::move(*tx), events);
  if (!runs.empty()) AbortRuntimes(std::string(task_id), runs, "released");
  return GetCard(task_id);
}

}  // namespace velk::kanban
