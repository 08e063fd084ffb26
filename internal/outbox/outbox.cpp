#include "internal/outbox/outbox.h"

#include <algorithm>
#include <chrono>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace velk::outbox {
namespace {

constexpr int64_t kDay = 24LL * 3600 * 1000;
constexpr int64_t kFirstDelay = 5000;
constexpr int64_t kMaxDelay = 10 * 60 * 1000;
// Until the direct stream with its acknowledgement exists, a try cannot be confirmed; the
// topic copy is repeated a few times (about 20 minutes in all) and then left.
constexpr int64_t kMaxAttempts = 8;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Encode(const MsgEnvelope& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["from"] = e.From;
  j["to"] = e.To;
  j["payload"] = e.Payload;
  j["ts"] = e.TS;
  j["ack"] = e.Ack;
  return j.dump();
}

std::optional<MsgEnvelope> Decode(std::string_view data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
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
                .Payload = j["payload"]};
  if (j.contains("ts") && j["ts"].is_number_integer()) e.TS = j["ts"].get<int64_t>();
  if (j.contains("ack") && j["ack"].is_boolean()) e.Ack = j["ack"].get<bool>();
  return e;
}

std::string TopicOf(std::string_view type) {
  if (type == "credit") return "/velk/credits";
  if (type == "attest") return "/velk/reputation";
  if (type == "task") return "/velk/tasks";
  return "";
}

std::string Outbox::EnqueueOutbox(std::string_view type, std::string_view target,
                                  const nlohmann::json& payload, bool ack) {
  const int64_t ns = nowNs();
  const int64_t ms = ns / 1000000;
  MsgEnvelope e{.ID = std::to_string(ns) + "-" + std::string(type),
                .Type = std::string(type),
                .From = self_,
                .To = std::string(target),
                .Payload = payload,
                .TS = ms,
                .Ack = ack};
  std::string text;
  try {
    text = Encode(e);
  } catch (const std::exception& ex) {
    throw Error::Wrap("marshal envelope", ex);
  }
  // Attestations are stale after a week; other messages are kept as long.
  const int64_t expires = ms + 7 * kDay;
  try {
    st_.DB().Exec(
        "INSERT INTO outbox (id, msg_type, target_did, payload, created_at, attempts, "
        "next_retry, expires_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
        e.ID, e.Type, e.To, store::sql::Blob(text), ms, ms, expires);
  } catch (const std::exception& ex) {
    throw Error::Wrap("outbox insert", ex);
  }
  return e.ID;
}

std::vector<Entry> Outbox::Due(int64_t now_ms, int limit) const {
  std::vector<Entry> out;
  for (const auto& r : st_.DB().Query(
           "SELECT id, msg_type, target_did, payload, attempts FROM outbox WHERE acked = 0 AND "
           "next_retry <= ? AND expires_at > ? AND attempts < ? ORDER BY created_at LIMIT ?",
           now_ms, now_ms, kMaxAttempts, limit)) {
    out.push_back(Entry{.ID = r.Text(0),
                        .Type = r.Text(1),
                        .Target = r.Text(2),
                        .Envelope = r.Blob(3),
                        .Attempts = r.Int(4)});
  }
  return out;
}

void Outbox::Tried(const std::string& id, int64_t now_ms) {
  auto row = st_.DB().QueryRow("SELECT attempts FROM outbox WHERE id = ?", id);
  if (!row) return;
  const int64_t attempts = row->Int(0) + 1;
  int64_t delay = kFirstDelay;
  for (int64_t i = 1; i < attempts && delay < kMaxDelay; i++) delay *= 2;
  st_.DB().Exec("UPDATE outbox SET attempts = ?, next_retry = ? WHERE id = ?", attempts,
                now_ms + std::min(delay, kMaxDelay), id);
}

void Outbox::Acked(const std::string& id) {
  st_.DB().Exec("UPDATE outbox SET acked = 1 WHERE id = ?", id);
}

int64_t Outbox::Expire(int64_t now_ms) {
  return st_.DB().Exec("DELETE FROM outbox WHERE expires_at <= ?", now_ms).RowsAffected;
}

void Outbox::Handle(std::string type, std::function<void(const MsgEnvelope&)> handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(type)] = std::move(handler);
}

bool Outbox::Deliver(const MsgEnvelope& e) const {
  std::function<void(const MsgEnvelope&)> h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(e.Type);
    if (it == handlers_.end()) return false;
    h = it->second;
  }
  h(e);
  return true;
}

}  // namespace velk::outbox
