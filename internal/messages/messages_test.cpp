#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "internal/crypto/group.h"
#include "internal/identity/identity.h"
#include "internal/messages/dm.h"
#include "internal/messages/peer_limits.h"
#include "internal/messages/rate.h"
#include "internal/messages/seal.h"
#include "internal/messages/topics.h"
#include "internal/store/testutil.h"
#include "lib/multiformats/base.h"

namespace velk::messages {
namespace {

using json = nlohmann::json;

using store::testing::TempDB;

TEST(DirectMessage, WireDecoderTable) {
  struct Case {
    std::string in;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"msg":{"id":"a","from":"x","to":"y","ciphertext":"c","algo":"plain"}})", true},
      {R"({"msg":{}})", true},
      {R"({"msg":{"id":"a","extra":[1,2]}})", true},
      {R"({"msg":{"id":5}})", false},
      {R"({"msg":{"read":"yes"}})", false},
      {R"({"msg":{"ttl_ms":1.5}})", false},
      {R"({"msg":{"requires_ack":1}})", false},
      {R"({"msg":"text"})", false},
      {R"({"msg":null})", false},
      {R"({"message":{}})", false},
      {"[]", false},
      {"", false},
      {"{\"msg\":{\"id\":\"\xff\"}}", false},
      {std::string(R"({"msg":{"id":"a"})") + "}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeDMGossip(c.in).has_value(), c.ok) << c.in;

  DirectMessage m{.ID = "id1",
                  .FromDID = "did:key:zA",
                  .ToDID = "did:key:zB",
                  .Ciphertext = "c",
                  .Algo = "hpke",
                  .LocalPlaintext = "secret text",
                  .RequiresAck = true,
                  .TTLMs = 5,
                  .MsgType = "task_invite"};
  const std::string wire = EncodeDMGossip(m);
  EXPECT_EQ(wire.find("local_plaintext"), std::string::npos);
  EXPECT_EQ(wire.find("secret text"), std::string::npos);
  EXPECT_EQ(wire.find("\"enc\""), std::string::npos) << "empty members are left out";
  auto back = DecodeDMGossip(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "id1");
  EXPECT_TRUE(back->RequiresAck);
  EXPECT_EQ(back->TTLMs, 5);
  EXPECT_EQ(back->MsgType, "task_invite");
  EXPECT_TRUE(back->LocalPlaintext.empty());
}

TEST(DirectMessage, PriorityOfTypes) {
  struct Case {
    std::string type, want;
  };
  for (const auto& c : std::vector<Case>{{"dispute_filed", "urgent"},
                                         {"slashing_notice", "urgent"},
                                         {"arbitration_started", "urgent"},
                                         {"Dispute_Filed", "normal"},
                                         {"task_invite", "high"},
                                         {"reclaim_signal", "high"},
                                         {"blackboard_invite", "high"},
                                         {"knowledge_share", "low"},
                                         {"rep_tick", "low"},
                                         {"ans_announce", "low"},
                                         {"", "normal"},
                                         {"other", "normal"}}) {
    EXPECT_EQ(DefaultPriority(c.type), c.want) << c.type;
  }
  EXPECT_EQ(PriorityRank("urgent"), 0);
  EXPECT_EQ(PriorityRank("low"), 3);
  EXPECT_EQ(PriorityRank("whatever"), 4);
}

TEST(DMStore, StoresOnceAndOrders) {
  TempDB db;
  DMStore dms(*db.st);
  const std::string a = "did:key:zA", b = "did:key:zB";
  DirectMessage bad{.FromDID = a, .Ciphertext = "x"};
  try {
    dms.SendDM(bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "from and to are required");
  }
  DirectMessage empty{.FromDID = a, .ToDID = b};
  EXPECT_THROW(dms.SendDM(empty), Error);

  DirectMessage m{.FromDID = a,
                  .ToDID = b,
                  .Ciphertext = "one",
                  .Read = true,
                  .Timestamp = "2026-01-01T00:00:01Z",
                  .AckReceivedAt = 9};
  dms.SendDM(m);
  EXPECT_EQ(m.ID.size(), 36u);
  EXPECT_EQ(m.Algo, "nacl");
  EXPECT_EQ(m.Priority, "normal");
  DirectMessage copy = m;
  copy.Ciphertext = "changed";
  dms.SendDM(copy);
  auto inbox = dms.GetInbox(b, 0);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].Ciphertext, "one") << "the first stored copy wins";
  EXPECT_FALSE(inbox[0].Read);

  DirectMessage keep{.FromDID = a,
                     .ToDID = b,
                     .Ciphertext = "k",
                     .Timestamp = "2026-01-01T00:00:02Z",
                     .Priority = "low",
                     .MsgType = "dispute_filed"};
  dms.SendDM(keep);
  EXPECT_EQ(keep.Priority, "low");
  DirectMessage urgent{.FromDID = a,
                       .ToDID = b,
                       .Ciphertext = "u",
                       .Timestamp = "2026-01-01T00:00:03Z",
                       .MsgType = "dispute_filed"};
  dms.SendDM(urgent);
  DirectMessage odd{.FromDID = a,
                    .ToDID = b,
                    .Ciphertext = "o",
                    .Timestamp = "2026-01-01T00:00:00Z",
                    .Priority = "weird"};
  dms.SendDM(odd);
  auto prio = dms.GetInboxByPriority(b, 0);
  ASSERT_EQ(prio.size(), 4u);
  EXPECT_EQ(prio[0].Ciphertext, "u");
  EXPECT_EQ(prio[1].Ciphertext, "one");
  EXPECT_EQ(prio[2].Ciphertext, "k");
  EXPECT_EQ(prio[3].Ciphertext, "o");
  EXPECT_EQ(dms.GetInbox(b, 0).front().Ciphertext, "u") << "newest first";

  dms.AckDM("nothing");
  dms.MarkRead(m.ID);
  EXPECT_TRUE(dms.GetInbox(b, 0).back().Read || dms.GetInbox(b, 0)[2].Read);
  EXPECT_EQ(dms.CountFrom(a, b), 4);
}

TEST(DMStore, ThreadShowsTheNewestInOrder) {
  TempDB db;
  DMStore dms(*db.st);
  const std::string a = "did:key:zA", b = "did:key:zB";
  for (int i = 0; i < 120; i++) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    DirectMessage m{.FromDID = i % 2 ? a : b,
                    .ToDID = i % 2 ? b : a,
                    .Ciphertext = std::to_string(i),
                    .Timestamp = ts};
    dms.SendDM(m);
  }
  DirectMessage other{.FromDID = "did:key:zC", .ToDID = a, .Ciphertext = "x"};
  dms.SendDM(other);
  auto t = dms.GetThread(a, b, 0);
  ASSERT_EQ(t.size(), 100u);
  EXPECT_EQ(t.front().Ciphertext, "20");
  EXPECT_EQ(t.back().Ciphertext, "119");
  EXPECT_EQ(dms.GetInbox(a, 0).size(), 50u);
}

daemon::Response call(void (*h)(const identity::Identity&, const daemon::Request&,
                                daemon::Response&),
                      const identity::Identity& id, const json& body) {
  daemon::Request q;
  q.Body = body.is_string() ? body.get<std::string>() : body.dump();
  daemon::Response a;
  h(id, q, a);
  return a;
}

std::string message(const daemon::Response& a) { return json::parse(a.Body).value("message", ""); }

TEST(CryptoAPI, EncryptAndDecryptCases) {
  const identity::Identity me = identity::Generate(), peer = identity::Generate();
  struct Case {
    std::string name;
    json body;
    int status;
    std::string msg;
  };
  const std::vector<Case> enc = {
      {"not json", "{", 400, "invalid request"},
      {"no plaintext", {{"recipient_did", peer.DID}}, 400, "recipient_did and plaintext required"},
      {"bad did and mode",
       {{"recipient_did", "did:x"}, {"plaintext", "hi"}, {"mode", "NaCl"}},
       400,
       ""},
      {"mode case",
       {{"recipient_did", peer.DID}, {"plaintext", "hi"}, {"mode", "NaCl"}},
       400,
       "mode must be 'hpke' or 'nacl'"},
  };
  for (const auto& c : enc) {
    auto a = call(handleEncrypt, me, c.body);
    EXPECT_EQ(a.Status, c.status) << c.name << a.Body;
    if (!c.msg.empty()) EXPECT_EQ(message(a), c.msg) << c.name;
  }
  EXPECT_EQ(message(call(handleEncrypt, me,
                         {{"recipient_did", "did:x"}, {"plaintext", "hi"}, {"mode", "x"}}))
                .rfind("invalid recipient DID: ", 0),
            0u);

  auto h1 =
      json::parse(call(handleEncrypt, me, {{"recipient_did", peer.DID}, {"plaintext", "hi"}}).Body);
  auto h2 =
      json::parse(call(handleEncrypt, me, {{"recipient_did", peer.DID}, {"plaintext", "hi"}}).Body);
  EXPECT_EQ(h1["mode"], "hpke");
  EXPECT_NE(h1["ciphertext"], h2["ciphertext"]);
  auto opened = call(handleDecrypt, peer, {{"enc", h1["enc"]}, {"ciphertext", h1["ciphertext"]}});
  EXPECT_EQ(opened.Status, 200) << opened.Body;
  EXPECT_EQ(json::parse(opened.Body)["plaintext"], "hi");
  auto wrong = call(handleDecrypt, me, {{"enc", h1["enc"]}, {"ciphertext", h1["ciphertext"]}});
  EXPECT_EQ(wrong.Status, 500);
  EXPECT_EQ(message(wrong), "decrypt failed: ERR_DECRYPTION_FAILED");

  auto n = json::parse(
      call(handleEncrypt, me, {{"recipient_did", peer.DID}, {"plaintext", "box"}, {"mode", "nacl"}})
          .Body);
  EXPECT_FALSE(n.contains("enc"));
  auto nb = call(handleDecrypt, peer,
                 {{"ciphertext", n["ciphertext"]}, {"mode", "nacl"}, {"sender_did", me.DID}});
  EXPECT_EQ(json::parse(nb.Body)["plaintext"], "box") << nb.Body;

  const std::vector<Case> dec = {
      {"not json", "[", 400, "invalid request"},
      {"no ciphertext", json::object(), 400, "ciphertext required"},
      {"not base64", {{"ciphertext", "!!"}, {"mode", "zzz"}}, 400, "invalid base64 ciphertext"},
      {"bad mode", {{"ciphertext", "AAAA"}, {"mode", "zzz"}}, 400, "mode must be 'hpke' or 'nacl'"},
      {"no enc", {{"ciphertext", "AAAA"}}, 400, "enc required for hpke mode"},
      {"enc not base64", {{"ciphertext", "AAAA"}, {"enc", "!"}}, 400, "invalid base64 enc"},
      {"no sender",
       {{"ciphertext", "AAAA"}, {"mode", "nacl"}},
       400,
       "sender_did required for nacl mode"},
      {"bad sender",
       {{"ciphertext", "AAAA"}, {"mode", "nacl"}, {"sender_did", "x"}},
       400,
       "invalid sender DID"},
      {"short box",
       {{"ciphertext", "AAAA"}, {"mode", "nacl"}, {"sender_did", me.DID}},
       500,
       "decrypt failed: ciphertext too short: 3 bytes"},
  };
  for (const auto& c : dec) {
    auto a = call(handleDecrypt, peer, c.body);
    EXPECT_EQ(a.Status, c.status) << c.name << a.Body;
    EXPECT_EQ(message(a), c.msg) << c.name;
  }
}

TEST(CryptoAPI, InboxOpensWhatThisNodeCan) {
  const identity::Identity me = identity::Generate(), peer = identity::Generate();
  DirectMessage mine = SealPlaintext(me, peer.DID, "to peer");
  DirectMessage theirs = SealPlaintext(peer, me.DID, "to me");
  DirectMessage damaged = theirs;
  damaged.Enc = "%%";
  DirectMessage other = SealPlaintext(peer, identity::Generate().DID, "not mine");
  DirectMessage plain{.FromDID = peer.DID, .ToDID = me.DID, .Ciphertext = "hello", .Algo = "plain"};
  auto out = decryptMessages(me, {mine, theirs, damaged, other, plain});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]["plaintext"], "to peer");
  EXPECT_EQ(out[1]["plaintext"], "to me");
  EXPECT_EQ(out[2]["decrypt_error"], "invalid enc encoding");
  EXPECT_FALSE(out[3].contains("plaintext") || out[3].contains("decrypt_error"));
  EXPECT_FALSE(out[4].contains("plaintext"));
  EXPECT_EQ(mine.Algo, "hpke");
  try {
    SealPlaintext(me, "did:key:nope", "x");
    ADD_FAILURE();
  } catch (const daemon::HTTPError& e) {
    EXPECT_EQ(e.Status(), 400);
    EXPECT_EQ(std::string(e.what()).rfind("invalid recipient DID: ", 0), 0u);
  }
}

TEST(TopicRooms, BoundsAndDecoder) {
  struct Case {
    std::string in;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"m","from":"d","body":"b","timestamp":"t"})", true},
           {R"({"id":"","body":"b"})", false},
           {R"({"body":"b"})", false},
           {R"({"id":1})", false},
           {R"({"id":"m","reply_to":["x"]})", false},
           {"nope", false},
           {json{{"id", "m"}, {"body", std::string(kMaxBody + 1, 'x')}}.dump(), false}}) {
    EXPECT_EQ(DecodeTopicMessage(c.in).has_value(), c.ok) << c.in.substr(0, 60);
  }
  topicManager t;
  auto r = t.join("room", "first", "", "did:key:zMe");
  EXPECT_EQ(r->Access, "open");
  EXPECT_EQ(t.join("room", "second", "private", "x")->Description, "first");
  for (int i = 1; i <= 501; i++) {
    t.addMessage("room", TopicMessage{.ID = std::to_string(i), .Body = "b"});
  }
  auto msgs = t.messages(*r);
  ASSERT_EQ(msgs.size(), 500u);
  EXPECT_EQ(msgs.front().ID, "2");
  EXPECT_EQ(msgs.back().ID, "501");
  for (size_t i = 0; i < kMaxMembers + 10; i++)
    t.addMember("room", "did:key:z" + std::to_string(i));
  t.addMember("room", "did:key:zMe");
  EXPECT_EQ(r->Members.size(), kMaxMembers);
  EXPECT_FALSE(t.addMessage("none", TopicMessage{.ID = "x"}));
  EXPECT_TRUE(t.leave("room"));
  EXPECT_FALSE(t.leave("room"));
  EXPECT_TRUE(t.list().empty());
}

TEST(TopicRooms, GroupKeyLivesFromJoinToLeave) {
  topicMLSManager mls;
  const identity::Identity me = identity::Generate();
  initTopicMLS(mls, identity::Identity{}, "anon");
  EXPECT_EQ(mls.get("anon"), nullptr) << "a node without identity has no group";

  initTopicMLS(mls, me, "room");
  auto g = mls.get("room");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->AdminDID(), me.DID);
  EXPECT_EQ(g->Members(), std::vector<std::string>{me.DID});
  EXPECT_EQ(g->Epoch(), 0u);
  initTopicMLS(mls, me, "room");
  EXPECT_EQ(mls.get("room"), g) << "a second join keeps the room's group";
  const auto sealed = g->Encrypt(me.DID, "hello");
  EXPECT_EQ(g->Decrypt(sealed), "hello");

  // Leaving drops the group and wipes its keys; a new join draws a new group.
  mls.remove("room");
  EXPECT_EQ(mls.get("room"), nullptr);
  EXPECT_THROW(g->Decrypt(sealed), Error);
  mls.remove("room");
  initTopicMLS(mls, me, "room");
  ASSERT_NE(mls.get("room"), nullptr);
  EXPECT_NE(mls.get("room")->GroupID(), g->GroupID());
}

TEST(RateLimiter, EachKeyHasItsOwnBucketThatRefillsOverAMinute) {
  // Three sends a minute per token, as the local API sets it.
  RateLimiter rate(3, 3 / 60.0);
  const auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 3; i++) EXPECT_TRUE(rate.Allow("Bearer a", t0)) << i;
  EXPECT_FALSE(rate.Allow("Bearer a", t0));
  EXPECT_TRUE(rate.Allow("Bearer b", t0));
  EXPECT_FALSE(rate.Allow("Bearer a", t0 + std::chrono::seconds(19)));
  EXPECT_TRUE(rate.Allow("Bearer a", t0 + std::chrono::seconds(21)));
  EXPECT_FALSE(rate.Allow("Bearer a", t0 + std::chrono::seconds(21)));
}

TEST(PeerDMLimits, RatePerSenderAndBoundedKeys) {
  using C = RateLimiter::Clock;
  const C::time_point t0{};
  RateLimiter r(3, 1, 2);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(r.Allow("a", t0)) << i;
  EXPECT_FALSE(r.Allow("a", t0));
  EXPECT_TRUE(r.Allow("b", t0)) << "another sender has its own bucket";
  EXPECT_TRUE(r.Allow("a", t0 + std::chrono::seconds(1))) << "one a second comes back";
  EXPECT_FALSE(r.Allow("a", t0 + std::chrono::seconds(1)));
  // Fresh keys push out the longest unseen one; the count never passes the cap.
  for (int i = 0; i < 100; i++) r.Allow("fresh-" + std::to_string(i), t0 + std::chrono::seconds(2));
  EXPECT_EQ(r.Keys(), 2u);
  // A clock that steps back refills nothing.
  RateLimiter once(1, 1);
  EXPECT_TRUE(once.Allow("k", t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(once.Allow("k", t0));
  EXPECT_FALSE(once.Allow("k", t0 + std::chrono::seconds(5)));
}

TEST(PeerDMLimits, DropOldestReceivedKeepsOwnMessages) {
  TempDB db;
  DMStore dms(*db.st);
  const std::string me = "did:key:zMe", x = "did:key:zX";
  for (const auto& [id, from, to] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"mine", me, me}, {"first", x, me}, {"second", x, me}, {"sent", me, x}}) {
    DirectMessage m{.ID = id, .FromDID = from, .ToDID = to, .Ciphertext = "c"};
    ASSERT_TRUE(dms.SendDM(m));
  }
  EXPECT_EQ(dms.CountReceived(me), 2);
  auto gone = dms.DropOldestReceived(me);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->first, "first");
  EXPECT_EQ(gone->second, x);
  EXPECT_EQ(dms.CountReceived(me), 1);
  ASSERT_TRUE(dms.DropOldestReceived(me));
  EXPECT_FALSE(dms.DropOldestReceived(me));
  EXPECT_EQ(dms.CountFrom(me, me), 1) << "a note to self is not a received message";
}

}  // namespace
}  // namespace velk::messages
