// Trust between task nodes across three real daemons on loopback: a claimant that loses a claim
// race while it was away gets its deposit back at once, only the publisher reclaims, and every
// account on every node replays from its credit events afterwards.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <regex>

#include "internal/credits/credits.h"
#include "internal/identity/identity.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/tasks/deposit_lock.h"
#include "internal/tasks/gossip.h"
#include "jws/jws.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/ledger_replay.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

std::pair<int64_t, int64_t> money(const DaemonProc& d, const std::string& did) {
  json a = account(d, did);
  return {a.value("shell_balance", int64_t{-1}), a.value("locked_shell", int64_t{-1})};
}

struct Three {
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  // C joins by hand, so that a restart leaves it alone until it joins again.
  DaemonProc c{dir, true, json::object(), "c"};
  std::string da = didOf(a), db = didOf(b), dc = didOf(c);
  Three() {
    join(c);
    EXPECT_TRUE(b.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << b.Log();
    Settle(3s);  // let the gossip meshes form over a few heartbeats
  }
  void join(const DaemonProc& d) {
    HTTPReply r = d.Post("/api/peers/connect", json{{"addr", a.P2PAddr()}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }
};

// C is away while B claims; back, it claims its stale copy. A refuses that claim and answers C
// with its own copy, so C's claim is void within seconds: its deposit back with its event, its
// run ended. A then accepts B's work and the balances are those of one claim.
TEST(TasksTrust, TheLoserOfAClaimRaceIsAnsweredAndGetsItsDepositBack) {
  Three n;
  json t = post(n.a, "/api/tasks", {{"title", "race"}, {"reward", 1000}, {"require_deposit", true}},
                201);
  const std::string id = t["id"];
  ASSERT_EQ(waitSeen(n.a, n.b, id), "created") << n.b.Log();
  ASSERT_EQ(waitSeen(n.a, n.c, id), "created") << n.c.Log();
  n.c.Kill();
  post(n.b, "/api/tasks/" + id + "/claim", json::object());
  ASSERT_EQ(waitState(n.a, id, "claimed"), "claimed") << n.a.Log();
  ASSERT_EQ(n.a.GetJSON("/api/tasks/" + id)["claimant"], n.db);

  n.c.Spawn(true);
  const auto before = money(n.c, n.dc);
  json claim = post(n.c, "/api/tasks/" + id + "/claim", json::object());
  ASSERT_EQ(claim["claimant"], n.dc) << claim.dump();
  EXPECT_EQ(money(n.c, n.dc), std::make_pair(before.first - 300, before.second + 300));
  n.join(n.c);
  ASSERT_TRUE(n.a.WaitLog("our claimed copy sent to", 30s)) << n.a.Log();
  EXPECT_TRUE(WaitUntil([&] { return money(n.c, n.dc) == before; }, 30s)) << n.c.Log();
  json copy = n.c.GetJSON("/api/tasks/" + id);
  EXPECT_EQ(copy["claimant"], n.db);
  json runs = n.c.GetJSON("/api/tasks/" + id + "/runs")["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "voided");
  EXPECT_EQ(n.a.GetJSON("/api/tasks/" + id)["claimant"], n.db);

  // B's work is accepted: B is paid, C's account stays where it was before its claim.
  HTTPReply up = n.b.Post("/api/tasks/" + id + "/bundle",
                          R"({"task":{"title":"done"},"deliverable":{"content":"fini"}})");
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(n.a.WaitLog("[bundle] received", 30s)) << n.a.Log();
  post(n.b, "/api/tasks/" + id + "/submit", {{"result", "fini"}});
  ASSERT_EQ(waitState(n.a, id, "submitted"), "submitted") << n.a.Log();
  post(n.a, "/api/tasks/" + id + "/accept", json::object());
  ASSERT_EQ(waitState(n.b, id, "accepted"), "accepted") << n.b.Log();
  EXPECT_TRUE(WaitUntil(
      [&] { return money(n.b, n.db) == std::make_pair(int64_t{6000}, int64_t{0}); }, 20s));
  EXPECT_EQ(money(n.a, n.da), std::make_pair(int64_t{3950}, int64_t{0}));
  EXPECT_EQ(waitState(n.c, id, "accepted"), "accepted") << n.c.Log();
  EXPECT_EQ(money(n.c, n.dc), before);
  expectReplays(n.a, "a");
  expectReplays(n.b, "b");
  expectReplays(n.c, "c");
}

// Reclaim is the publisher's: the claimant and a stranger are refused with 403 and no balance
// moves; the publisher's reclaim returns the task to the market and the claimant's node gives
// its deposit back with its event.
TEST(TasksTrust, OnlyThePublisherReclaims) {
  Three n;
  json t = post(n.a, "/api/tasks",
                {{"title", "stalled"}, {"reward", 1000}, {"require_deposit", true}}, 201);
  const std::string id = t["id"];
  ASSERT_EQ(waitSeen(n.a, n.b, id), "created") << n.b.Log();
  ASSERT_EQ(waitSeen(n.a, n.c, id), "created") << n.c.Log();
  post(n.b, "/api/tasks/" + id + "/claim", json::object());
  ASSERT_EQ(waitState(n.a, id, "claimed"), "claimed") << n.a.Log();
  ASSERT_EQ(waitState(n.c, id, "claimed"), "claimed") << n.c.Log();
  const auto a0 = money(n.a, n.da), b0 = money(n.b, n.db), c0 = money(n.c, n.dc);
  struct Case {
    std::string name;
    DaemonProc* node;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"claimant", &n.b, 403}, {"stranger", &n.c, 403}}) {
    SCOPED_TRACE(c.name);
    HTTPReply r = c.node->Post("/api/tasks/" + id + "/reclaim", R"({"reason":"mine"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["message"], "only publisher can perform this action");
  }
  EXPECT_EQ(money(n.a, n.da), a0);
  EXPECT_EQ(money(n.b, n.db), b0);
  EXPECT_EQ(money(n.c, n.dc), c0);
  EXPECT_EQ(n.b.GetJSON("/api/tasks/" + id)["state"], "claimed");
  // Only the claimant announces a claimed task again; anyone else's would be refused.
  for (const auto& [node, status] :
       std::vector<std::pair<DaemonProc*, int>>{{&n.a, 409}, {&n.c, 409}, {&n.b, 200}}) {
    HTTPReply s = node->Post("/api/tasks/" + id + "/sync", "");
    EXPECT_EQ(s.status, status) << s.body;
    if (status == 409) {
      EXPECT_EQ(json::parse(s.body)["message"],
                "only the task's claimant announces it in state 'claimed'");
    }
  }
  json r = post(n.a, "/api/tasks/" + id + "/reclaim", {{"reason", "stalled"}});
  EXPECT_EQ(r["state"], "created");
  EXPECT_EQ(r["deposit_refunded"], 0);  // the deposit is held on the claimant's node
  EXPECT_EQ(waitState(n.b, id, "created"), "created") << n.b.Log();
  EXPECT_TRUE(WaitUntil(
      [&] { return money(n.b, n.db) == std::make_pair(b0.first + 300, int64_t{0}); }, 20s))
      << n.b.Log();
  EXPECT_EQ(n.b.GetJSON("/api/tasks/" + id + "/runs")["runs"][0]["status"], "voided");
  EXPECT_EQ(money(n.a, n.da), a0);
  expectReplays(n.a, "a");
  expectReplays(n.b, "b");
  expectReplays(n.c, "c");
}

// The timers of the daemons started while one is alive tick every second and their claims
// start with a short lease.
struct ShortLeases {
  explicit ShortLeases(int lease_seconds) {
    setenv("VELK_TASK_TIMER_TICK", "1s", 1);
    setenv("VELK_TASK_CLAIM_LEASE", (std::to_string(lease_seconds) + "s").c_str(), 1);
  }
  ~ShortLeases() {
    unsetenv("VELK_TASK_TIMER_TICK");
    unsetenv("VELK_TASK_CLAIM_LEASE");
  }
};

int64_t claimExpires(const DaemonProc& d, const std::string& id) {
  return d.GetJSON("/api/tasks/" + id).value("claim_expires", int64_t{0});
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// B claims A's deposit task and keeps its claim alive for a while, then falls silent (its
// daemon is stopped). A's node follows the lease from B's news and, once it has run out, puts
// the task back on the market itself, once; C takes it, and B, back, has its deposit returned
// with its event, once. Both nodes' quota answers show the largest task B's claim gate allows.
TEST(TasksTrust, ThePublisherEndsTheClaimOfAClaimantThatFellSilent) {
  ShortLeases leases(ScaledSeconds(15));
  Three n;
  json t = post(n.a, "/api/tasks",
                {{"title", "silent"}, {"reward", 1000}, {"require_deposit", true}}, 201);
  const std::string id = t["id"];
  ASSERT_EQ(waitSeen(n.a, n.b, id), "created") << n.b.Log();
  ASSERT_EQ(waitSeen(n.a, n.c, id), "created") << n.c.Log();
  const auto b0 = money(n.b, n.db);
  post(n.b, "/api/tasks/" + id + "/claim", json::object());
  EXPECT_EQ(money(n.b, n.db), std::make_pair(b0.first - 300, b0.second + 300));
  ASSERT_EQ(waitState(n.a, id, "claimed"), "claimed") << n.a.Log();
  EXPECT_EQ(n.a.GetJSON("/api/tasks/" + id)["claimant"], n.db);
  EXPECT_TRUE(WaitUntil([&] { return claimExpires(n.a, id) == claimExpires(n.b, id); }, 10s))
      << n.a.Log();
  for (const DaemonProc* d : {&n.a, &n.b}) {
    json q = d->GetJSON("/api/quotas/" + n.db);
    EXPECT_EQ(q["task_tier"], "MARKET_LIMITED") << q.dump();
    EXPECT_EQ(q["accept_task_max"], 5000) << q.dump();
  }

  // A heartbeat moves the lease on here and, by B's news, on A's node.
  json hb = post(n.b, "/api/tasks/" + id + "/heartbeat", {{"ttl_seconds", ScaledSeconds(25)}});
  ASSERT_EQ(hb["ok"], true) << hb.dump();
  const int64_t renewed = claimExpires(n.b, id);
  EXPECT_TRUE(WaitUntil([&] { return claimExpires(n.a, id) == renewed; }, 10s)) << n.a.Log();
  ASSERT_EQ(n.a.GetJSON("/api/tasks/" + id)["state"], "claimed");

  n.b.Kill();
  const std::string reaped = "[lease-reaper] task " + id.substr(0, 8) + " reclaimed";
  ASSERT_TRUE(n.a.WaitLog(reaped, 60s)) << n.a.Log();
  EXPECT_GE(std::time(nullptr), renewed) << "the lease ran its course first";
  ASSERT_EQ(waitState(n.a, id, "created"), "created") << n.a.Log();
  ASSERT_EQ(waitState(n.c, id, "created"), "created") << n.c.Log();
  post(n.c, "/api/tasks/" + id + "/claim", json::object());
  ASSERT_TRUE(WaitUntil([&] { return n.a.GetJSON("/api/tasks/" + id)["claimant"] == n.dc; }, 30s))
      << n.a.Log();

  n.b.Spawn(true);
  EXPECT_TRUE(WaitUntil([&] { return money(n.b, n.db) == b0; }, 60s)) << n.b.Log();
  json events = n.b.GetJSON("/api/credits/events?did=" + n.db + "&limit=200");
  if (events.is_object() && events.contains("events")) events = events["events"];
  int returned = 0;
  for (const auto& e : events) {
    returned += e.value("type", "") == "release.escrow" && e.value("ref_id", "") == id;
  }
  EXPECT_EQ(returned, 1) << events.dump();
  Settle(2s);  // a late copy of the news finds nothing more to return
  EXPECT_EQ(money(n.b, n.db), b0);
  EXPECT_EQ(countOf(n.a.Log(), reaped), 1) << n.a.Log();
  expectReplays(n.a, "a");
  expectReplays(n.b, "b");
  expectReplays(n.c, "c");
}

// A fresh key's claim on an open deposit task, without a proof of its deposit lock or with a
// forged one, is refused on every node: the task stays open, and an honest node's claim with
// its own proof then holds everywhere.
TEST(TasksTrust, AClaimWithoutItsDepositLockIsRefusedEverywhere) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary for the js peer";
  Three n;
  json t = post(n.a, "/api/tasks",
                {{"title", "guarded"}, {"reward", 1000}, {"require_deposit", true}}, 201);
  const std::string id = t["id"];
  ASSERT_EQ(waitSeen(n.a, n.b, id), "created") << n.b.Log();
  ASSERT_EQ(waitSeen(n.a, n.c, id), "created") << n.c.Log();

  velktest::JsPeer js("gossip_peer.mjs", {"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  for (const DaemonProc* d : {&n.a, &n.b, &n.c}) {
    ASSERT_EQ(js.Ask("connect " + d->P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  }
  ASSERT_TRUE(js.WaitSubscribers(3));
  Settle(2s);  // a first publish is forwarded once the mesh has formed

  const identity::Identity km = identity::Generate(), other = identity::Generate();
  const tasks::Task open = tasks::TaskFromJSON(n.a.GetJSON("/api/tasks/" + id));
  auto claim = [&](const std::string& lock, std::optional<credits::EventNode> proof) {
    tasks::Task c = open;
    c.State = "claimed";
    c.Claimant = km.DID;
    c.DepositAmount = 300;
    c.ClaimLock = lock;
    c.ClaimExpires = std::time(nullptr) + 300;
    c.ClaimedAt = c.StateEnteredAt = "2026-12-17T05:00:00Z";
    tasks::taskGossipMsg m{.Action = "claimed", .Task = c};
    tasks::Sign(m, km.PrivateKey, km.DID);
    m.DepositLock = std::move(proof);
    return tasks::Encode(m);
  };
  // A lock entry of the fresh key's chain over this claim, signed by another key.
  const std::string lock = km.DID + ":1:00000000000000ff";
  tasks::Task locked = open;
  locked.Claimant = km.DID;
  locked.DepositAmount = 300;
  locked.ClaimLock = lock;
  credits::EventNode forged{.ChainDID = km.DID,
                            .PrevID = "0",
                            .EventType = "lock.escrow",
                            .Payload = tasks::DepositLockPayload(locked),
                            .Timestamp = 1};
  forged.ID = credits::ComputeEventID(forged.PrevID, forged.EventType, forged.Payload, 1);
  forged.Signature = jws::Sign(other.PrivateKey, km.DID, forged.Payload);
  for (const std::string& m :
       {claim(km.DID + ":1:00000000000000aa", std::nullopt), claim(lock, forged)}) {
    ASSERT_EQ(js.Ask("publish " + m, {"PUBLISHED", "ERR"}).value_or(""), "PUBLISHED");
  }
  for (const DaemonProc* d : {&n.a, &n.b, &n.c}) {
    EXPECT_TRUE(d->WaitLog("claim carries no proof of its deposit lock", 20s)) << d->Log();
    EXPECT_TRUE(d->WaitLog("deposit proof signature", 20s)) << d->Log();
  }
  for (const DaemonProc* d : {&n.a, &n.b, &n.c}) {
    json copy = d->GetJSON("/api/tasks/" + id);
    EXPECT_EQ(copy["state"], "created") << copy.dump();
    EXPECT_FALSE(copy.contains("claimant")) << copy.dump();
  }

  post(n.b, "/api/tasks/" + id + "/claim", json::object());
  for (const DaemonProc* d : {&n.a, &n.c}) {
    EXPECT_TRUE(WaitUntil([&] { return d->GetJSON("/api/tasks/" + id)["claimant"] == n.db; }, 30s))
        << d->Log();
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return money(n.b, n.db) == std::make_pair(int64_t{4700}, int64_t{300}); }, 10s))
      << money(n.b, n.db).first << "/" << money(n.b, n.db).second << "\n"
      << n.b.Log();
  expectReplays(n.a, "a");
  expectReplays(n.b, "b");
  expectReplays(n.c, "c");
}

// A hostile js-libp2p peer floods the task topic: a task with a 300,000-byte title, then many
// small ones from one key and one each from a thousand keys. The big one is refused whole, each
// key stores at most its allowance, new accounts stop at the minute's allowance, what the peer
// sends beyond the topic's rate limit is dropped and counted, the daemon's memory stays flat and
// its board stays readable.
TEST(TasksTrust, AFloodOfTasksFromPeersIsHeldToTheLimits) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary for the js peer";
  TempDir dir;
  std::optional<SmallQuarantine> small(std::in_place);  // so that RSS shows what the daemon holds
  DaemonProc a(dir, true,
               json{{"task_open_per_publisher", 10},
                    {"task_created_per_hour", 30},
                    {"task_new_accounts_per_minute", 15}},
               "a");
  small.reset();
  velktest::JsPeer js("gossip_peer.mjs", {"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  ASSERT_EQ(js.Ask("connect " + a.P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  ASSERT_TRUE(js.WaitSubscribers(1));
  Settle(2s);  // a first publish is forwarded once the mesh has formed
  auto created = [](const identity::Identity& k, std::string title) {
    tasks::Task t{.ID = credits::NewUUID(),
                  .Title = std::move(title),
                  .Publisher = k.DID,
                  .Tier = "micro",
                  .Mode = "help_wanted",
                  .State = "created",
                  .CreatedAt = "2026-01-01T00:00:00Z",
                  .StateEnteredAt = "2026-01-01T00:00:00Z"};
    tasks::taskGossipMsg m{.Action = "created", .Task = t};
    tasks::Sign(m, k.PrivateKey, k.DID);
    return tasks::Encode(m);
  };
  auto publish = [&](const std::string& data) {
    ASSERT_EQ(js.Ask("publish " + data, {"PUBLISHED", "ERR"}).value_or(""), "PUBLISHED");
  };
  const identity::Identity key = identity::Generate();
  const int64_t rss0 = ProcStatusKB(a.pid(), "VmRSS");
  publish(created(key, std::string(300000, 't')));
  ASSERT_TRUE(a.WaitLog("title exceeds 500 bytes", 20s)) << a.Log();
  // Each gossip message from this peer is either handled or dropped by the per-peer rate limit
  // of the topic loop; the daemon's counters account for every one.
  auto counted = [&] {
    HTTPReply m = a.Get("/api/metrics", a.Root());
    static const std::regex line(
        R"re(velk_gossip_messages_in\{topic="/velk/tasks(_ratelimited)?"\} (\d+))re");
    int64_t handled = 0, limited = 0;
    for (std::sregex_iterator it(m.body.begin(), m.body.end(), line), end; it != end; ++it) {
      ((*it)[1].matched ? limited : handled) += std::stoll((*it)[2]);
    }
    return std::make_pair(handled, limited);
  };
  auto caught_up = [&](int64_t sent) {
    return WaitUntil([&] { return counted().first + counted().second >= sent; }, 60s);
  };
  // A thousand small tasks from the one key and one each from a thousand fresh keys, in turn,
  // so that both kinds reach the intake limits within what the rate limit lets through. They go
  // in waited batches of 200: the topic's receive buffer holds 256 and drops the rest.
  const int kEach = 1000;
  int64_t sent = 1;
  for (int i = 0; i < kEach; ++i) {
    publish(created(key, "small " + std::to_string(i)));
    publish(created(identity::Generate(), "fresh"));
    sent += 2;
    if (sent % 200 == 1) {
      ASSERT_TRUE(caught_up(sent))
          << counted().first << " handled, " << counted().second << " rate-limited of " << sent;
    }
  }
  EXPECT_TRUE(caught_up(sent)) << counted().first << " handled, " << counted().second
                               << " rate-limited of " << sent;
  const auto [handled, limited] = counted();
  EXPECT_EQ(handled + limited, sent);
  EXPECT_GT(limited, 0);
  EXPECT_TRUE(WaitUntil([&] { return a.CountLog("[tasks] gossip received msg") >= handled; }, 30s))
      << a.CountLog("[tasks] gossip received msg") << "/" << handled;
  EXPECT_TRUE(a.WaitLog("open tasks here (limit 10)", 10s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("more than 15 new accounts this minute", 10s)) << a.Log();
  auto stored = [&](const std::string& where) {
    auto db = store::sql::DB::Open(store::sql::kDriverName,
                                   a.data() + "/velk.db" + std::string(store::kConnectionSettings));
    int64_t n = db->QueryRow("SELECT COUNT(*) FROM " + where)->Int(0);
    db->Close();
    return n;
  };
  EXPECT_EQ(stored("tasks WHERE publisher = '" + key.DID + "'"), 10);
  // The first key's account is one of the minute's fifteen.
  EXPECT_EQ(stored("tasks"), 10 + 14);
  EXPECT_LE(stored("peers"), 2 + 15);
  EXPECT_EQ(stored("tasks WHERE length(title) > 500"), 0);
  // Memory stays flat: what the flood stored is small, and nothing it carried is kept.
  EXPECT_LT(ProcStatusKB(a.pid(), "VmRSS") - rss0, 64 * 1024) << rss0;
  HTTPReply board = a.Get("/api/tasks/board?limit=500", a.Root());
  ASSERT_EQ(board.status, 200);
  EXPECT_LT(board.body.size(), 100u * 1024);
}

}  // namespace
}  // namespace velk::testsupport
