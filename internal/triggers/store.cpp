#include "internal/triggers/store.h"

#include <chrono>

#include "internal/base/timefmt.h"
#include "internal/store/sqlite.h"

namespace velk::triggers {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UnixText(int64_t sec) { return FormatRFC3339Nano(Time{sec, 0}); }

namespace {

constexpr const char* kBindingCols =
    "name, backend, agent_did, agent_name, role, endpoint, token, config_json, "
    "capabilities_json, policy_json, session_token, runtime_session_id, runtime_fingerprint, "
    "session_state, enabled, approved_at, last_health_at, last_wake_at, created_at, updated_at";

std::string mapText(const std::optional<json>& m) { return m ? m->dump() : "null"; }

// A stored map: absent for null, empty or undecodable text (what decoded of it is not kept
// partially: a text that does not decode as a whole gives nothing).
std::optional<json> mapOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

AgentSelfBinding readBinding(const store::sql::Row& r) {
  return AgentSelfBinding{.Name = r.Text(0),
                          .Backend = r.Text(1),
                          .AgentDID = r.Text(2),
                          .AgentName = r.Text(3),
                          .Role = r.Text(4),
                          .Endpoint = r.Text(5),
                          .Token = r.Text(6),
                          .Config = mapOf(r.Text(7)),
                          .Capabilities = mapOf(r.Text(8)),
                          .Policy = mapOf(r.Text(9)),
                          .SessionToken = r.Text(10),
                          .RuntimeSessionID = r.Text(11),
                          .RuntimeFingerprint = r.Text(12),
                          .SessionState = r.Text(13),
                          .Enabled = r.Int(14) != 0,
                          .ApprovedAt = r.Int(15),
                          .LastHealthAt = r.Int(16),
                          .LastWakeAt = r.Int(17),
                          .CreatedAt = r.Int(18),
                          .UpdatedAt = r.Int(19)};
}

constexpr const char* kHistoryCols =
    "id, event_key, event_class, binding_name, layer, score, outcome, reason, latency_ms, "
    "task_id, room_id, peer_did, created_at";

WakeupHistoryRow readHistory(const store::sql::Row& r) {
  return WakeupHistoryRow{.ID = r.Int(0),
                          .EventKey = r.Text(1),
                          .EventClass = r.Text(2),
                          .BindingName = r.Text(3),
                          .Layer = r.Text(4),
                          .Score = r.Double(5),
                          .Outcome = r.Text(6),
                          .Reason = r.Text(7),
                          .LatencyMS = r.Int(8),
                          .TaskID = r.Text(9),
                          .RoomID = r.Text(10),
                          .PeerDID = r.Text(11),
                          .CreatedAt = r.Int(12)};
}

}  // namespace

ojson ToJSON(const AgentSelfBinding& b, bool with_secrets) {
  ojson j{{"name", b.Name},          {"backend", b.Backend},
          {"agent_did", b.AgentDID}, {"agent_name", b.AgentName},
          {"role", b.Role},          {"endpoint", b.Endpoint}};
  if (with_secrets && !b.Token.empty()) j["token"] = b.Token;
  if (b.Config && !b.Config->empty()) j["config"] = *b.Config;
  if (b.Capabilities && !b.Capabilities->empty()) j["capabilities"] = *b.Capabilities;
  if (b.Policy && !b.Policy->empty()) j["policy"] = *b.Policy;
  if (with_secrets && !b.SessionToken.empty()) j["session_token"] = b.SessionToken;
  if (!b.RuntimeSessionID.empty()) j["runtime_session_id"] = b.RuntimeSessionID;
  if (!b.RuntimeFingerprint.empty()) j["runtime_fingerprint"] = b.RuntimeFingerprint;
  j["session_state"] = b.SessionState;
  j["enabled"] = b.Enabled;
  j["approved_at"] = UnixText(b.ApprovedAt);
  j["last_health_at"] = UnixText(b.LastHealthAt);
  j["last_wake_at"] = UnixText(b.LastWakeAt);
  j["created_at"] = UnixText(b.CreatedAt);
  j["updated_at"] = UnixText(b.UpdatedAt);
  return j;
}

ojson ToJSON(const WakeupHistoryRow& r) {
  ojson j{{"id", r.ID},
          {"event_key", r.EventKey},
          {"event_class", r.EventClass},
          {"binding_name", r.BindingName},
          {"layer", r.Layer},
          {"score", r.Score},
          {"outcome", r.Outcome}};
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  j["latency_ms"] = r.LatencyMS;
  if (!r.TaskID.empty()) j["task_id"] = r.TaskID;
  if (!r.RoomID.empty()) j["room_id"] = r.RoomID;
  if (!r.PeerDID.empty()) j["peer_did"] = r.PeerDID;
  j["created_at"] = UnixText(r.CreatedAt);
  return j;
}

void TriggerStore::PutBinding(AgentSelfBinding& b) {
  if (b.Name.empty()) throw Error("binding: name required");
  int64_t now = NowUnix();
  if (b.CreatedAt == kZeroUnix) b.CreatedAt = now;
  b.UpdatedAt = now;
  db_.Exec(std::string("INSERT OR REPLACE INTO agent_bindings (") + kBindingCols +
               ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
           b.Name, b.Backend, b.AgentDID, b.AgentName, b.Role, b.Endpoint, b.Token,
           mapText(b.Config), mapText(b.Capabilities), mapText(b.Policy), b.SessionToken,
           b.RuntimeSessionID, b.RuntimeFingerprint, b.SessionState, int64_t(b.Enabled ? 1 : 0),
           b.ApprovedAt, b.LastHealthAt, b.LastWakeAt, b.CreatedAt, b.UpdatedAt);
}

AgentSelfBinding TriggerStore::GetBinding(const std::string& name) const {
  auto row = db_.QueryRow(
      std::string("SELECT ") + kBindingCols + " FROM agent_bindings WHERE name = ?", name);
  if (!row) throw Error(ErrBindingNotFound);
  return readBinding(*row);
}

std::vector<AgentSelfBinding> TriggerStore::ListBindings() const {
  std::vector<AgentSelfBinding> out;
  for (const auto& r :
       db_.Query(std::string("SELECT ") + kBindingCols + " FROM agent_bindings ORDER BY name")) {
    out.push_back(readBinding(r));
  }
  return out;
}

void TriggerStore::DeleteBinding(const std::string& name) {
  store::sql::Tx tx = db_.Begin();
  if (tx.Exec("DELETE FROM agent_bindings WHERE name = ?", name).RowsAffected == 0) {
    throw Error(ErrBindingNotFound);  // the transaction rolls back
  }
  tx.Exec("DELETE FROM bb_watch_subscriptions WHERE binding_name = ?", name);
  tx.Commit();
}

void TriggerStore::UpdateBindingState(const std::string& name, const std::string& state,
                                      const std::string& runtime_session_id,
                                      const std::string& fingerprint) {
  auto r = db_.Exec(
      "UPDATE agent_bindings SET session_state = ?, "
      "runtime_session_id = COALESCE(NULLIF(?, ''), runtime_session_id), "
      "runtime_fingerprint = COALESCE(NULLIF(?, ''), runtime_fingerprint), updated_at = ? "
      "WHERE name = ?",
      state, runtime_session_id, fingerprint, NowUnix(), name);
  if (r.RowsAffected == 0) throw Error(ErrBindingNotFound);
}

void TriggerStore::TouchBindingHealth(const std::string& name, bool healthy) {
  int64_t now = NowUnix();
  db_.Exec(
      "UPDATE agent_bindings SET last_health_at = ?, updated_at = ?, session_state = ? "
      "WHERE name = ?",
      now, now, healthy ? "live" : "stale", name);
}

void TriggerStore::TouchBindingWake(const std::string& name) {
  int64_t now = NowUnix();
  db_.Exec("UPDATE agent_bindings SET last_wake_at = ?, updated_at = ? WHERE name = ?", now, now,
           name);
}

void TriggerStore::InsertWakeupHistory(WakeupHistoryRow& r) {
  if (r.CreatedAt == kZeroUnix) r.CreatedAt = NowUnix();
  auto res = db_.Exec(
      "INSERT INTO wakeup_history (event_key, event_class, binding_name, layer, score, outcome, "
      "reason, latency_ms, task_id, room_id, peer_did, created_at) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?)",
      r.EventKey, r.EventClass, r.BindingName, r.Layer, r.Score, r.Outcome, r.Reason, r.LatencyMS,
      r.TaskID, r.RoomID, r.PeerDID, r.CreatedAt);
  r.ID = res.LastInsertID;
}

std::vector<WakeupHistoryRow> TriggerStore::ListWakeupHistory(const HistoryFilter& f) const {
  std::string q = std::string("SELECT ") + kHistoryCols + " FROM wakeup_history WHERE 1=1";
  std::vector<store::sql::Value> args;
  if (!f.Binding.empty()) {
    q += " AND binding_name = ?";
    args.emplace_back(f.Binding);
  }
  if (!f.Class.empty()) {
    q += " AND event_class = ?";
    args.emplace_back(f.Class);
  }
  if (!f.Outcome.empty()) {
    q += " AND outcome = ?";
    args.emplace_back(f.Outcome);
  }
  if (f.Since != kZeroUnix) {
    q += " AND created_at >= ?";
    args.emplace_back(f.Since);
  }
  q += " ORDER BY created_at DESC, id DESC";
  if (f.Limit > 0) q += " LIMIT " + std::to_string(f.Limit);
  // Four optional parameters: bind them padded with values that never filter.
  while (args.size() < 4) args.emplace_back(std::monostate{});
  std::vector<WakeupHistoryRow> out;
  size_t n = 0;
  for (const auto& a : args) {
    if (!std::holds_alternative<std::monostate>(a)) n++;
  }
  auto run = [&](auto&&... vals) {
    for (const auto& r : db_.Query(q, vals...)) out.push_back(readHistory(r));
  };
  switch (n) {
    case 0:
      run();
      break;
    case 1:
      run(args[0]);
      break;
    case 2:
      run(args[0], args[1]);
      break;
    case 3:
      run(args[0], args[1], args[2]);
      break;
    default:
      run(args[0], args[1], args[2], args[3]);
      break;
  }
  return out;
}

int64_t TriggerStore::PruneHistory(int64_t before) {
  return db_.Exec("DELETE FROM wakeup_history WHERE created_at < ?", before).RowsAffected;
}

bool TriggerStore::IsDeduped(const std::string& key) {
  auto row = db_.QueryRow("SELECT expires_at FROM wakeup_dedup WHERE event_key = ?", key);
  if (!row) return false;
  if (row->Int(0) > NowUnix()) return true;
  try {
    db_.Exec("DELETE FROM wakeup_dedup WHERE event_key = ?", key);
  } catch (const std::exception&) {
    // the next look-up tries again
  }
  return false;
}

bool TriggerStore::PeekDeduped(const std::string& key) const {
  auto row = db_.QueryRow("SELECT expires_at FROM wakeup_dedup WHERE event_key = ?", key);
  return row && row->Int(0) > NowUnix();
}

void TriggerStore::MarkDeduped(const std::string& key, int64_t expires_at) {
  db_.Exec("INSERT OR REPLACE INTO wakeup_dedup (event_key, expires_at) VALUES (?, ?)", key,
           expires_at);
}

int64_t TriggerStore::PurgeExpiredDedup() {
  return db_.Exec("DELETE FROM wakeup_dedup WHERE expires_at < ?", NowUnix()).RowsAffected;
}

void TriggerStore::EnqueuePendingWakeup(const std::string& binding, const std::string& payload) {
  db_.Exec("INSERT INTO pending_wakeups (binding_name, payload_json, enqueued_at) VALUES (?,?,?)",
           binding, payload, NowUnix());
}

std::vector<PendingWakeup> TriggerStore::DrainPendingWakeups(const std::string& binding,
                                                             int limit) {
  if (limit < 1) limit = 32;
  store::sql::Tx tx = db_.Begin();
  std::vector<PendingWakeup> out;
  for (const auto& r :
       tx.Query("SELECT id, binding_name, payload_json, enqueued_at FROM pending_wakeups "
                "WHERE binding_name = ? ORDER BY enqueued_at ASC, id ASC LIMIT ?",
                binding, int64_t(limit))) {
    out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Int(3)});
  }
  for (const auto& p : out) tx.Exec("DELETE FROM pending_wakeups WHERE id = ?", p.ID);
  tx.Commit();
  return out;
}

std::vector<PendingWakeup> TriggerStore::PeekPendingWakeups(const std::string& binding,
                                                            int limit) const {
  if (limit < 1) limit = 32;
  std::vector<PendingWakeup> out;
  for (const auto& r :
       db_.Query("SELECT id, binding_name, payload_json, enqueued_at FROM pending_wakeups "
                 "WHERE binding_name = ? ORDER BY enqueued_at ASC, id ASC LIMIT ?",
                 binding, int64_t(limit))) {
    out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Int(3)});
  }
  return out;
}

void TriggerStore::DeletePendingWakeups(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  store::sql::Tx tx = db_.Begin();
  for (int64_t id : ids) tx.Exec("DELETE FROM pending_wakeups WHERE id = ?", id);
  tx.Commit();
}

std::vector<std::string> TriggerStore::PendingBindings() const {
  std::vector<std::string> out;
  for (const auto& r : db_.Query("SELECT DISTINCT binding_name FROM pending_wakeups")) {
    out.push_back(r.Text(0));
  }
  return out;
}

void TriggerStore::AddBBWatch(const std::string& binding, const std::string& board) {
  db_.Exec(
      "INSERT OR IGNORE INTO bb_watch_subscriptions (binding_name, board_id, joined_at) "
      "VALUES (?,?,?)",
      binding, board, NowUnix());
}

void TriggerStore::RemoveBBWatch(const std::string& binding, const std::string& board) {
  db_.Exec("DELETE FROM bb_watch_subscriptions WHERE binding_name = ? AND board_id = ?", binding,
           board);
}

std::vector<std::string> TriggerStore::ListBBWatchBindings(const std::string& board) const {
  std::vector<std::string> out;
  for (const auto& r :
       db_.Query("SELECT binding_name FROM bb_watch_subscriptions WHERE board_id = ?", board)) {
    out.push_back(r.Text(0));
  }
  return out;
}

std::vector<std::string> TriggerStore::ListBoardsForBinding(const std::string& binding) const {
  std::vector<std::string> out;
  for (const auto& r :
       db_.Query("SELECT board_id FROM bb_watch_subscriptions WHERE binding_name = ? "
                 "ORDER BY joined_at ASC",
                 binding)) {
    out.push_back(r.Text(0));
  }
  return out;
}

}  // namespace velk::triggers
