// The events of the name service (daemon/events.h): a name record that changed in this node's
// name store, and an agent card stored in or revoked from its card cache, whether this node
// made the change through its API or took it from a peer. Observers include only this header
// (and so the record types of ans.h and card.h).
#pragma once

#include <string>
#include <string_view>

#include "internal/ans/ans.h"
#include "internal/ans/card.h"

namespace velk::ans {

// A name record changed in the name store, published after the store took it.
//
// Action: "registered" (a name new to this node, or now of another owner), "renewed" (a newer
// record of the same owner), "unregistered", "transferred", "key-rotated", or "learned" (a
// record fetched from the DHT or a peer to resolve a name this node lacked). Record is the
// record after the change; for "unregistered" the record as it was. A message that changed
// nothing (heard twice, or stale) publishes nothing; names the clean-up lets expire do not
// publish either.
struct NameChanged {
  static constexpr std::string_view kEventName = "name change";

  std::string Action{};
  NameRecord Record{};
  bool FromPeer = false;
  // Who brought a peer's change: the gossip author's peer ID, or an agent datagram's source
  // URI; empty for this node's own changes and for learned records.
  std::string Peer{};
};

// An agent card stored in the card cache (Action "stored": new, or a higher seq of a held
// card) or removed by its owner's revocation ("revoked", with the card as it was).
struct CardChanged {
  static constexpr std::string_view kEventName = "agent card";

  std::string Action{};
  AgentCard Card{};
  bool FromPeer = false;
  std::string Peer{};  // as for NameChanged
};

}  // namespace velk::ans
