// The intervention loop and its built-in plugins, and the redaction of secrets before they are
// stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/kanban/intervention.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/testutil.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "test/support/log_capture.h"

namespace velk::kanban {
namespace {

constexpr const char* kBoss = "did:key:zBoss";
constexpr const char* kHand = "did:key:zHand";
constexpr const char* kReviewer = "did:key:zReviewer";

// A plugin that records what it sees and answers with the actions it was given.
class recorder : public Plugin {
 public:
  recorder(std::string id, std::vector<std::string> subs)
      : id_(std::move(id)), subs_(std::move(subs)) {}
  std::string Description() const override { return "records"; }
  std::string ID() const override { return id_; }
  std::vector<std::string> SubscribedEvents() const override { return subs_; }
  std::vector<InterventionAction> OnEvent(const InterventionCtx& c) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(c.Event.Kind);
    }
    if (during) during(c);
    std::vector<InterventionAction> out = answer;
    for (auto& a : out) {
      if (a.Target.empty()) a.Target = c.Event.TaskID;
    }
    return out;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  std::vector<InterventionAction> answer;
  std::function<void(const InterventionCtx&)> during;

 private:
  std::string id_;
  std::vector<std::string> subs_;
  std::mutex mu;
  std::vector<std::string> seen;
};

struct LoopFixture {
  store::testing::TempDB db;
  std::unique_ptr<Manager> m = std::make_unique<Manager>(db.st->DB());
  std::shared_ptr<testing::RecordingFlow> flow = std::make_shared<testing::RecordingFlow>(*m);
  std::unique_ptr<Loop> loop = NewInterventionLoop(*m);
  std::vector<std::pair<std::string, std::vector<int64_t>>> stopped;

  LoopFixture() {
    for (const char* did : {kBoss, kHand, kReviewer}) {
      sql().Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", did);
    }
    wire();
  }
  // The runtime wiring of a daemon: the loop as the hook, the flow, the runtime aborter.
  void wire() {
    m->SetCardFlow(flow);
    m->SetEventHook([this](const TaskEventRow& row) { loop->Dispatch(row); });
    m->SetRunAborter([this](const std::string& task, const std::vector<int64_t>& ids,
                            const std::string&) { stopped.emplace_back(task, ids); });
  }
  store::sql::DB& sql() { return db.st->DB(); }
  // A card in progress held by kHand, with this spec and one running run.
  std::string working(TaskSpec spec = TaskSpec{.Goal = "work"}) {
    spec.Reviewer = kReviewer;
    Card c = m->CreateCard({.BoardID = "board_default", .Publisher = kBoss, .Spec = spec});
    sql().Exec(
        "UPDATE tasks SET column_key = 'in_progress', state = 'claimed', claimant = ? WHERE id = ?",
        kHand, c.ID);
    sql().Exec(
        "INSERT INTO task_runs (task_id, claimant, status, started_at) VALUES (?, ?, 'running', 1)",
        c.ID, kHand);
    return c.ID;
  }
  TaskEventRow event(const std::string& id, const std::string& kind, nlohmann::json payload) {
    return TaskEventRow{.ID = 1, .TaskID = id, .Kind = kind, .Actor = kHand, .Payload = payload};
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r :
         sql().Query("SELECT kind FROM task_events WHERE task_id = ? ORDER BY id", id)) {
      out.push_back(r.Text(0));
    }
    return out;
  }
  std::vector<std::string> comments(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r :
         sql().Query("SELECT body FROM task_comments WHERE task_id = ? ORDER BY id", id)) {
      out.push_back(r.Text(0));
    }
    return out;
  }
  std::string lastPayload(const std::string& id, const std::string& kind) {
    auto r = sql().QueryRow(
        "SELECT payload FROM task_events WHERE task_id = ? AND kind = ? ORDER BY id DESC LIMIT 1",
        id, kind);
    return r ? r->Text(0) : "";
  }
  std::string runStatus(const std::string& id) {
    return sql().QueryRow("SELECT status FROM task_runs WHERE task_id = ?", id)->Text(0);
  }
};

std::vector<std::string> kindsOf(const std::vector<InterventionAction>& acts) {
  std::vector<std::string> out;
  for (const auto& a : acts) out.push_back(a.Kind);
  return out;
}

// ---- the loop ----

TEST(InterventionLoop, RegisterRefusesAndIDsSort) {
  LoopFixture f;
  EXPECT_THROW(f.loop->Register(nullptr), Error);
  try {
    f.loop->Register(std::make_shared<recorder>("", std::vector<std::string>{}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Register: plugin ID empty");
  }
  f.loop->Register(std::make_shared<recorder>("b", std::vector<std::string>{}));
  f.loop->Register(std::make_shared<recorder>("B", std::vector<std::string>{}));
  try {
    f.loop->Register(std::make_shared<recorder>("b", std::vector<std::string>{}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Register: plugin \"b\" already registered");
  }
  f.loop->RegisterBuiltins();
  EXPECT_EQ(f.loop->IDs(), (std::vector<std::string>{"B", "b", "cost_warner", "output_pii_redactor",
                                                     "scope_drift_killer", "silent_nudge"}));
}

TEST(InterventionLoop, SubscriptionsAndActionsWithTheirAuditEvents) {
  LoopFixture f;
  auto all = std::make_shared<recorder>("all", std::vector<std::string>{});
  auto cps = std::make_shared<recorder>("cps", std::vector<std::string>{"card.checkpoint"});
  const std::string id = f.working();
  f.loop->Register(all);
  f.loop->Register(cps);
  all->answer = {
      {.Kind = "inject_comment", .Body = std::string(300, 'x'), .Reason = "r1"},
      {.Kind = "persist_state", .Reason = "count", .Extra = {{"key", "k"}, {"delta", 2}}},
      {.Kind = "persist_state", .Reason = "count", .Extra = {{"key", "k"}, {"delta", 2}}},
      {.Kind = "persist_state", .Reason = "float", .Extra = {{"key", "k"}, {"delta", 2.5}}},
      {.Kind = "teleport", .Reason = "?"},
      {.Kind = "emit_event",
       .Reason = "e",
       .Extra = {{"event_kind", "custom.kind"}, {"plugin", "spoof"}}},
      {.Kind = "force_move_column", .Reason = "nowhere"},
  };
  testsupport::LogCapture logs;
  auto done = f.loop->Dispatch(f.event(id, "card.submitted", nullptr));
  EXPECT_EQ(kindsOf(done),
            (std::vector<std::string>{"inject_comment", "persist_state", "persist_state",
                                      "persist_state", "emit_event"}));
  EXPECT_EQ(all->Seen(), std::vector<std::string>{"card.submitted"});
  // Neither the comment, the emitted event nor the audit events reached a plugin.
  EXPECT_TRUE(cps->Seen().empty());
  EXPECT_EQ(PluginState(*f.m, "all", id).Get("k"), 4);
  EXPECT_EQ(f.comments(id), std::vector<std::string>{std::string(300, 'x')});
  auto ks = f.kinds(id);
  EXPECT_EQ(std::count(ks.begin(), ks.end(), "card.intervention_fired"), 7);
  EXPECT_EQ(std::count(ks.begin(), ks.end(), "custom.kind"), 1);
  auto first = nlohmann::json::parse(
      f.sql()
          .QueryRow("SELECT payload FROM task_events WHERE task_id = ? AND kind = "
                    "'card.intervention_fired' ORDER BY id LIMIT 1",
                    id)
          ->Text(0));
  EXPECT_EQ(first["body_excerpt"], std::string(200, 'x') + "\u2026");
  EXPECT_EQ(first["plugin"], "all");
  EXPECT_EQ(first["kind"], "inject_comment");
  EXPECT_EQ(nlohmann::json::parse(f.lastPayload(id, "card.intervention_fired"))["kind"],
            "force_move_column");
  EXPECT_EQ(nlohmann::json::parse(f.lastPayload(id, "custom.kind"))["plugin"], "spoof");
  bool logged = false;
  for (const auto& l : logs.Get()) {
    if (l == "[intervention all] apply teleport failed: apply: unknown action kind \"teleport\"") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // A subscriber of checkpoints sees them.
  f.loop->Dispatch(f.event(id, "card.checkpoint", nullptr));
  EXPECT_EQ(cps->Seen(), std::vector<std::string>{"card.checkpoint"});
  // A card that is gone: no plugin is called.
  EXPECT_TRUE(f.loop->Dispatch(f.event("t_000000000000", "card.checkpoint", nullptr)).empty());
  EXPECT_EQ(cps->Seen().size(), 1u);
}

TEST(InterventionLoop, AbortRunKeepsAnEarlierErrorAndStopsTheRuntime) {
  LoopFixture f;
  auto p = std::make_shared<recorder>("stopper", std::vector<std::string>{});
  p->answer = {{.Kind = "abort_run", .Reason = "enough"}};
  const std::string id = f.working(), kept = f.working();
  f.loop->Register(p);
  f.sql().Exec("UPDATE task_runs SET error = 'first' WHERE task_id = ?", kept);
  f.loop->Dispatch(f.event(id, "x", nullptr));
  f.loop->Dispatch(f.event(kept, "x", nullptr));
  EXPECT_EQ(f.runStatus(id), "aborted");
  EXPECT_EQ(f.sql().QueryRow("SELECT error FROM task_runs WHERE task_id = ?", id)->Text(0),
            "aborted by intervention stopper: enough");
  EXPECT_EQ(f.sql().QueryRow("SELECT error FROM task_runs WHERE task_id = ?", kept)->Text(0),
            "first");
  EXPECT_EQ(f.lastPayload(id, "task.run_aborted"), R"({"plugin":"stopper","reason":"enough"})");
  ASSERT_EQ(f.stopped.size(), 2u);
  EXPECT_EQ(f.stopped[0].first, id);
  // Without a running run the row stays as it is and the events are still written.
  f.loop->Dispatch(f.event(id, "x", nullptr));
  EXPECT_EQ(f.stopped.size(), 2u);
  auto ks = f.kinds(id);
  EXPECT_EQ(std::count(ks.begin(), ks.end(), "task.run_aborted"), 2);
}

TEST(InterventionLoop, AnEventAppendedDuringADispatchIsDispatchedAfterIt) {
  LoopFixture f;
  auto p = std::make_shared<recorder>("order", std::vector<std::string>{});
  const std::string id = f.working();
  f.loop->Register(p);
  std::atomic<bool> once{false};
  p->during = [&](const InterventionCtx& c) {
    if (c.Event.Kind != "card.moved" || once.exchange(true)) return;
    // Another task checkpoints the card while this dispatch runs.
    std::thread([&] {
      f.m->SubmitCheckpoint(
          CheckpointReq{.TaskID = id, .Claimant = kHand, .Summary = "cost: 10 tokens in, 1 out"});
    }).join();
    EXPECT_EQ(p->Seen(), std::vector<std::string>{"card.moved"});
  };
  f.m->AppendEvent(id, "card.moved", "system");
  EXPECT_EQ(p->Seen(), (std::vector<std::string>{"card.moved", "card.checkpoint"}));
}

TEST(InterventionLoop, MarketplaceTasksAreLeftAlone) {
  LoopFixture f;
  f.loop->RegisterBuiltins();
  const std::string id = f.working();
  f.sql().Exec("UPDATE tasks SET spec_json = '{}' WHERE id = ?", id);  // as the marketplace makes
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(f.loop->Dispatch(f.event(id, "task.silent_run", {{"run_id", 1}})).empty());
  }
  EXPECT_EQ(f.runStatus(id), "running");
  EXPECT_TRUE(f.stopped.empty());
}

// ---- the built-ins ----

TEST(Builtins, ScopeDriftStrikesThenAbortsAcrossRestarts) {
  LoopFixture f;
  f.loop->RegisterBuiltins();
  const std::string id = f.working(TaskSpec{.Goal = "g", .ToolWhitelist = {"bash"}});
  auto drift = [&](const std::string& summary) {
    return f.loop->Dispatch(f.event(id, "card.checkpoint", {{"summary", summary}}));
  };
  auto one = drift("ran curl then SSH into the box");
  ASSERT_EQ(kindsOf(one), std::vector<std::string>{"inject_comment"});
  EXPECT_EQ(
      one[0].Body,
      "\u26a0 scope drift detected (strike 1/3): tools mentioned outside whitelist: curl, ssh");
  EXPECT_EQ(one[0].Reason, "drift_count=1");
  EXPECT_TRUE(drift("only bash here").empty());
  EXPECT_EQ(drift("an evaluation")[0].Body,
            "\u26a0 scope drift detected (strike 2/3): tools mentioned outside whitelist: eval");
  // Counters outlive the process: a new manager and loop on the same database.
  f.m = std::make_unique<Manager>(f.db.st->DB());
  f.loop = NewInterventionLoop(*f.m);
  f.loop->RegisterBuiltins();
  f.flow = std::make_shared<testing::RecordingFlow>(*f.m);
  f.wire();
  auto third = drift("git push to origin");
  ASSERT_EQ(kindsOf(third), (std::vector<std::string>{"abort_run", "inject_comment"}));
  EXPECT_EQ(third[0].Reason, "3 scope-drift strikes; aborting run");
  EXPECT_EQ(third[1].Reason, "max_strikes");
  EXPECT_EQ(third[1].Body,
            "\U0001f6d1 Scope drift exceeded threshold. Run aborted by velk. Off-whitelist tools: "
            "git push");
  EXPECT_EQ(f.runStatus(id), "aborted");
  EXPECT_EQ(f.stopped.size(), 1u);
}

TEST(Builtins, ScopeDriftWhitelistIsTrimmedAndCaseFolded) {
  LoopFixture f;
  f.loop->RegisterBuiltins();
  struct Case {
    std::vector<std::string> whitelist;
    std::string summary;
    bool drift;
  };
  for (const auto& c : std::vector<Case>{{{" CURL "}, "curl it", false},
                                         {{"git"}, "git push now", true},
                                         {{}, "curl it", false}}) {
    const std::string id = f.working(TaskSpec{.Goal = "g", .ToolWhitelist = c.whitelist});
    auto acts = f.loop->Dispatch(f.event(id, "card.checkpoint", {{"summary", c.summary}}));
    EXPECT_EQ(!acts.empty(), c.drift) << c.summary;
  }
}

TEST(Builtins, SilentRunsEscalateFromNudgeToBlockToAbort) {
  LoopFixture f;
  f.loop->RegisterBuiltins();
  const std::string id = f.working();
  std::vector<std::vector<std::string>> got;
  std::vector<std::vector<InterventionAction>> acts;
  for (int i = 0; i < 4; ++i) {
    acts.push_back(f.loop->Dispatch(f.event(id, "task.silent_run", {{"run_id", 1}})));
    got.push_back(kindsOf(acts.back()));
  }
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"inject_comment"},
                                                        {"force_move_column", "inject_comment"},
                                                        {"abort_run"},
                                                        {"abort_run"}}));
  EXPECT_EQ(acts[0][0].Body,
            fmt::format("\u23f0 Hey @{} \u2014 haven't heard from you in a while. "
                        "ETA? If you're stuck, post a partial bundle or ask for help.",
                        kHand));
  EXPECT_EQ(acts[1][1].Body,
            fmt::format("\U0001f6d1 Card force-moved to blocked. @{} @{} \u2014 please advise.",
                        kHand, kReviewer));
  EXPECT_EQ(acts[2][0].Reason, "silent_run threshold reached (3 strikes)");
  EXPECT_EQ(f.m->GetCard(id).ColumnKey, "blocked");
}

TEST(Builtins, CostWarnerWarnsOnceThenAborts) {
  LoopFixture f;
  f.loop->RegisterBuiltins();
  const std::string id = f.working(TaskSpec{.Goal = "g", .Budget = Budget{.Tokens = 1000}});
  std::vector<std::vector<InterventionAction>> acts;
  for (int used : {500, 350, 100, 60}) {
    acts.push_back(f.loop->Dispatch(f.event(id, "card.checkpoint", {{"tokens_used", used}})));
  }
  EXPECT_TRUE(acts[0].empty());
  ASSERT_EQ(acts[1].size(), 1u);
  EXPECT_EQ(acts[1][0].Body,
            "\U0001f4b0 Budget warning: 850/1000 tokens used (85%). Consider wrapping up.");
  EXPECT_EQ(acts[1][0].Reason, "budget at 85%");
  EXPECT_TRUE(acts[2].empty());
  ASSERT_EQ(kindsOf(acts[3]), (std::vector<std::string>{"abort_run", "inject_comment"}));
  EXPECT_EQ(acts[3][0].Reason, "budget exhausted: 1010/1000 tokens (101%)");
  EXPECT_EQ(acts[3][1].Body, "\U0001f6d1 Budget exceeded. Run aborted. (1010/1000 tokens)");
  // tokens_in + tokens_out when tokens_used is missing; no budget: nothing.
  const std::string sum = f.working(TaskSpec{.Goal = "g", .Budget = Budget{.Tokens = 100}});
  EXPECT_EQ(kindsOf(f.loop->Dispatch(
                f.event(sum, "card.checkpoint", {{"tokens_in", 90.7}, {"tokens_out", 20}}))),
            (std::vector<std::string>{"abort_run", "inject_comment"}));
  const std::string free = f.working();
  EXPECT_TRUE(f.loop->Dispatch(f.event(free, "card.checkpoint", {{"tokens_used", 1e6}})).empty());
}

TEST(Builtins, PersonalDataBlocksAWorkingCardAndComments) {
  LoopFixture f;
  f.loop->RegisterBuiltins();
  const std::string id = f.working();
  auto acts = f.loop->Dispatch(
      f.event(id, "card.checkpoint", {{"summary", "mailed ops@example.com from 10.0.0.1"}}));
  ASSERT_EQ(kindsOf(acts), (std::vector<std::string>{"force_move_column", "inject_comment"}));
  EXPECT_EQ(acts[0].ToCol, "blocked");
  EXPECT_EQ(acts[0].Reason, "PII detected: email, ipv4");
  EXPECT_EQ(acts[1].Body, fmt::format("\U0001f512 PII patterns detected in payload: email, ipv4. "
                                      "@{} please verify before accept.",
                                      kReviewer));
  EXPECT_EQ(f.m->GetCard(id).ColumnKey, "blocked");
  // A submission is already in review: a comment only. A summary without any: nothing.
  f.sql().Exec("UPDATE tasks SET column_key = 'in_review', state = 'submitted' WHERE id = ?", id);
  EXPECT_EQ(kindsOf(f.loop->Dispatch(
                f.event(id, "card.submitted", {{"result_excerpt", "write to a@b.io"}}))),
            std::vector<std::string>{"inject_comment"});
  EXPECT_TRUE(
      f.loop->Dispatch(f.event(id, "card.checkpoint", {{"summary", "clean text"}})).empty());
}

TEST(Redaction, SecretsAreReplacedAndNamed) {
  const std::string block =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE "
      "KEY-----";
  struct Case {
    std::string in, out;
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<Case>{
           {"key: " + block + " end", "key: [redacted] end", {"openssh-priv"}},
           {"cut -----BEGIN RSA PRIVATE KEY-----\nMIIE", "cut [redacted]", {"openssh-priv"}},
           {"-----BEGIN PRIVATE KEY-----\nMIIE", "-----BEGIN PRIVATE KEY-----\nMIIE", {}},
           {"id AKIAABCDEFGHIJKLMNOP ok", "id [redacted] ok", {"aws-key"}},
           {"XAKIAABCDEFGHIJKLMNOP", "XAKIAABCDEFGHIJKLMNOP", {}},
           {"mail a@b.io at 10.0.0.1", "mail a@b.io at 10.0.0.1", {}},
       }) {
    std::string text = c.in;
    EXPECT_EQ(RedactSecrets(text), c.names) << c.in;
    EXPECT_EQ(text, c.out);
  }
}

TEST(Redaction, APrivateKeyNeverReachesAStoredRow) {
  LoopFixture f;
  f.loop->RegisterBuiltins();
  const std::string id = f.working();
  const std::string block =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEsecretsecretsecret\n-----END RSA PRIVATE KEY-----";
  f.m->SubmitCheckpoint(CheckpointReq{.TaskID = id,
                                      .Claimant = kHand,
                                      .Summary = "found a key " + block,
                                      .Metadata = {{"note", {{"deep", block}}}}});
  std::string payload = f.lastPayload(id, "card.checkpoint");
  EXPECT_NE(payload.find("found a key [redacted]"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("redacted":["openssh-priv"])"), std::string::npos) << payload;
  // The detector still hears of it: the card waits for a person.
  EXPECT_EQ(f.m->GetCard(id).ColumnKey, "blocked");
  EXPECT_EQ(f.comments(id).size(), 1u);
  std::string cmd =
      "sqlite3 '" + f.sql().Path() +
      "' \"SELECT (SELECT count(*) FROM task_events WHERE payload LIKE '%MIIEsecret%') + "
      "(SELECT count(*) FROM task_comments WHERE body LIKE '%MIIEsecret%')\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[64] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "0\n");
}

}  // namespace
}  // namespace velk::kanban
