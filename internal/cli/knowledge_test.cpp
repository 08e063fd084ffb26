#include "internal/cli/knowledge.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "test/support/http_server.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using testsupport::HTTPServer;

// The words of `velk knowledge` become one request each, with the values the table gives.
TEST(KnowledgeWords, Requests) {
  HTTPServer srv({{"/api/knowledge/feed", {.Body = R"({"count":0,"graphs":[]})"}},
                  {"/api/knowledge/search", {.Body = "[]"}},
                  {"/api/knowledge/findagent", {.Body = "[]"}},
                  {"/api/knowledge/findagent/orchestrate", {.Body = "{}"}},
                  {"/api/knowledge/publish", {.Status = 201, .Body = R"({"graph_id":"g"})"}},
                  {"/api/knowledge/ab%20c", {.Body = R"({"graph":{"id":"ab c"}})"}}});
  Client c = NewClient(srv.Port());
  struct Case {
    std::vector<std::string> words;
    std::string target;
    json body;  // null: no body checked
  };
  const std::vector<Case> cases = {
      {{"list", "-n", "5"}, "/api/knowledge/feed?limit=5", nullptr},
      {{"list", "-n", "0"}, "/api/knowledge/feed?limit=20", nullptr},
      {{"feed", "--limit", "word"}, "/api/knowledge/feed?limit=20", nullptr},
      {{"list", "-n"}, "/api/knowledge/feed?limit=20", nullptr},
      {{"list", "-n", "3", "-n", "7"}, "/api/knowledge/feed?limit=7", nullptr},
      {{"get", "ab c", "more"}, "/api/knowledge/ab%20c", nullptr},
      {{"search", "3D", "printing"},
       "/api/knowledge/search",
       {{"query", "3D printing"}, {"max_results", 20}}},
      {{"publish", "a", "b", "c", "--tags=alpha,beta"},
       "/api/knowledge/publish",
       {{"title", ""}, {"content", "a b c"}, {"tags", json::array({"alpha", "beta"})}}},
      {{"publish", "--title", "T", "x"},
       "/api/knowledge/publish",
       {{"title", "T"}, {"content", "x"}, {"tags", nullptr}}},
      {{"publish", "--tags=alpha, beta", "x"},
       "/api/knowledge/publish",
       {{"title", ""}, {"content", "x"}, {"tags", json::array({"alpha", " beta"})}}},
      {{"find", "summarize", "a", "text"},
       "/api/knowledge/findagent",
       {{"query", "summarize a text"}, {"max_results", 10}}},
      {{"findagent", "x", "y"},
       "/api/knowledge/findagent",
       {{"query", "x y"}, {"max_results", 10}}},
      {{"orchestrate", "plan", "it"},
       "/api/knowledge/findagent/orchestrate",
       {{"query", "plan it"}, {"max_results", 10}}},
      {{"publish", "--tags=", "x", "--title"},
       "/api/knowledge/publish",
       {{"title", ""}, {"content", "x --title"}, {"tags", json::array({""})}}},
  };
  for (const auto& k : cases) {
    const size_t before = srv.Requests().size();
    ASSERT_NO_THROW(HandleKnowledgeSubcommand(c, k.words)) << k.words[0];
    auto log = srv.Requests();
    ASSERT_EQ(log.size(), before + 1) << k.words[0];
    EXPECT_EQ(log.back().Target, k.target) << k.words[0];
    if (!k.body.is_null()) EXPECT_EQ(json::parse(log.back().Body), k.body) << k.words[0];
  }
}

TEST(KnowledgeWords, ArgumentErrorsBeforeAnyRequest) {
  Client c = NewClient(1);
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  for (const auto& k : std::vector<Case>{
           {{"get"}, "usage: velk knowledge show <id>"},
           {{"search"}, "usage: velk knowledge search <query>"},
           {{"publish", "--title", "only"},
            "usage: velk knowledge publish --title \"...\" --tags a,b \"content\""},
           {{"helps"},
            "unknown knowledge sub-command: helps\n  Run 'velk knowledge' to see available "
            "commands"},
           {{"find"}, "usage: velk knowledge find <query>"},
           {{"orchestrate"}, "usage: velk knowledge orchestrate <query>"},
       }) {
    try {
      HandleKnowledgeSubcommand(c, k.words);
      ADD_FAILURE() << k.words[0];
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), k.err);
    }
  }
}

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

// The finder, plan and search words render the daemon's answers as lines, and print an answer
// they do not expect (or any answer with --json) as it came.
TEST(FinderWords, HumanLines) {
  const std::string hits =
      R"([{"intent":"Summarize","score":0.4125,"poi_trust":"unverified","description":"Shorten a text"},)"
      R"({"intent":"Other","score":0.3}])";
  const std::string zh = R"({"detected_lang":"zh","english_hint":"h","results":[]})";
  const std::string plan =
      R"({"query":"q","detected_lang":"en","warning":"1 slot(s) matched historically dangerous )"
      R"(operations — review before executing","dangerous_ops":[{"verb":"deploy","entity_name":)"
      R"("prod","failure_rate":0.5}],"best_template":{"template_id":"t1","intent":"Summarize",)"
      R"("description":"d","score":0.5,"poi_trust":"emerging","slot_bindings":[{"slot_id":"s1",)"
      R"("slot_label":"read","mode":"self","reason":"why"},7,{"slot_id":"s2","slot_label":"write",)"
      R"("mode":"outsource","agent_uri":"agent://b"}],"edges":[{"from":"s1","to":"s2","type":"seq"}]},)"
      R"("results":[{"intent":"Summarize","score":0.5},{"intent":"Alt","score":0.25}],)"
      R"("outsource_slots":1,"self_slots":1})";
  const std::string empty_plan = R"({"query":"q","detected_lang":"en","results":[],)"
                                 R"("outsource_slots":0,"self_slots":0})";
  const std::string found =
      R"({"results":[{"type":"task","id":"t","name":"Fix it","description":"bug","skills":["a"," b"],)"
      R"("score":0.8,"source":"tasks","status":"open","reward":50},{"type":"knowledge","id":"k",)"
      R"("name":"Tmpl","score":0.34,"source":"findagent"},{"type":"other","id":"p","name":"agent://x",)"
      R"("score":0,"source":"mesh:ans"}],"query":"fix","elapsed":"1ms","counts":{}})";
  struct Case {
    const char* name;
    std::string path, body;
    std::function<void(Client&)> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hits", "/api/knowledge/findagent", hits, [](Client& c) { c.FindAgent("q"); },
       "\033[1m2 results:\033[0m\n  1. \033[36mSummarize\033[0m (score: 0.41, trust: unverified)\n"
       "     Shorten a text\n  2. \033[36mOther\033[0m (score: 0.3)\n"},
      {"no hit", "/api/knowledge/findagent", "[]", [](Client& c) { c.FindAgent("q"); },
       "No results found.\n"},
      {"another language", "/api/knowledge/findagent", zh, [](Client& c) { c.FindAgent("q"); },
       zh + "\n"},
      {"plan", "/api/knowledge/findagent/orchestrate", plan, [](Client& c) { c.Orchestrate("q"); },
       "\033[1;36mOrchestration Plan\033[0m\n  Language: en\n"
       "  \033[33mWarning: 1 slot(s) matched historically dangerous operations — review before "
       "executing\033[0m\n    ⚠ deploy prod (failure rate 0.5)\n"
       "\n  \033[1mBest Match:\033[0m Summarize\n  d\n  Template: t1  (score: 0.5, trust: "
       "emerging)\n"
       "\n  \033[1mSlots (3):\033[0m\n    1. 👤 read [self] (why)\n"
       "    3. 🌐 write [outsource] → \033[33magent://b\033[0m\n"
       "\n  \033[1mDependencies:\033[0m\n    s1 → s2 (seq)\n"
       "\n  Summary: 1 outsourced, 1 self\n"
       "\n  \033[1mOther matches (1):\033[0m\n    2. Alt (score: 0.25)\n"},
      {"plan without match", "/api/knowledge/findagent/orchestrate", empty_plan,
       [](Client& c) { c.Orchestrate("q"); },
       "\033[1;36mOrchestration Plan\033[0m\n  Language: en\n\n  Summary: 0 outsourced, 0 self\n"},
      {"search", "/api/search", found, [](Client& c) { c.Search("fix"); },
       "\33[1;36mVelmora Search\33[0m  q=\"fix\"  3 result(s)  (1ms)\n"
       "  [1] [task]       Fix it  (0.80)\n       bug\n       tags: a,  b\n"
       "       status: open  reward: 50 Shell\n"
       "  [2] [knowledge]  Tmpl  (0.34)\n"
       "  [3] [agent]      agent://x\n"},
      {"search without hits", "/api/search", R"({"results":null,"query":"zz","elapsed":"1ms"})",
       [](Client& c) { c.Search("zz"); },
       "\33[1;36mVelmora Search\33[0m  q=\"zz\"  0 result(s)  (1ms)\n  No results found.\n"
       "  Try broader terms, or use: velk discover <query>\n"},
  };
  for (const auto& k : cases) {
    std::map<std::string, testsupport::Reply> replies{{k.path, {.Body = k.body}}};
    HTTPServer srv(replies);
    Client c = NewClient(srv.Port());
    EXPECT_EQ(output([&] { k.call(c); }), k.want) << k.name;
    c.JSONOutput = true;
    EXPECT_EQ(output([&] { k.call(c); }), k.body + "\n") << k.name;
  }
}

}  // namespace
}  // namespace velk::cli
