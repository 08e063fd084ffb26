// Claims per second through the local API of a daemon in this process: a signed claim envelope
// from an agent with its own key (decoded, validated, verified, replay-checked, authorised and
// applied, with its participant row, payout split and registry row), beside the node's own claim
// through POST /api/tasks/{id}/claim on the same kind of task in the same run. Each iteration
// claims one fresh task, published beforehand by the same agent with reward 0; publishing and
// signing are outside the timed part.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/loopback_daemon.h"
#include "internal/base/strings.h"
#include "internal/clmp/envelope.h"
#include "internal/credits/credits.h"
#include "internal/features/features.h"
#include "internal/identity/identity.h"
#include "internal/tasks/tasks.h"
#include "test/daemon_http_client.h"

namespace velk {
namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Node {
  bench::LoopbackDaemon d{daemon::Options{.Features = features::All(), .NodeTuning = nullptr}};
  testsupport::HTTPConn conn{d.d->APIPort()};
  tasks::TaskStore tasks{*d.st};
  identity::Identity publisher = identity::Generate(), agent = identity::Generate();
  int64_t n = 0;

  Node() {
    credits::Accounts acc(*d.st);
    for (const auto* k : {&publisher, &agent}) acc.EnsurePeer(k->DID);
  }
  std::string publish() {
    return tasks
        .CreateTask({.Publisher = publisher.DID,
                     .Title = "bench",
                     .Tier = "micro",
                     .Mode = "help_wanted",
                     .Reward = 0})
        .ID;
  }
  std::string post(const std::string& path, const std::string& body) const {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.d->APIPort()) +
           "\r\nAuthorization: Bearer " + d.token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  std::string claimEnvelope(const std::string& id) {
    clmp::Envelope e{.ID = "bench-" + std::to_string(++n),
                     .Type = "task.claim",
                     .From = agent.DID,
                     .Payload = nlohmann::json{{"task_id", id}},
                     .TS = nowMs(),
                     .Clock = 1};
    e.Sig = HexEncode(agent.Sign(clmp::SignableBytes(e)));
    return post("/api/protocol/clmp", e.ToJSON().dump());
  }
};

void run(benchmark::State& st, Node& node, bool envelope) {
  int64_t done = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string id = node.publish();
    const std::string req =
        envelope ? node.claimEnvelope(id) : node.post("/api/tasks/" + id + "/claim", "{}");
    st.ResumeTiming();
    auto r = node.conn.Do(req);
    if (r.status != 200) {
      st.SkipWithError(("claim answered " + std::to_string(r.status) + ": " + r.body).c_str());
      break;
    }
    done++;
  }
  st.SetItemsProcessed(done);
}

void BM_ClaimByEnvelope(benchmark::State& st) {
  Node node;
  run(st, node, true);
}
BENCHMARK(BM_ClaimByEnvelope)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClaimByTaskRoute(benchmark::State& st) {
  Node node;
  run(st, node, false);
}
BENCHMARK(BM_ClaimByTaskRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
