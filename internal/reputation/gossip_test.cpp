#include "internal/reputation/gossip.h"

#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/identity/identity.h"
#include "jws/jws.h"

namespace velk::reputation {
namespace {

using credits::testing::TempDB;
using nlohmann::json;

TEST(RepGossipMsg, DecodeRefusesWhatIsNoMessage) {
  const std::string long_text(kMaxFieldBytes + 1, 'x');
  for (const std::string& bad : std::vector<std::string>{
           "", "{", "[]", "null", "42", R"({"action":"attestation"})",
           R"({"action":"attestation","attestation":[]})",
           R"({"action":"attestation","attestation":{"signal":"1"}})",
           R"({"action":"attestation","attestation":{"subject":5}})",
           R"({"action":1,"attestation":{}})",
           R"({"action":"attestation","attestation":{},"sig":{}})",
           json{{"action", "attestation"}, {"attestation", {{"topic", long_text}}}}.dump(),
           json{{"action", "attestation"},
                {"attestation", {{"comment", std::string(kMaxCommentBytes + 1, 'c')}}}}
               .dump()}) {
    EXPECT_ANY_THROW(DecodeMsg(bad)) << bad;
  }
  repGossipMsg m{.Action = "attestation",
                 .Attestation = {.ID = "i",
                                 .Subject = "s",
                                 .Attester = "a",
                                 .Topic = "t",
                                 .RefType = "rt",
                                 .RefID = "r",
                                 .Signal = 0.5,
                                 .DimAccuracy = 0.2,
                                 .Comment = "c",
                                 .Timestamp = "2026-01-01T00:00:00Z"},
                 .Sender = "a",
                 .Signature = "sig"};
  repGossipMsg back = DecodeMsg(EncodeMsg(m));
  EXPECT_EQ(back.Attestation, m.Attestation);
  EXPECT_EQ(back.Sender, "a");
  EXPECT_EQ(back.Signature, "sig");
}

// Bytes flipped anywhere in a valid message never crash the intake nor store a changed rating.
TEST(RepGossipMsg, MangledMessagesNeverStoreAChangedRating) {
  TempDB db;
  Reputation rep(*db.st);
  credits::Accounts acc(*db.st);
  const identity::Identity attester = identity::Generate();
  const std::string subject = identity::Generate().DID;
  acc.EnsurePeer(subject);
  RepGossip g({.rep = &rep});
  repGossipMsg m{.Action = "attestation",
                 .Attestation = {.ID = credits::NewUUID(),
                                 .Subject = subject,
                                 .Attester = attester.DID,
                                 .Topic = "coding",
                                 .RefType = "task",
                                 .RefID = "t1",
                                 .Signal = 1,
                                 .Timestamp = NowRFC3339()},
                 .Sender = attester.DID};
  m.Signature = jws::Sign(attester.PrivateKey, attester.DID, SignedContent(m));
  const std::string good = EncodeMsg(m);
  for (size_t i = 0; i < good.size(); i += 3) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    if (g.OnGossip(bad)) {
      // Only a change outside what is signed and stored could pass; there is none.
      auto list = rep.GetAttestationsForPeer(subject);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0], m.Attestation) << bad;
      db.st->DB().Exec("DELETE FROM attestations");
    }
  }
  EXPECT_TRUE(g.OnGossip(good));
  EXPECT_FALSE(g.OnGossip(good));  // a replay is a duplicate
}

TEST(RepGossip, RefusesForgedRedatedAndRelayedAttestations) {
  TempDB db;
  Reputation rep(*db.st);
  credits::Accounts acc(*db.st);
  const identity::Identity a = identity::Generate(), other = identity::Generate();
  const std::string subject = identity::Generate().DID;
  acc.EnsurePeer(subject);
  RepGossip g({.rep = &rep});
  auto sign = [](const identity::Identity& k, repGossipMsg m) {
    m.Signature = jws::Sign(k.PrivateKey, k.DID, SignedContent(m));
    return m;
  };
  repGossipMsg base{.Action = "attestation",
                    .Attestation = {.ID = credits::NewUUID(),
                                    .Subject = subject,
                                    .Attester = a.DID,
                                    .Topic = "coding",
                                    .RefType = "task",
                                    .RefID = "t1",
                                    .Signal = 0.2,
                                    .Timestamp = NowRFC3339()},
                    .Sender = a.DID};
  repGossipMsg signed_ok = sign(a, base);
  std::vector<std::pair<std::string, repGossipMsg>> cases;
  auto changed = [&](auto fn) {
    repGossipMsg m = signed_ok;
    fn(m);
    return m;
  };
  cases.push_back({"unsigned", changed([](repGossipMsg& m) { m.Signature.clear(); })});
  cases.push_back({"signal raised", changed([](repGossipMsg& m) { m.Attestation.Signal = 1; })});
  cases.push_back({"re-dated", changed([](repGossipMsg& m) {
                     m.Attestation.Timestamp =
                         FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(240));
                   })});
  cases.push_back(
      {"comment changed", changed([](repGossipMsg& m) { m.Attestation.Comment = "x"; })});
  cases.push_back({"other key", sign(other, base)});
  repGossipMsg relayed = base;
  relayed.Sender = other.DID;
  cases.push_back({"relayed", sign(other, relayed)});
  repGossipMsg self = base;
  self.Attestation.Subject = a.DID;
  cases.push_back({"self", sign(a, self)});
  repGossipMsg future = base;
  future.Attestation.Timestamp =
      FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1));
  cases.push_back({"signed in the future", sign(a, future)});
  for (const auto& [name, m] : cases) {
    EXPECT_FALSE(g.handleRepGossipMsg(m)) << name;
  }
  EXPECT_TRUE(rep.GetAttestationsForPeer(subject).empty());
  EXPECT_TRUE(g.handleRepGossipMsg(signed_ok));
  EXPECT_EQ(rep.GetAttestationsForPeer(subject).size(), 1u);
}

}  // namespace
}  // namespace velk::reputation
