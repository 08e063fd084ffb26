// Package messages: end-to-end encrypted direct messages between agent DIDs, the local
// encryption API and topic rooms.
//
// This header holds the direct-message record (`DirectMessage`), its wire wrapper
// (`dmGossipMsg`: {"msg": <record>}), the priority a message type implies, and the
// `direct_messages` table family (`DMStore`). Every transport hands the same record to
// `SendDM`; the first stored copy of an id wins.
//
// Thread-safety: DMStore is safe for concurrent use; it borrows the store, which must outlive
// it, and takes the store's lock for each statement.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/messages/events.h"

namespace velk::store {
class Store;
}

namespace velk::messages {

nlohmann::ordered_json ToJSON(const DirectMessage& m);
// Reads a record from outside. Throws velk::Error for a non-object or a member of the wrong
// JSON type; members it does not know are ignored. `LocalPlaintext` is never read.
DirectMessage DirectMessageFromJSON(const nlohmann::json& j);

// The wire wrapper {"msg": record}.
std::string EncodeDMGossip(const DirectMessage& m);
// nullopt unless data is {"msg": record} with a record that decodes.
std::optional<DirectMessage> DecodeDMGossip(std::string_view data);

// "urgent", "high", "low" for the listed types; "normal" for any other (exact comparison).
std::string DefaultPriority(std::string_view msg_type);
// urgent 0, high 1, normal 2, low 3, anything else 4.
int PriorityRank(std::string_view priority);

class DMStore {
 public:
  explicit DMStore(store::Store& st) : st_(st) {}

  // Fills an empty ID, Timestamp, Algo ("nacl") and Priority, then stores the message once.
  // A repeated id changes nothing and succeeds. True when the message was stored now. Throws
  // "from and to are required", "ciphertext is required", or "store dm: %w".
  bool SendDM(DirectMessage& m);
  // Newest first; limit <= 0 means 50. Only the first ten columns are read.
  std::vector<DirectMessage> GetInbox(const std::string& did, int limit) const;
  // By priority rank, then oldest first; limit <= 0 means 50.
  std::vector<DirectMessage> GetInboxByPriority(const std::string& did, int limit) const;
  // Both directions between a and b, oldest first: the newest limit messages (<= 0 means 100).
  std::vector<DirectMessage> GetThread(const std::string& a, const std::string& b, int limit) const;
  void AckDM(const std::string& id);  // an unknown id is no error
  std::vector<DirectMessage> ListUnackedDMs(const std::string& from) const;
  void MarkRead(const std::string& id);  // an unknown id is no error
  // Messages stored from one sender to one recipient.
  int64_t CountFrom(const std::string& from, const std::string& to) const;
  // Messages stored for one recipient from anyone but itself.
  int64_t CountReceived(const std::string& to) const;
  // Deletes the oldest message received by to (not one it sent itself); its id and sender, or
  // nothing when there is none.
  std::optional<std::pair<std::string, std::string>> DropOldestReceived(const std::string& to);

 private:
  store::Store& st_;
};

// Longest message id accepted from a peer.
inline constexpr size_t kMaxIDLength = 128;

}  // namespace velk::messages
