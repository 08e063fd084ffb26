// Probing against mocks, some of them on the usual local ports: the tests run in a private
// network namespace, where those ports are free and nothing leaves the machine.
#include "internal/triggers/probe.h"

#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "internal/triggers/service.h"
#include "test/support/mock_openai.h"

namespace velk::triggers {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testsupport::MockOpenAI;

int freePort() {
  MockOpenAI m;
  return m.Port();  // closed again when m goes
}

TEST(Probe, Cases) {
  MockOpenAI models;
  models.Set("/v1/models", {.body = R"({"data":[{"id":""},{"id":"llama"}]})"});
  ProbeResult r = Probe(models.URL() + "//", "", milliseconds(2000));
  EXPECT_EQ(r.Endpoint, models.URL());
  EXPECT_TRUE(r.Reachable);
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].BindingBackend, "openai_responses");
  EXPECT_EQ(r.Candidates[1].BindingBackend, "openai_chat");
  EXPECT_EQ(r.Models, std::vector<std::string>{"llama"});

  models.Set("/v1/models", {.body = "not json"});
  json j = ToJSON(Probe(models.URL(), "", milliseconds(2000)));
  EXPECT_TRUE(j["reachable"].get<bool>());
  EXPECT_EQ(j["candidates"].size(), 2u);
  EXPECT_FALSE(j.contains("models"));

  MockOpenAI health;
  health.Set("/health", {.status = 204, .body = ""});
  r = Probe(health.URL(), "", milliseconds(2000));
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].BindingBackend, "openclaw");
  EXPECT_EQ(r.Candidates[1].BindingBackend, "hermes");

  MockOpenAI nothing;  // 404 everywhere
  r = Probe(nothing.URL(), "", milliseconds(2000));
  EXPECT_TRUE(r.Reachable);
  EXPECT_EQ(r.Error, "reachable but no wake-up protocol detected (no /v1/models, no /health)");
  EXPECT_EQ(ToJSON(r)["candidates"], nullptr);
  nothing.Set("/", {.status = 503});
  r = Probe(nothing.URL(), "", milliseconds(2000));
  EXPECT_FALSE(r.Reachable);
  EXPECT_EQ(r.Error, "no supported protocol found");

  r = Probe("http://127.0.0.1:" + std::to_string(freePort()), "", milliseconds(2000));
  EXPECT_FALSE(r.Reachable);
  EXPECT_NE(r.Error.find("connection refused"), std::string::npos) << r.Error;
  EXPECT_EQ(Probe("", "", milliseconds(2000)).Error, "empty endpoint");
}

daemon::Response scanCall(const std::string& body, bool root,
                          void (*h)(const daemon::Request&, daemon::Response&, ProbeCaller)) {
  daemon::Request q;
  q.Method = "POST";
  q.Body = body;
  daemon::Response a;
  h(q, a, ProbeCaller{.Root = root});
  return a;
}

// Mocks on two of the usual ports: the token never reaches them unless the caller named them.
TEST(Scan, DefaultsGetNoTokenNamedEndpointsDo) {
  std::unique_ptr<MockOpenAI> hermes, openclaw;
  try {
    hermes = std::make_unique<MockOpenAI>(8642);
    openclaw = std::make_unique<MockOpenAI>(7860);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "usual ports taken (not in a private namespace?): " << e.what();
  }
  hermes->Set("/v1/models", {.body = R"({"data":[{"id":"hermes-3"}]})"});
  openclaw->Set("/health", {.body = "{}"});
  auto a = scanCall(R"({"token":"secret","timeout_ms":500})", true, handleTriggerScan);
  ASSERT_EQ(a.Status, 200);
  json out = json::parse(a.Body);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0]["endpoint"], "http://127.0.0.1:8642");
  EXPECT_EQ(out[0]["models"], json::array({"hermes-3"}));
  EXPECT_EQ(out[1]["candidates"][0]["backend"], "openclaw");
  EXPECT_FALSE(out[2]["reachable"].get<bool>());
  for (auto* m : {hermes.get(), openclaw.get()}) {
    for (const auto& r : m->Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.target;
  }
  // Named, the endpoint gets the token.
  a = scanCall(R"({"endpoints":["http://127.0.0.1:8642/"],"token":"secret"})", true,
               handleTriggerScan);
  out = json::parse(a.Body);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["endpoint"], "http://127.0.0.1:8642");
  EXPECT_EQ(hermes->Requests().back().Header("Authorization"), "Bearer secret");
  // A scoped caller probes loopback only.
  a = scanCall(R"({"endpoints":["http://10.255.255.1:80",""]})", false, handleTriggerScan);
  out = json::parse(a.Body);
  EXPECT_EQ(out[0]["error"], "not probed: a scoped token may probe only loopback endpoints");
  EXPECT_EQ(out[1]["error"], "empty endpoint");
}

class Autobind : public ::testing::Test {
 protected:
  store::testing::TempDB db;
  Service svc{TriggerStore(db.st->DB()), std::make_shared<Bus>(), nullptr};

  daemon::Response bind(const std::string& body) {
    daemon::Request q;
    q.Body = body;
    daemon::Response a;
    handleTriggerAutobind(&svc, q, a, ProbeCaller{.Root = true}, "did:key:me", "me");
    return a;
  }
};

TEST_F(Autobind, PreferTableAndAnswers) {
  MockOpenAI models;
  models.Set("/v1/models", {.body = R"({"data":[{"id":"first"},{"id":"second"}]})"});
  struct Case {
    std::string prefer, backend;
  };
  for (const Case& c : std::vector<Case>{{"hermes", "openai_responses"},
                                         {"chat", "openai_chat"},
                                         {"openai_chat", "openai_chat"},
                                         {"", "openai_responses"},
                                         {"responses", "openai_responses"}}) {
    SCOPED_TRACE(c.prefer);
    auto a = bind(json{{"endpoint", models.URL()}, {"prefer", c.prefer}}.dump());
    ASSERT_EQ(a.Status, 200) << a.Body;
    json out = json::parse(a.Body);
    EXPECT_EQ(out["chosen"]["backend"], c.backend);
    EXPECT_EQ(out["binding"]["name"], "auto");
    EXPECT_EQ(out["binding"]["backend"], c.backend);
    EXPECT_EQ(out["binding"]["config"]["model"], "first");
    EXPECT_EQ(out["binding"]["config"]["path"], out["chosen"]["path"]);
    EXPECT_EQ(out["binding"]["agent_did"], "did:key:me");
  }
  MockOpenAI bare;  // reachable, no candidates
  auto a = bind(json{{"endpoint", bare.URL()}}.dump());
  EXPECT_EQ(a.Status, 404);
  EXPECT_EQ(json::parse(a.Body)["message"],
            "no wake-up capable endpoint found; try `velk trigger scan` to see details");
  a = bind("");
  EXPECT_EQ(a.Status, 400);
  EXPECT_TRUE(json::parse(a.Body)["message"].get<std::string>().starts_with("bad json: "));
  daemon::Request q;
  daemon::Response none;
  handleTriggerAutobind(nullptr, q, none, ProbeCaller{.Root = true}, "", "");
  EXPECT_EQ(none.Status, 503);
}

}  // namespace
}  // namespace velk::triggers
