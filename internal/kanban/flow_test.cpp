// Iteration exhaustion, the dependency reconciler and hand-offs, over a migrated database with
// the recording card flow doing the moves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/kanban/kanban.h"
#include "internal/kanban/testutil.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::kanban {
namespace {

constexpr const char* kOwner = "did:key:zOwner";
constexpr const char* kDoer = "did:key:zDoer";
constexpr const char* kOther = "did:key:zOther";

struct FlowFixture {
  store::testing::TempDB db;
  Manager m{db.st->DB()};
  std::shared_ptr<testing::RecordingFlow> flow = std::make_shared<testing::RecordingFlow>(m);
  std::atomic<int64_t> now{1'700'000'000};

  FlowFixture() {
    m.SetClock([this] { return now.load(); });
    m.SetCardFlow(flow);
    for (const char* did : {kOwner, kDoer, kOther}) {
      sql().Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", did);
    }
  }
  store::sql::DB& sql() { return db.st->DB(); }
  int64_t num(const std::string& q, const std::string& arg) {
    return sql().QueryRow(q, arg)->Int(0);
  }
  std::string text(const std::string& q, const std::string& arg) {
    return sql().QueryRow(q, arg)->Text(0);
  }
  Card make(CreateCardReq req) {
    req.BoardID = "board_default";
    req.Publisher = kOwner;
    if (req.Title.empty() && !req.Spec) req.Title = "card";
    return m.CreateCard(req);
  }
  void claim(const std::string& id, const std::string& who = kDoer) {
    sql().Exec(
        "UPDATE tasks SET column_key = 'in_progress', state = 'claimed', claimant = ? WHERE id = ?",
        who, id);
  }
  void accept(const std::string& id) {
    sql().Exec("UPDATE tasks SET column_key = 'done', state = 'accepted' WHERE id = ?", id);
  }
  int64_t run(const std::string& id, const std::string& error = "") {
    return sql()
        .Exec(
            "INSERT INTO task_runs (task_id, claimant, status, started_at, error) VALUES (?, ?, "
            "'running', ?, ?)",
            id, kDoer, now.load(), error)
        .LastInsertID;
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r :
         sql().Query("SELECT kind FROM task_events WHERE task_id = ? ORDER BY id", id)) {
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
};

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- iteration exhaustion ----

TEST(IterExhausted, BlocksCountsAndReportsPastTheRetryLimit) {
  struct Case {
    std::string spec_json;  // "" keeps the card's own spec (max_retries 2)
    int calls;
    int first_exceeded;  // the call that first appends card.max_retries_exceeded
    int64_t limit;
  };
  for (const auto& c : std::vector<Case>{
           {"", 3, 3, 2},
           {R"({"schema":"velk.taskspec.v1","goal":"g","max_retries":5})", 6, 6, 5},
           {"not json", 3, 3, 2},
           {"{}", 3, 3, 2},
       }) {
    FlowFixture f;
    Card card = f.make({.Title = "work"});
    if (!c.spec_json.empty()) {
      f.sql().Exec("UPDATE tasks SET spec_json = ? WHERE id = ?", c.spec_json, card.ID);
    }
    f.claim(card.ID);
    for (int i = 1; i <= c.calls; ++i) {
      f.m.MarkIterExhausted(card.ID, 40 + i);
      EXPECT_EQ(f.m.GetCard(card.ID).ColumnKey, "blocked") << c.spec_json;
      EXPECT_EQ(f.m.GetCard(card.ID).FailureCount, i);
      EXPECT_EQ(f.lastPayload(card.ID, "card.iter_exhausted"),
                fmt::format(R"({{"failure_count":{},"run_id":{}}})", i, 40 + i));
      const int64_t exceeded = f.num(
          "SELECT count(*) FROM task_events WHERE task_id = ? AND kind = "
          "'card.max_retries_exceeded'",
          card.ID);
      EXPECT_EQ(exceeded, i >= c.first_exceeded ? i - c.first_exceeded + 1 : 0) << i;
    }
    EXPECT_EQ(f.lastPayload(card.ID, "card.max_retries_exceeded"),
              fmt::format(R"({{"failure_count":{},"max_retries":{},"run_id":{}}})", c.calls,
                          c.limit, 40 + c.calls));
    // Only the first call found the card in progress; a blocked card is not moved again.
    EXPECT_EQ(f.flow->moves.size(), 1u);
    EXPECT_EQ(f.flow->moves[0].Reason, "iter_exhausted: worker hit max-turns without submitting");
    EXPECT_EQ(f.flow->moves[0].Mover, "system");
  }
}

TEST(IterExhausted, UnknownCardAndEmptyIDChangeNothing) {
  FlowFixture f;
  try {
    f.m.MarkIterExhausted("t_nope", 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
  EXPECT_EQ(thrown([&] { f.m.MarkIterExhausted("", 1); }), "MarkIterExhausted: task_id required");
  EXPECT_EQ(f.sql().QueryRow("SELECT count(*) FROM task_events")->Int(0), 0);
}

TEST(IterExhausted, WithoutATestFlowTheManagersOwnMoveBlocksTheCard) {
  FlowFixture f;
  f.m.SetCardFlow(nullptr);
  Card card = f.make({});
  f.claim(card.ID);
  f.m.MarkIterExhausted(card.ID, 7);
  EXPECT_EQ(f.m.GetCard(card.ID).ColumnKey, "blocked");
  EXPECT_EQ(f.m.GetCard(card.ID).FailureCount, 1);
  EXPECT_EQ(f.sql()
                .QueryRow("SELECT count(*) FROM task_events WHERE task_id = ? AND kind = "
                          "'card.moved' AND actor_did = 'system'",
                          card.ID)
                ->Int(0),
            1);
}

// ---- the dependency reconciler ----

TEST(Reconciler, DependantIsPromotedOnceAllItsDependenciesAreAccepted) {
  FlowFixture f;
  Card a = f.make({.Title = "A"}), b = f.make({.Title = "B"});
  Card c = f.make({.Title = "C", .DependsOn = {a.ID, b.ID}});
  ASSERT_EQ(c.ColumnKey, "backlog");
  ASSERT_EQ(c.DepsCountRemaining, 2);
  f.accept(a.ID);
  EXPECT_TRUE(f.m.Reconciler().OnAccepted(a.ID).empty());
  EXPECT_EQ(f.m.GetCard(c.ID).ColumnKey, "backlog");
  EXPECT_EQ(f.m.GetCard(c.ID).DepsCountRemaining, 1);
  f.accept(b.ID);
  EXPECT_EQ(f.m.Reconciler().OnAccepted(b.ID), std::vector<std::string>{c.ID});
  EXPECT_EQ(f.m.GetCard(c.ID).ColumnKey, "ready");
  EXPECT_EQ(f.lastPayload(c.ID, "card.dependency_satisfied"),
            R"({"satisfied_by":")" + b.ID + R"("})");
  EXPECT_EQ(f.flow->moves.back().Reason, "dependency on " + b.ID + " satisfied");
  // A repeated acceptance neither goes below 0 nor promotes again.
  EXPECT_TRUE(f.m.Reconciler().OnAccepted(b.ID).empty());
  EXPECT_EQ(f.m.GetCard(c.ID).DepsCountRemaining, 0);
  EXPECT_EQ(thrown([&] { f.m.Reconciler().OnAccepted(""); }), "OnAccepted: task_id required");
}

TEST(Reconciler, DraftDependantKeepsItsColumnAndReconcileAllPromotesOnlyBacklog) {
  FlowFixture f;
  Card a = f.make({.Title = "A"});
  CreateCardReq draft{.DependsOn = {a.ID}};
  draft.BoardID = "board_default";
  draft.Publisher = kOwner;
  Card d = f.m.CreateCard(draft);
  ASSERT_EQ(d.ColumnKey, "draft");
  Card open = f.make({.Title = "open"});
  Card x = f.make({.Title = "X", .DependsOn = {open.ID}});
  Card y = f.make({.Title = "Y", .DependsOn = {open.ID}});
  Card z = f.make({.Title = "Z", .DependsOn = {open.ID}});
  f.accept(a.ID);
  f.m.Reconciler().OnAccepted(a.ID);
  EXPECT_EQ(f.m.GetCard(d.ID).ColumnKey, "draft");
  EXPECT_EQ(f.m.GetCard(d.ID).DepsCountRemaining, 0);
  f.sql().Exec("UPDATE tasks SET deps_count_remaining = 0 WHERE id IN (?, ?)", x.ID, y.ID);
  f.sql().Exec("UPDATE tasks SET deps_count_remaining = 1 WHERE id = ?", z.ID);
  EXPECT_EQ(f.m.Reconciler().ReconcileAll(), 2);
  EXPECT_EQ(f.m.GetCard(x.ID).ColumnKey, "ready");
  EXPECT_EQ(f.m.GetCard(y.ID).ColumnKey, "ready");
  EXPECT_EQ(f.m.GetCard(z.ID).ColumnKey, "backlog");
  EXPECT_EQ(f.m.GetCard(d.ID).ColumnKey, "draft");
}

TEST(Reconciler, PausedParentResumesWhenItsLastChildIsDone) {
  struct Case {
    std::string pause;
    bool resumed;
  };
  for (const auto& c : std::vector<Case>{{"waiting_on_subcards", true}, {"budget_paused", false}}) {
    FlowFixture f;
    Card p = f.make({.Title = "parent"});
    Card c1 = f.make({.Title = "c1", .ParentTaskID = p.ID});
    Card c2 = f.make({.Title = "c2", .ParentTaskID = p.ID});
    Card c3 = f.make({.Title = "c3", .ParentTaskID = p.ID});
    f.sql().Exec("UPDATE tasks SET run_pause_reason = ? WHERE id = ?", c.pause, p.ID);
    f.sql().Exec("UPDATE tasks SET state = 'cancelled' WHERE id = ?", c3.ID);  // counts as done
    f.accept(c1.ID);
    f.m.Reconciler().OnAccepted(c1.ID);
    EXPECT_EQ(f.lastPayload(p.ID, "card.parent_unblocked"), "");
    f.accept(c2.ID);
    f.m.Reconciler().OnAccepted(c2.ID);
    EXPECT_EQ(f.lastPayload(p.ID, "card.parent_unblocked"),
              R"({"all_spawn_children_done":true,"last_accepted":")" + c2.ID + R"("})");
    EXPECT_EQ(f.m.GetCard(p.ID).RunPauseReason, c.resumed ? "" : c.pause) << c.pause;
    EXPECT_EQ(f.lastPayload(p.ID, "card.resumed"),
              c.resumed ? R"({"prev_reason":"waiting_on_subcards"})" : "");
  }
}

// ---- hand-offs ----

TEST(Handoff, OfferAbortsEveryRunningRunAndStopsTheirRuntimes) {
  FlowFixture f;
  Card card = f.make({});
  f.claim(card.ID);
  const int64_t r1 = f.run(card.ID), r2 = f.run(card.ID, "earlier failure");
  std::vector<int64_t> stopped;
  f.m.SetRunAborter(
      [&](const std::string& task, const std::vector<int64_t>& ids, const std::string&) {
        EXPECT_EQ(task, card.ID);
        stopped = ids;
      });
  std::vector<std::string> hooked;
  f.m.SetEventHook([&](const TaskEventRow& row) { hooked.push_back(row.Kind); });
  Card after = f.m.HandoffCard(card.ID, kDoer, kOther, "bafypartial", "going on leave");
  EXPECT_EQ(after.HandoffTarget, kOther);
  EXPECT_EQ(after.Claimant, kDoer);
  EXPECT_EQ(stopped, (std::vector<int64_t>{r1, r2}));
  EXPECT_EQ(hooked,
            (std::vector<std::string>{"task.run_aborted", "task.run_aborted", "card.handoff"}));
  EXPECT_EQ(f.kinds(card.ID).size(), 4u);  // card.created and the three
  EXPECT_EQ(f.lastPayload(card.ID, "card.handoff"),
            fmt::format(R"({{"aborted_runs":[{},{}],"from_did":"{}","partial_cid":"bafypartial",)"
                        R"("reason":"going on leave","to_did":"{}"}})",
                        r1, r2, kDoer, kOther));
  auto errorOfRun = [&](int64_t run) {
    return f.sql().QueryRow("SELECT error FROM task_runs WHERE id = ?", run)->Text(0);
  };
  EXPECT_EQ(errorOfRun(r1), fmt::format("handoff to {} by {}", kOther, kDoer));
  EXPECT_EQ(errorOfRun(r2), "earlier failure");
  EXPECT_EQ(
      f.num("SELECT count(*) FROM task_runs WHERE task_id = ? AND status = 'aborted'", card.ID), 2);
}

TEST(Handoff, RefusalsChangeNothing) {
  FlowFixture f;
  Card card = f.make({}), second = f.make({.Title = "second"});
  f.claim(card.ID);
  f.claim(second.ID);
  struct Case {
    std::string task, from, to, want;
  };
  const std::string unknown = "did:key:zStranger";
  for (const auto& c : std::vector<Case>{
           {card.ID, kDoer, kDoer, "HandoffCard: cannot hand off to self"},
           {card.ID, kDoer, unknown,
            "HandoffCard: target peer \"" + unknown + "\" not known locally"},
           {card.ID, kOwner, kOther,
            fmt::format(
                "HandoffCard: only current claimant may hand off (db=\"{}\", caller=\"{}\")", kDoer,
                kOwner)},
           {"", kDoer, kOther, "HandoffCard: task_id, from_did, to_did all required"},
           {"t_000000000000", kDoer, kOther, "kanban: not found"},
       }) {
    EXPECT_EQ(thrown([&] { f.m.HandoffCard(c.task, c.from, c.to, "", ""); }), c.want);
  }
  EXPECT_EQ(f.kinds(card.ID).size(), 1u);
  // A marketplace task (no spec) keeps its claim and its claim run.
  Card market = f.make({.Title = "market"});
  f.claim(market.ID);
  f.sql().Exec("UPDATE tasks SET spec_json = '{}' WHERE id = ?", market.ID);
  const int64_t claim_run = f.run(market.ID);
  try {
    f.m.HandoffCard(market.ID, kDoer, kOther, "", "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrPermissionDenied)) << e.what();
  }
  EXPECT_EQ(f.sql().QueryRow("SELECT status FROM task_runs WHERE id = ?", claim_run)->Text(0),
            "running");
  f.m.HandoffCard(card.ID, kDoer, kOther, "", "");
  EXPECT_EQ(thrown([&] { f.m.HandoffCard(card.ID, kDoer, kOwner, "", ""); }),
            fmt::format("HandoffCard: card already has outstanding handoff to \"{}\"", kOther));
  // kOther is already the target of an outstanding offer.
  EXPECT_NE(thrown([&] {
              f.m.HandoffCard(second.ID, kDoer, kOther, "", "");
            }).find("(target may already have a pending handoff)"),
            std::string::npos);
  EXPECT_EQ(f.m.GetCard(second.ID).HandoffTarget, "");
  EXPECT_EQ(f.lastPayload(card.ID, "card.handoff"),
            fmt::format(R"({{"aborted_runs":null,"from_did":"{}","partial_cid":"","reason":"",)"
                        R"("to_did":"{}"}})",
                        kDoer, kOther));
}

TEST(Handoff, OnlyTheTargetAcceptsOrDeclines) {
  FlowFixture f;
  Card card = f.make({});
  f.claim(card.ID);
  EXPECT_EQ(thrown([&] { f.m.HandoffDecline(card.ID, kOther, ""); }),
            "HandoffDecline: no outstanding handoff to decline");
  EXPECT_EQ(thrown([&] { f.m.HandoffAccept(card.ID, kOther); }),
            "HandoffAccept: no outstanding handoff on this card");
  f.m.HandoffCard(card.ID, kDoer, kOther, "", "");
  EXPECT_EQ(
      thrown([&] { f.m.HandoffAccept(card.ID, kOwner); }),
      fmt::format("HandoffAccept: handoff target is \"{}\", caller is \"{}\"", kOther, kOwner));
  EXPECT_EQ(f.m.GetCard(card.ID).HandoffTarget, kOther);
  Card taken = f.m.HandoffAccept(card.ID, kOther);
  EXPECT_EQ(taken.Claimant, kOther);
  EXPECT_EQ(taken.HandoffTarget, "");
  EXPECT_EQ(f.lastPayload(card.ID, "card.handoff_accepted"),
            fmt::format(R"({{"from_did":"{}","to_did":"{}"}})", kDoer, kOther));
  // A declined offer leaves the claimant as it was.
  f.m.HandoffCard(card.ID, kOther, kDoer, "", "");
  Card kept = f.m.HandoffDecline(card.ID, kDoer, "busy");
  EXPECT_EQ(kept.Claimant, kOther);
  EXPECT_EQ(kept.HandoffTarget, "");
  EXPECT_EQ(f.lastPayload(card.ID, "card.handoff_declined"),
            fmt::format(R"({{"rationale":"busy","to_did":"{}"}})", kDoer));
}

}  // namespace
}  // namespace velk::kanban
