#include "internal/triggers/dispatcher.h"

#include <gtest/gtest.h>

#include "internal/triggers/text.h"
#include "test/support/http_server.h"

namespace velk::triggers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HTTPServer;
using testsupport::Reply;

Deadline soon(std::chrono::milliseconds d = 5000ms) { return std::chrono::steady_clock::now() + d; }

TEST(SanitizeBody, Cases) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  const std::string a600(600, 'a'), a121(121, 't'), a120(120, 't');
  // "é" is two bytes: 498 ASCII bytes and one "é" put the cut inside it.
  const std::string multi = std::string(498, 'x') + "é" + "yyy";
  for (const auto& c : std::vector<Case>{
           {"a\rb\x07"
            "c```d\te\nf\x7f",
            0, "a·b·cʼʼʼd\te\nf·"},
           {a600, 0, std::string(499, 'a') + "…"},
           {a600, 1000, a600},
           {a120, 120, a120},
           {a121, 120, std::string(119, 't') + "…"},
           {multi, 500, std::string(498, 'x') + "…"},
           {"bad\xff"
            "byte",
            0,
            "bad\xEF\xBF\xBD"
            "byte"},
       }) {
    std::string got = SanitizeBody(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 20);
    EXPECT_EQ(ValidUTF8(got), got) << "always valid UTF-8";
  }
  EXPECT_EQ(ActionHint("room.invitation"), "join room");
  EXPECT_EQ(ActionHint("task.resurfaced"), "review");
  EXPECT_EQ(CutReason(std::string(300, 'e')), std::string(199, 'e') + "…");
}

TEST(WakeupPayload, WireForm) {
  WakeupPayload p{
      .IdempotencyKey = "k", .EventClass = "c", .Title = "t", .Body = "b", .SentAt = Clock::now()};
  json j = json::parse(ToJSON(p).dump());
  std::vector<std::string> keys;
  const nlohmann::ordered_json wire = ToJSON(p);
  for (auto& [k, v] : wire.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"idempotency_key", "event_class", "title", "body",
                                            "sent_at"}));
  EXPECT_EQ(PayloadFromJSON(j).IdempotencyKey, "k");
}

// A connector that answers as told and keeps what it got.
class fakeConn : public Connector {
 public:
  Capabilities caps{};
  bool local = true;
  std::function<WakeupResult(const WakeupPayload&)> answer = [](const WakeupPayload&) {
    return WakeupResult{.Accepted = true, .BackendMsg = "ok"};
  };
  std::vector<WakeupPayload> got;
  Capabilities Caps() const override { return caps; }
  void Health(Deadline) override {}
  std::string Kind() const override { return "fake"; }
  WakeupResult Wake(Deadline, const WakeupPayload& p) override {
    got.push_back(p);
    return answer(p);
  }
  bool Local() const override { return local; }
};

struct memHistory : HistoryRecorder {
  struct Row {
    std::string layer, outcome, reason;
  };
  std::vector<Row> rows;
  void RecordWakeup(const WatchEvent&, const std::string& layer, const std::string& outcome,
                    const std::string&, double, const std::string& reason,
                    std::chrono::nanoseconds) override {
    rows.push_back({layer, outcome, reason});
  }
};

TEST(Dispatcher, WakeFailRefuseAndSuppress) {
  auto conn = std::make_shared<fakeConn>();
  auto hist = std::make_shared<memHistory>();
  auto policy = std::make_shared<Policy>(nullptr, DefaultPolicyConfig(), Capabilities{});
  Dispatcher d("b1", conn, policy, hist, nullptr, "did:agent", "sess-1");
  Relevance pass{.Score = 0.9, .Threshold = 0.45, .Pass = true};
  WatchEvent e{.Key = "task.created:t1:x",
               .Class = "task.created",
               .TaskID = "t1",
               .Title = "T",
               .Snippet = "S"};

  conn->answer = [](const WakeupPayload&) -> WakeupResult {
    throw Error(ErrBackendUnreachable, std::string(300, 'e'));
  };
  EXPECT_THROW(d.Process(soon(), e, pass), Error);
  ASSERT_EQ(hist->rows.size(), 2u);
  EXPECT_EQ(hist->rows[1].outcome, "dispatch_failed");
  EXPECT_EQ(hist->rows[1].reason, std::string(199, 'e') + "…");

  conn->answer = [](const WakeupPayload&) {
    return WakeupResult{.Accepted = false, .BackendMsg = "busy"};
  };
  EXPECT_THROW(d.Process(soon(), e, pass), Error) << "the failed key is not held back";
  EXPECT_EQ(hist->rows[3].outcome, "dispatch_failed");
  EXPECT_EQ(hist->rows[3].reason, "busy");

  conn->answer = [](const WakeupPayload&) {
    return WakeupResult{.Accepted = true, .BackendMsg = "ok"};
  };
  d.Process(soon(), e, pass);
  EXPECT_EQ(hist->rows[4].layer, "wake");
  EXPECT_EQ(hist->rows[5].layer, "dispatch");
  EXPECT_EQ(hist->rows[5].outcome, "dispatched");
  const WakeupPayload& p = conn->got.back();
  EXPECT_EQ(p.DeepLink, "velk://tasks/t1");
  EXPECT_EQ(p.ActionHint, "review task");
  EXPECT_EQ(p.TargetDID, "did:agent");
  EXPECT_EQ(p.SessionID, "sess-1");

  Decision again = d.Process(soon(), e, pass);
  EXPECT_EQ(again.Reason, "duplicate within dedup window");
  EXPECT_EQ(hist->rows.back().layer, "noted");
  EXPECT_EQ(conn->got.size(), 3u);
}

TEST(Dispatcher, DecryptedTextsStayOnThisMachine) {
  for (bool local : {true, false}) {
    auto conn = std::make_shared<fakeConn>();
    conn->local = local;
    conn->caps.SupportsRichLink = false;
    Dispatcher d("b", conn, std::make_shared<Policy>(nullptr, DefaultPolicyConfig(), conn->caps),
                 nullptr, nullptr, "", "");
    WatchEvent e{.Key = "k",
                 .Class = "dm.received",
                 .PeerDID = "did:b",
                 .TaskID = "t",
                 .Title = "Direct message",
                 .Snippet = "the secret",
                 .Raw = {{"local_only", "1"}}};
    d.Process(soon(), e, Relevance{.Score = 1, .Pass = true});
    ASSERT_EQ(conn->got.size(), 1u);
    EXPECT_EQ(conn->got[0].Body, local ? "the secret" : kEncryptedDMSnippet);
    EXPECT_EQ(conn->got[0].DeepLink, "") << "no rich links on this connector";
  }
}

TEST(HTTPConnector, AnswersOfTheRuntime) {
  HTTPServer srv(
      {{"/api/v1/wakeup", Reply{.Status = 200, .Body = ""}}, {"/health", Reply{.Status = 204}}});
  HTTPConnector c("hermes", {.Endpoint = srv.URL("", "127.0.0.1") + "//", .Token = "tok-secret"});
  EXPECT_TRUE(c.Local());
  WakeupPayload p{.IdempotencyKey = "key-1",
                  .EventClass = "task.created",
                  .Title = "t",
                  .SentAt = Clock::now()};
  WakeupResult r = c.Wake(soon(), p);
  EXPECT_TRUE(r.Accepted);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/v1/wakeup");
  EXPECT_EQ(reqs[0].Header("Idempotency-Key"), "key-1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_NO_THROW(c.Health(soon()));

  struct Case {
    Reply reply;
    std::function<void(const WakeupResult*, const Error*)> check;
  };
  for (const auto& k : std::vector<Case>{
           {Reply{.Body = R"({"accepted":false,"backend_msg":"no"})"},
            [](const WakeupResult*r, const Error*) {
              ASSERT_TRUE(r);
              EXPECT_FALSE(r->Accepted);
              EXPECT_EQ(r->BackendMsg, "no");
            }},
           {Reply{.Body = std::string(300, 'p')},
            [](const WakeupResult*r, const Error*) {
              ASSERT_TRUE(r);
              EXPECT_TRUE(r->Accepted);
              EXPECT_EQ(r->BackendMsg, std::string(200, 'p') + "…");
            }},
           {Reply{.Status = 401},
            [](const WakeupResult*, const Error*e) {
              ASSERT_TRUE(e);
              EXPECT_STREQ(e->what(), "agentbackend: unauthorized");
            }},
           {Reply{.Status = 500, .Body = std::string(300, 'x')},
            [](const WakeupResult*, const Error*e) {
              ASSERT_TRUE(e);
              EXPECT_TRUE(Is(*e, ErrBackendUnreachable));
              EXPECT_NE(std::string(e->what()).find("status 500 body=xxx"), std::string::npos);
              EXPECT_EQ(std::string(e->what()).find("tok-secret"), std::string::npos);
            }},
       }) {
    srv.SetReply("/api/v1/wakeup", k.reply);
    try {
      WakeupResult got = c.Wake(soon(), p);
      k.check(&got, nullptr);
    } catch (const Error& e) {
      k.check(nullptr, &e);
    }
  }
  srv.SetReply("/health", Reply{.Status = 403});
  try {
    c.Health(soon());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrUnauthorized));
  }
  WakeupPayload nokey = p;
  nokey.IdempotencyKey.clear();
  int before = srv.RequestCount();
  EXPECT_THROW(c.Wake(soon(), nokey), Error);
  EXPECT_EQ(srv.RequestCount(), before) << "nothing is sent without a key";
}

TEST(HTTPConnector, SlowRuntimeIsCutOffAtTheDeadline) {
  HTTPServer srv({{"/api/v1/wakeup", Reply{.Delay = 3000ms}}});
  HTTPConnector c("openclaw", {.Endpoint = srv.URL("", "127.0.0.1")});
  auto start = std::chrono::steady_clock::now();
  try {
    c.Wake(soon(300ms), {.IdempotencyKey = "k", .EventClass = "c"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrBackendUnreachable));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(IsLoopbackURL, Cases) {
  for (const auto& [url, want] : std::vector<std::pair<std::string, bool>>{
           {"http://127.0.0.1:7878", true},
           {"http://localhost", true},
           {"http://[::1]:80/x", true},
           {"http://127.1.2.3", true},
           {"http://127.0.0.1.evil.example", false},
           {"http://user@10.0.0.1", false},
           {"https://example.com", false},
           {"127.0.0.1", false},
       }) {
    EXPECT_EQ(IsLoopbackURL(url), want) << url;
  }
}

}  // namespace
}  // namespace velk::triggers
