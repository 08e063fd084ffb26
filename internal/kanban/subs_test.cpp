// Subscriptions and the WIP check, spawn batches and the mention worker, over a database made by
// the migration.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::kanban::subs_test {
namespace {

constexpr const char* kPub = "did:key:zPublisher";
constexpr const char* kPeer = "did:key:zPeer";

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct Fixture {
  store::testing::TempDB db;
  Manager m{db.st->DB()};
  std::atomic<int64_t> now{1'700'000'000};
  Fixture() {
    m.SetClock([this] { return now.load(); });
    sql().Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", kPub);
  }
  store::sql::DB& sql() { return db.st->DB(); }
  int64_t count(const std::string& q) { return sql().QueryRow(q)->Int(0); }
  Card card(TaskSpec spec = TaskSpec{.Goal = "g"}) {
    return m.CreateCard({.BoardID = "board_default", .Publisher = kPub, .Spec = spec});
  }
};

TEST(Subscriptions, DefaultsRolesAndResubscription) {
  Fixture f;
  BoardSub s = f.m.Subscribe({.BoardID = "board_default", .PeerDID = kPeer});
  EXPECT_EQ(s.RolesJSON, R"(["worker"])");
  EXPECT_EQ(s.SkillsJSON, "[]");
  EXPECT_EQ(s.MaxInProgress, 3);
  struct Case {
    SubscribeReq req;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{.BoardID = "board_default", .PeerDID = kPeer, .Roles = {"worker", "admin"}},
            "Subscribe: invalid role \"admin\""},
           {{.BoardID = "none", .PeerDID = kPeer}, "kanban: not found"},
           {{.BoardID = "board_default"}, "Subscribe: board_id and peer_did required"},
       }) {
    EXPECT_EQ(errorOf([&] { f.m.Subscribe(c.req); }), c.want);
  }
  EXPECT_EQ(f.m.GetSub("board_default", kPeer).RolesJSON, R"(["worker"])");
  BoardSub again = f.m.Subscribe({.BoardID = "board_default",
                                  .PeerDID = kPeer,
                                  .Roles = {"orchestrator"},
                                  .Skills = {"go"},
                                  .MaxInProgress = -1});
  EXPECT_EQ(again.CreatedAt, s.CreatedAt);
  EXPECT_EQ(again.MaxInProgress, -1);
  EXPECT_TRUE(again.HasRole("orchestrator"));
  EXPECT_FALSE(BoardSub{.RolesJSON = "not json"}.HasRole("orchestrator"));
  EXPECT_EQ(f.m.ListSubs("board_default").size(), 1u);
  f.m.Unsubscribe("board_default", kPeer);
  f.m.Unsubscribe("board_default", kPeer);
  EXPECT_TRUE(f.m.ListSubs("board_default").empty());
}

TEST(Subscriptions, CheckWIPCountsInProgressOnly) {
  Fixture f;
  EXPECT_EQ(errorOf([&] { f.m.CheckWIP("board_default", kPeer); }), "kanban: not found");
  f.m.Subscribe({.BoardID = "board_default", .PeerDID = kPeer, .MaxInProgress = 2});
  for (const char* column : {"in_progress", "in_progress", "blocked"}) {
    Card c = f.card();
    f.m.MoveColumn({.TaskID = c.ID, .ToColumn = "in_progress", .Mover = kPeer});
    if (std::string(column) == "blocked") {
      f.m.MoveColumn({.TaskID = c.ID, .ToColumn = "blocked", .Mover = kPeer});
    }
  }
  CheckWIPResult r = f.m.CheckWIP("board_default", kPeer);
  EXPECT_EQ(r.InProgressNow, 2);
  EXPECT_EQ(r.Max, 2);
  EXPECT_TRUE(r.Over);
  f.m.Subscribe({.BoardID = "board_default", .PeerDID = kPeer, .MaxInProgress = -1});
  EXPECT_FALSE(f.m.CheckWIP("board_default", kPeer).Over);
}

TEST(Spawn, TopologicalOrder) {
  struct Case {
    std::vector<SpawnBatchItem> items;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{{.Label = "z"}, {.Label = "a"}}, "a z "},
           {{{.Label = "c", .DependsOn = {"a"}},
             {.Label = "b", .DependsOn = {"a"}},
             {.Label = "a"}},
            "a b c "},
           {{{.Label = "b", .DependsOn = {"a", "a"}}, {.Label = "a"}}, "a b "},
           {{{.Label = "a", .DependsOn = {"b"}}, {.Label = "b", .DependsOn = {"a"}}},
            "SpawnBatch: dependency cycle detected (sorted 0 of 2)"},
       }) {
    std::string got;
    try {
      for (const auto& l : topoSortLabels(c.items)) got += l + " ";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Spawn, ChecksWholeBatchFirstAndIsAllOrNothing) {
  Fixture f;
  Card parent = f.card();
  const int64_t cards = f.count("SELECT count(*) FROM tasks");
  struct Case {
    SpawnBatchReq req;
    std::string want;
  };
  const std::string pid = parent.ID;
  for (const auto& c : std::vector<Case>{
           {{.ParentID = "t_none", .Publisher = kPub, .Items = {{.Label = "a"}}},
            "SpawnBatch parent: kanban: not found"},
           {{.ParentID = pid, .Publisher = kPub, .Items = {{.Label = "a"}, {.Label = "b"}, {}}},
            "SpawnBatch: item[2] label required"},
           {{.ParentID = pid, .Publisher = kPub, .Items = {{.Label = "a"}, {.Label = "a"}}},
            "SpawnBatch: duplicate label \"a\""},
           {{.ParentID = pid, .Publisher = kPub, .Items = {{.Label = "a", .DependsOn = {"q"}}}},
            "SpawnBatch: \"a\" depends_on unknown label \"q\""},
           {{.ParentID = pid, .Publisher = kPub, .CallerDID = kPeer, .Items = {{.Label = "a"}}},
            "kanban: permission denied: SpawnBatch requires publisher, spec.spawn_subtask_allowed, "
            "or orchestrator role on \"board_default\""},
           // The third child's spec is invalid: the two made before it go again.
           {{.ParentID = pid,
           .Publisher = kPub,
           .Items = {{.Label = "a", .Title = "A"},
                     {.Label = "b", .Title = "B"},
                     {.Label = "c", .Spec = TaskSpec{.Goal = "g", .AcceptanceMode = "bogus"}}}},
            "SpawnBatch create \"c\": CreateCard: spec invalid"},
       }) {
    EXPECT_EQ(errorOf([&] { f.m.SpawnBatch(c.req); }).substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(f.count("SELECT count(*) FROM tasks"), cards);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_links"), 0);

  f.m.Subscribe({.BoardID = "board_default", .PeerDID = kPeer, .Roles = {"orchestrator"}});
  SpawnBatchResult r =
      f.m.SpawnBatch({.ParentID = pid,
                      .Publisher = kPub,
                      .CallerDID = kPeer,
                      .Items = {{.Label = "c", .Title = "C", .DependsOn = {"a", "a"}},
                                {.Label = "a", .Title = "A"}}});
  EXPECT_EQ(r.Order, (std::vector<std::string>{"a", "c"}));
  Card c = f.m.GetCard(r.IDsByLabel.at("c"));
  EXPECT_EQ(c.DepsCountRemaining, 1);
  EXPECT_EQ(c.ColumnKey, "backlog");
  EXPECT_EQ(c.ParentTaskID, pid);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events WHERE kind = 'card.spawn_batch'"), 1);
}

TEST(MentionWorker, BatchesOfFiftyAndBackoffToAbandonment) {
  Fixture f;
  Card c = f.card();
  for (int i = 0; i < 120; ++i) {
    f.sql().Exec(
        "INSERT INTO task_mention_outbox (task_id, comment_id, mentioner_did, mentioned_did, "
        "next_try_at) VALUES (?, 1, ?, ?, ?)",
        c.ID, kPub, kPub, f.now.load() - 1000 + i);
  }
  MentionWorker w(f.m, 0);
  EXPECT_EQ(w.RunOnce(), 50);
  EXPECT_EQ(w.RunOnce(), 50);
  EXPECT_EQ(w.RunOnce(), 20);
  EXPECT_EQ(w.RunOnce(), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_mention_outbox WHERE delivered_at > 0 AND "
                    "attempts = 0"),
            120);

  f.sql().Exec(
      "INSERT INTO task_mention_outbox (task_id, comment_id, mentioner_did, mentioned_did, "
      "next_try_at) VALUES (?, 1, ?, 'did:key:zStranger', ?)",
      c.ID, kPub, f.now.load());
  std::vector<int64_t> waits;
  for (int attempt = 1; attempt <= 24; ++attempt) {
    ASSERT_EQ(w.RunOnce(), 1) << attempt;
    auto row = f.sql().QueryRow(
        "SELECT next_try_at, abandoned_at FROM task_mention_outbox WHERE mentioned_did = "
        "'did:key:zStranger'");
    if (row->Int(1) > 0) break;
    waits.push_back(row->Int(0) - f.now.load());
    EXPECT_EQ(w.RunOnce(), 0);  // not due before its time
    f.now = row->Int(0);
  }
  ASSERT_EQ(waits.size(), 23u);
  EXPECT_EQ((std::vector<int64_t>(waits.begin(), waits.begin() + 9)),
            (std::vector<int64_t>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600}));
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events WHERE kind = 'card.mention_undelivered'"), 1);
  EXPECT_EQ(w.RunOnce(), 0);
}

}  // namespace
}  // namespace velk::kanban::subs_test
