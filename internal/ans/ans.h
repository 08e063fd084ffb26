// Package ans: agent names. The agent URI ("agent://acme/translator") with its canonical form and
// address mode, the signed name record `NameRecord` with its signing input, the name policy, the
// coded name-service errors and the record validation. A library without network or database
// access: the name store, gossip, API and DHT code build and check records with it.
//
// Every function here is pure (apart from reading the clock) and safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ans {

using json = nlohmann::json;

enum class AddressMode : uint8_t { kUnicast = 0, kAnycast = 1, kChannel = 2 };
std::string_view ModeName(AddressMode m);  // "unicast", "anycast", "channel"

struct ParsedURI {
  std::string Raw;  // the canonical URI
  std::string Namespace, Name, Instance, Version;
  AddressMode Mode = AddressMode::kAnycast;
};

// Parses and canonicalises an agent URI; throws velk::Error with the parser's text ("missing
// agent:// prefix", "empty path", "invalid segment \"x\": ...").
ParsedURI ParseURI(std::string_view text);
// "/velk/channel/acme/chat" of "agent://acme/chat/"; throws "not a channel URI: %s" for a URI
// that parses but is not a channel, or the parser's error.
std::string ChannelTopic(std::string_view text);
// Work on the name as given (no canonicalisation): the namespace ("" for one segment) and the
// name segment (second of two or more, else the first).
std::string ExtractNamespace(std::string_view name);
std::string nameSegment(std::string_view name);

// The signed name record; the same JSON keys everywhere it travels.
struct NameRecord {
  std::string Name;
  std::string PeerID;
  std::string Namespace;
  std::vector<std::string> Skills;
  bool HasSkills = false;  // the JSON carried a skills list (the store keeps null otherwise)
  std::string Description;
  std::string Version;
  int64_t TTL = 0;
  std::string RegisteredAt;
  std::string ExpiresAt;
  std::string OwnerID;
  int64_t Seq = 0;
  std::string Signature;  // base64url without padding
  std::string State;      // lifecycle label kept by the name store; not signed
  json Extensions;        // carried unchanged; not signed; null when absent
};

// A text member of a JSON object: "" when absent or null; throws "<key>: want string" for
// another type. The text list: empty when absent or null; throws for anything but a list of
// texts.
std::string jsonText(const json& j, const char* key);
std::vector<std::string> jsonTextList(const json& j, const char* key, bool* present = nullptr);

// JSON form with the omit-when-empty rules. FromJSON throws velk::Error on a wrong type.
json ToJSON(const NameRecord& r);
NameRecord RecordFromJSON(const json& j);

struct ANSError {
  std::string Code, Title, Detail, Name;
  std::string Text() const;  // "ANS-1004 (stale-seq): seq 3 <= stored seq 3"
};
std::string ErrorTitle(std::string_view code);

// Byte-wise lower-casing of A-Z, as skills and tags are compared.
std::string lowerASCII(std::string_view s);
std::vector<std::string> normalizeSkills(const std::vector<std::string>& skills);
std::string canonicalSkillsJSON(const std::vector<std::string>& skills);
std::string SigningInput(const NameRecord& r);

// Signs SigningInput with the 64-byte Ed25519 private key (seed + public key).
void SignRecord(NameRecord& r, std::string_view private_key);
bool VerifyRecordSignature(const NameRecord& r, std::string_view public_key);
// Ed25519 over a fixed text, as gossip signs unregister and transfer texts.
std::string SignText(std::string_view text, std::string_view private_key);
bool VerifyText(std::string_view text, std::string_view signature_b64url,
                std::string_view public_key, bool* malformed = nullptr);

// Owner DID -> 32-byte Ed25519 public key, or none.
using KeyLookup = std::function<std::optional<std::string>(const std::string& did)>;
// The did:key decoding, a failure counting as none.
KeyLookup DIDKeyLookup();

std::optional<ANSError> CheckNamePolicy(std::string_view name);
// Validates r against the live stored record (or none); rewrites r's skills to their normal
// form. The first failure as an ANSError, none when valid. Records whose free-text fields hold
// a line feed are refused: the signing input joins fields with one, so such a field could make
// two different records share one signed text.
std::optional<ANSError> Validate(NameRecord& r, const NameRecord* stored, const KeyLookup& keys);
// Every check of Validate but the expiry: for stored rows and for an owner's unregistration,
// which is an expired record that must still be signed by its owner.
std::optional<ANSError> ValidateIgnoringExpiry(NameRecord& r, const KeyLookup& keys);

}  // namespace velk::ans
