// Lifecycle envelopes through a running daemon, over real HTTP: agents P, C and X with keys of
// their own (not the node's) create a task from published documents, claim, submit and accept
// it; replays, forged signatures, wrong senders and stale clocks are refused with their
// statuses; the replay window and each task's contract hold across a restart; the repair and
// lineage routes answer over the same registry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/clmp/envelope.h"
#include "internal/identity/identity.h"
#include "test/daemon_proc.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using clmp::Envelope;
using namespace std::chrono_literals;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Agents {
 public:
  explicit Agents(const DaemonProc& d) : d_(d) {}

  Envelope make(const identity::Identity& k, const std::string& type, json payload,
                int64_t clock = 1) {
    Envelope e{.ID = "env-" + std::to_string(++n_),
               .Type = type,
               .From = k.DID,
               .Payload = std::move(payload),
               .TS = nowMs(),
               .Clock = clock};
    e.Sig = HexEncode(k.Sign(clmp::SignableBytes(e)));
    return e;
  }
  HTTPReply send(const Envelope& e) { return d_.Post("/api/protocol/clmp", e.ToJSON().dump()); }
  HTTPReply send(const identity::Identity& k, const std::string& type, json payload,
                 int64_t clock = 1) {
    return send(make(k, type, std::move(payload), clock));
  }
  std::string publish(const std::string& kind, const json& doc) {
    HTTPReply r = d_.Post("/api/protocol/" + kind, doc.dump());
    EXPECT_EQ(r.status, 201) << kind << ": " << r.body;
    return json::parse(r.body).value("cid", "");
  }
  json task(const std::string& id) { return d_.GetJSON("/api/tasks/" + id); }
  int64_t clock(const std::string& id) { return task(id).value("lamport_clock", 0); }
  json account(const std::string& did) {
    return json::parse(d_.Get("/api/credits/balance?did=" + did, d_.Root()).body);
  }

 private:
  const DaemonProc& d_;
  int n_ = 0;
};

std::string message(const HTTPReply& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("message", "") : "";
}

json spec(const std::string& body) {
  return {{"tsir", "1.0"}, {"tasks", {{{"intent", {{"body", body}, {"summary", "s"}}}}}}};
}
json contract(const std::string& tsir, const json& extra) {
  json c = {{"ccp", "1.0"}, {"task_ref", {{"type", "tsir"}, {"cid", tsir}}}};
  c.update(extra);
  return c;
}

TEST(ClmpProcess, AgentsMoveATaskByEnvelopesAcrossARestart) {
  TempDir dir;
  DaemonProc d(dir);
  Agents a(d);
  const auto P = identity::Generate(), C = identity::Generate(), X = identity::Generate();
  for (const auto& [did, amount] :
       std::vector<std::pair<std::string, int>>{{P.DID, 2000}, {C.DID, 100}, {X.DID, 100}}) {
    HTTPReply r = d.Post("/api/credits/transfer", json{{"to", did}, {"amount", amount}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  const std::string body = std::string(99, 'a') + "\xc3\xa9" + std::string(19, 'b');
  const std::string tsir = a.publish("tsir", spec(body));
  HTTPReply r = a.send(P, "task.create", {{"task_id", "mine"}, {"tsir_cid", tsir}});
  ASSERT_EQ(r.status, 200) << r.body;
  json t = json::parse(r.body);
  EXPECT_EQ(t["title"], std::string(99, 'a'));
  EXPECT_EQ(t["state"], "created");
  EXPECT_EQ(t["mode"], "help_wanted");

  const std::string ccp = a.publish("ccp", contract(tsir, {{"commercial", {{"reward", 1499}}}}));
  const Envelope create =
      a.make(P, "task.create", {{"task_id", "paid"}, {"tsir_cid", tsir}, {"ccp_cid", ccp}});
  r = a.send(create);
  ASSERT_EQ(r.status, 200) << r.body;
  t = json::parse(r.body);
  EXPECT_EQ(t["tier"], "small");
  const std::string id = t["id"];
  EXPECT_EQ(a.account(P.DID)["locked_shell"], 1573);
  r = a.send(create);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(message(r), "clmp: replay detected for envelope " + create.ID);

  Envelope claim = a.make(C, "task.claim", {{"task_id", id}}, a.clock(id) + 1);
  Envelope forged = claim;
  forged.Sig = std::string(128, 'f');
  r = a.send(forged);
  EXPECT_EQ(r.status, 403) << r.body;
  r = a.send(claim);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["state"], "claimed");
  EXPECT_TRUE(
      d.WaitLog("[ascp] compiled blackboard for task " + id.substr(0, 8) + " (1 seats", 20s))
      << d.Log();

  int64_t c = a.clock(id);
  r = a.send(X, "task.submit", {{"task_id", id}, {"evidence_cid", "work"}}, c + 1);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(message(r), "clmp: task.submit requires claimant, got " + X.DID);
  r = a.send(C, "task.submit", {{"task_id", id}, {"evidence_cid", "work"}}, c);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(message(r), fmt::format("clmp: lamport clock {} <= last seen {}", c, c));
  r = a.send(C, "task.submit", {{"task_id", id}, {"evidence_cid", "work"}}, c + 1);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string result = json::parse(r.body)["result"];
  EXPECT_EQ(d.Get("/api/protocol/evidence/" + result, d.Root()).status, 200);
  r = a.send(P, "task.accept", {{"task_id", id}}, a.clock(id) + 1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(a.account(C.DID)["shell_balance"], 100 + 1499);

  // Two tasks with contracts of their own, one private; the node restarts between create and
  // claim.
  const std::string priv = a.publish(
      "ccp", contract(tsir, {{"participation", {{"mode", "private"}, {"max_claimants", 1}}}}));
  const std::string open =
      a.publish("ccp", contract(tsir, {{"participation", {{"mode", "open"}}}}));
  r = a.send(P, "task.create", {{"task_id", "p"}, {"tsir_cid", tsir}, {"ccp_cid", priv}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string first = json::parse(r.body)["id"];
  r = a.send(P, "task.create", {{"task_id", "o"}, {"tsir_cid", tsir}, {"ccp_cid", open}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = json::parse(r.body)["id"];
  const auto locked = a.account(P.DID)["locked_shell"];

  d.Kill();
  d.Spawn(true);
  r = a.send(create);
  EXPECT_EQ(r.status, 409) << "the replay window holds across a restart";
  EXPECT_EQ(a.account(P.DID)["locked_shell"], locked);
  r = a.send(C, "task.claim", {{"task_id", first}}, 1);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "clmp: private participation mode requires invite before claim");
  r = a.send(X, "task.claim", {{"task_id", second}}, 1);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(a.send(P, "task.invite", {{"task_id", first}, {"target_did", C.DID}}, 1).status, 200);
  r = a.send(C, "task.claim", {{"task_id", first}}, 1);
  EXPECT_EQ(r.status, 200) << r.body;

  r = a.send(P, "task.negotiate", {{"task_id", first}, {"proposed_ccp_cid", "nope"}}, 50);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "clmp: proposed CCP nope not found");

  // The repair and lineage routes over the same registry.
  json audit = d.GetJSON("/api/repair/audit");
  EXPECT_TRUE(audit["findings"].is_null()) << audit.dump();
  EXPECT_EQ(audit["count"], 0);
  EXPECT_EQ(audit["ok"], true);
  for (const auto& [query, dry] :
       std::vector<std::pair<std::string, bool>>{{"", true},
                                                 {"?dry_run=False", true},
                                                 {"?dry_run=true", true},
                                                 {"?dry_run=false", false}}) {
    HTTPReply rb = d.Post("/api/repair/rebuild-projection" + query, "null");
    ASSERT_EQ(rb.status, 200) << rb.body;
    EXPECT_EQ(json::parse(rb.body)["dry_run"], dry) << query;
  }
  const std::string other = a.publish("tsir", spec("lineage"));
  a.publish("ccp", contract(other, json::object()));
  a.publish("ets", {{"ets", "1.0"},
                    {"task_ref", {{"type", "tsir"}, {"cid", other}}},
                    {"steps", {{{"id", "A"}, {"description", "d"}}}}});
  json lineage = d.GetJSON("/api/query/lineage/semantic/" + other);
  EXPECT_EQ(lineage["count"], 3) << lineage.dump();
  EXPECT_EQ(lineage["by_type"], (json{{"ccp", 1}, {"ets", 1}, {"tsir", 1}}));
  json by_task = d.GetJSON("/api/query/lineage/task/" + id);
  EXPECT_EQ(by_task["semantic_id"], tsir);
  EXPECT_GE(by_task["count"].get<int>(), 4) << by_task.dump();  // envelopes and evidence
  json none = d.GetJSON("/api/query/lineage/nothing-here");
  EXPECT_TRUE(none["objects"].is_null());
  EXPECT_EQ(none["count"], 0);
  json runtime = d.GetJSON("/api/tasks/" + id + "/runtime");
  EXPECT_EQ(runtime["task"]["state"], "accepted");
  EXPECT_EQ(runtime["consistent"], true);

  // The same envelope twenty times at once is applied once; a rejection writes its statement.
  const std::string once_ccp =
      a.publish("ccp", contract(tsir, {{"commercial", {{"reward", 500}}}}));
  const Envelope once =
      a.make(P, "task.create", {{"task_id", "once"}, {"tsir_cid", tsir}, {"ccp_cid", once_ccp}});
  ASSERT_EQ(d.Post("/api/credits/transfer", json{{"to", P.DID}, {"amount", 500}}.dump()).status,
            200);
  const int64_t locked_before = a.account(P.DID)["locked_shell"];
  std::atomic<int> ok{0}, replayed{0};
  std::mutex mu;
  std::string made;
  std::vector<std::thread> senders;
  for (int i = 0; i < 20; ++i) {
    senders.emplace_back([&] {
      HTTPReply got = a.send(once);
      ok += got.status == 200;
      replayed += got.status == 409;
      if (got.status != 200) return;
      std::lock_guard lock(mu);
      made = json::parse(got.body).value("id", "");
    });
  }
  for (auto& th : senders) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(replayed.load(), 19);
  EXPECT_EQ(a.account(P.DID)["locked_shell"], locked_before + 525);
  ASSERT_FALSE(made.empty());
  ASSERT_EQ(a.send(C, "task.claim", {{"task_id", made}}, 1).status, 200);
  ASSERT_EQ(a.send(C, "task.submit", {{"task_id", made}}, 2).status, 200);
  r = a.send(P, "task.reject",
             {{"task_id", made}, {"reason", "r"}, {"failed_criteria", {"c1", "c2"}}}, 3);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["state"], "rejected");
  bool stated = false;
  const json made_objects = d.GetJSON("/api/query/lineage/task/" + made)["objects"];
  for (const auto& o : made_objects) {
    if (o.value("obj_type", "") != "evidence") continue;
    json pkg = json::parse(o.value("payload_json", "{}"));
    stated |= pkg["content"].value("statement", "") == R"(Task rejected: r [failed: ["c1","c2"]])";
  }
  EXPECT_TRUE(stated);

  const std::string index = d.Get("/api/", d.Root()).body;
  EXPECT_NE(index.find("Tasks moved by envelopes stay on this node"), std::string::npos);
}

}  // namespace
}  // namespace velk::testsupport
