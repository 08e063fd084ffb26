// Cards kept in step between nodes: every card change made here goes out as one signed card
// message (remote.h) on the topic "/velk/board/v1", or, for a board of an organisation, by one
// stream "/velk/board-sync/1.0.0" to each member; messages from other nodes, from either
// transport, are verified, checked against this node's copy, applied to the store and raise the
// watch events of the change.
//
// CardSync is the real CardBroadcaster of the card routes. It is safe for concurrent use: the
// topic loop, each incoming stream and every request thread may call it at once. It borrows
// the Services and the Outbound, which outlive it. Sending never throws and never waits on the
// network (publication is queued by the node; member streams run on the network pool).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/daemon/feature.h"
#include "internal/kanban/outbound.h"
#include "internal/kanban/remote.h"

namespace velk::kanban {

class CardSync : public CardBroadcaster {
 public:
  CardSync(const daemon::Services& s, Manager& m, std::shared_ptr<Outbound> out);

  // broadcastCard: signs the change with a fresh version of the card and sends it.
  void BroadcastCard(std::string_view kind, const Card& card, const TaskEventRow* event) override;

  // The common receiving path. stream_peer is the remote peer of a stream (empty for the
  // topic): the sender must be that peer. Refusals are logged; nothing is thrown. Returns
  // whether the message was applied (or its event recorded).
  bool handleCardGossipMsg(std::string_view data, std::string_view stream_peer);

  // The message broadcastCard would send for a change, signed; exposed for tests and benches.
  cardGossipMsg buildMessage(std::string_view kind, const Card& card, const TaskEventRow* event,
                             const std::string& scope);

 private:
  std::string boardScopeFor(std::string_view board_id);
  int deliverCardToOrgMembers(const std::string& scope, const cardGossipMsg& m);
  void raiseWatch(const cardGossipMsg& m);

  const daemon::Services& s_;
  Manager& m_;
  // Weak: the Outbound holds this broadcaster.
  std::weak_ptr<Outbound> out_;
};

// Registers the topic subscription, the stream handler and their stop step; the CardSync is
// made at the node's start and installed as out's broadcaster.
void RegisterCardSync(daemon::Registrar& r, std::shared_ptr<Outbound> out);

// The stream side, kept apart (network coroutines): serves "/velk/board-sync/1.0.0", one
// message of at most 1 MiB per stream read within 10 seconds, handing it with the remote peer's
// ID to on_message; and sends one message to a peer with three attempts.
void ServeCardStreams(const daemon::Services& s,
                      std::function<void(std::string data, std::string peer)> on_message);
void StopCardStreams(const daemon::Services& s);
void streamCardToPeer(const daemon::Services& s, std::string peer_id, std::string data,
                      std::string label);

}  // namespace velk::kanban
