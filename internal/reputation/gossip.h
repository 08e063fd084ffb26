// Reputation gossip: signed attestation messages on "/velk/reputation" (and as the payload of
// outbox envelopes of type "attest"), and their intake.
//
// The signature covers every member of the attestation that is stored or used (id, attester,
// subject, topic, ref type and id, signal, the four dimensions, comment, timestamp) and must be
// the attester's own, made by the node that sends it: a node relays no one else's ratings, and a
// changed or re-dated attestation fails the check. Accepted messages go through
// RecordAttestation, whose duplicate and clock-skew refusals apply to every door alike.
//
// Thread-safety: RepGossip is safe for concurrent use; it borrows what Deps names.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/reputation/reputation.h"

namespace velk::identity {
class Identity;
}

namespace velk::reputation {

inline constexpr std::string_view kReputationTopic = "/velk/reputation";

struct repGossipMsg {
  std::string Action{};
  reputation::Attestation Attestation{};
  std::string Sender{}, Signature{};
};
nlohmann::ordered_json ToJSON(const repGossipMsg& m);
std::string EncodeMsg(const repGossipMsg& m);
// Throws for anything but an object with an attestation object; member types are checked, and
// texts longer than the bounds below are refused.
repGossipMsg MsgFromJSON(const nlohmann::json& j);
repGossipMsg DecodeMsg(std::string_view data);
// The canonical JSON the signature covers.
std::string SignedContent(const repGossipMsg& m);

inline constexpr size_t kMaxFieldBytes = 256;
inline constexpr size_t kMaxCommentBytes = 2048;

class RepGossip {
 public:
  struct Deps {
    Reputation* rep = nullptr;
    const identity::Identity* identity = nullptr;
    std::function<void(const std::string& topic, const std::string& data)> publish{};
    std::function<void(std::string_view type, std::string_view target, const nlohmann::json&)>
        enqueue{};
  };
  explicit RepGossip(Deps deps) : d_(std::move(deps)) {}

  // Signs and publishes a recorded attestation of this node and queues its outbox copy for the
  // subject; failures are printed.
  void broadcastAttestation(const Attestation& a);
  // Intake of one message from gossip or the outbox; refusals are printed and dropped. Returns
  // whether the attestation was stored.
  bool OnGossip(std::string_view data);
  bool handleRepGossipMsg(const repGossipMsg& m);

 private:
  Deps d_;
};

}  // namespace velk::reputation
