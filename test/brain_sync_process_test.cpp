// Real daemons on loopback: a board's coordinator names the conclusions that matter, a member
// that lacks one fetches it from the member that holds it over the fetch stream and signs a
// receipt, the coordinator intersects the coverage filters and the board opens; and, on one
// daemon, sedimentation and the curator over the local API.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "internal/base/strings.h"
#include "internal/brain/plasma.h"
#include "internal/brain/psync.h"
#include "internal/brain/receipt.h"
#include "internal/identity/identity.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
const std::string kBB = "/api/brain/blackboard";

std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }
std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

void withDB(const DaemonProc& d, const std::function<void(sqlite3*)>& fn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.data() + "/velk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  fn(db);
  sqlite3_close(db);
}

void execSQL(const DaemonProc& d, const std::string& sql) {
  withDB(d, [&](sqlite3* db) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  });
}

// Stores a conclusion beside the running daemon, as its store would.
void storeConclusion(const DaemonProc& d, const brain::PlasmaConclusion& c) {
  withDB(d, [&](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db,
                           "INSERT INTO plasma_conclusions (cid, task_id, subject, predicate, "
                           "object, confidence, domain, tags, author, created_at, importance, "
                           "cite_count, expires_at, pubkey, sig) VALUES "
                           "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr),
        SQLITE_OK);
    const std::string tags = json(c.Tags).dump();
    int i = 0;
    for (const std::string* t : {&c.CID, &c.TaskID, &c.Subject, &c.Predicate, &c.Object})
      sqlite3_bind_text(st, ++i, t->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, ++i, c.Confidence);
    sqlite3_bind_text(st, ++i, c.Domain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, ++i, tags.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, ++i, c.Author.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, ++i, c.CreatedAt);
    sqlite3_bind_double(st, ++i, c.Importance);
    sqlite3_bind_int64(st, ++i, c.CiteCount);
    sqlite3_bind_int64(st, ++i, c.ExpiresAt);
    if (c.PubKey.empty()) {
      sqlite3_bind_null(st, ++i);
      sqlite3_bind_null(st, ++i);
    } else {
      sqlite3_bind_blob(st, ++i, c.PubKey.data(), static_cast<int>(c.PubKey.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, ++i, c.Sig.data(), static_cast<int>(c.Sig.size()), SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  });
}

brain::PlasmaConclusion conclusion(const std::string& cid, const std::string& subject,
                                   const identity::Identity* author) {
  brain::PlasmaConclusion c;
  c.CID = cid;
  c.TaskID = "earlier";
  c.Subject = subject;
  c.Predicate = "is";
  c.Object = "known";
  c.Confidence = 0.9;
  c.Domain = "AI";
  c.Tags = {"ml"};
  c.Author = author ? author->DID : "did:key:zAuthor";
  c.CreatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (author) c.Sign(author->PrivateKey);
  return c;
}

std::string queryText(const DaemonProc& d, const std::string& sql) {
  std::string out;
  withDB(d, [&](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      if (t) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
  });
  return out;
}

// Stores a row stamped far ahead, outside every map's domains, before the daemon's first pull
// on "/velk/plasma" (5 s after start): that pull then asks for nothing newer, so a conclusion
// stored later reaches the others only by a board's fetch.
void skipPlasmaPull(const DaemonProc& d, const std::string& name) {
  brain::PlasmaConclusion later = conclusion("cog:claim:later-" + name, "history", nullptr);
  later.Domain = "history";
  later.CreatedAt += 10LL * 365 * 24 * 3600 * 1000;
  storeConclusion(d, later);
}

bool hasMember(const DaemonProc& d, const std::string& task, const std::string& did) {
  HTTPReply r = d.Get(kBB + "/" + task, d.Root());
  if (r.status != 200) return false;
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j["members"].is_array()) return false;
  for (const auto& m : j["members"])
    if (m == did) return true;
  return false;
}

TEST(BrainSyncNet, ThreeDaemonsShareKnowledge) {
  TempDir dir("brain-sync");
  DaemonProc n0(dir, true, json::object(), "a");
  skipPlasmaPull(n0, "a");
  DaemonProc n1(dir, true, json{{"bootstrap_peers", {n0.P2PAddr()}}}, "b");
  skipPlasmaPull(n1, "b");
  DaemonProc n2(dir, true, json{{"bootstrap_peers", {n0.P2PAddr()}}}, "c");
  skipPlasmaPull(n2, "c");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return n2.Post("/api/peers/connect", json{{"addr", n1.P2PAddr()}}.dump()).status == 200;
      },
      20s));
  // Roles by DID: the smallest coordinates and holds the relevant conclusion.
  std::vector<DaemonProc*> nodes{&n0, &n1, &n2};
  std::sort(nodes.begin(), nodes.end(),
            [](DaemonProc* x, DaemonProc* y) { return didOf(*x) < didOf(*y); });
  DaemonProc& a = *nodes[0];
  DaemonProc& b = *nodes[1];
  DaemonProc& c = *nodes[2];
  const std::string da = didOf(a), db = didOf(b), dc = didOf(c);
  for (DaemonProc* d : nodes) {
    execSQL(*d, "INSERT INTO peers (did, reputation_global) VALUES ('" + didOf(*d) +
                    "', 20) ON CONFLICT(did) DO UPDATE SET reputation_global = 20");
  }
  // The coordinator opens the board and the others join until every node sees every member.
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Post(kBB, json{{"task_id", "t"}}.dump());
        for (DaemonProc* d : {&b, &c}) {
          if (!hasMember(*d, "t", da)) return false;
          d->Post(kBB + "/t/join", "{}");
        }
        for (DaemonProc* d : nodes)
          for (const auto& did : {da, db, dc})
            if (!hasMember(*d, "t", did)) return false;
        return true;
      },
      60s, 500ms))
      << b.Log();
  const identity::Identity author = identity::Generate();
  storeConclusion(a, conclusion("cog:claim:known1", "gradient descent converges", &author));

  HTTPReply refused = b.Post(kBB + "/t/drm", R"({"tags":["ml"]})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["message"], "not coordinator (coordinator=" + da + ")");
  EXPECT_EQ(b.Post(kBB + "/t/pull", "").status, 412);

  HTTPReply drm = a.Post(kBB + "/t/drm", R"({"tags":["ml","coding"]})");
  ASSERT_EQ(drm.status, 200) << drm.body;
  EXPECT_EQ(json::parse(drm.body)["domains"], json::array({"AI", "software"}));
  for (DaemonProc* d : {&b, &c}) {
    EXPECT_TRUE(d->WaitLog("[brain] received DRM for t: 1 CIDs, domains=[AI software]", 20s))
        << d->Log();
  }

  // B lacks the conclusion: it asks, A offers, B fetches over the stream and signs a receipt.
  HTTPReply pulled = b.Post(kBB + "/t/pull", "");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(json::parse(pulled.body)["fetched"], 1);
  EXPECT_TRUE(
      a.WaitLog("[brain.fetch] task=t peer=" + peerOf(b).substr(0, 16) + " req=1 served=1", 30s))
      << a.Log();
  EXPECT_TRUE(b.WaitLog(
      "[brain.fetch] task=t peer=" + da.substr(0, 16) + " req=1 got=1 indexed=1 dropped=map[]",
      30s))
      << b.Log();
  EXPECT_TRUE(b.WaitLog("[brain.receipt] task=t issuer=" + db.substr(0, 16) + " servers=1", 30s))
      << b.Log();
  EXPECT_TRUE(a.WaitLog(
      "[brain.receipt] task=t accepted from issuer=" + db.substr(0, 16) + " servers=1", 30s))
      << a.Log();
  EXPECT_EQ(queryText(b, "SELECT author FROM plasma_conclusions WHERE cid = 'cog:claim:known1'"),
            author.DID);

  // Every member reports; the coordinator's pull then computes the intersection.
  ASSERT_EQ(c.Post(kBB + "/t/pull", "").status, 200);
  bool computed = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        HTTPReply r = a.Post(kBB + "/t/pull", "");
        computed = r.status == 200 && json::parse(r.body)["cks_computed"] == true;
        return computed;
      },
      40s, 1s))
      << a.Log();
  EXPECT_TRUE(a.WaitLog("[brain] CKS computed for t: 7 bits set, 3 participants", 5s)) << a.Log();
  json sync = a.GetJSON(kBB + "/t/sync");
  EXPECT_EQ(sync.size(), 13u) << sync;
  EXPECT_EQ(sync["phase"], "active");
  EXPECT_EQ(sync["cks_ready"], true);
  EXPECT_GE(sync["serve_evidence"]["issuers"], 1);
}

// A js-libp2p peer that joined the board sends what a hostile member or outsider could: a map
// in the coordinator's place, coverage reports that break the rules, an offer in a
// non-member's name and receipts that are stale or signed by another key. None changes a state.
TEST(BrainSyncNet, HostilePeer) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  TempDir dir("brain-sync-hostile");
  DaemonProc n0(dir, true, json::object(), "a");
  DaemonProc n1(dir, true, json{{"bootstrap_peers", {n0.P2PAddr()}}}, "b");
  DaemonProc* a = &n0;
  DaemonProc* b = &n1;
  if (didOf(*b) < didOf(*a)) std::swap(a, b);
  const std::string da = didOf(*a), db = didOf(*b);
  identity::Identity m = identity::Generate();
  while (m.DID < da) m = identity::Generate();  // the js peer must not coordinate
  const std::string m16 = m.DID.substr(0, 16);
  for (DaemonProc* d : {a, b}) {
    execSQL(*d, "INSERT INTO peers (did, reputation_global) VALUES ('" + didOf(*d) +
                    "', 20) ON CONFLICT(did) DO UPDATE SET reputation_global = 20");
  }
  const identity::Identity author = identity::Generate();
  storeConclusion(*a, conclusion("cog:claim:known1", "gradient descent converges", &author));

  ASSERT_TRUE(WaitUntil(
      [&] {
        a->Post(kBB, json{{"task_id", "t"}}.dump());
        if (!hasMember(*b, "t", da)) return false;
        b->Post(kBB + "/t/join", "{}");
        return hasMember(*a, "t", db) && hasMember(*b, "t", db);
      },
      60s, 500ms))
      << a->Log();
  velktest::JsPeer js("gossip_peer.mjs",
                      {"/velk/blackboard/t", HexEncode(m.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(js.JoinGossip(a->P2PAddr()));
  auto send = [&](const json& msg) {
    ASSERT_EQ(js.Ask("pubto /velk/blackboard/t " + msg.dump(), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        send(json{{"type", "join"}, {"task", "t"}, {"agent", m.DID}});
        return hasMember(*a, "t", m.DID) && hasMember(*b, "t", m.DID);
      },
      30s, 500ms))
      << a->Log();

  // A map from a member that does not coordinate creates no state.
  brain::DRM fake{.TaskID = "t", .Tags = {"x"}, .Domains = {"x"}, .CIDs = {"cog:claim:fake"}};
  send(json{{"type", "drm"}, {"task", "t"}, {"drm", json::parse(brain::ToJSON(fake).dump())}});
  EXPECT_TRUE(b->WaitLog("[brain] rejected DRM for t from non-coordinator " + m16, 20s))
      << b->Log();
  EXPECT_EQ(b->GetJSON(kBB + "/t/sync")["status"], "no_sync");
  ASSERT_EQ(a->Post(kBB + "/t/drm", R"({"tags":["ml"]})").status, 200);
  ASSERT_TRUE(b->WaitLog("[brain] received DRM for t: 1 CIDs, domains=[AI]", 20s)) << b->Log();
  const json before = a->GetJSON(kBB + "/t/sync");

  auto report = [&](const std::string& did, size_t filter, int64_t count) {
    brain::CKSReport r{
        .PeerID = did, .Filter = std::string(filter, '\x01'), .Count = count, .Ready = true};
    return json{
        {"type", "cks_report"}, {"task", "t"}, {"report", json::parse(brain::ToJSON(r).dump())}};
  };
  send(report(m.DID, 1023, 5));
  EXPECT_TRUE(a->WaitLog("[brain] rejected CKS report: invalid filter size 1023", 20s)) << a->Log();
  send(report(db, 1024, 5));  // in another member's name: dropped without a line
  send(report(m.DID, 1024, 0));
  EXPECT_TRUE(a->WaitLog(
      "[brain] rejected CKS report from " + m.DID + ": count=0 < min=1 (free-riding)", 20s))
      << a->Log();

  const identity::Identity stranger = identity::Generate();
  send(json{{"type", "pull_response"},
            {"task", "t"},
            {"cids", {"cog:claim:known1"}},
            {"peer", stranger.DID}});
  EXPECT_TRUE(b->WaitLog(
      "[brain] dropped pull_response from non-member " + stranger.DID.substr(0, 16), 20s))
      << b->Log();

  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto receipt = [&](int64_t at, const std::string& key) {
    brain::ServeReceipt r{
        .TaskID = "t", .Issuer = m.DID, .Servers = {da}, .RowCounts = {1}, .IssuedAt = at};
    r.Sign(key);
    return json{{"type", "serve_receipt"},
                {"task", "t"},
                {"receipt", json::parse(brain::ToJSON(r).dump())}};
  };
  send(receipt(now - 11 * 60 * 1000, m.PrivateKey));
  EXPECT_TRUE(a->WaitLog("[brain.receipt] reject: stale issued_at delta=", 20s)) << a->Log();
  send(receipt(now, stranger.PrivateKey));
  EXPECT_TRUE(a->WaitLog("[brain.receipt] reject: verify failed: serve_receipt: invalid", 20s))
      << a->Log();

  const json after = a->GetJSON(kBB + "/t/sync");
  EXPECT_EQ(after["reports"], before["reports"]);
  EXPECT_EQ(after["serve_evidence"], before["serve_evidence"]);
  EXPECT_EQ(after["drm_cids"], 1);
  EXPECT_EQ(b->GetJSON(kBB + "/t/sync")["drm_cids"], 1);
}

// The frame of the fetch stream: a 4-byte big-endian length, then the JSON text.
std::string frame(const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + text;
}

// The same js-libp2p member on the fetch stream: it asks for 100 ids, then answers a fetch with
// a frame over the limit, and one with a forged record and one not asked for.
TEST(BrainSyncNet, HostilePeerOnTheStream) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  TempDir dir("brain-sync-stream");
  DaemonProc a(dir, true, json::object(), "a");
  const std::string da = didOf(a);
  identity::Identity m = identity::Generate();
  while (m.DID < da) m = identity::Generate();
  const std::string m16 = m.DID.substr(0, 16);
  const identity::Identity author = identity::Generate();
  std::vector<brain::PlasmaConclusion> stored;
  for (int i = 0; i < 70; ++i) {
    stored.push_back(
        conclusion("cog:claim:s" + std::to_string(100 + i), "case " + std::to_string(i), &author));
    storeConclusion(a, stored.back());
  }
  ASSERT_EQ(a.Post(kBB, json{{"task_id", "t"}}.dump()).status, 201);
  velktest::JsPeer js("gossip_peer.mjs",
                      {"/velk/blackboard/t", HexEncode(m.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(js.JoinGossip(a.P2PAddr()));
  auto send = [&](const json& msg) {
    ASSERT_EQ(js.Ask("pubto /velk/blackboard/t " + msg.dump(), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        send(json{{"type", "join"}, {"task", "t"}, {"agent", m.DID}});
        return hasMember(a, "t", m.DID);
      },
      30s, 500ms))
      << a.Log();
  HTTPReply drm = a.Post(kBB + "/t/drm", R"({"tags":["ml"]})");
  ASSERT_EQ(drm.status, 200) << drm.body;
  ASSERT_EQ(json::parse(drm.body)["cid_count"], 70);

  // 100 ids asked: 64 considered, 64 served.
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("cog:claim:s" + std::to_string(100 + i));
  const std::string req = frame(json{{"task", "t"}, {"cids", ids}}.dump());
  const std::string reply =
      js.Ask("ask " + a.P2PAddr() + " /velk/plasma-fetch/1.0.0 " + HexEncode(req), {"REPLY", "ERR"})
          .value_or("");
  ASSERT_EQ(reply.rfind("REPLY ", 0), 0u) << reply;
  const std::string bytes = HexDecode(reply.substr(6)).value_or("");
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(json::parse(bytes.substr(4))["conclusions"].size(), 64u);
  EXPECT_TRUE(a.WaitLog(
      "[brain.fetch] task=t peer=" + m.PeerID().ToString().substr(0, 16) + " req=64 served=64",
      20s))
      << a.Log();

  // A fetch from the js member: a frame over the 4 MiB limit ends the exchange.
  const std::string x = stored[0].CID, y = stored[1].CID;
  int offers = 0;  // the gossip layer drops a message it has seen: each offer differs
  auto offer = [&] {
    send(json{
        {"type", "pull_response"}, {"task", "t"}, {"cids", {x}}, {"peer", m.DID}, {"n", ++offers}});
  };
  ASSERT_EQ(
      js.Ask("serve /velk/plasma-fetch/1.0.0 00500000" + std::string(64, 'a'), {"SERVING", "ERR"})
          .value_or(""),
      "SERVING");
  offer();
  EXPECT_TRUE(a.WaitLog("[brain.fetch] task=t peer=" + m16 + " rpc error: read resp: ", 20s))
      << a.Log();

  // An answer with the asked record forged and one not asked for: both dropped.
  json forged = json::parse(brain::ToJSON(stored[0]).dump());
  forged["object"] = "forged";
  const std::string answer =
      frame(json{{"conclusions", {forged, json::parse(brain::ToJSON(stored[1]).dump())}}}.dump());
  ASSERT_EQ(js.Ask("serve /velk/plasma-fetch/1.0.0 " + HexEncode(answer), {"SERVING", "ERR"})
                .value_or(""),
            "SERVING");
  offer();
  EXPECT_TRUE(a.WaitLog("[brain.fetch] task=t peer=" + m16 +
                            " req=1 got=2 indexed=0 dropped=map[bad_sig:1 unrequested:1]",
                        20s))
      << a.Log();
  EXPECT_EQ(queryText(a, "SELECT object FROM plasma_conclusions WHERE cid = '" + x + "'"), "known");
  EXPECT_EQ(a.GetJSON(kBB + "/t/sync")["serve_evidence"]["issuers"], 0);
  (void)y;
}

// The coordinator gates its board with the map before the others join; one member stops before
// it reports, so the intersection never completes and the deadline opens the board.
TEST(BrainSyncNet, DeadlineOpensTheBoard) {
  TempDir dir("brain-sync-deadline");
  DaemonProc n0(dir, true, json::object(), "a");
  DaemonProc n1(dir, true, json{{"bootstrap_peers", {n0.P2PAddr()}}}, "b");
  DaemonProc n2(dir, true, json{{"bootstrap_peers", {n0.P2PAddr()}}}, "c");
  std::vector<DaemonProc*> nodes{&n0, &n1, &n2};
  std::sort(nodes.begin(), nodes.end(),
            [](DaemonProc* x, DaemonProc* y) { return didOf(*x) < didOf(*y); });
  DaemonProc& a = *nodes[0];
  DaemonProc& b = *nodes[1];
  DaemonProc& c = *nodes[2];
  const std::string da = didOf(a), db = didOf(b), dc = didOf(c);
  for (DaemonProc* d : nodes) {
    execSQL(*d, "INSERT INTO peers (did, reputation_global) VALUES ('" + didOf(*d) +
                    "', 20) ON CONFLICT(did) DO UPDATE SET reputation_global = 20");
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Post(kBB, json{{"task_id", "t"}}.dump());
        return hasMember(b, "t", da) && hasMember(c, "t", da);
      },
      60s, 500ms));
  // A map sent before a member's subscription reached the mesh is lost; the coordinator sends
  // it again (each one restarts the deadline) until both hold one.
  ASSERT_TRUE(WaitUntil(
      [&] {
        EXPECT_EQ(a.Post(kBB + "/t/drm", R"({"tags":["ml"]})").status, 200);
        return b.CountLog("[brain] received DRM for t: 0 CIDs, domains=[AI]") > 0 &&
               c.CountLog("[brain] received DRM for t: 0 CIDs, domains=[AI]") > 0;
      },
      20s, 1s))
      << b.Log() << c.Log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (DaemonProc* d : {&b, &c}) d->Post(kBB + "/t/join", "{}");
        return hasMember(a, "t", db) && hasMember(a, "t", dc);
      },
      20s, 500ms))
      << a.Log();
  EXPECT_EQ(a.GetJSON(kBB + "/t/sync")["phase"], "forming");  // gated by the map
  c.Kill();
  ASSERT_EQ(b.Post(kBB + "/t/pull", "").status, 200);
  HTTPReply own = a.Post(kBB + "/t/pull", "");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(json::parse(own.body)["cks_computed"], false);
  EXPECT_TRUE(
      a.WaitLog("[brain] CKS timeout for t, transitioning to active (graceful degradation)", 60s))
      << a.Log();
  EXPECT_EQ(a.GetJSON(kBB + "/t/sync")["phase"], "active");
}

TEST(BrainSyncProcess, SedimentAndCurator) {
  TempDir dir("brain-sediment");
  DaemonProc d(dir);
  ASSERT_EQ(d.Post(kBB, json{{"task_id", "s"}}.dump()).status, 201);
  HTTPReply forming = d.Post("/api/protocol/sediment/s", "");
  EXPECT_EQ(forming.status, 400);
  EXPECT_EQ(json::parse(forming.body)["message"],
            "brain: sediment requires concluded or archived phase, got forming");
  ASSERT_EQ(
      d.Post(
           kBB + "/s/unit",
           json{
               {"type", "claim"},
               {"content",
                {{"subject", "sky"}, {"predicate", "is"}, {"object", "blue"}, {"confidence", 0.9}}}}
               .dump())
          .status,
      201);
  ASSERT_EQ(d.Post(kBB + "/s/seat", json{{"id", "review"}, {"role", "reviewer"}}.dump()).status,
            201);
  ASSERT_EQ(d.Post(kBB + "/s/deliberate", "{}").status, 200);
  HTTPReply done = d.Post("/api/protocol/sediment/s", "");
  ASSERT_EQ(done.status, 201) << done.body;
  json t = json::parse(done.body);
  EXPECT_EQ(t["type"], "ets");
  EXPECT_EQ(t["role"], "hint");
  EXPECT_EQ(t["steps"], 1);

  for (const auto& [cid, subject] :
       std::vector<std::pair<std::string, std::string>>{{"c1", "Rust borrow checker one"},
                                                        {"c2", "rust Borrow  checker two"},
                                                        {"c3", "RUST borrow checker three"}}) {
    storeConclusion(d, conclusion(cid, subject, nullptr));
  }
  HTTPReply run = d.Post("/api/curator/run", "");
  ASSERT_EQ(run.status, 200) << run.body;
  json rep = json::parse(run.body);
  EXPECT_EQ(rep["ClustersFound"], 1);
  EXPECT_EQ(rep["UmbrellasCreated"], 1);
  EXPECT_EQ(rep["MembersArchived"], 3);
  const std::string umbrella =
      queryText(d, "SELECT superseded_by FROM plasma_conclusions WHERE cid = 'c1'");
  EXPECT_EQ(umbrella.rfind("cog:umbrella:", 0), 0u);
  EXPECT_EQ(umbrella.size(), 29u);
}

// Two members that reach each other only through a js-libp2p circuit relay v2 relay: direct
// dials between them are refused by a firewall rule in the test's own network namespace, and a
// third daemon connected to both carries the board's gossip (which never runs on a relayed
// connection). The member that lacks a conclusion fetches it over the relayed connection.
TEST(BrainSyncNet, FetchOverAJsRelayOnly) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  if (std::getenv("VELK_IN_NETNS") == nullptr) GTEST_SKIP() << "not in a private namespace";
  if (geteuid() != 0 || access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  // A namespace of this test's own, so the rule touches no other test's traffic.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(RunProcess({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code, 0);
  // The members listen on addresses of their own, which nothing may dial: they dial out only.
  const ProcResult fw = RunProcess({"/usr/sbin/nft", "-f", "-"}, R"(table inet velkrelay {
  chain out {
    type filter hook output priority 0;
    ip daddr { 127.0.0.2, 127.0.0.3 } meta l4proto tcp ct state new reject with tcp reset
    ip daddr { 127.0.0.2, 127.0.0.3 } ct state new drop
  }
}
)");
  ASSERT_EQ(fw.exit_code, 0) << fw.err;

  velktest::JsonPeer relay("relay_peer.mjs", {"server"});
  ASSERT_TRUE(relay.ready.contains("addrs")) << relay.ready.dump();
  const std::string relay_addr = relay.ready["addrs"][0];
  TempDir dir("brain-sync-relay");
  DaemonProc carrier(dir, true, json{{"relay_enabled", false}}, "c");
  auto member = [&](const std::string& ip, const std::string& sub) {
    auto d = std::make_unique<DaemonProc>(
        dir, true,
        json{{"listen_addrs", {"/ip4/" + ip + "/tcp/" + std::to_string(FreePort())}},
             {"bootstrap_peers", {carrier.P2PAddr(), relay_addr}},
             {"force_private", true}},
        sub);
    skipPlasmaPull(*d, sub);
    return d;
  };
  auto m1 = member("127.0.0.2", "m1");
  auto m2 = member("127.0.0.3", "m2");
  // The coordinator (smallest DID) holds the conclusion; the other lacks it.
  if (didOf(*m2) < didOf(*m1)) std::swap(m1, m2);
  DaemonProc& a = *m1;
  DaemonProc& b = *m2;
  const std::string da = didOf(a), db = didOf(b), pa = peerOf(a);
  for (DaemonProc* d : {&a, &b}) {
    execSQL(*d, "INSERT INTO peers (did, reputation_global) VALUES ('" + didOf(*d) +
                    "', 20) ON CONFLICT(did) DO UPDATE SET reputation_global = 20");
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        a.Post(kBB, json{{"task_id", "t"}}.dump());
        if (!hasMember(b, "t", da)) return false;
        b.Post(kBB + "/t/join", "{}");
        return hasMember(a, "t", db) && hasMember(b, "t", db) && hasMember(b, "t", da);
      },
      60s, 500ms))
      << a.Log() << b.Log();
  const identity::Identity author = identity::Generate();
  storeConclusion(a, conclusion("cog:claim:relayed", "relays carry conclusions", &author));
  // The carrier forwards the board's gossip only once it has subscribed to the board's topic
  // and grafted the members, and gossip keeps nothing for a peer that comes later: on a loaded
  // machine the first map can leave before that, so the coordinator publishes it again until B
  // has it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        HTTPReply drm = a.Post(kBB + "/t/drm", R"({"tags":["ml"]})");
        EXPECT_EQ(drm.status, 200) << drm.body;
        return b.Log().find("[brain] received DRM for t: 1 CIDs, domains=[AI]") !=
               std::string::npos;
      },
      60s, 3s))
      << b.Log();

  // B reaches A through the relay once A holds its reservation there.
  const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + pa;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return b.Post("/api/peers/connect", json{{"addr", circuit}}.dump()).status == 200;
      },
      60s, 1s))
      << b.Log();
  HTTPReply pulled = b.Post(kBB + "/t/pull", "");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_TRUE(
      a.WaitLog("[brain.fetch] task=t peer=" + peerOf(b).substr(0, 16) + " req=1 served=1", 30s))
      << a.Log();
  EXPECT_TRUE(b.WaitLog(
      "[brain.fetch] task=t peer=" + da.substr(0, 16) + " req=1 got=1 indexed=1 dropped=map[]",
      30s))
      << b.Log();
  EXPECT_TRUE(a.WaitLog(
      "[brain.receipt] task=t accepted from issuer=" + db.substr(0, 16) + " servers=1", 30s))
      << a.Log();
  EXPECT_EQ(queryText(b, "SELECT author FROM plasma_conclusions WHERE cid = 'cog:claim:relayed'"),
            author.DID);
  // The one connection between them is the relayed one: no direct path was ever made.
  json quality = b.GetJSON("/api/peers/quality");
  json toA;
  for (const auto& q : quality["peers"])
    if (q["peer_id"] == pa) toA = q;
  EXPECT_EQ(toA.value("path_kind", ""), "relay") << quality.dump();
  EXPECT_EQ(toA.value("active_conns", 0), 1) << quality.dump();
  EXPECT_EQ((a.Log() + b.Log()).find("upgraded to a direct connection"), std::string::npos);
}

}  // namespace
}  // namespace velk::testsupport
