// How soon a unit posted on one node is visible on the others: five `velk daemon` processes on
// loopback, four bootstrapped to the first, which opens a board that the others learn of by its
// announcement. Each iteration posts one claim on the first node and waits until every other
// node's replica shows it; the p50 and p99 of those delays are reported. GET /api/status of the
// first node, timed in the same run, is the baseline of what one local request costs. A node
// posts at most 50 units an hour, so the post runs a fixed 40 iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_process.h"
#include "test/daemon_http_client.h"

namespace velk {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kBoard = "/api/brain/blackboard";

struct node {
  std::unique_ptr<bench::DaemonProcess> proc;
  std::string token;
  testsupport::HTTPReply Do(const std::string& method, const std::string& target,
                            const std::string& body = "") const {
    return testsupport::HTTPDo(proc->Port(), method, target, token, body);
  }
};

// Waits for f for up to limit; false when it never held.
template <typename F>
bool waitFor(F f, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

class mesh {
 public:
  mesh() {
    nodes_.push_back(start({}));
    json st = json::parse(nodes_[0].Do("GET", "/api/status").body, nullptr, false);
    const std::string a = "/ip4/127.0.0.1/tcp/" + std::to_string(nodes_[0].proc->P2PPort()) +
                          "/p2p/" + st.value("peer_id", "");
    for (int i = 1; i < 5; ++i) nodes_.push_back(start({a}));
    ok_ = openUntilSeen();
  }
  bool ok() const { return ok_; }
  const std::vector<node>& nodes() const { return nodes_; }

 private:
  static node start(const std::vector<std::string>& bootstrap) {
    node n;
    n.proc =
        std::make_unique<bench::DaemonProcess>(VELK_BIN, std::vector<std::string>{}, bootstrap);
    waitFor([&] { return !n.proc->Token().empty(); }, 20s);
    n.token = "Bearer " + n.proc->Token();
    return n;
  }
  // An announcement sent before a peer's subscription reached the router is lost; opening
  // again repeats it, until every node holds the board.
  bool openUntilSeen() {
    return waitFor(
        [&] {
          nodes_[0].Do("POST", kBoard, json{{"task_id", "bench"}}.dump());
          for (size_t i = 1; i < nodes_.size(); ++i) {
            if (nodes_[i].Do("GET", kBoard + "/bench").status != 200) return false;
          }
          return true;
        },
        60s, 500ms);
  }
  std::vector<node> nodes_;
  bool ok_ = false;
};

mesh& theMesh() {
  static mesh m;
  return m;
}

void BM_UnitGossipToVisible(benchmark::State& state) {
  mesh& m = theMesh();
  if (!m.ok()) {
    state.SkipWithError("the board did not reach every node");
    return;
  }
  std::vector<double> ms;
  int k = 0;
  for (auto _ : state) {
    json unit = {{"type", "claim"},
                 {"content",
                  {{"subject", "sky " + std::to_string(k++)},
                   {"predicate", "is"},
                   {"object", "blue"},
                   {"confidence", 0.8}}}};
    const auto t0 = Clock::now();
    auto r = m.nodes()[0].Do("POST", kBoard + "/bench/unit", unit.dump());
    json j = json::parse(r.body, nullptr, false);
    if (r.status != 201 || !j.is_object() || !j.contains("unit_id")) {
      state.SkipWithError(("post answered " + std::to_string(r.status) + ": " + r.body).c_str());
      return;
    }
    const std::string id = j["unit_id"];
    for (size_t i = 1; i < m.nodes().size(); ++i) {
      const node& n = m.nodes()[i];
      if (!waitFor(
              [&] { return n.Do("GET", kBoard + "/bench").body.find(id) != std::string::npos; },
              30s, 1ms)) {
        state.SkipWithError("a unit never reached a replica");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["replicas"] = static_cast<double>(m.nodes().size() - 1);
}
BENCHMARK(BM_UnitGossipToVisible)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_StatusSameDaemon(benchmark::State& state) {
  mesh& m = theMesh();
  for (auto _ : state) benchmark::DoNotOptimize(m.nodes()[0].Do("GET", "/api/status").status);
}
BENCHMARK(BM_StatusSameDaemon)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
