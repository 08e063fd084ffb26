// Package outbox: messages this node must get to one other node, kept in the `outbox` table
// until they are acknowledged or expire. An entry is a `MsgEnvelope` (id, type, from, to,
// payload, ts, ack) stored as JSON. The delivery loop hands due entries to a sender (today the
// gossip topic of the entry's type; a direct stream to the target joins later) and retries them
// with a growing delay. The receiving side decodes envelopes and dispatches them by type.
//
// Thread-safety: Outbox is safe for concurrent use; it borrows the store, which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::outbox {

struct MsgEnvelope {
  std::string ID{};
  std::string Type{};
  std::string From{};
  std::string To{};
  nlohmann::json Payload{};
  int64_t TS = 0;  // Unix ms
  bool Ack = false;
};
std::string Encode(const MsgEnvelope& e);
// nullopt when data is not an envelope (not JSON, or without a text "type" and a "payload").
std::optional<MsgEnvelope> Decode(std::string_view data);

// The topic an envelope of a type falls back to: "credit" on "/velk/credits", "attest" on
// "/velk/reputation"; empty for other types.
std::string TopicOf(std::string_view type);

struct Entry {
  std::string ID, Type, Target;
  std::string Envelope;  // the JSON as stored
  int64_t Attempts = 0;
};

class Outbox {
 public:
  explicit Outbox(store::Store& st, std::string self_did) : st_(st), self_(std::move(self_did)) {}

  // Stores an envelope for target; returns its id. Throws "marshal payload: %w" or
  // "outbox insert: %w".
  std::string EnqueueOutbox(std::string_view type, std::string_view target,
                            const nlohmann::json& payload, bool ack);
  // Entries due for a try at now_ms, oldest first, unacknowledged and not expired.
  std::vector<Entry> Due(int64_t now_ms, int limit) const;
  // Records a try and when to try next (a delay doubling from 5 s up to 10 minutes).
  void Tried(const std::string& id, int64_t now_ms);
  void Acked(const std::string& id);
  // Drops entries whose expiry passed; returns how many.
  int64_t Expire(int64_t now_ms);

  // The receiving side: the handler of an envelope type; an envelope of a type without a handler
  // is ignored. Deliver returns whether a handler took it.
  void Handle(std::string type, std::function<void(const MsgEnvelope&)> handler);
  bool Deliver(const MsgEnvelope& e) const;

 private:
  store::Store& st_;
  std::string self_;
  mutable std::mutex mu_;
  std::map<std::string, std::function<void(const MsgEnvelope&)>, std::less<>> handlers_;
};

}  // namespace velk::outbox
