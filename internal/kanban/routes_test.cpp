// The kanban error mapping of the board and card routes.
#include <gtest/gtest.h>

#include "internal/daemon/http.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/outbound.h"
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

}  // namespace
}  // namespace velk::kanban
