#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "internal/bundle/manifest.h"
#include "internal/credits/credits.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/tasks/tasks.h"

namespace velk::kanban {
namespace {

constexpr const char* kPub = "did:key:zPublisher";
constexpr const char* kWorker = "did:key:zWorker";

struct Fixture {
  store::testing::TempDB db;
  Manager m{db.st->DB()};
  std::atomic<int64_t> now{1'700'000'000};

  Fixture() {
    m.SetClock([this] { return now.load(); });
    peer(kPub);
    peer(kWorker);
  }
  store::sql::DB& sql() { return db.st->DB(); }
  void peer(const std::string& did) {
    sql().Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", did);
  }
  int64_t count(const std::string& query) { return sql().QueryRow(query)->Int(0); }
  // Rows a refused operation must not leave behind.
  int64_t traces() {
    return count(
        "SELECT (SELECT count(*) FROM tasks) + (SELECT count(*) FROM task_links) + "
        "(SELECT count(*) FROM task_events) + (SELECT count(*) FROM task_comments) + "
        "(SELECT count(*) FROM task_mention_outbox)");
  }
  Card card(const std::string& title = "a card") {
    return m.CreateCard(
        CreateCardReq{.BoardID = "board_default", .Publisher = kPub, .Title = title});
  }
  // A card the worker claimed and runs.
  int64_t running(const std::string& id, const std::string& claimant = kWorker) {
    sql().Exec(
        "UPDATE tasks SET column_key = 'in_progress', state = 'claimed', claimant = ? WHERE id = ?",
        claimant, id);
    return sql()
        .Exec(
            "INSERT INTO task_runs (task_id, claimant, status, started_at) VALUES (?, ?, "
            "'running', ?)",
            id, claimant, now.load())
        .LastInsertID;
  }
  std::string payloadOf(int64_t event_id) {
    return sql().QueryRow("SELECT payload FROM task_events WHERE id = ?", event_id)->Text(0);
  }
};

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- boards ----

TEST(Boards, MigrationMadeTheDefaultBoardByteForByte) {
  Fixture f;
  std::string cmd = "sqlite3 '" + f.sql().Path() +
                    "' 'SELECT id,name,owner_did,length(columns_json) FROM boards'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "board_default|Default|system|585\n");
  Board b = f.m.GetBoard("board_default");
  EXPECT_EQ(b.ColumnsJSON, kDefaultColumnsJSON);
  EXPECT_EQ(kDefaultColumnsJSON.size(), 585u);
  EXPECT_EQ(b.LaneKind, "assignee");
  EXPECT_EQ(b.WIPDefaultJSON, "{}");
  EXPECT_EQ(b.InterventionsJSON, "[]");
}

TEST(Boards, CreateChecksInOrderStoresTheColumnSetAndRefusesASecondID) {
  Fixture f;
  struct Case {
    CreateBoardReq req;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{.Name = "n", .OwnerDID = kPub}, "CreateBoard: id required"},
           {{.ID = "b"}, "CreateBoard: name required"},
           {{.ID = "b", .Name = "n"}, "CreateBoard: owner_did required"},
       }) {
    EXPECT_EQ(errorOf([&] { f.m.CreateBoard(c.req); }), c.want);
  }
  Board d = f.m.CreateBoard({.ID = "b1", .Name = "One", .OwnerDID = kPub});
  EXPECT_EQ(d.ColumnsJSON, kDefaultColumnsJSON);
  EXPECT_EQ(d.CreatedAt, f.now.load());
  Board x =
      f.m.CreateBoard({.ID = "b2", .Name = "Two", .ColumnsJSON = "not json", .OwnerDID = kPub});
  EXPECT_EQ(x.ColumnsJSON, "not json");
  try {
    f.m.CreateBoard({.ID = "b1", .Name = "Again", .OwnerDID = kWorker});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrAlreadyExists));
    EXPECT_EQ(e.message(), "kanban: already exists");
  }
  EXPECT_EQ(f.m.GetBoard("b1").Name, "One");
  try {
    f.m.GetBoard("nope");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
}

TEST(Boards, ListFiltersScopeExactlyAndArchivedNewestFirst) {
  Fixture f;
  f.now = 1'000;
  f.m.CreateBoard({.ID = "org", .Name = "Org", .Scope = "team:acme", .OwnerDID = kPub});
  f.now = 2'000;
  f.m.CreateBoard({.ID = "orgx", .Name = "OrgX", .Scope = "team:acme-x", .OwnerDID = kPub});
  f.now = 3'000;
  f.m.CreateBoard({.ID = "local", .Name = "Local", .OwnerDID = kPub});
  f.m.ArchiveBoard("orgx", kPub);
  auto ids = [](const std::vector<Board>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(b.ID);
    return out;
  };
  // The default board was made at the real start time, after these.
  EXPECT_EQ(ids(f.m.ListBoards({})), (std::vector<std::string>{"board_default", "local", "org"}));
  EXPECT_EQ(ids(f.m.ListBoards({.Scope = "team:acme"})), std::vector<std::string>{"org"});
  EXPECT_EQ(ids(f.m.ListBoards({.Scope = "team:acme-x"})), std::vector<std::string>{});
  EXPECT_EQ(ids(f.m.ListBoards({.Scope = "team:acme-x", .IncludeArchived = true})),
            std::vector<std::string>{"orgx"});
}

TEST(Boards, OnlyTheOwnerArchivesAndTheFirstTimeStays) {
  Fixture f;
  f.m.CreateBoard({.ID = "b", .Name = "B", .OwnerDID = kPub});
  try {
    f.m.ArchiveBoard("b", kWorker);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrPermissionDenied));
    EXPECT_EQ(e.message(), "kanban: permission denied");
  }
  EXPECT_EQ(f.m.GetBoard("b").ArchivedAt, 0);
  f.now = 5'000;
  f.m.ArchiveBoard("b", kPub);
  f.now = 9'000;
  f.m.ArchiveBoard("b", kPub);
  EXPECT_EQ(f.m.GetBoard("b").ArchivedAt, 5'000);
  try {
    f.m.ArchiveBoard("none", kPub);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
  // An archived board still takes cards.
  EXPECT_EQ(f.m.CreateCard({.BoardID = "b", .Publisher = kPub, .Title = "t"}).BoardID, "b");
}

TEST(Columns, TransitionTableStatesAndSystemOnlyMove) {
  struct Case {
    std::string from;
    std::vector<std::string> to;
    std::string state;
  };
  for (const auto& c : std::vector<Case>{{"draft", {"backlog", "ready"}, "created"},
                                         {"backlog", {"ready"}, "created"},
                                         {"ready", {"in_progress"}, "created"},
                                         {"in_progress", {"in_review", "blocked"}, "claimed"},
                                         {"blocked", {"in_progress", "ready"}, "claimed"},
                                         {"in_review", {"done", "ready"}, "submitted"},
                                         {"done", {}, "accepted"}}) {
    ASSERT_TRUE(AllowedTargets(c.from)) << c.from;
    EXPECT_EQ(*AllowedTargets(c.from), c.to) << c.from;
    EXPECT_EQ(StateForColumn(c.from), c.state) << c.from;
  }
  EXPECT_FALSE(AllowedTargets("archive"));
  EXPECT_EQ(StateForColumn("archive"), "");
  EXPECT_TRUE(SystemOnlyMove("backlog", "ready"));
  EXPECT_FALSE(SystemOnlyMove("draft", "ready"));
  for (auto [state, column] :
       std::vector<std::pair<std::string, std::string>>{{"created", "ready"},
                                                        {"rejected", "ready"},
                                                        {"claimed", "in_progress"},
                                                        {"submitted", "in_review"},
                                                        {"accepted", "done"},
                                                        {"cancelled", ""},
                                                        {"expired", ""},
                                                        {"disputed", ""}}) {
    EXPECT_EQ(ColumnForState(state), column) << state;
  }
}

// ---- the event log ----

TEST(Events, AppendChecksEncodesAndHandsTheCallersActorToTheHook) {
  Fixture f;
  Card c = f.card();
  const int64_t before = f.traces();
  EXPECT_EQ(errorOf([&] { f.m.AppendEvent("", "", ""); }), "AppendEvent: task_id required");
  EXPECT_EQ(errorOf([&] { f.m.AppendEvent(c.ID, "", ""); }), "AppendEvent: kind required");
  EXPECT_EQ(errorOf([&] { f.m.AppendEvent("t_000000000000", "x", ""); }),
            "AppendEvent: FOREIGN KEY constraint failed");
  EXPECT_EQ(f.traces(), before);

  int64_t bare = f.m.AppendEvent(c.ID, "no.hook", "");  // no hook set: still stored
  EXPECT_EQ(f.payloadOf(bare), "{}");

  std::vector<TaskEventRow> seen;
  f.m.SetEventHook([&](const TaskEventRow& r) { seen.push_back(r); });
  nlohmann::json p = nlohmann::json::object();
  p["zeta"] = "<b>&</b>";
  p["alpha"] = 1;
  int64_t id = f.m.AppendEvent(c.ID, "x.kind", "", p);
  EXPECT_EQ(f.payloadOf(id), R"({"alpha":1,"zeta":"\u003cb\u003e\u0026\u003c/b\u003e"})");
  EXPECT_EQ(f.sql()
                .QueryRow("SELECT actor_did, run_id, created_at FROM task_events WHERE id = ?", id)
                ->Text(0),
            "system");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ID, id);
  EXPECT_EQ(seen[0].Actor, "");
  EXPECT_EQ(seen[0].Kind, "x.kind");
  EXPECT_EQ(seen[0].CreatedAt, 0);
  EXPECT_EQ(seen[0].Payload, p);
}

TEST(Events, HookSeesCollectedRowsOnlyAfterACommitInOrder) {
  Fixture f;
  Card c = f.card();
  std::vector<std::string> seen;
  f.m.SetEventHook([&](const TaskEventRow& r) {
    // What the hook is handed is already committed: a fresh connection reads it.
    auto row = f.sql().QueryRow("SELECT kind FROM task_events WHERE id = ?", r.ID);
    seen.push_back(row ? row->Text(0) : "missing:" + r.Kind);
  });
  {
    store::sql::Tx tx = f.sql().Begin();
    txEventCollector col;
    col.append(tx, c.ID, "one", kPub, nullptr, f.now);
    col.append(tx, c.ID, "two", kPub, nullptr, f.now);
    EXPECT_TRUE(seen.empty());
    f.m.commitTx(std::move(tx), col);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));

  // A commit that fails (a deferred foreign key) delivers nothing and stores nothing.
  seen.clear();
  const int64_t before = f.traces();
  {
    store::sql::Tx tx = f.sql().Begin();
    tx.Exec("PRAGMA defer_foreign_keys = ON");
    txEventCollector col;
    col.append(tx, c.ID, "three", kPub, nullptr, f.now);
    tx.Exec("INSERT INTO task_events (task_id, kind, created_at) VALUES ('missing', 'x', 0)");
    EXPECT_THROW(f.m.commitTx(std::move(tx), col), Error);
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(f.traces(), before);
}

TEST(Events, HookMayAppendEventsItself) {
  Fixture f;
  std::vector<std::string> seen;
  f.m.SetEventHook([&](const TaskEventRow& r) {
    seen.push_back(r.Kind);
    if (r.Kind == "card.created") f.m.AppendEvent(r.TaskID, "hook.echo", "system");
    if (r.Kind == "hook.echo") throw Error("a failing hook fails nobody");
  });
  Card c = f.card();
  EXPECT_EQ(seen, (std::vector<std::string>{"card.created", "hook.echo"}));
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events WHERE task_id = '" + c.ID + "'"), 2);
}

// ---- cards ----

TEST(Cards, TitleAloneIsReadyWithTheDefaultSpec) {
  Fixture f;
  std::vector<TaskEventRow> seen;
  f.m.SetEventHook([&](const TaskEventRow& r) { seen.push_back(r); });
  Card c = f.card("Write the summary");
  EXPECT_TRUE(RE2::FullMatch(c.ID, R"(t_[0-9a-f]{12})")) << c.ID;
  EXPECT_EQ(c.ColumnKey, "ready");
  EXPECT_EQ(c.State, "created");
  EXPECT_EQ(c.Title, "Write the summary");
  EXPECT_EQ(c.BoardID, "board_default");
  EXPECT_EQ(c.AcceptanceMode, "auto");
  EXPECT_EQ(c.CreatedAt, "2023-11-14T22:13:20Z");
  auto row = f.sql().QueryRow("SELECT spec_json, tier, mode, reward FROM tasks WHERE id = ?", c.ID);
  EXPECT_EQ(row->Text(0),
            R"({"schema":"velk.taskspec.v1","goal":"Write the summary","acceptance_mode":"auto",)"
            R"("orchestrator_delivery_mode":"auto_aggregate","max_retries":2})");
  EXPECT_EQ(row->Text(1) + row->Text(2), "microsimple");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kind, "card.created");
  EXPECT_EQ(seen[0].Actor, kPub);
  EXPECT_EQ(f.payloadOf(seen[0].ID),
            R"({"board_id":"board_default","column":"ready","depends_on":null,)"
            R"("parent_task":"","publisher":"did:key:zPublisher"})");
  EXPECT_FALSE(f.m.MarketplaceTask(c.ID));

  f.m.CreateBoard({.ID = "b<&>", .Name = "html", .OwnerDID = kPub});
  Card h = f.m.CreateCard({.BoardID = "b<&>", .Publisher = kPub, .Title = "t"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(f.payloadOf(seen[1].ID).find(R"("board_id":"b\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_EQ(h.BoardID, "b<&>");
}

TEST(Cards, FirstColumnFromSpecAndDependencies) {
  Fixture f;
  Card draft = f.m.CreateCard({.BoardID = "board_default", .Publisher = kPub});
  EXPECT_EQ(draft.ColumnKey, "draft");
  EXPECT_EQ(draft.Title, "");
  ASSERT_TRUE(draft.Spec);
  EXPECT_EQ(draft.Spec->Goal, "");

  Card from_goal = f.m.CreateCard(
      {.BoardID = "board_default", .Publisher = kPub, .Spec = TaskSpec{.Goal = "goal only"}});
  EXPECT_EQ(from_goal.Title, "goal only");
  EXPECT_EQ(from_goal.ColumnKey, "ready");

  Card waits = f.m.CreateCard({.BoardID = "board_default",
                               .Publisher = kPub,
                               .Title = "waits",
                               .ParentTaskID = from_goal.ID,
                               .DependsOn = {draft.ID}});
  EXPECT_EQ(waits.ColumnKey, "backlog");
  EXPECT_EQ(waits.DepsCountRemaining, 1);
  EXPECT_EQ(waits.ParentTaskID, from_goal.ID);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_links WHERE child_id = '" + waits.ID +
                    "' AND ((rel = 'depends_on' AND parent_id = '" + draft.ID +
                    "') OR (rel = 'spawn' AND parent_id = '" + from_goal.ID + "'))"),
            2);
  auto ev = f.sql().QueryRow(
      "SELECT payload FROM task_events WHERE task_id = ? AND kind = 'card.created'", waits.ID);
  EXPECT_NE(ev->Text(0).find(R"("depends_on":[")" + draft.ID + R"("])"), std::string::npos);
}

TEST(Cards, RefusalsLeaveNothingBehind) {
  Fixture f;
  Card a = f.card("a");
  const int64_t before = f.traces();
  struct Case {
    std::string name;
    CreateCardReq req;
    std::string want;  // the start of the error text
  };
  std::vector<Case> cases = {
      {"no board", {.Publisher = kPub, .Title = "x"}, "CreateCard: board_id required"},
      {"no publisher",
       {.BoardID = "board_default", .Title = "x"},
       "CreateCard: publisher required"},
      {"unknown board", {.BoardID = "nope", .Publisher = kPub, .Title = "x"}, "kanban: not found"},
      {"spec without goal",
       {.BoardID = "board_default", .Publisher = kPub, .Title = "x", .Spec = TaskSpec{}},
       "CreateCard: spec invalid: taskspec.goal: required"},
      {"dependency on no card",
       {.BoardID = "board_default",
        .Publisher = kPub,
        .Title = "x",
        .DependsOn = {"t_0123456789ab"}},
       "CreateCard: depends_on t_0123456789ab: kanban: not found"},
      {"same dependency twice",
       {.BoardID = "board_default", .Publisher = kPub, .Title = "x", .DependsOn = {a.ID, a.ID}},
       "CreateCard: link depends_on " + a.ID + ": UNIQUE constraint failed"},
      {"parent among dependencies",
       {.BoardID = "board_default",
        .Publisher = kPub,
        .Title = "x",
        .ParentTaskID = a.ID,
        .DependsOn = {a.ID}},
       "CreateCard: link spawn from " + a.ID + ": UNIQUE constraint failed"},
      {"unknown publisher",
       {.BoardID = "board_default", .Publisher = "did:key:zNobody", .Title = "x"},
       "CreateCard: insert: FOREIGN KEY constraint failed"},
      {"reward below the floor",
       {.BoardID = "board_default", .Publisher = kPub, .Title = "x", .Reward = 50},
       "CreateCard: insert: CHECK constraint failed"},
      {"bundle without a goal",
       {.BoardID = "board_default",
        .Publisher = kPub,
        .Bundle =
            nlohmann::json{
                {"pithcase_version", "0.2.0"}, {"bundle_type", "delivery"}, {"id", "pit-1"}}},
       "CreateCard: derive spec from bundle: taskspec.goal: required"},
  };
  for (const auto& c : cases) {
    std::string got = errorOf([&] { f.m.CreateCard(c.req); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  try {
    f.m.CreateCard({.BoardID = "board_default",
                    .Publisher = kPub,
                    .Title = "x",
                    .DependsOn = {"t_0123456789ab"}});
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
  EXPECT_EQ(f.traces(), before);
}

TEST(Cards, SpecFromABundleManifest) {
  Fixture f;
  bundle::Manifest m = bundle::NewManifest();
  m.Task.Title = "Port the parser";
  m.Acceptance = bundle::Acceptance{.HumanReviewRequired = true, .Checklist = {"tests pass"}};
  m.Harness->Constraints = {"no new deps"};
  Card c = f.m.CreateCard({.BoardID = "board_default",
                           .Publisher = kPub,
                           .Bundle = nlohmann::json::parse(bundle::Serialize(m))});
  EXPECT_EQ(c.Title, "Port the parser");
  EXPECT_EQ(c.AcceptanceMode, "human");
  ASSERT_TRUE(c.Spec);
  EXPECT_EQ(c.Spec->DoneWhen, std::vector<std::string>{"tests pass"});
  EXPECT_EQ(c.Spec->MustNotDo, std::vector<std::string>{"no new deps"});
  EXPECT_EQ(c.Spec->MaxRetries, 2);
}

TEST(Cards, DecompositionKeyGivesOneCardAlsoToConcurrentCreators) {
  Fixture f;
  Card first = f.m.CreateCard(
      {.BoardID = "board_default", .Publisher = kPub, .Title = "first", .DecompositionKey = "k1"});
  Card again = f.m.CreateCard({.BoardID = "board_default",
                               .Publisher = kPub,
                               .Title = "other",
                               .Spec = TaskSpec{},  // invalid, but never looked at
                               .DecompositionKey = "k1"});
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Title, "first");

  std::atomic<int> hooked{0};
  f.m.SetEventHook([&](const TaskEventRow& r) {
    if (r.Kind == "card.created") ++hooked;
  });
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::string> errors;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      try {
        Card c = f.m.CreateCard({.BoardID = "board_default",
                                 .Publisher = kPub,
                                 .Title = "racer " + std::to_string(i),
                                 .DecompositionKey = "race"});
        std::lock_guard lock(mu);
        ids.insert(c.ID);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        errors.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM tasks WHERE decomposition_key = 'race'"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events WHERE kind = 'card.created' AND task_id IN "
                    "(SELECT id FROM tasks WHERE decomposition_key IN ('race', 'k1'))"),
            2);
}

TEST(Cards, GetAndListReadTheRows) {
  Fixture f;
  f.now = 100;
  Card a = f.card("a");
  f.now = 200;
  Card b = f.card("b");
  f.now = 300;
  Card c = f.card("c");
  f.running(c.ID);
  auto ids = [](const std::vector<Card>& cs) {
    std::vector<std::string> out;
    for (const auto& x : cs) out.push_back(x.ID);
    return out;
  };
  EXPECT_EQ(ids(f.m.ListCards({.BoardID = "board_default"})),
            (std::vector<std::string>{c.ID, b.ID, a.ID}));
  EXPECT_EQ(ids(f.m.ListCards({.BoardID = "board_default", .Limit = 2})),
            (std::vector<std::string>{c.ID, b.ID}));
  EXPECT_EQ(ids(f.m.ListCards({.BoardID = "board_default", .ColumnKey = "ready"})),
            (std::vector<std::string>{b.ID, a.ID}));
  EXPECT_EQ(ids(f.m.ListCards({.BoardID = "board_default", .Claimant = kWorker})),
            std::vector<std::string>{c.ID});
  EXPECT_EQ(errorOf([&] { f.m.ListCards({}); }), "ListCards: board_id required");

  f.sql().Exec("UPDATE tasks SET spec_json = '{}' WHERE id = ?", a.ID);
  nlohmann::json j = f.m.GetCard(a.ID);
  EXPECT_FALSE(j.contains("spec"));
  EXPECT_FALSE(j.contains("claimant"));
  EXPECT_EQ(j["deps_count_remaining"], 0);
  nlohmann::json jc = f.m.GetCard(c.ID);
  EXPECT_EQ(jc["claimant"], kWorker);
  EXPECT_EQ(jc["spec"]["goal"], "c");
  EXPECT_THROW(f.m.GetCard("t_ffffffffffff"), Error);
}

// ---- marketplace rows ----

TEST(Marketplace, ColumnFollowsStateAndKanbanCardsKeepAColumnOfTheirState) {
  Fixture f;
  f.sql().Exec(
      "INSERT INTO tasks (id, title, publisher, reward, state) VALUES "
      "('m1', 'market', ?, 100, 'created')",
      kPub);
  EXPECT_TRUE(f.m.MarketplaceTask("m1"));
  EXPECT_THROW(f.m.MarketplaceTask("none"), Error);
  Card draft = f.m.CreateCard({.BoardID = "board_default", .Publisher = kPub});
  Card ready = f.card("claimed through the task routes");
  f.sql().Exec("UPDATE tasks SET state = 'claimed', claimant = ? WHERE id = ?", kWorker, ready.ID);
  // moved_to: the state the move reported, which a later move may have passed already.
  struct Step {
    std::string id, state, moved_to, want;
  };
  for (const auto& s : std::vector<Step>{{"m1", "created", "", "ready"},
                                         {"m1", "claimed", "claimed", "in_progress"},
                                         {"m1", "submitted", "claimed", "in_review"},
                                         {"m1", "rejected", "rejected", "ready"},
                                         {"m1", "claimed", "", "in_progress"},
                                         {"m1", "accepted", "accepted", "done"},
                                         {"m1", "cancelled", "cancelled", "done"},
                                         {draft.ID, "created", "created", "draft"},
                                         {ready.ID, "claimed", "claimed", "in_progress"}}) {
    f.sql().Exec("UPDATE tasks SET state = ? WHERE id = ?", s.state, s.id);
    f.m.FollowTaskState(s.id, s.moved_to);
    EXPECT_EQ(f.m.GetCard(s.id).ColumnKey, s.want) << s.id << " " << s.state << " " << s.moved_to;
  }
  EXPECT_FALSE(f.m.FollowTaskState("none"));
}

// A task the marketplace published and claimed: its column follows, and the claim's run takes
// the worker's checkpoints.
TEST(Marketplace, ClaimedTaskTakesCheckpointsOnItsRun) {
  Fixture f;
  credits::Accounts acc{*f.db.st};
  for (const char* did : {kPub, kWorker}) acc.EnsurePeer(did);
  f.sql().Exec("UPDATE peers SET shell_balance = 100000 WHERE did = ?", kPub);
  tasks::TaskStore ts{*f.db.st};
  tasks::Task t = ts.CreateTask(tasks::CreateTaskParams{
      .Publisher = kPub, .Title = "market", .Tier = "micro", .Mode = "simple", .Reward = 500});
  EXPECT_TRUE(f.m.MarketplaceTask(t.ID));
  EXPECT_TRUE(f.m.FollowTaskState(t.ID));
  EXPECT_EQ(f.m.GetCard(t.ID).ColumnKey, "ready");
  ts.ClaimTask(t.ID, kWorker);
  EXPECT_TRUE(f.m.FollowTaskState(t.ID));
  Card c = f.m.GetCard(t.ID);
  EXPECT_EQ(c.ColumnKey, "in_progress");
  EXPECT_EQ(c.Claimant, kWorker);
  const std::string summary = "read the source texts through";
  EXPECT_EQ(f.m.SubmitCheckpoint({.TaskID = t.ID, .Claimant = kWorker, .Summary = summary}).Seq, 1);
  EXPECT_EQ(errorOf([&] {
              f.m.SubmitCheckpoint({.TaskID = t.ID, .Claimant = kWorker, .Summary = summary});
            }),
            "SubmitCheckpoint: summary identical to previous checkpoint (anti-spam)");
}

// ---- checkpoints ----

TEST(Checkpoints, LengthRepeatSequenceAndContentID) {
  Fixture f;
  Card c = f.card();
  int64_t run = f.running(c.ID);
  const int64_t before = f.traces();
  EXPECT_EQ(errorOf([&] {
              f.m.SubmitCheckpoint(
                  {.TaskID = c.ID, .Claimant = kWorker, .Summary = "nineteen bytes long"});
            }),
            "SubmitCheckpoint: summary too short (got 19, need >= 20)");
  EXPECT_EQ(errorOf([&] { f.m.SubmitCheckpoint({.TaskID = c.ID, .Summary = "x"}); }),
            "SubmitCheckpoint: task_id and claimant required");
  EXPECT_EQ(f.traces(), before);

  const std::string seven = "\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06";  // 21 bytes
  f.now = 5'000;
  CheckpointResult r1 =
      f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = seven});
  EXPECT_EQ(r1.Seq, 1);
  EXPECT_TRUE(RE2::FullMatch(r1.CID, "sha256:[0-9a-f]{32}")) << r1.CID;
  EXPECT_EQ(errorOf([&] {
              f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = seven});
            }),
            "SubmitCheckpoint: summary identical to previous checkpoint (anti-spam)");
  f.now = 6'000;
  CheckpointResult r2 = f.m.SubmitCheckpoint(
      {.TaskID = c.ID, .Claimant = kWorker, .Summary = "twenty bytes exactly"});
  EXPECT_EQ(r2.Seq, 2);
  f.now = 7'000;
  CheckpointResult r3 =
      f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = seven});
  EXPECT_EQ(r3.Seq, 3);
  EXPECT_EQ(r3.CID, r1.CID);
  auto row = f.sql().QueryRow(
      "SELECT last_checkpoint_seq, material_progress_at, last_output_at FROM task_runs WHERE id = "
      "?",
      run);
  EXPECT_EQ(row->Int(0), 3);
  EXPECT_EQ(row->Int(1), 7'000);
  EXPECT_EQ(row->Int(2), 7'000);

  // The summary is compared exactly, whatever the stored text makes of < and &.
  const std::string html = "<b>done</b> & dusted, for real";
  f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = html});
  EXPECT_EQ(errorOf([&] {
              f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = html});
            }),
            "SubmitCheckpoint: summary identical to previous checkpoint (anti-spam)");

  CheckpointResult body = f.m.SubmitCheckpoint({.TaskID = c.ID,
                                                .Claimant = kWorker,
                                                .Summary = "with a body content id",
                                                .BodyCID = "bafyX"});
  EXPECT_EQ(body.CID, "bafyX");
}

TEST(Checkpoints, MetadataRidesAlongButCannotReplaceTheCheckpointsOwnMembers) {
  Fixture f;
  Card c = f.card();
  int64_t run = f.running(c.ID);
  std::vector<TaskEventRow> seen;
  f.m.SetEventHook([&](const TaskEventRow& r) { seen.push_back(r); });
  CheckpointResult r = f.m.SubmitCheckpoint(
      {.TaskID = c.ID,
       .Claimant = kWorker,
       .Summary = "parsed the whole input",
       .Metadata = {
           {"seq", 99}, {"cid", "fake"}, {"summary", "fake"}, {"run_id", 7}, {"tokens", 12}}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kind, "card.checkpoint");
  EXPECT_EQ(seen[0].Actor, kWorker);
  nlohmann::json stored = nlohmann::json::parse(f.payloadOf(seen[0].ID));
  EXPECT_EQ(stored, (nlohmann::json{{"seq", 1},
                                    {"cid", r.CID},
                                    {"summary", "parsed the whole input"},
                                    {"run_id", run},
                                    {"tokens", 12}}));
  EXPECT_EQ(f.sql().QueryRow("SELECT last_checkpoint_seq FROM task_runs WHERE id = ?", run)->Int(0),
            1);
}

TEST(Checkpoints, RefusedForWrongClaimantColumnOrRun) {
  Fixture f;
  Card c = f.card();
  const std::string summary = "a summary long enough";
  EXPECT_EQ(errorOf([&] {
              f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = summary});
            }),
            "SubmitCheckpoint: claimant mismatch (db=\"\", caller=\"did:key:zWorker\")");
  f.sql().Exec("UPDATE tasks SET claimant = ?, column_key = 'in_review' WHERE id = ?", kWorker,
               c.ID);
  EXPECT_EQ(errorOf([&] {
              f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = summary});
            }),
            "SubmitCheckpoint: card in column \"in_review\", must be in_progress");
  f.sql().Exec("UPDATE tasks SET column_key = 'in_progress' WHERE id = ?", c.ID);
  EXPECT_EQ(errorOf([&] {
              f.m.SubmitCheckpoint({.TaskID = c.ID, .Claimant = kWorker, .Summary = summary});
            }),
            "SubmitCheckpoint: no active run for claimant did:key:zWorker on task " + c.ID);
  try {
    f.m.SubmitCheckpoint({.TaskID = "t_ffffffffffff", .Claimant = kWorker, .Summary = summary});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events WHERE kind = 'card.checkpoint'"), 0);
}

TEST(Checkpoints, ListGivesTheNewest24Raw) {
  Fixture f;
  Card c = f.card();
  f.running(c.ID);
  for (int i = 1; i <= 30; ++i) {
    f.m.SubmitCheckpoint({.TaskID = c.ID,
                          .Claimant = kWorker,
                          .Summary = "checkpoint number #" + std::to_string(i)});
  }
  auto list = f.m.ListCheckpoints(c.ID, 0);
  ASSERT_EQ(list.size(), 24u);
  EXPECT_EQ(list[0].size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(list[0]["payload_raw"].get<std::string>())["seq"], 30);
  EXPECT_EQ(nlohmann::json::parse(list[23]["payload_raw"].get<std::string>())["seq"], 7);
  EXPECT_EQ(f.m.ListCheckpoints(c.ID, 2).size(), 2u);
  EXPECT_TRUE(f.m.ListCheckpoints("", 0).empty());
}

// ---- comments and mentions ----

TEST(Mentions, ParseKeepsEachDIDOnceWithoutTrailingPunctuation) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  for (const auto& c :
       std::vector<Case>{{"ask @did:key:zA, then @did:key:zA again and @did:key:zB.",
                          {"did:key:zA", "did:key:zB"}},
                         {"(@did:web:example.com:alice.:)", {"did:web:example.com:alice"}},
                         {"no mention @ did:key:zA or did:key:zB", {}},
                         {"@did:key:", {}},
                         {"", {}}}) {
    EXPECT_EQ(ParseMentions(c.body), c.want) << c.body;
  }
}

TEST(Comments, MentionsQueueOutboxRowsAndEventsButNotForTheAuthor) {
  Fixture f;
  Card c = f.card();
  std::vector<TaskEventRow> seen;
  f.m.SetEventHook([&](const TaskEventRow& r) { seen.push_back(r); });
  auto [row, queued] = f.m.AddComment(
      {.TaskID = c.ID,
       .Author = kPub,
       .Body = "ask @did:key:zA, then @did:key:zA again, @did:key:zPublisher and @did:key:zB."});
  EXPECT_EQ(queued, 2);
  EXPECT_GT(row.ID, 0);
  EXPECT_EQ(row.CreatedAt, f.now.load());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Kind, "card.mention");
  EXPECT_EQ(seen[0].Payload["mentioned_did"], "did:key:zA");
  EXPECT_EQ(seen[1].Payload["mentioned_did"], "did:key:zB");
  EXPECT_EQ(seen[1].Payload["comment_id"], row.ID);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_mention_outbox WHERE next_try_at = " +
                    std::to_string(f.now.load()) + " AND mentioner_did = 'did:key:zPublisher'"),
            2);

  auto [self, none] =
      f.m.AddComment({.TaskID = c.ID, .Author = kPub, .Body = "note to @did:key:zPublisher"});
  EXPECT_EQ(none, 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_mention_outbox"), 2);
  EXPECT_EQ(f.m.ListComments(c.ID, 0).size(), 2u);
  EXPECT_EQ(f.m.ListComments(c.ID, 0)[0].ID, self.ID);

  const int64_t before = f.traces();
  try {
    f.m.AddComment({.TaskID = "t_ffffffffffff", .Author = kPub, .Body = "@did:key:zA hi"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
  EXPECT_EQ(errorOf([&] { f.m.AddComment({.TaskID = c.ID, .Author = kPub}); }),
            "AddComment: task_id, author, body all required");
  EXPECT_EQ(errorOf([&] { f.m.ListComments("", 0); }), "ListComments: task_id required");
  EXPECT_EQ(f.traces(), before);
}

TEST(Comments, SnippetIsCutAt200BytesOnACharacterBoundary) {
  Fixture f;
  Card c = f.card();
  std::vector<std::string> snippets;
  f.m.SetEventHook(
      [&](const TaskEventRow& r) { snippets.push_back(r.Payload["snippet"].get<std::string>()); });
  const std::string mention = "@did:key:zA ";
  struct Case {
    std::string body, want;
  };
  std::string b250 = mention + std::string(250 - mention.size(), 'x');
  std::string b200 = mention + std::string(200 - mention.size(), 'y');
  std::string split = mention + std::string(199 - mention.size(), 'z') + "\u00e9" + "tail";
  for (const auto& k : std::vector<Case>{{b250, b250.substr(0, 200) + "\u2026"},
                                         {b200, b200},
                                         {split, split.substr(0, 199) + "\u2026"}}) {
    snippets.clear();
    f.m.AddComment({.TaskID = c.ID, .Author = kPub, .Body = k.body});
    ASSERT_EQ(snippets.size(), 1u);
    EXPECT_EQ(snippets[0], k.want);
  }
  EXPECT_EQ(CutUTF8("\u00e9\u00e9", 3), "\u00e9");
}

TEST(MentionOutbox, FailuresBackOffUpToAnHourAndThe24thAbandons) {
  Fixture f;
  Card c = f.card();
  f.m.AddComment({.TaskID = c.ID, .Author = kPub, .Body = "hey @did:key:zAway"});
  std::vector<TaskEventRow> seen;
  f.m.SetEventHook([&](const TaskEventRow& r) { seen.push_back(r); });
  auto pending = f.m.PendingMentions(0);
  ASSERT_EQ(pending.size(), 1u);
  const int64_t id = pending[0].ID;
  EXPECT_EQ(pending[0].MentionedDID, "did:key:zAway");
  const std::vector<int64_t> delays = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (int i = 1; i <= 23; ++i) {
    f.m.MarkMentionFailed(id, "not yet " + std::to_string(i));
    auto r = f.sql().QueryRow(
        "SELECT attempts, next_try_at, abandoned_at FROM task_mention_outbox WHERE id = ?", id);
    EXPECT_EQ(r->Int(0), i);
    int64_t want = i <= static_cast<int>(delays.size()) ? delays[i - 1] : 3600;
    EXPECT_EQ(r->Int(1) - f.now.load(), want) << i;
    EXPECT_EQ(r->Int(2), 0);
  }
  EXPECT_TRUE(seen.empty());
  f.m.MarkMentionFailed(id, "gone for good");
  auto r = f.sql().QueryRow(
      "SELECT attempts, abandoned_at, last_error FROM task_mention_outbox WHERE id = ?", id);
  EXPECT_EQ(r->Int(0), 23);
  EXPECT_EQ(r->Int(1), f.now.load());
  EXPECT_EQ(r->Text(2), "gone for good");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kind, "card.mention_undelivered");
  EXPECT_EQ(seen[0].Payload,
            (nlohmann::json{{"mentioned_did", "did:key:zAway"}, {"last_error", "gone for good"}}));
  f.now += 100'000;
  EXPECT_TRUE(f.m.PendingMentions(0).empty());
  EXPECT_THROW(f.m.MarkMentionFailed(99999, "x"), Error);
}

TEST(MentionOutbox, PendingSkipsDeliveredAbandonedAndNotDueEarliestFirst) {
  Fixture f;
  Card c = f.card();
  f.m.AddComment(
      {.TaskID = c.ID, .Author = kPub, .Body = "@did:key:zA @did:key:zB @did:key:zC @did:key:zD"});
  auto all = f.m.PendingMentions(0);
  ASSERT_EQ(all.size(), 4u);
  f.m.MarkMentionDelivered(all[0].ID);
  f.m.MarkMentionFailed(all[1].ID, "later");  // due in 30 s
  f.sql().Exec("UPDATE task_mention_outbox SET next_try_at = ? WHERE id = ?", f.now - 10,
               all[3].ID);
  f.sql().Exec("UPDATE task_mention_outbox SET abandoned_at = 1 WHERE id = ?", all[2].ID);
  auto due = f.m.PendingMentions(0);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].ID, all[3].ID);
  f.now += 30;
  due = f.m.PendingMentions(0);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].ID, all[3].ID);
  EXPECT_EQ(due[1].ID, all[1].ID);
  EXPECT_EQ(f.m.PendingMentions(1).size(), 1u);
  EXPECT_TRUE(f.m.PeerKnown(kWorker));
  EXPECT_FALSE(f.m.PeerKnown("did:key:zA"));
}

}  // namespace
}  // namespace velk::kanban
