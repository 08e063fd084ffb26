#include "internal/crypto/group.h"

#include <algorithm>
#include <mutex>

#include "internal/crypto/primitives.h"

namespace velk::crypto {
namespace {

constexpr uint32_t kMaxSeq = 0xffffffffu;

void PutBE64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string_view IDBytes(const MLSGroupID& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

// The base nonce with its last four bytes XORed with the big-endian sequence number.
std::string MessageNonce(const std::string& base_nonce, uint32_t seq) {
  std::string nonce = base_nonce;
  for (int i = 0; i < 4; ++i) {
    nonce[8 + i] = static_cast<char>(nonce[8 + i] ^ ((seq >> (8 * (3 - i))) & 0xff));
  }
  return nonce;
}

std::string AdditionalData(const MLSGroupID& id, MLSEpoch epoch, std::string_view sender) {
  std::string aad(IDBytes(id));
  PutBE64(aad, epoch);
  aad.append(sender);
  return aad;
}

}  // namespace

KeyPackage NewKeyPackage(std::string DID, std::string signing_key, std::string_view init_key) {
  if (init_key.size() != 32) {
    throw Error::Wrap("parse x25519 key",
                      Errorf("invalid X25519 public key length: {}", init_key.size()));
  }
  return KeyPackage{std::move(DID), std::move(signing_key), std::string(init_key),
                    std::string(init_key)};
}

MLSGroup::epochSecret MLSGroup::deriveEpochSecret(MLSEpoch n) const {
  std::string material = "mls-epoch";
  PutBE64(material, n);
  material.append(IDBytes(groupID_));
  epochSecret s;
  s.epoch = n;
  s.secret = HKDFExtract(treeSecret_, material);
  try {
    s.key = HKDFExpand(s.secret, "mls-key", 16);
  } catch (const std::exception& e) {
    Wipe(s.secret);
    throw Error::Wrap("derive epoch key", e);
  }
  try {
    s.baseNonce = HKDFExpand(s.secret, "mls-nonce", 12);
  } catch (const std::exception& e) {
    Wipe(s.secret);
    Wipe(s.key);
    throw Error::Wrap("derive epoch nonce", e);
  }
  return s;
}

std::unique_ptr<MLSGroup> CreateGroup(std::string_view admin_did, const KeyPackage* package) {
  if (package == nullptr) throw Error("admin key package required");
  std::unique_ptr<MLSGroup> g(new MLSGroup());
  std::string id;
  try {
    id = RandomBytes(32);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate group ID", e);
  }
  std::copy(id.begin(), id.end(), g->groupID_.begin());
  try {
    g->treeSecret_ = RandomBytes(32);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate tree secret", e);
  }
  g->adminDID_ = std::string(admin_did);
  g->members_.emplace(g->adminDID_, *package);
  g->memberOrder_.push_back(g->adminDID_);
  g->epoch_ = 0;
  g->currentEpoch_ = g->deriveEpochSecret(0);
  return g;
}

MLSGroup::~MLSGroup() { Zeroize(); }

MLSGroupID MLSGroup::GroupID() const {
  std::shared_lock lock(mu_);
  return groupID_;
}

MLSEpoch MLSGroup::Epoch() const {
  std::shared_lock lock(mu_);
  return epoch_;
}

std::string MLSGroup::AdminDID() const {
  std::shared_lock lock(mu_);
  return adminDID_;
}

std::vector<std::string> MLSGroup::Members() const {
  std::shared_lock lock(mu_);
  return memberOrder_;
}

size_t MLSGroup::MemberCount() const {
  std::shared_lock lock(mu_);
  return members_.size();
}

bool MLSGroup::IsMember(std::string_view did) const {
  std::shared_lock lock(mu_);
  return members_.find(did) != members_.end();
}

void MLSGroup::AddMember(std::string_view caller_did, const KeyPackage* package) {
  std::unique_lock lock(mu_);
  if (caller_did != adminDID_) throw Error("only admin can add members");
  if (package == nullptr) throw Error("key package required");
  if (members_.find(package->DID) != members_.end()) {
    throw Errorf("member {} already in group", package->DID);
  }
  if (members_.size() >= kMLSMaxMembers) {
    throw Error(ErrMLSGroupFull,
                fmt::format("ERR_MLS_GROUP_FULL: maximum {} members", kMLSMaxMembers));
  }
  members_.emplace(package->DID, *package);
  memberOrder_.push_back(package->DID);
  advanceEpoch();
}

void MLSGroup::RemoveMember(std::string_view caller_did, std::string_view member_did) {
  std::unique_lock lock(mu_);
  if (caller_did != adminDID_) throw Error("only admin can remove members");
  if (member_did == adminDID_) throw Error("cannot remove admin from group");
  auto it = members_.find(member_did);
  if (it == members_.end()) throw Errorf("member {} not in group", member_did);
  members_.erase(it);
  auto pos = std::find(memberOrder_.begin(), memberOrder_.end(), member_did);
  if (pos != memberOrder_.end()) memberOrder_.erase(pos);
  advanceEpochWithNewSecret();
}

void MLSGroup::advanceEpochWithNewSecret() {
  std::string fresh;
  try {
    fresh = RandomBytes(32);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate new tree secret", e);
  }
  Wipe(treeSecret_);
  treeSecret_ = std::move(fresh);
  advanceEpoch();
}

void MLSGroup::advanceEpoch() {
  ++epoch_;
  epochSecret next = deriveEpochSecret(epoch_);
  retainEpoch(std::move(currentEpoch_));
  currentEpoch_ = std::move(next);
}

void MLSGroup::retainEpoch(epochSecret s) {
  pastEpochs_.push_back(std::move(s));
  if (pastEpochs_.size() > kMLSRetainedEpochs) {
    epochSecret& oldest = pastEpochs_.front();
    Wipe(oldest.secret);
    Wipe(oldest.key);
    Wipe(oldest.baseNonce);
    pastEpochs_.erase(pastEpochs_.begin());
  }
}

MLSMessage MLSGroup::Encrypt(std::string_view sender_did, std::string_view plaintext) {
  std::unique_lock lock(mu_);
  if (members_.find(sender_did) == members_.end()) {
    throw Errorf("sender {} is not a group member", sender_did);
  }
  uint32_t seq = currentEpoch_.seqCounter;
  if (seq == kMaxSeq) {
    throw Error(ErrMLSSeqOverflow,
                "ERR_MLS_SEQ_OVERFLOW: epoch sequence counter exhausted, advance epoch");
  }
  std::string nonce = MessageNonce(currentEpoch_.baseNonce, seq);
  WipeGuard wipe(nonce);
  MLSMessage m;
  m.Ciphertext =
      AESGCMSeal(currentEpoch_.key, nonce, AdditionalData(groupID_, epoch_, sender_did), plaintext);
  // Counted only once the seal worked, so a failure changes nothing.
  currentEpoch_.seqCounter = seq + 1;
  m.GroupID = groupID_;
  m.Epoch = epoch_;
  m.SenderDID = std::string(sender_did);
  m.SeqNum = seq;
  return m;
}

std::string MLSGroup::Decrypt(const MLSMessage& message) const {
  std::shared_lock lock(mu_);
  if (message.GroupID != groupID_) throw Error("group ID mismatch");
  const epochSecret* chosen = nullptr;
  if (message.Epoch == epoch_) {
    chosen = &currentEpoch_;
  } else {
    for (const auto& past : pastEpochs_) {
      if (past.epoch == message.Epoch) {
        chosen = &past;
        break;
      }
    }
  }
  if (chosen == nullptr && message.Epoch > epoch_) {
    throw Error(ErrMLSEpochGap, fmt::format("ERR_MLS_EPOCH_GAP: message epoch {} > current {}",
                                            message.Epoch, epoch_));
  }
  if (chosen == nullptr) {
    throw Error(ErrMLSEpochStale,
                fmt::format("ERR_MLS_EPOCH_STALE: epoch {} not retained", message.Epoch));
  }
  return decryptWithEpoch(*chosen, message);
}

std::string MLSGroup::decryptWithEpoch(const epochSecret& s, const MLSMessage& message) const {
  std::string nonce = MessageNonce(s.baseNonce, message.SeqNum);
  WipeGuard wipe(nonce);
  auto plaintext =
      AESGCMOpen(s.key, nonce, AdditionalData(message.GroupID, message.Epoch, message.SenderDID),
                 message.Ciphertext);
  if (!plaintext) throw Error(ErrMLSDecryptionFailed);
  return std::move(*plaintext);
}

void MLSGroup::Zeroize() {
  std::unique_lock lock(mu_);
  auto wipe = [](epochSecret& s) {
    Wipe(s.secret);
    Wipe(s.key);
    Wipe(s.baseNonce);
  };
  wipe(currentEpoch_);
  for (auto& s : pastEpochs_) wipe(s);
  Wipe(treeSecret_);
}

}  // namespace velk::crypto
