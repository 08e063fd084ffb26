// The kanban error mapping of the board and card routes, and the run route without a runner.
#include <gtest/gtest.h>

#include <map>

#include "internal/config/config.h"
#include "internal/daemon/context.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/http.h"
#include "internal/identity/identity.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/outbound.h"
#include "internal/kanban/routes.h"
#include "internal/kanban/runtime.h"
#include "internal/store/dberror.h"
#include "internal/store/sqlite.h"
#include "internal/store/testutil.h"

namespace velk::kanban {
namespace {

TEST(MapKanbanError, SentinelsThroughWrappingDatabaseFailuresAndTheRest) {
  struct Case {
    std::function<Error()> err;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {[] { return Error::Wrap("SpawnBatch parent", Error(ErrNotFound)); }, 404,
            "SpawnBatch parent: kanban: not found"},
           {[] { return Error(ErrAlreadyExists); }, 409, "kanban: already exists"},
           {[] { return Error(ErrPermissionDenied); }, 403, "kanban: permission denied"},
           {[] { return Error(ErrPeerQuarantined); }, 403,
            "kanban: peer is quarantined on this board"},
           {[] { return Error(ErrWIPLimitReached); }, 429, "kanban: WIP limit reached"},
           {[] {
              return Error::Wrap("GetBoard", Error(store::sql::ErrDatabase, "disk I/O error"));
            },
            500, "GetBoard: disk I/O error"},
           {[] { return Error("MoveColumn: to_column required"); }, 400,
            "MoveColumn: to_column required"},
       }) {
    daemon::Response res;
    mapKanbanError(res, c.err());
    EXPECT_EQ(res.Status, c.status) << c.message;
    EXPECT_EQ(nlohmann::json::parse(res.Body)["message"], c.message);
  }
}

// What the database itself cannot do (a locked or broken store) is a database failure; the
// faults of a statement and its values are not, so they answer 400.
TEST(MapKanbanError, BrokenConstraintsAndBadStatementsAreNoDatabaseFailure) {
  store::testing::TempDB db;
  try {
    db.st->DB().Exec(
        "INSERT INTO boards (id, name, owner_did, created_at) VALUES "
        "('board_default', 'x', 'y', 1)");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_FALSE(Is(e, store::sql::ErrDatabase)) << e.what();
  }
  try {
    db.st->DB().Exec("SELECT * FROM no_such_table");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_FALSE(Is(e, store::sql::ErrDatabase)) << e.what();  // a statement that does not prepare
  }
}

// Only the asynchronous routes matter here.
class asyncRoutes : public daemon::Registrar {
 public:
  std::map<std::string, daemon::AsyncRouteHandler, std::less<>> routes;
  void Route(std::string_view, daemon::RouteHandler) override {}
  void AsyncRoute(std::string_view p, daemon::AsyncRouteHandler h) override {
    routes[std::string(p)] = std::move(h);
  }
  void Index(daemon::IndexRow) override {}
  void ErrorStatus(const Sentinel&, int) override {}
  void OnStart(daemon::Phase, std::function<void(daemon::Services&)>) override {}
  void Gossip(daemon::Phase, std::string, daemon::FeatureGossipHandler) override {}
  void Loop(daemon::Phase, std::string, daemon::LoopBody) override {}
  void Every(daemon::Phase, std::string, std::function<std::chrono::nanoseconds()>,
             std::function<void(daemon::Services&)>) override {}
  void OnStop(std::function<void(daemon::Services&)>) override {}
  void PeerScoreOfDID(std::function<double(const std::string&)>) override {}
};

// Without a kanban runtime, or with one whose runner never started, a run is refused with 503
// before the body is read (the 400 and 422 answers need a runner: the card-run process test).
TEST(CardRunRoute, NoRunnerIs503) {
  store::testing::TempDB ts;
  config::Config cfg;
  identity::Identity id = identity::Generate();
  daemon::Services s(cfg, id, ts.st.get(), "/nonexistent");
  auto out = std::make_shared<Outbound>();
  Routes routes(out);
  asyncRoutes reg;
  routes.Register(reg);
  auto it = reg.routes.find("POST /api/cards/{id}/run");
  ASSERT_NE(it, reg.routes.end());
  auto call = [&](const std::string& body) {
    daemon::Request q;
    q.Method = "POST";
    q.PathValues = {{"id", "t_card"}};
    q.Body = body;
    std::optional<daemon::Response> got;
    it->second(s, q, [&](daemon::Response a) { got = std::move(a); });
    return got;
  };
  for (const std::string body : {"{}", "{"}) {
    auto a = call(body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 503) << a->Body;
    EXPECT_NE(a->Body.find("orchestrator runner not started"), std::string::npos) << a->Body;
  }
  Manager m(ts.st->DB());
  s.Provide(std::make_shared<Runtime>(s, m, out));
  auto a = call("{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 503) << a->Body;
}

}  // namespace
}  // namespace velk::kanban
