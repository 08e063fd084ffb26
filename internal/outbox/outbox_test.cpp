#include "internal/outbox/outbox.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "internal/identity/identity.h"
#include "internal/outbox/frame.h"
#include "internal/store/testutil.h"
#include "jws/jws.h"

namespace velk::outbox {
namespace {

// The store's temporary database, with a one-value query on a row.
class TempDB : public store::testing::TempDB {
 public:
  int64_t Int(const std::string& sql, const std::string& id) {
    return st->DB().QueryRow(sql, id)->Int(0);
  }
};

TEST(Outbox, EnvelopeRoundTripAndJunk) {
  MsgEnvelope e{.ID = "1-credit",
                .Type = "credit",
                .From = "did:key:zA",
                .To = "did:key:zB",
                .Payload = {{"amount", 5}},
                .TS = 7,
                .Ack = true};
  auto back = Decode(Encode(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "credit");
  EXPECT_EQ(back->Payload["amount"], 5);
  EXPECT_TRUE(back->Ack);
  EXPECT_EQ(Encode(e).find("\"sig\""), std::string::npos) << "an empty sig is left out";
  for (std::string junk : {"", "{", "[]", R"({"type":1,"payload":{}})", R"({"type":"credit"})",
                           R"({"action":"transfer"})", R"({"msg":{"id":"x"}})", "\xff\xfe"}) {
    EXPECT_FALSE(Decode(junk)) << junk;
  }
  EXPECT_EQ(TopicOf("credit"), "/velk/credits");
  EXPECT_EQ(TopicOf("attest"), "/velk/reputation");
  EXPECT_EQ(TopicOf("dm"), "/velk/dm");
  EXPECT_EQ(TopicOf("task"), "/velk/tasks");
  EXPECT_EQ(TopicOf("other"), "");
}

TEST(Outbox, AckDecoderTable) {
  struct Case {
    std::string in;
    bool ok;
    size_t ids;
  };
  for (const auto& c : std::vector<Case>{{R"({"ack_ids":["a","b"],"from":"did:key:zX"})", true, 2},
                                         {R"({"from":"did:key:zX"})", true, 0},
                                         {R"({})", true, 0},
                                         {R"({"ack_ids":"a"})", false, 0},
                                         {R"({"ack_ids":[1]})", false, 0},
                                         {R"({"from":5})", false, 0},
                                         {"[]", false, 0},
                                         {"x", false, 0}}) {
    auto a = DecodeACK(c.in);
    EXPECT_EQ(a.has_value(), c.ok) << c.in;
    if (a) EXPECT_EQ(a->AckIDs.size(), c.ids) << c.in;
  }
  auto a = DecodeACK(EncodeACK({.AckIDs = {"id1"}, .From = "did:key:zY"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AckIDs, std::vector<std::string>{"id1"});
  EXPECT_EQ(a->From, "did:key:zY");
}

TEST(Outbox, RetryDelayDoublesToItsCap) {
  const std::vector<int64_t> want = {20, 40, 80, 160, 320, 640, 1280, 1800, 1800, 1800};
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(RetryDelaySeconds(i + 1), want[i]) << i;
  EXPECT_EQ(RetryDelaySeconds(1000), 1800);
}

TEST(Outbox, RowsLiveByTypeAndRetry) {
  TempDB db;
  const identity::Identity me = identity::Generate();
  Outbox box(*db.st, me);
  struct Case {
    std::string type;
    int64_t life;
  };
  for (const auto& c : std::vector<Case>{{"dm", 604800},
                                         {"task", 2592000},
                                         {"credit", 2592000},
                                         {"attest", 604800},
                                         {"other", 604800}}) {
    std::string id = box.EnqueueOutbox(c.type, "did:key:zB", {{"n", 1}}, true);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    const int64_t t0 = db.Int("SELECT created_at FROM outbox WHERE id = ?", id);
    EXPECT_EQ(db.Int("SELECT expires_at FROM outbox WHERE id = ?", id) - t0, c.life) << c.type;
    bool due = false;
    for (const auto& r : box.OutboxPending(t0, 10)) due = due || r.ID == id;
    EXPECT_TRUE(due) << c.type;
    for (const auto& r : box.OutboxPending(t0 + c.life, 10)) EXPECT_NE(r.ID, id) << c.type;
    box.OutboxBumpRetry(id);
    EXPECT_EQ(db.Int("SELECT attempts FROM outbox WHERE id = ?", id), 1);
    const int64_t next = db.Int("SELECT next_retry FROM outbox WHERE id = ?", id);
    EXPECT_GE(next - t0, 20);
    EXPECT_LE(next - t0, 22);
  }
  EXPECT_EQ(box.OutboxCount(), 5);
  EXPECT_EQ(box.OutboxCleanExpired(), 0);
  auto row = box.OutboxGetByID(box.EnqueueOutbox("dm", "did:key:zB", 1, true));
  EXPECT_EQ(row.MsgType, "dm");
  auto env = Decode(row.Payload);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->From, me.DID);
  EXPECT_EQ(env->ID, row.ID);
  EXPECT_TRUE(VerifyEnvelope(*env)) << "queued envelopes carry the sender's signature";
  EXPECT_THROW(box.OutboxInsert(row.ID, "dm", "did:key:zB", "x"), Error);
  try {
    box.OutboxGetByID("missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "outbox: message missing not found");
  }
}

TEST(Outbox, PendingIsMostOverdueFirstAndLimited) {
  TempDB db;
  const identity::Identity me = identity::Generate();
  Outbox box(*db.st, me);
  for (int i = 0; i < 120; i++) {
    box.OutboxInsert("id" + std::to_string(i), "dm", "did:key:zB", "{}");
    db.st->DB().Exec("UPDATE outbox SET next_retry = ? WHERE id = ?", 1000 - i,
                     "id" + std::to_string(i));
  }
  auto rows = box.OutboxPending(2000, 50);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front().ID, "id119");
  EXPECT_EQ(rows.back().ID, "id70");
}

TEST(Outbox, AcknowledgementsMarkOnlyTheTargetsRows) {
  TempDB db;
  const identity::Identity me = identity::Generate();
  Outbox box(*db.st, me);
  const std::string a = box.EnqueueOutbox("dm", "did:key:zB", 1, true);
  const std::string b = box.EnqueueOutbox("dm", "did:key:zC", 1, true);
  box.OutboxAckFromPeer({a, b, "nothing"}, "did:key:zB");
  EXPECT_TRUE(box.OutboxGetByID(a).Acked);
  EXPECT_FALSE(box.OutboxGetByID(b).Acked) << "another peer acknowledged a row not sent to it";
  box.OutboxAckBatch({"nothing"});
  try {
    box.OutboxAck("nothing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "outbox ack: message nothing not found");
  }
  EXPECT_EQ(box.OutboxCount(), 1);
  for (const auto& r : box.OutboxPending(int64_t(std::time(nullptr)) + 1, 10)) EXPECT_NE(r.ID, a);
  db.st->DB().Exec("UPDATE outbox SET expires_at = 0 WHERE id = ?", b);
  EXPECT_EQ(box.OutboxCount(), 0);
  EXPECT_EQ(box.OutboxCleanExpired(), 2);
}

TEST(Outbox, DeliverTakesOnlySignedEnvelopes) {
  TempDB db;
  const identity::Identity me = identity::Generate();
  const identity::Identity other = identity::Generate();
  Outbox box(*db.st, me);
  int got = 0;
  box.Handle("credit", [&](const MsgEnvelope&) { got++; });
  box.Handle("bad", [&](const MsgEnvelope&) { throw Error("not processed"); });
  auto env = *Decode(box.OutboxGetByID(box.EnqueueOutbox("credit", other.DID, 1, true)).Payload);
  env.Payload = {{"amount", 5}};
  env.Signature = jws::Sign(me.PrivateKey, me.DID, SignedContent(env));
  EXPECT_TRUE(box.Deliver(env));
  EXPECT_EQ(got, 1);

  MsgEnvelope unsigned_env = env;
  unsigned_env.Signature.clear();
  MsgEnvelope forged = env;
  forged.From = other.DID;  // signed by me, claiming another sender
  MsgEnvelope altered = env;
  altered.Payload["amount"] = 500;
  MsgEnvelope unknown = env;
  unknown.Type = "attest";
  for (const auto* e : {&unsigned_env, &forged, &altered, &unknown}) EXPECT_FALSE(box.Deliver(*e));
  EXPECT_EQ(got, 1);
  MsgEnvelope failing = env;
  failing.Type = "bad";
  failing.Signature = jws::Sign(me.PrivateKey, me.DID, SignedContent(failing));
  EXPECT_FALSE(box.Deliver(failing)) << "a record its handler refused counts as processed";
}

// A type's owner decides which of its records may fall back to the topic; a record it cannot
// read does not.
TEST(Outbox, GossipFallbackAsksTheTypesOwner) {
  TempDB db;
  const identity::Identity me = identity::Generate();
  Outbox box(*db.st, me);
  EXPECT_TRUE(box.MayGossip("task", {{"scope", "org:x"}}));
  box.GossipOnlyIf("task", [](const nlohmann::json& p) {
    if (!p.contains("scope")) throw Error("no scope");
    return p["scope"] == "";
  });
  EXPECT_TRUE(box.MayGossip("task", {{"scope", ""}}));
  EXPECT_FALSE(box.MayGossip("task", {{"scope", "org:x"}}));
  EXPECT_FALSE(box.MayGossip("task", nlohmann::json::object()));
  EXPECT_TRUE(box.MayGossip("credit", nlohmann::json::object()));
}

TEST(Outbox, PeerIDOfDID) {
  const identity::Identity id = identity::Generate();
  EXPECT_EQ(didToPeerID(id.DID), id.PeerID());
  EXPECT_THROW(didToPeerID("did:web:example"), Error);
  EXPECT_THROW(didToPeerID(""), Error);
}

TEST(Outbox, QueueForOneTargetIsBounded) {
  TempDB db;
  const identity::Identity me = identity::Generate();
  Outbox box(*db.st, me);
  auto tx = db.st->DB().Begin();
  for (int64_t i = 0; i < kMaxRowsPerTarget; i++) {
    tx.Exec(
        "INSERT INTO outbox (id, msg_type, target_did, payload, created_at, next_retry, "
        "expires_at) VALUES (?, 'dm', 'did:key:zB', '{}', 0, 0, ?)",
        std::to_string(i), int64_t(1) << 40);
  }
  tx.Commit();
  EXPECT_THROW(box.EnqueueOutbox("dm", "did:key:zB", 1, true), Error);
  EXPECT_NO_THROW(box.EnqueueOutbox("dm", "did:key:zC", 1, true));
}

}  // namespace
}  // namespace velk::outbox
