// The marketplace between real daemons on loopback: bids travel to the publisher with the right
// bidders and amounts, a private task reaches only the DIDs it names, board sync brings a task a
// node missed while it was away, and a hostile js-libp2p peer on the task topic and the board
// sync protocol changes no balance, task row or bid on any node.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/credits/credits.h"
#include "internal/identity/identity.h"
#include "internal/protocol/esdp.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/tasks/gossip.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/netns.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }

json post(const DaemonProc& d, const std::string& path, const json& body, int want) {
  HTTPReply r = d.Post(path, body.dump());
  EXPECT_EQ(r.status, want) << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

// Polls until d holds the task (any state); false after timeout.
bool waitHeld(const DaemonProc& d, const std::string& id, std::chrono::seconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + Scaled(timeout);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
    if (d.Get("/api/tasks/" + id, d.Root()).status == 200) return true;
  }
  return false;
}

// Publishes a task on from and waits until to holds it, announcing it again while the gossip
// mesh forms.
void waitSeen(const DaemonProc& from, const DaemonProc& to, const std::string& id) {
  for (int i = 0; i < 8; ++i) {
    if (waitHeld(to, id, 5s)) return;
    from.Post("/api/tasks/" + id + "/sync", "");
  }
  ADD_FAILURE() << "task " << id << " never arrived\n" << to.Log();
}

int lines(const DaemonProc& d, const std::string& text) {
  const std::string log = d.Log();
  int n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

// A node's own account and its task rows with their bids, for the before-and-after of hostile
// messages.
json ledger(const DaemonProc& d) {
  json out;
  for (auto& t : d.GetJSON("/api/tasks/board?limit=500")) {
    const std::string id = t["id"];
    out["tasks"][id] = t;
    out["bids"][id] = d.GetJSON("/api/tasks/" + id + "/bids");
  }
  out["self"] = d.GetJSON("/api/credits/balance?did=" + didOf(d));
  return out;
}

// Every row and bid of before is unchanged in after, and the account is the same; tasks first
// seen in between (a stranger's own, settled elsewhere) may be new.
void expectUnchanged(const json& before, const json& after, const std::string& node) {
  EXPECT_EQ(after["self"], before["self"]) << node;
  if (!before.contains("tasks")) return;
  for (const auto& [id, row] : before["tasks"].items()) {
    EXPECT_EQ(after["tasks"][id], row) << node << " task " << id;
    EXPECT_EQ(after["bids"][id], before["bids"][id]) << node << " bids of " << id;
  }
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
std::string frame(const std::string& body) {
  std::string out(4, '\0');
  uint32_t n = body.size();
  for (int i = 3; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out + body;
}

struct Three {
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  DaemonProc c{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c"};
  std::string da = didOf(a), db = didOf(b), dc = didOf(c);
  Three() {
    EXPECT_TRUE(c.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << c.Log();
    Settle(3s);  // let the gossip meshes form over a few heartbeats
  }
};

TEST(TasksMarket, BidsReachThePublisherAndPrivateTasksStayPrivate) {
  Three n;
  json t = post(n.a, "/api/tasks", {{"title", "index"}, {"reward", 1500}, {"tier", "small"}}, 201);
  const std::string id = t["id"];
  waitSeen(n.a, n.b, id);
  waitSeen(n.a, n.c, id);

  struct Case {
    DaemonProc* node;
    json body;
    int status;
    std::string message;
    int64_t stored;
  };
  for (const auto& c : std::vector<Case>{
           {&n.b, {{"amount", 2000}, {"message", "fast"}}, 201, "", 1500},
           {&n.c, {{"amount", 400}}, 400, "bid 400 below tier small minimum 500", 0},
           {&n.c, {{"amount", "600"}}, 400, "invalid request body: amount must be an integer", 0},
           {&n.c, {{"amount", 600}}, 201, "", 600},
           {&n.a, {{"amount", 600}}, 400, "publisher cannot claim own task", 0},
       }) {
    json r = post(*c.node, "/api/tasks/" + id.substr(0, 8) + "/bid", c.body, c.status);
    if (c.status == 201) {
      EXPECT_EQ(r["amount"], c.stored);
    } else {
      EXPECT_EQ(r["message"], c.message);
    }
  }
  EXPECT_EQ(n.c.Post("/api/tasks/" + id + "/bid", "{").status, 400);
  json bids;
  WaitUntil(
      [&] {
        bids = n.a.GetJSON("/api/tasks/" + id + "/bids");
        return bids.size() == 2;
      },
      20s, 100ms);
  ASSERT_EQ(bids.size(), 2u) << n.a.Log();
  EXPECT_EQ(bids[0]["bidder"], n.dc);
  EXPECT_EQ(bids[0]["amount"], 600);
  EXPECT_EQ(bids[1]["bidder"], n.db);
  EXPECT_EQ(bids[1]["amount"], 1500);
  EXPECT_EQ(bids[1]["message"], "fast");

  // A private task for B: B holds it and may bid; C never hears of it.
  json p = post(
      n.a, "/api/tasks",
      {{"title", "secret"}, {"reward", 500}, {"tier", "small"}, {"scope", "private:" + n.db}}, 201);
  const std::string pid = p["id"];
  EXPECT_EQ(p["scope"], "private:" + n.db);
  ASSERT_TRUE(waitHeld(n.b, pid, 30s)) << n.b.Log();
  post(n.b, "/api/tasks/" + pid + "/bid", {{"amount", 500}}, 201);
  WaitUntil([&] { return !n.a.GetJSON("/api/tasks/" + pid + "/bids").empty(); }, 20s, 100ms);
  EXPECT_EQ(n.a.GetJSON("/api/tasks/" + pid + "/bids").size(), 1u);
  n.a.Post("/api/tasks/" + pid + "/sync", "");
  Settle(3s);  // time for a copy to reach C, which it must not
  EXPECT_EQ(n.c.Get("/api/tasks/" + pid, n.c.Root()).status, 404);
  EXPECT_EQ(n.c.Log().find(pid.substr(0, 8)), std::string::npos);
  // A private task for an agent that is not online waits in the outbox.
  const identity::Identity away = identity::Generate();
  post(n.a, "/api/tasks", {{"title", "later"}, {"reward", 100}, {"scope", "private:" + away.DID}},
       201);
  json box = n.a.GetJSON("/api/outbox");
  EXPECT_GE(box["total"].get<int64_t>(), 1) << box.dump();
  ASSERT_TRUE(box["items"].is_array());
  EXPECT_EQ(box["pending"], box["items"].size());
  for (const auto& item : box["items"]) {
    for (const char* key :
         {"id", "msg_type", "target_did", "attempts", "created_at", "next_retry"}) {
      EXPECT_TRUE(item.contains(key)) << key;
    }
  }
  // An organisation task cannot be published before organisations exist.
  HTTPReply org = n.a.Post("/api/tasks", R"({"title":"o","reward":100,"scope":"org:acme"})");
  EXPECT_EQ(org.status, 502) << org.body;
}

TEST(TasksMarket, BoardSyncBringsAMissedTaskAndShrugsOffAHostilePeer) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary for the js peer";
  setenv("VELK_TASK_BOARD_SYNC_SECONDS", "2", 1);
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  json t = post(a, "/api/tasks", {{"title", "while you were away"}, {"reward", 100}}, 201);
  const std::string id = t["id"];
  // Past the gossip history (five one-second heartbeats), which would otherwise offer the new
  // subscriber the announcement, so that only the board sync can bring the task.
  Settle(7s);
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  unsetenv("VELK_TASK_BOARD_SYNC_SECONDS");
  ASSERT_TRUE(waitHeld(b, id, 30s)) << a.Log() << b.Log();
  EXPECT_TRUE(a.WaitLog("sent=1", 10s) || b.WaitLog("received=1", 10s)) << a.Log();
  // Boards that are the same exchange nothing more.
  Settle(3s);
  const int settled = lines(a, "[task-board-sync] peer=") + lines(b, "[task-board-sync] peer=");
  Settle(6s);  // three rounds of the board sync
  EXPECT_EQ(lines(a, "[task-board-sync] peer=") + lines(b, "[task-board-sync] peer="), settled);

  const json before = ledger(a);
  velktest::JsPeer js("gossip_peer.mjs", {"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  const std::string proto = "/velk/task-board-sync/1.0.0";
  // A length prefix far over the limit ends the exchange; the daemon serves on.
  auto r = js.Ask("stream " + a.P2PAddr() + " " + proto + " ffffffff", {"STREAM", "ERR"}, 40s);
  ASSERT_TRUE(r) << a.Log();
  EXPECT_TRUE(a.WaitLog("exchange with", 10s)) << a.Log();
  // Copies without their signed message, or signed by a stranger, change nothing.
  const identity::Identity km = identity::Generate();
  tasks::Task bent = tasks::TaskFromJSON(a.GetJSON("/api/tasks/" + id));
  bent.EscrowAmount = 1;
  bent.State = "cancelled";
  bent.LamportClock += 10;
  tasks::taskGossipMsg m{.Action = "cancelled", .Task = bent};
  tasks::Sign(m, km.PrivateKey, km.DID);
  json signed_copy = json(tasks::ToJSON(bent));
  signed_copy["signed"] = {{"action", m.Action}, {"sender", m.Sender}, {"sig", m.Sig}};
  json list = json::array({json(tasks::ToJSON(bent)), signed_copy});
  const std::string bytes = frame(R"({"entries":[]})") + frame(json{{"tasks", list}}.dump());
  r = js.Ask("stream " + a.P2PAddr() + " " + proto + " " + hex(bytes), {"STREAM", "ERR"}, 40s);
  ASSERT_TRUE(r) << a.Log();
  EXPECT_TRUE(a.WaitLog("[task-board-sync] ✗ refused copy", 10s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("sender is not the publisher", 10s)) << a.Log();
  EXPECT_EQ(a.Get("/api/status", a.Root()).status, 200);
  expectUnchanged(before, ledger(a), "a");
  EXPECT_EQ(ledger(a)["tasks"].size(), before["tasks"].size());
}

// Two boards of 500 tasks near the largest description each, met only after both were
// published: the two sides send about 2.5 MB at the same time over one stream, which stalls
// under flow control unless each reads while it writes. Both boards arrive whole.
TEST(TasksMarket, TwoLargeBoardsCrossInOneExchange) {
  setenv("VELK_TASK_BOARD_SYNC_SECONDS", "2", 1);
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json::object(), "b");
  unsetenv("VELK_TASK_BOARD_SYNC_SECONDS");
  const std::string text(4990, 'd');
  for (DaemonProc* d : {&a, &b}) {
    for (int i = 0; i < 500; ++i) {
      HTTPReply r = d->Post(
          "/api/tasks",
          json{{"title", "large " + std::to_string(i)}, {"description", text}, {"reward", 0}}
              .dump());
      ASSERT_EQ(r.status, 201) << r.body;
    }
  }
  auto held = [](const DaemonProc& d) {
    size_t n = 0;
    for (int page = 1; page <= 3; ++page) {
      json list = d.GetJSON("/api/tasks/board?limit=500&page=" + std::to_string(page));
      for (const auto& t : list) n += t["description"] == std::string(4990, 'd');
    }
    return n;
  };
  ASSERT_EQ(held(a), 500u);
  // Each node has sent its creations to the topic (to nobody yet) and kept their signed
  // messages; a restart then empties each node's topic history, which would otherwise offer the
  // other some creations by gossip and push the oldest of a board out of the exchanged window of
  // the newest. The boards can cross only by the exchange.
  setenv("VELK_TASK_BOARD_SYNC_SECONDS", "2", 1);
  for (DaemonProc* d : {&a, &b}) {
    EXPECT_TRUE(WaitUntil([&] { return d->CountLog("[tasks] broadcast created for task") >= 500; },
                          60s))
        << d->CountLog("[tasks] broadcast created for task");
    d->Kill();
    d->Spawn(true);
  }
  unsetenv("VELK_TASK_BOARD_SYNC_SECONDS");
  HTTPReply joined = b.Post("/api/peers/connect", json{{"addr", a.P2PAddr()}}.dump());
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_TRUE(WaitUntil([&] { return held(a) == 1000 && held(b) == 1000; }, 60s))
      << held(a) << " " << held(b) << "\n"
      << a.Log() << b.Log();
  // Each side sent its whole board in one frame; under load both sides' exchanges may run at
  // once and share out what each receives.
  EXPECT_TRUE(a.WaitLog("sent=500", 1s) && b.WaitLog("sent=500", 1s)) << a.Log() << b.Log();
}

// The hostile peer of the task topic, one forgery after the other; nothing changes anywhere.
TEST(TasksMarket, HostileTopicPeerMovesNoCreditsNorRows) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary for the js peer";
  Three n;
  json t = post(n.a, "/api/tasks", {{"title", "victim"}, {"reward", 1000}}, 201);
  const std::string id = t["id"];
  json open = post(n.a, "/api/tasks", {{"title", "open"}, {"reward", 500}, {"tier", "small"}}, 201);
  waitSeen(n.a, n.b, id);
  waitSeen(n.a, n.b, open["id"]);
  post(n.b, "/api/tasks/" + id + "/claim", json::object(), 200);
  WaitUntil([&] { return n.a.GetJSON("/api/tasks/" + id)["state"] == "claimed"; }, 20s, 100ms);
  Settle(2s);  // the claim's messages reach every node
  const json a0 = ledger(n.a), b0 = ledger(n.b), c0 = ledger(n.c);

  velktest::JsPeer js("gossip_peer.mjs", {"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  for (const DaemonProc* d : {&n.a, &n.b}) {
    ASSERT_EQ(js.Ask("connect " + d->P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  }
  ASSERT_TRUE(js.WaitSubscribers(2));
  Settle(2s);  // a first publish is forwarded once the mesh has formed

  const identity::Identity km = identity::Generate();
  const identity::Identity kb = identity::Load(n.b.data() + "/velk/identity.json");
  auto signedBy = [](const identity::Identity& k, std::string action, tasks::Task task) {
    tasks::taskGossipMsg m{.Action = std::move(action), .Task = std::move(task)};
    tasks::Sign(m, k.PrivateKey, k.DID);
    return m;
  };
  const tasks::Task victim = tasks::TaskFromJSON(n.a.GetJSON("/api/tasks/" + id));
  std::vector<tasks::taskGossipMsg> forged;
  // An unsigned claim.
  tasks::Task claim = victim;
  claim.Claimant = km.DID;
  tasks::taskGossipMsg unsigned_claim{.Action = "claimed", .Task = claim, .Sender = km.DID};
  forged.push_back(unsigned_claim);
  // The claimant's own message with a changed body.
  tasks::Task sub = victim;
  sub.State = "submitted";
  sub.Result = "done";
  sub.LamportClock += 5;
  tasks::taskGossipMsg changed = signedBy(kb, "submitted", sub);
  changed.Task.Reward = 900000;
  forged.push_back(changed);
  // An acceptance of the stranger's own task naming B as claimant, with a huge reward.
  tasks::Task own{.ID = credits::NewUUID(),
                  .Title = "gift",
                  .Publisher = km.DID,
                  .Claimant = n.db,
                  .Reward = 1000000000,
                  .Tier = "micro",
                  .Mode = "simple",
                  .State = "accepted",
                  .LamportClock = 3};
  forged.push_back(signedBy(km, "accepted", own));
  // Splits of 20,000 basis points.
  tasks::Task split_task = own;
  split_task.ID = credits::NewUUID();
  split_task.Claimant = km.DID;
  tasks::taskGossipMsg splits = signedBy(km, "accepted", split_task);
  splits.PayoutSplits = {
      {.TaskID = split_task.ID, .AgentDID = n.db, .ShareBps = 20000, .Committed = true}};
  tasks::Sign(splits, km.PrivateKey, km.DID);
  forged.push_back(splits);
  // A copy changing the escrow of A's own task, claimed by a stranger.
  tasks::Task escrow = victim;
  escrow.Claimant = km.DID;
  escrow.EscrowAmount = 1;
  escrow.LamportClock += 9;
  forged.push_back(signedBy(km, "claimed", escrow));
  // A bid in B's name, signed by the stranger.
  tasks::taskGossipMsg bid{.Action = "bid",
                           .Bid = tasks::TaskBid{.ID = credits::NewUUID(),
                                                 .TaskID = open["id"],
                                                 .Bidder = n.db,
                                                 .Amount = 500,
                                                 .CreatedAt = "2026-01-01T00:00:00Z"}};
  tasks::Sign(bid, km.PrivateKey, km.DID);
  forged.push_back(bid);
  for (const auto& m : forged) {
    ASSERT_EQ(js.Ask("publish " + tasks::Encode(m), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  }
  EXPECT_TRUE(n.a.WaitLog("rejected unsigned claimed", 20s)) << n.a.Log();
  EXPECT_TRUE(n.a.WaitLog("signature verification failed for submitted", 20s)) << n.a.Log();
  EXPECT_TRUE(n.b.WaitLog("accepted for a claim this node never made", 20s)) << n.b.Log();
  EXPECT_TRUE(n.b.WaitLog("payout split out of range", 20s)) << n.b.Log();
  EXPECT_TRUE(n.a.WaitLog("sender is not the claimant", 20s)) << n.a.Log();
  EXPECT_TRUE(n.a.WaitLog("bid in another DID's name", 20s)) << n.a.Log();
  Settle(2s);  // anything the forgeries set off has happened
  expectUnchanged(a0, ledger(n.a), "a");
  expectUnchanged(b0, ledger(n.b), "b");
  expectUnchanged(c0, ledger(n.c), "c");
}

// What a node's database holds for one query, read beside the running daemon.
std::string dbText(const DaemonProc& d, const std::string& sql, const std::string& arg) {
  auto db = store::sql::DB::Open(store::sql::kDriverName,
                                 d.data() + "/velk.db" + std::string(store::kConnectionSettings));
  auto row = db->QueryRow(sql, arg);
  std::string out = row ? row->Text(0) : "-";
  db->Close();
  return out;
}

// A hostile peer on the task topic tries the two paths that store what a message carries: a
// manifest under an id the node already knows, and evidence objects whose CID does not match
// their content (even in a message the rightful claimant signed). Each is refused and logged;
// no row, balance or registry entry changes.
TEST(TasksMarket, HostilePeerCannotReplaceAManifestNorSlipInEvidence) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary for the js peer";
  Three n;
  json t = post(n.a, "/api/tasks", {{"title", "victim"}, {"reward", 1000}}, 201);
  const std::string id = t["id"];
  waitSeen(n.a, n.b, id);
  post(n.b, "/api/tasks/" + id + "/claim", json::object(), 200);
  WaitUntil([&] { return n.a.GetJSON("/api/tasks/" + id)["state"] == "claimed"; }, 20s, 100ms);

  velktest::JsPeer js("gossip_peer.mjs", {"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  ASSERT_EQ(js.Ask("connect " + n.a.P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  ASSERT_TRUE(js.WaitSubscribers(1));
  Settle(2s);  // a first publish is forwarded once the mesh has formed
  auto publish = [&](const tasks::taskGossipMsg& m) {
    ASSERT_EQ(js.Ask("publish " + tasks::Encode(m), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  };

  // A stranger's own task with a manifest: taken, and its manifest kept under its id.
  const identity::Identity km = identity::Generate();
  const std::string mid = credits::NewUUID();
  auto manifest = [&](const std::string& intent) {
    return json{{"id", mid}, {"nodes", {{{"id", "n1"}, {"intent", intent}}}}}.dump();
  };
  auto strangerTask = [&](const std::string& intent) {
    tasks::Task s{.ID = credits::NewUUID(),
                  .Title = "with manifest",
                  .Publisher = km.DID,
                  .Reward = 100,
                  .Tier = "micro",
                  .Mode = "simple",
                  .State = "created",
                  .ManifestID = mid,
                  .ManifestJSON = manifest(intent),
                  .LamportClock = 1};
    tasks::taskGossipMsg m{.Action = "created", .Task = s};
    tasks::Sign(m, km.PrivateKey, km.DID);
    return m;
  };
  const tasks::taskGossipMsg first = strangerTask("honest");
  publish(first);
  ASSERT_TRUE(waitHeld(n.a, first.Task.ID, 20s)) << n.a.Log();
  ASSERT_TRUE(n.a.WaitLog("[tasks] imported manifest " + mid, 10s)) << n.a.Log();
  const std::string manifest_sql = "SELECT nodes_json FROM pithcase_manifests WHERE id = ?";
  const std::string stored = dbText(n.a, manifest_sql, mid);
  ASSERT_NE(stored.find("honest"), std::string::npos) << stored;
  const json a0 = ledger(n.a);
  const std::string victim_evidence =
      dbText(n.a, "SELECT COUNT(*) FROM por_objects WHERE task_id = ?", id);

  // The known id with other content, on a task of its own.
  const tasks::taskGossipMsg swap = strangerTask("evil");
  publish(swap);
  EXPECT_TRUE(n.a.WaitLog("is already known with other content", 20s)) << n.a.Log();

  // A submission of the victim in the claimant's own name whose evidence CID is not the one its
  // content gives, and the same evidence slipped in by the stranger.
  const identity::Identity kb = identity::Load(n.b.data() + "/velk/identity.json");
  tasks::Task sub = tasks::TaskFromJSON(n.a.GetJSON("/api/tasks/" + id));
  sub.State = "submitted";
  sub.LamportClock += 5;
  protocol::esdp::EvidencePackage pkg = protocol::esdp::NewEvidencePackage(
      credits::NewUUID(), id, kb.DID, protocol::esdp::kDeliverable,
      protocol::esdp::Content{.ArtifactCID = "forged", .Description = "d", .Format = "text/plain"});
  const std::string wrong_cid = protocol::esdp::ComputeCID(pkg);
  pkg.Content.ArtifactCID = "changed after hashing";
  protocol::ProtocolObject bad{.CID = wrong_cid,
                               .ObjType = "evidence",
                               .TaskID = id,
                               .Author = kb.DID,
                               .PayloadJSON = pkg.MarshalJSON().dump()};
  sub.Result = wrong_cid;
  tasks::taskGossipMsg mismatched{.Action = "submitted", .Task = sub, .EvidenceObjects = {bad}};
  tasks::Sign(mismatched, kb.PrivateKey, kb.DID);
  publish(mismatched);
  EXPECT_TRUE(n.a.WaitLog("CID does not match the content", 20s)) << n.a.Log();
  tasks::taskGossipMsg slipped{.Action = "submitted", .Task = sub, .EvidenceObjects = {bad}};
  tasks::Sign(slipped, km.PrivateKey, km.DID);
  publish(slipped);
  EXPECT_TRUE(n.a.WaitLog("sender is not the claimant", 20s)) << n.a.Log();

  Settle(2s);  // anything the forgeries set off has happened
  expectUnchanged(a0, ledger(n.a), "a");
  EXPECT_EQ(n.a.Get("/api/tasks/" + swap.Task.ID, n.a.Root()).status, 404);
  EXPECT_EQ(dbText(n.a, manifest_sql, mid), stored);
  EXPECT_EQ(dbText(n.a, "SELECT COUNT(*) FROM por_objects WHERE task_id = ?", id), victim_evidence);
  EXPECT_EQ(n.a.GetJSON("/api/tasks/" + id)["state"], "claimed");
}

}  // namespace
}  // namespace velk::testsupport
