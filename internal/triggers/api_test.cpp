#include "internal/triggers/api.h"

#include <gtest/gtest.h>

#include "internal/store/testutil.h"

namespace velk::triggers {
namespace {

using daemon::Request;
using daemon::Response;
using nlohmann::json;
using store::testing::TempDB;

using Handler = void (*)(Service*, const Request&, Response&);

struct Call {
  Handler h;
  std::string body{};
  std::map<std::string, std::string, std::less<>> path{};
  std::string query{};
};

Response call(Service* s, const Call& c) {
  Request q;
  q.Method = "POST";
  q.Body = c.body;
  q.PathValues = c.path;
  q.RawQuery = c.query;
  Response a;
  try {
    c.h(s, q, a);
  } catch (const daemon::HTTPError& e) {
    a = Response{};
    a.Error(e.Status(), e.Body());
  }
  return a;
}

json message(const Response& a) { return json::parse(a.Body).value("message", ""); }

TEST(TriggerAPI, WithoutAService) {
  Response st = call(nullptr, {handleTriggerStatus});
  EXPECT_EQ(json::parse(st.Body), (json{{"enabled", false},
                                        {"binding_count", 0},
                                        {"bindings", json::array()},
                                        {"dropped_events", 0}}));
  EXPECT_EQ(json::parse(call(nullptr, {handleTriggerBindList}).Body), json::array());
  EXPECT_EQ(json::parse(call(nullptr, {handleTriggerHistory}).Body), json::array());
  for (Handler h : {handleTriggerEnable, handleTriggerDisable, handleTriggerBindCreate,
                    handleTriggerBindDelete, handleTriggerBindConfirm, handleTriggerBindHealth,
                    handleTriggerDryRun, handleTriggerExplain}) {
    Response a = call(nullptr, {h, "{}"});
    EXPECT_EQ(a.Status, 503);
    EXPECT_EQ(message(a), "trigger not initialized");
  }
}

TEST(TriggerAPI, RouteTable) {
  TempDB db;
  Service svc(TriggerStore(db.st->DB()), std::make_shared<Bus>(), nullptr);
  Service* s = &svc;
  Response empty = call(s, {handleTriggerBindList});
  EXPECT_EQ(empty.Body, "null\n");
  EXPECT_TRUE(json::parse(call(s, {handleTriggerStatus}).Body)["bindings"].is_null());

  struct Case {
    std::string name;
    Call c;
    int status;
    std::string msg;  // a prefix of the message, when not empty
  };
  const std::string create =
      R"({"name":"h","backend":"hermes","endpoint":"http://127.0.0.1:9","token":"rt-secret",
          "policy":{"min_score":{"task.created":0}}})";
  for (const auto& k : std::vector<Case>{
           {"empty body", {handleTriggerBindCreate, ""}, 400, "bad json: "},
           {"no backend",
            {handleTriggerBindCreate, R"({"name":"x"})"},
            400,
            "name and backend are required"},
           {"unknown backend",
            {handleTriggerBindCreate, R"({"name":"x","backend":"nope"})"},
            400,
            "trigger: unknown backend \"nope\""},
           {"exec absent",
            {handleTriggerBindCreate, R"({"name":"x","backend":"exec"})"},
            400,
            "agentbackend.NewExec: command is empty"},
           {"wrong type",
            {handleTriggerBindCreate, R"({"name":1,"backend":"noop"})"},
            400,
            "bad json: "},
           {"create", {handleTriggerBindCreate, create}, 200, ""},
           {"create noop", {handleTriggerBindCreate, R"({"name":"n","backend":"noop"})"}, 200, ""},
           {"delete unknown",
            {handleTriggerBindDelete, "", {{"name", "zz"}}},
            404,
            "binding not found: zz"},
           {"delete empty", {handleTriggerBindDelete, "", {{"name", ""}}}, 400, "name required"},
           {"confirm unknown",
            {handleTriggerBindConfirm, R"({"session_token":"x"})", {{"name", "zz"}}},
            401,
            "agent binding not found"},
           {"confirm wrong",
            {handleTriggerBindConfirm, R"({"session_token":"x"})", {{"name", "h"}}},
            401,
            "trigger: session token mismatch"},
           {"confirm bad json",
            {handleTriggerBindConfirm, "{", {{"name", "h"}}},
            400,
            "bad json: "},
           {"dry run empty", {handleTriggerDryRun, ""}, 400, "bad json: "},
           {"explain not json", {handleTriggerExplain, "nope"}, 400, "bad json: "},
           {"enable", {handleTriggerEnable}, 200, ""},
           {"disable", {handleTriggerDisable}, 200, ""},
           {"disable again", {handleTriggerDisable}, 200, ""},
       }) {
    Response a = call(s, k.c);
    EXPECT_EQ(a.Status, k.status) << k.name << ": " << a.Body;
    if (!k.msg.empty()) {
      EXPECT_EQ(message(a).get<std::string>().rfind(k.msg, 0), 0u) << k.name << ": " << a.Body;
    }
  }

  // Secrets: the runtime token never leaves; the session token only in the create answer.
  Response created = call(s, {handleTriggerBindCreate, create});
  json b = json::parse(created.Body);
  EXPECT_FALSE(b.contains("token"));
  ASSERT_TRUE(b.contains("session_token"));
  EXPECT_EQ(b["session_state"], "pending");
  for (Handler h : {handleTriggerStatus, handleTriggerBindList}) {
    std::string body = call(s, {h}).Body;
    EXPECT_EQ(body.find("rt-secret"), std::string::npos) << body;
    EXPECT_EQ(body.find(b["session_token"].get<std::string>()), std::string::npos) << body;
  }
  Response confirmed =
      call(s, {handleTriggerBindConfirm,
               json{{"session_token", b["session_token"]}, {"runtime_id", "r1"}}.dump(),
               {{"name", "h"}}});
  ASSERT_EQ(confirmed.Status, 200) << confirmed.Body;
  json cj = json::parse(confirmed.Body);
  EXPECT_EQ(cj["session_state"], "live");
  EXPECT_EQ(cj["runtime_session_id"], "r1");
  EXPECT_FALSE(cj.contains("session_token"));

  // Health of a runtime that is not there, and of a name without a pipeline.
  json h = json::parse(call(s, {handleTriggerBindHealth, "", {{"name", "h"}}}).Body);
  EXPECT_EQ(h["healthy"], false);
  json none = json::parse(call(s, {handleTriggerBindHealth, "", {{"name", "zz"}}}).Body);
  EXPECT_EQ(none,
            (json{{"binding", "zz"}, {"healthy", false}, {"error", "agent binding not found"}}));
  EXPECT_EQ(json::parse(call(s, {handleTriggerBindHealth, "", {{"name", "n"}}}).Body)["healthy"],
            true);

  // Dry run: urgency words, a binding disabled in the database (loaded at the next start).
  db.st->DB().Exec("UPDATE agent_bindings SET enabled = 0 WHERE name = 'n'");
  svc.Start();
  json dry = json::parse(
      call(s, {handleTriggerDryRun, R"({"class":"task.created","title":"t","urgency":"HIGH"})"})
          .Body);
  ASSERT_EQ(dry.size(), 2u);
  for (const auto& r : dry) {
    if (r["binding"] == "n") {
      EXPECT_EQ(r["skipped"], "binding disabled");
      EXPECT_EQ(r["decision"]["outcome"], "");
    } else {
      EXPECT_EQ(r["decision"]["outcome"], "wake_decided");
    }
    EXPECT_EQ(r["score"], dry[0]["score"]);
  }
  EXPECT_EQ(DryRunToEvent(json{{"class", "task.created"}, {"urgency", "HIGH"}}).Level,
            Urgency::kHigh);
  EXPECT_EQ(DryRunToEvent(json{{"class", "task.updated"}}).Level, Urgency::kLow);
  EXPECT_EQ(DryRunToEvent(json{{"class", "bb.deliberation.completed"}, {"urgency", "loud"}}).Level,
            Urgency::kHigh);

  // Explain, bare and wrapped, and null "event" read as bare.
  const std::string ev = R"({"class":"dm.received","peer_did":"did:p","direct":true})";
  json bare = json::parse(call(s, {handleTriggerExplain, ev}).Body);
  json wrapped = json::parse(call(s, {handleTriggerExplain, "{\"event\":" + ev + "}"}).Body);
  EXPECT_EQ(bare["event_key"], wrapped["event_key"]);
  EXPECT_EQ(bare["pass"], true);
  json nulled = json::parse(call(s, {handleTriggerExplain, R"({"event":null,"class":"x"})"}).Body);
  EXPECT_EQ(nulled["class"], "x");

  // History filters.
  TriggerStore st(db.st->DB());
  for (int i = 0; i < 150; i++) {
    WakeupHistoryRow r{.EventKey = "k",
                       .EventClass = i % 2 ? "a" : "b",
                       .BindingName = "h",
                       .Layer = "noted",
                       .Outcome = "suppressed"};
    st.InsertWakeupHistory(r);
  }
  for (const auto& [query, want] : std::vector<std::pair<std::string, size_t>>{
           {"", 100},
           {"limit=0", 100},
           {"limit=-3", 100},
           {"limit=x", 100},
           {"limit=7", 7},
           {"class=a&limit=500", 75},
           {"since=yesterday", 100},
           {"binding=other", 0},
           {"since=2000-01-01T00:00:00Z&outcome=suppressed&limit=1000", 150}}) {
    Response a = call(s, {handleTriggerHistory, "", {}, query});
    EXPECT_EQ(json::parse(a.Body).size(), want) << query;
  }
  EXPECT_EQ(json::parse(call(s, {handleTriggerBindDelete, "", {{"name", "h"}}}).Body),
            (json{{"deleted", "h"}}));
}

TEST(TriggerAPI, ExecBindingsNeedTheRootToken) {
  TempDB db;
  Service svc(TriggerStore(db.st->DB()), std::make_shared<Bus>(), nullptr);
  auto create = [&](const std::string& body, bool root) {
    Request q;
    q.Body = body;
    Response a;
    handleTriggerBindCreateAs(&svc, q, a, root);
    return a;
  };
  const std::string exec = R"({"name":"sh","backend":"exec","endpoint":"true"})";
  Response a = create(exec, false);
  EXPECT_EQ(a.Status, 403);
  EXPECT_EQ(message(a), "admin (root) token required for exec bindings");
  EXPECT_EQ(create(exec, true).Status, 200);
  // Nor may a scoped caller replace it with another kind.
  EXPECT_EQ(create(R"({"name":"sh","backend":"noop"})", false).Status, 403);
  EXPECT_EQ(create(R"({"name":"other","backend":"noop"})", false).Status, 200);
}

}  // namespace
}  // namespace velk::triggers
