// The adapter registry, the worker's context and the runner, with a real child process as the
// agent runtime (testdata/agent.sh) over a migrated database.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/kanban/intervention.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/testutil.h"
#include "internal/orchestrator/command_adapter.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "test/support/time_scale.h"

namespace velk::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Scaled;
using testsupport::WaitUntil;

constexpr const char* kPublisher = "did:key:zPublisher";
constexpr const char* kAgent = "did:key:zAgent";
const std::string kScript =
    std::string(VELK_SOURCE_DIR) + "/internal/orchestrator/testdata/agent.sh";

// The test runtime: the script with the mode the card's work folder names in a file "mode".
std::shared_ptr<CommandAdapter> scriptAdapter(const std::string& id = "script") {
  return std::make_shared<CommandAdapter>(id, [](const ExecutionContext& ec) {
    std::ifstream in(fs::path(ec.Workdir) / "mode");
    std::string mode;
    in >> mode;
    return std::vector<std::string>{"/bin/sh", kScript, mode};
  });
}

struct RunFixture {
  store::testing::TempDB db;
  kanban::Manager m{db.st->DB()};
  std::shared_ptr<kanban::testing::RecordingFlow> flow =
      std::make_shared<kanban::testing::RecordingFlow>(m);
  std::unique_ptr<kanban::Loop> loop = kanban::NewInterventionLoop(m);
  Registry registry;
  Workshop workshop{db.st->DB()};
  std::unique_ptr<KanbanOps> ops = NewManagerOps(m);
  std::unique_ptr<Runner> runner;
  fs::path work;

  explicit RunFixture(RunnerOptions opts = {}) {
    for (const char* did : {kPublisher, kAgent}) {
      sql().Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", did);
    }
    m.SetCardFlow(flow);
    loop->RegisterBuiltins();
    m.SetEventHook([this](const kanban::TaskEventRow& row) { loop->Dispatch(row); });
    registry.Register(scriptAdapter());
    runner = std::make_unique<Runner>(registry, workshop, db.st->DB(), *ops, std::move(opts));
    m.SetRunAborter([this](const std::string& task, const std::vector<int64_t>& ids,
                           const std::string& why) { runner->AbortRuns(task, ids, why); });
    std::string tmpl = (fs::temp_directory_path() / "velk-run-XXXXXX").string();
    work = mkdtemp(tmpl.data());
  }
  ~RunFixture() { fs::remove_all(work); }
  store::sql::DB& sql() { return db.st->DB(); }

  // A card in progress held by the agent.
  std::string card(kanban::TaskSpec spec = kanban::TaskSpec{.Goal = "write the report"}) {
    auto c = m.CreateCard({.BoardID = "board_default", .Publisher = kPublisher, .Spec = spec});
    sql().Exec(
        "UPDATE tasks SET column_key = 'in_progress', state = 'claimed', claimant = ? WHERE id = ?",
        kAgent, c.ID);
    return c.ID;
  }
  RunTaskReq req(const std::string& id, const std::string& mode) {
    std::ofstream(work / "mode") << mode;
    return RunTaskReq{
        .TaskID = id, .Claimant = kAgent, .AdapterID = "script", .Workdir = work.string()};
  }
  RunTaskResult run(const std::string& id, const std::string& mode) {
    return runner->RunTask(std::stop_token{}, req(id, mode));
  }
  store::sql::Row runRow(int64_t run_id) {
    return *sql().QueryRow(
        "SELECT status, outcome, summary, error, ended_at, last_output_at, started_at FROM "
        "task_runs "
        "WHERE id = ?",
        run_id);
  }
  std::string lastPayload(const std::string& id, const std::string& kind) {
    auto r = sql().QueryRow(
        "SELECT payload FROM task_events WHERE task_id = ? AND kind = ? ORDER BY id DESC LIMIT 1",
        id, kind);
    return r ? r->Text(0) : "";
  }
};

// Whether the process still runs: a zombie that no one has reaped yet runs no more.
bool alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

std::string thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- the registry ----

class namedAdapter : public AgentAdapter {
 public:
  explicit namedAdapter(std::string id) : id_(std::move(id)) {}
  void Abort(int64_t, const std::string&) override {}
  AdapterCapabilities Capabilities() override { return {.AdapterID = id_}; }
  ExecutionResult Execute(std::stop_token, EventChannel& ch, const ExecutionContext&) override {
    ch.Close();
    return {.Status = "failed", .Err = std::string("no runtime")};
  }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

TEST(Registry, RegisterGetAndIDs) {
  Registry r;
  struct Case {
    std::shared_ptr<AgentAdapter> a;
    std::string want;
  };
  auto first = std::make_shared<namedAdapter>("hermes");
  for (const auto& c : std::vector<Case>{
           {nullptr, "nil adapter"},
           {std::make_shared<namedAdapter>(""), "adapter ID is empty"},
           {first, ""},
           {std::make_shared<namedAdapter>("hermes"), "adapter \"hermes\" already registered"},
           {std::make_shared<namedAdapter>("Zed"), ""},
           {std::make_shared<namedAdapter>("alpha"), ""}}) {
    EXPECT_EQ(thrownBy([&] { r.Register(c.a); }), c.want);
  }
  EXPECT_EQ(r.Get("hermes"), first);
  EXPECT_EQ(thrownBy([&] { r.Get("Hermes"); }), "adapter \"Hermes\" not registered");
  EXPECT_EQ(r.IDs(), (std::vector<std::string>{"Zed", "alpha", "hermes"}));
}

TEST(Runner, StoredStatusOfEachAdapterStatus) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"completed_self_reported", "completed"},
                                         {"failed", "failed"},
                                         {"aborted", "aborted"},
                                         {"timed_out", "timed_out"},
                                         {"iter_exhausted", "iter_exhausted"},
                                         {"", "unknown"},
                                         {"Completed", "unknown"},
                                         {"exploded", "unknown"}}) {
    EXPECT_EQ(StoredRunStatus(c.in), c.want) << c.in;
  }
}

// ---- the runner ----

TEST(Runner, RefusalsBeforeTheRunLeaveNoRun) {
  RunFixture f;
  const std::string id = f.card();
  const std::string review = f.card();
  f.sql().Exec("UPDATE tasks SET column_key = 'in_review', state = 'submitted' WHERE id = ?",
               review);
  struct Case {
    RunTaskReq req;
    std::string want;
  };
  auto with = [&](std::function<void(RunTaskReq&)> edit) {
    RunTaskReq r{.TaskID = id, .Claimant = kAgent, .AdapterID = "script"};
    edit(r);
    return r;
  };
  for (const auto& c : std::vector<Case>{
           {with([](RunTaskReq& r) { r.Claimant = ""; }), "RunTask: task_id and claimant required"},
           {with([](RunTaskReq& r) { r.AdapterID = "hermes"; }),
            "RunTask: adapter \"hermes\" not registered"},
           {with([](RunTaskReq& r) { r.TaskID = "t_000000000000"; }),
            "RunTask: task t_000000000000 not found"},
           {with([](RunTaskReq& r) { r.Claimant = kPublisher; }),
            fmt::format("RunTask: claimant mismatch (db=\"{}\", req=\"{}\")", kAgent, kPublisher)},
           {with([&](RunTaskReq& r) { r.TaskID = review; }),
            "RunTask: card in column \"in_review\", must be in_progress"},
           {with([](RunTaskReq& r) {
              r.EnvOverride = {{"LD_PRELOAD", "/tmp/x.so"}};
            }),
            "RunTask: env override \"LD_PRELOAD\" not allowed"},
           {with([](RunTaskReq& r) {
              r.EnvOverride = {{"PATH", "/tmp"}};
            }),
            "RunTask: env override \"PATH\" not allowed"},
           {with([](RunTaskReq& r) {
              r.EnvOverride = {{"VELK_RUN_ID", "1"}};
            }),
            "RunTask: env override \"VELK_RUN_ID\" not allowed"},
           {with([](RunTaskReq& r) {
              r.EnvOverride = {{"A=B", "x"}};
            }),
            "RunTask: env override \"A=B\" not allowed"},
       }) {
    EXPECT_EQ(thrownBy([&] { f.runner->RunTask({}, c.req); }), c.want);
  }
  EXPECT_EQ(f.sql().QueryRow("SELECT count(*) FROM task_runs")->Int(0), 0);
}

TEST(Runner, CompletedRunSubmitsTheRuntimesMessageAndCheckpointsItsCost) {
  RunFixture f;
  const std::string id = f.card();
  RunTaskResult r = f.run(id, "complete");
  EXPECT_FALSE(r.Err) << *r.Err;
  EXPECT_EQ(r.Status, "completed_self_reported");
  EXPECT_EQ(r.Events, 5);
  EXPECT_FALSE(r.Aborted);
  auto row = f.runRow(r.RunID);
  EXPECT_EQ(row.Text(0), "completed");
  EXPECT_EQ(row.Text(1), "ok");
  EXPECT_EQ(row.Text(2), r.Summary);
  EXPECT_NE(r.Summary.find("script adapter run: 5 events, exit=0"), std::string::npos) << r.Summary;
  EXPECT_GT(row.Int(4), 0);
  ASSERT_EQ(f.flow->submits.size(), 1u);
  EXPECT_EQ(f.flow->submits[0].Result, "The report is written.");
  EXPECT_EQ(f.flow->submits[0].Metadata["schema"], "velk.taskrun.v1");
  EXPECT_EQ(f.m.GetCard(id).ColumnKey, "in_review");
  // One checkpoint: the cost; the artifact's summary is too short to offer.
  auto cps = f.m.ListCheckpoints(id, 0);
  ASSERT_EQ(cps.size(), 1u);
  auto p = nlohmann::json::parse(cps[0]["payload_raw"].get<std::string>());
  EXPECT_EQ(p["summary"], "cost: 1200 tokens in, 300 tokens out");
  EXPECT_EQ(p["tokens_used"], 1500);
  EXPECT_EQ(p["run_id"], r.RunID);
}

TEST(Runner, SubmissionIsTheReportedWorkWithSecretsRedacted) {
  RunFixture f;
  const std::string id = f.card();
  RunTaskResult r = f.run(id, "artifacts");
  ASSERT_EQ(f.flow->submits.size(), 1u);
  EXPECT_EQ(f.flow->submits[0].Result,
            "Done: key [redacted]\n\nArtifacts:\n- /w/report.md (the report)");
  EXPECT_EQ(f.runRow(r.RunID).Text(0), "completed");
}

TEST(Runner, AWorkerThatSubmittedItselfIsNotSubmittedAgain) {
  RunFixture f;
  const std::string id = f.card();
  RunTaskResult r;
  std::thread t([&] { r = f.run(id, "wait"); });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(f.work / "started"); }, 10s));
  f.sql().Exec("UPDATE tasks SET column_key = 'in_review', state = 'submitted' WHERE id = ?", id);
  std::ofstream(f.work / "release") << "";
  t.join();
  EXPECT_EQ(f.runRow(r.RunID).Text(0), "completed");
  EXPECT_TRUE(f.flow->submits.empty());
}

TEST(Runner, IterationExhaustionBlocksTheCardAndCountsToTheRetryLimit) {
  RunFixture f;
  const std::string id = f.card();
  for (int i = 1; i <= 3; ++i) {
    RunTaskResult r = f.run(id, "exhaust");
    EXPECT_EQ(r.Status, "iter_exhausted");
    auto row = f.runRow(r.RunID);
    EXPECT_EQ(row.Text(0), "iter_exhausted");
    EXPECT_EQ(row.Text(1), "iter_exhausted");
    auto card = f.m.GetCard(id);
    EXPECT_EQ(card.ColumnKey, "blocked");
    EXPECT_EQ(card.FailureCount, i);
    EXPECT_EQ(f.lastPayload(id, "card.max_retries_exceeded").empty(), i < 3) << i;
    // The worker takes the card up again.
    f.sql().Exec("UPDATE tasks SET column_key = 'in_progress' WHERE id = ?", id);
  }
  auto p = nlohmann::json::parse(f.lastPayload(id, "card.max_retries_exceeded"));
  EXPECT_EQ(p["max_retries"], 2);
  EXPECT_EQ(p["failure_count"], 3);
  EXPECT_TRUE(f.flow->submits.empty());
}

TEST(Runner, FailedAndQuietRuns) {
  RunFixture f;
  const std::string id = f.card();
  RunTaskResult failed = f.run(id, "fail");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(f.runRow(failed.RunID).Text(0), "failed");
  EXPECT_EQ(f.runRow(failed.RunID).Text(1), "failed");
  RunTaskResult quiet = f.run(id, "quiet");
  EXPECT_EQ(quiet.Events, 0);
  auto row = f.runRow(quiet.RunID);
  EXPECT_EQ(row.Int(5), row.Int(6));  // no output: the output mark stays at the start
  // A program that cannot start: "failed" with its error, outcome "error", no submission.
  f.registry.Register(std::make_shared<CommandAdapter>("missing", [](const ExecutionContext&) {
    return std::vector<std::string>{"/nonexistent/agent-runtime"};
  }));
  f.sql().Exec("UPDATE tasks SET column_key = 'in_progress' WHERE id = ?", id);
  RunTaskReq req = f.req(id, "x");
  req.AdapterID = "missing";
  RunTaskResult none = f.runner->RunTask({}, req);
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(f.runRow(none.RunID).Text(0), "failed");
  EXPECT_EQ(f.runRow(none.RunID).Text(1), "error");
  EXPECT_EQ(f.runRow(none.RunID).Text(3), *none.Err);
  EXPECT_EQ(f.flow->submits.size(), 1u);  // only the quiet run's
}

TEST(Runner, TheRuntimeGetsTheCardsIdentityInItsEnvironment) {
  RunFixture f;
  struct Case {
    kanban::TaskSpec spec;
    std::string whitelist_line;  // "" when the variable must be absent
  };
  for (const auto& c :
       std::vector<Case>{{kanban::TaskSpec{.Goal = "g", .ToolWhitelist = {"bash", "git"}},
                          "VELK_TOOL_WHITELIST=bash,git"},
                         {kanban::TaskSpec{.Goal = "g"}, ""}}) {
    const std::string id = f.card(c.spec);
    RunTaskReq req = f.req(id, "env");
    req.EnvOverride = {{"EXTRA", "yes"}};
    RunTaskResult r = f.runner->RunTask({}, req);
    std::ifstream in(f.work / "env.txt");
    std::stringstream got;
    got << in.rdbuf();
    std::string want =
        "EXTRA=yes\nVELK_ADAPTER=script\nVELK_BOARD_ID=board_default\n"
        "VELK_CLAIMANT=" +
        std::string(kAgent) + "\nVELK_RUN_ID=" + std::to_string(r.RunID) + "\nVELK_TASK_ID=" + id +
        "\n";
    if (!c.whitelist_line.empty()) want += c.whitelist_line + "\n";
    EXPECT_EQ(got.str(), want);
  }
}

TEST(Runner, ACardNeverHasTwoRunningRuns) {
  RunFixture f;
  const std::string id = f.card();
  RunTaskReq req = f.req(id, "wait");
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<RunTaskResult> done;
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      try {
        RunTaskResult r = f.runner->RunTask({}, req);
        std::lock_guard lock(mu);
        done.push_back(r);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        errors.push_back(e.what());
      }
    });
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return errors.size() == 9;
      },
      20s));
  std::ofstream(f.work / "release") << "";
  for (auto& t : threads) t.join();
  ASSERT_EQ(done.size(), 1u);
  for (const auto& e : errors) EXPECT_EQ(e, "RunTask: 1 run(s) already active for " + id);
  EXPECT_EQ(f.sql().QueryRow("SELECT count(*) FROM task_runs WHERE task_id = ?", id)->Int(0), 1);
}

TEST(Runner, ACancelledRunStopsItsRuntimeAndIsRecorded) {
  RunFixture f;
  const std::string id = f.card();
  std::stop_source caller;
  RunTaskResult r;
  std::thread t([&] { r = f.runner->RunTask(caller.get_token(), f.req(id, "stubborn")); });
  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(f.work / "child") && fs::file_size(f.work / "child") > 0; }, 10s));
  int pid = 0, child = 0;
  std::ifstream(f.work / "pid") >> pid;
  std::ifstream(f.work / "child") >> child;
  ASSERT_GT(pid, 0);
  const auto asked = std::chrono::steady_clock::now();
  caller.request_stop();
  t.join();
  // The runtime ignores the termination signal: the kill signal follows after 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(11s));
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(alive(child));  // what the runtime started went with it
  EXPECT_TRUE(r.Aborted);
  auto row = f.runRow(r.RunID);
  EXPECT_EQ(row.Text(0), "aborted");
  EXPECT_GT(row.Int(4), 0);
}

TEST(Runner, EndlessOutputAndOverlongLinesAreBounded) {
  RunFixture f;
  const std::string id = f.card();
  RunTaskResult r = f.run(id, "longline");
  EXPECT_EQ(r.Status, "completed_self_reported");
  EXPECT_EQ(r.Events, 2);  // the cut line as an error, then the message
  ASSERT_EQ(f.flow->submits.size(), 1u);
  EXPECT_EQ(f.flow->submits[0].Result, "after the long line");

  f.sql().Exec("UPDATE tasks SET column_key = 'in_progress' WHERE id = ?", id);
  std::stop_source caller;
  RunTaskResult e;
  std::thread t([&] { e = f.runner->RunTask(caller.get_token(), f.req(id, "endless")); });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(f.work / "started"); }, 10s));
  caller.request_stop();
  t.join();
  EXPECT_TRUE(e.Aborted);
  EXPECT_EQ(f.runRow(e.RunID).Text(0), "aborted");
}

TEST(Runner, ScopeDriftAbortsTheRunAndItsRuntimeAndTheRowStaysAborted) {
  RunFixture f;
  const std::string id = f.card(kanban::TaskSpec{.Goal = "g", .ToolWhitelist = {"bash"}});
  RunTaskResult r = f.run(id, "drift");  // runs until the abort
  EXPECT_TRUE(r.Aborted);
  auto row = f.runRow(r.RunID);
  EXPECT_EQ(row.Text(0), "aborted");
  EXPECT_EQ(row.Text(3),
            "aborted by intervention scope_drift_killer: 3 scope-drift strikes; aborting run");
  std::vector<std::string> bodies;
  for (const auto& c : f.m.ListComments(id, 0)) bodies.push_back(c.Body);
  EXPECT_EQ(bodies.size(), 3u);
  EXPECT_NE(std::find(bodies.begin(), bodies.end(),
                      "\u26a0 scope drift detected (strike 1/3): tools mentioned outside "
                      "whitelist: curl, ssh"),
            bodies.end());
  EXPECT_TRUE(f.flow->submits.empty());
}

TEST(Runner, HeartbeatsWhileTheRuntimeWorks) {
  RunFixture f(RunnerOptions{.HeartbeatEvery = 20ms});
  const std::string id = f.card();
  std::thread t([&] { f.run(id, "wait"); });
  EXPECT_TRUE(WaitUntil([&] { return f.flow->heartbeats.load() >= 2; }, 10s));
  std::ofstream(f.work / "release") << "";
  t.join();
}

// ---- the workshop ----

TEST(Workshop, ContextOfACard) {
  RunFixture f;
  auto bare =
      f.m.CreateCard({.BoardID = "board_default", .Publisher = kPublisher, .Title = "bare"});
  f.sql().Exec("UPDATE tasks SET spec_json = '{}', parent_task_id = 't_nosuchparent' WHERE id = ?",
               bare.ID);
  nlohmann::json j = f.workshop.BuildContext(bare.ID, kAgent);
  EXPECT_EQ(j.size(), 2u) << j.dump();
  EXPECT_TRUE(j["spec"].is_null());
  EXPECT_EQ(j["self"]["column"], "ready");

  const std::string id = f.card();
  for (int i = 0; i < 25; ++i) {
    std::string body = i == 0 ? "old @" + std::string(kAgent) : "comment " + std::to_string(i);
    if (i == 24) body = std::string(kAgent) + " " + std::string(230, 'y');
    if (i == 23) body = "for did:key:zagent only";
    f.sql().Exec(
        "INSERT INTO task_comments (task_id, author, body, created_at) VALUES (?, ?, ?, ?)", id,
        kPublisher, body, 1000 + i);
  }
  f.sql().Exec(
      "INSERT INTO task_runs (task_id, claimant, status, started_at) VALUES (?, ?, 'running', 5)",
      id, kAgent);
  WorkshopContext c = f.workshop.BuildContext(id, kAgent);
  EXPECT_EQ(c.Comments.size(), 20u);
  ASSERT_EQ(c.Mentions.size(), 1u);  // the 25th-newest is not loaded; other letter case is none
  EXPECT_EQ(c.Mentions[0].Snippet,
            (std::string(kAgent) + " " + std::string(230, 'y')).substr(0, 200) + "\u2026");
  nlohmann::json runs = nlohmann::json(c)["prior_runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].contains("ended_at"));
  EXPECT_TRUE(f.workshop.BuildContext(id, "").Mentions.empty());
  try {
    f.workshop.BuildContext("t_000000000000", kAgent);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrWorkshopTaskNotFound));
  }
}

TEST(Workshop, OrchestratorContextListsTheSpawnedChildrenOldestFirst) {
  RunFixture f;
  const std::string parent = f.card();
  std::vector<std::string> kids;
  for (const char* title : {"first", "second"}) {
    kids.push_back(f.m.CreateCard({.BoardID = "board_default",
                                   .Publisher = kPublisher,
                                   .Title = title,
                                   .ParentTaskID = parent})
                       .ID);
  }
  f.sql().Exec("UPDATE task_links SET created_at = 1 WHERE child_id = ?", kids[0]);
  f.sql().Exec("UPDATE task_links SET created_at = 2 WHERE child_id = ?", kids[1]);
  f.sql().Exec("UPDATE tasks SET failure_count = 2 WHERE id = ?", kids[1]);
  nlohmann::json j = f.workshop.BuildOrchestratorContext(parent, "");
  ASSERT_EQ(j["child_cards"].size(), 2u);
  EXPECT_EQ(j["child_cards"][0]["id"], kids[0]);
  EXPECT_EQ(j["child_cards"][0]["column"], "ready");
  EXPECT_EQ(j["child_cards"][0]["deps_count_remaining"], 0);
  EXPECT_FALSE(j["child_cards"][0].contains("failure_count"));
  EXPECT_EQ(j["child_cards"][1]["failure_count"], 2);
  EXPECT_EQ(j["self"]["id"], parent);  // the worker's context at the top level
  EXPECT_TRUE(f.workshop.BuildOrchestratorContext(kids[0], "").ChildCards.empty());
}

}  // namespace
}  // namespace velk::orchestrator
