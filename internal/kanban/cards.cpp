// Cards: rows of the task table with the kanban's columns, their creation and their reads, and
// keeping a marketplace row's column in step with its state.
#include <fmt/format.h>
#include <time.h>

#include "internal/base/strings.h"
#include "internal/bundle/manifest.h"
#include "internal/crypto/primitives.h"
#include "internal/kanban/cards_internal.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/unsynced.h"

namespace velk::kanban {

const char* const kCardColumns =
    "SELECT id, title, description, publisher, claimant, board_id, column_key, state, "
    "bundle_cid, template_cid, parent_task_id, spec_json, acceptance_mode, reviewer_did, "
    "deps_count_remaining, handoff_target, run_pause_reason, failure_count, created_at FROM tasks";

Card readCard(const store::sql::Row& r) {
  return Card{.ID = r.Text(0),
              .Title = r.Text(1),
              .Description = r.Text(2),
              .Publisher = r.Text(3),
              .Claimant = r.Text(4),
              .BoardID = r.Text(5),
              .ColumnKey = r.Text(6),
              .State = r.Text(7),
              .BundleCID = r.Text(8),
              .TemplateCID = r.Text(9),
              .ParentTaskID = r.Text(10),
              .Spec = DecodeStoredSpec(r.Text(11)),
              .AcceptanceMode = r.Text(12),
              .ReviewerDID = r.Text(13),
              .DepsCountRemaining = r.Int(14),
              .HandoffTarget = r.Text(15),
              .RunPauseReason = r.Text(16),
              .FailureCount = r.Int(17),
              .CreatedAt = r.Text(18)};
}

std::string utcText(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

std::string newTaskID() { return "t_" + HexEncode(crypto::RandomBytes(6)); }

// A marketplace row has no spec: the kanban fills one into every card it creates.
bool marketplaceSpec(std::string_view spec_json) { return spec_json == "{}"; }

}  // namespace

void to_json(nlohmann::json& j, const Card& c) {
  j = nlohmann::json{{"id", c.ID},
                     {"title", c.Title},
                     {"publisher", c.Publisher},
                     {"board_id", c.BoardID},
                     {"column_key", c.ColumnKey},
                     {"state", c.State},
                     {"deps_count_remaining", c.DepsCountRemaining},
                     {"failure_count", c.FailureCount},
                     {"created_at", c.CreatedAt}};
  auto put = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("description", c.Description);
  put("claimant", c.Claimant);
  put("bundle_cid", c.BundleCID);
  put("template_cid", c.TemplateCID);
  put("parent_task_id", c.ParentTaskID);
  if (c.Spec) j["spec"] = nlohmann::json::parse(ToJSONValue(*c.Spec).dump());
  put("acceptance_mode", c.AcceptanceMode);
  put("reviewer_did", c.ReviewerDID);
  put("handoff_target", c.HandoffTarget);
  put("run_pause_reason", c.RunPauseReason);
}

std::optional<Card> Manager::findByDecompositionKey(std::string_view board_id,
                                                    std::string_view key) {
  try {
    auto row = db_.QueryRow(
        "SELECT id FROM tasks WHERE board_id = ? AND decomposition_key = ? LIMIT 1", board_id, key);
    if (!row) return std::nullopt;
    return GetCard(row->Text(0));
  } catch (const std::exception&) {
    return std::nullopt;  // a failed lookup counts as none: the insert meets the index
  }
}

Card Manager::CreateCard(const CreateCardReq& req) {
  if (req.BoardID.empty()) throw Error("CreateCard: board_id required");
  if (req.Publisher.empty()) throw Error("CreateCard: publisher required");
  GetBoard(req.BoardID);
  if (!req.DecompositionKey.empty()) {
    if (auto existing = findByDecompositionKey(req.BoardID, req.DecompositionKey)) {
      return *existing;
    }
  }

  std::optional<TaskSpec> given = req.Spec;
  if (!given && req.Bundle) {
    try {
      bundle::Manifest m = bundle::ManifestFromJSON(*req.Bundle);
      given = FromPithcaseManifest(&m);
    } catch (const std::exception& e) {
      throw Error::Wrap("CreateCard: derive spec from bundle", e);
    }
  }
  TaskSpec spec;
  if (given) {
    spec = WithDefaults(*given);
    try {
      Validate(spec);
    } catch (const std::exception& e) {
      throw Error::Wrap("CreateCard: spec invalid", e);
    }
  } else {
    spec = WithDefaults(TaskSpec{});
    spec.Goal = req.Title;
  }
  std::string title = req.Title.empty() ? spec.Goal : req.Title;
  return createCardTx(req, spec, title);
}

Card Manager::createCardTx(const CreateCardReq& req, const TaskSpec& spec,
                           const std::string& title) {
  const std::string id = newTaskID();
  std::string spec_json;
  try {
    spec_json = ToJSON(spec);
  } catch (const std::exception& e) {
    throw Error::Wrap("CreateCard: encode spec", e);
  }
  const char* column = spec.Goal.empty() ? "draft" : !req.DependsOn.empty() ? "backlog" : "ready";
  const int64_t now = Now();

  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(db_.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("CreateCard: begin", e);
  }
  txEventCollector events;
  try {
    tx->Exec(
        "INSERT INTO tasks (id, title, description, publisher, reward, tier, mode, state, "
        "created_at, board_id, column_key, spec_json, acceptance_mode, reviewer_did, bundle_cid, "
        "parent_task_id, deps_count_remaining, decomposition_key) "
        "VALUES (?, ?, ?, ?, ?, 'micro', 'simple', 'created', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, title, req.Description, req.Publisher, req.Reward, utcText(now), req.BoardID, column,
        spec_json, spec.AcceptanceMode, spec.Reviewer, req.BundleCID, req.ParentTaskID,
        static_cast<int64_t>(req.DependsOn.size()), req.DecompositionKey);
  } catch (const std::exception& e) {
    const bool key_taken =
        !req.DecompositionKey.empty() &&
        std::string_view(e.what()).find("UNIQUE constraint failed") != std::string_view::npos &&
        std::string_view(e.what()).find("decomposition_key") != std::string_view::npos;
    if (key_taken) {
      tx.reset();  // another creator stored the key first: theirs is the card
      if (auto existing = findByDecompositionKey(req.BoardID, req.DecompositionKey)) {
        return *existing;
      }
    }
    throw Error::Wrap("CreateCard: insert", e);
  }
  for (const auto& dep : req.DependsOn) {
    // A dependency that names no card would keep this one in the backlog for ever.
    std::optional<store::sql::Row> found;
    try {
      found = tx->QueryRow("SELECT 1 FROM tasks WHERE id = ?", dep);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "CreateCard: depends_on {}: ", dep);
    }
    if (!found) throw Error::Wrapf(Error(ErrNotFound), "CreateCard: depends_on {}: ", dep);
    try {
      tx->Exec(
          "INSERT INTO task_links (parent_id, child_id, rel, created_by, created_at) "
          "VALUES (?, ?, 'depends_on', ?, ?)",
          dep, id, req.Publisher, now);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "CreateCard: link depends_on {}: ", dep);
    }
  }
  if (!req.ParentTaskID.empty()) {
    try {
      tx->Exec(
          "INSERT INTO task_links (parent_id, child_id, rel, created_by, created_at) "
          "VALUES (?, ?, 'spawn', ?, ?)",
          req.ParentTaskID, id, req.Publisher, now);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "CreateCard: link spawn from {}: ", req.ParentTaskID);
    }
  }
  nlohmann::json payload = {{"board_id", req.BoardID},
                            {"column", column},
                            {"publisher", req.Publisher},
                            {"parent_task", req.ParentTaskID},
                            {"depends_on", nullptr}};
  if (!req.DependsOn.empty()) payload["depends_on"] = req.DependsOn;
  events.append(*tx, id, "card.created", req.Publisher, payload, now);
  try {
    commitTx(std::move(*tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrap("CreateCard: commit", e);
  }
  return GetCard(id);
}

Card Manager::GetCard(std::string_view id) {
  std::optional<store::sql::Row> row;
  try {
    row = db_.QueryRow(std::string(kCardColumns) + " WHERE id = ?", id);
  } catch (const std::exception& e) {
    throw Error::Wrap("GetCard", e);
  }
  if (!row) throw Error(ErrNotFound);
  return readCard(*row);
}

std::vector<Card> Manager::ListCards(const ListCardsFilter& f) {
  if (f.BoardID.empty()) throw Error("ListCards: board_id required");
  std::string sql =
      std::string(kCardColumns) +
      " WHERE board_id = ? AND (? = '' OR column_key = ?) AND (? = '' OR claimant = ?)"
      " ORDER BY created_at DESC, rowid DESC LIMIT ?";
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(db_.Query(sql, f.BoardID, f.ColumnKey, f.ColumnKey, f.Claimant, f.Claimant,
                           f.Limit > 0 ? int64_t{f.Limit} : int64_t{-1}));
  } catch (const std::exception& e) {
    throw Error::Wrap("ListCards", e);
  }
  std::vector<Card> out;
  try {
    for (const auto& r : *rows) out.push_back(readCard(r));
  } catch (const std::exception& e) {
    throw Error::Wrap("ListCards scan", e);
  }
  return out;
}

bool Manager::MarketplaceTask(std::string_view id) {
  auto row = db_.QueryRow("SELECT spec_json FROM tasks WHERE id = ?", id);
  if (!row) throw Error(ErrNotFound);
  return marketplaceSpec(row->Text(0));
}

bool Manager::FollowTaskState(std::string_view id, std::string_view moved_to) {
  // A marketplace row still in the state its move left it takes that state's column in one
  // write, without a read first: what the read below would find leads to the same write.
  if (std::string_view to = ColumnForState(moved_to); !to.empty()) {
    // Its column is put in step with its state at every start, so this write need not wait
    // for the disk.
    store::sql::UnsyncedTx tx(db_);
    const bool moved = tx.Exec(
                             "UPDATE tasks SET column_key = ? WHERE id = ? AND state = ? AND "
                             "spec_json = '{}' AND column_key <> ?",
                             to, id, moved_to, to)
                           .RowsAffected > 0;
    tx.Commit();
    if (moved) return true;
  }
  auto row = db_.QueryRow("SELECT column_key, state, spec_json FROM tasks WHERE id = ?", id);
  if (!row) return false;
  const std::string column = row->Text(0), state = row->Text(1);
  std::string_view target = ColumnForState(state);
  if (target.empty() || target == column) return false;
  // A kanban card the marketplace moved keeps its column while that column still stands for
  // the state (a draft or backlog card is "created" too, a blocked one "claimed").
  const bool marketplace = marketplaceSpec(row->Text(2));
  if (!marketplace && StateForColumn(column) == state) return false;
  // Guarded by what was read: a move in between is followed by its own event.
  constexpr std::string_view kFollow =
      "UPDATE tasks SET column_key = ? WHERE id = ? AND column_key = ? AND state = ?";
  if (!marketplace) return db_.Exec(kFollow, target, id, column, state).RowsAffected > 0;
  // A marketplace row's column is put in step with its state at every start, so this write
  // need not wait for the disk.
  store::sql::UnsyncedTx tx(db_);
  const bool moved = tx.Exec(kFollow, target, id, column, state).RowsAffected > 0;
  tx.Commit();
  return moved;
}

}  // namespace velk::kanban
