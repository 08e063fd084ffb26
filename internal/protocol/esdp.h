// Evidence packages: one piece of evidence about the work on a task (a deliverable, the
// outcome of a check, a reviewer's attestation, a task bundle), with its JSON and CBOR forms,
// its CID (the SHA-256 of the content's compact JSON alone), the CBOR signing input and the
// Ed25519 signature check by the submitter.
//
// A package is owned by its caller; all functions may run in parallel on different packages.
// Decoders throw velk::Error carrying ErrDecode; Validate and Verify throw velk::Error with the
// texts below ("esdp: ...", "esdp verify: ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/protocol/codec.h"

namespace velk::protocol::esdp {

enum EvidenceType : uint8_t { kDeliverable = 0, kCheck = 1, kAttestation = 2, kBundle = 3 };
// "deliverable", "check", "attestation", "bundle", else "unknown(%d)".
std::string TypeString(uint8_t t);

struct Content {
  std::string ArtifactCID{}, Description{}, Format{}, CheckName{};
  std::optional<bool> Pass{};
  std::string Log{}, CheckID{}, ReviewerDID{}, Statement{};
  int64_t Rating = 0;
  std::string Comment{};
  int64_t VerifiedOn = 0;
  std::string BundleHash{}, ManifestCID{}, ManifestJSON{};
  bool operator==(const Content&) const = default;
};

struct EvidencePackage {
  std::string ID{}, TaskID{}, Submitter{};
  uint8_t Type = kDeliverable;
  std::string CID{};
  esdp::Content Content{};
  std::string MilestoneID{};
  int64_t SubmittedAt = 0;
  std::string Sig{};  // hex of the 64-byte signature

  ordered_json MarshalJSON() const;
  static EvidencePackage UnmarshalJSON(const json& j);
  std::string MarshalCBOR() const;
  static EvidencePackage UnmarshalCBOR(std::string_view bytes);
  std::string String() const;
  bool operator==(const EvidencePackage&) const = default;
};

// A package with SubmittedAt now in Unix milliseconds.
EvidencePackage NewEvidencePackage(std::string id, std::string task_id, std::string submitter,
                                   uint8_t type, Content content);
// The content's compact JSON, as the CID covers it.
std::string ContentJSON(const Content& c);
// Computes the CID and writes it into the package.
std::string ComputeCID(EvidencePackage& p);
// The CBOR map that the submitter signs: everything but cid and sig.
std::string SignableBytes(const EvidencePackage& p);
// Throws "esdp verify: ..." unless sig is a valid signature under the 32-byte public key.
void Verify(const EvidencePackage& p, std::string_view public_key);
// Throws "esdp: ..." for the first rule the package breaks.
void Validate(const EvidencePackage& p);

}  // namespace velk::protocol::esdp
