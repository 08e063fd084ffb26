// The runner's event reader under load: one run whose in-process adapter streams cost events as
// fast as the reader takes them; each becomes a checkpoint (one transaction with its event) and
// passes the intervention loop on the reader's thread. Measured with the four built-in plugins
// registered (a budget and a tool whitelist on the card, so that the cost warner and the scope
// guard do their work) and with an empty loop, in the same run. Rates are events per wall-clock
// second.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/temp_dir.h"
#include "internal/base/fs.h"
#include "internal/kanban/intervention.h"
#include "internal/kanban/kanban.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace {

using namespace velk;

constexpr const char* kDID = "did:key:zBench";

// Sends n cost events, each with a different count so that no checkpoint repeats the last.
class streamAdapter : public orchestrator::AgentAdapter {
 public:
  explicit streamAdapter(int64_t n) : n_(n) {}
  void Abort(int64_t, const std::string&) override {}
  orchestrator::AdapterCapabilities Capabilities() override { return {.AdapterID = "stream"}; }
  orchestrator::ExecutionResult Execute(std::stop_token, orchestrator::EventChannel& ch,
                                        const orchestrator::ExecutionContext&) override {
    for (int64_t i = 0; i < n_; ++i) {
      ch.Send({.Kind = "cost",
               .Payload = R"({"tokens_in":)" + std::to_string(i + 1) + R"(,"tokens_out":1})"});
    }
    ch.Close();
    return {.Status = "failed", .Summary = "bench"};  // no submission at the end
  }
  std::string ID() const override { return "stream"; }

 private:
  int64_t n_;
};

void runEvents(benchmark::State& state, bool plugins) {
  const int64_t n = state.range(0);
  std::string dir = bench::NewTempDir("velk-orchestrator-bench");
  {
    auto st = store::New(fs::Join(dir, "velk.db"));
    st->DB().Exec("INSERT INTO peers (did) VALUES (?)", kDID);
    kanban::Manager m(st->DB());
    auto loop = kanban::NewInterventionLoop(m);
    if (plugins) loop->RegisterBuiltins();
    m.SetEventHook([&](const kanban::TaskEventRow& row) { loop->Dispatch(row); });
    orchestrator::Registry registry;
    registry.Register(std::make_shared<streamAdapter>(n));
    orchestrator::Workshop workshop(st->DB());
    auto ops = orchestrator::NewManagerOps(m);
    orchestrator::Runner runner(registry, workshop, st->DB(), *ops);
    for (auto _ : state) {
      state.PauseTiming();
      kanban::Card c = m.CreateCard(
          {.BoardID = "board_default",
           .Publisher = kDID,
           .Spec = kanban::TaskSpec{.Goal = "bench",
                                    .ToolWhitelist = {"bash"},
                                    .Budget = kanban::Budget{.Tokens = int64_t{1} << 60}}});
      st->DB().Exec(
          "UPDATE tasks SET column_key = 'in_progress', state = 'claimed', claimant = ? WHERE id = "
          "?",
          kDID, c.ID);
      state.ResumeTiming();
      auto r = runner.RunTask({}, {.TaskID = c.ID, .Claimant = kDID, .AdapterID = "stream"});
      benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * n);
  }
  std::filesystem::remove_all(dir);
}

void BM_RunnerEvents_FourPlugins(benchmark::State& state) { runEvents(state, true); }
void BM_RunnerEvents_NoPlugins(benchmark::State& state) { runEvents(state, false); }
BENCHMARK(BM_RunnerEvents_FourPlugins)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunnerEvents_NoPlugins)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
