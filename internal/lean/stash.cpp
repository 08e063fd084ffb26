#include "internal/lean/stash.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace velk::lean {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// A cutoff that never lies past now, whatever the age (ages are bounded, not overflowed).
int64_t cutoff(int64_t older_than_ms) {
  if (older_than_ms < 0) older_than_ms = 0;
  return NowMs() - older_than_ms;
}

}  // namespace

void Stash::RecordLeanCall(const LeanCallRecord& r) {
  std::unique_lock lock(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO lean_calls (cmd, rule, mode, raw_bytes, out_bytes, exit_code, duration_ms, "
        "recorded_at, recovery_hash, uncaptured_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.Cmd, r.Rule, r.Mode, r.RawBytes, r.OutBytes, r.ExitCode, r.DurationMs,
        r.RecordedAt == 0 ? NowMs() : r.RecordedAt, r.RecoveryHash, r.UncapturedBytes);
  } catch (const std::exception& e) {
    throw Error::Wrap("record lean call", e);
  }
}

void Stash::StashLeanRecovery(const std::string& hash, const std::string& cmd,
                              const std::string& body) {
  std::unique_lock lock(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO lean_recovery (hash, cmd, body, stored_at, byte_count) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(hash) DO NOTHING",
        hash, cmd, store::sql::Blob(body), NowMs(), static_cast<int64_t>(body.size()));
  } catch (const std::exception& e) {
    throw Error::Wrap("stash lean recovery", e);
  }
}

std::optional<RecoveryStash> Stash::GetLeanRecovery(const std::string& hash) const {
  std::shared_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow(
      "SELECT hash, cmd, body, stored_at, byte_count FROM lean_recovery WHERE hash = ?", hash);
  if (!row) return std::nullopt;
  return RecoveryStash{.Hash = row->Text(0),
                       .Cmd = row->Text(1),
                       .Bytes = row->Blob(2),
                       .StoredAt = row->Int(3),
                       .ByteCount = row->Int(4)};
}

int64_t Stash::deleteOlder(std::string_view sql, int64_t older_than_ms, std::string_view what) {
  std::unique_lock lock(st_.Mutex());
  try {
    return st_.DB().Exec(sql, cutoff(older_than_ms)).RowsAffected;
  } catch (const std::exception& e) {
    throw Error::Wrap(what, e);
  }
}

int64_t Stash::PruneLeanRecovery(int64_t older_than_ms) {
  return deleteOlder("DELETE FROM lean_recovery WHERE stored_at < ?", older_than_ms,
                     "prune lean recovery");
}

int64_t Stash::PruneLeanCalls(int64_t older_than_ms) {
  return deleteOlder("DELETE FROM lean_calls WHERE recorded_at < ?", older_than_ms,
                     "prune lean calls");
}

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

LeanStats Stash::LeanGlobalStats() const {
  std::shared_lock lock(st_.Mutex());
  LeanStats s;
  try {
    auto row = st_.DB().QueryRow(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN exit_code != 0 THEN 1 ELSE 0 END), 0), "
        "COALESCE(MIN(recorded_at), 0) FROM lean_calls");
    if (row) {
      s.Calls = row->Int(0);
      s.NonZeroExits = row->Int(1);
      s.WindowStartMs = row->Int(2);
    }
    // SQLite's SUM fails on overflow: the totals saturate here instead, so that one absurd
    // record cannot break the statistics for good.
    for (const auto& r : st_.DB().Query("SELECT raw_bytes, out_bytes FROM lean_calls")) {
      s.RawTotalBytes = saturatingAdd(s.RawTotalBytes, r.Int(0));
      s.OutTotalBytes = saturatingAdd(s.OutTotalBytes, r.Int(1));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("lean stats", e);
  }
  if (__builtin_sub_overflow(s.RawTotalBytes, s.OutTotalBytes, &s.SavedBytes)) {
    s.SavedBytes = s.OutTotalBytes < 0 ? INT64_MAX : INT64_MIN;
  }
  if (s.RawTotalBytes > 0) {
    s.SavedPercent = static_cast<double>(s.SavedBytes) / static_cast<double>(s.RawTotalBytes) * 100;
  }
  return s;
}

std::vector<LeanCallRecord> Stash::LeanRecentCalls(int limit) const {
  if (limit < 1 || limit > 500) limit = 50;
  std::shared_lock lock(st_.Mutex());
  std::vector<LeanCallRecord> out;
  try {
    for (const auto& row : st_.DB().Query(
             "SELECT cmd, rule, COALESCE(mode, ''), raw_bytes, out_bytes, exit_code, duration_ms, "
             "recorded_at, COALESCE(recovery_hash, ''), COALESCE(uncaptured_bytes, 0) FROM "
             "lean_calls "
             "ORDER BY recorded_at DESC, id DESC LIMIT ?",
             limit)) {
      out.push_back({.Cmd = row.Text(0),
                     .Rule = row.Text(1),
                     .Mode = row.Text(2),
                     .RawBytes = row.Int(3),
                     .OutBytes = row.Int(4),
                     .ExitCode = static_cast<int>(row.Int(5)),
                     .DurationMs = row.Int(6),
                     .RecordedAt = row.Int(7),
                     .RecoveryHash = row.Text(8),
                     .UncapturedBytes = row.Int(9)});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("lean recent", e);
  }
  return out;
}

}  // namespace velk::lean
