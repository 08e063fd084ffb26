// The Manager's common parts: the column tables, boards, and the event log with its hook.
#include <chrono>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {

const std::string_view kDefaultColumnsJSON =
    R"({"columns":[{"key":"draft","name":"Draft","wip_default":0,"states":["created"]},)"
    R"({"key":"backlog","name":"Backlog","wip_default":0,"states":["created"],"claim_allowed":false},)"
    R"({"key":"ready","name":"Ready","wip_default":0,"states":["created"],"claim_allowed":true},)"
    R"({"key":"in_progress","name":"In Progress","wip_default":3,"states":["claimed"]},)"
    R"({"key":"in_review","name":"In Review","wip_default":0,"states":["submitted"]},)"
    R"({"key":"done","name":"Done","wip_default":0,"states":["accepted"]},)"
    R"({"key":"blocked","name":"Blocked","wip_default":0,"states":["claimed"],"blocker_required":true}]})";

namespace {

struct transition {
  std::string_view from;
  std::vector<std::string> to;
  std::string_view state;
};

const std::vector<transition>& transitions() {
  static const std::vector<transition> t = {
      {"draft", {"backlog", "ready"}, "created"},
      {"backlog", {"ready"}, "created"},
      {"ready", {"in_progress"}, "created"},
      {"in_progress", {"in_review", "blocked"}, "claimed"},
      {"blocked", {"in_progress", "ready"}, "claimed"},
      {"in_review", {"done", "ready"}, "submitted"},
      {"done", {}, "accepted"},
  };
  return t;
}

const transition* transitionOf(std::string_view column) {
  for (const auto& t : transitions()) {
    if (t.from == column) return &t;
  }
  return nullptr;
}

bool uniqueViolation(const std::exception& e) {
  return std::string_view(e.what()).find("UNIQUE constraint failed") != std::string_view::npos;
}

constexpr const char* kBoardColumns =
    "SELECT id, name, scope, description, columns_json, lane_kind, wip_default_json, owner_did, "
    "interventions_json, created_at, archived_at FROM boards";

Board readBoard(const store::sql::Row& r) {
  return Board{.ID = r.Text(0),
               .Name = r.Text(1),
               .Scope = r.Text(2),
               .Description = r.Text(3),
               .ColumnsJSON = r.Text(4),
               .LaneKind = r.Text(5),
               .WIPDefaultJSON = r.Text(6),
               .OwnerDID = r.Text(7),
               .InterventionsJSON = r.Text(8),
               .CreatedAt = r.Int(9),
               .ArchivedAt = r.Int(10)};
}

// The insert both append forms share; runs on the database handle or on a transaction.
template <class Execer>
int64_t insertEvent(Execer& ex, std::string_view task_id, std::string_view kind,
                    std::string_view actor, const nlohmann::json& payload, int64_t now) {
  if (task_id.empty()) throw Error("AppendEvent: task_id required");
  if (kind.empty()) throw Error("AppendEvent: kind required");
  std::string text;
  try {
    text = EncodePayload(payload);
  } catch (const std::exception& e) {
    throw Error::Wrap("AppendEvent: encode payload", e);
  }
  try {
    return ex
        .Exec(
            "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) "
            "VALUES (?, 0, ?, ?, ?, ?)",
            task_id, kind, text, actor.empty() ? std::string_view("system") : actor, now)
        .LastInsertID;
  } catch (const std::exception& e) {
    throw Error::Wrap("AppendEvent", e);
  }
}

}  // namespace

const std::vector<std::string>* AllowedTargets(std::string_view from) {
  const transition* t = transitionOf(from);
  return t ? &t->to : nullptr;
}

bool SystemOnlyMove(std::string_view from, std::string_view to) {
  return from == "backlog" && to == "ready";
}

std::string_view StateForColumn(std::string_view column) {
  const transition* t = transitionOf(column);
  return t ? t->state : std::string_view();
}

std::string_view ColumnForState(std::string_view state) {
  if (state == "created" || state == "rejected") return "ready";
  if (state == "claimed") return "in_progress";
  if (state == "submitted") return "in_review";
  if (state == "accepted") return "done";
  return {};
}

std::string EncodePayload(const nlohmann::json& payload) {
  if (payload.is_null()) return "{}";
  if (!payload.is_object()) throw Error("payload is not an object");
  // nlohmann::json keeps object keys in a std::map, so the text has them sorted.
  return EscapeHTMLInJSON(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void to_json(nlohmann::json& j, const Board& b) {
  j = nlohmann::json{
      {"id", b.ID}, {"name", b.Name}, {"owner_did", b.OwnerDID}, {"created_at", b.CreatedAt}};
  if (!b.Scope.empty()) j["scope"] = b.Scope;
  if (!b.Description.empty()) j["description"] = b.Description;
  if (!b.ColumnsJSON.empty()) j["columns_json"] = b.ColumnsJSON;
  if (!b.LaneKind.empty()) j["lane_kind"] = b.LaneKind;
  if (!b.WIPDefaultJSON.empty()) j["wip_default_json"] = b.WIPDefaultJSON;
  if (!b.InterventionsJSON.empty()) j["interventions_json"] = b.InterventionsJSON;
  if (b.ArchivedAt) j["archived_at"] = b.ArchivedAt;
}

Manager::Manager(store::sql::DB& db) : db_(db) {}

void Manager::SetClock(std::function<int64_t()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

int64_t Manager::Now() const {
  std::function<int64_t()> now;
  {
    std::lock_guard lock(mu_);
    now = now_;
  }
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Manager::SetEventHook(EventHook hook) {
  std::lock_guard lock(mu_);
  hook_ = hook ? std::make_shared<const EventHook>(std::move(hook)) : nullptr;
}

void Manager::deliver(const TaskEventRow& row) const {
  std::shared_ptr<const EventHook> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (!hook) return;
  try {
    (*hook)(row);
  } catch (const std::exception& e) {
    log::Linef("[kanban] WARN: event hook on {} {}: {}", row.Kind, row.TaskID, e.what());
  }
}

// ---- boards ----

Board Manager::CreateBoard(const CreateBoardReq& req) {
  if (req.ID.empty()) throw Error("CreateBoard: id required");
  if (req.Name.empty()) throw Error("CreateBoard: name required");
  if (req.OwnerDID.empty()) throw Error("CreateBoard: owner_did required");
  if (req.Scope.starts_with("org:")) {
    throw Error("CreateBoard: organisation boards are not supported on this node");
  }
  std::string_view columns = req.ColumnsJSON.empty() ? kDefaultColumnsJSON : req.ColumnsJSON;
  try {
    db_.Exec(
        "INSERT INTO boards (id, name, scope, description, columns_json, lane_kind, owner_did, "
        "created_at) VALUES (?, ?, ?, ?, ?, 'assignee', ?, ?)",
        req.ID, req.Name, req.Scope, req.Description, columns, req.OwnerDID, Now());
  } catch (const std::exception& e) {
    if (uniqueViolation(e)) throw Error(ErrAlreadyExists);
    throw Error::Wrap("CreateBoard", e);
  }
  return GetBoard(req.ID);
}

Board Manager::GetBoard(std::string_view id) {
  std::optional<store::sql::Row> row;
  try {
    row = db_.QueryRow(std::string(kBoardColumns) + " WHERE id = ?", id);
  } catch (const std::exception& e) {
    throw Error::Wrap("GetBoard", e);
  }
  if (!row) throw Error(ErrNotFound);
  return readBoard(*row);
}

std::vector<Board> Manager::ListBoards(const ListBoardsFilter& f) {
  std::string sql = std::string(kBoardColumns) +
                    " WHERE (? OR archived_at = 0) AND (? = '' OR scope = ?)"
                    " ORDER BY created_at DESC, rowid DESC";
  std::vector<Board> out;
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(db_.Query(sql, f.IncludeArchived ? 1 : 0, f.Scope, f.Scope));
  } catch (const std::exception& e) {
    throw Error::Wrap("ListBoards", e);
  }
  try {
    for (const auto& r : *rows) out.push_back(readBoard(r));
  } catch (const std::exception& e) {
    throw Error::Wrap("ListBoards scan", e);
  }
  return out;
}

void Manager::ArchiveBoard(std::string_view id, std::string_view caller_did) {
  Board b = GetBoard(id);
  if (caller_did != b.OwnerDID) throw Error(ErrPermissionDenied);
  if (b.ArchivedAt > 0) return;
  try {
    db_.Exec("UPDATE boards SET archived_at = ? WHERE id = ? AND archived_at = 0", Now(), id);
  } catch (const std::exception& e) {
    throw Error::Wrap("ArchiveBoard", e);
  }
}

// ---- the event log ----

int64_t txEventCollector::append(store::sql::Tx& tx, std::string_view task_id,
                                 std::string_view kind, std::string_view actor,
                                 const nlohmann::json& payload, int64_t now) {
  int64_t id = insertEvent(tx, task_id, kind, actor, payload, now);
  rows_.push_back(TaskEventRow{.ID = id,
                               .TaskID = std::string(task_id),
                               .Kind = std::string(kind),
                               .Actor = std::string(actor),
                               .Payload = payload});
  return id;
}

int64_t Manager::AppendEvent(std::string_view task_id, std::string_view kind,
                             std::string_view actor, const nlohmann::json& payload) {
  int64_t id = insertEvent(db_, task_id, kind, actor, payload, Now());
  deliver(TaskEventRow{.ID = id,
                       .TaskID = std::string(task_id),
                       .Kind = std::string(kind),
                       .Actor = std::string(actor),
                       .Payload = payload});
  return id;
}

void Manager::commitTx(store::sql::Tx tx, const txEventCollector& collected) {
  {
    // The connection goes back to the pool before the hook runs, so that a hook that appends
    // events of its own finds one free.
    store::sql::Tx owned = std::move(tx);
    owned.Commit();
  }
  for (const auto& row : collected.rows()) deliver(row);
}

}  // namespace velk::kanban
