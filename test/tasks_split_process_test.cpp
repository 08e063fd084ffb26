// Split tasks across processes: a publisher's daemon offers paid slots, a claimant's daemon
// claims, delivers and is paid for one through signed slot messages, and the end returns what
// is left of the escrow; the balances on both nodes are checked. A js-libp2p peer then tries
// forged, repeated and altered slot messages on the task topic, and nothing changes.
#include <gtest/gtest.h>

#include <thread>

#include "internal/identity/identity.h"
#include "internal/tasks/split_gossip.h"
#include "test/daemon_proc.h"
#include "test/js_peer.h"
#include "test/task_proc_helpers.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls a daemon's slot list until slot idx is in state want; the last state seen.
std::string waitSlot(const DaemonProc& d, const std::string& id, size_t idx,
                     const std::string& want, std::chrono::seconds timeout = 30s) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + Scaled(timeout);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    HTTPReply r = d.Get("/api/tasks/" + id + "/slots", d.Root());
    json slots = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !slots.is_array()) {
      got = "status " + std::to_string(r.status);
      continue;
    }
    got = "";
    for (const auto& s : slots) {
      if (s.value("slot_idx", -1) == int64_t(idx)) got = s.value("state", "");
    }
    if (got == want) break;
  }
  return got;
}

std::pair<int64_t, int64_t> money(const DaemonProc& d, const std::string& did) {
  json a = account(d, did);
  return {a.value("shell_balance", int64_t(-1)), a.value("locked_shell", int64_t(-1))};
}

// P = 500, N = 4: A locks 2100. B's slot locks B's deposit of 150 on B; the accepted slot takes
// 525 from A's escrow, pays B 500 on both nodes and the treasury 25, and B's deposit comes back;
// the end returns A's remaining 1575.
TEST(TasksSplitProcess, ASlotIsClaimedDeliveredAndPaidFromAnotherNode) {
  Pair p;
  DaemonProc &a = p.a, &b = p.b;
  post(a, "/api/tasks/split", {{"title", "x"}, {"per_claim_reward", 0}}, 400);
  json t = post(a, "/api/tasks/split",
                {{"title", "label images"}, {"per_claim_reward", 500}, {"max_claims", 4}}, 201);
  const std::string id = t["id"];
  EXPECT_EQ(t["mode"], "split");
  EXPECT_EQ(t["escrow_amount"], 2100);
  EXPECT_EQ(money(a, p.da), std::make_pair(int64_t(2900), int64_t(2100)));
  ASSERT_EQ(waitSeen(a, b, id), "created") << b.Log();
  post(b, "/api/tasks/" + id + "/claim", json::object(), 400);  // never claimed whole

  json asked = post(b, "/api/tasks/" + id + "/claim-slot", json::object(), 202);
  EXPECT_EQ(asked["state"], "requested");
  ASSERT_EQ(waitSlot(b, id, 0, "claimed"), "claimed") << b.Log() << a.Log();
  EXPECT_EQ(waitSlot(a, id, 0, "claimed"), "claimed");
  EXPECT_EQ(a.GetJSON("/api/tasks/" + id + "/slots")[0]["claimant"], p.db);
  EXPECT_EQ(a.GetJSON("/api/tasks/" + id)["state"], "claimed");
  EXPECT_EQ(money(b, p.db), std::make_pair(int64_t(4850), int64_t(150)));
  post(b, "/api/tasks/" + id + "/claim-slot", json::object(), 400);  // one slot per agent

  json sub = post(b, "/api/tasks/" + id + "/submit-slot", {{"result", "labels 1-100"}});
  EXPECT_EQ(sub["state"], "submitted");
  ASSERT_EQ(waitSlot(a, id, 0, "submitted"), "submitted") << a.Log();
  EXPECT_EQ(a.GetJSON("/api/tasks/" + id + "/slots")[0]["result"], "labels 1-100");

  post(b, "/api/tasks/" + id + "/accept-slot/0", json::object(), 400);  // only the publisher
  post(a, "/api/tasks/" + id + "/accept-slot/x", json::object(), 400);
  json acc = post(a, "/api/tasks/" + id + "/accept-slot/0", json::object());
  EXPECT_EQ(acc["state"], "accepted");
  ASSERT_EQ(waitSlot(b, id, 0, "accepted"), "accepted") << b.Log();
  EXPECT_EQ(money(a, p.da), std::make_pair(int64_t(2900), int64_t(2100 - 525)));
  EXPECT_EQ(money(a, p.db).first, 500);  // A's copy of B's account, opened empty by the claim
  EXPECT_EQ(money(a, "system:treasury").first, 25);
  EXPECT_EQ(money(b, p.db), std::make_pair(int64_t(5500), int64_t(0)));

  json ended = post(a, "/api/tasks/" + id + "/end-split", json::object());
  EXPECT_EQ(ended["state"], "accepted");
  EXPECT_EQ(money(a, p.da), std::make_pair(int64_t(2900 + 1575), int64_t(0)));
  ASSERT_EQ(waitState(b, id, "accepted"), "accepted") << b.Log();
  Settle(1s);  // a second copy of the acceptance would pay again
  EXPECT_EQ(money(b, p.db), std::make_pair(int64_t(5500), int64_t(0)));  // paid once
  post(b, "/api/tasks/" + id + "/claim-slot", json::object(), 400);
}

// A js-libp2p peer on the task topic sends slot messages: a claim in B's name signed by another
// key, B's own claim again, a stranger's delivery, a body altered after signing, and towards B a
// stranger's settlement, a slot B never asked for at a changed per-claim reward, and a settlement
// in the publisher's name of a slot B has not delivered. Slots and balances stay as they were.
TEST(TasksSplitProcess, HostileSlotMessagesChangeNothing) {
  if (!HaveNode()) GTEST_SKIP() << "no node binary for the js peer";
  Pair p;
  DaemonProc &a = p.a, &b = p.b;
  json t = post(a, "/api/tasks/split",
                {{"title", "guarded"}, {"per_claim_reward", 500}, {"max_claims", 3}}, 201);
  const std::string id = t["id"];
  ASSERT_EQ(waitSeen(a, b, id), "created") << b.Log();
  post(b, "/api/tasks/" + id + "/claim-slot", json::object(), 202);
  ASSERT_EQ(waitSlot(b, id, 0, "claimed"), "claimed") << b.Log() << a.Log();
  const json slots_a = a.GetJSON("/api/tasks/" + id + "/slots");
  const json slots_b = b.GetJSON("/api/tasks/" + id + "/slots");
  const auto pub = money(a, p.da), claimant = money(b, p.db);

  velktest::JsPeer js("gossip_peer.mjs", {"/velk/tasks"});
  ASSERT_TRUE(js.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s));
  for (const DaemonProc* d : {&a, &b}) {
    ASSERT_EQ(js.Ask("connect " + d->P2PAddr(), {"CONNECTED", "ERR"}).value_or(""), "CONNECTED");
  }
  ASSERT_TRUE(js.WaitSubscribers(2));
  Settle(2s);  // a first publish is forwarded once the mesh has formed

  const identity::Identity ka = identity::Load(a.data() + "/velk/identity.json");
  const identity::Identity kb = identity::Load(b.data() + "/velk/identity.json");
  const identity::Identity km = identity::Generate();
  auto signedBy = [](const identity::Identity& k, tasks::splitSlotMsg m) {
    tasks::SignSlotMsg(m, k.PrivateKey, k.DID);
    return m;
  };
  tasks::SplitSlot own = tasks::SplitSlotFromJSON(slots_b[0]);
  tasks::SplitSlot unasked = own;
  unasked.ID = "00000000-0000-4000-8000-000000000001";
  unasked.SlotIdx = 1;
  tasks::splitSlotMsg forged = signedBy(km, {.Action = "claim", .TaskID = id, .Nonce = "n1"});
  forged.Sender = p.db;
  tasks::splitSlotMsg altered =
      signedBy(kb, {.Action = "submit", .TaskID = id, .SlotIdx = 0, .Result = "r"});
  altered.Result = "other";
  const std::vector<tasks::splitSlotMsg> hostile = {
      forged,
      signedBy(kb, {.Action = "claim", .TaskID = id, .Nonce = "n2"}),
      signedBy(km, {.Action = "submit", .TaskID = id, .SlotIdx = 0, .Result = "mine"}),
      altered,
      signedBy(km, {.Action = "accepted", .TaskID = id, .Slot = own}),
      signedBy(ka, {.Action = "claimed",
                    .TaskID = id,
                    .Slot = unasked,
                    .SlotIdx = 1,
                    .Nonce = "n3",
                    .PerClaimReward = 5000,
                    .MaxClaims = 3}),
      signedBy(ka, {.Action = "accepted", .TaskID = id, .Slot = own}),
  };
  for (const auto& m : hostile) {
    ASSERT_EQ(js.Ask("publish " + tasks::EncodeSlotMsg(m), {"PUBLISHED", "ERR"}).value_or(""),
              "PUBLISHED");
  }
  EXPECT_TRUE(a.WaitLog("signature verification failed", 20s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("claimant already holds a slot on this task", 20s)) << a.Log();
  EXPECT_TRUE(a.WaitLog("no claimed slot for this claimant", 20s)) << a.Log();
  EXPECT_TRUE(b.WaitLog("sender is not the publisher", 20s)) << b.Log();
  EXPECT_TRUE(b.WaitLog("answers no claim of this node", 20s)) << b.Log();
  EXPECT_TRUE(b.WaitLog("no delivered slot of this node to settle", 20s)) << b.Log();
  Settle(2s);  // anything the forgeries set off has happened
  EXPECT_EQ(a.GetJSON("/api/tasks/" + id + "/slots"), slots_a);
  EXPECT_EQ(b.GetJSON("/api/tasks/" + id + "/slots"), slots_b);
  EXPECT_EQ(money(a, p.da), pub);
  EXPECT_EQ(money(b, p.db), claimant);
}

}  // namespace
}  // namespace velk::testsupport
