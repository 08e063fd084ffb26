#include "internal/ans/card.h"

#include <mutex>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace velk::ans {
namespace {

constexpr size_t kMaxName = 128;
constexpr size_t kMaxDescription = 4096;
constexpr size_t kMaxSkills = 50;

bool empty(const json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

json raw(const json& j, const char* key, bool want_array) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (want_array && !it->is_array()) throw Errorf("{}: want list", key);
  return *it;
}

}  // namespace

json ToJSON(const AgentCard& c) {
  json j = {{"id", c.ID}, {"name", c.Name}};
  if (!c.Description.empty()) j["description"] = c.Description;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (!c.Skills.empty()) j["skills"] = c.Skills;
  if (!empty(c.Tools)) j["tools"] = c.Tools;
  if (!empty(c.Endpoints)) j["endpoints"] = c.Endpoints;
  if (!empty(c.Constraints)) j["constraints"] = c.Constraints;
  if (!c.DID.empty()) j["did"] = c.DID;
  if (!empty(c.Metadata)) j["metadata"] = c.Metadata;
  if (!empty(c.Extensions)) j["extensions"] = c.Extensions;
  if (c.Seq != 0) j["seq"] = c.Seq;
  if (!c.Signature.empty()) j["signature"] = c.Signature;
  return j;
}

AgentCard CardFromJSON(const json& j) {
  if (!j.is_object()) throw Error("card: want object");
  AgentCard c;
  c.ID = jsonText(j, "id");
  c.Name = jsonText(j, "name");
  c.Description = jsonText(j, "description");
  c.Version = jsonText(j, "version");
  c.Skills = jsonTextList(j, "skills");
  c.Tools = raw(j, "tools", true);
  c.Endpoints = raw(j, "endpoints", true);
  c.Constraints = raw(j, "constraints", false);
  c.Metadata = raw(j, "metadata", false);
  c.Extensions = raw(j, "extensions", false);
  c.DID = jsonText(j, "did");
  if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
      throw Error("seq: want unsigned integer");
    }
    c.Seq = it->get<uint64_t>();
  }
  c.Signature = jsonText(j, "signature");
  return c;
}

void ValidateCard(const AgentCard& c) {
  if (c.ID.empty()) throw Error("adp: id is required");
  if (!c.ID.starts_with("agent://")) throw Error("adp: id must start with agent://");
  if (c.Name.empty()) throw Error("adp: name is required");
  if (c.Name.size() > kMaxName) throw Errorf("adp: name exceeds {} bytes", kMaxName);
  if (c.Description.size() > kMaxDescription) {
    throw Errorf("adp: description exceeds {} bytes", kMaxDescription);
  }
  if (c.Skills.size() > kMaxSkills) throw Errorf("adp: skills exceed {} elements", kMaxSkills);
  if (!c.Tools.is_null()) {
    for (const auto& t : c.Tools) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string() ||
          t["name"].get<std::string>().empty()) {
        throw Error("adp: tool name is required");
      }
    }
  }
  if (!c.Endpoints.is_null()) {
    for (const auto& e : c.Endpoints) {
      auto field = [&](const char* k) {
        return e.is_object() && e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : "";
      };
      if (field("protocol").empty()) throw Error("adp: endpoint protocol is required");
      if (field("uri").empty()) throw Error("adp: endpoint uri is required");
    }
  }
}

std::string CardSigningInput(const AgentCard& c) {
  AgentCard u = c;
  u.Signature.clear();
  return ToJSON(u).dump();
}

void SignCard(AgentCard& c, std::string_view private_key) {
  c.Signature = SignText(CardSigningInput(c), private_key);
}

std::string RevokeText(std::string_view id, uint64_t seq) {
  return fmt::format("revoke:{}:{}", id, seq);
}

std::string MarshalGossipPublish(const AgentCard& c) {
  return json{{"action", "publish"},
              {"card", ToJSON(c)},
              {"agent_id", c.ID},
              {"seq", c.Seq},
              {"timestamp", NowRFC3339()}}
      .dump();
}

std::string MarshalGossipRevoke(std::string_view id, uint64_t seq, std::string_view signature) {
  return json{{"action", "revoke"},
              {"agent_id", std::string(id)},
              {"seq", seq},
              {"signature", std::string(signature)},
              {"timestamp", NowRFC3339()}}
      .dump();
}

void CardCache::SetOwner(std::string did) {
  std::unique_lock lock(mu_);
  owner_ = std::move(did);
}

bool CardCache::makeRoomLocked() {
  if (arrived_.size() > 2 * max_) {  // forget ids of cards that are gone
    std::deque<std::string> live;
    for (auto& id : arrived_) {
      if (cards_.contains(id)) live.push_back(std::move(id));
    }
    arrived_ = std::move(live);
  }
  if (cards_.size() < max_) return true;
  for (auto it = arrived_.begin(); it != arrived_.end(); ++it) {
    auto c = cards_.find(*it);
    if (c == cards_.end() || (!owner_.empty() && c->second.DID == owner_)) continue;
    log::Linef("[adp] card cache full ({} cards): dropped {}", cards_.size(), c->first);
    cards_.erase(c);
    arrived_.erase(it);
    return true;
  }
  return false;
}

bool CardCache::Put(const AgentCard& c) {
  std::unique_lock lock(mu_);
  auto it = cards_.find(c.ID);
  if (it != cards_.end() && it->second.Seq >= c.Seq) return false;
  if (it == cards_.end()) {
    if (!makeRoomLocked()) return false;
    arrived_.push_back(c.ID);
  }
  cards_[c.ID] = c;
  return true;
}

std::optional<AgentCard> CardCache::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = cards_.find(id);
  if (it == cards_.end()) return std::nullopt;
  return it->second;
}

bool CardCache::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  return cards_.erase(id) > 0;
}

std::vector<AgentCard> CardCache::All() const {
  std::shared_lock lock(mu_);
  std::vector<AgentCard> out;
  for (const auto& [id, c] : cards_) out.push_back(c);
  return out;
}

size_t CardCache::Count() const {
  std::shared_lock lock(mu_);
  return cards_.size();
}

std::string CardCache::HandleGossipMessage(std::string_view data,
                                           std::optional<AgentCard>* changed) {
  json m = velk::ParseJSONOrDiscard(data);
  if (m.is_discarded() || !m.is_object()) throw Error("adp: unmarshal gossip: not a JSON object");
  std::string action, agent_id, sig;
  uint64_t seq = 0;
  try {
    action = jsonText(m, "action");
    agent_id = jsonText(m, "agent_id");
    sig = jsonText(m, "signature");
    if (auto it = m.find("seq"); it != m.end() && !it->is_null()) seq = it->get<uint64_t>();
  } catch (const std::exception& e) {
    throw Errorf("adp: unmarshal gossip: {}", e.what());
  }
  if (action == "revoke") {
    if (agent_id.empty()) throw Error("adp: revoke message missing agent_id");
    std::unique_lock lock(mu_);
    auto it = cards_.find(agent_id);
    if (it == cards_.end() || seq < it->second.Seq) return "revoke";
    // Only the card's owner may take it down.
    auto key = keys_(it->second.DID);
    if (!key || !VerifyText(RevokeText(agent_id, seq), sig, *key)) {
      throw Error("adp: revocation not signed by the card's owner");
    }
    if (changed) *changed = it->second;
    cards_.erase(it);
    return "revoke";
  }
  if (action == "publish") {
    if (!m.contains("card") || m["card"].is_null())
      throw Error("adp: publish message missing card");
    AgentCard c;
    try {
      c = CardFromJSON(m["card"]);
    } catch (const std::exception& e) {
      throw Errorf("adp: unmarshal gossip: {}", e.what());
    }
    try {
      ValidateCard(c);
    } catch (const std::exception& e) {
      throw Errorf("adp: invalid card: {}", e.what());
    }
    if (c.DID.empty()) throw Error("adp: card has no did to verify");
    if (c.ID.starts_with("agent://did:") && c.ID != "agent://" + c.DID) {
      throw Error("adp: card id names another DID");
    }
    auto key = keys_(c.DID);
    if (!key || !VerifyText(CardSigningInput(c), c.Signature, *key)) {
      throw Error("adp: card signature does not verify");
    }
    if (auto held = Get(c.ID); held && held->DID != c.DID) {
      throw Error("adp: card id is held by another DID");
    }
    if (Put(c) && changed) *changed = c;
    return "publish";
  }
  throw Errorf("adp: unknown gossip action \"{}\"", action);
}

}  // namespace velk::ans
