#include "internal/messages/dm.h"

#include <mutex>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/outbox/outbox.h"
#include "internal/store/store.h"

namespace velk::messages {
namespace {

using json = nlohmann::json;

void text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw Errorf("dm: {} must be a string", key);
  out = it->get<std::string>();
}

void boolean(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) throw Errorf("dm: {} must be a boolean", key);
  out = it->get<bool>();
}

void integer(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer()) throw Errorf("dm: {} must be an integer", key);
  out = it->get<int64_t>();
}

constexpr const char* kTen =
    "id, from_did, to_did, ciphertext, enc, nonce, algo, read, timestamp, local_plaintext";
constexpr const char* kAll =
    "id, from_did, to_did, ciphertext, enc, nonce, algo, read, timestamp, local_plaintext, "
    "priority, requires_ack, ttl_ms, ack_received_at, msg_type";

DirectMessage scan(const store::sql::Row& r, bool all) {
  DirectMessage m{.ID = r.Text(0),
                  .FromDID = r.Text(1),
                  .ToDID = r.Text(2),
                  .Ciphertext = r.Text(3),
                  .Enc = r.OptText(4).value_or(""),
                  .Nonce = r.OptText(5).value_or(""),
                  .Algo = r.Text(6),
                  .Read = r.Int(7) != 0,
                  .Timestamp = r.Text(8),
                  .LocalPlaintext = r.OptText(9).value_or("")};
  if (all) {
    m.Priority = r.Text(10);
    m.RequiresAck = r.Int(11) != 0;
    m.TTLMs = r.Int(12);
    m.AckReceivedAt = r.Int(13);
    m.MsgType = r.Text(14);
  }
  return m;
}

}  // namespace

nlohmann::ordered_json ToJSON(const DirectMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.ID;
  j["from"] = m.FromDID;
  j["to"] = m.ToDID;
  j["ciphertext"] = m.Ciphertext;
  if (!m.Enc.empty()) j["enc"] = m.Enc;
  if (!m.Nonce.empty()) j["nonce"] = m.Nonce;
  j["algo"] = m.Algo;
  j["read"] = m.Read;
  j["timestamp"] = m.Timestamp;
  if (!m.Priority.empty()) j["priority"] = m.Priority;
  if (m.RequiresAck) j["requires_ack"] = true;
  if (m.TTLMs != 0) j["ttl_ms"] = m.TTLMs;
  if (m.AckReceivedAt != 0) j["ack_received_at"] = m.AckReceivedAt;
  if (!m.MsgType.empty()) j["msg_type"] = m.MsgType;
  return j;
}

DirectMessage DirectMessageFromJSON(const json& j) {
  if (!j.is_object()) throw Error("dm: message must be an object");
  DirectMessage m;
  text(j, "id", m.ID);
  text(j, "from", m.FromDID);
  text(j, "to", m.ToDID);
  text(j, "ciphertext", m.Ciphertext);
  text(j, "enc", m.Enc);
  text(j, "nonce", m.Nonce);
  text(j, "algo", m.Algo);
  boolean(j, "read", m.Read);
  text(j, "timestamp", m.Timestamp);
  text(j, "priority", m.Priority);
  boolean(j, "requires_ack", m.RequiresAck);
  integer(j, "ttl_ms", m.TTLMs);
  integer(j, "ack_received_at", m.AckReceivedAt);
  text(j, "msg_type", m.MsgType);
  return m;
}

std::string EncodeDMGossip(const DirectMessage& m) {
  nlohmann::ordered_json j;
  j["msg"] = ToJSON(m);
  return j.dump();
}

std::optional<DirectMessage> DecodeDMGossip(std::string_view data) {
  json j = velk::ParseJSONOrDiscard(data);
  if (!j.is_object() || !j.contains("msg")) return std::nullopt;
  try {
    return DirectMessageFromJSON(j["msg"]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string DefaultPriority(std::string_view t) {
  if (t == "dispute_filed" || t == "slashing_notice" || t == "arbitration_started") {
    return "urgent";
  }
  if (t == "task_invite" || t == "reclaim_signal" || t == "blackboard_invite") return "high";
  if (t == "rep_tick" || t == "ans_announce" || t == "knowledge_share") return "low";
  return "normal";
}

int PriorityRank(std::string_view p) {
  if (p == "urgent") return 0;
  if (p == "high") return 1;
  if (p == "normal") return 2;
  if (p == "low") return 3;
  return 4;
}

bool DMStore::SendDM(DirectMessage& m) {
  if (m.FromDID.empty() || m.ToDID.empty()) throw Error("from and to are required");
  if (m.Ciphertext.empty()) throw Error("ciphertext is required");
  if (m.ID.empty()) m.ID = outbox::NewUUID();
  if (m.Timestamp.empty()) m.Timestamp = NowRFC3339();
  if (m.Algo.empty()) m.Algo = "nacl";
  if (m.Priority.empty()) m.Priority = DefaultPriority(m.MsgType);
  std::unique_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().Exec(
        "INSERT OR IGNORE INTO direct_messages (id, from_did, to_did, ciphertext, enc, nonce, "
        "algo, read, timestamp, local_plaintext, priority, requires_ack, ttl_ms, "
        "ack_received_at, msg_type) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, 0, ?)",
        m.ID, m.FromDID, m.ToDID, m.Ciphertext, m.Enc, m.Nonce, m.Algo, m.Timestamp,
        m.LocalPlaintext, m.Priority, int64_t(m.RequiresAck ? 1 : 0), m.TTLMs, m.MsgType);
    return r.RowsAffected > 0;
  } catch (const std::exception& e) {
    throw Error::Wrap("store dm", e);
  }
}

std::vector<DirectMessage> DMStore::GetInbox(const std::string& did, int limit) const {
  if (limit <= 0) limit = 50;
  std::vector<DirectMessage> out;
  std::shared_lock lock(st_.Mutex());
  try {
    for (const auto& r : st_.DB().Query(std::string("SELECT ") + kTen +
                                            " FROM direct_messages WHERE to_did = ? ORDER BY "
                                            "timestamp DESC LIMIT ?",
                                        did, limit)) {
      out.push_back(scan(r, false));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("get inbox", e);
  }
  return out;
}

std::vector<DirectMessage> DMStore::GetInboxByPriority(const std::string& did, int limit) const {
  if (limit <= 0) limit = 50;
  std::vector<DirectMessage> out;
  std::shared_lock lock(st_.Mutex());
  try {
    for (const auto& r : st_.DB().Query(
             std::string("SELECT ") + kAll +
                 " FROM direct_messages WHERE to_did = ? ORDER BY CASE priority WHEN 'urgent' "
                 "THEN 0 WHEN 'high' THEN 1 WHEN 'normal' THEN 2 WHEN 'low' THEN 3 ELSE 4 END, "
                 "timestamp ASC LIMIT ?",
             did, limit)) {
      out.push_back(scan(r, true));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("get inbox by priority", e);
  }
  return out;
}

std::vector<DirectMessage> DMStore::GetThread(const std::string& a, const std::string& b,
                                              int limit) const {
  if (limit <= 0) limit = 100;
  std::vector<DirectMessage> out;
  std::shared_lock lock(st_.Mutex());
  try {
    // The newest limit messages, shown oldest first: a long conversation shows its end.
    for (const auto& r : st_.DB().Query(
             std::string("SELECT * FROM (SELECT ") + kTen +
                 " FROM direct_messages WHERE (from_did = ? AND to_did = ?) OR (from_did = ? AND "
                 "to_did = ?) ORDER BY timestamp DESC LIMIT ?) ORDER BY timestamp ASC",
             a, b, b, a, limit)) {
      out.push_back(scan(r, false));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("get thread", e);
  }
  return out;
}

void DMStore::AckDM(const std::string& id) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec("UPDATE direct_messages SET ack_received_at = ? WHERE id = ?", int64_t(now), id);
}

std::vector<DirectMessage> DMStore::ListUnackedDMs(const std::string& from) const {
  std::vector<DirectMessage> out;
  std::shared_lock lock(st_.Mutex());
  try {
    for (const auto& r : st_.DB().Query(std::string("SELECT ") + kAll +
                                            " FROM direct_messages WHERE from_did = ? AND "
                                            "requires_ack = 1 AND ack_received_at = 0 ORDER BY "
                                            "timestamp ASC",
                                        from)) {
      out.push_back(scan(r, true));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("list unacked", e);
  }
  return out;
}

void DMStore::MarkRead(const std::string& id) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec("UPDATE direct_messages SET read = 1 WHERE id = ?", id);
}

int64_t DMStore::CountFrom(const std::string& from, const std::string& to) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      "SELECT COUNT(*) FROM direct_messages WHERE from_did = ? AND to_did = ?", from, to);
  return r ? r->Int(0) : 0;
}

int64_t DMStore::CountReceived(const std::string& to) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      "SELECT COUNT(*) FROM direct_messages WHERE to_did = ? AND from_did != ?", to, to);
  return r ? r->Int(0) : 0;
}

std::optional<std::pair<std::string, std::string>> DMStore::DropOldestReceived(
    const std::string& to) {
  std::unique_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      "SELECT id, from_did FROM direct_messages WHERE to_did = ? AND from_did != ? ORDER BY "
      "rowid ASC LIMIT 1",
      to, to);
  if (!r) return std::nullopt;
  std::pair<std::string, std::string> gone{r->Text(0), r->Text(1)};
  st_.DB().Exec("DELETE FROM direct_messages WHERE id = ?", gone.first);
  return gone;
}

}  // namespace velk::messages
