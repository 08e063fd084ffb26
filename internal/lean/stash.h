// The daemon's lean memory on the node's database: one usage record per lean run (lean_calls)
// and the full raw output of lossy runs under their SHA-256 (lean_recovery). The tables are
// created by the store's migration.
//
// Thread-safety: every operation takes the store's lock (shared for reads, exclusive for
// writes) and releases it on return, so a Stash may be used from many threads. It borrows the
// store, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::lean {

struct LeanCallRecord {
  std::string Cmd, Rule, Mode;
  int64_t RawBytes = 0, OutBytes = 0;
  int ExitCode = 0;
  int64_t DurationMs = 0, RecordedAt = 0;
  std::string RecoveryHash;
  int64_t UncapturedBytes = 0;  // output past the runner's capture cap, read and not kept
};

struct LeanStats {
  int64_t Calls = 0, RawTotalBytes = 0, OutTotalBytes = 0, SavedBytes = 0;
  double SavedPercent = 0;
  int64_t NonZeroExits = 0, WindowStartMs = 0;
};

struct RecoveryStash {
  std::string Hash, Cmd, Bytes;
  int64_t StoredAt = 0, ByteCount = 0;
};

class Stash {
 public:
  explicit Stash(store::Store& st) : st_(st) {}

  // A RecordedAt of 0 becomes now. Throws "record lean call: ...".
  void RecordLeanCall(const LeanCallRecord& r);
  // Keeps the first stash of a hash. Throws "stash lean recovery: ...".
  void StashLeanRecovery(const std::string& hash, const std::string& cmd, const std::string& body);
  // nullopt when no row has exactly that hash; throws on a database failure.
  std::optional<RecoveryStash> GetLeanRecovery(const std::string& hash) const;
  // Deletes stashed outputs older than the age; returns how many. Throws "prune lean recovery".
  int64_t PruneLeanRecovery(int64_t older_than_ms);
  // Deletes usage records (they hold command lines) older than the age. Throws "prune lean calls".
  int64_t PruneLeanCalls(int64_t older_than_ms);
  // Throws "lean stats: ...".
  LeanStats LeanGlobalStats() const;
  // Newest first; a limit outside 1..500 becomes 50. Throws "lean recent: ...".
  std::vector<LeanCallRecord> LeanRecentCalls(int limit) const;

 private:
  int64_t deleteOlder(std::string_view sql, int64_t older_than_ms, std::string_view what);

  store::Store& st_;
};

// Unix time in milliseconds.
int64_t NowMs();

}  // namespace velk::lean
