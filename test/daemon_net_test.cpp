// Daemons as processes on one machine, each with its own data folder, API port and libp2p
// port on loopback: they find each other through the bootstrap setting and the connect
// endpoint, list each other as peers, and a js-libp2p node that dials one appears among its
// peers. Run inside scripts/netns-run.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/credits/credits.h"
#include "internal/identity/identity.h"
#include "internal/tasks/gossip.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls GET /api/peers until it lists peer; the last answer.
json waitPeer(const DaemonProc& d, const std::string& peer) {
  json list;
  bool listed = WaitUntil(
      [&] {
        list = d.GetJSON("/api/peers");
        for (const auto& p : list["peers"]) {
          if (p["peer_id"] == peer) return true;
        }
        return false;
      },
      10s);
  if (listed) return list;
  ADD_FAILURE() << "peer " << peer << " never listed: " << list.dump();
  return list;
}

bool lists(const json& peers, const std::string& peer) {
  for (const auto& p : peers["peers"]) {
    if (p["peer_id"] == peer) return true;
  }
  return false;
}

std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

TEST(DaemonNet, BootstrapAndConnectEndpointLinkDaemons) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  const std::string a_peer = peerOf(a);
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  const std::string b_peer = peerOf(b);

  // b dials a from its settings; each lists the other with the address it knows.
  json on_a = waitPeer(a, b_peer);
  json on_b = waitPeer(b, a_peer);
  EXPECT_EQ(on_b["count"], on_b["peers"].size());
  for (const auto& p : on_b["peers"]) {
    if (p["peer_id"] == a_peer) {
      EXPECT_NE(p["addrs"].dump().find(a.P2PAddr().substr(0, 20)), std::string::npos)
          << on_b.dump();
    }
  }
  EXPECT_TRUE(lists(on_a, b_peer));
  EXPECT_TRUE(b.WaitLog("[p2p] bootstrap ", 5s)) << b.Log();

  json quality = b.GetJSON("/api/peers/quality");
  ASSERT_GE(quality["count"], 1) << quality.dump();
  for (const auto& q : quality["peers"]) {
    if (q["peer_id"] != a_peer) continue;
    EXPECT_EQ(q["path_kind"], "lan");
    EXPECT_GE(q["active_conns"], 1);
    EXPECT_TRUE(q["primary_path"].get<std::string>().starts_with("/ip4/127.0.0.1/tcp/"));
    EXPECT_TRUE(q["latency_ewma_ms"].is_number_integer());
  }
  EXPECT_GE(a.GetJSON("/api/status")["peers"], 1);

  // A third daemon joins through the connect endpoint.
  DaemonProc c(dir, true, json::object(), "c");
  const std::string c_peer = peerOf(c);
  HTTPReply joined = c.Post("/api/peers/connect", json{{"addr", a.P2PAddr()}}.dump());
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(json::parse(joined.body), (json{{"ok", true}, {"peer_id", a_peer}}));
  EXPECT_TRUE(lists(c.GetJSON("/api/peers"), a_peer));
  waitPeer(a, c_peer);

  struct Bad {
    std::string body;
    int status;
    std::string starts;
  };
  const std::string nobody = "/ip4/127.0.0.1/tcp/" + std::to_string(FreePort()) + "/p2p/" + b_peer;
  for (const auto& t : std::vector<Bad>{
           {"", 400, "addr field required (multiaddr with /p2p/<peerID>)"},
           {R"({"addr":""})", 400, "addr field required (multiaddr with /p2p/<peerID>)"},
           {R"({"addr":7})", 400, "addr field required (multiaddr with /p2p/<peerID>)"},
           {R"({"addr":"nope"})", 400, "invalid multiaddr: "},
           {R"({"addr":"/ip4/127.0.0.1/tcp/4001"})", 400, "multiaddr must include /p2p/<peerID>: "},
           {json{{"addr", nobody}}.dump(), 502, "connect failed: "}}) {
    HTTPReply r = c.Post("/api/peers/connect", t.body);
    EXPECT_EQ(r.status, t.status) << t.body << " " << r.body;
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_TRUE(j["message"].get<std::string>().starts_with(t.starts)) << r.body;
  }
}

// One of two daemons restarts three times in a minute, the two in turn or the same one each
// time (the new process dials the other from its journal and its bootstrap list, so for a
// moment there are two connections): within 5 s of each reconnect names, a card, room posts and
// tasks published on either side cross to the other.
TEST(DaemonNet, GossipCrossesWithinSecondsOfARestart) {
  struct Case {
    const char* name;
    std::string restarts;  // who restarts in each round
  };
  for (const Case& c : {Case{"in turn", "bab"}, Case{"the same node", "bbb"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonProc a(dir, true, json::object(), "a");
    DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
    const std::string a_peer = peerOf(a), b_peer = peerOf(b);
    const std::string a_did = a.GetJSON("/api/status")["did"];
    const std::string b_did = b.GetJSON("/api/status")["did"];
    for (const DaemonProc* d : {&a, &b})
      ASSERT_EQ(d->Post("/api/topics", json{{"name", "lobby"}}.dump()).status, 200);
    waitPeer(a, b_peer);
    waitPeer(b, a_peer);
    auto has = [](const json& list, const char* field, const std::string& key,
                  const std::string& want) {
      for (const auto& e : list[field])
        if (e.value(key, "") == want) return true;
      return false;
    };
    auto on_board = [](const DaemonProc& d, const std::string& title) {
      json board = d.GetJSON("/api/tasks/board");
      for (const auto& t : board)
        if (t.is_object() && t.value("title", "") == title) return true;
      return false;
    };
    const auto first_restart = std::chrono::steady_clock::now();
    for (size_t round = 0; round < c.restarts.size(); round++) {
      SCOPED_TRACE("restart " + std::to_string(round));
      DaemonProc& restarted = c.restarts[round] == 'a' ? a : b;
      DaemonProc& other = c.restarts[round] == 'a' ? b : a;
      const std::string other_did = &other == &a ? a_did : b_did;
      restarted.Kill();
      restarted.Spawn(true);
      // Room membership lives with the process: the new one joins again.
      ASSERT_EQ(restarted.Post("/api/topics", json{{"name", "lobby"}}.dump()).status, 200);
      waitPeer(a, b_peer);
      waitPeer(b, a_peer);
      const Deadline deadline(5s);
      const std::string r = std::to_string(round);
      const std::string name = "agent://restart-" + r, other_name = "agent://stayed-" + r;
      for (auto [d, n] : {std::pair{&restarted, name}, std::pair{&other, other_name}}) {
        ASSERT_EQ(
            d->Post("/api/ans/register?confirm=true", json{{"name", n}}.dump(), d->Root()).status,
            200);
      }
      ASSERT_EQ(other.Post("/api/adp/publish", json{{"description", "round " + r}}.dump()).status,
                200);
      ASSERT_EQ(
          restarted.Post("/api/topics/lobby/send", json{{"body", "from restarted " + r}}.dump())
              .status,
          200);
      ASSERT_EQ(
          other.Post("/api/topics/lobby/send", json{{"body", "from other " + r}}.dump()).status,
          200);
      for (auto [d, title] :
           {std::pair{&other, "from other " + r}, std::pair{&restarted, "from restarted " + r}}) {
        HTTPReply task = d->Post("/api/tasks", json{{"title", title}, {"reward", 100}}.dump());
        ASSERT_EQ(task.status, 201) << task.body;
      }
      EXPECT_TRUE(deadline.Until([&] {
        return has(other.GetJSON("/api/ans/records"), "records", "name", name) &&
               has(restarted.GetJSON("/api/ans/records"), "records", "name", other_name);
      })) << "names";
      EXPECT_TRUE(deadline.Until([&] {
        json cards = restarted.GetJSON("/api/adp/cards");
        for (const auto& card : cards["cards"])
          if (card.value("did", "") == other_did && card.value("description", "") == "round " + r)
            return true;
        return false;
      })) << "card";
      EXPECT_TRUE(deadline.Until([&] {
        return has(other.GetJSON("/api/topics/lobby/messages"), "messages", "body",
                   "from restarted " + r) &&
               has(restarted.GetJSON("/api/topics/lobby/messages"), "messages", "body",
                   "from other " + r);
      })) << "room posts";
      EXPECT_TRUE(deadline.Until([&] {
        return on_board(restarted, "from other " + r) && on_board(other, "from restarted " + r);
      })) << "tasks";
    }
    EXPECT_LE(std::chrono::steady_clock::now() - first_restart, Scaled(60s))
        << "three restarts in a minute";
  }
}

// Our daemon and a js-libp2p gossipsub peer on the task topic, the one or the other restarted
// twice (killed; the js peer comes back with its key, the daemon with its data folder): within
// 5 s of each reconnect a task published on either side reaches the other.
TEST(DaemonNet, GossipWithAJsPeerCrossesWithinSecondsOfARestart) {
  if (!HaveNode()) GTEST_SKIP() << "no Node binary in test/interop";
  const identity::Identity js_did = identity::Generate();
  for (const bool restart_js : {true, false}) {
    SCOPED_TRACE(restart_js ? "restart js" : "restart daemon");
    TempDir dir;
    DaemonProc d(dir, true, json::object(), "a");
    std::string seed;
    for (int i = 0; i < 32; i++) seed += fmt::format("{:02x}", std::random_device{}() & 0xff);
    std::optional<velktest::JsPeer> js;
    std::string js_peer;
    auto start_js = [&] {
      js.emplace("gossip_peer.mjs", std::vector<std::string>{"/velk/tasks", seed});
      auto addr = js->Wait([](const std::string& l) { return l.rfind("ADDR ", 0) == 0; }, 30s);
      ASSERT_TRUE(addr);
      const std::string id = addr->substr(addr->rfind("/p2p/") + 5);
      if (!js_peer.empty()) {
        ASSERT_EQ(id, js_peer) << "the seed keeps the peer id";
      }
      js_peer = id;
    };
    // The js peer dials until the daemon lists it (after a daemon restart the first dial may
    // still meet the connection the old process left).
    auto reconnect = [&] {
      ASSERT_TRUE(WaitUntil(
          [&] {
            js->Ask("connect " + d.P2PAddr(), {"CONNECTED", "ERR"});
            return lists(d.GetJSON("/api/peers"), js_peer);
          },
          20s, 200ms))
          << d.Log();
    };
    ASSERT_NO_FATAL_FAILURE(start_js());
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_TRUE(js->WaitSubscribers(1));
    for (int round = 0; round < 2; round++) {
      const std::string r = std::to_string(round);
      SCOPED_TRACE("restart " + r);
      if (restart_js) {
        js->Kill();
        ASSERT_NO_FATAL_FAILURE(start_js());
      } else {
        d.Kill();
        d.Spawn(true);
      }
      ASSERT_NO_FATAL_FAILURE(reconnect());
      const Deadline deadline(5s);
      const size_t seen_from = js->Count();
      HTTPReply task = d.Post("/api/tasks",
                              json{{"title", "daemon after restart " + r}, {"reward", 100}}.dump());
      ASSERT_EQ(task.status, 201) << task.body;
      tasks::Task t{.ID = credits::NewUUID(),
                    .Title = "js after restart " + r,
                    .Publisher = js_did.DID,
                    .Reward = 100,
                    .Tier = "micro",
                    .Mode = "simple",
                    .State = "created",
                    .LamportClock = 1};
      tasks::taskGossipMsg m{.Action = "created", .Task = t};
      tasks::Sign(m, js_did.PrivateKey, js_did.DID);
      // js refuses to publish before it has heard of a subscriber, and drops the copy of one
      // whose stream it has not opened yet (gossip would not bring it later: js grafts us
      // first): it publishes until the message went out. That is part of the 5 s.
      EXPECT_TRUE(deadline.Until([&] {
        auto sent = js->Ask("send " + tasks::Encode(m), {"SENT", "ERR"}, 2s).value_or("");
        return sent.rfind("SENT ", 0) == 0 && sent != "SENT 0";
      })) << "js never sent to the daemon";
      const std::string title = "daemon after restart " + r;
      EXPECT_TRUE(js->Find(
          [&](size_t, const std::string& l) {
            return l.rfind("RECV ", 0) == 0 && l.find(title) != std::string::npos;
          },
          deadline.LeftUnscaled(), seen_from))
          << "daemon to js";
      EXPECT_TRUE(deadline.Until([&] {
        return d.Get("/api/tasks/" + t.ID, d.Root()).status == 200;
      })) << "js to daemon\n"
          << d.Log();
    }
  }
}

// Daemons that listen on QUIC only find each other through the bootstrap setting, and the
// connection they hold is the QUIC one.
TEST(DaemonNet, QuicOnlyDaemonsConnect) {
  TempDir dir;
  auto quic = [](int port) { return "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1"; };
  const int a_port = FreePort(), b_port = FreePort();
  DaemonProc a(dir, true, json{{"listen_addrs", {quic(a_port)}}}, "a");
  const std::string a_peer = peerOf(a);
  DaemonProc b(dir, true,
               json{{"listen_addrs", {quic(b_port)}},
                    {"bootstrap_peers", {quic(a_port) + "/p2p/" + a_peer}}},
               "b");
  const std::string b_peer = peerOf(b);
  waitPeer(a, b_peer);
  waitPeer(b, a_peer);
  for (const DaemonProc* d : {&a, &b}) {
    json quality = d->GetJSON("/api/peers/quality");
    ASSERT_EQ(quality["count"], 1) << quality.dump();
    const auto& q = quality["peers"][0];
    EXPECT_EQ(q["peer_id"], d == &a ? b_peer : a_peer);
    EXPECT_NE(q["primary_path"].get<std::string>().find("/quic-v1"), std::string::npos)
        << quality.dump();
  }
}

TEST(DaemonNet, JsNodeThatDialsADaemonIsListed) {
  if (!HaveNode()) GTEST_SKIP() << "no Node binary in test/interop";
  TempDir dir;
  DaemonProc d(dir);
  velktest::JsonPeer js("libp2p_peer.mjs");
  ASSERT_TRUE(js.ready.contains("peer")) << js.ready.dump();
  const std::string js_peer = js.ready["peer"];
  json dialled = js.Call({{"cmd", "dial"}, {"addr", d.P2PAddr()}});
  ASSERT_EQ(dialled["ok"], true) << dialled.dump() << d.Log();
  EXPECT_EQ(dialled["peer"], peerOf(d));
  json peers = waitPeer(d, js_peer);
  EXPECT_GE(peers["count"], 1);
  json quality = d.GetJSON("/api/peers/quality");
  EXPECT_TRUE(lists(quality, js_peer)) << quality.dump();

  // The node's host metrics are served by GET /metrics in valid exposition text.
  HTTPReply m = d.Get("/metrics", d.Root());
  ASSERT_EQ(m.status, 200);
  std::string file = dir.Join("metrics.txt");
  fs::WriteFile(file, m.body, 0644);
  ProcResult parsed = RunNodeScript("prom_check.mjs", {file});
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << m.body;
  std::map<std::string, std::string> values;
  const json out = json::parse(parsed.out);
  for (const auto& smp : out["samples"]) {
    if (smp["labels"].empty() || smp["labels"] == json{{"dir", "inbound"}})
      values[smp["name"]] = smp["value"];
  }
  EXPECT_EQ(values["libp2p_connections_open"], "1") << m.body;
  EXPECT_EQ(values["libp2p_connections_opened_total"], "1") << "the js node dialled in";
}

}  // namespace
}  // namespace velk::testsupport
