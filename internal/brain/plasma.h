// Knowledge conclusions ("plasma"): the network-wide, durable result of a deliberated board. One
// subject-predicate-object statement with a confidence, a domain and tags, attributed to an
// author DID and signed by the author's Ed25519 key over a canonical CBOR subset. This module
// owns the record, its JSON form, its signable bytes, signing and verification, and the
// extraction of unit references from free text (for phantom-reference checks).
//
// A PlasmaConclusion is a plain value without a lock. Functions here are pure and safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::brain {

struct PlasmaConclusion {
  std::string CID, TaskID, Subject, Predicate, Object;
  double Confidence = 0;
  std::string Domain;
  std::vector<std::string> Tags;
  std::string Author;
  int64_t CreatedAt = 0;
  double Importance = 0;
  int64_t CiteCount = 0;
  int64_t ExpiresAt = 0;
  std::string PubKey, Sig;  // raw bytes
  std::string SupersededBy;

  // Canonical CBOR of the signed subset (tags sorted in a copy). Throws "cbor marshal plasma
  // signable: ..." when a text is not UTF-8.
  std::string Signable() const;
  // private_key is 64 bytes (seed, then public key). On failure the record is unchanged.
  void Sign(std::string_view private_key);
  bool HasSig() const { return Sig.size() == 64 && PubKey.size() == 32; }
  // Throws "plasma conclusion: missing or invalid signature" or "plasma conclusion: pubkey does
  // not match author DID" (when expected is given and differs from PubKey).
  void Verify(std::optional<std::string_view> expected = std::nullopt) const;
};

// "expires_at", "pubkey", "sig" and "superseded_by" are left out when zero or empty; bytes as
// padded standard base64.
nlohmann::ordered_json ToJSON(const PlasmaConclusion& c);
// Throws velk::Error naming the member for members of the wrong JSON type or undecodable
// base64. Absent members keep their zero value.
PlasmaConclusion PlasmaFromJSON(const nlohmann::json& j);

// Every distinct unit reference ("cog:<kind>:<id>") in text, in order of first appearance,
// with trailing '.', ':' and '-' stripped. Never fails.
std::vector<std::string> extractPlasmaCIDs(std::string_view text);

}  // namespace velk::brain
