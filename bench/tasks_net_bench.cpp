// The marketplace across real daemons (`velk daemon` processes on loopback, real HTTP, real
// libp2p), each beside a reference measured in the same run:
// - full publish → claim → bundle → submit → accept cycles between a publisher's and a claimant's
//   daemon, beside the same number of bare HTTP round trips (a stored task read back), with the
//   median of each step (VELK_BENCH_TRACE=1 prints each cycle's timeline of both daemons' lines);
// - gossip-to-visible latency of a new task across 10 daemons (p50/p99 over every daemon and
//   task), beside the latency of the HTTP read the watchers look with;
// - the board's first page over HTTP on a daemon holding 100,000 tasks, beside the same page of
//   a daemon holding 50 and the empty board;
// - one board sync of 500 tasks into a daemon that missed them all, beside reading the same 500
//   tasks from the publisher's board over HTTP (the transfer alone on both sides: no client
//   parse in the timed span);
// - the receiving daemon's CPU per peer's new task, beside its CPU per plain HTTP read.
// The benchmark looks at a daemon when it writes to its log (LogWatch), never on a timer, so
// that it adds no requests or trace rows to the daemons it times between their events.
// Run inside scripts/netns-run; each benchmark takes well under a minute.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/daemon_child.h"

namespace {

using namespace velk;
using bench::DaemonChild;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string stateOf(const testsupport::HTTPReply& r) {
  if (r.status != 200) return "";
  return json::parse(r.body, nullptr, false).value("state", "");
}

// Looks at d's copy of the task whenever d writes to its log, until its state is want; false
// after timeout. The publisher announces it again every 2 s, as a mesh still forming may miss a
// message. A watch opened before the request that moves the task sees the line d writes as the
// message comes in, however soon; one opened after may miss it and look only once a second.
bool waitState(bench::LogWatch& watch, const DaemonChild& d, const std::string& id,
               const std::string& want, const DaemonChild* announcer = nullptr,
               Clock::duration timeout = 30s, int* looks = nullptr) {
  auto next_announce = Clock::now() + 2s;
  return watch.Until(
      [&] {
        if (looks) ++*looks;
        if (stateOf(d.Get("/api/tasks/" + id)) == want) return true;
        if (announcer && Clock::now() > next_announce) {
          announcer->Post("/api/tasks/" + id + "/sync");
          next_announce = Clock::now() + 2s;
        }
        return false;
      },
      timeout);
}
bool waitState(const DaemonChild& d, const std::string& id, const std::string& want,
               const DaemonChild* announcer = nullptr, Clock::duration timeout = 30s) {
  bench::LogWatch watch(d.LogPath());
  return waitState(watch, d, id, want, announcer, timeout);
}

std::string publish(const DaemonChild& d, int64_t reward, const std::string& title) {
  auto r = d.Post("/api/tasks", json{{"title", title}, {"reward", reward}}.dump());
  if (r.status != 201) throw std::runtime_error("publish: " + r.body);
  return json::parse(r.body)["id"];
}

// Connected daemons whose gossip mesh carries a task from the first to all others.
std::vector<std::unique_ptr<DaemonChild>> network(int n, const std::vector<std::string>& env = {}) {
  std::vector<std::unique_ptr<DaemonChild>> ds;
  ds.push_back(std::make_unique<DaemonChild>(std::vector<std::string>{}, env));
  for (int i = 1; i < n; i++) {
    std::vector<std::string> peers = {ds[0]->P2PAddr()};
    if (i > 1) peers.push_back(ds[i - 1]->P2PAddr());
    ds.push_back(std::make_unique<DaemonChild>(peers, env));
  }
  for (auto& d : ds) d->WaitLog("[tasks] subscribed to /velk/tasks", 20s);
  std::this_thread::sleep_for(3s);  // a few gossip heartbeats to form the mesh
  const std::string warm = publish(*ds[0], 0, "warm-up");
  for (int i = 1; i < n; i++) {
    if (!waitState(*ds[i], warm, "created", ds[0].get())) {
      throw std::runtime_error("warm-up task never reached daemon " + std::to_string(i) + ": " +
                               ds[i]->Get("/api/tasks/" + warm).body + "\n" + ds[0]->Log() +
                               "\n----\n" + ds[i]->Log());
    }
  }
  return ds;
}

// Stamps every line two daemons write with the time the bench read it, for a timeline of one
// cycle (VELK_BENCH_TRACE=1 prints it).
class LogTrace {
 public:
  LogTrace(const DaemonChild& a, const DaemonChild& b) {
    for (auto [d, name] : {std::pair{&a, "A"}, std::pair{&b, "B"}}) {
      threads_.emplace_back([this, d, name] {
        bench::LogWatch w(d->LogPath());
        w.Fresh();
        while (!stop_) {
          w.WaitWrite(20ms);
          std::istringstream in(w.Fresh());
          const auto now = Clock::now();
          std::lock_guard lock(mu_);
          for (std::string l; std::getline(in, l);)
            lines_.push_back({now, std::string(name) + " " + l});
        }
      });
    }
  }
  ~LogTrace() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void Mark(const std::string& what) {
    std::lock_guard lock(mu_);
    lines_.push_back({Clock::now(), "bench " + what});
  }
  void Print(Clock::time_point t0) {
    std::lock_guard lock(mu_);
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [t, l] : lines_) std::fprintf(stderr, "%8.2f %s\n", ms(t - t0), l.c_str());
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::vector<std::thread> threads_;
};

// CPU time of every thread of a process so far, in milliseconds.
double cpuMs(pid_t pid) {
  double ns = 0;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  for (const auto& t : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(t.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e6;
}

void BM_TaskCycleTwoDaemons(benchmark::State& state) {
  auto ds = network(2);
  const DaemonChild &a = *ds[0], &b = *ds[1];
  std::optional<LogTrace> trace;
  if (std::getenv("VELK_BENCH_TRACE")) trace.emplace(a, b);
  // The time of each step, from its request to the move it makes being seen where it must be.
  const char* names[] = {"publish_to_B_ms", "claim_to_A_ms", "bundle_ms",
                         "submit_to_A_ms",  "accept_ms",     "accept_to_B_ms"};
  std::vector<std::vector<double>> steps(6);
  std::vector<double> cycles;
  int n = 0;
  bench::LogWatch wa(a.LogPath()), wb(b.LogPath());
  const double cpu_a = cpuMs(a.Pid()), cpu_b = cpuMs(b.Pid());
  for (auto _ : state) {
    auto t0 = Clock::now(), t = t0;
    auto step = [&](int i, const char* what) {
      const auto now = Clock::now();
      steps[i].push_back(ms(now - t));
      t = now;
      if (trace) trace->Mark(what);
    };
    // Each wait's watch is armed before the request whose move it waits for. The watches live
    // as long as the bench: closing one may wait on the kernel.
    wb.Rearm();
    const std::string id = publish(a, 100, "cycle " + std::to_string(n++));
    if (!waitState(wb, b, id, "created", &a)) state.SkipWithError("task never reached B");
    step(0, "created seen on B");
    wa.Rearm();
    if (b.Post("/api/tasks/" + id + "/claim").status != 200) state.SkipWithError("claim");
    if (!waitState(wa, a, id, "claimed")) state.SkipWithError("claim never reached A");
    step(1, "claimed seen on A");
    auto up = b.Post("/api/tasks/" + id + "/bundle",
                     R"({"task":{"title":"done"},"deliverable":{"content":"bonjour"}})");
    if (up.status != 200) state.SkipWithError(("bundle: " + up.body).c_str());
    step(2, "bundle stored on B");
    wa.Rearm();
    if (b.Post("/api/tasks/" + id + "/submit", R"({"result":"bonjour"})").status != 200) {
      state.SkipWithError("submit");
    }
    if (!waitState(wa, a, id, "submitted")) state.SkipWithError("submission never reached A");
    step(3, "submitted seen on A");
    // The bundle may still be on its way to A: try again when A logs its next event.
    testsupport::HTTPReply acc;
    wb.Rearm();
    wa.Rearm();
    wa.Until(
        [&] {
          acc = a.Post("/api/tasks/" + id + "/accept", "{}");
          return acc.status == 200;
        },
        10s);
    if (acc.status != 200) state.SkipWithError(("accept: " + acc.body).c_str());
    step(4, "accepted on A");
    if (!waitState(wb, b, id, "accepted")) state.SkipWithError("acceptance never reached B");
    step(5, "accepted seen on B");
    cycles.push_back(ms(Clock::now() - t0));
    if (trace) {
      std::fprintf(stderr, "---- cycle %d: %.1f ms\n", n, ms(Clock::now() - t0));
      trace->Print(t0);
    }
  }
  for (int i = 0; i < 6; i++) state.counters[names[i]] = quantile(steps[i], 0.5);
  state.counters["p50_ms"] = quantile(cycles, 0.5);
  // CPU per cycle of each daemon, with what each does between cycles (its moves' follow-ups).
  state.counters["cpu_A_ms"] = (cpuMs(a.Pid()) - cpu_a) / std::max(n, 1);
  state.counters["cpu_B_ms"] = (cpuMs(b.Pid()) - cpu_b) / std::max(n, 1);
  state.counters["cycles_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}
// Twenty cycles fit in a minute of the receiving side's gossip limit per peer (100 messages), at
// about four messages each way a cycle; more would time the limit's drops and their recovery.
BENCHMARK(BM_TaskCycleTwoDaemons)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cycle's six requests as bare round trips: each a read of a stored task on a fresh
// connection, as the cycle's requests are sent.
void BM_RefSixHTTPRoundTrips(benchmark::State& state) {
  DaemonChild a;
  const std::string id = publish(a, 0, "ref");
  std::vector<double> six;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 6; i++) {
      if (a.Get("/api/tasks/" + id).status != 200) state.SkipWithError("read");
    }
    six.push_back(ms(Clock::now() - t0));
  }
  state.counters["p50_ms"] = quantile(six, 0.5);
}
BENCHMARK(BM_RefSixHTTPRoundTrips)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// The CPU a daemon spends taking in a peer's new tasks (40 creates on the publisher, each until
// it is readable on the receiver), beside its CPU for one plain HTTP read of its copy of a task.
// The reads that look for each task (on the receiver's log writes) are taken out of the first
// at the cost of one read each, measured right after.
void BM_ReceiveCPU(benchmark::State& state) {
  auto ds = network(2);
  const DaemonChild& a = *ds[0];
  const DaemonChild& b = *ds[1];
  constexpr int kTasks = 40;
  std::vector<double> move_ms, read_ms, looks;
  for (auto _ : state) {
    const double c0 = cpuMs(b.Pid());
    std::string last;
    int reads = 0;
    bench::LogWatch watch(b.LogPath());
    for (int i = 0; i < kTasks; i++) {
      watch.Rearm();
      last = publish(a, 0, "intake " + std::to_string(i));
      if (!waitState(watch, b, last, "created", &a, 30s, &reads)) {
        throw std::runtime_error("the receiver missed a task");
      }
    }
    const double c1 = cpuMs(b.Pid());
    for (int i = 0; i < kTasks; i++) (void)b.Get("/api/tasks/" + last);
    const double read = (cpuMs(b.Pid()) - c1) / kTasks;
    move_ms.push_back((c1 - c0 - reads * read) / kTasks);
    read_ms.push_back(read);
    looks.push_back(reads);
  }
  state.counters["cpu_per_move_ms"] = quantile(move_ms, 0.5);
  state.counters["ref_cpu_per_read_ms"] = quantile(read_ms, 0.5);
  state.counters["looks"] = quantile(looks, 0.5);
}
BENCHMARK(BM_ReceiveCPU)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ten daemons (and three, for contrast); the first publishes, the others poll their own copy;
// every (task, watcher) time from the publish request to the copy answering is one sample, and a
// copy not there after 5 s counts as missing (VELK_BENCH_DEBUG=1 prints the logs of the first).
void BM_GossipToVisible(benchmark::State& state) {
  auto ds = network(static_cast<int>(state.range(0)));
  std::vector<double> seen, reads;
  int missing = 0;
  for (auto _ : state) {
    for (int k = 0; k < state.range(1); k++) {
      std::promise<void> go;  // set once id and t0 are
      const std::shared_future<void> started = go.get_future().share();
      std::string id;
      Clock::time_point t0;
      std::vector<double> lat(ds.size(), -1), rt(ds.size(), 0);
      std::vector<std::thread> watchers;
      for (size_t i = 1; i < ds.size(); i++) {
        watchers.emplace_back([&, i] {
          bench::LogWatch watch(ds[i]->LogPath());
          started.wait();
          int reads_made = 0;
          double spent = 0;
          const bool seen_here = watch.Until(
              [&] {
                const auto r0 = Clock::now();
                auto r = ds[i]->Get("/api/tasks/" + id);
                spent += ms(Clock::now() - r0);
                reads_made++;
                return r.status == 200;
              },
              5s - (Clock::now() - t0));
          if (seen_here) lat[i] = ms(Clock::now() - t0);
          rt[i] = reads_made ? spent / reads_made : 0;
        });
      }
      t0 = Clock::now();
      id = publish(*ds[0], 0, "visible " + std::to_string(k));
      go.set_value();
      for (auto& w : watchers) w.join();
      for (size_t i = 1; i < ds.size(); i++) {
        if (lat[i] < 0) {
          if (missing++ == 0 && std::getenv("VELK_BENCH_DEBUG")) {
            std::fprintf(stderr, "daemon %zu missed %s:\n%s\n----\n%s\n", i, id.c_str(),
                         ds[i]->Log().c_str(), ds[0]->Log().c_str());
          }
        } else {
          seen.push_back(lat[i]);
        }
        reads.push_back(rt[i]);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  state.counters["p50_ms"] = quantile(seen, 0.50);
  state.counters["p99_ms"] = quantile(seen, 0.99);
  state.counters["ref_read_p50_ms"] = quantile(reads, 0.50);
  state.counters["ref_read_p99_ms"] = quantile(reads, 0.99);
  state.counters["samples"] = static_cast<double>(seen.size());
  state.counters["missing"] = missing;
}
BENCHMARK(BM_GossipToVisible)
    ->ArgNames({"daemons", "tasks"})
    ->Args({10, 20})
    ->Args({3, 10})
    ->Args({8, 5})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// n tasks of one publisher written into a stopped daemon's database by bare SQL, in one
// transaction: filling a board of 100,000 through the API would take the run's time.
void fillTasks(const std::string& path, int64_t n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
  };
  exec("BEGIN");
  exec("INSERT OR IGNORE INTO peers (did) VALUES ('did:key:zBoardBench')");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO tasks (id, title, publisher, reward, created_at) VALUES "
                         "(?, 'board', 'did:key:zBoardBench', 0, ?)",
                         -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
  for (int64_t i = 0; i < n; i++) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", i);
    const std::string at = fmt::format("2026-01-{:02d}T{:02d}:{:02d}:{:02d}Z", 1 + i / 86400 % 28,
                                       i / 3600 % 24, i / 60 % 60, i % 60);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, at.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  exec("COMMIT");
}

// GET /api/tasks/board (a page of 50) on a daemon holding state.range(0) tasks: latency from
// the request to the answer's last byte, a connection per request as the command line sends
// them. The page reads only the rows it returns and the count is one row, so the page over
// 100,000 tasks costs what the page over 50 does; the empty board is the floor (the request
// alone, no task to read or write).
void BM_BoardPage(benchmark::State& state) {
  const int64_t n = state.range(0);
  DaemonChild d;
  if (n > 0) d.Restart([&](const std::string& dir) { fillTasks(dir + "/velk.db", n); });
  std::vector<double> lat;
  for (auto _ : state) {
    auto t = Clock::now();
    auto r = d.Get("/api/tasks/board");
    lat.push_back(ms(Clock::now() - t));
    if (r.status != 200 || r.headers["x-total-count"] != std::to_string(n)) {
      state.SkipWithError(
          ("board: " + std::to_string(r.status) + " total " + r.headers["x-total-count"]).c_str());
      break;
    }
  }
  state.counters["p50_ms"] = quantile(lat, 0.5);
  state.counters["p99_ms"] = quantile(lat, 0.99);
}
BENCHMARK(BM_BoardPage)
    ->ArgName("tasks")
    ->Arg(0)
    ->Arg(50)
    ->Arg(100000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A publishes 500 tasks alone; B starts with A as its bootstrap peer and so gets them only from
// the board sync (its cycle shortened to one second). Measured: B's start to all 500 visible,
// and the span from its first to its last synced task.
void BM_BoardSync500Tasks(benchmark::State& state) {
  const std::vector<std::string> env = {"VELK_TASK_BOARD_SYNC_SECONDS=1"};
  DaemonChild a({}, env);
  for (int i = 0; i < 500; i++) {
    publish(a, 0, "board " + std::to_string(i) + " " + std::string(200, 'x'));
  }
  // Past A's gossip history (five one-second heartbeats), which would otherwise offer B the
  // last announcements when it subscribes: the 500 come by the board sync alone, as B's
  // exchange lines count them.
  std::this_thread::sleep_for(7s);
  // The reference: the same 500 tasks read from A's board in one HTTP request, timed to the
  // last byte of the answer; the check of its contents lies outside the span.
  std::vector<double> ref;
  for (int i = 0; i < 5; i++) {
    auto t = Clock::now();
    auto r = a.Get("/api/tasks/board?limit=500");
    ref.push_back(ms(Clock::now() - t));
    if (r.status != 200 || json::parse(r.body).size() != 500) state.SkipWithError("board");
  }
  double total = 0, span = 0;
  int exchanges = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    DaemonChild b({a.P2PAddr()}, env);
    // B logs each exchange as it ends, with the number of tasks it took in: the count of
    // tasks comes from those lines, the daemon is asked once at the end.
    bench::LogWatch watch(b.LogPath());
    std::optional<Clock::time_point> first;
    int64_t received = 0;
    std::string pending;
    watch.Until(
        [&] {
          pending += watch.Fresh();
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;
               pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            const size_t at = line.find("[task-board-sync] peer=");
            const size_t got = line.find(" received=");
            if (at == std::string::npos || got == std::string::npos) continue;
            const int64_t n = std::stoll(line.substr(got + 10));
            if (n > 0 && !first) first = Clock::now();
            received += n;
            exchanges++;
          }
          return received >= 500;
        },
        60s);
    total = ms(Clock::now() - t0);
    span = first ? ms(Clock::now() - *first) : 0;
    auto r = b.Get("/api/tasks/board?limit=1");
    const int64_t held = r.status == 200 ? std::stoll(r.headers["x-total-count"]) : 0;
    if (held < 500 || received < 500) {
      std::string lines;
      std::istringstream log(b.Log());
      for (std::string l; std::getline(log, l);)
        if (l.find("[task-board-sync]") != std::string::npos) lines += l + "\n";
      std::fprintf(stderr, "board sync lines of B:\n%s", lines.c_str());
      state.SkipWithError(
          ("B holds " + std::to_string(held) + ", its log counts " + std::to_string(received))
              .c_str());
    }
  }
  state.counters["start_to_500_ms"] = total;
  state.counters["first_to_last_ms"] = span;
  state.counters["exchanges"] = exchanges;
  state.counters["ref_http_board_500_ms"] = quantile(ref, 0.5);
}
BENCHMARK(BM_BoardSync500Tasks)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
