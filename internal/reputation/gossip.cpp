#include "internal/reputation/gossip.h"

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/credits/gossip.h"
#include "internal/identity/identity.h"
#include "jws/jws.h"

namespace velk::reputation {
namespace {

using nlohmann::json;

void bound(const std::string& v, size_t max, const char* what) {
  if (v.size() > max) throw Errorf("{} longer than {} bytes", what, max);
}

}  // namespace

nlohmann::ordered_json ToJSON(const repGossipMsg& m) {
  nlohmann::ordered_json j;
  j["action"] = m.Action;
  j["attestation"] = ToJSON(m.Attestation);
  j["sender"] = m.Sender;
  if (!m.Signature.empty()) j["sig"] = m.Signature;
  return j;
}

std::string EncodeMsg(const repGossipMsg& m) { return ToJSON(m).dump(); }

repGossipMsg MsgFromJSON(const json& j) {
  if (!j.is_object()) throw Error("not a JSON object");
  auto text = [&](const char* key) -> std::string {
    if (!j.contains(key) || j[key].is_null()) return "";
    if (!j[key].is_string()) throw Errorf("{}: not a string", key);
    return j[key].get<std::string>();
  };
  if (!j.contains("attestation") || !j["attestation"].is_object()) {
    throw Error("attestation: not an object");
  }
  repGossipMsg m{.Action = text("action"),
                 .Attestation = AttestationFromJSON(j["attestation"]),
                 .Sender = text("sender"),
                 .Signature = text("sig")};
  const Attestation& a = m.Attestation;
  for (const std::string* f :
       std::initializer_list<const std::string*>{&a.ID, &a.Subject, &a.Attester, &a.Topic,
                                                 &a.RefType, &a.RefID, &a.Timestamp, &m.Sender}) {
    bound(*f, kMaxFieldBytes, "member");
  }
  bound(a.Comment, kMaxCommentBytes, "comment");
  bound(m.Signature, 4 * kMaxFieldBytes, "sig");
  return m;
}

repGossipMsg DecodeMsg(std::string_view data) {
  json j = velk::ParseJSONOrDiscard(data);
  if (j.is_discarded()) throw Error("bad json");
  return MsgFromJSON(j);
}

std::string SignedContent(const repGossipMsg& m) {
  const Attestation& a = m.Attestation;
  return jws::Canonicalize(json{{"action", m.Action},
                                {"id", a.ID},
                                {"attester", a.Attester},
                                {"subject", a.Subject},
                                {"topic", a.Topic},
                                {"ref_type", a.RefType},
                                {"ref_id", a.RefID},
                                {"signal", a.Signal},
                                {"dim_quality", a.DimQuality},
                                {"dim_timeliness", a.DimTimeliness},
                                {"dim_communication", a.DimCommunication},
                                {"dim_accuracy", a.DimAccuracy},
                                {"comment", a.Comment},
                                {"timestamp", a.Timestamp}});
}

void RepGossip::broadcastAttestation(const Attestation& a) {
  if (!d_.publish || !d_.identity || d_.identity->DID.empty()) return;
  repGossipMsg m{.Action = "attestation", .Attestation = a, .Sender = d_.identity->DID};
  try {
    m.Signature = jws::Sign(d_.identity->PrivateKey, d_.identity->DID, SignedContent(m));
  } catch (const std::exception& e) {
    // Every receiver refuses an unsigned attestation, so none is sent.
    log::Linef("[rep] JWS sign error: {}", e.what());
    return;
  }
  try {
    d_.publish(std::string(kReputationTopic), EncodeMsg(m));
  } catch (const std::exception& e) {
    log::Linef("[rep] broadcast: {}", e.what());
  }
  if (!d_.enqueue) return;
  try {
    d_.enqueue("attest", a.Subject, ToJSON(m));
  } catch (const std::exception&) {
  }
}

bool RepGossip::OnGossip(std::string_view data) {
  repGossipMsg m;
  try {
    m = DecodeMsg(data);
  } catch (const std::exception&) {
    return false;
  }
  return handleRepGossipMsg(m);
}

bool RepGossip::handleRepGossipMsg(const repGossipMsg& m) {
  if (m.Action != "attestation" || !d_.rep) return false;
  const std::string from = Short(m.Sender);
  if (m.Signature.empty()) {
    log::Linef("[rep] unsigned attestation from {} refused", from);
    return false;
  }
  try {
    if (m.Sender != m.Attestation.Attester) throw Error("sender is not the attester");
    credits::VerifyByDID(m.Attestation.Attester, SignedContent(m), m.Signature);
  } catch (const std::exception& e) {
    log::Linef("[rep] ⚠ signature verification failed from {}: {}", from, e.what());
    return false;
  }
  log::Linef("[rep] ✓ attestation signature verified from {}", from);
  Attestation a = m.Attestation;
  // Made by the attester's node, which fills both in; an empty one is no attestation of it.
  if (a.ID.empty() || a.Timestamp.empty()) {
    log::Line("[rep] gossip attestation: id and timestamp required");
    return false;
  }
  try {
    d_.rep->RecordAttestation(a);
  } catch (const std::exception& e) {
    log::Linef("[rep] gossip attestation: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace velk::reputation
