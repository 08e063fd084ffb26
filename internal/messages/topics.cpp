#include "internal/messages/topics.h"

#include <algorithm>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/crypto/group.h"
#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"

namespace velk::messages {

nlohmann::ordered_json ToJSON(const TopicMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.ID;
  j["from"] = m.From;
  j["body"] = m.Body;
  if (!m.ReplyTo.empty()) j["reply_to"] = m.ReplyTo;
  j["timestamp"] = m.Timestamp;
  return j;
}

std::optional<TopicMessage> DecodeTopicMessage(std::string_view data) {
  auto j = velk::ParseJSONOrDiscard(data);
  if (!j.is_object()) return std::nullopt;
  TopicMessage m;
  for (auto [key, out] :
       {std::pair{"id", &m.ID}, std::pair{"from", &m.From}, std::pair{"body", &m.Body},
        std::pair{"reply_to", &m.ReplyTo}, std::pair{"timestamp", &m.Timestamp}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (m.ID.empty() || m.Body.size() > kMaxBody) return std::nullopt;
  return m;
}

nlohmann::ordered_json topicSummary(const TopicRoom& r) {
  std::shared_lock lock(r.mu);
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  if (!r.Description.empty()) j["description"] = r.Description;
  j["access"] = r.Access;
  j["members"] = r.Members.size();
  j["messages"] = r.Messages.size();
  j["joined_at"] = FormatRFC3339(r.JoinedAt);
  return j;
}

std::shared_ptr<TopicRoom> topicManager::get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = rooms_.find(name);
  return it == rooms_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TopicRoom>> topicManager::list() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<TopicRoom>> out;
  for (const auto& [_, r] : rooms_) out.push_back(r);
  return out;
}

std::shared_ptr<TopicRoom> topicManager::join(const std::string& name,
                                              const std::string& description,
                                              const std::string& access,
                                              const std::string& own_did) {
  std::unique_lock lock(mu_);
  auto& slot = rooms_[name];
  if (slot) return slot;
  slot = std::make_shared<TopicRoom>();
  slot->Name = name;
  slot->Description = description;
  slot->Access = access.empty() ? "open" : access;
  slot->JoinedAt = std::chrono::system_clock::now();
  slot->Members.push_back(own_did);
  return slot;
}

bool topicManager::leave(const std::string& name) {
  std::unique_lock lock(mu_);
  return rooms_.erase(name) > 0;
}

bool topicManager::addMessage(const std::string& name, const TopicMessage& m) {
  auto room = get(name);
  if (!room) return false;
  std::unique_lock lock(room->mu);
  if (room->Messages.size() >= kMaxRoomMessages) {
    room->Messages.erase(room->Messages.begin(),
                         room->Messages.begin() + (room->Messages.size() - kMaxRoomMessages + 1));
  }
  room->Messages.push_back(m);
  return true;
}

void topicManager::addMember(const std::string& name, const std::string& did) {
  auto room = get(name);
  if (!room) return;
  std::unique_lock lock(room->mu);
  if (room->Members.size() >= kMaxMembers) return;
  if (std::find(room->Members.begin(), room->Members.end(), did) == room->Members.end()) {
    room->Members.push_back(did);
  }
}

std::vector<TopicMessage> topicManager::messages(const TopicRoom& r) const {
  std::shared_lock lock(r.mu);
  return r.Messages;
}

std::shared_ptr<crypto::MLSGroup> topicMLSManager::get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : it->second;
}

void topicMLSManager::set(const std::string& name, std::shared_ptr<crypto::MLSGroup> group) {
  std::unique_lock lock(mu_);
  groups_[name] = std::move(group);
}

void topicMLSManager::remove(const std::string& name) {
  std::shared_ptr<crypto::MLSGroup> dropped;
  {
    std::unique_lock lock(mu_);
    auto it = groups_.find(name);
    if (it == groups_.end()) return;
    dropped = std::move(it->second);
    groups_.erase(it);
  }
  dropped->Zeroize();  // keys of a left room are not left in memory
}

void initTopicMLS(topicMLSManager& mls, const identity::Identity& id, const std::string& name) {
  if (id.DID.empty() || mls.get(name)) return;
  std::string init_public;
  try {
    std::string scalar = crypto::RandomBytes(32);
    init_public = crypto::X25519PublicKey(scalar);
    crypto::Wipe(scalar);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate x25519 key", e);
  }
  crypto::KeyPackage package;
  try {
    package = crypto::NewKeyPackage(id.DID, id.PublicKey, init_public);
  } catch (const std::exception& e) {
    throw Error::Wrap("create key package", e);
  }
  std::unique_ptr<crypto::MLSGroup> group;
  try {
    group = crypto::CreateGroup(id.DID, &package);
  } catch (const std::exception& e) {
    throw Error::Wrap("create MLS group", e);
  }
  mls.set(name, std::move(group));
}

}  // namespace velk::messages
