// Package ans, agent cards: an agent's self-description (identifier, name, skills, tools,
// endpoints, limits, extensions), the in-memory card cache, and the signed messages that
// spread and revoke cards on "/velk/resumes" and in agent datagrams.
//
// A card is signed by its `did` (Ed25519 over the compact, key-sorted JSON of the card without
// `signature`, base64url); a received card is kept only when that signature verifies, a card
// whose id names a DID ("agent://did:key:...") only from that DID, and a revocation only when
// the held card's owner signed it.
//
// CardCache is safe for concurrent use; it hands out copies.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/ans/ans.h"

namespace velk::ans {

struct AgentCard {
  std::string ID, Name, Description, Version;
  std::vector<std::string> Skills;
  json Tools, Endpoints, Constraints, Metadata, Extensions;  // null when absent
  std::string DID;
  uint64_t Seq = 0;
  std::string Signature;
};

json ToJSON(const AgentCard& c);
// Throws velk::Error on a value of the wrong type.
AgentCard CardFromJSON(const json& j);
// Throws velk::Error "adp: ..." with the first fault.
void ValidateCard(const AgentCard& c);
std::string CardSigningInput(const AgentCard& c);
void SignCard(AgentCard& c, std::string_view private_key);
std::string RevokeText(std::string_view id, uint64_t seq);

std::string MarshalGossipPublish(const AgentCard& c);
std::string MarshalGossipRevoke(std::string_view id, uint64_t seq, std::string_view signature);

// Cards the cache keeps unless told otherwise; the first stored of another DID makes room.
inline constexpr size_t kDefaultMaxCards = 10000;

class CardCache {
 public:
  explicit CardCache(KeyLookup keys = DIDKeyLookup(), size_t max_cards = kDefaultMaxCards)
      : keys_(std::move(keys)), max_(max_cards < 1 ? 1 : max_cards) {}
  // The bound of the settings; a cache already past it evicts as cards arrive.
  void SetMax(size_t max_cards) { max_ = max_cards < 1 ? 1 : max_cards; }
  // Cards of this DID (the node's own) are never dropped to make room.
  void SetOwner(std::string did);
  bool Put(const AgentCard& c);
  std::optional<AgentCard> Get(const std::string& id) const;
  bool Delete(const std::string& id);
  std::vector<AgentCard> All() const;
  size_t Count() const;
  // Applies one received message; the action applied, or throws velk::Error with the refusal.
  // changed, when given, receives the card the message stored or the one it revoked, and stays
  // empty when the message changed nothing.
  std::string HandleGossipMessage(std::string_view data,
                                  std::optional<AgentCard>* changed = nullptr);

 private:
  // Drops the earliest stored card of another DID, with one log line; false when none is left.
  bool makeRoomLocked();
  KeyLookup keys_;
  size_t max_;
  std::string owner_;
  mutable std::shared_mutex mu_;
  std::map<std::string, AgentCard> cards_;
  std::deque<std::string> arrived_;  // ids in the order first stored; may name dropped cards
};

}  // namespace velk::ans
