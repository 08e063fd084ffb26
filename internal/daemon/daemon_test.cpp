#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/http.h"
#include "internal/daemon/router.h"
#include "internal/daemon/runtime.h"
#include "internal/daemon/tokens.h"
#include "internal/daemon/traces.h"
#include "internal/observability/metrics.h"
#include "internal/store/daemon.h"
#include "internal/store/store.h"
#include "internal/store/test_util.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

// A folder of its own per test, removed with it.
using TempDir = store::testing::TempDir;

Router testRouter() {
  Router r;
  for (const char* p :
       {"GET /api/", "GET /api/tasks/{id}", "GET /api/tasks/board", "POST /api/tasks",
        "POST /api/board/{id}/subscribe", "DELETE /api/board/{id}/subscribe", "GET /api/cas/blocks",
        "GET /api/cas/blocks/", "GET /api/status"}) {
    std::string pat = p;
    r.Handle(p, [pat](const Request&, Response& res) { res.Text(200, pat); });
  }
  return r;
}

// Answers are the library's compact text of the value (invalid UTF-8 replaced, "<", ">" and
// "&" escaped for pages), whatever the value holds and in the key order of its kind.
TEST(EncodeJSON, IsTheLibrarysTextOfEveryKindOfValue) {
  auto want = [](const auto& v) {
    return EscapeHTMLInJSON(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
           "\n";
  };
  const std::vector<json> values = {
      json(nullptr),
      json(true),
      json(false),
      json(0),
      json(-1),
      json(std::numeric_limits<int64_t>::min()),
      json(std::numeric_limits<uint64_t>::max()),
      json(0.0),
      json(-0.0),
      json(1.0),
      json(0.1),
      json(1e300),
      json(2.5e-7),
      json(std::nan("")),
      json(std::numeric_limits<double>::infinity()),
      json(""),
      json("plain /api/status"),
      json("quote \" and \\ back"),
      json("tab\tline\ncr\r\x01\x1f"),
      json("del \x7f"),
      json("caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80"),
      json("bad \xff\xfe utf8 \xc3"),
      json("<script>&</script>"),
      json::object(),
      json::array(),
      json{{"b", 1},
           {"a", {{"z", json::array({1, "x", nullptr, 2.5})}, {"\xc3\xa9", "k"}}},
           {"key \"q\"", json::object()},
           {"", json::array({json::object(), json::array()})}},
      json::binary({1, 2, 3})};
  for (const json& v : values) EXPECT_EQ(EncodeJSON(v), want(v)) << want(v);
  ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = ordered_json::array({"b", ordered_json{{"y", true}, {"x", -3}}});
  o["mid"] = "caf\xc3\xa9 <b>";
  EXPECT_EQ(EncodeJSON(o), want(o));
  EXPECT_EQ(EncodeJSON(o),
            "{\"zeta\":1,\"alpha\":[\"b\",{\"y\":true,\"x\":-3}],"
            "\"mid\":\"caf\xc3\xa9 \\u003cb\\u003e\"}\n");
}

// A stop cancels the root while loops are only starting, on a pool of several threads: every
// sleep must wake, including one whose wait had not begun when the cancel came.
TEST(RuntimeStop, CancelWakesSleepsThatAreOnlyStarting) {
  for (int round = 0; round < 20; round++) {
    Runtime rt(4);
    std::atomic<int> full{0};
    for (int i = 0; i < 50; i++) {
      rt.Spawn("sleeper", [&rt, &full]() -> boost::asio::awaitable<void> {
        if (co_await rt.Root().Sleep(1h)) full++;
      });
    }
    rt.Root().Cancel();
    ASSERT_TRUE(rt.WaitTasks(5s)) << "round " << round << ": still running " << rt.Running().size()
                                  << " kinds of task";
    EXPECT_EQ(full, 0);
    // A sleep begun after the cancel ends at once.
    std::atomic<bool> woke{false};
    rt.Spawn("late", [&rt, &woke]() -> boost::asio::awaitable<void> {
      woke = !co_await rt.Root().Sleep(1h);
    });
    ASSERT_TRUE(rt.WaitTasks(5s));
    EXPECT_TRUE(woke);
  }
}

TEST(Router, PicksTheMostSpecificPatternOrAnswersItself) {
  Router r = testRouter();
  struct Case {
    std::string method, path;
    int status;
    std::string body_or_allow;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/tasks/board", 200, "GET /api/tasks/board"},
           {"GET", "/api/tasks/t-1", 200, "GET /api/tasks/{id}"},
           {"HEAD", "/api/status", 200, "GET /api/status"},
           {"GET", "/api/cas/blocks", 200, "GET /api/cas/blocks"},
           {"GET", "/api/cas/blocks/bafy/x", 200, "GET /api/cas/blocks/"},
           {"GET", "/api/nope", 200, "GET /api/"},
           {"POST", "/api/board/b1/subscribe", 200, "POST /api/board/{id}/subscribe"},
           {"DELETE", "/api/board/b1/subscribe", 200, "DELETE /api/board/{id}/subscribe"},
           {"PUT", "/api/tasks", 405, "GET, HEAD, POST"},
           {"POST", "/api/nope", 405, "GET, HEAD"},
           {"GET", "/api", 301, "/api/"},
           {"GET", "/other", 404, "404 page not found\n"},
       }) {
    Request req{.Method = c.method, .Target = c.path, .Path = c.path};
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.Status, c.status) << c.method << " " << c.path;
    std::string got = res.Body;
    for (const auto& [k, v] : res.Header) {
      if (k == "Allow" || k == "Location") got = v;
    }
    EXPECT_EQ(got, c.body_or_allow) << c.method << " " << c.path;
  }
  Request req{.Method = "GET", .Target = "/api/tasks/abc", .Path = "/api/tasks/abc"};
  Response res;
  r.Serve(req, res);
  EXPECT_EQ(req.PathValue("id"), "abc");
  // A path value gets its encoded slashes and percent signs back, and still fills one segment.
  Request enc{.Method = "GET", .Target = "", .Path = CheckPath("/api/tasks/a%2F%2Fb%25c").decoded};
  r.Serve(enc, res);
  EXPECT_EQ(enc.PathValue("id"), "a//b%c");
}

TEST(ClassifyPath, FirstMatchingRuleWins) {
  struct Case {
    std::string addr, want;
  };
  for (const auto& c :
       std::vector<Case>{{"/ip4/10.0.0.1/tcp/4001/p2p/QmRelay/p2p-circuit", "relay"},
                         {"/velk-overlay/abc/tcp/1", "mesh"},
                         {"/ip4/1.2.3.4/udp/1/webrtc-direct", "webrtc"},
                         {"/ip6/200:1::1/tcp/4001", "overlay-tun"},
                         {"/ip6/203:ff::1/tcp/4001", "overlay-tun"},
                         {"/ip6/204:1::1/tcp/4001", "direct"},
                         {"/ip4/192.168.1.9/tcp/4001", "lan"},
                         {"/ip4/127.0.0.1/tcp/4001", "lan"},
                         {"/ip6/fe80::1/tcp/4001", "lan"},
                         {"/ip4/172.16.0.1/tcp/4001", "direct"},
                         {"/ip4/8.8.8.8/tcp/4001", "direct"}}) {
    EXPECT_EQ(classifyPath(c.addr), c.want) << c.addr;
  }
}

TEST(NetworkStatus, ReservationsHintAndOptionalMembers) {
  using nlohmann::json;
  const std::vector<std::string> relayed{"/ip4/10.0.0.1/tcp/4001",
                                         "/ip4/1.2.3.4/tcp/4001/p2p/QmR/p2p-circuit"};
  struct Case {
    const char* name;
    NetworkFacts facts;
    json want;
  };
  for (const auto& c : std::vector<Case>{
           {"no node",
            {.TunDeviceUp = true, .OverlayListen = true},
            {{"tun_device_up", true}, {"overlay_listen", true}}},
           {"relay wins over the mesh",
            {.OverlayListen = true, .HostAddrs = relayed},
            {{"tun_device_up", false},
             {"overlay_listen", true},
             {"relay_reservations", 1},
             {"reachability_hint", "private (via relay)"},
             {"prefer_relay", false}}},
           {"mesh",
            {.OverlayListen = true, .HostAddrs = std::vector<std::string>{}},
            {{"tun_device_up", false},
             {"overlay_listen", true},
             {"relay_reservations", 0},
             {"reachability_hint", "overlay (via mesh)"},
             {"prefer_relay", false}}},
           {"unknown with confirmed counts",
            {.HostAddrs = std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"},
            .PreferRelay = true,
            .ConfirmedAddrs = NetworkFacts::Confirmed{2, 1, 3}},
            {{"tun_device_up", false},
             {"overlay_listen", false},
             {"relay_reservations", 0},
             {"reachability_hint", "unknown"},
             {"confirmed_reachable", 2},
             {"confirmed_unreachable", 1},
             {"confirmed_unknown", 3},
             {"prefer_relay", true}}},
       }) {
    EXPECT_EQ(networkStatus(c.facts), c.want) << c.name;
  }
}

TEST(Router, RefusesDuplicateAndConflictingPatterns) {
  Router r = testRouter();
  EXPECT_THROW(r.Handle("GET /api/tasks/{id}", {}), Error);
  EXPECT_THROW(r.Handle("GET /api/tasks/{other}", {}), Error);
  EXPECT_THROW(r.Handle("GET /api/{x}/board", {}), Error);  // neither is more specific
  EXPECT_THROW(r.Handle("GET api/x", {}), Error);
  EXPECT_THROW(r.Handle("GET /api//x", {}), Error);
  EXPECT_NO_THROW(r.Handle("DELETE /api/tasks/{id}", {}));
  EXPECT_NO_THROW(r.Handle("GET /api/tasks/{id}/runs", {}));
}

TEST(CheckPath, RedirectsUncleanAndRefusesEncodedSeparators) {
  struct Case {
    std::string target;
    PathCheck::Kind kind;
    std::string want;  // decoded path or location
  };
  for (const auto& c : std::vector<Case>{
           {"/api/status", PathCheck::kOK, "/api/status"},
           {"/api/tasks/a%20b?x=1", PathCheck::kOK, "/api/tasks/a b"},
           {"/api/status/../traces", PathCheck::kRedirect, "/api/traces"},
           {"/api/status/%2e%2e/traces", PathCheck::kRedirect, "/api/traces"},
           {"/api//traces?limit=3", PathCheck::kRedirect, "/api/traces?limit=3"},
           {"/api/./status", PathCheck::kRedirect, "/api/status"},
           {"/.well-known/../api/traces", PathCheck::kRedirect, "/api/traces"},
           {"/api/status%2F..%2Ftraces", PathCheck::kRefuse, ""},
           {"/api/..%2Ftraces", PathCheck::kRefuse, ""},
           {"/api/x%2F.", PathCheck::kRefuse, ""},
           // An encoded slash or percent sign stays encoded inside its segment.
           {"/api/adp/cards/agent:%2F%2Fbob", PathCheck::kOK, "/api/adp/cards/agent:%2F%2Fbob"},
           {"/api/a%25b%2f", PathCheck::kOK, "/api/a%25b%2F"},
           {"/api/status%5c..", PathCheck::kRefuse, ""},
           {"/api/a%00", PathCheck::kRefuse, ""},
           {"/api/a%zz", PathCheck::kRefuse, ""},
           {"/api/a%2", PathCheck::kRefuse, ""},
           {"http://x/api/status", PathCheck::kRefuse, ""},
           {"*", PathCheck::kRefuse, ""},
       }) {
    PathCheck pc = CheckPath(c.target);
    EXPECT_EQ(pc.kind, c.kind) << c.target;
    if (c.kind == PathCheck::kOK) {
      EXPECT_EQ(pc.decoded, c.want) << c.target;
    }
    if (c.kind == PathCheck::kRedirect) {
      EXPECT_EQ(pc.location, c.want) << c.target;
    }
  }
}

TEST(WriteJSON, EscapesMarkupCharactersAndEndsWithLineFeed) {
  Response res;
  res.JSON(201, json{{"m", "<a href='x'>&</a>"}});
  EXPECT_EQ(res.Status, 201);
  EXPECT_EQ(res.Body, "{\"m\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\"}\n");
  EXPECT_EQ(json::parse(res.Body)["m"], "<a href='x'>&</a>");
  res.Error(400, APIError{.Message = "bad", .DocURL = "u"});
  EXPECT_EQ(res.Body, "{\"message\":\"bad\",\"doc_url\":\"u\"}\n");
}

TEST(Scopes, NormaliseAsTheFrontDoorCompares) {
  EXPECT_EQ(normalizeScopes({" tasks ", "api/tasks", "/api/tasks", "/api/tasks/"}),
            std::vector<std::string>{"/api/tasks/"});
  EXPECT_EQ(normalizeScopes({"admin", "admin", "*"}), (std::vector<std::string>{"admin", "*"}));
  EXPECT_EQ(normalizeScopes({"api/", "/ui", "  "}), (std::vector<std::string>{"/api/", "/ui/"}));
  EXPECT_EQ(normalizeScopes(DefaultAgentScopes()).size(), 17u);
  EXPECT_EQ(normalizeScopes(DefaultAgentScopes())[0], "/api/status/");
  // An agent that may create cards may also move, submit and checkpoint them.
  const auto agent = normalizeScopes(DefaultAgentScopes());
  EXPECT_NE(std::find(agent.begin(), agent.end(), "/api/cards/"), agent.end());
}

TEST(ScopedTokens, CreateAllowsRevokeAndReload) {
  const TempDir tmp;
  const std::string dir = tmp.path();
  ScopedTokenStore s(dir);
  EXPECT_THROW(s.Create({}, "", {}), Error);
  EXPECT_THROW(s.Create({" ", ""}, "", {}), Error);
  auto dm = s.Create({"/api/dm/"}, "dm", {});
  EXPECT_EQ(dm->Token.size(), 48u);
  EXPECT_EQ(dm->ID.size(), 12u);
  EXPECT_TRUE(dm->ExpiresAt.IsZero());
  EXPECT_TRUE(dm->Allows("/api/dm/inbox"));
  EXPECT_TRUE(dm->Allows("/api/dm")) << "the collection of the folder";
  EXPECT_FALSE(dm->Allows("/api/dmx"));
  EXPECT_FALSE(dm->Allows("/api"));
  EXPECT_FALSE(dm->Allows("/api/tasks/board"));
  auto hour = s.Create({"tasks"}, "", 1h);
  EXPECT_TRUE(hour->Allows("/api/tasks/x"));
  EXPECT_FALSE(hour->Allows("/api/tasks/x", Time::Now().Add(61min)));
  EXPECT_TRUE(s.Create({"x"}, "", -5min)->ExpiresAt.IsZero());
  EXPECT_EQ(s.Match(dm->Token), dm);
  EXPECT_EQ(s.Match(""), nullptr);
  EXPECT_EQ(s.Match(dm->Token.substr(1)), nullptr);

  struct stat st {};
  ASSERT_EQ(stat(s.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ScopedTokenStore again(dir);
  ASSERT_EQ(again.List().size(), 3u);
  EXPECT_EQ(again.List()[0]->Token, dm->Token);
  EXPECT_TRUE(again.List()[0]->ExpiresAt.IsZero());
  EXPECT_EQ(again.List()[1]->ExpiresAt, hour->ExpiresAt);

  EXPECT_TRUE(again.Revoke(dm->ID));
  EXPECT_FALSE(again.Revoke(dm->ID));
  EXPECT_EQ(ScopedTokenStore(dir).List().size(), 2u);
}

TEST(ScopedTokens, RevokeWhoseSaveFailsChangesNothing) {
  const TempDir tmp;
  const std::string dir = tmp.path();
  ScopedTokenStore s(dir);
  auto t = s.Create({"dm"}, "", {});
  // A folder where the temporary file must go makes the save fail.
  fs::MkdirAll(s.Path() + ".tmp", 0700);
  EXPECT_THROW(s.Revoke(t->ID), std::exception);
  EXPECT_EQ(s.List().size(), 1u);
  EXPECT_EQ(s.Match(t->Token), t);
}

// A damaged token file loses only what is damaged: the readable tokens keep working, the
// damaged file is kept aside, and the default agent token is added beside them.
TEST(ScopedTokens, DamagedFileKeepsReadableTokensAndIsSetAside) {
  const TempDir tmp;
  const std::string dir = tmp.path();
  std::vector<std::string> secrets;
  std::string good;
  {
    ScopedTokenStore s(dir);
    secrets.push_back(s.Create({"dm"}, "one", {})->Token);
    secrets.push_back(s.Create({"tasks"}, "two", 1h)->Token);
    good = *fs::ReadFile(s.Path());
  }
  const std::string first = good.substr(0, good.find("},") + 1);
  const std::string second = good.substr(good.find("},") + 2);
  struct Case {
    std::string name, content;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"bad entry between", first + ",\n  {\"id\": 7, \"token\": \"x\"},\n" + second, 2},
      {"broken entry between", first + ",\n  {\"id\": \"ab\", \"token\": },\n" + second, 2},
      {"cut file", good.substr(0, good.size() - 40), 1},
      {"garbage", "\x01\x02 not json at all", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fs::Join(dir, "scoped_tokens.json");
    fs::WriteFile(path, c.content, 0600);
    ScopedTokenStore s(dir);
    ensureDefaultAgentToken(&s, dir);
    ASSERT_EQ(s.List().size(), c.kept + 1);
    for (size_t i = 0; i < c.kept; i++) {
      ASSERT_NE(s.Match(secrets[i]), nullptr);
      EXPECT_TRUE(s.Match(secrets[i])->Allows(i == 0 ? "/api/dm/x" : "/api/tasks/x"));
    }
    std::vector<std::string> aside;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      if (f.path().filename().string().starts_with("scoped_tokens.json.damaged-")) {
        aside.push_back(f.path().string());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*fs::ReadFile(aside[0]), c.content);
    struct stat st {};
    ASSERT_EQ(stat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The readable tokens are in the file under its usual name, so the next start has them.
    EXPECT_EQ(ScopedTokenStore(dir).List().size(), c.kept + 1);
    std::filesystem::remove(aside[0]);
  }
}

TEST(RootToken, EnvironmentFileAndGeneration) {
  const TempDir tmp;
  const std::string dir = tmp.File("data");
  unsetenv("VELMORA_API_TOKEN");
  std::string t = loadOrCreateAPIToken(dir);
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(*fs::ReadFile(dir + "/api_token"), t + "\n");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/api_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadOrCreateAPIToken(dir), t);

  fs::WriteFile(dir + "/api_token", "  12345  \n", 0600);
  std::string fresh = loadOrCreateAPIToken(dir);
  EXPECT_EQ(fresh.size(), 64u);
  setenv("VELMORA_API_TOKEN", "12345", 1);
  EXPECT_EQ(loadOrCreateAPIToken(dir), "12345");
  unsetenv("VELMORA_API_TOKEN");
  EXPECT_EQ(loadOrCreateAPIToken(dir), fresh);

  ScopedTokenStore s(dir);
  ensureDefaultAgentToken(&s, dir);
  ensureDefaultAgentToken(&s, dir);
  ASSERT_EQ(s.List().size(), 1u);
  EXPECT_EQ(*fs::ReadFile(dir + "/agent_token"), s.List()[0]->Token + "\n");
  ASSERT_EQ(stat((dir + "/agent_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Durations, ParseAndFormat) {
  struct Case {
    std::string in;
    int64_t ns;
  };
  for (const auto& c : std::vector<Case>{{"24h", 86400000000000},
                                         {"1h30m", 5400000000000},
                                         {"-5m", -300000000000},
                                         {"1.5s", 1500000000},
                                         {"300ms", 300000000},
                                         {"2us", 2000},
                                         {"2\xC2\xB5s", 2000},
                                         {"7ns", 7},
                                         {"0", 0},
                                         {"+1m", 60000000000}}) {
    EXPECT_EQ(ParseDuration(c.in).count(), c.ns) << c.in;
  }
  for (const char* bad : {"", "h", "1", "1x", "-", ".h", "99999999999h", "1h 2m"}) {
    EXPECT_THROW(ParseDuration(bad), Error) << bad;
  }
  struct F {
    int64_t ns;
    std::string want;
  };
  for (const auto& f : std::vector<F>{{0, "0s"},
                                      {2000000000, "2s"},
                                      {3723500000000, "1h2m3.5s"},
                                      {3600000000000, "1h0m0s"},
                                      {61000000000, "1m1s"},
                                      {1500000, "1.5ms"},
                                      {1500, "1.5\xC2\xB5s"},
                                      {12, "12ns"}}) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(f.ns)), f.want);
  }
}

TEST(Times, RFC3339RoundTripAndZero) {
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z").IsZero());
  Time t{1765771362, 120000000};
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-15T04:02:42.12Z");
  EXPECT_EQ(ParseRFC3339("2025-12-15T04:02:42.12Z"), t);
  EXPECT_EQ(ParseRFC3339("2025-12-15T05:02:42.12+01:00"), t);
  for (const char* bad : {"", "2025-12-15", "2025-13-15T04:02:42Z", "2025-12-15T04:02:42",
                          "2025-12-15T04:02:42.Z", "2025-12-15T04:02:42.1234567890Z"}) {
    EXPECT_THROW(ParseRFC3339(bad), Error) << bad;
  }
}

TEST(TraceRows, NewestFirstAndPrunedToABound) {
  const TempDir tmp;
  auto st = store::New(tmp.File("velk.db"));
  store::Traces traces(*st);
  std::vector<store::TraceEvent> rows;
  for (int i = 0; i < 150; i++) {
    rows.push_back({.TraceID = fmt::format("{:032d}", i),
                    .SpanID = "0000000000000001",
                    .Name = "GET /api/status",
                    .Kind = 1,
                    .Status = 1,
                    .StartTS = FormatRFC3339Nano(Time{1765771362 + i, 0}),
                    .EndTS = FormatRFC3339Nano(Time{1765771362 + i, 5}),
                    .Attrs = "{}"});
  }
  traces.RecordSpans(rows);
  auto recent = traces.RecentTraces(100);
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().TraceID, rows.back().TraceID);
  EXPECT_EQ(recent.back().TraceID, rows[50].TraceID);
  EXPECT_EQ(traces.PruneTraces(40), 110);
  recent = traces.RecentTraces(100);
  ASSERT_EQ(recent.size(), 40u);
  EXPECT_EQ(recent.back().TraceID, rows[110].TraceID);
  st->Close();
}

// The prune keeps exactly the rows that skipping the keep newest by start_ts keeps, also when
// many rows share a stamp and rows came in out of time order.
TEST(TraceRows, PruneKeepsTheRowsThatSkippingTheNewestKeeps) {
  std::vector<store::TraceEvent> rows;
  for (int i = 0; i < 300; i++) {
    // 7 stamps a second apart and scrambled insertion order: ties at every bound.
    const int at = (i * 37) % 300 / 7;
    rows.push_back({.TraceID = fmt::format("{:032x}", i * 2654435761u),
                    .SpanID = "0000000000000001",
                    .Name = "GET /api/status",
                    .StartTS = FormatRFC3339Nano(Time{1765771362 + at, 0}),
                    .Attrs = "{}"});
  }
  auto kept = [](store::Store& st) {
    std::vector<std::string> ids;
    for (const store::sql::Row& r :
         st.DB().Query("SELECT trace_id FROM trace_events ORDER BY rowid"))
      ids.push_back(r.Text(0));
    return ids;
  };
  for (int64_t keep : {0, 6, 7, 100, 300, 301, -5}) {
    const TempDir tmp;
    const std::string dir = tmp.path();
    auto ref = store::New(dir + "/ref.db");
    auto alone = store::New(dir + "/alone.db");
    store::Traces(*ref).RecordSpans(rows);
    const int64_t want_deleted =
        ref->DB()
            .Exec(
                "DELETE FROM trace_events WHERE rowid IN (SELECT rowid FROM trace_events "
                "ORDER BY start_ts DESC LIMIT -1 OFFSET ?)",
                keep)
            .RowsAffected;
    store::Traces(*alone).RecordSpans(rows);
    EXPECT_EQ(store::Traces(*alone).PruneTraces(keep), want_deleted) << keep;
    EXPECT_EQ(kept(*alone), kept(*ref)) << keep;
  }
}

// A batch with a bound keeps the rows written last, whatever their stamps say; a single row
// replaces the stored row with its ids and leaves the others.
TEST(TraceRows, BatchKeepsTheRowsWrittenLastAndARowReplacesItsIds) {
  const TempDir tmp;
  auto st = store::New(tmp.File("velk.db"));
  store::Traces traces(*st);
  auto row = [](int i, int stamp) {
    return store::TraceEvent{.TraceID = fmt::format("{:032d}", i),
                             .SpanID = "0000000000000001",
                             .Name = "GET /api/status",
                             .StartTS = FormatRFC3339Nano(Time{1765771362 + stamp, 0}),
                             .Attrs = "{}"};
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const store::sql::Row& r :
         st->DB().Query("SELECT trace_id FROM trace_events ORDER BY rowid"))
      out.push_back(r.Text(0));
    return out;
  };
  std::vector<store::TraceEvent> first, second;
  for (int i = 0; i < 5; i++) first.push_back(row(i, 100 - i));  // stamps run backwards
  for (int i = 5; i < 8; i++) second.push_back(row(i, i));
  traces.RecordSpans(first, 10);
  EXPECT_EQ(ids().size(), 5u);
  traces.RecordSpans(second, 4);
  EXPECT_EQ(ids(), (std::vector<std::string>{first[4].TraceID, second[0].TraceID, second[1].TraceID,
                                             second[2].TraceID}));
  traces.RecordSpans({row(8, 8)}, 0);
  EXPECT_TRUE(ids().empty());

  traces.RecordSpans(first);
  store::TraceEvent again = first[2];
  again.Name = "POST /api/again";
  traces.RecordSpan(again);
  traces.RecordSpan(again);
  const auto rows = traces.RecentTraces(100);
  ASSERT_EQ(rows.size(), 5u);
  int named = 0;
  for (const auto& r : rows) named += r.Name == "POST /api/again";
  EXPECT_EQ(named, 1);
  st->Close();
}

// The writer thread writes behind the requests; stopping it writes every row still queued, and
// a reader that flushes first sees every request served so far.
TEST(TraceRows, WriterLosesNothingOnFlushOrStop) {
  const TempDir tmp;
  auto st = store::New(tmp.File("velk.db"));
  TraceWriter writer(st.get());
  writer.Start();
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 300; i++) {
    writer.Record("GET", fmt::format("/api/n/{}", i), i % 7 ? 200 : 404, now,
                  std::chrono::microseconds(i));
  }
  writer.Flush(true);
  EXPECT_EQ(store::Traces(*st).RecentTraces(1000).size(), 300u);
  for (int i = 300; i < 310; i++) writer.Record("GET", "/api/last", 200, now, {});
  writer.Stop();
  auto rows = store::Traces(*st).RecentTraces(1000);
  EXPECT_EQ(rows.size(), 310u);
  EXPECT_EQ(writer.Dropped(), 0);
  int failed = 0;
  for (const auto& r : rows) failed += r.Status == 2;
  EXPECT_EQ(failed, 43);  // the 404s, one in seven
  st->Close();
}

// The queue reuses its slots: rows queued long after the first ones, over slots that batches
// emptied, are each written once, with their own values.
TEST(TraceRows, QueueOverReusedSlotsKeepsEveryRow) {
  const TempDir tmp;
  auto st = store::New(tmp.File("velk.db"));
  // Without the thread, the request that fills a batch of 100 writes it; the ring's slots are
  // used again and again, across its end, while some rows wait.
  TraceWriter writer(st.get(), 100);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 1037; i++) writer.Record("GET", fmt::format("/api/w/{}", i), 200, now, {});
  writer.Stop();
  const auto rows = store::Traces(*st).RecentTraces(2000);
  std::set<std::string> names;
  for (const auto& r : rows) names.insert(r.Name);
  EXPECT_EQ(rows.size(), 1037u);
  EXPECT_EQ(names.size(), 1037u);
  EXPECT_EQ(names.count("GET /api/w/0") + names.count("GET /api/w/1036"), 2u);
  EXPECT_EQ(writer.Dropped(), 0);
  st->Close();
}

// Every row is either written or counted as lost. A writer that cannot write (both of the
// store's connections held elsewhere) makes a full queue shed its oldest rows into
// "queue_full" once a request has waited its moment for room; a table that refuses the rows
// counts them as "write_failed"; both counters are in the metrics export.
TEST(TraceRows, EveryRowIsWrittenOrCountedLost) {
  const TempDir tmp;
  auto st = store::New(tmp.File("velk.db"));
  observability::Registry reg;
  auto& written = reg.RegisterCounter("velk.api.traces.written.total", "1", "written");
  auto& dropped = reg.RegisterCounter("velk.api.traces.dropped.total", "1", "lost", {"reason"});
  const auto now = std::chrono::system_clock::now();
  {
    TraceWriter writer(st.get(), 5);
    writer.Count(&written, &dropped);
    writer.Start();
    {
      auto tx = st->DB().Begin();
      auto held = st->DB().Query("SELECT 1");
      // At most 5 rows in the writer's hands and 5 queued: 3 or more must go.
      for (int i = 0; i < 13; i++) writer.Record("GET", "/api/status", 200, now, {});
    }
    writer.Stop();
    const uint64_t full = dropped.Value({{"reason", "queue_full"}});
    EXPECT_GE(full, 3u);
    EXPECT_EQ(static_cast<int64_t>(full), writer.Dropped());
    EXPECT_EQ(written.Value() + full, 13u);
    EXPECT_EQ(static_cast<int64_t>(store::Traces(*st).RecentTraces(100).size()),
              static_cast<int64_t>(written.Value()));
  }
  const uint64_t before = written.Value();
  st->DB().Exec("DROP TABLE trace_events");
  TraceWriter writer(st.get());
  writer.Count(&written, &dropped);
  for (int i = 0; i < 7; i++) writer.Record("GET", "/api/status", 200, now, {});
  writer.Flush(true);
  EXPECT_EQ(dropped.Value({{"reason", "write_failed"}}), 7u);
  EXPECT_EQ(written.Value(), before);
  const std::string text = reg.PrometheusExport();
  EXPECT_NE(text.find("velk_api_traces_dropped_total{reason=\"write_failed\"} 7"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("velk_api_traces_written_total " + std::to_string(before)), std::string::npos)
      << text;
  st->Close();
}

// A row's attributes are the JSON text of its method, path and status whatever bytes the path
// holds: quotes, escapes, control bytes, UTF-8 and invalid UTF-8 come out as the JSON library
// writes them.
TEST(TraceRows, AttributesAreExactJSONForAnyPath) {
  const TempDir tmp;
  auto st = store::New(tmp.File("velk.db"));
  TraceWriter writer(st.get());
  const std::vector<std::string> paths = {
      "/api/status",  "/a\"b", "/back\\slash", "/ctl\x01\x1f\x7f", "/caf\xc3\xa9",
      "/bad\xff\xfe", "/"};
  // Starts two to a second, on the second itself, with trailing zeros, and one whose end falls
  // in the next second: each stamp is the text FormatRFC3339Nano writes.
  using std::chrono::nanoseconds;
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::vector<nanoseconds> offsets = {nanoseconds(0),         nanoseconds(1),
                                            nanoseconds(120000000), nanoseconds(999999999),
                                            nanoseconds(500000000), nanoseconds(123456789),
                                            nanoseconds(0)};
  auto startOf = [&](size_t i) {
    return second + std::chrono::seconds(i / 2) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(offsets[i]);
  };
  for (size_t i = 0; i < paths.size(); i++) {
    writer.Record("GET", paths[i], 200 + static_cast<int>(i), startOf(i), nanoseconds(1500));
  }
  writer.Stop();
  auto rows = store::Traces(*st).RecentTraces(100);
  ASSERT_EQ(rows.size(), paths.size());
  // By name: stamps with trimmed fractions do not sort as their times do.
  std::map<std::string, store::TraceEvent> byName;
  for (auto& r : rows) byName[r.Name] = r;
  for (size_t i = 0; i < paths.size(); i++) {
    ASSERT_EQ(byName.count("GET " + paths[i]), 1u) << i;
    const auto& r = byName["GET " + paths[i]];
    nlohmann::ordered_json want;
    want["http.method"] = "GET";
    want["http.path"] = paths[i];
    want["http.status_code"] = std::to_string(200 + i);
    EXPECT_EQ(r.Attrs, want.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << i;
    EXPECT_EQ(r.Name, "GET " + paths[i]);
    EXPECT_EQ(r.TraceID.size(), 32u);
    EXPECT_EQ(r.SpanID.size(), 16u);
    EXPECT_EQ(r.StartTS, FormatRFC3339Nano(Time::FromSystem(startOf(i)))) << i;
    EXPECT_EQ(r.EndTS, FormatRFC3339Nano(Time::FromSystem(startOf(i)).Add(nanoseconds(1500)))) << i;
  }
  st->Close();
}

// A body rule's pattern matches a request as the route table would: the method, every literal
// segment whole and a non-empty segment for each "{name}", nothing more and nothing less.
TEST(BodyRules, PatternMatchesWholeSegments) {
  RegisterBodyLimit("PUT /zz-rule/{id}/blob", 7, "seven");
  RegisterBodyLimit("PUT /zz-rule/fixed", 8, "eight");
  struct Case {
    const char* method;
    const char* path;
    size_t want;  // 0: no rule
  } cases[] = {
      {"PUT", "/zz-rule/a/blob", 7},  {"PUT", "/zz-rule/fixed", 8},
      {"PUT", "/zz-rule//blob", 0},   {"PUT", "/zz-rule/a/blobs", 0},
      {"PUT", "/zz-rule/a/blob/", 0}, {"PUT", "/zz-rule/a", 0},
      {"GET", "/zz-rule/a/blob", 0},  {"PUT", "/zz-rule/fixedx", 0},
      {"PUT", "/zz-rule/fixed/", 0},  {"PUT", "/zz-rule", 0},
      {"PUT", "/zz-rulex/a/blob", 0}, {"PUT", "/zz-rule/fixed/blob", 7},
  };
  for (const auto& c : cases) {
    const BodyLimitRule* r = BodyLimitFor(c.method, c.path);
    EXPECT_EQ(r ? r->Limit : 0, c.want) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace velk::daemon
