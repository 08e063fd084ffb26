#include "internal/cli/knowledge.h"

#include <gtest/gtest.h>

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
           {{"orchestrate", "x"}, "velk knowledge orchestrate: not available in this build yet"},
       }) {
    try {
      HandleKnowledgeSubcommand(c, k.words);
      ADD_FAILURE() << k.words[0];
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), k.err);
    }
  }
}

}  // namespace
}  // namespace velk::cli
