#include "internal/knowledge/proof.h"

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "jws/jws.h"

namespace velk::knowledge {

std::string SignGraphProof(const identity::Identity& id, const FullGraph& g) {
  nlohmann::json payload{{"action", "dag"}, {"did", id.DID}, {"digest", GraphDigest(g)}};
  return jws::SignCompact(id.PrivateKey, id.DID, jws::Canonicalize(payload));
}

ProofPayload VerifyProofToken(std::string_view token, std::string_view expected_kid) {
  const std::string kid = jws::ExtractKid(token);
  if (kid != expected_kid) throw Error("kid " + kid + " is not the sender");
  jws::KeyResolverFunc keys([](std::string_view k) { return identity::DIDToPublicKey(k); });
  const std::string raw = jws::VerifyCompact(token, keys);
  nlohmann::json p = ParseJSONOrDiscard(raw);
  if (!p.is_object()) throw Error("proof payload: not an object");
  auto member = [&](const char* k) -> std::string {
    auto it = p.find(k);
    if (it == p.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error(std::string("proof payload: ") + k + " is not a string");
    return it->get<std::string>();
  };
  return ProofPayload{member("action"), member("did"), member("digest")};
}

void VerifyGraphProof(std::string_view token, const FullGraph& g) {
  if (token.empty()) throw Error("no proof");
  if (g.Graph.PeerID.empty()) throw Error("graph names no peer");
  ProofPayload p = VerifyProofToken(token, g.Graph.PeerID);
  if (p.DID != g.Graph.PeerID) throw Error("proof names another DID");
  if (p.Digest.empty() || p.Digest != GraphDigest(g)) throw Error("proof does not cover the graph");
}

}  // namespace velk::knowledge
