#include <gtest/gtest.h>

#include "internal/crypto/group.h"
#include "internal/crypto/primitives.h"
#include "test/support/error_text.h"

namespace velk::crypto {
namespace {

const std::string kAdmin = "did:key:zAdmin";

KeyPackage Package(const std::string& did) {
  return NewKeyPackage(did, std::string(32, 's'), X25519PublicKey(RandomBytes(32)));
}

std::unique_ptr<MLSGroup> NewGroup() {
  KeyPackage admin = Package(kAdmin);
  return CreateGroup(kAdmin, &admin);
}

using testsupport::ErrorText;

TEST(MLSGroup, NewGroupHasOnlyAdmin) {
  auto g = NewGroup();
  EXPECT_EQ(g->Epoch(), 0u);
  EXPECT_EQ(g->MemberCount(), 1u);
  EXPECT_EQ(g->Members(), std::vector<std::string>{kAdmin});
  EXPECT_EQ(g->AdminDID(), kAdmin);
  EXPECT_TRUE(g->IsMember(kAdmin));
  EXPECT_EQ(ErrorText([] { CreateGroup(kAdmin, nullptr); }), "admin key package required");
  EXPECT_EQ(ErrorText([] {
              NewKeyPackage("d", "", std::string(31, 'x'));
            }).rfind("parse x25519 key: ", 0),
            0u);
}

TEST(MLSGroup, MembershipErrorsInOrder) {
  auto g = NewGroup();
  KeyPackage bob = Package("bob");
  g->AddMember(kAdmin, &bob);
  KeyPackage bob_again = Package("bob");
  struct Case {
    std::string name;
    std::function<void()> op;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           // A non-administrator fails before the package is looked at.
           {"add by stranger", [&] { g->AddMember("bob", nullptr); }, "only admin can add members"},
           {"add null", [&] { g->AddMember(kAdmin, nullptr); }, "key package required"},
           {"add twice", [&] { g->AddMember(kAdmin, &bob_again); }, "member bob already in group"},
           {"remove by stranger", [&] { g->RemoveMember("bob", kAdmin); },
            "only admin can remove members"},
           {"remove admin", [&] { g->RemoveMember(kAdmin, kAdmin); },
            "cannot remove admin from group"},
           {"remove stranger", [&] { g->RemoveMember(kAdmin, "carol"); },
            "member carol not in group"},
           {"encrypt by stranger", [&] { g->Encrypt("carol", "x"); },
            "sender carol is not a group member"},
       }) {
    EXPECT_EQ(ErrorText(c.op), c.want) << c.name;
    EXPECT_EQ(g->Epoch(), 1u) << c.name;
  }
}

TEST(MLSGroup, FullAt256Members) {
  auto g = NewGroup();
  for (int i = 1; i < 256; ++i) {
    KeyPackage p = Package("m" + std::to_string(i));
    g->AddMember(kAdmin, &p);
  }
  EXPECT_EQ(g->MemberCount(), 256u);
  EXPECT_EQ(g->Epoch(), 255u);
  KeyPackage extra = Package("extra");
  try {
    g->AddMember(kAdmin, &extra);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ERR_MLS_GROUP_FULL: maximum 256 members");
    EXPECT_TRUE(Is(e, ErrMLSGroupFull));
  }
  EXPECT_EQ(g->Epoch(), 255u);
  EXPECT_FALSE(g->IsMember("extra"));
}

TEST(MLSGroup, RetainsFivePastEpochs) {
  auto g = NewGroup();
  std::vector<MLSMessage> by_epoch;
  for (int i = 0; i <= 6; ++i) {
    by_epoch.push_back(g->Encrypt(kAdmin, "epoch " + std::to_string(i)));
    if (i == 5) {
      // Current epoch 5: every epoch from 0 decrypts.
      for (int e = 0; e <= 5; ++e) {
        EXPECT_EQ(g->Decrypt(by_epoch[e]), "epoch " + std::to_string(e));
      }
    }
    if (i < 6) {
      KeyPackage p = Package("m" + std::to_string(i));
      g->AddMember(kAdmin, &p);
    }
  }
  ASSERT_EQ(g->Epoch(), 6u);
  EXPECT_EQ(ErrorText([&] { g->Decrypt(by_epoch[0]); }),
            "ERR_MLS_EPOCH_STALE: epoch 0 not retained");
  for (int e = 1; e <= 6; ++e) EXPECT_EQ(g->Decrypt(by_epoch[e]), "epoch " + std::to_string(e));
}

TEST(MLSGroup, EpochGapAndTampering) {
  auto g = NewGroup();
  for (int i = 0; i < 3; ++i) {
    KeyPackage p = Package("m" + std::to_string(i));
    g->AddMember(kAdmin, &p);
  }
  MLSMessage m = g->Encrypt("m0", "hello");
  EXPECT_EQ(m.SeqNum, 0u);
  EXPECT_EQ(m.Epoch, 3u);
  EXPECT_EQ(m.Ciphertext.size(), 5u + 16);
  MLSMessage second = g->Encrypt("m0", "hello");
  EXPECT_EQ(second.SeqNum, 1u);
  EXPECT_NE(second.Ciphertext, m.Ciphertext);
  // Decryption changes nothing: the same message opens again.
  EXPECT_EQ(g->Decrypt(m), "hello");
  EXPECT_EQ(g->Decrypt(m), "hello");

  struct Case {
    std::string name;
    std::function<void(MLSMessage&)> change;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"epoch ahead", [](MLSMessage& x) { x.Epoch = 9; },
            "ERR_MLS_EPOCH_GAP: message epoch 9 > current 3"},
           {"older held epoch", [](MLSMessage& x) { x.Epoch = 2; }, "ERR_MLS_DECRYPTION_FAILED"},
           {"sender", [](MLSMessage& x) { x.SenderDID = "m1"; }, "ERR_MLS_DECRYPTION_FAILED"},
           {"sequence", [](MLSMessage& x) { x.SeqNum = 1; }, "ERR_MLS_DECRYPTION_FAILED"},
           {"ciphertext", [](MLSMessage& x) { x.Ciphertext[0] ^= 1; }, "ERR_MLS_DECRYPTION_FAILED"},
           {"short", [](MLSMessage& x) { x.Ciphertext.resize(3); }, "ERR_MLS_DECRYPTION_FAILED"},
           {"group", [](MLSMessage& x) { x.GroupID[0] ^= 1; }, "group ID mismatch"},
       }) {
    MLSMessage changed = m;
    c.change(changed);
    EXPECT_EQ(ErrorText([&] { g->Decrypt(changed); }), c.want) << c.name;
  }
  // The first message of a new epoch starts at sequence 0 again.
  KeyPackage p = Package("late");
  g->AddMember(kAdmin, &p);
  EXPECT_EQ(g->Encrypt(kAdmin, "x").SeqNum, 0u);
}

TEST(MLSGroup, RemovalKeepsOldMessagesAndOrder) {
  auto g = NewGroup();
  for (const char* d : {"a", "b", "c"}) {
    KeyPackage p = Package(d);
    g->AddMember(kAdmin, &p);
  }
  MLSMessage from_b = g->Encrypt("b", "before removal");
  g->RemoveMember(kAdmin, "b");
  EXPECT_EQ(g->Members(), (std::vector<std::string>{kAdmin, "a", "c"}));
  EXPECT_EQ(g->MemberCount(), 3u);
  EXPECT_FALSE(g->IsMember("b"));
  EXPECT_EQ(g->Epoch(), 4u);
  EXPECT_EQ(g->Decrypt(from_b), "before removal");
  EXPECT_EQ(ErrorText([&] { g->Encrypt("b", "x"); }), "sender b is not a group member");
}

// With the tree secret zeroed the epoch keys can be derived outside the group: this pins the
// derivation byte for byte, and shows that a removal draws a fresh tree secret.
TEST(MLSGroup, EpochKeyDerivationAndFreshSecretOnRemoval) {
  auto g = NewGroup();
  g->Zeroize();
  auto zero_tree_key = [&](MLSEpoch n) {
    std::string material = "mls-epoch";
    for (int i = 7; i >= 0; --i) material.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    const MLSGroupID id = g->GroupID();
    material.append(reinterpret_cast<const char*>(id.data()), id.size());
    const std::string secret = HKDFExtract(std::string(32, '\0'), material);
    return std::make_pair(HKDFExpand(secret, "mls-key", 16), HKDFExpand(secret, "mls-nonce", 12));
  };
  auto opens_with = [&](const MLSMessage& m, const std::pair<std::string, std::string>& keys) {
    std::string nonce = keys.second;
    for (int i = 0; i < 4; ++i)
      nonce[8 + i] ^= static_cast<char>((m.SeqNum >> (8 * (3 - i))) & 0xff);
    std::string aad(reinterpret_cast<const char*>(m.GroupID.data()), 32);
    for (int i = 7; i >= 0; --i) aad.push_back(static_cast<char>((m.Epoch >> (8 * i)) & 0xff));
    aad += m.SenderDID;
    return AESGCMOpen(keys.first, nonce, aad, m.Ciphertext).has_value();
  };
  KeyPackage bob = Package("bob");
  g->AddMember(kAdmin, &bob);  // same (zero) tree secret
  g->Encrypt(kAdmin, "first");
  MLSMessage added = g->Encrypt(kAdmin, "second");
  ASSERT_EQ(added.SeqNum, 1u);
  EXPECT_TRUE(opens_with(added, zero_tree_key(1)));
  g->RemoveMember(kAdmin, "bob");  // fresh tree secret
  MLSMessage removed = g->Encrypt(kAdmin, "third");
  EXPECT_FALSE(opens_with(removed, zero_tree_key(2)));
  EXPECT_EQ(g->Decrypt(removed), "third");
}

TEST(MLSGroup, ZeroizeLeavesMembersAndUsesZeroKeys) {
  auto g = NewGroup();
  MLSMessage before = g->Encrypt(kAdmin, "x");
  g->Zeroize();
  EXPECT_EQ(g->MemberCount(), 1u);
  EXPECT_EQ(g->Epoch(), 0u);
  EXPECT_EQ(ErrorText([&] { g->Decrypt(before); }), "ERR_MLS_DECRYPTION_FAILED");
  MLSMessage after = g->Encrypt(kAdmin, "y");
  EXPECT_EQ(g->Decrypt(after), "y");
}

}  // namespace
}  // namespace velk::crypto
