#include "internal/triggers/policy.h"

#include <gtest/gtest.h>

#include "internal/triggers/service.h"

namespace velk::triggers {
namespace {

using namespace std::chrono_literals;

Relevance passing(double score = 0.9, double threshold = 0.5) {
  return Relevance{.Score = score, .Threshold = threshold, .Pass = score >= threshold};
}

struct FakeClock {
  TimePoint t = Clock::now();
  Policy::NowFn fn() {
    return [this] { return t; };
  }
};

TEST(Policy, ScoreGateUsesTheBindingMinimum) {
  PolicyConfig cfg = DefaultPolicyConfig();
  cfg.MinScore = std::map<std::string, double>{{"task.created", 0.2}, {"task.updated", 0.6}};
  Policy p(nullptr, cfg, Capabilities{});
  Decision low = p.Decide({.Key = "k1", .Class = "task.created", .TaskID = "t"},
                          Relevance{.Score = 0.3, .Threshold = 0.5, .Pass = false});
  EXPECT_EQ(low.Outcome, "wake_decided");
  EXPECT_EQ(low.Threshold, 0.5);
  Decision high = p.Decide({.Key = "k2", .Class = "task.updated", .TaskID = "t"},
                           Relevance{.Score = 0.55, .Threshold = 0.7, .Pass = false});
  EXPECT_EQ(high.Outcome, "suppressed");
  EXPECT_EQ(high.Reason, "score 0.550 < threshold 0.600");
  EXPECT_EQ(high.Threshold, 0.6);
}

TEST(Policy, ClassGates) {
  PolicyConfig cfg = DefaultPolicyConfig();
  cfg.AllowedClasses = {"dm.received", "task.created"};
  Policy p(nullptr, cfg, Capabilities{.AcceptsClasses = {"dm.received"}});
  EXPECT_EQ(p.Decide({.Key = "a", .Class = "bb.invitation"}, passing()).Reason,
            "binding does not accept class bb.invitation");
  Decision d = p.Decide({.Key = "b", .Class = "task.created"}, passing());
  EXPECT_EQ(d.Outcome, "suppressed_unsupported_class");
  EXPECT_EQ(d.Reason, "connector does not accept class task.created");
}

TEST(QuietHours, Windows) {
  struct Case {
    int start, end, hour;
    bool active;
  };
  for (const auto& c : std::vector<Case>{{22, 7, 23, true},
                                         {22, 7, 6, true},
                                         {22, 7, 7, false},
                                         {9, 17, 9, true},
                                         {9, 17, 17, false},
                                         {8, 8, 3, true},
                                         {8, 8, 8, true}}) {
    QuietHours q{.StartHour = c.start, .EndHour = c.end, .Enabled = true};
    EXPECT_EQ(q.ActiveAtHour(c.hour), c.active) << c.start << "-" << c.end << " at " << c.hour;
  }
  EXPECT_FALSE((QuietHours{.StartHour = 8, .EndHour = 8}.ActiveAtHour(3)));
}

TEST(Policy, QuietHoursLetHighUrgencyAndVotesThrough) {
  PolicyConfig cfg = DefaultPolicyConfig();
  cfg.Quiet = QuietHours{.StartHour = 8, .EndHour = 8, .Enabled = true};
  Policy p(nullptr, cfg, Capabilities{});
  EXPECT_EQ(p.Decide({.Key = "a", .Class = "task.created"}, passing()).Reason,
            "quiet hours active");
  EXPECT_EQ(
      p.Decide({.Key = "b", .Class = "task.created", .Level = Urgency::kHigh}, passing()).Outcome,
      "wake_decided");
  EXPECT_EQ(p.Decide({.Key = "c", .Class = "bb.vote.requested"}, passing()).Outcome,
            "wake_decided");
}

TEST(Policy, RateGateAndRefill) {
  for (auto wait : {7100ms, 7200ms}) {
    FakeClock clock;
    Policy p(nullptr, DefaultPolicyConfig(), Capabilities{}, clock.fn());
    for (int i = 0; i < 50; i++) {
      EXPECT_EQ(p.Decide({.Key = std::to_string(i), .Class = "x"}, passing()).Outcome,
                "wake_decided");
    }
    EXPECT_EQ(p.Decide({.Key = "51", .Class = "x"}, passing()).Reason, "rate limit reached");
    EXPECT_EQ(p.Decide({.Key = "h", .Class = "x", .Level = Urgency::kHigh}, passing()).Outcome,
              "wake_decided")
        << "urgency 2 takes no token";
    clock.t += wait;
    EXPECT_EQ(p.Decide({.Key = "52", .Class = "x"}, passing()).Outcome,
              wait == 7200ms ? "wake_decided" : "suppressed")
        << "one token comes back every 7.2 s";
  }
}

TEST(Policy, MaxQPSLowersTheRate) {
  EXPECT_EQ(Policy(nullptr, DefaultPolicyConfig(), Capabilities{.MaxQPS = 0.05}).Rate(), 180);
  EXPECT_EQ(
      Policy(nullptr, DefaultPolicyConfig(), Capabilities{.MaxQPS = 0.05}).Bucket().RefillDur(),
      std::chrono::seconds(20));
  EXPECT_EQ(Policy(nullptr, DefaultPolicyConfig(), Capabilities{.MaxQPS = 1}).Rate(), 500);
}

TEST(Policy, Digest) {
  FakeClock clock;
  Policy batch(nullptr, DefaultPolicyConfig(), Capabilities{}, clock.fn());
  Decision d = batch.Decide({.Key = "a", .Class = "bb.unit.posted", .RoomID = "r"}, passing());
  EXPECT_EQ(d.Act, Action::kDigest);
  EXPECT_EQ(d.Reason, "batch-eligible class digested");
  EXPECT_EQ(d.BatchUntil, clock.t + std::chrono::minutes(15));
  Policy plain(nullptr, DefaultPolicyConfig(), Capabilities{.SupportsBatch = false});
  EXPECT_EQ(plain.Decide({.Key = "a", .Class = "bb.unit.posted"}, passing()).Outcome,
            "suppressed_no_batch");
  EXPECT_EQ(plain
                .Decide({.Key = "b", .Class = "bb.deliberation.completed", .Level = Urgency::kHigh},
                        passing())
                .Outcome,
            "wake_decided");
  PolicyConfig one = DefaultPolicyConfig();
  one.BurstSize = 1;
  Policy empty(nullptr, one, Capabilities{}, clock.fn());
  EXPECT_EQ(empty.Decide({.Key = "x", .Class = "task.created"}, passing()).Outcome, "wake_decided");
  EXPECT_EQ(empty.Decide({.Key = "y", .Class = "bb.unit.posted"}, passing()).Reason,
            "rate limit reached, batched");
  EXPECT_EQ(empty.Decide({.Key = "z", .Class = "task.created"}, passing()).Reason,
            "rate limit reached");
}

TEST(Policy, CooldownsAndDedupAfterDelivery) {
  FakeClock clock;
  Policy p(nullptr, DefaultPolicyConfig(), Capabilities{}, clock.fn());
  WatchEvent first{.Key = "k1", .Class = "task.updated", .TaskID = "t1"};
  ASSERT_EQ(p.Decide(first, passing()).Outcome, "wake_decided");
  p.CommitCooldown(first);
  p.CommitDedup(first);
  clock.t += 1s;
  EXPECT_EQ(p.Decide({.Key = "k2", .Class = "task.updated", .TaskID = "t1"}, passing()).Reason,
            "cooldown 1h59m59s remaining");
  EXPECT_EQ(p.Decide({.Key = "k3", .Class = "task.updated", .TaskID = "t2"}, passing()).Outcome,
            "wake_decided");
  EXPECT_EQ(p.Decide({.Key = "k4", .Class = "task.created", .TaskID = "t1"}, passing()).Outcome,
            "wake_decided")
      << "another class has its own cooldown";
  EXPECT_EQ(p.Decide(first, passing()).Reason, "duplicate within dedup window");
}

TEST(Policy, DryDecisionsLeaveTheBucket) {
  FakeClock clock;
  PolicyConfig one = DefaultPolicyConfig();
  one.BurstSize = 1;
  Policy p(nullptr, one, Capabilities{}, clock.fn());
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(p.Decide({.Key = "d", .Class = "x"}, passing(), true).Outcome, "wake_decided");
  }
  EXPECT_EQ(p.Decide({.Key = "r", .Class = "x"}, passing()).Outcome, "wake_decided");
}

TEST(PatternTriggers, RegistryAndTry) {
  Policy p(nullptr, DefaultPolicyConfig(), Capabilities{});
  EXPECT_THROW(p.RegisterTrigger({.Name = "",
                                  .Patterns = CompilePatterns({"x"}),
                                  .Handler = [](const WatchEvent&) { return ""; }}),
               Error);
  try {
    p.RegisterTrigger({.Name = ""});
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "trigger missing Name");
  }
  p.RegisterTrigger({.Name = "deploy",
                     .Patterns = CompilePatterns({"^never$", "deploy"}),
                     .Handler = [](const WatchEvent&) { return std::string("done"); }});
  auto [d, matched] = p.TryTrigger({.Class = "x", .Title = "nothing", .Snippet = "please deploy"});
  EXPECT_TRUE(matched);
  EXPECT_EQ(d.Reason, "trigger:deploy pattern=1 ok: done");
  EXPECT_FALSE(p.TryTrigger({.Class = "x", .Title = "a", .Snippet = "b"}).second);
}

TEST(Factory, OverridesAndCapabilities) {
  using nlohmann::json;
  EXPECT_EQ(CapsFromMap(json{{"max_body_chars", 0.9}}).MaxBodyChars, 500);
  EXPECT_EQ(CapsFromMap(json{{"max_body_chars", 1200.7}}).MaxBodyChars, 1200);
  EXPECT_EQ(
      CapsFromMap(json{{"accepts_classes", {"dm.received", 3, "task.created"}}}).AcceptsClasses,
      (std::vector<std::string>{"dm.received", "task.created"}));
  AgentSelfBinding noop{
      .Name = "n", .Backend = "noop", .Capabilities = json{{"max_body_chars", 100}}};
  EXPECT_EQ(BuildConnector(noop)->Caps().MaxBodyChars, 500);
  struct Case {
    json policy;
    std::function<void(const PolicyConfig&)> check;
  };
  for (const auto& c : std::vector<Case>{
           {{{"rate_per_hour", 0}}, [](const PolicyConfig& p) { EXPECT_EQ(p.RatePerHour, 500); }},
           {{{"rate_per_hour", 12.9}}, [](const PolicyConfig& p) { EXPECT_EQ(p.RatePerHour, 12); }},
           {{{"quiet_hours", {{"start", 22}, {"end", 7}}}},
            [](const PolicyConfig& p) {
              EXPECT_EQ(p.Quiet.StartHour, 22);
              EXPECT_EQ(p.Quiet.EndHour, 7);
              EXPECT_FALSE(p.Quiet.Enabled);
            }},
           {{{"cooldowns", {{"dm.received", 0}, {"room.invitation", 30}}}},
            [](const PolicyConfig& p) {
              EXPECT_EQ(p.Cooldown("dm.received"), Seconds(60));
              EXPECT_EQ(p.Cooldown("room.invitation"), Seconds(30));
            }},
           {{{"min_score", {{"task.created", 0}}}},
            [](const PolicyConfig& p) {
              ASSERT_TRUE(p.MinScore);
              EXPECT_EQ(p.MinScore->at("task.created"), 0);
            }},
           {{{"burst_size", "9"}}, [](const PolicyConfig& p) { EXPECT_EQ(p.BurstSize, 50); }},
       }) {
    PolicyConfig cfg = DefaultPolicyConfig();
    ApplyPolicyOverrides(cfg, c.policy);
    c.check(cfg);
  }
  for (const std::string kind : {"openclaw_responses", "Hermes", "telnet"}) {
    try {
      BuildConnector({.Name = "x", .Backend = kind});
      ADD_FAILURE() << kind;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "trigger: unknown backend \"" + kind + "\"");
    }
  }
  EXPECT_EQ(BuildConnector({.Name = "x", .Backend = "exec", .Endpoint = "echo"})->Kind(), "exec");
  EXPECT_EQ(BuildConnector({.Name = "x", .Backend = "hermes", .Endpoint = "http://h"})->Kind(),
            "hermes");
}

TEST(Factory, ClaimFilterAndBudget) {
  using nlohmann::json;
  json obj{{"title_equals", "t"}, {"auto_claim", true}};
  auto a = ParseClaimFilter(json{{"claim_filter", obj}});
  auto b = ParseClaimFilter(json{{"claim_filter", obj.dump()}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->TitleEquals, b->TitleEquals);
  EXPECT_EQ(a->AutoClaim, b->AutoClaim);
  EXPECT_FALSE(ParseClaimFilter(json{{"claim_filter", {{"auto_claim", "yes"}}}}));
  EXPECT_FALSE(ParseClaimFilter(json{{"claim_filter", "not json"}}));
  EXPECT_EQ(AckBudget(json{{"ack_budget_ms", 5000}}), std::chrono::seconds(5));
  EXPECT_EQ(AckBudget(json{{"ack_budget_ms", 0}}), std::chrono::seconds(30));
  EXPECT_EQ(AckBudget(json{{"ack_budget_ms", "5"}}), std::chrono::seconds(30));
  EXPECT_EQ(AckBudget(json{{"ack_budget_ms", 0.5}}), std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace velk::triggers
