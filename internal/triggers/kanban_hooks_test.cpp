#include "internal/triggers/kanban_hooks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/store/testutil.h"

namespace velk::triggers {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const std::string kSelf = "did:key:self";

// The kanban as the hooks see it, in memory.
class FakeKanban : public KanbanPort {
 public:
  std::mutex mu;
  std::map<std::string, GateCard> cards;
  OrgClaim org = OrgClaim::kLocal;
  std::vector<std::string> moves;  // reasons of the moves that succeeded
  struct Run {
    std::string task, claimant, status = "running", error;
    int beats = 0;
  };
  std::map<int64_t, Run> runs;
  std::vector<std::pair<std::string, json>> failures;
  bool fail_append = false;

  std::optional<GateCard> Card(const std::string& id) override {
    std::lock_guard l(mu);
    auto it = cards.find(id);
    if (it == cards.end()) return std::nullopt;
    return it->second;
  }
  void MoveToInProgress(const std::string& id, const std::string& reason) override {
    std::lock_guard l(mu);
    GateCard& c = cards.at(id);
    // The compare-and-set of a real move: only a ready card moves.
    if (c.Column != "ready" || !c.Claimant.empty()) throw Error("MoveColumn update: conflict");
    c.Column = "in_progress";
    c.Claimant = kSelf;
    moves.push_back(reason);
  }
  OrgClaim ClaimThroughOrg(const GateCard&, const std::string&) override { return org; }
  int64_t OpenRun(const std::string& task, const std::string& claimant) override {
    std::lock_guard l(mu);
    int64_t id = static_cast<int64_t>(runs.size()) + 1;
    runs[id] = Run{.task = task, .claimant = claimant, .status = "running", .error = ""};
    return id;
  }
  void HeartbeatRun(int64_t id) override {
    std::lock_guard l(mu);
    runs.at(id).beats++;
  }
  std::optional<std::string> RunningTaskOf(int64_t id) override {
    std::lock_guard l(mu);
    auto it = runs.find(id);
    if (it == runs.end() || it->second.status != "running") return std::nullopt;
    return it->second.task;
  }
  bool CloseRun(int64_t id, const std::string& status, const std::string& error) override {
    std::lock_guard l(mu);
    auto it = runs.find(id);
    if (it == runs.end() || it->second.status != "running") return false;
    it->second.status = status;
    it->second.error = error;
    return true;
  }
  std::optional<std::pair<int64_t, std::string>> LatestRunningRun(const std::string& c) override {
    std::lock_guard l(mu);
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      if (it->second.claimant == c && it->second.status == "running") {
        return std::make_pair(it->first, it->second.task);
      }
    }
    return std::nullopt;
  }
  void AppendRunFailed(const std::string& task, const json& payload) override {
    std::lock_guard l(mu);
    if (fail_append) throw Error("database is locked");
    failures.emplace_back(task, payload);
  }
};

ClaimFilter filter(const char* j) {
  return *ParseClaimFilter(json{{"claim_filter", json::parse(j)}});
}

TEST(ClaimGate, FilterTable) {
  auto k = std::make_shared<FakeKanban>();
  k->cards["c1"] = {"c1", "Fix the parser", "ready", "", "b1"};
  k->cards["c2"] = {"c2", "Write docs", "in_progress", "did:key:other", "b1"};
  k->cards["mine"] = {"mine", "Other title", "in_review", kSelf, "b1"};
  ClaimGate g(k, kSelf);
  auto ev = [](const char* cls, const char* task) {
    return WatchEvent{.Class = cls, .TaskID = task, .Snippet = std::string(100, 'x')};
  };
  struct Case {
    const char* name;
    std::optional<ClaimFilter> f;
    WatchEvent e;
    bool wake;
  };
  for (const Case& c : std::vector<Case>{
           {"no filter", std::nullopt, ev("card.assigned", "c2"), true},
           {"other class", filter(R"({"title_equals":"zzz"})"), ev("task.created", ""), true},
           {"timer", filter(R"({"title_equals":"zzz"})"), ev("tick.1min", ""), true},
           {"no task", filter("{}"), ev("card.created", ""), false},
           {"unknown card", filter("{}"), ev("card.created", "nope"), false},
           {"unclaimed passes empty filter", filter("{}"), ev("card.created", "c1"), true},
           {"claimed fails empty filter", filter("{}"), ev("card.created", "c2"), false},
           {"title equals", filter(R"({"title_equals":"Fix the parser"})"),
            ev("card.created", "c1"), true},
           {"title differs", filter(R"({"title_equals":"Fix"})"), ev("card.created", "c1"), false},
           {"equals wins over a bad regex",
            filter(R"({"title_equals":"Fix the parser","title_regex":"("})"),
            ev("card.created", "c1"), true},
           {"regex", filter(R"({"title_regex":"^Fix\\b"})"), ev("card.created", "c1"), true},
           {"regex misses", filter(R"({"title_regex":"docs$"})"), ev("card.created", "c1"), false},
           {"bad regex", filter(R"({"title_regex":"("})"), ev("card.created", "c1"), false},
           {"column", filter(R"({"require_column":"ready"})"), ev("card.created", "c1"), true},
           {"column differs", filter(R"({"require_column":"todo"})"), ev("card.created", "c1"),
            false},
           {"claimant", filter(R"({"require_claimant":"did:key:other"})"), ev("card.handoff", "c2"),
            true},
           {"claimant differs", filter(R"({"require_claimant":"did:key:x"})"),
            ev("card.handoff", "c2"), false},
           {"self rejection wakes", filter(R"({"title_equals":"zzz"})"),
            ev("card.submit_rejected", "mine"), true},
           {"rejection of another's card", filter("{}"), ev("card.submit_rejected", "c2"), false},
       }) {
    EXPECT_EQ(g.Allow("b", c.f, c.e), c.wake) << c.name;
  }
  EXPECT_TRUE(k->moves.empty());
}

// Two auto-claim bindings race for one ready card: exactly one claims it.
TEST(ClaimGate, OneAutoClaimWins) {
  auto k = std::make_shared<FakeKanban>();
  k->cards["c1"] = {"c1", "T", "ready", "", "b1"};
  ClaimGate g(k, kSelf);
  auto f = filter(R"({"auto_claim":true})");
  WatchEvent e{.Class = "card.created", .TaskID = "c1"};
  bool woke[2] = {false, false};
  std::thread t0([&] { woke[0] = g.Allow("first", f, e); });
  std::thread t1([&] { woke[1] = g.Allow("second", f, e); });
  t0.join();
  t1.join();
  EXPECT_NE(woke[0], woke[1]);
  ASSERT_EQ(k->moves.size(), 1u);
  EXPECT_EQ(k->moves[0],
            woke[0] ? "k166 auto-claim binding=first" : "k166 auto-claim binding=second");
  EXPECT_EQ(k->cards["c1"].Claimant, kSelf);
}

TEST(ClaimGate, OrganisationClaims) {
  auto k = std::make_shared<FakeKanban>();
  k->cards["c1"] = {"c1", "T", "ready", "", "org-board"};
  ClaimGate g(k, kSelf);
  auto f = filter(R"({"auto_claim":true})");
  WatchEvent e{.Class = "card.created", .TaskID = "c1"};
  for (auto [org, wake] : std::vector<std::pair<OrgClaim, bool>>{
           {OrgClaim::kOk, true}, {OrgClaim::kFailed, false}, {OrgClaim::kNoAnswer, false}}) {
    k->org = org;
    EXPECT_EQ(g.Allow("b", f, e), wake) << static_cast<int>(org);
  }
  EXPECT_TRUE(k->moves.empty());  // the central node moved it, not this node
}

TEST(ClaimGate, CatastrophicPatternOnALongTitle) {
  auto k = std::make_shared<FakeKanban>();
  k->cards["c1"] = {"c1", std::string(64 * 1024, 'a') + "!", "ready", "", "b1"};
  ClaimGate g(k, kSelf);
  // Exponential for a backtracking engine; linear here.
  EXPECT_FALSE(g.Allow("b", filter(R"({"title_regex":"^(a+)+$"})"),
                       WatchEvent{.Class = "card.created", .TaskID = "c1"}));
  EXPECT_TRUE(g.Allow("b", filter(R"({"title_regex":"(a|aa)+!"})"),
                      WatchEvent{.Class = "card.created", .TaskID = "c1"}));
}

class Runs : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKanban> k = std::make_shared<FakeKanban>();
  RunHooks hooks{k, kSelf, milliseconds(1000)};
  ExecConnector exec(const std::string& cmd) {
    return ExecConnector(ExecConfig{.Command = cmd, .Hooks = hooks.Hook(), .ClaimantDID = kSelf});
  }
  Deadline later() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }
};

TEST_F(Runs, SilentCompletionOfAHeldCard) {
  k->cards["c1"] = {"c1", "T", "in_progress", kSelf, "b1"};
  exec("exit 0").Wake(later(), WakeupPayload{.EventClass = "card.assigned", .TaskID = "c1"});
  ASSERT_EQ(k->runs.size(), 1u);
  EXPECT_EQ(k->runs[1].status, "completed");
  ASSERT_EQ(k->failures.size(), 1u);
  EXPECT_EQ(k->failures[0].second, json({{"run_id", 1},
                                         {"reason", "k168_silent_completion"},
                                         {"error", ""},
                                         {"claimant", kSelf}}));
}

TEST_F(Runs, ACardSubmittedInTimeRecordsNothing) {
  k->cards["c1"] = {"c1", "T", "in_progress", kSelf, "b1"};
  std::thread submit([&] {
    std::this_thread::sleep_for(milliseconds(100));
    std::lock_guard l(k->mu);
    k->cards["c1"].Column = "in_review";
  });
  exec("exit 0").Wake(later(), WakeupPayload{.EventClass = "card.assigned", .TaskID = "c1"});
  submit.join();
  EXPECT_EQ(k->runs[1].status, "completed");
  EXPECT_TRUE(k->failures.empty());
}

TEST_F(Runs, CrashAndMarketplaceTasks) {
  k->cards["c1"] = {"c1", "T", "in_progress", kSelf, "b1"};
  EXPECT_THROW(
      exec("exit 3").Wake(later(), WakeupPayload{.EventClass = "card.assigned", .TaskID = "c1"}),
      Error);
  ASSERT_EQ(k->failures.size(), 1u);
  EXPECT_EQ(k->failures[0].second["reason"], "k168_exec_crashed");
  EXPECT_EQ(k->failures[0].second["error"], "exit status 3");
  // A marketplace task is no card: no run is opened.
  exec("exit 0").Wake(later(), WakeupPayload{.EventClass = "task.created", .TaskID = "market-1"});
  EXPECT_EQ(k->runs.size(), 1u);
  // A run someone else ended is left alone.
  int64_t id = k->OpenRun("c1", kSelf);
  k->CloseRun(id, "aborted", "watchdog");
  hooks.End(id, "crashed", "late");
  EXPECT_EQ(k->runs[id].status, "aborted");
  EXPECT_EQ(k->failures.size(), 1u);
  hooks.Heartbeat(0);
  hooks.End(0, "crashed", "");
}

class SessionEnd : public ::testing::Test {
 protected:
  store::testing::TempDB db;
  Service svc{TriggerStore(db.st->DB()), std::make_shared<Bus>(), nullptr};
  FakeKanban k;
  void SetUp() override {
    svc.AddBinding(BindingRequest{.Name = "hermes", .Backend = "noop", .AgentDID = kSelf});
    svc.AddBinding(BindingRequest{.Name = "anon", .Backend = "noop"});
  }
  json end(const std::string& name, const std::string& body, int want = 200) {
    daemon::Request q;
    q.Body = body;
    q.PathValues["name"] = name;
    daemon::Response a;
    handleTriggerBindSessionEnd(&svc, &k, q, a);
    EXPECT_EQ(a.Status, want) << a.Body;
    return json::parse(a.Body);
  }
};

TEST_F(SessionEnd, NoOpAnswers) {
  EXPECT_EQ(end("", "", 400)["message"], "name path param required");
  EXPECT_EQ(end("hermes", "{bad", 400)["message"].get<std::string>().substr(0, 10), "bad json: ");
  EXPECT_EQ(end("nope", ""),
            json::parse(R"({"ok":false,"reason":"binding-not-found","binding":"nope"})"));
  EXPECT_EQ(end("anon", ""), json::parse(R"({"ok":false,"reason":"binding-has-no-claimant"})"));
  EXPECT_EQ(
      end("hermes", ""),
      json::parse(R"({"ok":true,"action":"no-op","reason":"no-running-task_run-for-claimant"})"));
  k.OpenRun("gone", kSelf);
  EXPECT_EQ(end("hermes", ""), json::parse(R"({"ok":true,"action":"no-op",
      "reason":"card-not-found-locally","task_id":"gone"})"));
  daemon::Request q;
  q.PathValues["name"] = "hermes";
  daemon::Response a;
  handleTriggerBindSessionEnd(nullptr, &k, q, a);
  EXPECT_EQ(a.Status, 503);
}

TEST_F(SessionEnd, DecisionTable) {
  struct Case {
    const char* body;
    bool held;
    const char* reason;  // empty: no-op
  };
  for (const Case& c : std::vector<Case>{
           {R"({"completed":true})", true, "k172_silent_completion_via_hook"},
           {R"({"completed":true,"interrupted":true})", true, "k172_silent_completion_via_hook"},
           {R"({"interrupted":true})", true, "k172_run_interrupted_via_hook"},
           {R"({"completed":true,"interrupted":true})", false, "k172_run_interrupted_via_hook"},
           {R"({"interrupted":true})", false, "k172_run_interrupted_via_hook"},
           {"", true, "k172_run_crashed_via_hook"},
           {R"({"completed":true})", false, ""},
           {"{}", false, ""},
       }) {
    SCOPED_TRACE(std::string(c.body) + (c.held ? " held" : " moved on"));
    k.runs.clear();
    k.failures.clear();
    k.cards["c1"] = {"c1", "T", c.held ? "in_progress" : "in_review", kSelf, "b1"};
    k.OpenRun("old", kSelf);
    int64_t id = k.OpenRun("c1", kSelf);
    json got = end("hermes", c.body);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(got["reason"], "card-already-progressed");
      EXPECT_EQ(got["column"], "in_review");
      EXPECT_EQ(got["inflight_clear"], true);
      EXPECT_TRUE(k.failures.empty());
      EXPECT_EQ(k.runs[id].status, "running");
      continue;
    }
    EXPECT_EQ(got, json({{"ok", true},
                         {"action", "task_run_failed_emitted"},
                         {"reason", c.reason},
                         {"task_id", "c1"},
                         {"run_id", id},
                         {"will_route", "K167.2 release path"},
                         {"inflight_clear", true}}));
    EXPECT_EQ(k.runs[id].status, "crashed");
    EXPECT_EQ(k.runs[1].status, "running");  // only the run started last
    ASSERT_EQ(k.failures.size(), 1u);
    EXPECT_EQ(k.failures[0].second["hook_source"], "k172");
    EXPECT_EQ(k.failures[0].second["binding"], "hermes");
  }
  k.fail_append = true;
  k.cards["c1"].Column = "in_progress";
  k.OpenRun("c1", kSelf);
  EXPECT_EQ(end("hermes", ""),
            json::parse(R"({"ok":false,"reason":"append_event_failed: database is locked"})"));
}

}  // namespace
}  // namespace velk::triggers
