#include "internal/triggers/openai.h"

#include <gtest/gtest.h>

#include "test/support/mock_openai.h"
#include "test/support/time_scale.h"

namespace velk::triggers {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testsupport::MockOpenAI;

Deadline within(milliseconds d) {
  return std::chrono::steady_clock::now() + testsupport::Scaled(d);
}

std::string wakeFailure(Connector& c, const WakeupPayload& p, Deadline d) {
  try {
    c.Wake(d, p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(OpenAIConfig, FromMap) {
  struct Case {
    const char* map;
    int max_tokens;
    milliseconds timeout;
    std::string system;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"max_tokens":0,"max_output_tokens":512})", 512, milliseconds(120000), ""},
           {R"({"max_tokens":100,"max_output_tokens":512})", 100, milliseconds(120000), ""},
           {R"({})", 256, milliseconds(120000), ""},
           {R"({"timeout_ms":"5000"})", 256, milliseconds(120000), ""},
           {R"({"timeout_ms":2500.9})", 256, milliseconds(2500), ""},
           {R"({"system":"S","instructions":"I"})", 256, milliseconds(120000), "S"},
           {R"({"instructions":"I"})", 256, milliseconds(120000), "I"},
       }) {
    SCOPED_TRACE(c.map);
    auto conn = OpenAIConnector::NewChat(OpenAIConfigFromMap("http://h/", "t", json::parse(c.map)),
                                         Capabilities{.MaxBodyChars = 0});
    EXPECT_EQ(conn->Config().MaxTokens, c.max_tokens);
    EXPECT_EQ(conn->Config().Timeout, c.timeout);
    EXPECT_EQ(conn->Config().System, c.system);
    EXPECT_EQ(conn->Config().Endpoint, "http://h");
  }
  auto h = OpenAIConfigFromMap("", "", json::parse(R"({"extra_headers":{"x-a":"1","x-b":2}})"));
  EXPECT_EQ(h.ExtraHeaders, (std::map<std::string, std::string>{{"x-a", "1"}}));
  auto blank = OpenAIConnector::NewChat(OpenAIConfig{.PromptTemplate = "   "}, Capabilities{});
  EXPECT_TRUE(blank->RenderPrompt(WakeupPayload{.EventClass = "c", .Title = "t"})
                  .starts_with("🔔 velk wake event [c]\nTitle: t\n\n"));
  try {
    OpenAIConnector::NewChat(OpenAIConfig{.PromptTemplate = "{{.Title"}, Capabilities{});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrInvalidPayload));
    EXPECT_TRUE(
        std::string(e.what()).starts_with("agentbackend: invalid payload: prompt_template: "));
  }
}

WakeupPayload taskPayload() {
  return WakeupPayload{.IdempotencyKey = "ev-1",
                       .EventClass = "task.created",
                       .Title = "Fix the build",
                       .Body = "it fails",
                       .ActionHint = "review task",
                       .DeepLink = "velk://tasks/t-1",
                       .Tags = {"go", "ci"},
                       .TaskID = "t-1",
                       .PeerDID = "did:key:zP"};
}

const char* kGuidance =
    "You are connected to a local Velmora daemon. To investigate, run velk\n"
    "commands via your shell tool, e.g.:\n"
    "  velk board                              # list open tasks\n"
    "  velk chat                               # DM inbox\n"
    "  velk brain feed                         # collective brain updates\n";

TEST(OpenAIPrompt, DefaultPromptWithAndWithoutATask) {
  auto c = OpenAIConnector::NewChat(OpenAIConfig{}, Capabilities{});
  EXPECT_EQ(c->RenderPrompt(taskPayload()),
            std::string("🔔 velk wake event [task.created]\n"
                        "Title: Fix the build\n"
                        "Task ID: t-1\n"
                        "From: did:key:zP\n"
                        "Snippet: it fails\n"
                        "Tags: go, ci\n"
                        "Suggested next step: review task\n"
                        "Link: velk://tasks/t-1\n\n") +
                kGuidance +
                "  velk task get t-1                  # inspect this task\n"
                "  velk task work-on t-1 --result \"…\" # claim + submit in one step\n"
                "Decide whether action is needed and respond accordingly.");
  EXPECT_EQ(c->RenderPrompt(WakeupPayload{.EventClass = "dm.received", .Title = "hi"}),
            std::string("🔔 velk wake event [dm.received]\nTitle: hi\n\n") + kGuidance +
                "Decide whether action is needed and respond accordingly.");
  // The prompt has no missing-key option: a missing Meta key shows Go's placeholder.
  auto own = OpenAIConnector::NewChat(OpenAIConfig{.PromptTemplate = "[{{.Meta.x}}]"}, {});
  EXPECT_EQ(own->RenderPrompt(WakeupPayload{}), "[<no value>]");
}

TEST(OpenAIBody, ChatAndResponsesBodiesByteForByte) {
  auto full = OpenAIConnector::NewChat(
      OpenAIConfig{.Model = "m", .System = " sys ", .Temperature = 0.5}, Capabilities{});
  WakeupPayload p{.IdempotencyKey = "k", .EventClass = "c", .SessionID = "s1"};
  EXPECT_EQ(full->BuildBody("hello", p),
            R"({"max_tokens":256,"messages":[{"content":" sys ","role":"system"},)"
            R"({"content":"hello","role":"user"}],"model":"m","stream":false,)"
            R"("temperature":0.5,"user":"s1"})");
  auto bare = OpenAIConnector::NewChat(OpenAIConfig{.System = "  "}, Capabilities{});
  EXPECT_EQ(bare->BuildBody("hi", WakeupPayload{}),
            R"({"max_tokens":256,"messages":[{"content":"hi","role":"user"}],"stream":false})");

  auto bg = OpenAIConnector::NewResponses(
      OpenAIConfig{.Model = "m", .System = "sys", .Background = true, .Stream = true},
      Capabilities{});
  EXPECT_EQ(bg->BuildBody("hi", WakeupPayload{}),
            R"({"background":true,"input":"hi","instructions":"sys","max_output_tokens":256,)"
            R"("model":"m","store":true})");
  auto meta = OpenAIConnector::NewResponses(OpenAIConfig{.Store = false}, Capabilities{});
  EXPECT_EQ(meta->BuildBody("hi", p),
            R"({"input":"hi","max_output_tokens":256,"metadata":{"velk_event_cls":"c",)"
            R"("velk_event_key":"k","velk_session_id":"s1"},"store":false})");
}

TEST(OpenAIParse, AnswersOfBothKinds) {
  auto chat = OpenAIConnector::NewChat(OpenAIConfig{}, Capabilities{});
  auto resp = OpenAIConnector::NewResponses(OpenAIConfig{}, Capabilities{});
  struct Case {
    OpenAIConnector* c;
    std::string body, id, msg;
  };
  for (const Case& k : std::vector<Case>{
           {chat.get(), R"({"id":"c1","choices":[]})", "c1", ""},
           {chat.get(), R"({"id":"c1","choices":[{"message":{"content":"ok"}}]})", "c1", "ok"},
           {chat.get(), "not json", "", "not json"},
           {chat.get(), "  ", "", ""},
           {resp.get(),
            R"({"id":"r1","output_text":"","output":[{"content":[{"text":""}]},)"
            R"({"content":[{"text":"second"}]}]})",
            "r1", "second"},
           {resp.get(), R"({"id":"r1","output_text":"direct"})", "r1", "direct"},
       }) {
    SCOPED_TRACE(k.body);
    WakeupResult r{.Accepted = true};
    k.c->ParseResponse(k.body, r);
    EXPECT_EQ(r.RuntimeID, k.id);
    EXPECT_EQ(r.BackendMsg, k.msg);
  }
}

TEST(OpenAIWake, SendsTheBodyAndHeadersAndReadsTheAnswer) {
  MockOpenAI mock;
  mock.Set("/v1/chat/completions",
           {.body = R"({"id":"chat-1","choices":[{"message":{"content":"on it"}}]})"});
  OpenAIConfig cfg = OpenAIConfigFromMap(
      mock.URL() + "/", "tok",
      json::parse(R"({"model":"m1","extra_headers":{"x-extra":"e","content-type":"text/x"}})"));
  auto c = OpenAIConnector::NewChat(cfg, Capabilities{});
  WakeupPayload p = taskPayload();
  WakeupResult r = c->Wake(within(milliseconds(10000)), p);
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.RuntimeID, "chat-1");
  EXPECT_EQ(r.BackendMsg, "on it");
  auto reqs = mock.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, c->BuildBody(c->RenderPrompt(p), p));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Idempotency-Key"), "ev-1");
  EXPECT_EQ(reqs[0].Header("X-Extra"), "e");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/x");

  mock.Set("/v1/chat/completions", {.status = 429, .body = std::string(300, 'r')});
  std::string err = wakeFailure(*c, p, within(milliseconds(10000)));
  EXPECT_EQ(err,
            "agentbackend: backend unreachable: status 429 body=" + std::string(200, 'r') + "…");
  mock.Set("/v1/chat/completions", {.status = 401});
  EXPECT_EQ(wakeFailure(*c, p, within(milliseconds(10000))), "agentbackend: unauthorized");
  EXPECT_EQ(wakeFailure(*c, WakeupPayload{.EventClass = "c"}, within(milliseconds(10000))),
            "agentbackend: invalid payload");

  mock.Set("/v1/models", {.body = "{}"});
  c->Health(within(milliseconds(10000)));
  mock.Set("/v1/models", {.status = 403});
  EXPECT_THROW(c->Health(within(milliseconds(10000))), Error);
}

TEST(OpenAIWake, StreamsCountAtTheFirstByteAndEndWithClose) {
  MockOpenAI mock;
  mock.Set("/v1/chat/completions", {.mode = MockOpenAI::Mode::kOneByteThenHang});
  auto c = OpenAIConnector::NewChat(OpenAIConfig{.Endpoint = mock.URL(), .Stream = true},
                                    Capabilities{});
  WakeupPayload p{.IdempotencyKey = "k", .EventClass = "c"};
  // The caller's deadline does not reach the stream: it has passed before the first byte.
  for (int i = 0; i < OpenAIConnector::kMaxStreams; i++) {
    WakeupResult r = c->Wake(std::chrono::steady_clock::now(), p);
    EXPECT_TRUE(r.Accepted);
    EXPECT_EQ(r.BackendMsg, "(streaming)");
  }
  EXPECT_EQ(c->ActiveStreams(), 4);
  std::string fifth = wakeFailure(*c, p, within(milliseconds(10000)));
  EXPECT_NE(fifth.find("binding already drains 4 streams"), std::string::npos) << fifth;
  EXPECT_EQ(mock.Requests().size(), 4u);
  c->Close();
  EXPECT_EQ(c->ActiveStreams(), 0);

  mock.Set("/v1/chat/completions", {.mode = MockOpenAI::Mode::kEmpty200});
  std::string err = wakeFailure(*c, p, within(milliseconds(10000)));
  EXPECT_EQ(err, "agentbackend: backend unreachable: stream read: EOF");
  mock.Set("/v1/chat/completions", {.status = 500, .body = "boom"});
  EXPECT_EQ(wakeFailure(*c, p, within(milliseconds(10000))),
            "agentbackend: backend unreachable: status 500 body=boom");
}

}  // namespace
}  // namespace velk::triggers
