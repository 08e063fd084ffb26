// The task store under load: full publish → claim → submit → accept cycles per second (each
// move one transaction with its credit events), beside the same kind of writes run as bare SQL
// on the same store; the newest 500 tasks listed with 100,000 tasks stored; the board's page
// of 50 (GET /api/tasks/board) over 100,000 tasks beside the empty board and beside the same
// page written through JSON values, as the route did before; and one board sync
// of 500 tasks into an empty store (every copy's signature checked), beside inserting the same
// rows and messages as bare SQL.
// Rates are per wall-clock second (the store waits on the disk as much as on the CPU); the CPU
// time of the same iterations stands beside them in the CPU column.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "bench/temp_dir.h"
#include "internal/base/fs.h"
#include "internal/credits/credits.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/tasks/board.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/tasks.h"

namespace {

using namespace velk;

struct Fixture {
  std::string dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<credits::Accounts> acc;
  std::unique_ptr<tasks::TaskStore> tasks;

  Fixture() {
    dir = bench::NewTempDir("velk-tasks-bench");
    st = store::New(fs::Join(dir, "velk.db"));
    acc = std::make_unique<credits::Accounts>(*st);
    tasks = std::make_unique<tasks::TaskStore>(*st);
    for (const char* did : {"did:key:pub", "did:key:worker"}) {
      acc->EnsurePeer(did);
      st->DB().Exec("UPDATE peers SET shell_balance = 4000000000000 WHERE did = ?", did);
    }
  }
  ~Fixture() {
    tasks.reset();
    acc.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }
  std::string publish() {
    return tasks
        ->CreateTask({.Publisher = "did:key:pub",
                      .Title = "bench",
                      .Tier = "micro",
                      .Mode = "simple",
                      .Reward = 100})
        .ID;
  }
};

void BM_TaskCycle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    std::string id = f.publish();
    f.tasks->ClaimTask(id, "did:key:worker");
    f.tasks->SetTaskBundle(id, "PIT\x01", "h");
    f.tasks->SubmitTaskWithRun(id, "did:key:worker", 0, "done");
    f.tasks->AcceptTask(id, "did:key:pub");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference of a cycle: four transactions with the row writes the four moves make (account
// updates, credit and task events, the task row, a run and a bundle), no checks, no reads.
void BM_TaskCycleBareSQL(benchmark::State& state) {
  Fixture f;
  int64_t n = 0;
  auto event = [&](store::sql::Tx& tx, const char* type) {
    tx.Exec(
        "INSERT INTO credit_events (id, type, peer, amount, timestamp, shell_before, shell_after, "
        "locked_before, locked_after) VALUES (?, ?, 'did:key:pub', 1, '', 0, 0, 0, 0)",
        credits::NewUUID(), type);
  };
  auto peer = [&](store::sql::Tx& tx, const char* did) {
    tx.Exec("UPDATE peers SET shell_balance = shell_balance - 0 WHERE did = ?", did);
  };
  for (auto _ : state) {
    const std::string id = credits::NewUUID();
    {
      auto tx = f.st->DB().Begin();
      peer(tx, "did:key:pub");
      event(tx, "spend.task_create");
      event(tx, "lock.escrow");
      tx.Exec(
          "INSERT INTO tasks (id, title, publisher, reward, tier, mode, state, escrow_amount) "
          "VALUES (?, 'bench', 'did:key:pub', 100, 'micro', 'simple', 'created', 105)",
          id);
      tx.Commit();
    }
    {
      auto tx = f.st->DB().Begin();
      tx.Exec(
          "INSERT INTO task_runs (task_id, claimant, status, claim_lock, claim_expires, "
          "started_at, last_heartbeat) VALUES (?, 'did:key:worker', 'running', 'l', 0, 0, 0)",
          id);
      tx.Exec("UPDATE tasks SET state = 'claimed', claimant = 'did:key:worker' WHERE id = ?", id);
      tx.Exec(
          "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) "
          "VALUES (?, 0, 'claimed', '{}', 'did:key:worker', 0)",
          id);
      tx.Commit();
    }
    {
      auto tx = f.st->DB().Begin();
      tx.Exec("INSERT INTO task_bundles (task_id, hash, data) VALUES (?, 'h', 'PIT')", id);
      tx.Exec("UPDATE tasks SET state = 'submitted', result = 'done' WHERE id = ?", id);
      tx.Exec(
          "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) "
          "VALUES (?, 0, 'submitted', '{}', 'did:key:worker', 0)",
          id);
      tx.Commit();
    }
    {
      auto tx = f.st->DB().Begin();
      peer(tx, "did:key:pub");
      peer(tx, "did:key:worker");
      peer(tx, "did:key:pub");
      for (const char* type :
           {"release.escrow", "reward.task_complete", "spend.task_fee", "earn.protocol_fee"}) {
        event(tx, type);
      }
      tx.Exec("UPDATE tasks SET state = 'accepted' WHERE id = ?", id);
      tx.Exec(
          "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) "
          "VALUES (?, 0, 'accepted', '{}', 'did:key:pub', 0)",
          id);
      tx.Commit();
    }
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_TaskCycleBareSQL)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A publisher's board of 500 open tasks, each with its signed announcement.
struct Board {
  identity::Identity id = identity::Generate();
  Fixture f;
  std::unique_ptr<tasks::TaskGossip> gossip;
  Board() {
    f.acc->EnsurePeer(id.DID);
    f.st->DB().Exec("UPDATE peers SET shell_balance = 4000000000000 WHERE did = ?", id.DID);
    gossip = std::make_unique<tasks::TaskGossip>(*f.tasks, *f.acc, id.DID);
  }
  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      tasks::Task t = f.tasks->CreateTask({.Publisher = id.DID,
                                           .Title = "bench",
                                           .Tier = "micro",
                                           .Mode = "simple",
                                           .Reward = 100});
      tasks::taskGossipMsg m{.Action = "created", .Task = t};
      tasks::Sign(m, id.PrivateKey, id.DID);
      f.tasks->SaveSignedMessage(t.ID, t.LamportClock, tasks::Encode(m));
    }
  }
};

void BM_BoardSync500(benchmark::State& state) {
  Board a;
  a.fill(500);
  int64_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Board>();
    state.ResumeTiming();
    for (;;) {
      auto list =
          tasks::BoardSyncTasks(*a.f.tasks, a.f.tasks->ListTaskSyncEntries(500),
                                b->f.tasks->ListTaskSyncEntries(500), tasks::kMaxBoardSyncFrame);
      if (list.empty()) break;
      // The frames as they travel: encoded and read back.
      auto wire = nlohmann::json::parse(list.dump());
      moved += tasks::ApplyBoardSyncTasks(*b->f.tasks, *b->gossip, wire).Received;
    }
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(moved);
}
BENCHMARK(BM_BoardSync500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same 500 task rows and signed messages written into an empty store,
// committed as the import commits them: each task row in a transaction of its own (the copy's
// every column the import writes), then its signed message in a statement of its own.
void BM_BoardSync500BareSQL(benchmark::State& state) {
  Board a;
  a.fill(500);
  std::vector<std::pair<tasks::Task, std::string>> rows;
  for (const auto& t : a.f.tasks->ListTasks("", 500)) {
    rows.emplace_back(*a.f.tasks->FindTask(t.ID), *a.f.tasks->SignedMessage(t.ID));
  }
  int64_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Board>();
    b->f.acc->EnsurePeer(a.id.DID);
    state.ResumeTiming();
    for (const auto& [t, data] : rows) {
      {
        auto tx = b->f.st->DB().Begin();
        tx.Exec(
            "INSERT INTO tasks (id, title, description, publisher, claimant, reward, tier, mode, "
            "state, result, escrow_amount, deposit_amount, require_deposit, tags, manifest_id, "
            "manifest_json, run_id, run_evidence, created_at, state_entered_at, timeout_claim, "
            "timeout_work, timeout_review, timeout_dispute, lamport_clock, related_plasma, scope) "
            "VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "'[]', ?)",
            t.ID, t.Title, t.Description, t.Publisher, t.Reward, t.Tier, t.Mode, t.State, t.Result,
            t.EscrowAmount, t.DepositAmount, t.RequireDeposit ? 1 : 0, t.Tags, t.ManifestID,
            t.ManifestJSON, t.RunID, t.RunEvidence, t.CreatedAt, t.StateEnteredAt, t.TimeoutClaim,
            t.TimeoutWork, t.TimeoutReview, t.TimeoutDispute, t.LamportClock, t.Scope);
        tx.Commit();
      }
      b->f.st->DB().Exec(
          "INSERT INTO task_signed_messages (task_id, lamport_clock, data) VALUES (?, ?, ?)", t.ID,
          t.LamportClock, data);
      ++moved;
    }
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(moved);
}
BENCHMARK(BM_BoardSync500BareSQL)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of n tasks, rows written directly: the listing, not creation, is measured.
void fillBoard(Fixture& f, int64_t n) {
  auto tx = f.st->DB().Begin();
  for (int64_t i = 0; i < n; ++i) {
    tx.Exec(
        "INSERT INTO tasks (id, title, publisher, reward, created_at, state_entered_at) "
        "VALUES (?, 'bench', 'did:key:pub', 100, ?, ?)",
        credits::NewUUID(), fmt::format("2026-01-01T00:{:02d}:{:02d}Z", i / 60 % 60, i % 60),
        "2026-01-01T00:00:00Z");
  }
  tx.Commit();
}

void BM_Board100k(benchmark::State& state) {
  Fixture f;
  fillBoard(f, 100000);
  for (auto _ : state) {
    auto list = f.tasks->ListTasks("", 500);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Board100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The board's first page of 50 as GET /api/tasks/board builds it (the page and the count of
// all tasks, read, then written straight to JSON text), with state.range(0) tasks stored: the
// page over 100,000 tasks costs what the page over 50 does, and the empty board is the floor.
void BM_BoardPage(benchmark::State& state) {
  Fixture f;
  fillBoard(f, state.range(0));
  for (auto _ : state) {
    const tasks::TaskStore::Page page = f.tasks->ListTasksPage("", 50, 0);
    benchmark::DoNotOptimize(tasks::ToJSONText(page.Tasks));
    benchmark::DoNotOptimize(page.Total);
  }
}
BENCHMARK(BM_BoardPage)->ArgName("tasks")->Arg(0)->Arg(50)->Arg(100000)->UseRealTime();

// The same page written the way the route wrote it before, through a JSON value per task and
// its dump (the same bytes): what the straight text saves.
void BM_BoardPageViaValues(benchmark::State& state) {
  Fixture f;
  fillBoard(f, state.range(0));
  for (auto _ : state) {
    const tasks::TaskStore::Page page = f.tasks->ListTasksPage("", 50, 0);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : page.Tasks) out.push_back(tasks::ToJSON(t));
    benchmark::DoNotOptimize(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    benchmark::DoNotOptimize(page.Total);
  }
}
BENCHMARK(BM_BoardPageViaValues)->ArgName("tasks")->Arg(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
