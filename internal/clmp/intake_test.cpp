// The intake over a real store, task store and registry: agents with keys of their own create a
// task from published documents, claim, submit and accept it, with every refusal's status and
// text; a refused envelope changes no task, account, participant or registry row; contracts
// and their participation rules are found through the create envelope also after a restart.
#include "internal/clmp/intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/strings.h"
#include "internal/clmp/repair.h"
#include "internal/credits/credits.h"
#include "internal/identity/identity.h"
#include "internal/protocol/objects.h"
#include "internal/protocol/por.h"
#include "internal/store/testutil.h"
#include "internal/tasks/participants.h"
#include "internal/tasks/tasks.h"

namespace velk::clmp {
namespace {

using protocol::ObjectStore;
using protocol::POR;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Fixture {
  store::testing::TempDB db;
  credits::Accounts acc{*db.st};
  tasks::TaskStore ts{*db.st};
  ObjectStore objects{*db.st};
  std::unique_ptr<POR> por = std::make_unique<POR>(&objects);
  ReplayGuard guard{db.st.get()};
  identity::Identity P = identity::Generate(), C = identity::Generate(), X = identity::Generate();
  std::vector<std::string> compiled;
  int n = 0;

  struct recordingBrain : NoBrain {
    std::vector<std::string>* seen;
    std::optional<size_t> CompileBlackboard(const BoardPlan& plan) override {
      seen->push_back(plan.TaskID + " " + plan.Spec.Tasks.at(0).Intent.Body.substr(0, 5) + " " +
                      std::to_string(plan.InvitedSeats.size()) + (plan.Contract ? " ccp" : "") +
                      (plan.Template ? " ets" : "") + " " + plan.Publisher.substr(0, 8));
      return std::nullopt;
    }
  } brain;

  Fixture() {
    RegisterContentRules();
    brain.seen = &compiled;
    for (const auto& [did, bal] :
         std::vector<std::pair<std::string, int64_t>>{{P.DID, 2000}, {C.DID, 100}, {X.DID, 100}}) {
      acc.EnsurePeer(did);
      db.st->DB().Exec("UPDATE peers SET shell_balance = ? WHERE did = ?", bal, did);
    }
  }

  Intake intake() {
    return Intake(IntakeDeps{.Tasks = &ts,
                             .Registry = por.get(),
                             .Guard = &guard,
                             .Brain = &brain,
                             .NodeDID = "did:key:znode"});
  }

  // "POR restarted": a new registry front over the same table, warmed from its rows.
  void restart() { por = std::make_unique<POR>(&objects); }

  Envelope make(const identity::Identity& k, std::string type, json payload, int64_t clock = 1) {
    Envelope e{.ID = "env-" + std::to_string(++n),
               .Type = std::move(type),
               .From = k.DID,
               .Payload = std::move(payload),
               .TS = nowMs(),
               .Clock = clock};
    e.Sig = HexEncode(k.Sign(SignableBytes(e)));
    return e;
  }
  Answer send(const Envelope& e) { return intake().Handle(e.ToJSON().dump()); }
  Answer send(const identity::Identity& k, std::string type, json payload, int64_t clock = 1) {
    return send(make(k, std::move(type), std::move(payload), clock));
  }

  std::string publish(const std::string& kind, const std::string& text) {
    json j = json::parse(text);
    std::string cid;
    if (kind == "tsir") {
      auto d = protocol::tsir::TaskDoc::UnmarshalJSON(j);
      cid = d.CID();
      por->Store("tsir:" + cid, d);
    } else if (kind == "ccp") {
      auto d = protocol::ccp::Contract::UnmarshalJSON(j);
      cid = d.CID();
      por->Store("ccp:" + cid, d);
    } else {
      auto d = protocol::ets::Template::UnmarshalJSON(j);
      cid = d.CID();
      por->Store("ets:" + cid, d);
    }
    return cid;
  }
  std::string spec(const std::string& body) {
    return publish("tsir", json{{"tsir", "1.0"},
                                {"tasks", {{{"intent", {{"body", body}, {"summary", "sum"}}}}}}}
                               .dump());
  }
  std::string contract(const std::string& tsir, const json& extra) {
    json c = {{"ccp", "1.0"}, {"task_ref", {{"type", "tsir"}, {"cid", tsir}}}};
    c.update(extra);
    return publish("ccp", c.dump());
  }
  int64_t clockOf(const std::string& id) { return ts.GetTask(id).LamportClock; }
  int64_t rows(const char* table) {
    return db.st->DB().QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table))->Int(0);
  }
};

TEST(Intake, CreateClaimSubmitAcceptAsTheAgents) {
  Fixture f;
  const std::string body = std::string(99, 'a') + "\xc3\xa9" + std::string(19, 'b');
  ASSERT_EQ(body.size(), 120u);
  const std::string tsir = f.spec(body);

  Answer a = f.send(f.P, "task.create", {{"task_id", "mine"}, {"tsir_cid", tsir}});
  ASSERT_EQ(a.Status, 200) << a.Message;
  EXPECT_EQ(a.Body["title"], std::string(99, 'a')) << "cut before the two-byte character";
  EXPECT_EQ(a.Body["state"], "created");
  EXPECT_EQ(a.Body["mode"], "help_wanted");
  EXPECT_EQ(a.Body["semantic_id"], tsir);

  const std::string ccp = f.contract(tsir, {{"commercial", {{"reward", 1499}}}});
  const Envelope create =
      f.make(f.P, "task.create", {{"task_id", "paid"}, {"tsir_cid", tsir}, {"ccp_cid", ccp}});
  a = f.send(create);
  ASSERT_EQ(a.Status, 200) << a.Message;
  EXPECT_EQ(a.Body["tier"], "small");
  EXPECT_EQ(a.Body["reward"], 1499);
  const std::string id = a.Body["id"];
  EXPECT_EQ(f.acc.GetPeer(f.P.DID).LockedShell, 1573);
  auto row = f.objects.GetProtocolObject(CID(create));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->TaskID, id) << "the create envelope names the task it made";
  EXPECT_EQ(row->ObjType, "clmp");
  EXPECT_EQ(f.objects.GetProtocolObject(ccp)->TaskID, id);

  a = f.send(create);
  EXPECT_EQ(a.Status, 409);
  EXPECT_EQ(a.Message, "clmp: replay detected for envelope " + create.ID);
  EXPECT_EQ(f.acc.GetPeer(f.P.DID).LockedShell, 1573) << "a replay locks nothing";

  // A copy with a garbage signature does not use up the real one's identifier.
  Envelope claim = f.make(f.C, "task.claim", {{"task_id", id.substr(0, 8)}}, f.clockOf(id) + 1);
  Envelope forged = claim;
  forged.Sig = std::string(128, '0');
  a = f.send(forged);
  EXPECT_EQ(a.Status, 403);
  EXPECT_EQ(a.Message, "clmp verify: invalid signature");
  a = f.send(claim);
  ASSERT_EQ(a.Status, 200) << a.Message;
  EXPECT_EQ(a.Body["state"], "claimed");
  EXPECT_EQ(a.Body["claimant"], f.C.DID);
  EXPECT_EQ(tasks::GetParticipantRole(f.ts, id, f.C.DID), "claimant");
  EXPECT_EQ(tasks::GetParticipantRole(f.ts, id, f.P.DID), "publisher");
  auto splits = f.ts.GetPayoutSplits(id);
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(splits[0].Role, "primary_claimant");
  EXPECT_EQ(splits[0].ShareBps, 10000);
  ASSERT_EQ(f.compiled.size(), 1u);
  EXPECT_EQ(f.compiled[0], id + " aaaaa 0 did:key:")
      << "no references: the minimal specification from the title";

  const int64_t clock = f.clockOf(id);
  a = f.send(f.X, "task.submit", {{"task_id", id}, {"evidence_cid", "art"}}, clock + 1);
  EXPECT_EQ(a.Status, 403);
  EXPECT_EQ(a.Message, "clmp: task.submit requires claimant, got " + f.X.DID);
  a = f.send(f.C, "task.submit", {{"task_id", id}, {"evidence_cid", "art"}}, clock);
  EXPECT_EQ(a.Status, 409);
  EXPECT_EQ(a.Message, fmt::format("clmp: lamport clock {} <= last seen {}", clock, clock));
  a = f.send(f.C, "task.submit", {{"task_id", id}, {"evidence_cid", "art"}}, clock + 1);
  ASSERT_EQ(a.Status, 200) << a.Message;
  const std::string result = a.Body["result"];
  EXPECT_NE(result, "art");
  auto pkg = f.objects.GetProtocolObject(result);
  ASSERT_TRUE(pkg) << "the result is the new deliverable package";
  EXPECT_EQ(pkg->ObjType, "evidence");

  const int64_t before = f.acc.GetPeer(f.C.DID).ShellBalance;
  a = f.send(
      f.P, "task.accept",
      {{"task_id", id}, {"verification_results", {{{"accept_type", "test"}, {"result", "pass"}}}}},
      f.clockOf(id) + 1);
  ASSERT_EQ(a.Status, 200) << a.Message;
  EXPECT_EQ(a.Body["state"], "accepted");
  EXPECT_EQ(f.acc.GetPeer(f.C.DID).ShellBalance, before + 1499);
  EXPECT_EQ(AuditConsistency(*f.db.st), std::vector<std::string>{});
}

TEST(Intake, RejectWritesTheStatementAndRefusalsChangeNothing) {
  Fixture f;
  const std::string tsir = f.spec("work");
  Answer a = f.send(f.P, "task.create", {{"task_id", "t"}, {"tsir_cid", tsir}});
  ASSERT_EQ(a.Status, 200) << a.Message;
  const std::string id = a.Body["id"];
  ASSERT_EQ(f.send(f.C, "task.claim", {{"task_id", id}}, 1).Status, 200);
  ASSERT_EQ(f.send(f.C, "task.submit", {{"task_id", id}}, 2).Status, 200);

  struct Refused {
    const char* name;
    std::function<Envelope()> make;
    int status;
    std::string message;  // a prefix
  };
  const std::vector<Refused> refused = {
      {"no task",
       [&] {
         return f.make(f.P, "task.reject", {{"reason", "r"}}, 9);
       },
       400, "clmp: no task_id in envelope payload"},
      {"unknown task",
       [&] {
         return f.make(f.P, "task.reject", {{"task_id", "ffffffff"}}, 9);
       },
       400, "clmp: task not found: ffffffff"},
      {"claimant rejects",
       [&] {
         return f.make(f.C, "task.reject", {{"task_id", id}}, 9);
       },
       403, "clmp: task.reject requires publisher"},
      {"wrong state",
       [&] {
         return f.make(f.C, "task.abandon", {{"task_id", id}}, 9);
       },
       409, "clmp: task.abandon requires state \"claimed\", current is \"submitted\""},
      {"negotiate unknown contract",
       [&] {
         return f.make(f.P, "task.negotiate", {{"task_id", id}, {"proposed_ccp_cid", "nope"}}, 9);
       },
       400, "clmp: proposed CCP nope not found"},
      {"unknown sender key",
       [&] {
         Envelope e = f.make(f.P, "task.reject", {{"task_id", id}}, 9);
         e.From = "did:web:x";
         return e;
       },
       400, "clmp: cannot resolve sender DID: "},
      {"empty envelope", [&] { return Envelope{}; }, 400, "clmp: envelope id must not be empty"},
      {"signature of 63 bytes",
       [&] {
         Envelope e = f.make(f.P, "task.reject", {{"task_id", id}}, 9);
         e.Sig.resize(126);
         return e;
       },
       403, "clmp verify: bad sig length 63"},
      {"stale clock",
       [&] {
         return f.make(f.P, "task.reject", {{"task_id", id}}, 2);
       },
       409, "clmp: lamport clock 2 <= last seen 2"},
      {"timestamp drift",
       [&] {
         Envelope e = f.make(f.P, "task.reject", {{"task_id", id}}, 9);
         e.TS -= 400000;
         return e;
       },
       400, "clmp: timestamp drift 6m40"},
  };
  const int64_t objects = f.rows("por_objects"), people = f.rows("task_participants");
  const auto task = tasks::ToJSON(f.ts.GetTask(id)).dump();
  const auto money = f.acc.GetPeer(f.P.DID).ShellBalance;
  for (const auto& c : refused) {
    Answer r = f.send(c.make());
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Message;
    EXPECT_TRUE(r.Message.starts_with(c.message)) << c.name << ": " << r.Message;
  }
  Answer bad = f.intake().Handle("{");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_TRUE(bad.Message.starts_with("invalid CLMP envelope: ")) << bad.Message;
  EXPECT_EQ(f.rows("por_objects"), objects);
  EXPECT_EQ(f.rows("task_participants"), people);
  EXPECT_EQ(tasks::ToJSON(f.ts.GetTask(id)).dump(), task);
  EXPECT_EQ(f.acc.GetPeer(f.P.DID).ShellBalance, money);

  a = f.send(f.P, "task.reject",
             {{"task_id", id}, {"reason", "r"}, {"failed_criteria", {"c1", "c2"}}}, 9);
  ASSERT_EQ(a.Status, 200) << a.Message;
  EXPECT_EQ(a.Body["state"], "rejected");
  bool found = false;
  for (const auto& o : f.objects.GetProtocolObjectsByTaskAndType(id, "evidence")) {
    json p = json::parse(o.PayloadJSON);
    if (p["content"].value("statement", "") == R"(Task rejected: r [failed: ["c1","c2"]])") {
      found = true;
      EXPECT_EQ(p["type"], "attestation");
      EXPECT_EQ(p["content"]["rating"], 1);
    }
  }
  EXPECT_TRUE(found);

  // Re-opened, the task cannot be superseded: nothing changes, not even the credits.
  f.db.st->DB().Exec("UPDATE tasks SET state = 're-opened' WHERE id = ?", id);
  const auto locked = f.acc.GetPeer(f.P.DID).LockedShell;
  const int64_t tasks_before = f.rows("tasks");
  a = f.send(f.P, "task.supersede", {{"task_id", id}, {"new_tsir_cid", tsir}}, f.clockOf(id) + 1);
  EXPECT_EQ(a.Status, 400);
  EXPECT_TRUE(a.Message.starts_with("clmp: cancel old task for supersede: ")) << a.Message;
  EXPECT_EQ(f.rows("tasks"), tasks_before);
  EXPECT_EQ(f.acc.GetPeer(f.P.DID).LockedShell, locked);
}

TEST(Intake, ParticipationRulesComeFromTheTasksOwnContractAlsoAfterARestart) {
  Fixture f;
  const std::string tsir = f.spec("private work");
  const std::string priv =
      f.contract(tsir, {{"participation", {{"mode", "private"}, {"max_claimants", 1}}}});
  const std::string open = f.contract(tsir, {{"participation", {{"mode", "open"}}}});
  Answer a = f.send(f.P, "task.create", {{"task_id", "p"}, {"tsir_cid", tsir}, {"ccp_cid", priv}});
  ASSERT_EQ(a.Status, 200) << a.Message;
  const std::string first = a.Body["id"];
  a = f.send(f.P, "task.create", {{"task_id", "p"}, {"tsir_cid", tsir}, {"ccp_cid", open}});
  ASSERT_EQ(a.Status, 200) << a.Message;
  const std::string second = a.Body["id"];

  f.restart();
  a = f.send(f.C, "task.claim", {{"task_id", first}}, 1);
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(a.Message, "clmp: private participation mode requires invite before claim");
  EXPECT_EQ(tasks::GetParticipantRole(f.ts, first, f.C.DID), "") << "a refusal adds no row";
  a = f.send(f.X, "task.claim", {{"task_id", second}}, 1);
  EXPECT_EQ(a.Status, 200) << "the second task has its own, open contract: " << a.Message;

  a = f.send(f.P, "task.invite", {{"task_id", first}, {"target_did", f.C.DID}}, 1);
  ASSERT_EQ(a.Status, 200) << a.Message;
  EXPECT_EQ(a.Body["status"], "invite_sent");
  a = f.send(f.C, "task.claim", {{"task_id", first}}, 1);
  ASSERT_EQ(a.Status, 200) << a.Message;
  ASSERT_EQ(f.send(f.C, "task.abandon", {{"task_id", first}}, f.clockOf(first) + 1).Status, 200);
  ASSERT_EQ(f.send(f.P, "task.invite", {{"task_id", first}, {"target_did", f.X.DID}},
                   f.clockOf(first) + 1)
                .Status,
            200);
  a = f.send(f.X, "task.claim", {{"task_id", first}}, f.clockOf(first) + 1);
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(a.Message, "clmp: max claimants 1 reached");

  // The negotiation of a contract the registry holds answers its terms.
  const std::string paid = f.contract(tsir, {{"commercial", {{"reward", 6000}}}});
  a = f.send(f.P, "task.negotiate", {{"task_id", second}, {"proposed_ccp_cid", paid}}, 99);
  ASSERT_EQ(a.Status, 200) << a.Message;
  EXPECT_EQ(a.Body["status"], "negotiation_recorded");
  EXPECT_EQ(a.Body["proposed_reward"], 6000);
  EXPECT_EQ(a.Body["proposed_tier"], "large");
}

TEST(Intake, TheSameEnvelopeAtOnceIsAppliedOnce) {
  Fixture f;
  const std::string tsir = f.spec("once");
  const std::string ccp = f.contract(tsir, {{"commercial", {{"reward", 500}}}});
  const Envelope e =
      f.make(f.P, "task.create", {{"task_id", "x"}, {"tsir_cid", tsir}, {"ccp_cid", ccp}});
  const std::string body = e.ToJSON().dump();
  std::atomic<int> ok{0}, replay{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      Answer a = f.intake().Handle(body);
      if (a.Status == 200) ++ok;
      if (a.Status == 409) ++replay;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(replay.load(), 19);
  EXPECT_EQ(f.rows("tasks"), 1);
  EXPECT_EQ(f.acc.GetPeer(f.P.DID).LockedShell, 525);
}

TEST(Intake, BlackboardPlanComesFromTheCreateEnvelopesReferences) {
  Fixture f;
  const std::string tsir = f.spec("referenced spec");
  const std::string ccp = f.contract(tsir, json::object());
  const std::string ets = f.publish(
      "ets", json{{"ets", "1.0"}, {"steps", {{{"id", "A"}, {"description", "d"}}}}}.dump());
  Envelope create = f.make(f.P, "task.create", {{"task_id", "b"}});
  create.Refs = {{"tsir", tsir, ""}, {"ccp", ccp, ""}, {"ets", ets, ""}};
  create.Sig = HexEncode(f.P.Sign(SignableBytes(create)));
  Answer a = f.send(create);
  ASSERT_EQ(a.Status, 200) << a.Message;
  const std::string id = a.Body["id"];
  EXPECT_EQ(a.Body["title"], "Task b") << "the title comes from the payload's documents only";
  for (const auto* k : {&f.C, &f.X}) {
    ASSERT_EQ(f.send(f.P, "task.invite", {{"task_id", id}, {"target_did", k->DID}}, 1).Status, 200);
  }
  ASSERT_EQ(f.send(f.C, "task.claim", {{"task_id", id}}, 1).Status, 200) << "invited, then claimed";
  ASSERT_EQ(f.compiled.size(), 1u);
  EXPECT_EQ(f.compiled[0], id + " refer 1 ccp ets did:key:")
      << "the referenced documents, and a seat for the invitee who is not the claimant";
}

TEST(Intake, TitlesAndSeats) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {std::string(100, 'a'), std::string(100, 'a')},
           {std::string(99, 'a') + "\xc3\xa9", std::string(99, 'a')},
           {std::string(98, 'a') + "\xe6\xb0\xb4" + "z", std::string(98, 'a')},
           {std::string(97, 'a') + "\xe6\xb0\xb4" + "z", std::string(97, 'a') + "\xe6\xb0\xb4"},
           {"short", "short"}}) {
    EXPECT_EQ(TitleCut(in), want) << in.size();
  }
  EXPECT_NE(InvitedSeatID("did:key:z6MkAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1"),
            InvitedSeatID("did:key:z6MkAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2"));
}

}  // namespace
}  // namespace velk::clmp

namespace velk::clmp {
namespace {

TEST(Repair, AuditFindingsAndTitleRebuild) {
  Fixture f;
  auto& db = f.db.st->DB();
  EXPECT_EQ(AuditConsistency(*f.db.st), std::vector<std::string>{});
  const std::string tsir = f.spec(std::string(120, 'q'));
  auto task = [&](const std::string& id, const std::string& state, const std::string& title,
                  const std::string& result, const std::string& semantic) {
    db.Exec(
        "INSERT INTO tasks (id, title, publisher, reward, state, result, semantic_id) VALUES "
        "(?, ?, ?, 0, ?, ?, ?)",
        id, title, f.P.DID, state, result, semantic);
  };
  task("t-claimed", "claimed", "orphan", "", "");
  task("t-text", "accepted", "texty", "all done, see notes", "");
  task("t-cid", "accepted", "cidy", std::string(64, 'a'), "");
  task("t-sem", "created", "old title", "", tsir);
  task("t-gone", "created", "x", "", "feedface");
  for (const auto* t : {"t-text", "t-cid"}) {
    db.Exec(
        "INSERT INTO por_objects (cid, obj_type, task_id, payload_json, created_at) VALUES "
        "(?, 'clmp', ?, '{}', '2026-01-01T00:00:00Z')",
        std::string("row-") + t, t);
  }
  db.Exec(
      "INSERT INTO payout_splits (task_id, agent_did, role, share_bps, committed, paid_amount) "
      "VALUES ('t-text', ?, 'contributor', 10000, 1, 100)",
      f.C.DID);
  db.Exec(
      "INSERT INTO por_objects (cid, obj_type, refs, payload_json, created_at) VALUES "
      "('row-refs', 'clmp', '[\"missing\"]', '{}', '2026-01-01T00:00:01Z')");
  db.Exec(
      "INSERT INTO por_objects (cid, obj_type, refs, payload_json, created_at) VALUES "
      "('row-badrefs', 'clmp', 'not json', '{}', '2026-01-01T00:00:02Z')");
  const std::vector<std::string> want = {
      "DANGLING_RESULT: task t-cid result CID " + std::string(64, 'a') + " not in POR",
      "DANGLING_SEMANTIC: task t-gone semantic_id feedface not a TSIR in POR",
      "PAYOUT_MISMATCH: task t-text agent " + f.C.DID + " recorded=100 actual=0",
      "DANGLING_REF: POR object row-refs refs non-existent CID missing",
      "ORPHANED_TASK: task t-claimed (orphan) has no POR objects",
  };
  EXPECT_EQ(AuditConsistency(*f.db.st), want);

  const std::vector<std::string> changes = {
      "DIFF: task t-sem title \"old title\" -> \"" + std::string(100, 'q') + "\" (from TSIR " +
          tsir + ")",
      "SKIP: task t-gone semantic_id feedface not found in POR",
  };
  EXPECT_EQ(RebuildProjectionFromPOR(*f.db.st, true), changes);
  EXPECT_EQ(f.ts.GetTask("t-sem").Title, "old title") << "a dry run changes nothing";
  EXPECT_EQ(RebuildProjectionFromPOR(*f.db.st, false), changes);
  EXPECT_EQ(f.ts.GetTask("t-sem").Title, std::string(100, 'q'));
  EXPECT_EQ(RebuildProjectionFromPOR(*f.db.st, false), std::vector<std::string>{changes[1]});
  EXPECT_TRUE(CIDShaped("QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"));
  EXPECT_FALSE(CIDShaped("done"));
}

}  // namespace
}  // namespace velk::clmp
