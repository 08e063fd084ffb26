// Credits across processes: real daemons on loopback with their own data folders, the credit
// routes over real HTTP, transfers between three nodes by gossip and outbox, and a js-libp2p
// gossipsub peer that publishes hostile credit messages.
#include <gtest/gtest.h>

#include <thread>

#include "internal/credits/credits.h"
#include "internal/credits/gossip.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "jws/jws.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }

int64_t balance(const DaemonProc& d, const std::string& did) {
  HTTPReply r = d.Get("/api/credits/balance?did=" + did, d.Root());
  if (r.status != 200) return -1;
  return json::parse(r.body)["shell_balance"].get<int64_t>();
}

// Polls until the balance of did on d is want; the last value seen.
int64_t waitBalance(const DaemonProc& d, const std::string& did, int64_t want,
                    std::chrono::seconds timeout) {
  int64_t got = -1;
  for (auto end = std::chrono::steady_clock::now() + Scaled(timeout);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    got = balance(d, did);
    if (got == want) break;
  }
  return got;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) n++;
  return n;
}

TEST(CreditsProcess, FreshNodeHasOneBootstrapGrantAcrossRestarts) {
  TempDir dir;
  DaemonProc a(dir);
  const std::string did = didOf(a);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    json bal = a.GetJSON("/api/credits/balance");
    EXPECT_EQ(bal["did"], did);
    EXPECT_EQ(bal["shell_balance"], 5000);
    EXPECT_EQ(bal["lifetime_earned"], 5000);
    json events = a.GetJSON("/api/credits/events");
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["type"], "grant.bootstrap");
    a.Kill();
    auto st = store::New(a.data() + "/velk.db");
    credits::Accounts acc(*st);
    EXPECT_DOUBLE_EQ(acc.GetPeer(did).ReputationGlobal, 25.0);
    credits::EventLedger ledger(*st);
    EXPECT_EQ(ledger.ReplayBalance(did), 5000);
    st.reset();
    a.Spawn(true);
  }
}

TEST(CreditsProcess, RoutesAnswerTheirCases) {
  TempDir dir;
  DaemonProc a(dir);
  const std::string me = didOf(a);
  const std::string other = identity::Generate().DID;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "{", 400, "invalid request body"},
      {"amount as text", json{{"to", other}, {"amount", "100"}}.dump(), 400,
       "invalid request body"},
      {"zero", json{{"to", other}, {"amount", 0}}.dump(), 400, "to and positive amount required"},
      {"no to", json{{"amount", 100}}.dump(), 400, "to and positive amount required"},
      {"another payer", json{{"from", other}, {"to", me}, {"amount", 100}}.dump(), 403,
       "this node transfers only its own credits"},
      {"system account", json{{"to", "system:escrow"}, {"amount", 100}}.dump(), 400,
       "to must be a did:key DID"},
      {"below minimum", json{{"to", other}, {"amount", 50}}.dump(), 400,
       "amount below minimum denomination"},
      {"service reason", json{{"to", other}, {"amount", 5}, {"reason", "svc:x"}}.dump(), 400,
       "reason prefix \"svc:\" is reserved for services"},
      {"too much", json{{"to", other}, {"amount", 6000}}.dump(), 400, "insufficient credits"},
      {"to self", json{{"to", me}, {"amount", 100}}.dump(), 400, "cannot transfer to self"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPReply r = a.Post("/api/credits/transfer", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("message", ""), c.message) << r.body;
    if (c.status == 400 && c.message == "insufficient credits") {
      EXPECT_NE(j.value("suggestion", "").find("100-1000000"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(balance(a, me), 5000);
  EXPECT_EQ(a.Get("/api/credits/balance?did=" + other, a.Root()).status, 404)
      << "a refused transfer left an account behind";

  HTTPReply ok = a.Post("/api/credits/transfer",
                        json{{"to", other}, {"amount", 250}, {"reason", "thanks"}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  json ev = json::parse(ok.body);
  EXPECT_EQ(ev["sender_event"]["shell_after"], 4750);
  EXPECT_EQ(ev["receiver_event"]["amount"], 250);
  EXPECT_EQ(balance(a, other), 250);

  HTTPReply none = a.Get("/api/credits/events?did=did:key:zNobody", a.Root());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
  EXPECT_EQ(
      json::parse(a.Get("/api/credits/balance?did=did:key:zNobody", a.Root()).body)["message"],
      "peer not found");

  for (const auto& [body, status] :
       std::vector<std::pair<json, int>>{{json{{"amount", 0}}, 400},
                                         {json{{"amount", 100001}}, 400},
                                         {json{{"amount", 100}}, 200}}) {
    HTTPReply g = a.Post("/api/credits/grant", body.dump());
    EXPECT_EQ(g.status, status) << g.body;
    if (status == 200) {
      EXPECT_EQ(json::parse(g.body), (json{{"granted", 100}, {"shell_balance", 4850}}));
    } else {
      EXPECT_EQ(json::parse(g.body)["message"], "amount must be 1-100000");
    }
  }
  for (std::string q : {"", "?limit=0", "?limit=201", "?limit=x", "?limit=200"}) {
    json board = a.GetJSON("/api/credits/leaderboard" + q);
    ASSERT_TRUE(board.is_array()) << q;
    ASSERT_EQ(board.size(), 1u) << board.dump();
    EXPECT_EQ(board[0]["did"], me);
    EXPECT_EQ(board[0]["rank"], 1);
    EXPECT_TRUE(a.GetJSON("/api/leaderboard" + q).is_array());
  }
}

// A pays B; B is credited once although gossip and the outbox both deliver, C's view records
// no credit without its debit, and A's ledger replays to A's balance. Then a js-libp2p peer tries
// its hostile messages.
TEST(CreditsProcess, ThreeNodesAndAHostilePeer) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  DaemonProc c(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "c");
  const std::string da = didOf(a), db = didOf(b);
  ASSERT_TRUE(b.WaitLog("[credits] subscribed to /velk/credits", 10s));
  Settle(3s);  // let the gossip meshes form over a few heartbeats

  HTTPReply r = a.Post("/api/credits/transfer",
                       json{{"to", db}, {"amount", 700}, {"reason", "for work"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json receiver_event = json::parse(r.body)["receiver_event"];
  EXPECT_EQ(waitBalance(b, db, 5700, 60s), 5700) << b.Log();
  // C's view holds no account of A's that covers the debit, so it records neither side.
  EXPECT_TRUE(c.WaitLog("gossip received: action=transfer", 60s)) << c.Log();
  EXPECT_LE(balance(c, db), 0) << c.Log();  // no account, or one with nothing credited
  // The outbox repeats the message; wait for a second delivery and check nothing moved.
  WaitUntil([&] { return count(b.Log(), "gossip received: action=transfer") >= 2; }, 20s, 100ms);
  EXPECT_GE(count(b.Log(), "gossip received: action=transfer"), 2u) << b.Log();
  EXPECT_EQ(count(b.Log(), "[credits] received 700🔐"), 1u) << b.Log();
  EXPECT_EQ(balance(b, db), 5700);
  EXPECT_EQ(balance(a, da), 4300);
  EXPECT_EQ(balance(a, db), 700);

  // The hostile peer, joined to B's topic.
  if (HaveNode()) {
    velktest::JsPeer js("gossip_peer.mjs", {"/velk/credits"});
    ASSERT_TRUE(js.JoinGossip(b.P2PAddr()));
    Settle(2s);  // a first publish is forwarded once the mesh has formed

    const identity::Identity ka = identity::Load(a.data() + "/velk/identity.json");
    const identity::Identity km = identity::Generate();
    credits::creditGossipMsg valid{.Action = "transfer",
                                   .From = da,
                                   .To = db,
                                   .Amount = 700,
                                   .Reason = "for work",
                                   .EventID = receiver_event["id"],
                                   .Timestamp = receiver_event["timestamp"],
                                   .Sender = da};
    auto sign = [](const identity::Identity& k, credits::creditGossipMsg m) {
      m.Signature = jws::Sign(k.PrivateKey, k.DID, credits::SignedContent(m));
      return m;
    };
    credits::creditGossipMsg replay = sign(ka, valid);
    credits::creditGossipMsg tampered = replay;
    tampered.Amount = 70000;
    tampered.EventID = "fresh-1";
    credits::creditGossipMsg other_key = valid;
    other_key.EventID = "fresh-2";
    other_key = sign(km, other_key);
    credits::creditGossipMsg no_id = valid;
    no_id.EventID = "";
    no_id = sign(ka, no_id);
    for (const auto& m : {replay, tampered, other_key, no_id}) {
      ASSERT_EQ(js.Ask("publish " + credits::EncodeMsg(m), {"PUBLISHED", "ERR"}).value_or(""),
                "PUBLISHED");
    }
    EXPECT_TRUE(b.WaitLog("[credits] ⚠ signature verification failed from", 20s)) << b.Log();
    EXPECT_TRUE(b.WaitLog("without event id", 20s)) << b.Log();
    Settle(2s);  // anything the forgeries set off has happened
    EXPECT_EQ(balance(b, db), 5700);
    EXPECT_EQ(balance(a, da), 4300);
    EXPECT_LE(balance(c, db), 0);
  }

  a.Kill();
  auto st = store::New(a.data() + "/velk.db");
  credits::EventLedger ledger(*st);
  EXPECT_EQ(ledger.ReplayBalance(da), 4300);
}

// The credit words of the command line against a live daemon, in both output forms.
TEST(CreditsProcess, CommandLineWords) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string other = identity::Generate().DID;
  auto velk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BIN);
    return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data()});
  };
  auto r = velk({"balance"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Balance: 5000 shells\n");
  r = velk({"--json", "balance"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"shell_balance\":5000"), std::string::npos) << r.out;

  r = velk({"transfer", other, "150", "for", "lunch"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Transferred 150 shells to " + other + "\n");
  r = velk({"--json", "transfer", other, "200"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("receiver_event"), std::string::npos) << r.out;
  r = velk({"transfer", other, "50"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("amount below minimum denomination"), std::string::npos) << r.err;
  r = velk({"--json", "transfer", other, "50"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("amount below minimum denomination"), std::string::npos)
      << r.out << r.err;
  r = velk({"transfer", other});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("usage: velk transfer <to-did> <amount> [reason]"), std::string::npos);

  r = velk({"credits", "events"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("💰 Credit events: 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("for lunch"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("grant.bootstrap"), std::string::npos) << r.out;
  r = velk({"--json", "credits", "events", "--did", other});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out, nullptr, false).size(), 2u) << r.out;
  r = velk({"credits", "events", "--did", "did:key:zNobody"});
  EXPECT_EQ(r.out, "No credit events.\n");

  r = velk({"leaderboard", "wealth"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Wealth Leaderboard\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" *#1"), std::string::npos) << r.out;
  r = velk({"lb"});
  EXPECT_EQ(r.out.rfind("Leaderboard\n", 0), 0u) << r.out;
  r = velk({"--json", "leaderboard"});
  EXPECT_TRUE(json::parse(r.out, nullptr, false).is_array()) << r.out;
}

}  // namespace
}  // namespace velk::testsupport
