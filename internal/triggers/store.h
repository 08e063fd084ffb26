// The trigger tables of the node's database: bindings (local agent runtimes registered as
// wake-up targets), the wake-up history, the dedup marks of delivered events, the queue of
// held wake-ups (digests) and the blackboards a binding watches. Times are whole Unix seconds;
// an unset time is stored as -62135596800 (the first instant of year 1).
//
// TriggerStore is safe for concurrent use: it runs its SQL on the store's database handle
// without the store's lock, relying on SQLite's locking and busy time-out. Failures throw
// velk::Error with the database's text; ErrBindingNotFound is the one not-found error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velk::store::sql {
class DB;
}

namespace velk::triggers {

inline const Sentinel ErrBindingNotFound{"agent binding not found"};
inline constexpr int64_t kZeroUnix = -62135596800;

int64_t NowUnix();

struct AgentSelfBinding {
  std::string Name{}, Backend{}, AgentDID{}, AgentName{}, Role{}, Endpoint{}, Token{};
  std::optional<nlohmann::json> Config{}, Capabilities{}, Policy{};  // objects, or absent
  std::string SessionToken{}, RuntimeSessionID{}, RuntimeFingerprint{};
  std::string SessionState = "pending";
  bool Enabled = true;
  int64_t ApprovedAt = kZeroUnix, LastHealthAt = kZeroUnix, LastWakeAt = kZeroUnix,
          CreatedAt = kZeroUnix, UpdatedAt = kZeroUnix;
};
// with_secrets false leaves out "token" and "session_token".
nlohmann::ordered_json ToJSON(const AgentSelfBinding& b, bool with_secrets);

struct WakeupHistoryRow {
  int64_t ID = 0;
  std::string EventKey{}, EventClass{}, BindingName{}, Layer{};
  double Score = 0;
  std::string Outcome{}, Reason{};
  int64_t LatencyMS = 0;
  std::string TaskID{}, RoomID{}, PeerDID{};
  int64_t CreatedAt = kZeroUnix;
};
nlohmann::ordered_json ToJSON(const WakeupHistoryRow& r);

struct HistoryFilter {
  std::string Binding{}, Class{}, Outcome{};
  int64_t Since = kZeroUnix;  // unset: no time filter
  int Limit = 0;              // 0 or less: no limit
};

struct PendingWakeup {
  int64_t ID = 0;
  std::string Binding{}, Payload{};
  int64_t EnqueuedAt = 0;
};

// RFC 3339 text of Unix seconds; the zero time prints as year 1.
std::string UnixText(int64_t sec);

class TriggerStore {
 public:
  explicit TriggerStore(store::sql::DB& db) : db_(db) {}

  void PutBinding(AgentSelfBinding& b);  // "binding: name required"
  AgentSelfBinding GetBinding(const std::string& name) const;
  std::vector<AgentSelfBinding> ListBindings() const;  // by name
  void DeleteBinding(const std::string& name);
  void UpdateBindingState(const std::string& name, const std::string& state,
                          const std::string& runtime_session_id, const std::string& fingerprint);
  void TouchBindingHealth(const std::string& name, bool healthy);
  void TouchBindingWake(const std::string& name);

  void InsertWakeupHistory(WakeupHistoryRow& r);
  std::vector<WakeupHistoryRow> ListWakeupHistory(const HistoryFilter& f) const;
  // Deletes rows created before the time; the number deleted.
  int64_t PruneHistory(int64_t before);

  bool IsDeduped(const std::string& key);
  // IsDeduped without dropping an expired mark.
  bool PeekDeduped(const std::string& key) const;
  void MarkDeduped(const std::string& key, int64_t expires_at);
  int64_t PurgeExpiredDedup();

  void EnqueuePendingWakeup(const std::string& binding, const std::string& payload);
  // Oldest first; limit < 1 means 32; the rows are removed in one transaction.
  std::vector<PendingWakeup> DrainPendingWakeups(const std::string& binding, int limit);
  // Oldest first, removing nothing.
  std::vector<PendingWakeup> PeekPendingWakeups(const std::string& binding, int limit) const;
  void DeletePendingWakeups(const std::vector<int64_t>& ids);
  // The bindings that have held wake-ups.
  std::vector<std::string> PendingBindings() const;

  void AddBBWatch(const std::string& binding, const std::string& board);
  void RemoveBBWatch(const std::string& binding, const std::string& board);
  std::vector<std::string> ListBBWatchBindings(const std::string& board) const;
  std::vector<std::string> ListBoardsForBinding(const std::string& binding) const;

 private:
  store::sql::DB& db_;
};

}  // namespace velk::triggers
