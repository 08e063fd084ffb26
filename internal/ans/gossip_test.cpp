#include "internal/ans/gossip.h"
#include "lib/multiformats/base.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/ans/testutil.h"

namespace velk::ans {
namespace {

using testing::Signed;

struct Fixture {
  identity::Identity a = identity::Generate(), b = identity::Generate();
  Store store;
  GossipHandler h{store, DIDKeyLookup()};
};

std::string failure(GossipHandler& h, const std::string& msg) {
  try {
    h.HandleMessage(msg);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(NameGossip, RegisterChecks) {
  Fixture f;
  NameRecord r = Signed(f.a, "agent://alpha-bot", 1);
  EXPECT_TRUE(f.h.HandleMessage(MarshalGossipRegister(r)));
  EXPECT_EQ(failure(f.h, MarshalGossipRegister(r)), "ANS-1004 (stale-seq): seq 1 <= stored seq 1");
  NameRecord theirs = Signed(f.b, "agent://alpha-bot", 2);
  EXPECT_NE(failure(f.h, MarshalGossipRegister(theirs)).find("ANS-1003"), std::string::npos);
  EXPECT_EQ(f.store.Get("agent://alpha-bot")->OwnerID, f.a.DID);
  // A jump of more than 1000 passes validation but is not stored, without an error.
  EXPECT_FALSE(f.h.HandleMessage(MarshalGossipRegister(Signed(f.a, "agent://alpha-bot", 2000))));
  EXPECT_NE(failure(f.h, MarshalGossipRegister(Signed(f.a, "agent://abcd", 1))).find("ANS-1010"),
            std::string::npos);
  NameRecord tampered = Signed(f.a, "agent://beta-bot", 1);
  tampered.PeerID = "12D3KooWOther";
  EXPECT_NE(failure(f.h, MarshalGossipRegister(tampered)).find("ANS-1002"), std::string::npos);
}

TEST(NameGossip, EnvelopeFaults) {
  Fixture f;
  for (auto [msg, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"action":"Register","record":{}})", "unknown action: Register"},
           {"not json", "invalid gossip message: want {action, record}"},
           {R"({"record":{}})", "invalid gossip message: want {action, record}"},
           {R"({"action":"register","record":{"seq":"x"}})",
            "invalid register record: seq: want integer"},
           {R"({"action":"unregister","record":[1]})",
            "invalid unregister record: invalid unregister record: want object"},
           {R"({"action":"transfer","record":{"name":5}})",
            "invalid transfer record: name: want string"},
       }) {
    EXPECT_EQ(failure(f.h, msg), want) << msg;
  }
}

TEST(NameGossip, UnregisterNeedsOwnerSignatureOverCurrentSeq) {
  Fixture f;
  const std::string n = "agent://alpha-bot";
  f.store.Put(Signed(f.a, n, 2));
  // Unknown names are ignored.
  EXPECT_FALSE(f.h.HandleMessage(MarshalGossipUnregister("agent://nobody", f.a.DID, "x", 1)));
  EXPECT_EQ(failure(f.h, MarshalGossipUnregister(n, f.b.DID, "x", 2)),
            fmt::format("owner mismatch: {} != {}", f.b.DID, f.a.DID));
  std::string short_sig = mf::Base64URLEncode(std::string(63, 'x'));
  EXPECT_EQ(failure(f.h, MarshalGossipUnregister(n, f.a.DID, short_sig, 2)),
            "invalid unregister signature");
  // A signature over an older registration's text is a replay and fails.
  std::string old = SignText(UnregisterText(n, 1), f.a.PrivateKey);
  EXPECT_EQ(failure(f.h, MarshalGossipUnregister(n, f.a.DID, old, 2)),
            "unregister signature verification failed");
  EXPECT_TRUE(f.store.Get(n));
  std::string sig = SignText(UnregisterText(n, 2), f.a.PrivateKey);
  EXPECT_TRUE(f.h.HandleMessage(MarshalGossipUnregister(n, f.a.DID, sig, 2)));
  EXPECT_FALSE(f.store.Get(n));
}

// The owner's signed, expired successor of its record, as its node announces an unregistration.
NameRecord tombstoneOf(const identity::Identity& id, const std::string& name, int64_t seq) {
  NameRecord t = Signed(id, name, seq);
  t.RegisteredAt = testing::at(std::chrono::seconds(-20));
  t.ExpiresAt = testing::at(std::chrono::seconds(-10));
  SignRecord(t, id.PrivateKey);
  return t;
}

std::string unregisterWith(const identity::Identity& id, const NameRecord& t) {
  return MarshalGossipUnregister(
      t.Name, id.DID, SignText(UnregisterText(t.Name, t.Seq - 1), id.PrivateKey), t.Seq - 1, &t);
}

TEST(NameGossip, TombstoneEndsOlderRecordsAndKeepsThemOut) {
  Fixture f;
  const std::string n = "agent://alpha-bot";
  NameRecord live = Signed(f.a, n, 3);
  ASSERT_TRUE(f.h.HandleMessage(MarshalGossipRegister(live)));
  // The owner unregistered at seq 5: the text names seq 4, which this node never held, and the
  // tombstone still ends its older record.
  NameRecord t = tombstoneOf(f.a, n, 5);
  EXPECT_TRUE(f.h.HandleMessage(unregisterWith(f.a, t)));
  EXPECT_FALSE(f.store.Get(n));
  auto u = f.store.UnregistrationOf(n);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Record.Seq, 5);
  EXPECT_EQ(u->Until, live.ExpiresAt);
  // The old record heard again from a peer that missed the unregistration is not taken.
  EXPECT_FALSE(f.h.HandleMessage(MarshalGossipRegister(live)));
  EXPECT_FALSE(f.store.Put(Signed(f.a, n, 4)));
  EXPECT_FALSE(f.store.Get(n));
  // A later registration of the owner ends the unregistration.
  EXPECT_TRUE(f.h.HandleMessage(MarshalGossipRegister(Signed(f.a, n, 6))));
  EXPECT_TRUE(f.store.Get(n));
  EXPECT_FALSE(f.store.UnregistrationOf(n));
}

TEST(NameGossip, TombstoneFaultsChangeNothing) {
  const std::string n = "agent://alpha-bot";
  struct Case {
    std::string what;
    std::function<NameRecord(const Fixture&)> make;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"tampered",
            [&](const Fixture& f) {
              NameRecord t = tombstoneOf(f.a, n, 5);
              t.Seq = 9;
              return t;
            },
            "ANS-1002"},
           {"live", [&](const Fixture& f) { return Signed(f.a, n, 5); }, "is not expired"},
           {"other owner", [&](const Fixture& f) { return tombstoneOf(f.b, n, 5); },
            "another name or owner"},
           {"other name", [&](const Fixture& f) { return tombstoneOf(f.a, "agent://beta-bot", 5); },
            "another name or owner"},
           {"not newer", [&](const Fixture& f) { return tombstoneOf(f.a, n, 3); },
            "seq 3 <= stored"},
       }) {
    Fixture f;
    f.store.Put(Signed(f.a, n, 3));
    NameRecord t = c.make(f);
    std::string msg = MarshalGossipUnregister(n, f.a.DID, "x", 3, &t);
    EXPECT_NE(failure(f.h, msg).find(c.want), std::string::npos)
        << c.what << ": " << failure(f.h, msg);
    EXPECT_TRUE(f.store.Get(n)) << c.what;
    EXPECT_FALSE(f.store.UnregistrationOf(n)) << c.what;
  }
  // A tombstone for a name this node does not hold is not kept: strangers cannot fill the store.
  Fixture f;
  EXPECT_FALSE(f.h.HandleMessage(unregisterWith(f.a, tombstoneOf(f.a, n, 5))));
  EXPECT_TRUE(f.store.Unregistrations().empty());
}

TEST(NameGossip, TransferNeedsBothSignaturesAndAValidNewRecord) {
  Fixture f;
  const std::string n = "agent://alpha-bot";
  f.store.Put(Signed(f.a, n, 1));
  NameRecord next = Signed(f.b, n, 2);
  const std::string text = TransferText(n, f.a.DID, f.b.DID, 2);
  GossipTransferRecord t{n, f.a.DID, f.b.DID, SignText(text, f.a.PrivateKey), "", next};
  EXPECT_EQ(failure(f.h, MarshalGossipTransfer(t)), "invalid to_signature");
  t.ToSignature = SignText(text, f.a.PrivateKey);
  EXPECT_EQ(failure(f.h, MarshalGossipTransfer(t)), "to_signature verification failed");
  t.ToSignature = SignText(text, f.b.PrivateKey);
  // The new record must carry the new owner's own valid signature.
  GossipTransferRecord unsigned_rec = t;
  unsigned_rec.NewRecord->Signature = "";
  EXPECT_NE(failure(f.h, MarshalGossipTransfer(unsigned_rec)).find("ANS-1002"), std::string::npos);
  // Another name or owner in the new record changes nothing.
  GossipTransferRecord other = t;
  other.NewRecord = Signed(f.b, "agent://gamma-bot", 2);
  EXPECT_FALSE(f.h.HandleMessage(MarshalGossipTransfer(other)));
  EXPECT_EQ(f.store.Get(n)->OwnerID, f.a.DID);
  EXPECT_TRUE(f.h.HandleMessage(MarshalGossipTransfer(t)));
  EXPECT_EQ(f.store.Get(n)->OwnerID, f.b.DID);
  // The same message again: the stored owner is now b, so from_owner a no longer matches.
  EXPECT_NE(failure(f.h, MarshalGossipTransfer(t)).find("from_owner"), std::string::npos);
}

TEST(NameGossip, TransferWithoutNewRecordDeletes) {
  Fixture f;
  const std::string n = "agent://alpha-bot";
  f.store.Put(Signed(f.a, n, 4));
  const std::string text = TransferText(n, f.a.DID, f.b.DID, 4);
  GossipTransferRecord t{
      n,           f.a.DID, f.b.DID, SignText(text, f.a.PrivateKey), SignText(text, f.b.PrivateKey),
      std::nullopt};
  EXPECT_TRUE(f.h.HandleMessage(MarshalGossipTransfer(t)));
  EXPECT_FALSE(f.store.Get(n));
}

TEST(NameGossip, KeyRotation) {
  Fixture f;
  const std::string n = "agent://alpha-bot";
  f.store.Put(Signed(f.a, n, 1));
  NameRecord next = Signed(f.b, n, 2);
  const std::string text = KeyRotationText(n, f.a.DID, f.b.DID, 2);
  json rec = {{"name", n},
              {"old_owner_id", f.a.DID},
              {"new_owner_id", f.b.DID},
              {"old_signature", SignText(text, f.a.PrivateKey)},
              {"new_signature", SignText(text, f.b.PrivateKey)}};
  auto msg = [&](const json& r) { return json{{"action", "key-rotation"}, {"record", r}}.dump(); };
  EXPECT_FALSE(f.h.HandleMessage(msg(rec)));  // no new record: nothing changes
  json bad = rec;
  bad["new_record"] = ToJSON(next);
  bad["new_signature"] = SignText(text, f.a.PrivateKey);
  EXPECT_EQ(failure(f.h, msg(bad)), "new_signature verification failed");
  rec["new_record"] = ToJSON(next);
  EXPECT_TRUE(f.h.HandleMessage(msg(rec)));
  EXPECT_EQ(f.store.Get(n)->OwnerID, f.b.DID);
}

// Hostile bytes never crash the handler or change the store.
TEST(NameGossip, FuzzedMessagesAreRefused) {
  Fixture f;
  NameRecord r = Signed(f.a, "agent://alpha-bot", 1);
  std::string good = MarshalGossipRegister(r);
  uint32_t x = 12345;
  for (int i = 0; i < 2000; i++) {
    std::string m = good;
    for (int k = 0; k < 1 + i % 4; k++) {
      x = x * 1103515245 + 12345;
      m[(x >> 8) % m.size()] = static_cast<char>(x >> 16);
    }
    if (m.size() > 3 && i % 7 == 0) m.resize((x >> 4) % m.size());
    try {
      f.h.HandleMessage(m);
    } catch (const std::exception&) {
    }
  }
  for (const auto& rec : f.store.All()) {
    NameRecord copy = rec;
    EXPECT_FALSE(Validate(copy, nullptr, DIDKeyLookup())) << rec.Name;
  }
}

}  // namespace
}  // namespace velk::ans
