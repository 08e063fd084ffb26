#include "internal/triggers/service.h"

#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "test/support/http_server.h"
#include "test/support/mock_openai.h"
#include "test/support/time_scale.h"

namespace velk::triggers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::testing::TempDB;
using testsupport::HTTPServer;
using testsupport::Reply;
using testsupport::WaitUntil;

int64_t count(TempDB& db, const std::string& sql) {
  auto r = db.st->DB().QueryRow(sql);
  return r ? r->Int(0) : -1;
}

int wakes(const HTTPServer& srv) {
  int n = 0;
  for (const auto& r : srv.Requests()) n += r.Target == "/api/v1/wakeup";
  return n;
}

BindingRequest hermes(const std::string& name, const HTTPServer& srv, json policy = json::object(),
                      json config = json::object()) {
  return BindingRequest{.Name = name,
                        .Backend = "hermes",
                        .Endpoint = srv.URL("", "127.0.0.1"),
                        .Token = "runtime-token",
                        .Policy = policy,
                        .Config = config};
}

WatchEvent taskEvent(const std::string& id) {
  return WatchEvent{.Class = "task.created",
                    .PeerDID = "did:key:zPeer",
                    .TaskID = id,
                    .Title = "Task " + id,
                    .Snippet = "about " + id};
}

TEST(Service, RefusesWhatCannotRunAndSkipsBadRowsAtStart) {
  TempDB db;
  HTTPServer srv({{"/api/v1/wakeup", Reply{.Body = R"({"accepted":true})"}}});
  auto bus = std::make_shared<Bus>();
  {
    Service s(TriggerStore(db.st->DB()), bus, nullptr);
    for (const std::string kind : {"bogus", "openclaw_responses"}) {
      EXPECT_THROW(s.AddBinding({.Name = "bad", .Backend = kind}), Error) << kind;
    }
    EXPECT_THROW(s.AddBinding({.Name = "", .Backend = "noop"}), Error);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agent_bindings"), 0) << "nothing stored";
  }
  // A row the build cannot run, written beside the service, and one that works.
  db.st->DB().Exec("INSERT INTO agent_bindings (name, backend) VALUES ('aaa-broken', 'bogus')");
  {
    Service s(TriggerStore(db.st->DB()), bus, nullptr);
    s.AddBinding(hermes("good", srv, json{{"min_score", {{"task.created", 0}}}}));
  }
  Service s(TriggerStore(db.st->DB()), bus, nullptr);
  s.Start();
  s.Start();  // a second start changes nothing
  EXPECT_TRUE(s.IsEnabled());
  bus->Publish(taskEvent("t1"));
  ASSERT_TRUE(WaitUntil([&] { return wakes(srv) == 1; }, 10s));
  s.WaitIdle();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wakeup_history WHERE outcome='dispatched'"), 1);
  EXPECT_EQ(
      count(db, "SELECT COUNT(*) FROM wakeup_dedup WHERE event_key LIKE 'good|task.created:t1:%'"),
      1);
  EXPECT_GT(count(db, "SELECT last_wake_at FROM agent_bindings WHERE name='good'"), 0);
  s.Stop();
  EXPECT_FALSE(s.IsEnabled());
}

TEST(Service, DryRunsChangeNothingRealEventsMeet) {
  TempDB db;
  HTTPServer srv({{"/api/v1/wakeup", Reply{}}});
  Service s(TriggerStore(db.st->DB()), std::make_shared<Bus>(), nullptr);
  s.AddBinding(hermes("b", srv, json{{"min_score", {{"task.created", 0}}}, {"burst_size", 50}}));
  for (int i = 0; i < 60; i++) {
    auto res = s.DryRun(taskEvent("t"));
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].Dec.Outcome, "wake_decided") << i;
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wakeup_history"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wakeup_dedup"), 0);
  s.Start();
  s.Events().Publish(taskEvent("t"));
  ASSERT_TRUE(WaitUntil([&] { return wakes(srv) == 1; }, 10s));
  s.WaitIdle();
  auto again = s.DryRun(taskEvent("t"));
  EXPECT_EQ(again[0].Dec.Reason, "duplicate within dedup window");
  // The expired-mark clean-up of a real look-up does not happen in a dry run either.
  db.st->DB().Exec("UPDATE wakeup_dedup SET expires_at = 1");
  s.DryRun(taskEvent("t"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wakeup_dedup"), 1);
}

TEST(Service, DigestsArriveAsOneWakeUpAlsoAcrossARestart) {
  TempDB db;
  HTTPServer srv({{"/api/v1/wakeup", Reply{}}});
  auto bus = std::make_shared<Bus>();
  json policy{{"min_score", {{"bb.unit.posted", 0}}}, {"digest_interval_sec", 1}};
  {
    // A first run that never gets to send its digest.
    Service s(TriggerStore(db.st->DB()), bus, nullptr, ServiceOptions{.DigestTick = 1h});
    s.AddBinding(hermes("d", srv, policy));
    s.Start();
    for (int i = 0; i < 3; i++) {
      bus->Publish(
          {.Class = "bb.unit.posted", .RoomID = "board", .Title = "post " + std::to_string(i)});
      ASSERT_TRUE(WaitUntil(
          [&] { return count(db, "SELECT COUNT(*) FROM pending_wakeups") == i + 1; }, 10s));
      s.WaitIdle();
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM wakeup_history WHERE outcome='noted_into_digest'"),
              3);
  }
  EXPECT_EQ(wakes(srv), 0);
  Service s(TriggerStore(db.st->DB()), bus, nullptr, ServiceOptions{.DigestTick = 100ms});
  s.Start();
  ASSERT_TRUE(WaitUntil([&] { return wakes(srv) == 1; }, 10s));
  ASSERT_TRUE(
      WaitUntil([&] { return count(db, "SELECT COUNT(*) FROM pending_wakeups") == 0; }, 10s));
  json body = json::parse(srv.Requests().back().Body);
  EXPECT_EQ(body["event_class"], "digest");
  EXPECT_EQ(body["meta"]["count"], "3");
  EXPECT_NE(body["body"].get<std::string>().find("post 2"), std::string::npos);
  testsupport::Settle(500ms);
  EXPECT_EQ(wakes(srv), 1) << "one wake-up for the three events";
}

TEST(Service, SlowRuntimeCostsOnlyItsBinding) {
  TempDB db;
  HTTPServer slow({{"/api/v1/wakeup", Reply{.Delay = 4000ms}}});
  HTTPServer fast({{"/api/v1/wakeup", Reply{}}});
  auto bus = std::make_shared<Bus>();
  Service s(TriggerStore(db.st->DB()), bus, nullptr);
  json any{{"min_score", {{"task.created", 0}}}};
  s.AddBinding(hermes("slow", slow, any, json{{"ack_budget_ms", 1500}}));
  s.AddBinding(hermes("fast", fast, any));
  s.Start();
  auto start = std::chrono::steady_clock::now();
  bus->Publish(taskEvent("a"));
  ASSERT_TRUE(WaitUntil([&] { return wakes(fast) == 1; }, 10s));
  const auto first_wake = std::chrono::steady_clock::now() - start;
  EXPECT_LT(first_wake, testsupport::Scaled(1400ms)) << "the fast binding does not wait";
  // The fast binding is idle again once its wake-up is recorded (the server counts the request
  // before the binding has finished with it); the slow one is still busy and skips this event.
  ASSERT_TRUE(WaitUntil(
      [&] { return s.History({.Binding = "fast", .Outcome = "dispatched"}).size() == 1; }, 10s));
  bus->Publish(taskEvent("b"));
  ASSERT_TRUE(WaitUntil([&] { return wakes(fast) == 2; }, 10s));
  s.WaitIdle();
  auto failed = s.History({.Binding = "slow", .Outcome = "dispatch_failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_GE(failed[0].LatencyMS, 1400);
  EXPECT_LT(failed[0].LatencyMS, 3900) << "cut off at its budget, not at the runtime's pace";
  if (first_wake < 1000ms) {
    EXPECT_EQ(s.History({.Binding = "slow"}).size(), 2u) << "the skipped event left no row";
  }
}

TEST(Service, ConfirmedSessionTravelsWithTheNextWakeUp) {
  TempDB db;
  HTTPServer srv({{"/api/v1/wakeup", Reply{}}});
  Service s(TriggerStore(db.st->DB()), std::make_shared<Bus>(), nullptr);
  AgentSelfBinding b = s.AddBinding(hermes("c", srv, json{{"min_score", {{"task.created", 0}}}}));
  s.Start();  // the pipeline is loaded before the runtime confirms
  EXPECT_EQ(b.SessionToken.size(), 32u);
  EXPECT_EQ(b.SessionState, "pending");
  for (const std::string& bad : std::vector<std::string>{"", "wrong", b.SessionToken + "x"}) {
    try {
      s.ConfirmSession("c", "rt", "fp", bad);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "trigger: session token mismatch");
    }
  }
  s.ConfirmSession("c", "runtime-42", "fp", b.SessionToken);
  EXPECT_EQ(s.GetBinding("c").SessionState, "live");
  s.Events().Publish(taskEvent("x"));
  ASSERT_TRUE(WaitUntil([&] { return wakes(srv) == 1; }, 10s));
  EXPECT_EQ(json::parse(srv.Requests().back().Body)["session_id"], "runtime-42");
  EXPECT_THROW(s.HealthCheck("nope", std::chrono::steady_clock::now() + 1s), Error);
  EXPECT_NO_THROW(s.ResetInflight("nope"));
}

// The limit that ends a wake-up is the one its error names: the binding's own timeout_ms in
// place of the acknowledgement budget, else the budget.
TEST(Service, TheLimitThatEndsAWakeUpIsNamed) {
  TempDB db;
  auto bus = std::make_shared<Bus>();
  Service s(TriggerStore(db.st->DB()), bus, nullptr);
  const json any{{"min_score", {{"task.created", 0}}}};
  s.AddBinding({.Name = "own",
                .Backend = "exec",
                .Endpoint = "sleep 30",
                .Policy = any,
                .Config = json{{"timeout_ms", 300}, {"ack_budget_ms", 60000}}});
  s.AddBinding({.Name = "budget",
                .Backend = "exec",
                .Endpoint = "sleep 30",
                .Policy = any,
                .Config = json{{"ack_budget_ms", 400}}});
  s.Start();
  bus->Publish(taskEvent("t1"));
  auto reason = [&](const std::string& b) {
    auto r = db.st->DB().QueryRow(
        "SELECT reason FROM wakeup_history WHERE binding_name = ? AND outcome = "
        "'dispatch_failed'",
        b);
    return r ? r->Text(0) : std::string();
  };
  ASSERT_TRUE(WaitUntil([&] { return !reason("own").empty() && !reason("budget").empty(); },
                        testsupport::Scaled(20s)));
  EXPECT_EQ(reason("own"), "exec: timeout after 300ms: signal: killed");
  EXPECT_EQ(reason("budget"), "exec: timeout after 400ms: signal: killed");
  s.Stop();
}

TEST(Service, FactoryKinds) {
  struct Case {
    std::string backend;
    std::string kind;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{{"noop", "noop"},
                                         {"", "noop"},
                                         {"exec", "exec"},
                                         {"hermes_chat", "openai_chat"},
                                         {"openclaw_chat", "openai_chat"},
                                         {"openai_chat", "openai_chat"},
                                         {"hermes_responses", "openai_responses"},
                                         {"openai_responses", "openai_responses"},
                                         {"openclaw_responses", ""},
                                         {"Hermes", ""}}) {
    AgentSelfBinding b{.Name = "x", .Backend = c.backend, .Endpoint = "http://127.0.0.1:1"};
    if (c.kind.empty()) {
      EXPECT_THROW(BuildConnector(b), Error) << c.backend;
    } else {
      EXPECT_EQ(BuildConnector(b)->Kind(), c.kind) << c.backend;
    }
  }
  try {
    BuildConnector(AgentSelfBinding{.Backend = "openclaw_responses"});
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "trigger: unknown backend \"openclaw_responses\"");
  }
  AgentSelfBinding noop{.Backend = "noop", .Capabilities = json{{"max_body_chars", 100}}};
  EXPECT_EQ(BuildConnector(noop)->Caps().MaxBodyChars, 500);
  EXPECT_EQ(EnvEntries(" A=1 ,, B=2,  "), (std::vector<std::string>{"A=1", "B=2"}));
  AgentSelfBinding exec{
      .Backend = "exec", .Endpoint = "true", .Config = json{{"timeout_ms", 1500.9}}};
  auto conn = std::dynamic_pointer_cast<ExecConnector>(BuildConnector(exec));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Timeout(), std::chrono::milliseconds(1500));
}

// Streams that hang end with the service's stop.
TEST(Service, StreamsEndWithTheService) {
  TempDB db;
  testsupport::MockOpenAI mock;
  mock.Set("/v1/chat/completions", {.mode = testsupport::MockOpenAI::Mode::kOneByteThenHang});
  auto bus = std::make_shared<Bus>();
  Service s(TriggerStore(db.st->DB()), bus, nullptr);
  s.AddBinding({.Name = "model",
                .Backend = "openai_chat",
                .Endpoint = mock.URL(),
                .Policy = json{{"min_score", {{"task.created", 0}}}},
                .Config = json{{"stream", true}}});
  s.Start();
  for (int i = 0; i < 5; i++) {
    bus->Publish(taskEvent("t" + std::to_string(i)));
    auto rows = [&] {
      auto r = db.st->DB().QueryRow("SELECT COUNT(*) FROM wakeup_history WHERE layer = 'dispatch'");
      return r ? r->Int(0) : 0;
    };
    ASSERT_TRUE(WaitUntil([&] { return rows() == i + 1; }, testsupport::Scaled(10s)));
  }
  auto fifth = db.st->DB().QueryRow(
      "SELECT outcome, reason FROM wakeup_history WHERE layer = 'dispatch' AND task_id = 't4'");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->Text(0), "dispatch_failed");
  EXPECT_NE(fifth->Text(1).find("binding already drains 4 streams"), std::string::npos);
  EXPECT_EQ(mock.Hanging(), 4);
  s.Stop();
  EXPECT_TRUE(WaitUntil([&] { return mock.Hanging() == 0; }, testsupport::Scaled(5s)));
}

}  // namespace
}  // namespace velk::triggers
