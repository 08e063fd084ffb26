#include "internal/cli/kanban.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "test/support/http_server.h"
#include "test/support/process.h"

namespace velk::cli::kanban_words {
namespace {

using json = nlohmann::json;
using testsupport::HTTPServer;

std::string output(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

const std::string kCard =
    R"({"id":"t_1","title":"Write","board_id":"b1","column_key":"ready","state":"created",)"
    R"("publisher":"did:key:zP","deps_count_remaining":2,"failure_count":0,)"
    R"("created_at":"2025-01-01T00:00:00Z","acceptance_mode":"auto",)"
    R"("spec":{"goal":"g","done_when":["x"],"max_retries":2}})";

// Every word sends one request with the method, target and body its table gives, and prints its
// line.
TEST(KanbanWords, RequestsAndHumanLines) {
  testsupport::TempDir dir;
  const std::string spec = dir.path() + "/spec.json", batch = dir.path() + "/batch.json",
                    result = dir.path() + "/result.txt";
  std::ofstream(spec) << R"({"goal":"g"})";
  std::ofstream(batch) << R"({"items":[{"label":"a"}],"other":1})";
  std::ofstream(result) << "from file";
  HTTPServer srv({
      {"/api/board", {.Status = 200, .Body = "null"}},
      {"/api/board/b1",
       {.Body = R"({"id":"b1","name":"One","owner_did":"did:key:zP","archived_at":5})"}},
      {"/api/board/b1/subscribe", {.Body = "{}"}},
      {"/api/board/b1/archive", {.Body = R"({"status":"archived"})"}},
      {"/api/board/b1/cards",
       {.Body =
            R"([{"id":"t_1","title":"W","column_key":"ready","claimant":"did:key:zC","deps_count_remaining":1}])"}},
      {"/api/cards/t_1", {.Body = kCard}},
      {"/api/cards/t_1/move", {.Body = kCard}},
      {"/api/cards/t_1/submit",
       {.Body =
            R"({"card":{"column_key":"in_review"},"audit":{"pass":true,"warnings":["w1"],"missing_done_when":["m1"]}})"}},
      {"/api/cards/t_1/comments", {.Body = R"({"mention_count":1})"}},
      {"/api/cards/t_1/spawn-batch", {.Body = R"({"ids_by_label":{"a":"t_a"},"order":["a","b"]})"}},
      {"/api/cards/a%2Fb%20c:d@e/resume", {.Body = kCard}},
  });
  Client c = NewClient(srv.Port());
  struct Case {
    std::vector<std::string> words;
    std::string method, target;
    json body;  // checked when not null
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"list", "--include-archived", "--scope=a", "--scope=b c"},
       "GET",
       "/api/board?include_archived=1&scope=b+c",
       nullptr,
       "(no boards yet)\nTry: velk board create <id> --name=<name>\n"},
      {{"ls", "--include-archived=1"}, "GET", "/api/board", nullptr, ""},
      {{"info", "b1"},
       "GET",
       "/api/board/b1",
       nullptr,
       "📋 Board: b1\n   Name:        One\n   Owner:       did:key:zP\n   Status:      archived\n"},
      {{"sub", "b1", "--roles=, worker ,,orchestrator", "--max-wip=x"},
       "POST",
       "/api/board/b1/subscribe",
       {{"roles", {"worker", "orchestrator"}}},
       "✓ Subscribed to board b1\n  Roles:   worker, orchestrator\n"},
      {{"subscribe", "b1"},
       "POST",
       "/api/board/b1/subscribe",
       json::object(),
       "✓ Subscribed to board b1\n"},
      {{"archive", "b1"}, "POST", "/api/board/b1/archive", nullptr, "✓ Archived board b1\n"},
      {{"card", "ls", "b1", "--column=ready"},
       "GET",
       "/api/board/b1/cards?column=ready",
       nullptr,
       "  t_1  [ready] W  claimed=did:key:zC  deps=1\n"},
      {{"card", "new", "b1", "--title=T", "--spec-file=" + spec, "--depends-on= a, ,b ",
        "--reward=0"},
       "POST",
       "/api/board/b1/cards",
       {{"title", "T"}, {"description", ""}, {"spec", {{"goal", "g"}}}, {"depends_on", {"a", "b"}}},
       "📝 Card created:   [] \n"},
      {{"card", "show", "t_1"},
       "GET",
       "/api/cards/t_1",
       nullptr,
       "📝 Card: t_1\n   Title:       Write\n   Board:       b1\n"
       "   Column:      ready   (state=created)\n   Publisher:   did:key:zP\n"
       "   Deps:        2 remaining\n   Acceptance:  auto\n   Created:     2025-01-01T00:00:00Z\n"
       "   Spec:\n     goal:            g\n     done_when:\n       - x\n"
       "     max_retries:     2\n"},
      {{"card", "move", "t_1", "--to=in_progress"},
       "POST",
       "/api/cards/t_1/move",
       {{"to_column", "in_progress"}, {"reason", ""}},
       "✓ Moved t_1 \u2192 in_progress\n"},
      {{"card", "submit", "t_1", "--result-file=" + result, "--result=inline"},
       "POST",
       "/api/cards/t_1/submit",
       {{"result", "inline"}},
       "📤 Submitted t_1 \u2192 in_review\n⚠ w1\n  Missing done_when items:\n    - m1\n"},
      {{"card", "submit", "t_1", "--result=inline", "--result-file=" + result},
       "POST",
       "/api/cards/t_1/submit",
       {{"result", "from file"}},
       ""},
      {{"card", "comment", "t_1", "--body=hi @x"},
       "POST",
       "/api/cards/t_1/comments",
       {{"body", "hi @x"}},
       "💬 Comment posted (1 mention queued)\n"},
      {{"card", "spawn-batch", "t_1", "--from-file=" + batch},
       "POST",
       "/api/cards/t_1/spawn-batch",
       {{"items", {{{"label", "a"}}}}},
       "🌱 Spawned 2 cards under t_1:\n  a               \u2192 t_a\n  b               \u2192 \n"},
      {{"card", "resume", "a/b c:d@e"},
       "POST",
       "/api/cards/a%2Fb%20c:d@e/resume",
       nullptr,
       "▶  Resumed a/b c:d@e\n"},
  };
  for (const auto& k : cases) {
    const size_t before = srv.Requests().size();
    std::string out;
    ASSERT_NO_THROW(out = output([&] { dispatchKanbanBoardSubcommand(c, k.words); }))
        << k.words[0] << " " << k.words[1];
    auto log = srv.Requests();
    ASSERT_EQ(log.size(), before + 1) << k.words[1];
    EXPECT_EQ(log.back().Method, k.method) << k.words[1];
    EXPECT_EQ(log.back().Target, k.target) << k.words[1];
    if (!k.body.is_null()) {
      EXPECT_EQ(json::parse(log.back().Body), k.body) << k.words[1];
    }
    if (!k.out.empty()) {
      EXPECT_EQ(out, k.out) << k.words[1];
    }
  }
  // Machine mode prints the body of record words and the line of the others.
  c.JSONOutput = true;
  EXPECT_EQ(output([&] {
              dispatchKanbanBoardSubcommand(c, {"card", "show", "t_1"});
            }),
            kCard + "\n");
  EXPECT_EQ(output([&] {
              dispatchKanbanBoardSubcommand(c, {"card", "move", "t_1", "--to=blocked"});
            }),
            "✓ Moved t_1 \u2192 blocked\n");
}

TEST(KanbanWords, UsageAndUnknownWordsSendNothing) {
  HTTPServer srv({});
  Client c = NewClient(srv.Port());
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  for (const auto& k : std::vector<Case>{
           {{}, "usage: velk board <create|list|info|subscribe|unsub|archive> ..."},
           {{"create"},
            "usage: velk board create <id> --name=<name> [--scope=<s>] [--description=...]"},
           {{"create", "b1"},
            "usage: velk board create <id> --name=<name> [--scope=<s>] [--description=...]"},
           {{"nope"}, "unknown board subcommand \"nope\""},
           {{"card"},
            "usage: velk board card <new|list|show|move|pause|resume|spawn-batch|submit|review> "
            "..."},
           {{"card", "mention", "t"}, "unknown board card subcommand \"mention\""},
           {{"card", "--to=x"}, "unknown board card subcommand \"--to=x\""},
           {{"card", "move", "t_1"},
            "usage: velk board card move <id> --to=<column> [--reason=...]"},
           {{"card", "move", "--to=x", "t_1"},
            "usage: velk board card move <id> --to=<column> [--reason=...]"},
           {{"card", "heartbeat", "t_1", "--run-id=abc"},
            "usage: velk board card heartbeat <id> --run-id=N"},
           {{"card", "show"}, "usage: velk board card show <task-id>"},
           {{"card", "new", "b1", "--spec-file=/nonexistent/spec.json"},
            "read spec file: open /nonexistent/spec.json: No such file or directory"},
       }) {
    try {
      dispatchKanbanBoardSubcommand(c, k.words);
      ADD_FAILURE() << "no error for " << (k.words.empty() ? "" : k.words.back());
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), k.err);
    }
  }
  testsupport::TempDir dir;
  std::ofstream(dir.path() + "/list.json") << "[1]";
  try {
    dispatchKanbanBoardSubcommand(
        c, {"card", "new", "b1", "--spec-file=" + dir.path() + "/list.json"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "decode spec JSON: not a JSON object");
  }
  EXPECT_EQ(srv.Requests().size(), 0u);
  EXPECT_EQ(splitCSVNoEmpty(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace velk::cli::kanban_words
