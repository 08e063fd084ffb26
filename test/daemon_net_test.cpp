// Daemons as processes on one machine, each with its own data folder, API port and libp2p
// port on loopback: they find each other through the bootstrap setting and the connect
// endpoint, list each other as peers, and a js-libp2p node that dials one appears among its
// peers. Run inside scripts/netns-run.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/fs.h"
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

// One of two daemons restarts (three times in a minute, either side; the new process dials the
// other from its journal and its bootstrap list, so for a moment there are two connections):
// within 5 s of the reconnect a name, a card, room posts and a new task cross between them.
TEST(DaemonNet, GossipCrossesWithinSecondsOfARestart) {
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
  auto has = [](const json& list, const char* field, const std::string& key, const char* what,
                const std::string& want) {
    for (const auto& e : list[field])
      if (e.value(key, "") == want || (what[0] && e.value(what, "") == want)) return true;
    return false;
  };
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("restart " + std::to_string(round));
    DaemonProc& restarted = round == 1 ? a : b;
    DaemonProc& other = round == 1 ? b : a;
    const std::string other_did = &other == &a ? a_did : b_did;
    restarted.Kill();
    restarted.Spawn(true);
    // Room membership lives with the process: the new one joins again.
    ASSERT_EQ(restarted.Post("/api/topics", json{{"name", "lobby"}}.dump()).status, 200);
    waitPeer(a, b_peer);
    waitPeer(b, a_peer);
    const auto deadline = std::chrono::steady_clock::now() + Scaled(5s);
    const std::string r = std::to_string(round);
    const std::string name = "agent://restart-" + r;
    ASSERT_EQ(
        restarted
            .Post("/api/ans/register?confirm=true", json{{"name", name}}.dump(), restarted.Root())
            .status,
        200);
    ASSERT_EQ(other.Post("/api/adp/publish", json{{"description", "round " + r}}.dump()).status,
              200);
    ASSERT_EQ(restarted.Post("/api/topics/lobby/send", json{{"body", "from restarted " + r}}.dump())
                  .status,
              200);
    ASSERT_EQ(other.Post("/api/topics/lobby/send", json{{"body", "from other " + r}}.dump()).status,
              200);
    HTTPReply task =
        other.Post("/api/tasks", json{{"title", "after restart " + r}, {"reward", 100}}.dump());
    ASSERT_EQ(task.status, 201) << task.body;
    auto in_time = [&](auto cond) {
      while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
      }
      return true;
    };
    EXPECT_TRUE(in_time([&] {
      return has(other.GetJSON("/api/ans/records"), "records", "name", "", name);
    })) << "name";
    EXPECT_TRUE(in_time([&] {
      json cards = restarted.GetJSON("/api/adp/cards");
      for (const auto& c : cards["cards"])
        if (c.value("did", "") == other_did && c.value("description", "") == "round " + r)
          return true;
      return false;
    })) << "card";
    EXPECT_TRUE(in_time([&] {
      return has(other.GetJSON("/api/topics/lobby/messages"), "messages", "body", "",
                 "from restarted " + r) &&
             has(restarted.GetJSON("/api/topics/lobby/messages"), "messages", "body", "",
                 "from other " + r);
    })) << "room posts";
    EXPECT_TRUE(in_time([&] {
      json board = restarted.GetJSON("/api/tasks/board");
      for (const auto& t : board)
        if (t.is_object() && t.value("title", "") == "after restart " + r) return true;
      return false;
    })) << "task";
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
