// The name service across processes: records signed by an independent signer validate; daemons
// on loopback learn a name through gossip, the DHT and the name RPC stream, refuse the register
// route's faults, and forget an unregistered name everywhere, also after restarts. Run inside
// scripts/netns-run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/ans/ans.h"
#include "internal/ans/card.h"
#include "internal/ans/gossip.h"
#include "internal/ans/store.h"
#include "internal/ans/testutil.h"
#include "internal/base/fs.h"
#include "internal/base/timefmt.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/peerid.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

void waitPeer(const DaemonProc& d, const std::string& peer) {
  bool listed = WaitUntil(
      [&] {
        const json list = d.GetJSON("/api/peers");
        for (const auto& p : list["peers"]) {
          if (p["peer_id"] == peer) return true;
        }
        return false;
      },
      10s, 50ms);
  if (!listed) ADD_FAILURE() << "peer " << peer << " never listed";
}

HTTPReply resolve(const DaemonProc& d, const std::string& name) {
  return d.Get("/api/ans/resolve?name=" + name, d.Root());
}

// Polls resolve until it answers want; the last answer.
HTTPReply waitResolve(const DaemonProc& d, const std::string& name, int want,
                      std::chrono::seconds limit = 30s) {
  HTTPReply r;
  for (auto end = std::chrono::steady_clock::now() + Scaled(limit);
       std::chrono::steady_clock::now() < end;) {
    r = resolve(d, name);
    if (r.status == want) return r;
    std::this_thread::sleep_for(200ms);
  }
  return r;
}

HTTPReply post(const DaemonProc& d, const std::string& target, const json& body) {
  return d.Post(target, body.dump(), d.Root());
}

TEST(NameRecords, IndependentSignerValidatesAndTamperingIsRefused) {
  if (!HaveNode()) GTEST_SKIP() << "no Node binary in test/interop";
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  json req = {{"name", "agent://acme/translator"},
              {"peer_id", "12D3KooWPeer"},
              {"namespace", "acme"},
              {"skills", {"review", "writing/legal"}},
              {"description", "legal translations"},
              {"ttl", 3600},
              {"registered_at", FormatRFC3339(now)},
              {"expires_at", FormatRFC3339(now + 24h)},
              {"seq", 4}};
  const std::string file = dir.Join("req.json");
  fs::WriteFile(file, req.dump(), 0644);
  ProcResult signed_rec = RunNodeScript("ans_sign.mjs", {file});
  ASSERT_EQ(signed_rec.exit_code, 0) << signed_rec.err;
  ans::NameRecord r = ans::RecordFromJSON(json::parse(signed_rec.out));
  ans::NameRecord copy = r;
  EXPECT_FALSE(ans::Validate(copy, nullptr, ans::DIDKeyLookup()));
  for (auto edit : std::vector<std::function<void(ans::NameRecord&)>>{
           [](ans::NameRecord& x) { x.Seq = 5; },
           [](ans::NameRecord& x) { x.Description = "other"; },
           [](ans::NameRecord& x) { x.Skills.push_back("extra"); },
           [](ans::NameRecord& x) { x.Signature[3] = x.Signature[3] == 'A' ? 'B' : 'A'; }}) {
    ans::NameRecord t = r;
    edit(t);
    auto e = ans::Validate(t, nullptr, ans::DIDKeyLookup());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, "ANS-1002");
    EXPECT_EQ(e->Detail, "Ed25519 signature verification failed");
  }
}

TEST(NameService, GossipDHTPeerAndUnregisterAcrossRestarts) {
  TempDir dir;
  // Public reachability puts each node's DHT in server mode on loopback.
  const json pub = {{"force_public", true}};
  auto joining = [&](const DaemonProc& boot) {
    json s = pub;
    s["bootstrap_peers"] = {boot.P2PAddr()};
    return s;
  };
  DaemonProc a(dir, true, pub, "a");
  DaemonProc b(dir, true, joining(a), "b");
  waitPeer(a, peerOf(b));
  Settle(2s);  // gossip meshes form on the heartbeat

  const std::string name = "agent://alpha-bot";
  // B must learn the name from gossip alone: its record list never asks the DHT or peers. A
  // message published before the mesh formed is lost, so the owner renews until B has it.
  bool on_gossip = false;
  for (int round = 0; round < 4 && !on_gossip; round++) {
    HTTPReply reg =
        post(a, "/api/ans/register", {{"name", name}, {"skills", {"Writing", "review"}}});
    ASSERT_EQ(reg.status, 200) << reg.body;
    EXPECT_EQ(json::parse(reg.body), (json{{"registered", true}, {"name", name}}));
    on_gossip = WaitUntil([&] { return b.GetJSON("/api/ans/records")["count"] == 1; }, 10s, 200ms);
  }
  ASSERT_TRUE(on_gossip) << b.Log();
  HTTPReply on_b = waitResolve(b, "alpha-bot", 200);
  ASSERT_EQ(on_b.status, 200) << on_b.body << b.Log();
  json rb = json::parse(on_b.body);
  EXPECT_EQ(rb["source"], "local");
  EXPECT_EQ(rb["mode"], "anycast");
  EXPECT_EQ(rb["records"][0]["skills"], (json{"writing", "review"}));
  EXPECT_EQ(rb["records"][0]["owner_id"], a.GetJSON("/api/status")["did"]) << on_b.body;

  // C joins later and finds the name in the DHT. It joins past the topic's message history
  // (five one-second heartbeats), which would otherwise offer it the last registration by gossip;
  // no event marks the end of that window.
  Settle(6s);
  DaemonProc c(dir, true, joining(a), "c");
  waitPeer(c, peerOf(a));
  HTTPReply on_c = waitResolve(c, name, 200);
  ASSERT_EQ(on_c.status, 200) << on_c.body << c.Log();
  EXPECT_EQ(json::parse(on_c.body)["source"], "dht") << on_c.body << c.Log();

  // D does not ask the DHT and gets the record from a connected peer over the RPC stream.
  setenv("VELK_ANS_NO_DHT", "1", 1);
  DaemonProc d(dir, true, joining(a), "d");
  unsetenv("VELK_ANS_NO_DHT");
  waitPeer(d, peerOf(a));
  HTTPReply on_d = waitResolve(d, name, 200);
  ASSERT_EQ(on_d.status, 200) << on_d.body << d.Log();
  EXPECT_EQ(json::parse(on_d.body)["source"], "peer") << on_d.body;
  EXPECT_TRUE(d.WaitLog("[ans] L4 resolved agent://alpha-bot via peer", 5s)) << d.Log();
  d.Kill();

  HTTPReply un = post(a, "/api/ans/unregister", {{"name", "alpha-bot"}});
  ASSERT_EQ(un.status, 200) << un.body;
  EXPECT_EQ(json::parse(un.body), (json{{"unregistered", true}, {"name", name}}));
  for (const DaemonProc* p : {&a, &b, &c}) {
    EXPECT_EQ(waitResolve(*p, name, 404).status, 404) << p->Log();
  }
  // Restarted, no node brings the name back: rows are gone and the DHT holds a tombstone.
  a.Kill();
  c.Kill();
  a.Spawn(true);
  c.Spawn(true);
  waitPeer(c, peerOf(a));
  for (const DaemonProc* p : {&a, &b, &c}) {
    HTTPReply r = resolve(*p, name);
    EXPECT_EQ(r.status, 404) << r.body;
  }
}

// Sets an environment variable for the daemons a test starts, also when they restart.
struct ScopedEnv {
  ScopedEnv(const char* k, const char* v) : key(k) { setenv(k, v, 1); }
  ~ScopedEnv() { unsetenv(key); }
  const char* key;
};

// The owner unregisters while a node that holds the record is away: once that node is back and
// the owner has restarted, neither brings the name back, and the owner never announces it live.
TEST(NameService, UnregisteredNameStaysGoneAcrossAbsenceAndOwnerRestart) {
  TempDir dir;
  ScopedEnv tick("VELK_ANS_TICK", "1s");
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, {{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  DaemonProc c(dir, true, {{"bootstrap_peers", {a.P2PAddr(), b.P2PAddr()}}}, "c");
  waitPeer(a, peerOf(b));
  waitPeer(c, peerOf(a));
  waitPeer(c, peerOf(b));
  const std::string name = "agent://gamma-bot";
  HTTPReply reg = post(b, "/api/ans/register", {{"name", name}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The owner's re-broadcast ticker carries the record once the meshes have formed.
  for (const DaemonProc* p : {&a, &c}) {
    ASSERT_TRUE(WaitUntil([&] { return p->GetJSON("/api/ans/records")["count"] == 1; }, 30s, 200ms))
        << p->Log();
  }
  const json rec = b.GetJSON("/api/ans/records")["records"][0];

  // A goes away with the record in its table, as a node keeps a record it once learned.
  a.Kill();
  auto sql = [&](const DaemonProc& d, const std::string& q) {
    return RunProcess({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", d.data() + "/velk.db", q});
  };
  ProcResult ins = sql(
      a, fmt::format("INSERT INTO ans_records (name, peer_id, namespace, ttl, registered_at, "
                     "expires_at, owner_id, seq, signature) VALUES ('{}', '{}', '', {}, '{}', "
                     "'{}', '{}', {}, '{}')",
                     std::string(rec["name"]), std::string(rec["peer_id"]), int(rec["ttl"]),
                     std::string(rec["registered_at"]), std::string(rec["expires_at"]),
                     std::string(rec["owner_id"]), int(rec["seq"]), std::string(rec["signature"])));
  ASSERT_EQ(ins.exit_code, 0) << ins.err;
  HTTPReply un = post(b, "/api/ans/unregister", {{"name", name}});
  ASSERT_EQ(un.status, 200) << un.body;
  EXPECT_EQ(waitResolve(c, name, 404).status, 404) << c.Log();

  a.Spawn(true);
  EXPECT_TRUE(a.WaitLog("[ans] loaded 1 record(s) from db", 5s)) << a.Log();
  b.Kill();
  const size_t restarted = b.Log().size();
  b.Spawn(true);
  EXPECT_TRUE(b.WaitLog("[ans] loaded 1 unregistration(s) from db", 5s)) << b.Log();
  waitPeer(b, peerOf(a));
  // A drops its record when the re-announced unregistration reaches it.
  HTTPReply on_a = waitResolve(a, name, 404, 60s);
  EXPECT_EQ(on_a.status, 404) << on_a.body << a.Log();
  for (const DaemonProc* p : {&a, &b, &c}) {
    HTTPReply r = resolve(*p, name);
    ASSERT_EQ(r.status, 404) << r.body << p->Log();
    json body = json::parse(r.body);
    if (p != &c) {
      EXPECT_EQ(body["unregistered"], true) << r.body;
      EXPECT_EQ(body["tombstone"]["seq"], int(rec["seq"]) + 1) << r.body;
      EXPECT_EQ(body["tombstone"]["owner_id"], rec["owner_id"]) << r.body;
    }
    EXPECT_EQ(p->GetJSON("/api/ans/records")["count"], 0) << p->Log();
  }
  EXPECT_TRUE(b.WaitLog("[ans] re-announced 1 unregistration(s)", 5s)) << b.Log();
  const std::string since = b.Log().substr(restarted);
  EXPECT_EQ(since.find("[ans] re-broadcast"), std::string::npos) << since;
  EXPECT_EQ(since.find("broadcast register"), std::string::npos) << since;
}

// A datagram for an agent of another node travels over the ORP stream to that node and reaches
// its handler of the datagram's protocol: here a name message, which B applies to its name store
// (gossip never carries it). A destination no node answers for is an error status.
TEST(AgentDatagrams, SendReachesTheRemoteNodesHandler) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, {{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  const std::string peer_b = peerOf(b);
  waitPeer(a, peer_b);
  auto owner = identity::Generate();
  const std::string payload =
      ans::MarshalGossipRegister(ans::testing::Signed(owner, "agent://datagram-bot", 1));
  HTTPReply sent =
      post(a, "/api/aip/send", {{"dest", "agent://" + peer_b}, {"proto", 2}, {"payload", payload}});
  ASSERT_EQ(sent.status, 200) << sent.body << a.Log();
  EXPECT_EQ(json::parse(sent.body)["sent"], true) << sent.body;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json held = b.GetJSON("/api/ans/records");
        for (const auto& r : held["records"]) {
          if (r["name"] == "agent://datagram-bot") return true;
        }
        return false;
      },
      10s, 100ms))
      << b.Log();

  const std::string stranger =
      "agent://" + mf::PeerId::FromEd25519PublicKey(identity::Generate().PublicKey).ToString();
  struct Case {
    std::string dest;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"agent://nobody-known-here", 404}, {stranger, 502}}) {
    HTTPReply r = post(a, "/api/aip/send", {{"dest", c.dest}, {"proto", 2}, {"payload", "x"}});
    EXPECT_EQ(r.status, c.want) << c.dest << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["sent"], false) << r.body;
  }
}

// Resident memory of a process in KiB, 0 when unknown.
long rssKB(pid_t pid) {
  const std::string status = Slurp(fmt::format("/proc/{}/status", pid));
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// A hostile gossip peer floods the node with name records and cards from fresh keys and with
// direct messages: each store stays at the bound its setting gives, memory stays bounded, and
// the node's own name and card stay.
TEST(PeerBounds, FloodFromFreshKeysStaysBounded) {
  if (!HaveNode()) GTEST_SKIP() << "no Node binary in test/interop";
  TempDir dir;
  // Bounds well below what reaches the node before its gossip limits stop hearing the peer.
  constexpr int kNames = 10, kCards = 10, kDMs = 10;
  DaemonProc d(dir, true,
               json{{"limits",
                     {{"name_records_max", kNames},
                      {"cards_max", kCards},
                      {"dm_received_max", kDMs}}}});
  const json status = d.GetJSON("/api/status");
  ASSERT_EQ(post(d, "/api/ans/register", {{"name", "agent://own-node-bot"}}).status, 200);
  ASSERT_EQ(post(d, "/api/adp/publish", {{"name", "own card"}}).status, 200);
  const long before = rssKB(d.pid());
  constexpr int kFlood = 10000;
  ProcResult flood = RunNodeScript(
      "ans_flood.mjs", {d.P2PAddr(), status["did"].get<std::string>(), std::to_string(kFlood)}, {},
      600);
  ASSERT_EQ(flood.exit_code, 0) << flood.err;
  ASSERT_EQ(flood.out.rfind("SENT ", 0), 0u) << flood.out;
  // The node works through what arrived; then nothing more changes.
  json records, cards;
  int64_t last = -1;
  WaitUntil(
      [&] {
        records = d.GetJSON("/api/ans/records");
        cards = d.GetJSON("/api/adp/cards");
        int64_t now = records["count"].get<int64_t>() + cards["count"].get<int64_t>();
        bool still = now == last;
        last = now;
        return still;
      },
      120s, 2s);
  EXPECT_EQ(records["count"], kNames) << flood.out;
  EXPECT_EQ(cards["count"], kCards) << flood.out;
  EXPECT_EQ(resolve(d, "agent://own-node-bot").status, 200);
  bool own_card = false;
  for (const auto& c : cards["cards"]) own_card |= c["did"] == status["did"];
  EXPECT_TRUE(own_card);
  ProcResult dms = RunProcess({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", d.data() + "/velk.db",
                               "SELECT count(*) FROM direct_messages"});
  ASSERT_EQ(dms.exit_code, 0) << dms.err;
  EXPECT_EQ(std::stol(dms.out), kDMs) << dms.out;
  const long after = rssKB(d.pid());
  EXPECT_LT(after - before, 512L * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST(NameService, RegisterRouteRefusals) {
  TempDir dir;
  DaemonProc a(dir);
  struct Case {
    std::string target;
    json body;
    int status;
    json want;  // members the answer must hold
  };
  for (const auto& c : std::vector<Case>{
           {"/api/ans/register", "x", 400, {{"message", "invalid request body"}}},
           {"/api/ans/register", json::object(), 400, {{"message", "name is required"}}},
           {"/api/ans/register",
            {{"name", "agent://acme/chat/"}},
            400,
            {{"error", "unsupported-operation"}}},
           {"/api/ans/register",
            {{"name", "agent://Acme/translator"}},
            400,
            {{"error", "malformed-record"}}},
           {"/api/ans/register",
            {{"name", "abcd"}},
            403,
            {{"error", "name-too-short"}, {"code", "ANS-1010"}, {"name", "agent://abcd"}}},
           {"/api/ans/register", {{"name", "a.b"}}, 400, {{"error", "invalid-name"}}},
           {"/api/ans/register", {{"name", "ink"}}, 200, {{"registered", true}}},
           {"/api/ans/register", {{"name", "alpha"}}, 200, {{"registered", true}}},
           {"/api/ans/register",
            {{"name", "alpah"}},
            200,
            {{"registered", false},
             {"similar_names",
              {{{"name", "agent://alpha"},
                {"owner_id", a.GetJSON("/api/status")["did"]},
                {"distance", 2}}}}}},
           {"/api/ans/register?confirm=true", {{"name", "alpah"}}, 200, {{"registered", true}}},
           {"/api/ans/register?confirm=true", {{"name", "gamma-one"}}, 200, {{"registered", true}}},
           {"/api/ans/register?confirm=true", {{"name", "delta-two"}}, 200, {{"registered", true}}},
           {"/api/ans/register?confirm=true",
            {{"name", "omega-six"}},
            409,
            {{"error", "name-quota-exceeded"}, {"max", 5}, {"current", 5}}},
           {"/api/ans/register?confirm=true", {{"name", "alpha"}}, 200, {{"registered", true}}},
           {"/api/ans/unregister", {{"name", "nobody-here"}}, 404, {{"message", "name not found"}}},
           {"/api/ans/transfer",
            {{"name", "alpha"}},
            400,
            {{"message", "name and to_owner are required"}}},
           {"/api/ans/transfer",
            {{"name", "alpha"}, {"to_owner", "did:key:z6Mk"}},
            403,
            {{"error", "transfer-locked"}, {"name", "agent://alpha"}}},
       }) {
    HTTPReply r =
        a.Post(c.target, c.body.is_string() ? c.body.get<std::string>() : c.body.dump(), a.Root());
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    json got = json::parse(r.body, nullptr, false);
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << c.body << " " << r.body;
  }
  json rec = a.GetJSON("/api/ans/resolve?name=alpha")["records"][0];
  EXPECT_EQ(rec["seq"], 2);
  EXPECT_EQ(rec["ttl"], 3600);
  EXPECT_EQ(a.GetJSON("/api/ans/resolve?name=ink")["records"][0]["state"], "registered");
  EXPECT_EQ(a.GetJSON("/api/ans/records")["count"], 5);
  json look = a.GetJSON("/api/ans/search?q=alp&limit=abc");
  EXPECT_EQ(look["results"].size(), 2u) << look.dump();
  EXPECT_EQ(a.Get("/api/ans/lookup", a.Root()).status, 400);
  EXPECT_EQ(a.Get("/api/ans/resolve?name=agent://a.b", a.Root()).status, 400);
  json ch = a.GetJSON("/api/ans/resolve?name=agent://acme/chat/");
  EXPECT_EQ(ch["topic"], "/velk/channel/acme/chat");
  EXPECT_TRUE(ch["records"].is_null());
}

// A card published on one daemon reaches the other, signed by its DID.
TEST(AgentCards, PublishedCardReachesPeer) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  waitPeer(a, peerOf(b));
  Settle(2s);  // gossip meshes form on the heartbeat
  const std::string did = a.GetJSON("/api/status")["did"];
  HTTPReply pub = post(a, "/api/adp/publish", {{"skills", {"translate"}}, {"description", "hi"}});
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(json::parse(pub.body), (json{{"published", true}, {"id", "agent://" + did}}));
  EXPECT_EQ(post(a, "/api/adp/publish", {{"name", std::string(129, 'x')}}).status, 400);
  json cards;
  WaitUntil(
      [&] {
        cards = b.GetJSON("/api/adp/cards");
        return cards["count"] == 1;
      },
      10s, 100ms);
  ASSERT_EQ(cards["count"], 1) << cards.dump() << b.Log();
  const json& card = cards["cards"][0];
  EXPECT_EQ(card["id"], "agent://" + did);
  EXPECT_EQ(card["name"], "agent://" + did);
  EXPECT_EQ(card["did"], did);
  EXPECT_EQ(card["skills"], json{"translate"});
  EXPECT_EQ(card["signature"].get<std::string>().size(), 86u);
  // One card by its whole identifier, slashes encoded, as one path segment.
  std::string id = "agent:%2F%2F" + did;
  HTTPReply one = b.Get("/api/adp/cards/" + id, b.Root());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["id"], "agent://" + did);
  EXPECT_EQ(b.Get("/api/adp/cards/agent:%2F%2Fnobody", b.Root()).status, 404);

  // A hostile gossipsub peer tries to plant, hijack and take down cards on B.
  if (!HaveNode()) return;
  velktest::JsPeer js("gossip_peer.mjs", {"/velk/resumes"});
  ASSERT_TRUE(js.JoinGossip(b.P2PAddr()));
  Settle(2s);  // a first publish is forwarded once the mesh has formed
  const identity::Identity m = identity::Generate();
  ans::AgentCard unsigned_card;
  unsigned_card.ID = "agent://mallory";
  unsigned_card.Name = "mallory";
  unsigned_card.DID = m.DID;
  ans::AgentCard hijack = unsigned_card;  // A's identifier under the attacker's key
  hijack.ID = "agent://" + did;
  hijack.Seq = 99;
  ans::SignCard(hijack, m.PrivateKey);
  ans::AgentCard long_name = unsigned_card;
  long_name.Name = std::string(129, 'x');
  ans::SignCard(long_name, m.PrivateKey);
  const std::string forged_revoke =
      ans::SignText(ans::RevokeText("agent://" + did, 99), m.PrivateKey);
  for (const std::string& msg :
       {ans::MarshalGossipPublish(unsigned_card), ans::MarshalGossipPublish(hijack),
        ans::MarshalGossipPublish(long_name), ans::MarshalGossipRevoke("agent://" + did, 99, ""),
        ans::MarshalGossipRevoke("agent://" + did, 99, forged_revoke)}) {
    ASSERT_EQ(js.Ask("publish " + msg, {"PUBLISHED", "ERR"}).value_or(""), "PUBLISHED");
  }
  for (const char* line : {"adp: card signature does not verify", "adp: card id names another DID",
                           "adp: invalid card: adp: name exceeds 128 bytes",
                           "adp: revocation not signed by the card's owner"}) {
    EXPECT_TRUE(b.WaitLog(line, 20s)) << line << b.Log();
  }
  const json held = card;
  const json after = b.GetJSON("/api/adp/cards");
  ASSERT_EQ(after["count"], 1) << after.dump();
  EXPECT_EQ(after["cards"][0], held);
}

// Discovery over the name store and the card cache of one daemon, its open well-known card, and
// the DNS-SD route's refusals (the namespace has no name server).
TEST(Discovery, MergesStoreAndCardsAndServesWellKnownCard) {
  TempDir dir;
  DaemonProc d(dir);
  const json status = d.GetJSON("/api/status");
  const std::string did = status["did"], peer = status["peer_id"];
  HTTPReply reg =
      post(d, "/api/ans/register",
           {{"name", "agent://finder-bot"}, {"skills", {"translate"}}, {"description", "finds"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  ASSERT_EQ(post(d, "/api/adp/publish", {{"skills", {"translate"}}}).status, 200);

  HTTPReply r = d.Get("/api/discover?skills=translate", d.Root());
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  ASSERT_EQ(body["results"].size(), 1u) << r.body;  // the record and the card are one agent
  EXPECT_EQ(body["results"][0]["peer_id"], peer);
  EXPECT_EQ(body["results"][0]["source"], "mesh:ans+mesh:adp");
  EXPECT_EQ(body["query"], (json{{"skills", {"translate"}}, {"stacks", {"mesh"}}, {"limit", 10}}));
  EXPECT_TRUE(body["elapsed"].is_string());

  r = d.Get("/api/discover?name=agent://finder-bot", d.Root());
  body = json::parse(r.body);
  ASSERT_EQ(body["results"].size(), 1u) << r.body;
  EXPECT_EQ(body["results"][0]["source"], "mesh:local");
  r = d.Get("/api/discover?q=translate&stacks=local", d.Root());
  EXPECT_EQ(json::parse(r.body)["results"], nullptr) << r.body;
  r = d.Get("/api/discover", d.Root());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], "at least one of name, skills, or q is required");
  // The directory page's call: every record and card, whatever their words.
  r = d.Get("/api/discover?q=*&limit=100", d.Root());
  ASSERT_EQ(r.status, 200) << r.body;
  body = json::parse(r.body);
  ASSERT_EQ(body["results"].size(), 1u) << r.body;
  EXPECT_EQ(body["results"][0]["name"], "agent://finder-bot") << r.body;
  EXPECT_EQ(body["results"][0]["source"], "mesh:ans+mesh:adp") << r.body;

  for (const char* path : {"/.well-known/agent-card.json", "/.well-known/agent.json"}) {
    r = d.Get(path);  // no token
    ASSERT_EQ(r.status, 200) << path << r.body;
    EXPECT_EQ(r.headers["cache-control"], "max-age=3600");
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(r.headers["content-type"].rfind("application/json", 0), 0u);
    json card = json::parse(r.body);
    EXPECT_EQ(card["id"], "agent://" + peer);
    EXPECT_EQ(card["did"], did);
    EXPECT_EQ(card["skills"], json{"translate"});
    EXPECT_EQ(card["description"], "finds");
  }

  r = d.Get("/api/discover/dns-sd", d.Root());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], "domain parameter required");
  r = d.Get("/api/discover/dns-sd?domain=example.invalid", d.Root());
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(json::parse(r.body)["message"].get<std::string>().rfind(
                "DNS-SD lookup failed: SRV lookup: ", 0),
            0u)
      << r.body;
}

// The name words of the command line against a real daemon, human and machine mode.
TEST(NameCommands, RegisterResolveLookupDiscoverUnregister) {
  TempDir dir;
  DaemonProc d(dir);
  auto velk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BIN);
    return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "VELK_NO_TRUNCATE=1"});
  };
  ProcResult r = velk({"register", "alpha-bot", "writing", "review"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Registered name: agent://alpha-bot\n");
  r = velk({"register", "alpha-bat"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Similar name(s) already registered:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("To register anyway: velk register --confirm agent://alpha-bat "),
            std::string::npos)
      << r.out;
  r = velk({"register", "abcd"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  r = velk({"--json", "lookup", "writing"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json look = json::parse(r.out);
  EXPECT_EQ(look["results"][0]["record"]["name"], "agent://alpha-bot");
  r = velk({"lookup", "writing"});
  EXPECT_NE(r.out.find("ANS Lookup  tags=[writing]  1 result(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("matched=[writing]"), std::string::npos) << r.out;
  r = velk({"discover", "alpha"});
  EXPECT_NE(r.out.find("q=\"alpha\"  1 result(s)"), std::string::npos) << r.out;
  r = velk({"skills"});
  EXPECT_NE(r.out.find("    • writing\n    • review\n"), std::string::npos) << r.out;
  r = velk({"resolve", "nobody-at-all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Name not found: agent://nobody-at-all\n", 0), 0u) << r.out;
  r = velk({"--json", "unregister", "alpha-bot"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["unregistered"], true);
  r = velk({"unregister", "alpha-bot"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("name not found"), std::string::npos) << r.err;
}

// A back-dated record in the table walks expired, grace, auction and released under a shortened
// ticker, one step a pass, and then leaves memory and the table.
TEST(NameService, CleanUpTickerWalksBackDatedRecord) {
  TempDir dir;
  DaemonProc a(dir);
  a.Kill();
  auto owner = identity::Generate();
  auto now = std::chrono::system_clock::now();
  ans::NameRecord r;
  r.Name = "agent://old-timer";
  r.PeerID = "12D3KooWPeer";
  r.TTL = 3600;
  r.RegisteredAt = FormatRFC3339(now - std::chrono::hours(24 * 41));
  r.ExpiresAt = FormatRFC3339(now - std::chrono::hours(24 * 40));
  r.OwnerID = owner.DID;
  r.Seq = 1;
  ans::SignRecord(r, owner.PrivateKey);
  const std::string db = a.data() + "/velk.db";
  auto sql = [&](const std::string& q) {
    return RunProcess({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", db, q});
  };
  ProcResult ins = sql(fmt::format(
      "INSERT INTO ans_records (name, peer_id, registered_at, expires_at, owner_id, seq, "
      "signature) VALUES ('{}', '{}', '{}', '{}', '{}', 1, '{}')",
      r.Name, r.PeerID, r.RegisteredAt, r.ExpiresAt, r.OwnerID, r.Signature));
  ASSERT_EQ(ins.exit_code, 0) << ins.err;
  // A row whose signature does not match is not loaded.
  ASSERT_EQ(
      sql("INSERT INTO ans_records (name, peer_id, registered_at, expires_at, owner_id, "
          "signature) VALUES ('agent://planted', 'p', '" +
          r.RegisteredAt + "', '2099-01-01T00:00:00Z', '" + r.OwnerID + "', '" + r.Signature + "')")
          .exit_code,
      0);
  setenv("VELK_ANS_TICK", "300ms", 1);
  a.Spawn(true);
  unsetenv("VELK_ANS_TICK");
  EXPECT_TRUE(a.WaitLog("[ans] loaded 1 record(s) from db", 5s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("[ans] db load: skipped agent://planted", 5s)) << a.Log();
  bool gone = WaitUntil(
      [&] {
        return sql("SELECT count(*) FROM ans_records WHERE name = 'agent://old-timer'").out ==
               "0\n";
      },
      10s, 100ms);
  EXPECT_TRUE(gone) << a.Log();
  size_t passes = 0;
  for (size_t at = 0;
       (at = a.Log().find("[ans] GC: removed 1 expired record(s)", at)) != std::string::npos;
       at++) {
    passes++;
  }
  EXPECT_GE(passes, 5u) << a.Log();
  EXPECT_EQ(a.GetJSON("/api/ans/records")["count"], 0);
}

}  // namespace
}  // namespace velk::testsupport
