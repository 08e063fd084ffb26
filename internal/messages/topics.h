// Topic rooms: named open chat rooms, each carried on the gossip topic "/velk/topic/<name>".
// Rooms, members and messages live in memory only, from the join until the room is left or the
// daemon stops. Each joined room also holds a group key (an MLSGroup with this node as its
// administrator and only member), kept by topicMLSManager and dropped at leave; no room message
// is encrypted with it yet. Everything peers can fill is bounded: a room keeps its newest 500
// messages, at most kMaxMembers members and bodies of at most kMaxBody bytes.
//
// Thread-safety: topicManager is safe for concurrent use; the manager's lock guards the room
// map, each room's lock its members and messages, and no lock is held while another is taken.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messages/events.h"

namespace velk::crypto {
class MLSGroup;
}
namespace velk::identity {
struct Identity;
}

namespace velk::messages {

inline constexpr size_t kMaxRoomMessages = 500;
inline constexpr size_t kMaxMembers = 1000;
inline constexpr size_t kMaxBody = 64 * 1024;
inline constexpr std::string_view kTopicPrefix = "/velk/topic/";

nlohmann::ordered_json ToJSON(const TopicMessage& m);
// nullopt for undecodable data, a member of the wrong type, an empty id or an oversized body.
std::optional<TopicMessage> DecodeTopicMessage(std::string_view data);

struct TopicRoom {
  std::string Name, Description, Access;
  std::chrono::system_clock::time_point JoinedAt;
  std::vector<std::string> Members;
  std::vector<TopicMessage> Messages;  // oldest first
  mutable std::shared_mutex mu;
};

// A room as the list route shows it.
nlohmann::ordered_json topicSummary(const TopicRoom& r);

class topicManager {
 public:
  std::shared_ptr<TopicRoom> get(const std::string& name) const;
  std::vector<std::shared_ptr<TopicRoom>> list() const;  // by name
  // The existing room unchanged, or a new one with access "open" when empty.
  std::shared_ptr<TopicRoom> join(const std::string& name, const std::string& description,
                                  const std::string& access, const std::string& own_did);
  bool leave(const std::string& name);
  // Appends, dropping the oldest beyond the bound; false when the room is not joined.
  bool addMessage(const std::string& name, const TopicMessage& m);
  void addMember(const std::string& name, const std::string& did);
  // Copy of a room's messages, oldest first.
  std::vector<TopicMessage> messages(const TopicRoom& r) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<TopicRoom>> rooms_;
};

// The group keys of joined rooms, by room name. Safe for concurrent use; its lock is its own.
class topicMLSManager {
 public:
  std::shared_ptr<crypto::MLSGroup> get(const std::string& name) const;
  void set(const std::string& name, std::shared_ptr<crypto::MLSGroup> group);
  void remove(const std::string& name);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<crypto::MLSGroup>> groups_;
};

// Creates the room's group when the node has an identity and the room has none yet: a fresh
// X25519 key pair (its private half is not kept), a key package of the own DID and keys, and a
// group with the own DID as administrator. Throws "generate x25519 key: ...", "create key
// package: ..." or "create MLS group: ...". Having no identity is not an error.
void initTopicMLS(topicMLSManager& mls, const identity::Identity& id, const std::string& name);

}  // namespace velk::messages
