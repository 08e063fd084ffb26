// The knowledge words of `velk brain`: each makes its one request and prints the lines of the
// answer, or the answer as it came with --json.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/cli/client.h"
#include "test/support/http_server.h"

namespace velk::cli {
namespace {

using testsupport::HTTPServer;

std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(BrainWords, HumanLinesAndJSON) {
  const std::string list =
      R"([{"cid":"cog:conclusion:t","subject":"sky","predicate":"concluded","object":"blue",)"
      R"("confidence":0.8,"cite_count":2,"domain":"weather"},)"
      R"({"cid":"cog:conclusion:u","subject":"a","predicate":"b","object":"c","confidence":1}])";
  const std::string receipts =
      R"({"task_id":"t","receipts":[{"contributor_did":"did:key:z6Mk","weight_bps":7000,)"
      R"("units_posted":2,"units_accepted":1,"evidence_cited_downstream":0}],)"
      R"("splits":[{"agent_did":"did:key:z6Mk","share_bps":10000,"role":"primary_claimant",)"
      R"("committed":true}]})";
  struct Case {
    std::string name, target, body;
    std::function<void(Client&)> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deliberate", "/api/brain/blackboard/t/deliberate",
       R"({"phase":"concluded","voter_count":2,"plasma_admitted":true})",
       [](Client& c) { c.BrainDeliberate("t"); },
       "✓ Blackboard t deliberated  (phase=concluded, voters=2, plasma_admitted=true)\n"},
      {"deliberate, odd answer", "/api/brain/blackboard/u/deliberate", "x",
       [](Client& c) { c.BrainDeliberate("u"); },
       "✓ Blackboard u deliberated  (phase=, voters=0, plasma_admitted=false)\n"},
      {"search", "/api/brain/plasma?q=sky+blue&limit=20", list,
       [](Client& c) { c.BrainSearch("sky blue"); },
       "🔬 Plasma Search: 2 results\n\n  1. cog:conclusion:t\n"
       "     [conf=0.80 cite=2] sky → concluded → blue\n     domain: weather\n"
       "  2. cog:conclusion:u\n     [conf=1.00 cite=0] a → b → c\n\n"
       "💡 To cite one of these in a unit: velk brain unit <task> --plasma-ref "
       "<cog:conclusion:...>\n"},
      {"search without hits", "/api/brain/plasma?q=none&limit=20", "null",
       [](Client& c) { c.BrainSearch("none"); },
       "No plasma conclusions found.\n  Hint: try `velk brain feed` to browse recent "
       "conclusions.\n"},
      {"feed", "/api/brain/plasma/recent?limit=20", list, [](Client& c) { c.BrainFeed(); },
       "🧠 Brain Feed: 2 recent conclusions\n\n  1. cog:conclusion:t\n"
       "     [conf=0.80 cite=2] sky → concluded → blue\n"
       "  2. cog:conclusion:u\n     [conf=1.00 cite=0] a → b → c\n\n"
       "💡 To cite one of these in a unit: velk brain unit <task> --plasma-ref "
       "<cog:conclusion:...>\n"},
      {"contributions", "/api/brain/blackboard/t/contributions", receipts,
       [](Client& c) { c.BrainContributions("t"); },
       "Task t — contribution receipts (1)\n"
       "  did:key:z6Mk  weight=7000 posted=2 accepted=1 cited=0 role=<nil>\n"
       "\nDerived payout splits (1):\n"
       "  did:key:z6Mk  share=10000 bps  role=primary_claimant  committed=true\n"},
      {"contributions without any", "/api/brain/blackboard/n/contributions",
       R"({"task_id":"n","receipts":null,"splits":null})",
       [](Client& c) { c.BrainContributions("n"); },
       "Task n — contribution receipts (0)\n\nDerived payout splits (0):\n"},
  };
  for (const auto& k : cases) {
    std::map<std::string, testsupport::Reply> replies{{k.target, {.Body = k.body}}};
    HTTPServer srv(replies);
    Client c = NewClient(srv.Port());
    EXPECT_EQ(captured([&] { k.call(c); }), k.want) << k.name;
    c.JSONOutput = true;
    EXPECT_EQ(captured([&] { k.call(c); }), k.body + "\n") << k.name;
    ASSERT_FALSE(srv.Requests().empty());
  }
  // An empty feed.
  std::map<std::string, testsupport::Reply> empty{{"/api/brain/plasma/recent", {.Body = "[]"}}};
  HTTPServer srv(empty);
  Client c = NewClient(srv.Port());
  EXPECT_EQ(captured([&] { c.BrainFeed(); }), "No plasma conclusions yet.\n");
}

}  // namespace
}  // namespace velk::cli
