// Card messages between nodes: the one signed message that carries a card change
// (`cardGossipMsg`), its JSON text, its signature and the checks a receiver makes before its
// store takes the change (Manager::ApplyRemoteCardEvent).
//
// The signature covers the whole message but "sig": the canonical JSON of action, card, event,
// board scope, sender and version, signed with the sender's key and its DID as key ID. So a
// message cannot be replayed with another column, claimant or spec, and its sender is its
// signer. Each message carries the card's version (raised by the node that changed the card)
// and the real time of its event: a receiver never replaces its copy with an older one and
// records each distinct event once.
//
// A change is taken only from a sender that holds the role for it on the receiver's own copy
// (checkRemoteChange): a new card only from its publisher, a claim only for the sender itself,
// title, board, spec, acceptance mode and reviewer only from the publisher, moves by the same
// roles as local moves. Every function here is pure and safe for concurrent use; refusals throw
// velk::Error with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/kanban/kanban.h"

namespace velk::kanban {

inline constexpr std::string_view kCardTopic = "/velk/board/v1";
inline constexpr std::string_view kCardSyncProtocol = "/velk/board-sync/1.0.0";
// A card message is read up to this many bytes; a longer one does not decode.
inline constexpr size_t kMaxCardMessage = 1 << 20;

struct cardGossipMsg {
  std::string Action;
  kanban::Card Card;
  TaskEventRow Event;
  std::string BoardScope;
  std::string Sender;
  int64_t Version = 0;
  std::string Sig;
};

// The JSON text of a message; "sig" and "board_scope" are left out when empty.
std::string EncodeCardMsg(const cardGossipMsg& m);
// Throws for text that is no JSON object, is longer than kMaxCardMessage, or whose members have
// the wrong types. Checks nothing else (validateCardMsg does).
cardGossipMsg DecodeCardMsg(std::string_view text);

// The bytes the signature covers.
std::string cardSignedPayload(const cardGossipMsg& m);
// Sets Sender to did and Sig to a detached JWS over cardSignedPayload.
void SignCardMsg(cardGossipMsg& m, std::string_view private_key, std::string_view did);
// Throws unless Sig is a valid JWS by the key of the sender's did:key DID, with that DID as key
// ID, over the message as it stands.
void VerifyCardMsg(const cardGossipMsg& m);

// The forms every accepted message has: a known action, a card ID as the kanban makes them,
// did:key DIDs, a known column with its state, bounded texts, an event of this card and action
// by the sender, a positive version, and no organisation scope. Throws the first fault found.
void validateCardMsg(const cardGossipMsg& m);

// Whether the sender may make the change the message carries, judged against local, this
// node's copy of the card (none when the card is new here). Throws ErrPermissionDenied with the
// reason when it may not.
void checkRemoteChange(const std::optional<Card>& local, const cardGossipMsg& m);

// What ApplyRemoteCardEvent did with a message that passed its checks.
enum class RemoteApplied {
  kApplied,    // the card was stored (and its event recorded once)
  kEventOnly,  // the copy here is newer: only the event, new here, was recorded
  kStale,      // nothing new: the copy here is as new and the event is known
};
std::string_view RemoteAppliedName(RemoteApplied r);

}  // namespace velk::kanban
