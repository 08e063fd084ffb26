// Runtime output and peers' done-when items are outside input: random and mangled lines must
// parse (or fall back to a message) in bounded time without a crash.
#include <gtest/gtest.h>

#include <random>

#include "internal/kanban/audit.h"
#include "internal/kanban/kanban.h"
#include "internal/orchestrator/command_adapter.h"
#include "test/support/mutate.h"

namespace velk::orchestrator {
namespace {

std::string scramble(std::string s, std::mt19937& rng) {
  static const std::string bytes = "{}[]\":,0123456789-e.\\u\xff\xc3\n/*.. AKIA-----BEGIN ";
  return testsupport::MutateWith(std::move(s), rng, bytes, 8);
}

TEST(OrchestratorFuzz, EventLinesAlwaysParse) {
  const std::string seed =
      R"({"kind":"cost","tool_use_id":"t1","payload":{"tokens_in":12,"tokens_out":3},"emitted_at":5})";
  std::mt19937 rng(60);
  for (int i = 0; i < 4000; ++i) {
    std::string line = scramble(seed, rng);
    ParsedEvent ev = ParseEventLine(line);
    if (ev.Kind.empty()) continue;
    if (!ev.Payload.empty()) {
      auto p = nlohmann::json::parse(ev.Payload, nullptr, false);
      EXPECT_TRUE(p.is_object()) << line;
    }
  }
  EXPECT_EQ(ParseEventLine("not json").Kind, "message");
  EXPECT_EQ(ParseEventLine(R"({"kind":""})").Kind, "message");
  EXPECT_EQ(ParseEventLine(" \r").Kind, "");
  EXPECT_EQ(ParseEventLine(std::string(100, '[')).Kind, "message");
}

TEST(OrchestratorFuzz, DoneWhenItemsAndRedactionNeverCrash) {
  const std::string seed =
      "write /tmp/x/out/*.md and /tmp/x/../etc -----BEGIN RSA PRIVATE KEY-----\nAAA "
      "AKIAABCDEFGHIJKLMNOP";
  std::mt19937 rng(61);
  for (int i = 0; i < 3000; ++i) {
    std::string item = scramble(seed, rng);
    (void)kanban::isDoneWhenFileSatisfied(item, "/tmp/velk-fuzz-nonexistent");
    std::string text = item;
    kanban::RedactSecrets(text);
    std::string again = text;
    EXPECT_TRUE(kanban::RedactSecrets(again).empty()) << item;
    EXPECT_EQ(again, text);
  }
}

}  // namespace
}  // namespace velk::orchestrator
