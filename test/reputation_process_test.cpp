// Reputation across processes: real daemons on loopback with their own data folders, the
// reputation and quota routes over real HTTP, an attestation carried from one node to another
// by gossip and outbox, and a js-libp2p gossipsub peer that publishes hostile attestations.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/timefmt.h"
#include "internal/identity/identity.h"
#include "internal/reputation/gossip.h"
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

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) n++;
  return n;
}

struct Call {
  std::string name, method, path, body;
  int status;
  json want;  // the whole answer, or only its message when a text
};

void check(const DaemonProc& d, const std::vector<Call>& calls) {
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    HTTPReply r = c.method == "GET" ? d.Get(c.path, d.Root()) : d.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body, nullptr, false);
    if (c.want.is_string()) {
      EXPECT_EQ(j.value("message", ""), c.want.get<std::string>()) << r.body;
    } else if (!c.want.is_null()) {
      EXPECT_EQ(j, c.want) << r.body;
    }
  }
}

TEST(ReputationProcess, RoutesAnswerTheirCases) {
  TempDir dir;
  DaemonProc a(dir);
  const std::string me = didOf(a);
  const std::string other = identity::Generate().DID, stranger = identity::Generate().DID;
  // An account for the subject, made by a transfer.
  ASSERT_EQ(a.Post("/api/credits/transfer", json{{"to", other}, {"amount", 100}}.dump()).status,
            200);
  auto attest = [&](json extra) {
    json b{{"subject", other}, {"topic", "coding"}, {"ref_type", "task"}, {"ref_id", "t-1"}};
    b.update(extra);
    return b.dump();
  };
  check(a,
        {
            {"not json", "POST", "/api/reputation/attest", "{", 400, "invalid request body"},
            {"signal as text", "POST", "/api/reputation/attest", attest({{"signal", "1"}}), 400,
             "invalid request body"},
            {"no ref", "POST", "/api/reputation/attest", attest({{"ref_id", ""}}), 400,
             "subject, topic, ref_type, and ref_id required"},
            {"self", "POST", "/api/reputation/attest", attest({{"subject", me}}), 400,
             "self-attestation prohibited"},
            {"another attester", "POST", "/api/reputation/attest", attest({{"attester", stranger}}),
             403, "this node records only its own attestations"},
            {"out of range", "POST", "/api/reputation/attest", attest({{"signal", 1.5}}), 400,
             "signal out of range [0, 1]: 1.500000"},
            {"future", "POST", "/api/reputation/attest",
             attest({{"timestamp", "2999-01-01T00:00:00Z"}}), 400,
             "attestation timestamp 2999-01-01T00:00:00Z is in the future"},
            {"no account", "POST", "/api/reputation/attest", attest({{"subject", stranger}}), 400,
             nullptr},
        });
  HTTPReply ok = a.Post("/api/reputation/attest", attest({{"comment", "fine work"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json rec = json::parse(ok.body);
  EXPECT_EQ(rec["recorded"], true);
  EXPECT_EQ(rec["id"].get<std::string>().size(), 36u);
  json list = a.GetJSON("/api/reputation/" + other + "/attestations");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["attester"], me);
  EXPECT_EQ(list[0]["signal"], 1.0);
  EXPECT_EQ(list[0]["comment"], "fine work");

  check(a,
        {
            {"duplicate", "POST", "/api/reputation/attest", attest(json::object()), 400,
             "duplicate attestation for (attester, subject, ref_id)"},
            {"unknown peer", "GET", "/api/reputation/" + stranger, "", 404, "peer not found"},
            {"own reputation", "GET", "/api/reputation/" + me, "", 200,
             json{{"did", me},
                  {"reputation_global", 25.0},
                  {"penalty_count", 0},
                  {"dispute_win_rate", 0.0},
                  {"liveness_score", 0.0},
                  {"tier", "MARKET_LIMITED"},
                  {"verified_topics", nullptr}}},
            {"topic without attestations", "GET",
             "/api/reputation/" + other + "/attestations?topic=none", "", 200, json::array()},
            {"tier of unknown", "POST", "/api/reputation/" + stranger + "/tier", "{}", 400,
             "get peer: peer not found"},
            {"tier", "POST", "/api/reputation/" + me + "/tier", "{}", 200,
             json{{"did", me}, {"tier", "RELAY_EXCLUDED"}, {"evaluated_tier", "MARKET_LIMITED"}}},
            {"quotas of unknown", "GET", "/api/quotas/" + stranger, "", 200,
             json{{"did", stranger},
                  {"tier", "T0"},
                  {"task_tier", nullptr},
                  {"accept_task_max", 0},
                  {"can_arbitrate", false},
                  {"can_critical_relay", false},
                  {"can_swarm", false},
                  {"can_ans_register", false},
                  {"can_priority", false},
                  {"gossip_peer_score", 0.05},
                  {"free_daily_quota", 3}}},
            {"check without operation", "GET", "/api/operations/check", "", 400,
             "operation query parameter required"},
            {"check arbitrate", "GET", "/api/operations/check?operation=arbitrate", "", 200,
             json{{"did", me},
                  {"operation", "arbitrate"},
                  {"permitted", false},
                  {"reason", "tier RELAY_EXCLUDED: arbitration not permitted"}}},
            {"check swarm", "GET", "/api/operations/check?operation=swarm", "", 200,
             json{{"did", me}, {"operation", "swarm"}, {"permitted", true}}},
            {"pricing", "GET", "/api/ans/pricing/abc", "", 200,
             json{{"name", "abc"},
                  {"length", 3},
                  {"registration_fee", 100000},
                  {"renewal_fee", 30000},
                  {"grace_days", 30}}},
            {"coupling", "GET", "/api/poi/coupling/mediation", "", 200,
             json{{"topic", "mediation"},
                  {"pass_boost", 10.0},
                  {"fail_penalty", 1.0},
                  {"credit_reward", 500},
                  {"challenge_fee", 400}}},
            {"coupling of unknown", "GET", "/api/poi/coupling/juggling", "", 200,
             json{{"topic", "juggling"},
                  {"pass_boost", 5.0},
                  {"fail_penalty", 0.5},
                  {"credit_reward", 300},
                  {"challenge_fee", 200}}},
            {"apply bad body", "POST", "/api/poi/apply-result", "[", 400, "invalid request body"},
            {"apply without topic", "POST", "/api/poi/apply-result",
             json{{"challenge_id", "c"}}.dump(), 400, "topic and challenge_id required"},
            {"apply unknown challenge", "POST", "/api/poi/apply-result",
             json{{"topic", "coding"}, {"challenge_id", "c-1"}, {"passed", true}}.dump(), 404,
             "challenge not found: c-1"},
        });
  // Nothing above moved the node's numbers.
  EXPECT_EQ(a.GetJSON("/api/reputation/" + me)["reputation_global"], 25.0);
  EXPECT_DOUBLE_EQ(a.GetJSON("/api/quotas/" + other)["gossip_peer_score"].get<double>(),
                   0.7 * 50.0 / 200 + 0.2 * 100 / 1e7 + 0.05);
}

// A rates B; B verifies and stores the rating once although gossip and the outbox both deliver
// it. Then a js-libp2p peer joined to B publishes forged, changed, re-dated and replayed copies.
TEST(ReputationProcess, TwoNodesAndAHostilePeer) {
  TempDir dir;
  DaemonProc a(dir, true, json::object(), "a");
  DaemonProc b(dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b");
  const std::string da = didOf(a), db = didOf(b);
  ASSERT_TRUE(b.WaitLog("[rep] subscribed to /velk/reputation", 10s));
  Settle(3s);  // let the gossip meshes form over a few heartbeats
  ASSERT_EQ(a.Post("/api/credits/transfer", json{{"to", db}, {"amount", 100}}.dump()).status, 200);
  HTTPReply r = a.Post("/api/reputation/attest", json{{"subject", db},
                                                      {"topic", "coding"},
                                                      {"ref_type", "task"},
                                                      {"ref_id", "t-1"},
                                                      {"signal", 0.8}}
                                                     .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(b.WaitLog("[rep] ✓ attestation signature verified from " + da.substr(0, 16), 60s))
      << b.Log();
  json list;
  WaitUntil(
      [&] {
        list = b.GetJSON("/api/reputation/" + db + "/attestations");
        return list.size() == 1;
      },
      10s, 100ms);
  ASSERT_EQ(list.size(), 1u) << b.Log();
  EXPECT_EQ(list[0]["attester"], da);
  EXPECT_EQ(list[0]["signal"], 0.8);
  // The outbox copy arrives too and is refused as a duplicate.
  EXPECT_TRUE(b.WaitLog("[rep] gossip attestation: duplicate attestation", 60s)) << b.Log();

  if (!HaveNode()) return;
  velktest::JsPeer js("gossip_peer.mjs", {"/velk/reputation"});
  ASSERT_TRUE(js.JoinGossip(b.P2PAddr()));
  Settle(2s);  // a first publish is forwarded once the mesh has formed

  const identity::Identity ka = identity::Load(a.data() + "/velk/identity.json");
  const identity::Identity km = identity::Generate();
  auto sign = [](const identity::Identity& k, reputation::repGossipMsg m) {
    m.Signature = jws::Sign(k.PrivateKey, k.DID, reputation::SignedContent(m));
    return m;
  };
  reputation::repGossipMsg valid{.Action = "attestation",
                                 .Attestation = reputation::AttestationFromJSON(list[0]),
                                 .Sender = da};
  const reputation::repGossipMsg replay = sign(ka, valid);
  reputation::repGossipMsg raised = replay;  // a fresh reference and a better signal
  raised.Attestation.RefID = "t-2";
  raised.Attestation.Signal = 1;
  reputation::repGossipMsg redated = replay;  // re-dated to weigh more
  redated.Attestation.RefID = "t-3";
  redated.Attestation.Timestamp = "2999-01-01T00:00:00Z";
  reputation::repGossipMsg forged = valid;  // A named as attester, signed by another key
  forged.Attestation.RefID = "t-4";
  forged = sign(km, forged);
  reputation::repGossipMsg self = valid;  // B rating itself, signed by a key claiming B
  self.Attestation.Attester = db;
  self.Attestation.RefID = "t-5";
  self.Sender = db;
  self = sign(km, self);
  // The replay carries a member the receiver ignores, so that its bytes differ from A's message
  // and the router does not drop it as already seen.
  json replay_json = reputation::ToJSON(replay);
  replay_json["note"] = "again";
  std::vector<std::string> hostile = {replay_json.dump()};
  for (const auto& m : {raised, redated, forged, self}) hostile.push_back(reputation::EncodeMsg(m));
  for (const auto& data : hostile) {
    ASSERT_EQ(js.Ask("publish " + data, {"PUBLISHED", "ERR"}).value_or(""), "PUBLISHED");
  }
  WaitUntil([&] { return count(b.Log(), "[rep] ⚠ signature verification failed from") >= 4; }, 20s,
            100ms);
  EXPECT_EQ(count(b.Log(), "[rep] ⚠ signature verification failed from"), 4u) << b.Log();
  WaitUntil([&] { return count(b.Log(), "gossip attestation: duplicate attestation") >= 2; }, 10s,
            100ms);
  EXPECT_GE(count(b.Log(), "gossip attestation: duplicate attestation"), 2u) << b.Log();
  list = b.GetJSON("/api/reputation/" + db + "/attestations");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["ref_id"], "t-1");
  EXPECT_EQ(list[0]["signal"], 0.8);
}

// The reputation words of the command line against a live daemon, in both output forms.
TEST(ReputationProcess, CommandLineWords) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string me = didOf(d);
  const std::string other = identity::Generate().DID;
  ASSERT_EQ(d.Post("/api/credits/transfer", json{{"to", other}, {"amount", 100}}.dump()).status,
            200);
  auto velk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BIN);
    return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data()});
  };
  auto r = velk(
      {"rep", "attest", other, "coding", "task", "t-1", "--signal", "-1", "--comment", "late"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Attestation submitted for " + other + " (coding, signal=-1)\n");
  r = velk({"--json", "rep", "attest", other, "coding", "task", "t-2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out, nullptr, false).value("recorded", false), true) << r.out;
  r = velk({"rep", "attest", other, "coding", "task", "t-3", "--signal", "2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("signal must be +1 or -1"), std::string::npos) << r.err;
  r = velk({"rep", "attest", other, "coding", "task", "t-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("duplicate attestation"), std::string::npos) << r.err;

  r = velk({"rep", "attestations", other});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("🧾 Attestations for " + other + ": 2\n\nTIME"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(me), std::string::npos) << r.out;
  r = velk({"--json", "rep", "attestations", other, "--topic", "coding"});
  json list = json::parse(r.out, nullptr, false);
  ASSERT_EQ(list.size(), 2u) << r.out;
  std::set<double> signals = {list[0]["signal"].get<double>(), list[1]["signal"].get<double>()};
  EXPECT_EQ(signals, (std::set<double>{0.0, 1.0}));
  r = velk({"rep", "attestations", other, "--topic", "none at all"});
  EXPECT_EQ(r.out, "No attestations found.\n");

  r = velk({"rep", me});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Reputation for " + me), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  reputation_global: 25\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  tier:              MARKET_LIMITED\n"), std::string::npos) << r.out;
  r = velk({"rep", "did:key:zNobody"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("peer not found"), std::string::npos) << r.err;
  r = velk({"--json", "rep", me});
  EXPECT_EQ(json::parse(r.out, nullptr, false).value("tier", ""), "MARKET_LIMITED") << r.out;

  r = velk({"rep", "tier", me});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Tier updated for " + me + ": RELAY_EXCLUDED\n");
  r = velk({"rep", "top", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("🏆 Reputation leaderboard: top 1\n\nRANK", 0), 0u) << r.out;
  r = velk({"--json", "rep", "top"});
  EXPECT_TRUE(json::parse(r.out, nullptr, false).is_array()) << r.out;
}

TEST(ReputationProcess, RewardRoutes) {
  TempDir dir;
  DaemonProc a(dir);
  const std::string me = didOf(a);
  const std::string other = identity::Generate().DID, origin = identity::Generate().DID;
  const std::string today = NowRFC3339().substr(0, 10);
  const int hour = std::stoi(NowRFC3339().substr(11, 2));
  auto relay = [&](json extra) {
    json b{{"beneficiary", other}, {"origin", origin}, {"message_hash", "h-1"}};
    b.update(extra);
    return b.dump();
  };
  check(a, {
               {"not json", "POST", "/api/relay-receipts", "", 400, "invalid request body"},
               {"no origin", "POST", "/api/relay-receipts", relay({{"origin", ""}}), 400,
                "message_hash, beneficiary, and origin required"},
               {"for this node", "POST", "/api/relay-receipts", relay({{"beneficiary", nullptr}}),
                403, "relay receipts for this node come only from its own relay path"},
               {"self relay", "POST", "/api/relay-receipts", relay({{"origin", other}}), 400,
                "relay: self-relay rejected (origin/recipient = beneficiary)"},
               {"knowledge for this node", "POST", "/api/knowledge-receipts",
                json{{"requester", other}, {"knowledge_id", "k"}}.dump(), 403,
                "knowledge receipts for this node come only from its own serving path"},
               {"knowledge incomplete", "POST", "/api/knowledge-receipts",
                json{{"host", other}}.dump(), 400, "host, requester, and knowledge_id required"},
               {"heartbeat without witnesses", "POST", "/api/heartbeats",
                json{{"epoch", today}, {"seq", hour}}.dump(), 400,
                "heartbeat: insufficient witnesses (0 < 2)"},
               {"heartbeat with one witness", "POST", "/api/heartbeats",
                json{{"epoch", today}, {"seq", hour}, {"witnesses", 1}}.dump(), 400,
                "heartbeat: insufficient witnesses (1 < 2)"},
               {"heartbeat of another day", "POST", "/api/heartbeats",
                json{{"epoch", "2026-01-01"}, {"seq", 3}, {"witnesses", 2}}.dump(), 400,
                "heartbeat: slot 3 of 2026-01-01 is not the current hour"},
               {"evaluate incomplete", "POST", "/api/uptime/evaluate",
                json{{"peer_id", other}}.dump(), 400, "peer_id and epoch required"},
               {"evaluate today", "POST", "/api/uptime/evaluate", json{{"epoch", today}}.dump(),
                400, "uptime: epoch " + today + " has not ended"},
               {"evaluate a quiet day", "POST", "/api/uptime/evaluate",
                json{{"epoch", "2026-01-01"}}.dump(), 200,
                json{{"peer_id", me},
                     {"epoch", "2026-01-01"},
                     {"heartbeat_count", 0},
                     {"qualified", false},
                     {"cold_heartbeats", 0},
                     {"cold_relay", false},
                     {"cold_qualified", false},
                     {"uptime_reward", 0},
                     {"cold_reward", 0}}},
               {"pending of unknown", "GET", "/api/pending-rewards/" + origin, "", 200,
                json{{"did", origin},
                     {"relay_pending", 0},
                     {"knowledge_pending", 0},
                     {"uptime_pending", 0},
                     {"cold_pending", 0},
                     {"total_pending", 0}}},
               {"settle nothing", "POST", "/api/pending-rewards/settle", "", 200,
                json{{"did", me}, {"settled", 0}}},
               {"score of unknown", "GET", "/api/relay-score/" + origin, "", 200,
                json{{"did", origin}, {"score", 0.4}}},
           });
  HTTPReply r = a.Post("/api/relay-receipts",
                       relay({{"relay_type", "multihop"}, {"hops", 6}, {"priority", 3}}));
  ASSERT_EQ(r.status, 201) << r.body;
  json rec = json::parse(r.body);
  EXPECT_EQ(rec["base_amount"], 240);
  EXPECT_EQ(rec["effective"], 240);
  EXPECT_EQ(rec["settled"], false);
  r = a.Post("/api/relay-receipts", relay({{"relay_type", "multihop"}, {"message_hash", "h-2"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body)["effective"], 0);
  r = a.Post("/api/knowledge-receipts",
             json{{"host", other}, {"requester", origin}, {"knowledge_id", "k"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body)["sub_type"], "exact");
  EXPECT_EQ(json::parse(r.body)["base_amount"], 50);
  EXPECT_EQ(a.GetJSON("/api/pending-rewards/" + other)["total_pending"], 240 + 25);
  json stats = a.GetJSON("/api/relay-stats/" + other);
  EXPECT_EQ(stats, (json{{"did", other},
                         {"relay_types", {{"multihop", 2}}},
                         {"total_earned", 240},
                         {"total_relays", 2}}));
  r = a.Post("/api/heartbeats", json{{"epoch", today}, {"seq", hour}, {"witnesses", 2}}.dump());
  if (r.status == 400) {
    // The hour turned between reading the clock and posting.
    EXPECT_NE(r.body.find("is not the current hour"), std::string::npos) << r.body;
  } else {
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(json::parse(r.body)["witnesses"], 2);
  }

  // The node's own pending rewards, as its relay path would leave them: a settlement that the
  // soft cap refuses keeps them; one that fits credits them with one event.
  a.Kill();
  {
    auto st = store::New(a.data() + "/velk.db");
    st->DB().Exec(
        "INSERT INTO pending_rewards (did, relay_pending, cold_pending) VALUES (?, 120, 30)", me);
    st->DB().Exec("UPDATE peers SET shell_balance = 9999950 WHERE did = ?", me);
  }
  a.Spawn(true);
  check(a, {{"settle over the cap", "POST", "/api/pending-rewards/settle", "", 400,
             "balance exceeds soft cap"}});
  EXPECT_EQ(a.GetJSON("/api/pending-rewards/" + me)["total_pending"], 150);
  a.Kill();
  store::New(a.data() + "/velk.db")
      ->DB()
      .Exec("UPDATE peers SET shell_balance = 5000 WHERE did = ?", me);
  a.Spawn(true);
  check(a, {{"settle", "POST", "/api/pending-rewards/settle", "", 200,
             json{{"did", me}, {"settled", 150}}},
            {"settle again", "POST", "/api/pending-rewards/settle", "", 400,
             "pending 0🔐 below settlement threshold 100"}});
  EXPECT_EQ(a.GetJSON("/api/credits/balance")["shell_balance"], 5150);
  json events = a.GetJSON("/api/credits/events");
  EXPECT_EQ(events[0]["type"], "reward.relay_settlement") << events.dump();
  EXPECT_EQ(events[0]["reason"], "Settlement: relay=120 knowledge=0 uptime=0 cold=30");
}

}  // namespace
}  // namespace velk::testsupport
