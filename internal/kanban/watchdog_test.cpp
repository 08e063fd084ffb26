#include "internal/kanban/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::kanban {
namespace {

constexpr const char* kDogPub = "did:key:zPublisher";
constexpr const char* kDogWorker = "did:key:zWorker";
constexpr int64_t kDogNow = 1'800'000'000;

bool throwsWithSentinel(const std::function<void()>& fn, const Sentinel& s) {
  try {
    fn();
  } catch (const std::exception& e) {
    return Is(e, s);
  }
  return false;
}

struct DogFixture {
  store::testing::TempDB db;
  Manager m{db.st->DB()};
  std::vector<TaskEventRow> hooked;
  DogFixture() {
    m.SetClock([] { return kDogNow; });
    m.SetEventHook([this](const TaskEventRow& r) { hooked.push_back(r); });
    for (const char* d : {kDogPub, kDogWorker}) sql().Exec("INSERT INTO peers (did) VALUES (?)", d);
  }
  store::sql::DB& sql() { return db.st->DB(); }
  std::string text(const std::string& q) { return sql().QueryRow(q)->Text(0); }
  // A card of the kanban, claimed by the worker, in column, with one run of an adapter (or of
  // the marketplace when adapter is empty).
  std::pair<std::string, int64_t> card(const std::string& column, const std::string& adapter,
                                       int64_t heartbeat, const std::string& pause = "") {
    TaskSpec spec;
    spec.Goal = "g";
    Card c = m.CreateCard({.BoardID = "board_default", .Publisher = kDogPub, .Spec = spec});
    sql().Exec(
        "UPDATE tasks SET column_key = ?, state = ?, claimant = ?, run_pause_reason = ? WHERE "
        "id = ?",
        column, std::string(StateForColumn(column)), kDogWorker, pause, c.ID);
    if (adapter.empty()) sql().Exec("UPDATE tasks SET spec_json = '{}' WHERE id = ?", c.ID);
    int64_t run = sql()
                      .Exec(
                          "INSERT INTO task_runs (task_id, claimant, status, started_at, "
                          "last_heartbeat, material_progress_at, adapter_id) VALUES (?, ?, "
                          "'running', ?, ?, ?, ?)",
                          c.ID, kDogWorker, kDogNow - 5000, heartbeat, heartbeat, adapter)
                      .LastInsertID;
    return {c.ID, run};
  }
  std::string run(int64_t id) {
    return text("SELECT status || '/' || error FROM task_runs WHERE id = " + std::to_string(id));
  }
  std::string where(const std::string& id) {
    return text("SELECT column_key || '/' || COALESCE(claimant, '') FROM tasks WHERE id = '" + id +
                "'");
  }
};

TEST(Watchdog, SettingsFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"120000", 120000},
                                         {"0", 300000},
                                         {"-5", 300000},
                                         {"x", 300000},
                                         {"", 300000},
                                         {"99999999999999999999", 300000}}) {
    ::setenv("VELK_WATCHDOG_LEASE_MS", c.value, 1);
    EXPECT_EQ(envOrDefaultMs("VELK_WATCHDOG_LEASE_MS", 300000), c.want) << c.value;
  }
  ::unsetenv("VELK_WATCHDOG_LEASE_MS");
}

TEST(Watchdog, LeaseExpiryEndsOnlyTheKanbansStaleRuns) {
  DogFixture f;
  Watchdog w(f.m);
  const int64_t stale = kDogNow - 301;
  auto [working, r1] = f.card("in_progress", "hermes", stale);
  auto [blocked, r2] = f.card("blocked", "hermes", stale);
  auto [fresh, r3] = f.card("in_progress", "hermes", kDogNow - 10);
  auto [never, r4] = f.card("in_progress", "hermes", 0);
  auto [paused, r5] = f.card("in_progress", "hermes", stale, "user_paused");
  auto [market, r6] = f.card("in_progress", "", stale);
  EXPECT_EQ(w.sweepLeaseExpiry(), 2);
  EXPECT_EQ(f.run(r1), "crashed/lease expired");
  EXPECT_EQ(f.where(working), "ready/");
  EXPECT_EQ(f.run(r2), "crashed/lease expired");
  EXPECT_EQ(f.where(blocked), std::string("blocked/") + kDogWorker);
  for (auto [id, r] : {std::pair{fresh, r3}, {never, r4}, {paused, r5}, {market, r6}}) {
    EXPECT_EQ(f.run(r), "running/") << id;
    EXPECT_EQ(f.where(id), std::string("in_progress/") + kDogWorker) << id;
  }
  ASSERT_EQ(f.hooked.size(), 2u + 6u);  // six creations, two failures
  EXPECT_EQ(f.hooked.back().Kind, "task.run_failed");
  EXPECT_EQ(f.hooked.back().Payload["reason"], "lease_expired");
  EXPECT_EQ(w.sweepLeaseExpiry(), 0);
}

TEST(Watchdog, SilentRunsAreReportedAgainOnlyAfterHalfTheThreshold) {
  DogFixture f;
  Watchdog w(f.m);
  auto [silent, r1] = f.card("in_progress", "hermes", kDogNow - 601);
  auto [market, r2] = f.card("in_progress", "", kDogNow - 601);
  EXPECT_EQ(w.sweepSilentRuns(), 1);
  EXPECT_EQ(w.sweepSilentRuns(), 0);
  f.m.SetClock([] { return kDogNow + 301; });
  EXPECT_EQ(w.sweepSilentRuns(), 1);
  EXPECT_EQ(f.hooked.back().Payload["silent_for_ms"], (301 + 601) * 1000);
  EXPECT_EQ(f.run(r1), "running/");
}

TEST(Watchdog, StrandedCardsAreBlockedAndMarketplaceTasksLeftAlone) {
  DogFixture f;
  Watchdog w(f.m);
  auto [stranded, r1] = f.card("in_progress", "hermes", kDogNow);
  auto [market, r2] = f.card("in_progress", "", kDogNow);
  auto [paused, r3] = f.card("in_progress", "hermes", kDogNow, "user_paused");
  f.sql().Exec("UPDATE tasks SET state_entered_at = '2020-01-01T00:00:00Z'");
  EXPECT_EQ(w.sweepStranded(), 1);
  EXPECT_EQ(f.where(stranded), std::string("blocked/") + kDogWorker);
  EXPECT_EQ(f.where(market), std::string("in_progress/") + kDogWorker);
  EXPECT_EQ(f.where(paused), std::string("in_progress/") + kDogWorker);
  EXPECT_EQ(f.hooked.back().Kind, "task.stranded");
}

TEST(Watchdog, OrphansOfThisNodeAreClosedAndTheirCardsFreed) {
  DogFixture f;
  auto [a, r1] = f.card("in_progress", "hermes", kDogNow);
  auto [b, r2] = f.card("blocked", "hermes", kDogNow);
  auto [market, r3] = f.card("in_progress", "", kDogNow);
  f.sql().Exec("UPDATE task_runs SET error = 'had one' WHERE id = ?", r2);
  auto [other, r4] = f.card("in_progress", "hermes", kDogNow);
  f.sql().Exec("UPDATE task_runs SET claimant = 'did:key:zOther' WHERE id = ?", r4);
  EXPECT_EQ(f.m.RecoverOrphans(kDogWorker), (std::vector<std::string>{a, b}));
  EXPECT_EQ(f.run(r1), "crashed/daemon restart orphan");
  EXPECT_EQ(f.run(r2), "crashed/had one");
  EXPECT_EQ(f.where(a), "ready/");
  EXPECT_EQ(f.where(b), std::string("blocked/") + kDogWorker);
  EXPECT_EQ(f.run(r3), "running/");
  EXPECT_EQ(f.run(r4), "running/");
  EXPECT_ANY_THROW(f.m.RecoverOrphans(""));
}

TEST(ReleaseCard, OnlyPublisherOrClaimantAndNeverADoneCard) {
  DogFixture f;
  auto [id, run] = f.card("in_progress", "hermes", kDogNow);
  EXPECT_TRUE(
      throwsWithSentinel([&] { f.m.ReleaseCard(id, "did:key:zStranger"); }, ErrPermissionDenied));
  auto [done, r2] = f.card("done", "hermes", kDogNow);
  EXPECT_TRUE(throwsWithSentinel([&] { f.m.ReleaseCard(done, kDogPub); }, ErrCardDone));
  EXPECT_TRUE(throwsWithSentinel([&] { f.m.ReleaseCard("t_000000000000", kDogPub); }, ErrNotFound));
  Card c = f.m.ReleaseCard(id, kDogWorker);
  EXPECT_EQ(c.ColumnKey, "ready");
  EXPECT_EQ(c.Claimant, "");
  EXPECT_EQ(f.run(run), "crashed/released");
  EXPECT_EQ(f.hooked.back().Kind, "task.run_failed");
  EXPECT_EQ(f.hooked.back().Payload["reason"], "admin_release");
}

}  // namespace
}  // namespace velk::kanban
