// Direct messages across processes: real daemons on loopback with their own data folders, the
// message routes and the command line over real HTTP, the outbox holding a message for a node
// that is away, topic rooms across three nodes, and a raw libp2p host that forges senders.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <thread>

#include "internal/identity/identity.h"
#include "internal/messages/dm.h"
#include "internal/outbox/frame.h"
#include "internal/outbox/outbox.h"
#include "jws/jws.h"
#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/stream.h"
#include "lib/libp2p/host/host.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }

template <class F>
bool waitFor(F f, std::chrono::seconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + Scaled(timeout);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    if (f()) return true;
  }
  return f();
}

json inbox(const DaemonProc& d) { return d.GetJSON("/api/dm/inbox"); }

// Rows of the node's outbox, read beside the running daemon.
json outboxRows(const DaemonProc& d) {
  sqlite3* db = nullptr;
  json rows = json::array();
  if (sqlite3_open_v2((d.data() + "/velk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT msg_type, target_did, created_at, expires_at, acked, attempts "
                     "FROM outbox",
                     -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back({{"msg_type", (const char*)sqlite3_column_text(st, 0)},
                    {"target_did", (const char*)sqlite3_column_text(st, 1)},
                    {"life", sqlite3_column_int64(st, 3) - sqlite3_column_int64(st, 2)},
                    {"acked", sqlite3_column_int64(st, 4)},
                    {"attempts", sqlite3_column_int64(st, 5)}});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

ProcResult cli(const DaemonProc& d, std::vector<std::string> args) {
  args.insert(args.begin(), VELK_BIN);
  return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "VELK_NO_TRUNCATE=1"}, 60);
}

bool connected(const DaemonProc& a, const DaemonProc& b) {
  const std::string id = b.GetJSON("/api/status")["peer_id"];
  HTTPReply r = a.Get("/api/peers", a.Root());
  return r.status == 200 && r.body.find(id) != std::string::npos;
}

TEST(MessagesProcess, DirectMessageAndOutbox) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  // C runs once to have its identity, then stays away while A writes to it.
  DaemonProc c(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  const std::string da = didOf(a), db = didOf(b), dc = didOf(c);
  c.Kill();
  ASSERT_TRUE(waitFor([&] { return connected(a, b); }, 30s)) << a.Log();

  // The command line seals the text with HPKE; the receiver opens it.
  ProcResult sent = cli(a, {"chat", db, "hello", "there"});
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_NE(sent.out.find("Message sent."), std::string::npos) << sent.out;
  EXPECT_TRUE(a.WaitLog("[dm] direct delivery to", 20s)) << a.Log();
  json in = inbox(b);
  ASSERT_EQ(in.size(), 1u) << in.dump();
  EXPECT_EQ(in[0]["from"], da);
  EXPECT_EQ(in[0]["algo"], "hpke");
  EXPECT_NE(in[0]["ciphertext"], "hello there") << "the text travelled in the clear";
  EXPECT_EQ(in[0]["plaintext"], "hello there");
  EXPECT_TRUE(outboxRows(a).empty()) << outboxRows(a).dump();
  json thread = a.GetJSON("/api/dm/thread/" + db);
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0]["plaintext"], "hello there") << "the sender reads its own copy";
  ProcResult listed = cli(b, {"inbox"});
  EXPECT_NE(listed.out.find("hello there"), std::string::npos) << listed.out << listed.err;
  ProcResult raw = cli(b, {"--json", "messages"});
  EXPECT_EQ(json::parse(raw.out, nullptr, false), in) << raw.out;
  EXPECT_EQ(b.Get("/api/dm/inbox?did=" + da, b.Root()).status, 403);

  // The priority inbox lists the same message with its stored priority; an ack stamps it.
  json prio = b.GetJSON("/api/dm/inbox/priority?limit=x");
  ASSERT_EQ(prio["count"], 1) << prio.dump();
  EXPECT_EQ(prio["messages"][0]["id"], in[0]["id"]);
  EXPECT_EQ(prio["messages"][0]["priority"], "normal");
  EXPECT_FALSE(prio["messages"][0].contains("ack_received_at"));
  const std::string mid = in[0]["id"];
  HTTPReply acked = b.Post("/api/dm/" + mid + "/ack", "");
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(json::parse(acked.body), (json{{"acked", mid}}));
  EXPECT_GT(b.GetJSON("/api/dm/inbox/priority")["messages"][0].value("ack_received_at", 0), 0);
  EXPECT_EQ(json::parse(b.Post("/api/dm/no-such-id/ack", "").body)["acked"], "no-such-id");
  json none = a.GetJSON("/api/dm/inbox/priority");
  EXPECT_EQ(none, (json{{"count", 0}, {"messages", nullptr}})) << none.dump();

  // To C, which is away: the message waits in A's outbox, then arrives once, acknowledged.
  HTTPReply r = a.Post("/api/dm/send-plaintext", json{{"to", dc}, {"message", "later"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json rows = outboxRows(a);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["msg_type"], "dm");
  EXPECT_EQ(rows[0]["target_did"], dc);
  EXPECT_EQ(rows[0]["life"], 604800);
  EXPECT_EQ(rows[0]["acked"], 0);
  ASSERT_TRUE(waitFor([&] { return outboxRows(a).at(0)["attempts"] >= 1; }, 30s));
  c.Spawn(true);
  EXPECT_TRUE(a.WaitLog("[outbox] direct delivery + ACK for", 90s)) << a.Log();
  json cin = inbox(c);
  ASSERT_EQ(cin.size(), 1u) << cin.dump();
  EXPECT_EQ(cin[0]["plaintext"], "later");
  EXPECT_EQ(outboxRows(a).at(0)["acked"], 1);
}

// A raw libp2p host with its own key that speaks the message streams.
struct RawPeer {
  asio::io_context ioc;
  std::thread runner;
  identity::Identity id = identity::Generate();
  std::shared_ptr<libp2p::Host> host;
  RawPeer() {
    libp2p::HostOptions o;
    o.Identity = libp2p::PrivateKey::FromEd25519(id.PrivateKey);
    o.ListenAddrs = {mf::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.EnableWebSocket = false;
    host = libp2p::Host::New(ioc, o);
    runner = std::thread([this] {
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  ~RawPeer() {
    asio::co_spawn(
        ioc,
        [h = host]() -> asio::awaitable<void> {
          h->Close();
          co_return;
        },
        asio::use_future)
        .wait_for(Scaled(5s));
    ioc.stop();
    runner.join();
  }
  void Connect(const std::string& addr) {
    auto info = libp2p::AddrInfo::FromP2pAddr(mf::Multiaddr::Parse(addr));
    asio::co_spawn(ioc, host->Connect(info), asio::use_future).get();
  }
  // The answer to one frame body sent on protocol (empty when none came).
  std::string Exchange(const std::string& addr, const std::string& proto, std::string framed) {
    auto info = libp2p::AddrInfo::FromP2pAddr(mf::Multiaddr::Parse(addr));
    auto f = asio::co_spawn(
        ioc,
        [this, info, proto, framed]() -> asio::awaitable<std::string> {
          co_await host->Connect(info);
          std::vector<std::string> protos(1, proto);
          auto s = co_await host->NewStream(info.ID, protos);
          s->SetDeadline(libp2p::Clock::now() + 10s);
          std::string answer;
          try {
            co_await s->Write(framed);
            co_await s->CloseWrite();
            answer = co_await s->ReadAll(1 << 20);
          } catch (const std::exception&) {
          }
          co_return answer;
        },
        asio::use_future);
    return f.get();
  }
};

std::string dmFrame(const std::string& from, const std::string& to, const std::string& text) {
  messages::DirectMessage m{
      .ID = outbox::NewUUID(), .FromDID = from, .ToDID = to, .Ciphertext = text, .Algo = "plain"};
  return outbox::Frame(messages::EncodeDMGossip(m));
}

std::string envelopeFrame(const identity::Identity& signer, const std::string& from,
                          const std::string& to, const std::string& type, const json& payload,
                          bool sign) {
  outbox::MsgEnvelope e{.ID = outbox::NewUUID(),
                        .Type = type,
                        .From = from,
                        .To = to,
                        .Payload = payload,
                        .TS = 1,
                        .Ack = true};
  if (sign) e.Signature = jws::Sign(signer.PrivateKey, signer.DID, outbox::SignedContent(e));
  return outbox::Frame(outbox::Encode(e));
}

TEST(MessagesProcess, HostilePeerCannotForgeASender) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json::object(), "b");
  const std::string da = didOf(a), db = didOf(b), addr = b.P2PAddr();
  RawPeer m;
  const json forged_dm = json::parse(messages::EncodeDMGossip(
      {.ID = "forged-1", .FromDID = da, .ToDID = db, .Ciphertext = "from A?", .Algo = "plain"}));
  const json credit = {{"action", "transfer"}, {"from", da}, {"to", db}, {"amount", 700}};

  struct Case {
    std::string name, proto, frame;
  };
  const std::vector<Case> refused = {
      {"dm stream, from another DID", "/velk/dm/1.0.0", dmFrame(da, db, "forged direct")},
      {"outbox, unsigned dm", "/velk/outbox/1.0.0",
       envelopeFrame(m.id, da, db, "dm", forged_dm, false)},
      {"outbox, dm signed by the wrong key", "/velk/outbox/1.0.0",
       envelopeFrame(m.id, da, db, "dm", forged_dm, true)},
      {"outbox, own envelope carrying another's dm", "/velk/outbox/1.0.0",
       envelopeFrame(m.id, m.id.DID, db, "dm", forged_dm, true)},
      {"outbox, unsigned credit", "/velk/outbox/1.0.0",
       envelopeFrame(m.id, da, db, "credit", credit, false)},
      {"outbox, bare dm from another DID", "/velk/outbox/1.0.0", dmFrame(da, db, "bare")},
      {"dm stream, oversized", "/velk/dm/1.0.0",
       std::string("\x00\x10\x00\x01", 4) + std::string(1048577, ' ')},
      {"org stream, no shared organisation", "/velk/org-im/1.0.0",
       outbox::Frame(json{{"org_did", "did:key:zOrg"},
                          {"msg", json::parse(messages::EncodeDMGossip({.ID = "o1",
                                                                        .FromDID = m.id.DID,
                                                                        .ToDID = db,
                                                                        .Ciphertext = "x",
                                                                        .Algo = "plain"}))["msg"]}}
                         .dump())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.Exchange(addr, c.proto, c.frame), "") << "refused input was acknowledged";
  }
  EXPECT_TRUE(b.WaitLog("[org-im] drop: receiver not an active member of did:key:zOrg", 5s));
  EXPECT_TRUE(inbox(b).empty()) << inbox(b).dump();

  // The same peer under its own name is heard, and acknowledged on both streams; a frame of
  // exactly the largest size is read whole.
  std::string ack = m.Exchange(addr, "/velk/dm/1.0.0", dmFrame(m.id.DID, db, "own direct"));
  ASSERT_GT(ack.size(), 4u);
  auto decoded = outbox::DecodeACK(ack.substr(4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->From, db);
  messages::DirectMessage big{
      .ID = "largest", .FromDID = m.id.DID, .ToDID = db, .Ciphertext = "", .Algo = "plain"};
  big.Ciphertext.assign(1048576 - messages::EncodeDMGossip(big).size(), 'c');
  ASSERT_EQ(messages::EncodeDMGossip(big).size(), 1048576u);
  std::string big_ack =
      m.Exchange(addr, "/velk/dm/1.0.0", outbox::Frame(messages::EncodeDMGossip(big)));
  ASSERT_GT(big_ack.size(), 4u) << "a frame of exactly 1 MiB was refused";
  EXPECT_EQ(outbox::DecodeACK(big_ack.substr(4))->AckIDs, std::vector<std::string>{"largest"});
  const json own = json::parse(messages::EncodeDMGossip({.ID = "own-2",
                                                         .FromDID = m.id.DID,
                                                         .ToDID = db,
                                                         .Ciphertext = "own outbox",
                                                         .Algo = "plain"}));
  EXPECT_NE(
      m.Exchange(addr, "/velk/outbox/1.0.0", envelopeFrame(m.id, m.id.DID, db, "dm", own, true)),
      "");
  json in = inbox(b);
  ASSERT_EQ(in.size(), 3u) << in.dump().substr(0, 2000);
  for (const auto& row : in) EXPECT_EQ(row["from"], m.id.DID);

  // On the topic the author's signature names the sender: a js-libp2p peer may publish its own
  // messages, not another's.
  if (!HaveNode()) return;
  velktest::JsPeer js("gossip_peer.mjs", {"/velk/dm"});
  auto jaddr = js.Wait([](const std::string& l) { return l.rfind("ADDR ", 0) == 0; }, 30s);
  ASSERT_TRUE(jaddr);
  const std::string jpeer = jaddr->substr(jaddr->rfind("/p2p/") + 5);
  const std::string jdid =
      identity::PublicKeyToDID(mf::PeerId::Parse(jpeer).ExtractPublicKey()->data);
  ASSERT_EQ(js.Ask("connect " + addr, {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  ASSERT_TRUE(waitFor(
      [&] {
        auto l = js.Ask("peers", {"PEERS"}, 5s);
        return l && std::stoi(l->substr(6)) > 0;
      },
      20s));
  Settle(2s);  // a first publish is forwarded once the mesh has formed
  auto publish = [&](const std::string& from, const std::string& id) {
    return js
        .Ask("publish " + messages::EncodeDMGossip({.ID = id,
                                                    .FromDID = from,
                                                    .ToDID = db,
                                                    .Ciphertext = "by gossip",
                                                    .Algo = "plain"}),
             {"PUBLISHED", "ERR"})
        .value_or("");
  };
  ASSERT_EQ(publish(da, "gossip-forged"), "PUBLISHED");
  EXPECT_TRUE(b.WaitLog("[dm] drop gossip: sender", 20s)) << b.Log();
  ASSERT_EQ(publish(jdid, "gossip-own"), "PUBLISHED");
  ASSERT_TRUE(waitFor([&] { return inbox(b).size() == 4; }, 20s))
      << inbox(b).dump().substr(0, 2000);
  for (const auto& row : inbox(b)) {
    EXPECT_NE(row["id"], "gossip-forged");
    EXPECT_NE(row["from"], da);
  }
}

TEST(MessagesProcess, TopicRoomAcrossThreeNodes) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  DaemonProc c(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  const std::string db = didOf(b);
  // The node's own gossip topics of the default settings are not rooms.
  EXPECT_EQ(a.GetJSON("/api/topics"), (json{{"count", 0}, {"topics", json::array()}}));
  for (const DaemonProc* d : {&a, &b, &c}) {
    HTTPReply r = d->Post("/api/topics", json{{"name", " lobby "}, {"description", "d"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["name"], "lobby");
  }
  ASSERT_TRUE(waitFor([&] { return connected(a, b) && connected(a, c); }, 30s));
  Settle(3s);  // let the room's mesh form over a few heartbeats
  ProcResult posted = cli(b, {"topic", "post", "lobby", "hi room"});
  ASSERT_EQ(posted.exit_code, 0) << posted.out << posted.err;
  for (const DaemonProc* d : {&a, &c}) {
    ASSERT_TRUE(
        waitFor([&] { return d->GetJSON("/api/topics/lobby/messages")["count"] == 1; }, 30s));
    json msgs = d->GetJSON("/api/topics/lobby/messages");
    EXPECT_EQ(msgs["messages"][0]["body"], "hi room");
    EXPECT_EQ(msgs["messages"][0]["from"], db);
  }
  json list = a.GetJSON("/api/topics");
  bool seen = false;
  for (const auto& t : list["topics"]) {
    if (t["name"] == "lobby") {
      seen = true;
      EXPECT_EQ(t["members"], 2) << t.dump();
    }
  }
  EXPECT_TRUE(seen) << list.dump();
  ProcResult read = cli(a, {"topic", "read", "lobby"});
  EXPECT_NE(read.out.find("hi room"), std::string::npos) << read.out << read.err;

  HTTPReply left = a.Post("/api/topics/lobby/leave", "{}");
  EXPECT_EQ(left.status, 200) << left.body;
  HTTPReply gone = a.Get("/api/topics/lobby/messages", a.Root());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body)["message"], "not in topic lobby");
  EXPECT_EQ(
      json::parse(a.Post("/api/topics/lobby/send", json{{"body", "x"}}.dump()).body)["message"],
      "not in topic lobby");
  EXPECT_EQ(
      json::parse(b.Post("/api/topics/lobby/send", json{{"body", ""}}.dump()).body)["message"],
      "body is required");
}

// One node floods a room past its window. The sender keeps exactly its newest 500 messages;
// the receivers take at most 100 a minute from each forwarding peer, keep each message once,
// and count the sender once.
TEST(MessagesProcess, RoomBoundsHoldUnderAFloodAcrossThreeNodes) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  DaemonProc c(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  for (const DaemonProc* d : {&a, &b, &c}) {
    ASSERT_EQ(d->Post("/api/topics", json{{"name", "flood"}}.dump()).status, 200);
  }
  ASSERT_TRUE(waitFor([&] { return connected(a, b) && connected(a, c); }, 30s));
  Settle(3s);  // let the room's mesh form over a few heartbeats
  const std::string db = didOf(b);
  constexpr int kSent = 650;
  for (int i = 0; i < kSent; i++) {
    HTTPReply r =
        b.Post("/api/topics/flood/send", json{{"body", "flood " + std::to_string(i)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json own = b.GetJSON("/api/topics/flood/messages");
  EXPECT_EQ(own["count"], 500);
  EXPECT_EQ(own["messages"].front()["body"], "flood " + std::to_string(kSent - 500));
  EXPECT_EQ(own["messages"].back()["body"], "flood " + std::to_string(kSent - 1));

  for (const DaemonProc* d : {&a, &c}) {
    SCOPED_TRACE(d->data());
    ASSERT_TRUE(waitFor(
        [&] { return d->GetJSON("/api/topics/flood/messages")["count"].get<int>() >= 100; }, 60s))
        << d->GetJSON("/api/topics/flood/messages")["count"];
    Settle(2s);  // the rest of the flood arrives, or is dropped
    json msgs = d->GetJSON("/api/topics/flood/messages");
    EXPECT_LE(msgs["count"].get<int>(), 500);
    std::set<std::string> ids;
    for (const auto& m : msgs["messages"]) {
      EXPECT_EQ(m["from"], db);
      EXPECT_TRUE(ids.insert(m["id"].get<std::string>()).second) << "repeated " << m.dump();
    }
    json room, list = d->GetJSON("/api/topics");
    for (const auto& t : list["topics"]) {
      if (t["name"] == "flood") room = t;
    }
    EXPECT_EQ(room.value("members", 0), 2) << room.dump();
    EXPECT_EQ(room["messages"], msgs["count"]);
  }
}

// Answers one outbox envelope with an acknowledgement in the target's name, or in another's.
asio::awaitable<void> answerOutbox(libp2p::StreamPtr s, std::atomic<int>* tries,
                                   std::atomic<bool>* honest, std::string own, std::string other) {
  auto env = outbox::Decode(co_await outbox::ReadFrame(*s, 1 << 20));
  if (!env) co_return;
  outbox::MsgACK ack;
  ack.AckIDs.push_back(env->ID);
  ack.From = *honest ? own : other;
  (*tries)++;
  co_await s->Write(outbox::Frame(outbox::EncodeACK(ack)));
  co_await s->CloseWrite();
}

// A target that answers the outbox in another's name is not believed; its own answer is.
TEST(MessagesProcess, OutboxBelievesOnlyTheTargetsAcknowledgement) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  std::atomic<int> tries{0};
  std::atomic<bool> honest{false};
  RawPeer m;  // after what its handler points at, so that it goes first
  const std::string someone = identity::Generate().DID;
  std::atomic<int>* tries_p = &tries;
  std::atomic<bool>* honest_p = &honest;
  const std::string own = m.id.DID;
  m.host->SetStreamHandler("/velk/outbox/1.0.0", [=](libp2p::StreamPtr s) {
    return answerOutbox(std::move(s), tries_p, honest_p, own, someone);
  });
  m.Connect(a.P2PAddr());
  HTTPReply r = a.Post("/api/dm/send-plaintext", json{{"to", m.id.DID}, {"plaintext", "x"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(outboxRows(a).size(), 1u);
  ASSERT_TRUE(waitFor([&] { return tries > 0 && outboxRows(a).at(0)["attempts"] >= 1; }, 40s))
      << a.Log();
  EXPECT_EQ(outboxRows(a).at(0)["acked"], 0) << "an answer in another's name marked the row";
  honest = true;
  ASSERT_TRUE(waitFor([&] { return outboxRows(a).at(0)["acked"] == 1; }, 60s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("[outbox] direct delivery + ACK for", 1s));
}

}  // namespace
}  // namespace velk::testsupport
