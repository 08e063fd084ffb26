#include "internal/outbox/outbox.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "jws/jws.h"

namespace velk::outbox {
namespace {

constexpr int64_t kDay = 24LL * 3600;
constexpr int64_t kFirstDelay = 10;
constexpr int64_t kMaxDelay = 1800;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OutboxMsg rowOf(const store::sql::Row& r) {
  return OutboxMsg{.ID = r.Text(0),
                   .MsgType = r.Text(1),
                   .TargetDID = r.Text(2),
                   .Payload = r.Blob(3),
                   .CreatedAt = r.Int(4),
                   .Attempts = r.Int(5),
                   .NextRetry = r.Int(6),
                   .ExpiresAt = r.Int(7),
                   .Acked = r.Int(8) != 0,
                   .RelayStored = r.Int(9) != 0};
}

constexpr const char* kColumns =
    "id, msg_type, target_did, payload, created_at, attempts, next_retry, expires_at, acked, "
    "relay_stored";

// A new row, due at once; db is the database or a transaction on it.
template <class DB>
void insertRow(DB& db, std::string_view id, std::string_view type, std::string_view target,
               std::string_view payload) {
  const int64_t now = nowSec();
  try {
    db.Exec(
        "INSERT INTO outbox (id, msg_type, target_did, payload, created_at, attempts, "
        "next_retry, expires_at, acked, relay_stored) VALUES (?, ?, ?, ?, ?, 0, ?, ?, 0, 0)",
        std::string(id), std::string(type), std::string(target), store::sql::Blob(payload), now,
        now, now + LifetimeSeconds(type));
  } catch (const std::exception& ex) {
    throw Error::Wrap("outbox insert", ex);
  }
}

}  // namespace

std::string Encode(const MsgEnvelope& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["from"] = e.From;
  j["to"] = e.To;
  j["payload"] = e.Payload;
  if (!e.Signature.empty()) j["sig"] = e.Signature;
  j["ts"] = e.TS;
  j["ack"] = e.Ack;
  return j.dump();
}

std::optional<MsgEnvelope> Decode(std::string_view data) {
  auto j = velk::ParseJSONOrDiscard(data);
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("payload")) {
    return std::nullopt;
  }
  auto text = [&](const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  MsgEnvelope e{.ID = text("id"),
                .Type = text("type"),
                .From = text("from"),
                .To = text("to"),
                .Payload = j["payload"],
                .Signature = text("sig")};
  if (j.contains("ts") && j["ts"].is_number_integer()) e.TS = j["ts"].get<int64_t>();
  if (j.contains("ack") && j["ack"].is_boolean()) e.Ack = j["ack"].get<bool>();
  return e;
}

std::string SignedContent(const MsgEnvelope& e) {
  return jws::Canonicalize(nlohmann::json{{"id", e.ID},
                                          {"type", e.Type},
                                          {"from", e.From},
                                          {"to", e.To},
                                          {"payload", e.Payload},
                                          {"ts", e.TS},
                                          {"ack", e.Ack}});
}

bool VerifyEnvelope(const MsgEnvelope& e) {
  if (e.From.empty() || e.Signature.empty()) return false;
  try {
    const std::string from = e.From;
    jws::KeyResolverFunc only([from](std::string_view kid) -> std::string {
      if (kid != from) throw Error("signer is not the sender");
      std::string key = identity::DIDToPublicKey(kid);
      if (key.size() != 32) throw Error("not an Ed25519 did:key");
      return key;
    });
    jws::Verify(e.Signature, SignedContent(e), only);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string EncodeACK(const MsgACK& a) {
  nlohmann::ordered_json j;
  j["ack_ids"] = a.AckIDs;
  j["from"] = a.From;
  return j.dump();
}

std::optional<MsgACK> DecodeACK(std::string_view data) {
  auto j = velk::ParseJSONOrDiscard(data);
  if (!j.is_object()) return std::nullopt;
  MsgACK a;
  if (auto it = j.find("ack_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      a.AckIDs.push_back(v.get<std::string>());
    }
  }
  if (auto it = j.find("from"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    a.From = it->get<std::string>();
  }
  return a;
}

std::string TopicOf(std::string_view type) {
  if (type == "dm") return "/velk/dm";
  if (type == "credit") return "/velk/credits";
  if (type == "attest") return "/velk/reputation";
  if (type == "task") return "/velk/tasks";
  return "";
}

int64_t LifetimeSeconds(std::string_view type) {
  return type == "task" || type == "credit" ? 30 * kDay : 7 * kDay;
}

int64_t RetryDelaySeconds(int64_t attempts) {
  int64_t delay = kFirstDelay;
  for (int64_t i = 0; i < attempts && delay < kMaxDelay; i++) delay *= 2;
  return std::min(delay, kMaxDelay);
}

std::string NewUUID() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

Outbox::Outbox(store::Store& st, const identity::Identity& id) : st_(st), id_(id) {}

std::string Outbox::EnqueueOutbox(std::string_view type, std::string_view target,
                                  const nlohmann::json& payload, bool ack) {
  Sealed row = Seal(type, target, payload, ack);
  return OutboxInsert(row.ID, row.Type, row.Target, row.Text);
}

Outbox::Sealed Outbox::Seal(std::string_view type, std::string_view target,
                            const nlohmann::json& payload, bool ack) const {
  MsgEnvelope e{.ID = NewUUID(),
                .Type = std::string(type),
                .From = id_.DID,
                .To = std::string(target),
                .Payload = payload,
                .TS = nowMs(),
                .Ack = ack};
  std::string text;
  try {
    // Receivers refuse unsigned envelopes: the sender is proven by its own key, not by the
    // `from` it writes.
    if (!id_.PrivateKey.empty()) e.Signature = jws::Sign(id_.PrivateKey, id_.DID, SignedContent(e));
    text = Encode(e);
  } catch (const std::exception& ex) {
    throw Error::Wrap("marshal envelope", ex);
  }
  if (std::string why = Refusal(e.Type, e.To); !why.empty()) throw Error(why);
  return Sealed{.ID = e.ID, .Type = e.Type, .Target = e.To, .Text = std::move(text)};
}

void Outbox::InsertSealed(store::sql::Tx& tx, const Sealed& row) {
  insertRow(tx, row.ID, row.Type, row.Target, row.Text);
}

std::string Outbox::Refusal(std::string_view type, std::string_view target) const {
  std::shared_lock lock(st_.Mutex());
  try {
    const int64_t now = nowSec();
    auto n = st_.DB().QueryRow(
        "SELECT COUNT(*) FROM outbox WHERE target_did = ? AND acked = 0 AND expires_at > ?", target,
        now);
    if (n && n->Int(0) >= kMaxRowsPerTarget) return fmt::format("outbox full for {}", target);
    auto b = bounds_.find(type);
    if (b == bounds_.end()) return {};
    n = st_.DB().QueryRow(
        "SELECT COUNT(*) FROM outbox WHERE msg_type = ? AND target_did = ? AND acked = 0 AND "
        "expires_at > ?",
        type, target, now);
    if (n && n->Int(0) >= b->second.PerTarget) return fmt::format("outbox full for {}", target);
    n = st_.DB().QueryRow(
        "SELECT COUNT(*) FROM outbox WHERE msg_type = ? AND acked = 0 AND expires_at > ?", type,
        now);
    if (n && n->Int(0) >= b->second.Total) {
      return fmt::format("outbox full: {} {} messages wait for delivery", n->Int(0), type);
    }
    return {};
  } catch (const std::exception& e) {
    return std::string("outbox count: ") + e.what();
  }
}

std::string Outbox::OutboxInsert(const std::string& id, std::string_view type,
                                 std::string_view target, std::string_view payload) {
  std::unique_lock lock(st_.Mutex());
  insertRow(st_.DB(), id, type, target, payload);
  return id;
}

std::vector<OutboxMsg> Outbox::OutboxPending(int64_t now, int limit) const {
  std::vector<OutboxMsg> out;
  std::shared_lock lock(st_.Mutex());
  try {
    for (const auto& r : st_.DB().Query(
             std::string("SELECT ") + kColumns +
                 " FROM outbox WHERE acked = 0 AND next_retry <= ? AND expires_at > ? ORDER BY "
                 "next_retry LIMIT ?",
             now, now, limit)) {
      out.push_back(rowOf(r));
    }
  } catch (const std::exception& ex) {
    throw Error::Wrap("outbox pending", ex);
  }
  return out;
}

void Outbox::OutboxAck(const std::string& id) {
  std::unique_lock lock(st_.Mutex());
  int64_t n = 0;
  try {
    n = st_.DB().Exec("UPDATE outbox SET acked = 1 WHERE id = ?", id).RowsAffected;
  } catch (const std::exception& ex) {
    throw Error::Wrap("outbox ack", ex);
  }
  if (n == 0) throw Errorf("outbox ack: message {} not found", id);
}

void Outbox::OutboxAckBatch(const std::vector<std::string>& ids) {
  ackMany(ids, nullptr, "outbox ack batch begin");
}

void Outbox::OutboxAckFromPeer(const std::vector<std::string>& ids, const std::string& peer_did) {
  ackMany(ids, &peer_did, "outbox ack from peer begin");
}

// One transaction for all ids; with a peer, only rows addressed to it.
void Outbox::ackMany(const std::vector<std::string>& ids, const std::string* peer,
                     const char* what) {
  if (ids.empty()) return;
  std::unique_lock lock(st_.Mutex());
  auto tx = [&] {
    try {
      return st_.DB().Begin();
    } catch (const std::exception& ex) {
      throw Error::Wrap(what, ex);
    }
  }();
  for (const auto& id : ids) {
    if (peer) {
      tx.Exec("UPDATE outbox SET acked = 1 WHERE id = ? AND target_did = ?", id, *peer);
    } else {
      tx.Exec("UPDATE outbox SET acked = 1 WHERE id = ?", id);
    }
  }
  tx.Commit();
}

void Outbox::OutboxBumpRetry(const std::string& id) {
  std::unique_lock lock(st_.Mutex());
  std::optional<store::sql::Row> row;
  try {
    row = st_.DB().QueryRow("SELECT attempts FROM outbox WHERE id = ?", id);
  } catch (const std::exception& ex) {
    throw Error::Wrap("outbox bump", ex);
  }
  if (!row) throw Error::Wrap("outbox bump", Error("no rows in result set"));
  const int64_t attempts = row->Int(0) + 1;
  st_.DB().Exec("UPDATE outbox SET attempts = ?, next_retry = ? WHERE id = ?", attempts,
                nowSec() + RetryDelaySeconds(attempts), id);
}

void Outbox::OutboxMarkRelayStored(const std::string& id) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec("UPDATE outbox SET relay_stored = 1 WHERE id = ?", id);
}

int64_t Outbox::OutboxCleanExpired() {
  std::unique_lock lock(st_.Mutex());
  try {
    return st_.DB()
        .Exec("DELETE FROM outbox WHERE expires_at <= ? OR acked = 1", nowSec())
        .RowsAffected;
  } catch (const std::exception& ex) {
    throw Error::Wrap("outbox clean", ex);
  }
}

int64_t Outbox::OutboxCount() const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow("SELECT COUNT(*) FROM outbox WHERE acked = 0 AND expires_at > ?",
                               nowSec());
    return r ? r->Int(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

OutboxMsg Outbox::OutboxGetByID(const std::string& id) const {
  std::shared_lock lock(st_.Mutex());
  std::optional<store::sql::Row> r;
  try {
    r = st_.DB().QueryRow(std::string("SELECT ") + kColumns + " FROM outbox WHERE id = ?", id);
  } catch (const std::exception& ex) {
    throw Error::Wrap("outbox get", ex);
  }
  if (!r) throw Errorf("outbox: message {} not found", id);
  return rowOf(*r);
}

void Outbox::GossipOnlyIf(std::string type,
                          std::function<bool(const nlohmann::json& payload)> may) {
  std::lock_guard lock(mu_);
  gossipIf_[std::move(type)] = std::move(may);
}

bool Outbox::MayGossip(std::string_view type, const nlohmann::json& payload) const {
  std::function<bool(const nlohmann::json&)> may;
  {
    std::lock_guard lock(mu_);
    auto it = gossipIf_.find(type);
    if (it == gossipIf_.end()) return true;
    may = it->second;
  }
  try {
    return may(payload);
  } catch (const std::exception&) {
    return false;  // a record its owner cannot read is not published
  }
}

void Outbox::Handle(std::string type, std::function<void(const MsgEnvelope&)> handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(type)] = std::move(handler);
}

bool Outbox::Deliver(const MsgEnvelope& e) const {
  if (!VerifyEnvelope(e)) return false;
  std::function<void(const MsgEnvelope&)> h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(e.Type);
    if (it == handlers_.end()) return false;
    h = it->second;
  }
  try {
    h(e);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void Outbox::HandleRaw(std::function<void(std::string_view, const std::string&)> handler) {
  std::lock_guard lock(mu_);
  raw_ = std::move(handler);
}

void Outbox::DeliverRaw(std::string_view body, const std::string& peer) const {
  std::function<void(std::string_view, const std::string&)> h;
  {
    std::lock_guard lock(mu_);
    h = raw_;
  }
  if (!h) return;
  try {
    h(body, peer);
  } catch (const std::exception&) {
  }
}

}  // namespace velk::outbox
