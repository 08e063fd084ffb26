// Credit gossip: the signed messages that tell other nodes of a credit movement ("transfer",
// "service_charge", "service_refund"), published on "/velk/credits" and queued in the outbox
// for the node that must act on them.
//
// The signature covers every member the receiver acts on or stores (action, amount, event_id,
// from, reason, sender, timestamp, to). The expected signer is the DID that pays: `from` of a
// transfer or a refund, `to` (the service owner, who charges) of a service charge. A node
// credits or debits itself only on a message addressed to it, applies one event id once
// whichever way it arrives first, and refuses a message without an event id. A verified transfer
// between two other DIDs moves this node's view of both accounts.
//
// Thread-safety: CreditGossip is safe for concurrent use; it borrows what Deps names.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/credits/credits.h"

namespace velk::identity {
class Identity;
}

namespace velk::credits {

inline constexpr std::string_view kCreditsTopic = "/velk/credits";

struct creditGossipMsg {
  std::string Action{}, From{}, To{};
  int64_t Amount = 0;
  std::string Reason{}, EventID{}, Timestamp{}, Sender{}, Signature{};
};
std::string EncodeMsg(const creditGossipMsg& m);
nlohmann::ordered_json ToJSON(const creditGossipMsg& m);
// Throws for anything but a JSON object whose members have their types (amount an integer).
creditGossipMsg DecodeMsg(std::string_view data);
creditGossipMsg MsgFromJSON(const nlohmann::json& j);
// The bytes the signature covers.
std::string SignedContent(const creditGossipMsg& m);
// The DID whose key must have signed m; empty for an unknown action.
std::string ExpectedSigner(const creditGossipMsg& m);
// Checks a detached JWS over payload made by did's key (its kid must be did); throws otherwise.
void VerifyByDID(std::string_view did, std::string_view payload, std::string_view jws);
// The first 16 characters of a DID, as log lines name it.
std::string Short(std::string_view did);

class CreditGossip {
 public:
  struct Deps {
    Accounts* accounts = nullptr;
    EventLedger* ledger = nullptr;
    const identity::Identity* identity = nullptr;
    // Publishes on a topic; empty when the node has no peer-to-peer node.
    std::function<void(const std::string& topic, const std::string& data)> publish{};
    // Queues a payload in the outbox for a target DID; empty without an outbox.
    std::function<void(std::string_view type, std::string_view target, const nlohmann::json&)>
        enqueue{};
    // Whether this node has an open paid call that a service charge settles; the service
    // gateway answers it. Empty (no gateway): every charge is refused, so no peer can debit
    // this node by naming itself a service owner.
    std::function<bool(const creditGossipMsg&)> authorize_charge{};
    // Writes a ledger entry's block into the content store; empty without one.
    std::function<void(std::string_view type, std::string_view payload, std::string_view sig)>
        cas_write{};
  };
  explicit CreditGossip(Deps deps) : d_(std::move(deps)) {}

  // Builds and signs the transfer message; throws when it cannot be signed, so that a caller
  // can refuse the movement before it commits.
  creditGossipMsg SignTransfer(std::string_view from, std::string_view to, int64_t amount,
                               std::string_view reason, std::string_view event_id,
                               std::string_view timestamp) const;
  // Ledger entry, publication and outbox copy of a signed transfer; failures are printed.
  void broadcastTransfer(const creditGossipMsg& m);
  void broadcastServiceCharge(std::string_view from, std::string_view to, int64_t amount,
                              std::string_view reason, std::string_view event_id,
                              std::string_view timestamp);
  void broadcastServiceRefund(std::string_view from, std::string_view to, int64_t amount,
                              std::string_view reason, std::string_view event_id,
                              std::string_view timestamp);

  // A message as it arrived by gossip; decoding errors are printed and dropped.
  void OnGossip(std::string_view data);
  void handleCreditGossipMsg(const creditGossipMsg& m);

  // A ledger entry of this node's own chain, signed, with its block copy.
  void appendOwn(std::string_view type, const nlohmann::json& payload);

 private:
  void broadcastService(std::string_view action, std::string_view from, std::string_view to,
                        int64_t amount, std::string_view reason, std::string_view event_id,
                        std::string_view timestamp);
  void sign(creditGossipMsg& m) const;
  void send(const creditGossipMsg& m, std::string_view target, std::string_view what);
  bool verified(const creditGossipMsg& m, std::string_view fail_line_prefix);

  Deps d_;
};

}  // namespace velk::credits
