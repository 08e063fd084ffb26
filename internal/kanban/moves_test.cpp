// Column moves with their permissions, pause and resume, submission, review and the artifact
// gate, over a database made by the migration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::kanban::moves_test {
namespace {

constexpr const char* kPub = "did:key:zPublisher";
constexpr const char* kWorker = "did:key:zWorker";
constexpr const char* kOther = "did:key:zOther";
constexpr const char* kReviewer = "did:key:zReviewer";

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool deniedBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return Is(e, ErrPermissionDenied);
  }
  return false;
}

struct Fixture {
  store::testing::TempDB db;
  Manager m{db.st->DB()};
  std::vector<TaskEventRow> seen;
  std::mutex mu;

  Fixture() {
    m.SetClock([] { return int64_t{1'700'000'000}; });
    for (const char* d : {kPub, kWorker, kReviewer}) {
      sql().Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", d);
    }
    m.SetEventHook([this](const TaskEventRow& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
    });
  }
  store::sql::DB& sql() { return db.st->DB(); }
  int64_t count(const std::string& q) { return sql().QueryRow(q)->Int(0); }
  int64_t events(const std::string& id) {
    return count("SELECT count(*) FROM task_events WHERE task_id = '" + id + "'");
  }
  Card card(TaskSpec spec = TaskSpec{.Goal = "write it"}, std::vector<std::string> deps = {}) {
    return m.CreateCard(CreateCardReq{
        .BoardID = "board_default", .Publisher = kPub, .Spec = spec, .DependsOn = deps});
  }
  Card claimed(TaskSpec spec = TaskSpec{.Goal = "write it"}) {
    Card c = card(spec);
    return m.MoveColumn({.TaskID = c.ID, .ToColumn = "in_progress", .Mover = kWorker});
  }
  void place(const std::string& id, const std::string& column, const std::string& claimant) {
    sql().Exec("UPDATE tasks SET column_key = ?, state = ?, claimant = NULLIF(?, '') WHERE id = ?",
               column, std::string(StateForColumn(column)), claimant, id);
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r :
         sql().Query("SELECT kind FROM task_events WHERE task_id = ? ORDER BY id", id)) {
      out.push_back(r.Text(0));
    }
    return out;
  }
};

const std::vector<std::string> kColumns = {"draft",     "backlog", "ready", "in_progress",
                                           "in_review", "blocked", "done"};

TEST(Transitions, EveryPairForADIDAndForSystemWithAndWithoutDependencies) {
  // The allowed lists as the table prints them.
  const std::map<std::string, std::string> allowed = {{"draft", "[backlog ready]"},
                                                      {"backlog", "[ready]"},
                                                      {"ready", "[in_progress]"},
                                                      {"in_progress", "[in_review blocked]"},
                                                      {"blocked", "[in_progress ready]"},
                                                      {"in_review", "[done ready]"},
                                                      {"done", "[]"}};
  for (const auto& mover : {std::string("did:key:zM"), std::string("system")}) {
    for (int deps : {0, 2}) {
      for (const auto& from : kColumns) {
        for (const auto& to : kColumns) {
          std::string want;
          const std::string list = allowed.at(from);
          const std::string padded = " " + list.substr(1, list.size() - 2) + " ";
          const bool listed = padded.find(" " + to + " ") != std::string::npos;
          if (from == to) {
            want = "MoveColumn: no-op move " + from + "\u2192" + to;
          } else if (!listed) {
            want = "MoveColumn: illegal transition " + from + " \u2192 " + to +
                   " (allowed: " + list + ")";
          } else if (from == "backlog" && mover != "system") {
            want = "MoveColumn: backlog \u2192 ready is system-only; got mover=" + mover;
          } else if (deps > 0 && mover != "system" && (to == "ready" || to == "in_progress")) {
            want = "MoveColumn: card has 2 unsatisfied dependencies; cannot enter " + to;
          }
          EXPECT_EQ(errorOf([&] { validateTransition(from, to, mover, deps); }), want)
              << from << "->" << to << " by " << mover << " deps " << deps;
        }
      }
    }
  }
  EXPECT_EQ(errorOf([] { validateTransition("archived", "ready", "system", 0); }),
            "MoveColumn: unknown source column \"archived\"");
}

TEST(Transitions, WhoMayMove) {
  const CardRoles roles{.Publisher = kPub, .Claimant = kWorker};
  const CardRoles reviewed{.Publisher = kPub, .Claimant = kWorker, .Reviewer = kReviewer};
  struct Case {
    CardRoles roles;
    const char *from, *to, *mover;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {roles, "ready", "in_progress", kOther, true},  // a claim for oneself
           {roles, "in_progress", "blocked", kOther, false},
           {roles, "in_progress", "blocked", kWorker, true},
           {roles, "draft", "ready", kPub, true},
           {roles, "draft", "ready", kOther, false},
           {roles, "in_review", "done", kPub, true},
           {roles, "in_review", "done", kWorker, false},
           {roles, "in_review", "ready", kOther, false},
           {reviewed, "in_review", "done", kPub, false},
           {reviewed, "in_review", "ready", kReviewer, true},
           {CardRoles{.Publisher = kPub, .Claimant = kPub}, "in_review", "done", kPub, false},
           {roles, "in_review", "done", "system", true},
       }) {
    EXPECT_EQ(!deniedBy([&] { checkMover(c.roles, c.from, c.to, c.mover); }), c.allowed)
        << c.from << "->" << c.to << " by " << c.mover;
  }
}

TEST(MoveColumn, ClaimRecordsTheMoverAndItsPeerRowAndSystemLeavesTheClaimant) {
  Fixture f;
  Card c = f.card();
  EXPECT_EQ(f.count("SELECT count(*) FROM peers WHERE did = 'did:key:zNew'"), 0);
  Card got = f.m.MoveColumn({.TaskID = c.ID, .ToColumn = "in_progress", .Mover = "did:key:zNew"});
  EXPECT_EQ(got.ColumnKey, "in_progress");
  EXPECT_EQ(got.State, "claimed");
  EXPECT_EQ(got.Claimant, "did:key:zNew");
  EXPECT_EQ(f.count("SELECT count(*) FROM peers WHERE did = 'did:key:zNew'"), 1);
  auto ev = f.sql().QueryRow(
      "SELECT payload, actor_did FROM task_events WHERE task_id = ? AND kind = 'card.moved'", c.ID);
  EXPECT_EQ(ev->Text(0),
            R"({"from_column":"ready","from_state":"created","to_column":"in_progress",)"
            R"("to_state":"claimed"})");
  EXPECT_EQ(ev->Text(1), "did:key:zNew");
  EXPECT_EQ(f.sql().QueryRow("SELECT state_entered_at FROM tasks WHERE id = ?", c.ID)->Text(0),
            "2023-11-14T22:13:20Z");

  Card s = f.card();
  Card by_system = f.m.MoveColumn(
      {.TaskID = s.ID, .ToColumn = "in_progress", .Mover = "system", .Reason = "watchdog"});
  EXPECT_EQ(by_system.Claimant, "");
  EXPECT_NE(f.sql()
                .QueryRow("SELECT payload FROM task_events WHERE task_id = ? AND kind = "
                          "'card.moved'",
                          s.ID)
                ->Text(0)
                .find(R"("reason":"watchdog")"),
            std::string::npos);
}

TEST(MoveColumn, RefusalsWriteNothing) {
  Fixture f;
  Card c = f.card();
  Card waiting = f.card(TaskSpec{.Goal = "later"}, {c.ID});
  f.sql().Exec(
      "INSERT INTO tasks (id, title, publisher, state, column_key, spec_json, reward) VALUES "
      "('mkt', 'm', ?, 'created', 'ready', '{}', 0)",
      kPub);
  const int64_t before = f.count("SELECT count(*) FROM task_events");
  struct Case {
    MoveColumnReq req;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {{.TaskID = "", .ToColumn = "ready", .Mover = kPub}, "MoveColumn: task_id required"},
           {{.TaskID = c.ID, .ToColumn = "", .Mover = kPub}, "MoveColumn: to_column required"},
           {{.TaskID = c.ID, .ToColumn = "done"}, "MoveColumn: mover required"},
           {{.TaskID = "t_none", .ToColumn = "ready", .Mover = "system"}, "kanban: not found"},
           {{.TaskID = c.ID, .ToColumn = "ready", .Mover = kPub},
            "MoveColumn: no-op move ready\u2192ready"},
           {{.TaskID = waiting.ID, .ToColumn = "ready", .Mover = kPub},
            "MoveColumn: backlog \u2192 ready is system-only; got mover=did:key:zPublisher"},
           {{.TaskID = "mkt", .ToColumn = "in_progress", .Mover = "system"},
            "MoveColumn: a marketplace task moves only through the task routes"},
       }) {
    EXPECT_EQ(errorOf([&] { f.m.MoveColumn(k.req); }), k.want);
  }
  f.m.MoveColumn({.TaskID = c.ID, .ToColumn = "in_progress", .Mover = kWorker});
  const MoveColumnReq stranger{.TaskID = c.ID, .ToColumn = "blocked", .Mover = kOther};
  EXPECT_TRUE(deniedBy([&] { f.m.MoveColumn(stranger); }));
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events"), before + 1);
  EXPECT_EQ(f.m.GetCard(c.ID).ColumnKey, "in_progress");
  // The system takes a waiting card out of the backlog whatever it waits for.
  EXPECT_EQ(
      f.m.MoveColumn({.TaskID = waiting.ID, .ToColumn = "ready", .Mover = "system"}).ColumnKey,
      "ready");
}

TEST(MoveColumn, TwentyConcurrentClaimsHaveOneWinner) {
  Fixture f;
  Card c = f.card();
  std::atomic<int> won{0}, locked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      try {
        f.m.MoveColumn(
            {.TaskID = c.ID, .ToColumn = "in_progress", .Mover = "did:key:zW" + std::to_string(i)});
        ++won;
      } catch (const std::exception& e) {
        if (std::string_view(e.what()).find("locked") != std::string_view::npos) ++locked;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(locked.load(), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events WHERE kind = 'card.moved'"), 1);
}

TEST(Pause, OneReasonAtATimeAndRepeatsChangeNothing) {
  Fixture f;
  Card c = f.claimed();
  const int64_t base = f.events(c.ID);
  EXPECT_EQ(f.m.PauseCard(c.ID, kWorker, "budget_paused").RunPauseReason, "budget_paused");
  EXPECT_EQ(f.m.PauseCard(c.ID, kPub, "budget_paused").RunPauseReason, "budget_paused");
  EXPECT_EQ(f.events(c.ID), base + 1);
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {[&] { f.m.PauseCard(c.ID, kPub, "dispute_pending"); },
            "PauseCard: already paused with reason \"budget_paused\"; cannot re-pause as "
            "\"dispute_pending\""},
           {[&] { f.m.PauseCard(c.ID, kPub, "coffee"); },
            "PauseCard: invalid reason \"coffee\" (must be [waiting_on_subcards budget_paused "
            "intervention_paused dispute_pending])"},
           {[&] { f.m.PauseCard("", kPub, "budget_paused"); },
            "PauseCard: task_id and by_did required"},
           {[&] { f.m.ResumeCard(c.ID, ""); }, "ResumeCard: task_id and by_did required"},
           {[&] { f.m.ResumeCard("t_none", kPub); }, "kanban: not found"},
           {[&] { f.m.ResumeCard(c.ID, kOther); }, "kanban: permission denied"},
       }) {
    EXPECT_EQ(errorOf(k.call), k.want);
  }
  EXPECT_EQ(f.events(c.ID), base + 1);
  EXPECT_EQ(f.m.ResumeCard(c.ID, "system").RunPauseReason, "");
  EXPECT_EQ(f.m.ResumeCard(c.ID, kPub).RunPauseReason, "");
  EXPECT_EQ(f.kinds(c.ID).back(), "card.resumed");
  EXPECT_EQ(f.events(c.ID), base + 2);
}

TEST(Submit, AutoCardIsDoneWithFourEventsInOrderAndItsReviewRowPending) {
  Fixture f;
  Card c = f.claimed(TaskSpec{.Goal = "write it", .AcceptanceMode = "auto"});
  Card dependant = f.card(TaskSpec{.Goal = "after"}, {c.ID});
  f.seen.clear();
  std::optional<AuditResult> audit;
  Card done =
      f.m.SubmitCard({.TaskID = c.ID, .Claimant = kWorker, .Result = "it is written"}, &audit);
  EXPECT_EQ(done.ColumnKey, "done");
  EXPECT_EQ(done.State, "accepted");
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->Pass);
  std::vector<std::string> kinds;
  for (const auto& e : f.seen) {
    if (e.TaskID == c.ID) kinds.push_back(e.Kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"card.moved", "card.submitted", "card.moved",
                                             "card.accepted"}));
  auto sub = f.sql().QueryRow(
      "SELECT payload FROM task_events WHERE task_id = ? AND kind = 'card.submitted'", c.ID);
  EXPECT_EQ(sub->Text(0),
            R"({"audit_missing":null,"audit_must_not_do":null,"auto_accept_pending":true,)"
            R"("claimed_spawned":[],"result_excerpt":"it is written"})");
  auto accept = f.sql().QueryRow(
      "SELECT payload, actor_did FROM task_events WHERE task_id = ? AND kind = 'card.moved' "
      "ORDER BY id DESC",
      c.ID);
  EXPECT_NE(accept->Text(0).find(R"x("reason":"acceptance: auto-accept (clean audit)")x"),
            std::string::npos);
  EXPECT_EQ(accept->Text(1), "system");
  EXPECT_EQ(f.sql()
                .QueryRow("SELECT verdict, rationale FROM task_review WHERE task_id = ?", c.ID)
                ->Text(0),
            "pending");
  EXPECT_EQ(f.m.GetCard(dependant.ID).ColumnKey, "ready");
}

TEST(Submit, SecretsAreRedactedAndNamed) {
  Fixture f;
  Card c = f.claimed(TaskSpec{.Goal = "g", .AcceptanceMode = "human"});
  f.m.SubmitCard({.TaskID = c.ID, .Claimant = kWorker, .Result = "key AKIAABCDEFGHIJKLMNOP"});
  auto sub = f.sql().QueryRow(
      "SELECT payload FROM task_events WHERE task_id = ? AND kind = 'card.submitted'", c.ID);
  const std::string text = sub->Text(0);
  EXPECT_NE(text.find("\"redacted\":[\"aws-key\"]"), std::string::npos) << text;
  EXPECT_NE(sub->Text(0).find("key [redacted]"), std::string::npos);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_review WHERE rationale LIKE '%AKIA%'"), 0);
}

TEST(Submit, RefusalsAndCardsThatWaitForReview) {
  Fixture f;
  Card human = f.claimed(TaskSpec{.Goal = "g", .AcceptanceMode = "human"});
  Card missing =
      f.claimed(TaskSpec{.Goal = "g", .DoneWhen = {"tests pass"}, .AcceptanceMode = "auto"});
  Card unclaimed = f.card();
  struct Case {
    SubmitCardReq req;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {{.TaskID = human.ID}, "SubmitCard: task_id and claimant required"},
           {{.TaskID = "t_none", .Claimant = kWorker}, "kanban: not found"},
           {{.TaskID = human.ID, .Claimant = kOther},
            "SubmitCard: claimant mismatch (db=\"did:key:zWorker\", caller=\"did:key:zOther\")"},
           {{.TaskID = unclaimed.ID, .Claimant = ""}, "SubmitCard: task_id and claimant required"},
       }) {
    EXPECT_EQ(errorOf([&] { f.m.SubmitCard(k.req); }), k.want);
  }
  f.place(unclaimed.ID, "ready", kWorker);
  const SubmitCardReq from_ready{.TaskID = unclaimed.ID, .Claimant = kWorker};
  EXPECT_EQ(errorOf([&] { f.m.SubmitCard(from_ready); }),
            "SubmitCard: card in column \"ready\", must be in_progress or blocked");

  EXPECT_EQ(f.m.SubmitCard({.TaskID = human.ID, .Claimant = kWorker, .Result = "r"}).ColumnKey,
            "in_review");
  const SubmitCardReq again{.TaskID = human.ID, .Claimant = kWorker};
  EXPECT_EQ(errorOf([&] { f.m.SubmitCard(again); }),
            "SubmitCard: card in column \"in_review\", must be in_progress or blocked");
  EXPECT_EQ(f.m.SubmitCard({.TaskID = missing.ID, .Claimant = kWorker, .Result = "done"}).ColumnKey,
            "in_review");
  EXPECT_NE(f.sql()
                .QueryRow("SELECT payload FROM task_events WHERE task_id = ? AND kind = "
                          "'card.submitted'",
                          missing.ID)
                ->Text(0)
                .find(R"("auto_accept_pending":false)"),
            std::string::npos);
}

TEST(Submit, ExcerptEndsOnACharacter) {
  struct Case {
    std::string in, want;
  };
  const std::string a500(500, 'a'), a499(499, 'a');
  for (const auto& c : std::vector<Case>{{a500, a500},
                                         {std::string(600, 'b'), std::string(500, 'b') + "\u2026"},
                                         {a499 + "\u00e9" + "zz", a499 + "\u2026"},
                                         {"", ""}}) {
    EXPECT_EQ(SubmissionExcerpt(c.in), c.want) << c.in.size();
  }
}

TEST(Review, VerdictsRolesAndRejection) {
  Fixture f;
  Card c = f.claimed(TaskSpec{.Goal = "g", .AcceptanceMode = "human"});
  f.sql().Exec("UPDATE tasks SET failure_count = 2 WHERE id = ?", c.ID);
  f.m.SubmitCard({.TaskID = c.ID, .Claimant = kWorker, .Result = "r"});
  struct Case {
    ReviewCardReq req;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {{.TaskID = c.ID, .Verdict = "accept"}, "ReviewCard: task_id and reviewer required"},
           {{.TaskID = c.ID, .Reviewer = kPub, .Verdict = "Accept"},
            "ReviewCard: verdict must be 'accept' or 'reject'; got \"Accept\""},
           {{.TaskID = "t_none", .Reviewer = kPub, .Verdict = "accept"}, "kanban: not found"},
           {{.TaskID = c.ID, .Reviewer = kWorker, .Verdict = "accept"},
            "ReviewCard: reviewer must not equal claimant (K151 v3 \u00a76.4)"},
           {{.TaskID = c.ID, .Reviewer = kOther, .Verdict = "accept"}, "kanban: permission denied"},
       }) {
    EXPECT_EQ(errorOf([&] { f.m.ReviewCard(k.req); }), k.want);
  }
  EXPECT_EQ(f.m.GetCard(c.ID).ColumnKey, "in_review");
  Card back = f.m.ReviewCard(
      {.TaskID = c.ID, .Reviewer = kPub, .Verdict = "reject", .Rationale = "not yet"});
  EXPECT_EQ(back.ColumnKey, "ready");
  EXPECT_EQ(back.Claimant, "");
  EXPECT_EQ(back.FailureCount, 3);
  auto row = f.sql().QueryRow(
      "SELECT verdict, rationale, reviewer_did, reviewer_kind FROM task_review WHERE task_id = ?",
      c.ID);
  EXPECT_EQ(row->Text(0) + "|" + row->Text(1) + "|" + row->Text(2) + "|" + row->Text(3),
            std::string("reject|not yet|") + kPub + "|human");
  const ReviewCardReq by_pub{.TaskID = c.ID, .Reviewer = kPub, .Verdict = "accept"};
  EXPECT_EQ(errorOf([&] { f.m.ReviewCard(by_pub); }),
            "ReviewCard: card in column \"ready\", must be in_review");

  // A second round, named reviewer, accepted; the dependant leaves the backlog.
  f.sql().Exec("UPDATE tasks SET reviewer_did = ? WHERE id = ?", kReviewer, c.ID);
  Card dependant = f.card(TaskSpec{.Goal = "after"}, {c.ID});
  f.m.MoveColumn({.TaskID = c.ID, .ToColumn = "in_progress", .Mover = kWorker});
  f.m.SubmitCard({.TaskID = c.ID, .Claimant = kWorker, .Result = "r2"});
  EXPECT_TRUE(deniedBy([&] { f.m.ReviewCard(by_pub); }));
  Card done = f.m.ReviewCard(
      {.TaskID = c.ID, .Reviewer = kReviewer, .Verdict = "accept", .Rationale = "good"});
  EXPECT_EQ(done.ColumnKey, "done");
  EXPECT_EQ(f.m.GetCard(dependant.ID).ColumnKey, "ready");
  EXPECT_EQ(f.count("SELECT count(*) FROM task_review WHERE task_id = '" + c.ID +
                    "' AND verdict = 'accept' AND rationale = 'good'"),
            1);
  EXPECT_EQ(f.kinds(c.ID).back(), "card.accepted");
}

TEST(ArtifactGate, FilesMustExistBeLargeEnoughAndHoldTheirTexts) {
  Fixture f;
  auto dir =
      std::filesystem::temp_directory_path() / ("velk-artifacts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name, std::ios::binary) << body;
    return (dir / name).string();
  };
  const std::string small = write("small.txt", "tiny");
  const std::string big = write("big.txt", std::string(262144, 'x') + "TAIL");
  const std::string good = write("good.txt", "the REPORT is here");
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    RequiredArtifact a;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{.Path = ""}, "empty path in required_artifact"},
           {{.Path = (dir / "none").string()}, "stat: No such file or directory"},
           {{.Path = dir.string()}, "expected file, found directory"},
           {{.Path = small, .MinBytes = 10}, "size 4 < min_bytes 10"},
           {{.Path = big, .MustContain = {"TAIL"}}, "must_contain \"TAIL\" not found"},
           {{.Path = good, .MinBytes = 5, .MustContain = {"REPORT", "here"}}, ""},
           {{.Path = fifo, .MustContain = {"x"}}, "expected file, found special file"},
       }) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(verifyArtifact(c.a), c.want) << c.a.Path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  Card c = f.card(TaskSpec{
      .Goal = "g",
      .RequiredArtifacts = {{.Path = good}, {.Path = small, .MinBytes = 10}, {.Path = fifo}}});
  EXPECT_EQ(errorOf([&] { checkRequiredArtifacts(f.sql(), c.ID); }),
            "required artifact \"" + small + "\" failed: size 4 < min_bytes 10");
  EXPECT_EQ(errorOf([&] { checkRequiredArtifacts(f.sql(), f.card().ID); }), "");
  EXPECT_EQ(errorOf([&] { checkRequiredArtifacts(f.sql(), "t_none"); }), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::kanban::moves_test
