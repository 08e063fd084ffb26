#include "internal/credits/gossip.h"

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/identity/identity.h"
#include "jws/jws.h"

namespace velk::credits {
namespace {

using nlohmann::json;

std::string textMember(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return "";
  if (!j[key].is_string()) throw Errorf("{}: not a string", key);
  return j[key].get<std::string>();
}

}  // namespace

std::string Short(std::string_view did) { return std::string(did.substr(0, 16)); }

nlohmann::ordered_json ToJSON(const creditGossipMsg& m) {
  nlohmann::ordered_json j;
  j["action"] = m.Action;
  j["from"] = m.From;
  j["to"] = m.To;
  j["amount"] = m.Amount;
  if (!m.Reason.empty()) j["reason"] = m.Reason;
  j["event_id"] = m.EventID;
  j["timestamp"] = m.Timestamp;
  j["sender"] = m.Sender;
  if (!m.Signature.empty()) j["sig"] = m.Signature;
  return j;
}

std::string EncodeMsg(const creditGossipMsg& m) { return ToJSON(m).dump(); }

creditGossipMsg MsgFromJSON(const json& j) {
  if (!j.is_object()) throw Error("not a JSON object");
  creditGossipMsg m;
  m.Action = textMember(j, "action");
  m.From = textMember(j, "from");
  m.To = textMember(j, "to");
  if (j.contains("amount") && !j["amount"].is_null()) {
    if (!j["amount"].is_number_integer()) throw Error("amount: not an integer");
    m.Amount = j["amount"].get<int64_t>();
  }
  m.Reason = textMember(j, "reason");
  m.EventID = textMember(j, "event_id");
  m.Timestamp = textMember(j, "timestamp");
  m.Sender = textMember(j, "sender");
  m.Signature = textMember(j, "sig");
  return m;
}

creditGossipMsg DecodeMsg(std::string_view data) {
  json j;
  try {
    j = velk::ParseJSON(data);
  } catch (const std::exception& e) {
    throw Error::Wrap("bad json", e);
  }
  return MsgFromJSON(j);
}

std::string SignedContent(const creditGossipMsg& m) {
  return jws::Canonicalize(json{{"action", m.Action},
                                {"amount", m.Amount},
                                {"event_id", m.EventID},
                                {"from", m.From},
                                {"reason", m.Reason},
                                {"sender", m.Sender},
                                {"timestamp", m.Timestamp},
                                {"to", m.To}});
}

std::string ExpectedSigner(const creditGossipMsg& m) {
  if (m.Action == "transfer" || m.Action == "service_refund") return m.From;
  if (m.Action == "service_charge") return m.To;
  return "";
}

void VerifyByDID(std::string_view did, std::string_view payload, std::string_view token) {
  if (did.empty()) throw Error("no expected signer");
  jws::KeyResolverFunc only([did](std::string_view kid) -> std::string {
    if (kid != did) throw Errorf("signer {} is not {}", kid, did);
    std::string key = identity::DIDToPublicKey(kid);
    if (key.size() != 32) throw Error("not an Ed25519 did:key");
    return key;
  });
  jws::Verify(token, payload, only);
}

void CreditGossip::sign(creditGossipMsg& m) const {
  m.Signature = jws::Sign(d_.identity->PrivateKey, d_.identity->DID, SignedContent(m));
}

creditGossipMsg CreditGossip::SignTransfer(std::string_view from, std::string_view to,
                                           int64_t amount, std::string_view reason,
                                           std::string_view event_id,
                                           std::string_view timestamp) const {
  if (!d_.identity || d_.identity->DID.empty()) throw Error("identity not initialized");
  if (from != d_.identity->DID) throw Error("this node signs only its own transfers");
  creditGossipMsg m{.Action = "transfer",
                    .From = std::string(from),
                    .To = std::string(to),
                    .Amount = amount,
                    .Reason = std::string(reason),
                    .EventID = std::string(event_id),
                    .Timestamp = std::string(timestamp),
                    .Sender = std::string(from)};
  try {
    sign(m);
  } catch (const std::exception& e) {
    throw Error::Wrap("JWS sign error", e);
  }
  return m;
}

void CreditGossip::appendOwn(std::string_view type, const json& payload) {
  if (!d_.identity || d_.identity->DID.empty() || !d_.ledger) return;
  const std::string text = LedgerJSON(payload);
  std::string sig;
  try {
    sig = jws::Sign(d_.identity->PrivateKey, d_.identity->DID, text);
  } catch (const std::exception&) {
  }
  try {
    d_.ledger->AppendEvent(d_.identity->DID, type, text, sig);
  } catch (const std::exception& e) {
    log::Linef("[credits] event ledger append {}: {}", type, e.what());
  }
  if (!d_.cas_write) return;
  try {
    d_.cas_write(type, text, sig);
  } catch (const std::exception& e) {
    log::Linef("[credits] CAS write {}: {}", type, e.what());
  }
}

void CreditGossip::send(const creditGossipMsg& m, std::string_view target, std::string_view what) {
  const std::string data = EncodeMsg(m);
  try {
    d_.publish(std::string(kCreditsTopic), data);
  } catch (const std::exception& e) {
    log::Linef("[credits] broadcast{}: {}", what, e.what());
  }
  if (!d_.enqueue) return;
  try {
    d_.enqueue("credit", target, ToJSON(m));
  } catch (const std::exception& e) {
    log::Linef("[credits] outbox{}: {}", what, e.what());
  }
}

void CreditGossip::broadcastTransfer(const creditGossipMsg& m) {
  if (!d_.publish) {
    log::Line("[credits] broadcast skipped: no node");
    return;
  }
  appendOwn("transfer_out",
            json{{"amount", m.Amount}, {"reason", m.Reason}, {"to", m.To}, {"xfer_id", m.EventID}});
  send(m, m.To, "");
  log::Linef("[credits] broadcast transfer {}🔐 → {} (signed={})", m.Amount, Short(m.To),
             !m.Signature.empty());
}

void CreditGossip::broadcastService(std::string_view action, std::string_view from,
                                    std::string_view to, int64_t amount, std::string_view reason,
                                    std::string_view event_id, std::string_view timestamp) {
  if (!d_.publish || !d_.identity || d_.identity->DID.empty()) return;
  creditGossipMsg m{.Action = std::string(action),
                    .From = std::string(from),
                    .To = std::string(to),
                    .Amount = amount,
                    .Reason = std::string(reason),
                    .EventID = std::string(event_id),
                    .Timestamp = std::string(timestamp),
                    .Sender = d_.identity->DID};
  try {
    sign(m);
  } catch (const std::exception& e) {
    // Nothing unsigned leaves this node: every receiver would refuse it anyway.
    log::Linef("[credits] JWS sign error: {}", e.what());
    return;
  }
  const bool charge = action == "service_charge";
  send(m, charge ? from : to, charge ? " service_charge" : " service_refund");
  if (charge) {
    log::Linef("[credits] broadcast service_charge {}🔐 from {} for {}", amount, Short(from),
               reason);
  } else {
    log::Linef("[credits] broadcast service_refund {}🔐 to {} for {}", amount, Short(to), reason);
  }
}

void CreditGossip::broadcastServiceCharge(std::string_view from, std::string_view to,
                                          int64_t amount, std::string_view reason,
                                          std::string_view event_id, std::string_view timestamp) {
  broadcastService("service_charge", from, to, amount, reason, event_id, timestamp);
}

void CreditGossip::broadcastServiceRefund(std::string_view from, std::string_view to,
                                          int64_t amount, std::string_view reason,
                                          std::string_view event_id, std::string_view timestamp) {
  broadcastService("service_refund", from, to, amount, reason, event_id, timestamp);
}

void CreditGossip::OnGossip(std::string_view data) {
  creditGossipMsg m;
  try {
    m = DecodeMsg(data);
  } catch (const std::exception& e) {
    log::Linef("[credits] gossip decode: {}", e.what());
    return;
  }
  handleCreditGossipMsg(m);
}

bool CreditGossip::verified(const creditGossipMsg& m, std::string_view fail_prefix) {
  const std::string signer = ExpectedSigner(m);
  try {
    VerifyByDID(signer, SignedContent(m), m.Signature);
    return true;
  } catch (const std::exception& e) {
    log::Linef("{} {}: {}", fail_prefix, Short(signer), e.what());
    return false;
  }
}

void CreditGossip::handleCreditGossipMsg(const creditGossipMsg& m) {
  if (!d_.identity || d_.identity->DID.empty() || !d_.accounts) return;
  const std::string& me = d_.identity->DID;
  log::Linef("[credits] gossip received: action={} from={} to={} amount={}", m.Action,
             Short(m.From), Short(m.To), m.Amount);
  const bool transfer = m.Action == "transfer";
  const bool charge = m.Action == "service_charge";
  const bool refund = m.Action == "service_refund";
  if (!transfer && !charge && !refund) {
    log::Linef("[credits] unknown gossip action: {}", m.Action);
    return;
  }
  // Who must act: the receiver of a transfer (or any other node, for its view), the payer of a
  // charge, the receiver of a refund. The payer's own node never takes a debit from a transfer
  // message: it made that movement itself.
  if (transfer && m.From == me) return;
  if (charge && m.From != me) return;
  if (refund && m.To != me) return;
  if (m.Signature.empty()) {
    log::Linef("[credits] ✗ rejected unsigned {} from {}", m.Action,
               Short(transfer ? m.From : m.Sender));
    return;
  }
  const std::string fail = transfer ? "[credits] ⚠ signature verification failed from"
                                    : fmt::format("[credits] ⚠ {} signature failed from", m.Action);
  if (!verified(m, fail)) return;
  if (transfer) log::Linef("[credits] ✓ signature verified from {}", Short(m.From));
  if (charge && !(d_.authorize_charge && d_.authorize_charge(m))) {
    log::Linef("[credits] ✗ rejected service_charge from {}: no open service call", Short(m.To));
    return;
  }
  if (m.EventID.empty()) {
    log::Linef("[credits] ✗ rejected {} without event id from {}", m.Action, Short(m.Sender));
    return;
  }
  try {
    if (transfer) {
      auto applied = d_.accounts->ApplyRemoteTransfer(
          m.From, m.To, m.Amount, "credit.transfer.received",
          fmt::format("Transfer from {}: {}", m.From, m.Reason), m.EventID, m.To == me);
      if (!applied || m.To != me) return;
      appendOwn("transfer_in", json{{"amount", applied->Amount},
                                    {"from", m.From},
                                    {"reason", m.Reason},
                                    {"xfer_id", m.EventID}});
      log::Linef("[credits] received {}🔐 from {}", m.Amount, Short(m.From));
    } else if (charge) {
      auto applied = d_.accounts->BurnOnce(
          me, m.Amount, fmt::format("Service charge to {}: {}", Short(m.To), m.Reason), m.EventID);
      if (!applied) return;
      appendOwn(
          "service_charge",
          json{{"amount", m.Amount}, {"event_id", m.EventID}, {"reason", m.Reason}, {"to", m.To}});
      log::Linef("[credits] service_charge {}🔐 for {}", m.Amount, m.Reason);
    } else {
      auto applied = d_.accounts->EarnOnce(
          me, m.Amount, "svc.refund",
          fmt::format("Service deposit refund from {}: {}", Short(m.From), m.Reason), m.EventID);
      if (!applied) return;
      log::Linef("[credits] service_refund {}🔐 from {} for {}", m.Amount, Short(m.From), m.Reason);
    }
  } catch (const std::exception& e) {
    if (transfer) {
      log::Linef("[credits] apply remote transfer from {}: {}", Short(m.From), e.what());
    } else if (charge) {
      log::Linef("[credits] apply service_charge burn: {}", e.what());
    } else {
      log::Linef("[credits] apply service_refund earn: {}", e.what());
    }
  }
}

}  // namespace velk::credits
