// The events of the messages feature (daemon/events.h), with the plain records they carry: a
// direct message for this node stored after it arrived, and a message taken into a joined
// topic room. Observers include only this header:
//
//   s.Observe<messages::DMReceived>("trigger", [](const messages::DMReceived& e) { ... });
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::messages {

// A direct message as this node stores it; dm.h has its wire form and its table.
struct DirectMessage {
  std::string ID{};
  std::string FromDID{};
  std::string ToDID{};
  std::string Ciphertext{};
  std::string Enc{};
  std::string Nonce{};
  std::string Algo{};
  bool Read = false;
  std::string Timestamp{};
  std::string LocalPlaintext{};  // the sender's own copy; never serialised
  std::string Priority{};
  bool RequiresAck = false;
  int64_t TTLMs = 0;
  int64_t AckReceivedAt = 0;
  std::string MsgType{};
};

// One message of a topic room; topics.h has the rooms.
struct TopicMessage {
  std::string ID, From, Body, ReplyTo;
  std::string Timestamp;  // RFC 3339 UTC with fractional seconds
};

// A direct message for this node, published once it is stored: only for the first copy of an
// id (a message may come by gossip, the direct stream and the outbox), and only once its
// sender was proven. The record is as stored, still sealed to this node.
struct DMReceived {
  static constexpr std::string_view kEventName = "direct message";

  DirectMessage Message{};
  std::string Via{};  // how it came: "gossip", "stream" or "outbox"
};

// A message taken into this node's copy of a joined topic room: a peer's, whose sender signed
// it, or this node's own post.
struct RoomMessage {
  static constexpr std::string_view kEventName = "room message";

  std::string Room{};
  TopicMessage Message{};
  bool FromPeer = false;
};

}  // namespace velk::messages
