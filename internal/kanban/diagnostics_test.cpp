#include "internal/kanban/diagnostics.h"

#include <gtest/gtest.h>

namespace velk::kanban::diagnostics {
namespace {

Inputs runs(std::vector<std::string> statuses) {
  Inputs in;
  for (auto& s : statuses) in.Runs.push_back({s});
  return in;
}

std::string summary(const std::vector<Diagnostic>& ds) {
  std::string out;
  for (const auto& d : ds) out += d.Rule + ":" + String(d.Sev) + ":" + d.Title + ";";
  return out;
}

TEST(Diagnostics, RulesAsTables) {
  TaskFacts claimed{.ID = "t1", .State = "claimed", .ClaimExpires = 100};
  TaskFacts expired{.ID = "t2", .State = "expired", .AttemptCount = 3, .MaxAttempts = 3};
  struct Case {
    const char* name;
    Inputs in;
    std::string want;
  };
  Inputs phantom_then_reclaim, reclaim_then_phantom, stuck, unset, capped, uncapped, both;
  phantom_then_reclaim.Events = {{"phantom_plasma_ref", "{}", 5}, {"reclaimed", "", 6}};
  reclaim_then_phantom.Events = {{"reclaimed", "", 5}, {"phantom_plasma_ref", "{\"c\":1}", 7}};
  stuck.Task = claimed, stuck.NowSec = 100;
  unset.Task = claimed, unset.Task->ClaimExpires = 0, unset.NowSec = 100;
  capped.Task = expired;
  uncapped.Task = expired, uncapped.Task->MaxAttempts = 0;
  both = reclaim_then_phantom, both.Task = claimed, both.NowSec = 200;
  for (const Case& c : std::vector<Case>{
           {"three failures", runs({"crashed", "abandoned", "timed_out"}),
            "repeated_failures:error:3 consecutive run failures;"},
           {"five failures", runs({"crashed", "crashed", "crashed", "crashed", "timed_out"}),
            "repeated_failures:critical:5 consecutive run failures;"},
           {"reset", runs({"crashed", "completed", "crashed", "crashed"}), ""},
           {"running neither", runs({"crashed", "crashed", "running", "crashed"}),
            "repeated_failures:error:3 consecutive run failures;"},
           {"phantom forgotten", phantom_then_reclaim, ""},
           {"phantom kept", reclaim_then_phantom,
            "phantom_plasma_refs:warning:Submission references plasma rows that don't exist;"},
           {"lease expired", stuck,
            "stuck_claimed_no_heartbeat:error:Claimed task with expired lease;"},
           {"no lease", unset, ""},
           {"cap hit", capped, "attempt_cap_hit:error:Task expired after hitting attempt cap;"},
           {"no cap", uncapped, ""},
           {"error first", both,
            "stuck_claimed_no_heartbeat:error:Claimed task with expired lease;"
            "phantom_plasma_refs:warning:Submission references plasma rows that don't exist;"},
           {"nothing", Inputs{}, ""},
       }) {
    EXPECT_EQ(summary(Compute(c.in)), c.want) << c.name;
  }
  auto d = Compute(reclaim_then_phantom);
  ASSERT_EQ(d.size(), 1u);
  nlohmann::json j = d[0];
  EXPECT_EQ(j["payload"], "{\"c\":1}");
  EXPECT_EQ(j["detail"],
            "Last phantom event at 7. The claimant cited CIDs that aren't in plasma_conclusions.");
  EXPECT_EQ(
      j["actions"][0],
      (nlohmann::json{{"kind", "reclaim"}, {"title", "Reclaim and re-run"}, {"suggested", true}}));
  EXPECT_FALSE(j["actions"][1].contains("suggested"));
  nlohmann::json s = Compute(stuck)[0];
  EXPECT_EQ(s["actions"][1]["title"], "velk task reclaim t1");
  EXPECT_EQ(String(static_cast<Severity>(7)), "warning");
}

}  // namespace
}  // namespace velk::kanban::diagnostics
