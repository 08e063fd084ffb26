// Symmetric group encryption with an administrator, a member list and numbered epochs. One
// random tree secret, held only inside the group, yields an AES-128-GCM key and base nonce per
// epoch; adding a member moves to the next epoch under the same tree secret, removing one draws
// a new tree secret first. Messages of the current epoch and of the last five can be decrypted.
// Named after MLS but much simpler: no ratchet tree, no commits or welcomes, no key
// distribution, and no interoperation with RFC 9420. Groups live in memory only.
//
// MLSGroup is safe for concurrent use (one read-write lock per group). Failures throw
// velk::Error; an operation that fails changes nothing, except that a failed key derivation
// while advancing an epoch leaves the epoch number raised and the previous keys current.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velk::crypto {

using MLSGroupID = std::array<uint8_t, 32>;
using MLSEpoch = uint64_t;

inline constexpr size_t kMLSMaxMembers = 256;
inline constexpr size_t kMLSRetainedEpochs = 5;

inline const Sentinel ErrMLSDecryptionFailed{"ERR_MLS_DECRYPTION_FAILED"};
inline const Sentinel ErrMLSGroupFull{"ERR_MLS_GROUP_FULL"};
inline const Sentinel ErrMLSSeqOverflow{"ERR_MLS_SEQ_OVERFLOW"};
inline const Sentinel ErrMLSEpochGap{"ERR_MLS_EPOCH_GAP"};
inline const Sentinel ErrMLSEpochStale{"ERR_MLS_EPOCH_STALE"};

// A member's keys.
struct KeyPackage {
  std::string DID;
  std::string SigningKey;    // Ed25519 public key, as passed in (not validated)
  std::string InitKey;       // X25519 public key, 32 bytes
  std::string InitKeyBytes;  // own copy of the 32 bytes of InitKey
};

// Throws "parse x25519 key: ..." when the init key is not a 32-byte X25519 public key.
KeyPackage NewKeyPackage(std::string DID, std::string signing_key, std::string_view init_key);

// An encrypted group message. It has no serialised form of its own.
struct MLSMessage {
  MLSGroupID GroupID{};
  MLSEpoch Epoch = 0;
  std::string SenderDID;
  uint32_t SeqNum = 0;
  std::string Ciphertext;  // plaintext length + 16-byte tag
};

class MLSGroup {
 public:
  ~MLSGroup();
  MLSGroup(const MLSGroup&) = delete;
  MLSGroup& operator=(const MLSGroup&) = delete;

  MLSGroupID GroupID() const;
  MLSEpoch Epoch() const;
  std::string AdminDID() const;
  std::vector<std::string> Members() const;  // in joining order, administrator first
  size_t MemberCount() const;
  bool IsMember(std::string_view did) const;

  // Only the administrator adds and removes; each success moves to the next epoch.
  void AddMember(std::string_view caller_did, const KeyPackage* package);
  void RemoveMember(std::string_view caller_did, std::string_view member_did);

  // Encrypts under the current epoch with its next sequence number.
  MLSMessage Encrypt(std::string_view sender_did, std::string_view plaintext);
  // Decrypts a message of the current or a retained epoch; changes nothing.
  std::string Decrypt(const MLSMessage& message) const;

  // Overwrites every key and the tree secret with zeros; later calls use zero keys.
  void Zeroize();

 private:
  struct epochSecret {
    MLSEpoch epoch = 0;
    std::string secret;     // 32 bytes
    std::string key;        // 16 bytes
    std::string baseNonce;  // 12 bytes
    uint32_t seqCounter = 0;
  };

  MLSGroup() = default;
  friend std::unique_ptr<MLSGroup> CreateGroup(std::string_view, const KeyPackage*);

  void advanceEpoch();
  void advanceEpochWithNewSecret();
  void retainEpoch(epochSecret s);
  epochSecret deriveEpochSecret(MLSEpoch n) const;
  std::string decryptWithEpoch(const epochSecret& s, const MLSMessage& message) const;

  mutable std::shared_mutex mu_;
  MLSGroupID groupID_{};
  MLSEpoch epoch_ = 0;
  std::string adminDID_;
  std::map<std::string, KeyPackage, std::less<>> members_;
  std::vector<std::string> memberOrder_;
  epochSecret currentEpoch_;
  std::vector<epochSecret> pastEpochs_;  // oldest first, at most kMLSRetainedEpochs
  std::string treeSecret_;
};

// A group at epoch 0 with the administrator as its only member; the package is entered under
// admin_did whatever DID it names. Throws "admin key package required" for a null package.
std::unique_ptr<MLSGroup> CreateGroup(std::string_view admin_did, const KeyPackage* admin_package);

}  // namespace velk::crypto
