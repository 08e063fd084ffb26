// Package cas: the node's content store. Every record it keeps rests as one signed block, an
// Envelope encoded as a CBOR map with small integer keys and named by its CID.
//
// This header holds the envelope: its fields, its byte encoding, the CID rule (version 1,
// dag-cbor, sha2-256 over the envelope without its signature), signing and verification.
// Envelopes are plain values; share one between threads only for reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/multiformats/cid.h"

namespace velk::cas {

using BlockType = uint8_t;

inline constexpr BlockType kTypeEvent = 1;
inline constexpr BlockType kTypeDAGGraph = 2;
inline constexpr BlockType kTypeDAGNode = 3;
inline constexpr BlockType kTypeAttestation = 4;
inline constexpr BlockType kTypeTemplate = 5;
inline constexpr BlockType kTypeOntologyPatch = 6;
inline constexpr BlockType kTypeAnchor = 7;
inline constexpr BlockType kTypePitManifest = 8;
inline constexpr BlockType kTypeCheckpoint = 9;
inline constexpr BlockType kTypeIdentity = 10;
inline constexpr BlockType kTypeKnowledgeReceipt = 11;
inline constexpr BlockType kTypeCognitiveUnit = 12;

// "event", "dag_graph", ... ; any other value prints as "unknown(<n>)".
std::string BlockTypeName(BlockType t);

// The largest signable encoding the block store accepts.
inline constexpr size_t kMaxBlockSize = 4194304;

struct Envelope {
  BlockType Type = 0;
  std::string Author;  // DID of the author, as given by the creator
  std::string Payload;
  bool PayloadAbsent = false;      // CBOR null rather than an empty byte string (kept for the CID)
  int64_t Timestamp = 0;           // Unix nanoseconds
  std::vector<std::string> Links;  // binary CIDs, in the creator's order
  std::string Signature;           // Ed25519, 64 bytes when signed
  std::string Metadata;

  // The encoding without the signature: the bytes that are signed and hashed into the CID.
  std::string signable() const;
  // The CID and the signable bytes it was computed from. Throws "cbor encode: %w" for an
  // author that is not UTF-8 text and "cid sum: %w" when hashing fails.
  std::pair<mf::Cid, std::string> ComputeCID() const;
  // A pure Ed25519 signature with the 64-byte private key (seed, then public key) over the
  // signable bytes, replacing any earlier one. Throws for a key that is not 64 bytes.
  void Sign(std::string_view private_key);
  // Whether Signature is a valid signature of the signable bytes under the 32-byte public key.
  // Throws "invalid signature length: %d" when Signature is not 64 bytes. A public key that is
  // not 32 bytes long never verifies (false, no error).
  bool Verify(std::string_view public_key) const;
  // The full encoding, with the signature when signed.
  std::string Marshal() const;
  // The links parsed as binary CIDs, in order; throws "parse link cid: %w" at the first that is
  // not one.
  std::vector<mf::Cid> LinkCIDs() const;
};

// A new unsigned envelope stamped with the current time in Unix nanoseconds.
Envelope NewEnvelope(BlockType type, std::string author, std::string payload,
                     const std::vector<mf::Cid>& links = {});

// Decodes an envelope from any well-formed CBOR map: unknown keys are skipped, a known key
// with a value of the wrong CBOR type is refused, as are duplicate keys and trailing bytes.
// Throws "cbor decode: %w".
Envelope UnmarshalEnvelope(std::string_view bytes);

// The first 16 characters of a CID text, as log lines and errors show it.
std::string ShortCID(std::string_view cid_text);

}  // namespace velk::cas
