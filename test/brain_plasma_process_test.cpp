// Knowledge conclusions between real daemons on loopback: a deliberation on one node is
// indexed on its peer, a marketplace task claimed on one node and published on the other is
// submitted by deliberation with the board's bundle and accepted, a node started later pulls
// what it missed, and a hostile js-libp2p peer on "/velk/plasma" changes nothing beyond the
// rules. Run it inside scripts/netns-run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "internal/base/strings.h"
#include "internal/brain/adjudicate.h"
#include "internal/brain/cogunit.h"
#include "internal/brain/plasma.h"
#include "internal/bundle/pit.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

const std::string kBB = "/api/brain/blackboard";

std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

json claimUnit(const std::string& subject, const std::string& object) {
  return {{"type", "claim"},
          {"content",
           {{"subject", subject}, {"predicate", "is"}, {"object", object}, {"confidence", 0.9}}}};
}

// The conclusion rows as text, one per line, with every column a peer might try to change.
std::string plasmaRows(const DaemonProc& d) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open((d.data() + "/velk.db").c_str(), &db) != SQLITE_OK) return "open failed";
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT cid || ' ' || author || ' ' || object || ' ' || importance || ' ' "
                         "|| cite_count || ' ' || expires_at || ' ' || COALESCE(hex(sig), '-') || "
                         "' ' || COALESCE(superseded_by, '') FROM plasma_conclusions ORDER BY cid",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out += "\n";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(PlasmaNet, ConclusionsSpreadSubmitAndArePulled) {
  Pair p;
  DaemonProc& a = p.a;
  DaemonProc& b = p.b;
  const std::string a16 = peerOf(a).substr(0, 16);

  // A deliberates t: B indexes A's signed record and finds it.
  post(a, kBB, {{"task_id", "t"}}, 201);
  // B holds the board (and its topic) before the conclusion comes, so its receipt can go out.
  ASSERT_TRUE(b.WaitLog("[brain] discovered blackboard t from ", 20s)) << b.Log();
  post(a, kBB + "/t/unit", claimUnit("sky", "blue"), 201);
  json r = post(a, kBB + "/t/deliberate", json::object());
  EXPECT_EQ(r["plasma_admitted"], true) << r;
  EXPECT_EQ(r["errors"], json::array()) << r;
  ASSERT_TRUE(b.WaitLog("[brain] indexed plasma conclusion from " + a16 + " for task t", 20s))
      << b.Log();
  json mine = a.GetJSON("/api/brain/plasma/unit/cog:conclusion:t");
  json theirs = b.GetJSON("/api/brain/plasma/unit/cog:conclusion:t");
  EXPECT_EQ(theirs, mine);
  EXPECT_EQ(theirs["author"], p.da);
  EXPECT_TRUE(theirs.contains("sig") && theirs.contains("pubkey")) << theirs;
  json found = b.GetJSON("/api/brain/plasma?q=sky");
  ASSERT_TRUE(found.is_array()) << found;
  EXPECT_EQ(found[0]["cid"], "cog:conclusion:t");
  // Taking A's conclusion counts as one row A served B: B signs a receipt naming A alone, and
  // its sync state for t (made by the conclusion, with no map) holds that receipt.
  EXPECT_TRUE(b.WaitLog("[brain.receipt] task=t issuer=" + p.db.substr(0, 16) + " servers=1", 20s))
      << b.Log();
  json sync = b.GetJSON(kBB + "/t/sync");
  EXPECT_EQ(sync["status"], "syncing") << sync;
  EXPECT_EQ(sync["drm_cids"], 0) << sync;
  EXPECT_EQ(sync["serve_evidence"], json({{"issuers", 1}, {"peers_attested", 1}})) << sync;

  // A task B publishes and A claims is submitted by A's deliberation, with the board's bundle.
  json created = post(b, "/api/tasks", {{"title", "Summarize the report"}, {"reward", 100}}, 201);
  const std::string id = created["id"];
  ASSERT_TRUE(waitForState(a, id, "created", &b)) << a.Log();
  post(a, "/api/tasks/" + id + "/claim", json::object());
  ASSERT_TRUE(waitForState(b, id, "claimed", nullptr)) << b.Log();
  post(a, kBB, {{"task_id", id}}, 201);
  post(a, kBB + "/" + id + "/unit", claimUnit("report", "three findings"), 201);
  r = post(a, kBB + "/" + id + "/deliberate", json::object());
  EXPECT_EQ(r["errors"], json::array()) << r;
  EXPECT_EQ(r["plasma_admitted"], true);
  ASSERT_TRUE(r["contribution_receipts"].is_array()) << r;
  for (const auto& rc : r["contribution_receipts"]) EXPECT_FALSE(rc["signatures"].empty()) << rc;
  ASSERT_TRUE(r["payout_splits"].is_array()) << r;
  int64_t bps = 0;
  for (const auto& s : r["payout_splits"]) bps += s["share_bps"].get<int64_t>();
  EXPECT_LE(bps, 10000);
  EXPECT_EQ(taskOn(a, id)["state"], "submitted");
  EXPECT_EQ(taskOn(a, id)["result"], "three findings");
  HTTPReply bundle = a.Get("/api/tasks/" + id + "/bundle", a.Root());
  ASSERT_EQ(bundle.status, 200);
  const std::string hash = bundle::HexSHA256(bundle.body);
  EXPECT_TRUE(a.WaitLog("[brain] BB bundle built for task " + id.substr(0, 8) + " (" +
                            std::to_string(bundle.body.size()) +
                            " bytes, hash=" + hash.substr(0, 16) + ")",
                        5s))
      << a.Log();
  auto names = bundle::InspectReader(bundle::BytesSource(bundle.body)).Names;
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "pithcase.json");
  EXPECT_EQ(names[1], "conclusion.md");
  EXPECT_EQ(names[2].rfind("units/000-", 0), 0u);
  EXPECT_EQ(names[3], "conclusion.cbor");
  EXPECT_EQ(names[4], "brain.json");
  if (HaveNode()) {
    // Every unit file decodes with cborg and its signature verifies there.
    bundle::Bundle opened = bundle::OpenBytes(bundle.body);
    std::string lines, want;
    for (const auto& [name, data] : opened.Entries) {
      if (name.rfind("units/", 0) != 0 && name != "conclusion.cbor") continue;
      lines += HexEncode(data) + "\n";
      want += "ok\n";
    }
    EXPECT_EQ(RunNodeScript("bbunit_verify.mjs", {}, lines, 60).out, want);
  }
  ASSERT_TRUE(waitForState(b, id, "submitted", &a)) << b.Log();
  HTTPReply acc = b.Post("/api/tasks/" + id + "/accept", "");
  EXPECT_EQ(acc.status, 200) << acc.body;
  EXPECT_TRUE(waitForState(a, id, "accepted", &b)) << a.Log();
  ASSERT_TRUE(b.WaitLog("for task " + id, 20s)) << b.Log();

  // A node started later asks for what it missed and stores each conclusion once. A restarts
  // first and B stops, so that no copy of the pushes is left in a gossip cache to reach C.
  b.Kill();
  a.Kill();
  a.Spawn(true);
  DaemonProc c(p.dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  ASSERT_TRUE(c.WaitLog("[brain] plasma pull_request issued (since=0)", 30s)) << c.Log();
  ASSERT_TRUE(c.WaitLog("[brain] plasma pull: indexed 2 dropped 0 (bad_sig) from ", 20s))
      << c.Log();
  EXPECT_EQ(c.GetJSON("/api/brain/plasma/unit/cog:conclusion:t"), mine);
  EXPECT_EQ(c.GetJSON("/api/brain/plasma/stats")["total_conclusions"], 2);
}

TEST(PlasmaNet, HostilePeer) {
  if (!HaveNode()) GTEST_SKIP() << "npm test counterparts not installed";
  TempDir dir("plasma-hostile");
  DaemonProc a(dir, true, json::object(), "a");
  const std::string da = didOf(a);
  post(a, kBB, {{"task_id", "t"}}, 201);
  post(a, kBB + "/t/unit", claimUnit("sky", "blue"), 201);
  post(a, kBB + "/t/deliberate", json::object());
  const json stored = a.GetJSON("/api/brain/plasma/unit/cog:conclusion:t");

  const identity::Identity m = identity::Generate();
  velktest::JsPeer js("gossip_peer.mjs", {"/velk/plasma", HexEncode(m.PrivateKey.substr(0, 32))});
  ASSERT_TRUE(js.JoinGossip(a.P2PAddr()));
  auto send = [&](const json& msg) {
    ASSERT_EQ(js.Ask("pubto /velk/plasma " + msg.dump(), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto unit = [&](const std::string& task, int64_t wall) {
    brain::Unit u;
    u.ID = "cog:conclusion:" + task;
    u.Type = 2;
    u.TaskID = task;
    u.Scope = "global";
    u.Prov.AgentID = m.DID;
    u.Prov.CreatedAt = wall;
    u.Content.Subject = "sky";
    u.Content.Predicate = "concluded";
    u.Content.Object = "green";
    u.Content.Confidence = 0.9;
    u.CRDT.Stamp = brain::HLC{wall, 0, "12D3KooW"};
    u.Sign(m.PrivateKey);
    return u;
  };
  auto record = [&](const brain::Unit& u) {
    brain::PlasmaConclusion c = brain::PlasmaFromUnit(u, u.Prov.AgentID, u.Prov.CreatedAt);
    c.Sign(m.PrivateKey);
    return c;
  };
  auto push = [&](const brain::Unit& u, std::string sig = "", std::string pub = "") {
    json j{{"type", "conclusion"},
           {"task", u.TaskID},
           {"conclusion", json::parse(brain::ToJSON(u).dump())}};
    if (!sig.empty())
      j["plasma_sig"] = mf::Base64Encode(sig), j["plasma_pubkey"] = mf::Base64Encode(pub);
    return j;
  };
  // A record whose signature fails: its line tells that every message before it was handled.
  int barriers = 0;
  auto barrier = [&] {
    brain::Unit u = unit(std::string("barrier") + static_cast<char>('a' + barriers++), now);
    send(push(u, std::string(64, 'x'), record(u).PubKey));
    EXPECT_TRUE(a.WaitLog("[brain] plasma sig: verify failed for " + u.ID, 20s)) << a.Log();
  };
  // The first goes out until one arrives: js drops, without a word, what it publishes before its
  // own stream to the daemon is open, though it already knows the daemon's subscription. Letters,
  // not digits, tell the tries apart: the log keeps lines apart by their words without digits.
  for (int tries = 0;; tries++) {
    brain::Unit u = unit(std::string("opening") + static_cast<char>('a' + tries), now);
    send(push(u, std::string(64, 'x'), record(u).PubKey));
    if (a.WaitLog("[brain] plasma sig: verify failed for " + u.ID, 2s)) break;
    ASSERT_LT(tries, 10) << "no message of the js peer arrived\n" << a.Log();
  }
  std::string rows = plasmaRows(a);
  auto unchanged = [&](const std::string& what) { EXPECT_EQ(plasmaRows(a), rows) << what; };

  brain::Unit nosig = unit("h1", now);
  nosig.Sig.clear();
  brain::Unit wrong = unit("h2", now);
  brain::PlasmaConclusion other = record(wrong);
  other.Object = "red";
  other.Sign(m.PrivateKey);
  brain::Unit hijack = unit("t", now);
  brain::PlasmaConclusion hijack_rec = record(hijack);
  json forged = stored;
  forged["importance"] = 99;
  forged["cite_count"] = 1000;
  forged["expires_at"] = now + 1;
  forged["superseded_by"] = "cog:umbrella:x";
  struct Case {
    std::string name;
    json msg;
  };
  const std::vector<Case> cases = {
      {"unsigned conclusion", push(nosig)},
      {"wrong plasma_sig", push(wrong, other.Sig, other.PubKey)},
      {"A's cid under its own key", push(hijack, hijack_rec.Sig, hijack_rec.PubKey)},
      {"stale stamp", push(unit("h3", now - 301000))},
      {"future stamp", push(unit("h4", now + 3600000))},
      {"cite_inc naming another citer",
       {{"type", "cite_inc"}, {"cid", "cog:conclusion:t"}, {"by", da}, {"ts", now}}},
      {"pull_response with forged counters",
       {{"type", "pull_response"}, {"peer", m.DID}, {"to", da}, {"conclusions", {forged}}}},
  };
  for (const auto& c : cases) {
    send(c.msg);
    barrier();
    unchanged(c.name);
  }
  // Ten citations by the peer itself in one hour count once.
  for (int i = 0; i < 10; ++i) {
    send({{"type", "cite_inc"}, {"cid", "cog:conclusion:t"}, {"by", m.DID}, {"ts", now + i}});
  }
  barrier();
  json after = a.GetJSON("/api/brain/plasma/unit/cog:conclusion:t");
  EXPECT_EQ(after["cite_count"], stored["cite_count"].get<int64_t>() + 1);
  after.erase("cite_count");
  after.erase("expires_at");
  json before = stored;
  before.erase("cite_count");
  before.erase("expires_at");
  EXPECT_EQ(after, before);
  EXPECT_EQ(a.GetJSON("/api/brain/plasma/stats")["total_conclusions"], 1);
}

}  // namespace
}  // namespace velk::testsupport
