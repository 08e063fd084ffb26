// Wake-up triggers: the bare bus (publish and take one event), events decided per second by the
// trigger service with 1, 10 and 50 no-op bindings (every decision writes its history rows), and
// wake-ups per second through the HTTP connector to a loopback runtime beside plain POSTs of the
// same body through the node's HTTP client.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "internal/httpclient/httpclient.h"
#include "internal/store/testutil.h"
#include "internal/triggers/service.h"
#include "test/support/http_server.h"
#include "test/support/mock_openai.h"

extern char** environ;

namespace velk::triggers {
namespace {

WatchEvent event(int64_t i) {
  return WatchEvent{.Class = "task.created",
                    .PeerDID = "did:key:zPeer",
                    .TaskID = "t" + std::to_string(i),
                    .Title = "a task",
                    .Snippet = "details"};
}

void BM_BareBus(benchmark::State& st) {
  Bus bus;
  int64_t i = 0;
  for (auto _ : st) {
    bus.Publish(event(i++));
    benchmark::DoNotOptimize(bus.C().PopFor(std::chrono::milliseconds(0)));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareBus);

void BM_EventsDecided(benchmark::State& st) {
  store::testing::TempDB db;
  auto bus = std::make_shared<Bus>();
  Service s(TriggerStore(db.st->DB()), bus, nullptr);
  for (int b = 0; b < st.range(0); b++) {
    s.AddBinding({.Name = "noop" + std::to_string(b),
                  .Backend = "noop",
                  .Policy = nlohmann::json{{"min_score", {{"task.created", 0}}},
                                           {"rate_per_hour", 100000000},
                                           {"burst_size", 100000000}}});
  }
  s.Start();
  int64_t i = 0;
  for (auto _ : st) {
    bus->Publish(event(i++));
    // One event at a time: every binding has decided (and delivered) before the next.
    while (s.Handled() < static_cast<uint64_t>(i)) std::this_thread::yield();
    s.WaitIdle();
  }
  s.Stop();
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EventsDecided)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

const std::string& body() {
  static const std::string b =
      ToJSON(WakeupPayload{.IdempotencyKey = "task.created:t1:0eab8a0a3380",
                           .EventClass = "task.created",
                           .Title = "a task",
                           .Body = std::string(400, 'b'),
                           .ActionHint = "review task",
                           .SentAt = Clock::now()})
          .dump();
  return b;
}

void BM_WakeHTTP(benchmark::State& st) {
  testsupport::HTTPServer srv({{"/api/v1/wakeup", testsupport::Reply{}}});
  HTTPConnector c("hermes", {.Endpoint = srv.URL("", "127.0.0.1")});
  WakeupPayload p = PayloadFromJSON(nlohmann::json::parse(body()));
  for (auto _ : st) {
    benchmark::DoNotOptimize(c.Wake(std::chrono::steady_clock::now() + std::chrono::seconds(5), p));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_WakeHTTP)->UseRealTime();

void BM_PlainPOST(benchmark::State& st) {
  testsupport::HTTPServer srv({{"/api/v1/wakeup", testsupport::Reply{}}});
  httpclient::Request req{.Method = "POST",
                          .URL = srv.URL("/api/v1/wakeup", "127.0.0.1"),
                          .Headers = {{"Content-Type", "application/json"}},
                          .Body = body()};
  for (auto _ : st) benchmark::DoNotOptimize(httpclient::Do(req));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PlainPOST)->UseRealTime();

// Exec wake-ups of `true` (template rendered, one shell word per value, sh -c in its own
// process group, output captured) beside a plain posix_spawn of `sh -c true` and its wait.
void BM_WakeExec(benchmark::State& st) {
  ExecConnector c(ExecConfig{.Command = "true {{.Title}}"});
  WakeupPayload p{.IdempotencyKey = "k", .EventClass = "task.created", .Title = "a task"};
  for (auto _ : st) {
    benchmark::DoNotOptimize(c.Wake(std::chrono::steady_clock::now() + std::chrono::seconds(5), p));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_WakeExec)->UseRealTime();

void BM_PlainForkExecShTrue(benchmark::State& st) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
  for (auto _ : st) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) {
      st.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PlainForkExecShTrue)->UseRealTime();

// OpenAI-compatible wake-ups to a loopback mock (prompt rendered, body built with sorted keys,
// answer parsed) beside plain POSTs of the same body through the node's HTTP client.
void BM_WakeOpenAI(benchmark::State& st) {
  testsupport::MockOpenAI mock;
  mock.Set("/v1/chat/completions",
           {.body = R"({"id":"c1","choices":[{"message":{"content":"ok"}}]})"});
  auto c =
      OpenAIConnector::NewChat(OpenAIConfig{.Endpoint = mock.URL(), .Model = "m"}, Capabilities{});
  WakeupPayload p = PayloadFromJSON(nlohmann::json::parse(body()));
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        c->Wake(std::chrono::steady_clock::now() + std::chrono::seconds(5), p));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_WakeOpenAI)->UseRealTime();

// The part of an OpenAI-compatible wake-up that is not the exchange: prompt and body.
void BM_OpenAIPromptAndBody(benchmark::State& st) {
  auto c = OpenAIConnector::NewChat(OpenAIConfig{.Endpoint = "http://127.0.0.1:1", .Model = "m"},
                                    Capabilities{});
  WakeupPayload p = PayloadFromJSON(nlohmann::json::parse(body()));
  for (auto _ : st) benchmark::DoNotOptimize(c->BuildBody(c->RenderPrompt(p), p));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OpenAIPromptAndBody);

void BM_PlainPOSTOpenAIBody(benchmark::State& st) {
  testsupport::MockOpenAI mock;
  mock.Set("/v1/chat/completions",
           {.body = R"({"id":"c1","choices":[{"message":{"content":"ok"}}]})"});
  auto c =
      OpenAIConnector::NewChat(OpenAIConfig{.Endpoint = mock.URL(), .Model = "m"}, Capabilities{});
  WakeupPayload p = PayloadFromJSON(nlohmann::json::parse(body()));
  httpclient::Request req{.Method = "POST",
                          .URL = mock.URL() + "/v1/chat/completions",
                          .Headers = {{"Content-Type", "application/json"}},
                          .Body = c->BuildBody(c->RenderPrompt(p), p)};
  for (auto _ : st) benchmark::DoNotOptimize(httpclient::Do(req));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PlainPOSTOpenAIBody)->UseRealTime();

}  // namespace
}  // namespace velk::triggers

BENCHMARK_MAIN();
