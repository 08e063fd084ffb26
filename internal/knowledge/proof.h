// The author proof of a graph: a compact EdDSA JWS (jws/jws.h) by the publishing node, whose
// payload {"action":"dag","did":<DID>,"digest":<GraphDigest>} names the node and covers the
// graph, so a proof cannot be lifted onto another graph. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/knowledge/graph.h"

namespace velk::identity {
class Identity;
}

namespace velk::knowledge {

struct ProofPayload {
  std::string Action, DID, Digest;
};

// The proof of g by id (kid and did: id.DID). Throws when signing fails.
std::string SignGraphProof(const identity::Identity& id, const FullGraph& g);

// Checks the token's signature with the key of the DID its kid names and that the kid is
// expected_kid; throws a velk::Error saying why otherwise. Returns the decoded payload, or
// throws "proof payload: ..." when it is no object with text members.
ProofPayload VerifyProofToken(std::string_view token, std::string_view expected_kid);

// The whole check of a graph's proof against its own peer_id: signature, kid, did and digest.
// Throws a velk::Error naming the failed part.
void VerifyGraphProof(std::string_view token, const FullGraph& g);

}  // namespace velk::knowledge
