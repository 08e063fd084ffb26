// Package p2p, DHT record validators: the namespaces the node's DHT accepts ("velk-ans",
// "velk-rep" and, with a key resolver, "velk-identity") and the signed identity record.
//
// An identity record lives under "/velk-identity/" + 64 hex digits that must derive from its
// author's DID (IdentityRecordKey), so nobody can occupy another node's identity key. The
// validators keep no state and are safe for concurrent use; the KeyResolver must be too.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/libp2p/kad/validator.h"

namespace velk::p2p {

// DID -> 32-byte Ed25519 public key; throws when the DID cannot be resolved.
using KeyResolver = std::function<std::string(const std::string& did)>;

struct SignedAgentRecord {
  std::string CID;
  std::string Author;
  uint32_t Seq = 0;
  int64_t TS = 0;
  std::string Sig;  // 64 bytes
};

// The DHT key of an author's identity record: "/velk-identity/" + hex(SHA-256(DID)).
std::string IdentityRecordKey(const std::string& did);

// CBOR codec of the record (keys cid, author, seq, ts, sig in that order). Decode throws.
std::string EncodeSignedAgentRecord(const SignedAgentRecord& r);
SignedAgentRecord DecodeSignedAgentRecord(const std::string& bytes);
// The signed bytes: CBOR array [cid, author, seq, ts, key].
std::string IdentitySigPayload(const SignedAgentRecord& r, const std::string& key);

class PermissiveValidator : public libp2p::kad::Validator {
 public:
  void Validate(const std::string&, const std::string&) const override {}
  size_t Select(const std::string&, const std::vector<std::string>&) const override { return 0; }
};

class IdentityValidator : public libp2p::kad::Validator {
 public:
  explicit IdentityValidator(KeyResolver resolver) : resolver_(std::move(resolver)) {}
  // Throws velk::Error with the record's fault.
  void Validate(const std::string& key, const std::string& value) const override;
  // Index of the newest valid record of the first valid record's author; 0 when none.
  size_t Select(const std::string& key, const std::vector<std::string>& values) const override;

 private:
  KeyResolver resolver_;
};

// The namespace table of the node's DHT; "velk-identity" only when resolver is set.
std::shared_ptr<libp2p::kad::NamespacedValidator> MakeRecordValidator(KeyResolver resolver);

}  // namespace velk::p2p
