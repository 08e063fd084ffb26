// Package outbox: messages this node must get to one other node, kept in the `outbox` table
// until the target acknowledges them or they expire. An entry is a `MsgEnvelope` (id, type,
// from, to, payload, sig, ts, ack) stored as JSON, signed by this node. The delivery loop
// (feature.h) sends due entries over a direct stream and takes the target's `MsgACK` as done;
// when the stream does not work, it publishes the inner record on the type's topic and tries
// again after a doubling delay. The receiving side checks the sender's signature, decodes the
// envelope and dispatches it by type to the handlers other features register.
//
// Times in the table are Unix seconds. Thread-safety: Outbox is safe for concurrent use; it
// borrows the store, which must outlive it, and serialises with the store's lock.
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

namespace velk::identity {
class Identity;
}
namespace velk::store {
class Store;
namespace sql {
class Tx;
}
}  // namespace velk::store

namespace velk::outbox {

struct MsgEnvelope {
  std::string ID{};
  std::string Type{};
  std::string From{};
  std::string To{};
  nlohmann::json Payload{};
  std::string Signature{};  // JWS of the sender over SignedContent
  int64_t TS = 0;           // Unix ms
  bool Ack = false;
};
std::string Encode(const MsgEnvelope& e);
// nullopt when data is not an envelope (not JSON, or without a text "type" and a "payload").
std::optional<MsgEnvelope> Decode(std::string_view data);
// The canonical JSON the signature covers: every member but "sig".
std::string SignedContent(const MsgEnvelope& e);
// Whether e carries a valid signature of the DID in its `from`. Never throws.
bool VerifyEnvelope(const MsgEnvelope& e);

// The acknowledgement a receiver answers with.
struct MsgACK {
  std::vector<std::string> AckIDs;
  std::string From;
};
std::string EncodeACK(const MsgACK& a);
// nullopt unless data is an object whose "ack_ids" is a list of texts and "from" a text.
std::optional<MsgACK> DecodeACK(std::string_view data);

// The topic an envelope's inner record falls back to: "dm" on "/velk/dm", "credit" on
// "/velk/credits", "attest" on "/velk/reputation"; empty for other types.
std::string TopicOf(std::string_view type);

// How long a row of a type lives: "task" and "credit" 30 days, the others 7 days.
int64_t LifetimeSeconds(std::string_view type);
// The wait after the attempts-th failed try: 10 s doubled attempts times, at most 1,800 s.
int64_t RetryDelaySeconds(int64_t attempts);

// A random version-4 UUID, lower-case 8-4-4-4-12 hex.
std::string NewUUID();

// One row of the table.
struct OutboxMsg {
  std::string ID, MsgType, TargetDID;
  std::string Payload;  // the envelope JSON as stored
  int64_t CreatedAt = 0, Attempts = 0, NextRetry = 0, ExpiresAt = 0;
  bool Acked = false, RelayStored = false;
};

// Live rows one target may hold; queueing more fails, so that a flood cannot fill the disk.
inline constexpr int64_t kMaxRowsPerTarget = 10000;

// How many live rows of one type the outbox holds for one target and for all targets.
struct TypeBound {
  int64_t PerTarget = 0, Total = 0;
};

class Outbox {
 public:
  // id signs the envelopes this node queues; it must outlive the Outbox.
  Outbox(store::Store& st, const identity::Identity& id);

  // Signs and stores an envelope for target; returns its id. Throws "marshal payload: %w",
  // "marshal envelope: %w", "outbox insert: %w", or "outbox full for %s" when the target holds
  // kMaxRowsPerTarget live rows.
  std::string EnqueueOutbox(std::string_view type, std::string_view target,
                            const nlohmann::json& payload, bool ack);
  // EnqueueOutbox in two halves, for a caller that stores the row in a transaction of its own
  // beside other rows, so that they cost one commit (one disk flush) between them. Seal signs
  // the envelope and checks the bounds, throwing what EnqueueOutbox throws; InsertSealed adds
  // the row inside tx, whose opener holds the store's lock, and throws "outbox insert: %w".
  struct Sealed {
    std::string ID, Type, Target, Text;
  };
  Sealed Seal(std::string_view type, std::string_view target, const nlohmann::json& payload,
              bool ack) const;
  static void InsertSealed(store::sql::Tx& tx, const Sealed& row);
  // Bounds the live rows of one type (set before the outbox is shared, not safe against
  // concurrent enqueues). Past either bound EnqueueOutbox throws "outbox full for %s" or
  // "outbox full: %d %s messages wait for delivery".
  void Bound(std::string type, TypeBound b) { bounds_[std::move(type)] = b; }
  // Whether one more row of type for target fits every bound; throws nothing (false when the
  // count cannot be read). Empty with the reason when it fits.
  std::string Refusal(std::string_view type, std::string_view target) const;
  // EnqueueOutbox with an acknowledgement asked for, as a function a feature's gossip holds.
  std::function<void(std::string_view type, std::string_view target, const nlohmann::json&)>
  AckedEnqueuer() {
    return [this](std::string_view type, std::string_view target, const nlohmann::json& payload) {
      EnqueueOutbox(type, target, payload, true);
    };
  }

  // The row operations. Errors are velk::Error with the texts given; a missing id is an error
  // only where said.
  std::string OutboxInsert(const std::string& id, std::string_view type, std::string_view target,
                           std::string_view payload);
  // Due rows (unacknowledged, next_retry <= now, not expired), most overdue first.
  std::vector<OutboxMsg> OutboxPending(int64_t now, int limit) const;
  void OutboxAck(const std::string& id);  // "outbox ack: message %s not found"
  void OutboxAckBatch(const std::vector<std::string>& ids);
  // Marks only rows whose target is peer_did: a peer acknowledges what was sent to it.
  void OutboxAckFromPeer(const std::vector<std::string>& ids, const std::string& peer_did);
  void OutboxBumpRetry(const std::string& id);  // "outbox bump: %w" for a missing row
  void OutboxMarkRelayStored(const std::string& id);
  int64_t OutboxCleanExpired();                          // rows deleted
  int64_t OutboxCount() const;                           // live rows; 0 on failure
  OutboxMsg OutboxGetByID(const std::string& id) const;  // "outbox: message %s not found"

  // The receiving side: the handler of an envelope type. A handler throws when it could not
  // process the record.
  void Handle(std::string type, std::function<void(const MsgEnvelope&)> handler);
  // Dispatches a signed envelope to its type's handler. False, without calling anything, for
  // an envelope without a valid signature of its sender or of a type without a handler; false
  // when the handler threw.
  bool Deliver(const MsgEnvelope& e) const;
  // A stream body that is no envelope (a bare direct message) goes to this handler, with the
  // authenticated peer that sent it; without one it is dropped.
  void HandleRaw(std::function<void(std::string_view body, const std::string& peer)> handler);
  void DeliverRaw(std::string_view body, const std::string& peer) const;

  // The sending side: a row whose target did not answer also goes on its type's topic, unless
  // the type's owner says its record must not (a private task is for its parties alone).
  void GossipOnlyIf(std::string type, std::function<bool(const nlohmann::json& payload)> may);
  bool MayGossip(std::string_view type, const nlohmann::json& payload) const;

 private:
  void ackMany(const std::vector<std::string>& ids, const std::string* peer, const char* what);

  store::Store& st_;
  const identity::Identity& id_;
  std::map<std::string, TypeBound, std::less<>> bounds_;
  mutable std::mutex mu_;
  std::map<std::string, std::function<void(const MsgEnvelope&)>, std::less<>> handlers_;
  std::function<void(std::string_view, const std::string&)> raw_;
  std::map<std::string, std::function<bool(const nlohmann::json&)>, std::less<>> gossipIf_;
};

}  // namespace velk::outbox
