// The workshop: a card's surroundings for the worker that runs it.
#include <optional>
#include <tuple>

#include "internal/orchestrator/orchestrator.h"
#include "internal/store/sqlite.h"

namespace velk::orchestrator {
namespace {

constexpr int kRuns = 5, kComments = 20;
constexpr size_t kSnippetBytes = 200;

void put(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::pair<WorkshopTask, std::optional<kanban::TaskSpec>> loadTask(store::sql::DB& db,
                                                                  std::string_view id) {
  std::optional<store::sql::Row> r;
  try {
    r = db.QueryRow(
        "SELECT id, title, COALESCE(description, ''), publisher,\n"
        "COALESCE(claimant, ''), board_id, column_key, state,\n"
        "parent_task_id, run_pause_reason, failure_count, spec_json\n"
        "FROM tasks WHERE id = ?",
        id);
  } catch (const std::exception& e) {
    throw Error::Wrap("loadTask", e);
  }
  if (!r) throw Error(ErrWorkshopTaskNotFound);
  WorkshopTask t{.ID = r->Text(0),
                 .Title = r->Text(1),
                 .Description = r->Text(2),
                 .BoardID = r->Text(5),
                 .ColumnKey = r->Text(6),
                 .State = r->Text(7),
                 .Publisher = r->Text(3),
                 .Claimant = r->Text(4),
                 .ParentTaskID = r->Text(8),
                 .RunPauseReason = r->Text(9),
                 .FailureCount = r->Int(10)};
  return {std::move(t), kanban::DecodeStoredSpec(r->Text(11))};
}

template <class T, class F>
std::vector<T> loadList(store::sql::DB& db, const char* what, std::string_view sql,
                        std::string_view id, int64_t limit, F read) {
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(db.Query(sql, id, limit));
  } catch (const std::exception& e) {
    throw Error::Wrap(what, e);
  }
  std::vector<T> out;
  try {
    for (const auto& r : *rows) out.push_back(read(r));
  } catch (const std::exception& e) {
    throw Error::Wrap(std::string(what) + " scan", e);
  }
  return out;
}

bool mentions(std::string_view body, std::string_view target) {
  return !body.empty() && !target.empty() && body.find(target) != std::string_view::npos;
}

}  // namespace

void to_json(nlohmann::json& j, const WorkshopTask& t) {
  j = nlohmann::json{{"id", t.ID},
                     {"title", t.Title},
                     {"board_id", t.BoardID},
                     {"column", t.ColumnKey},
                     {"state", t.State},
                     {"publisher", t.Publisher}};
  put(j, "description", t.Description);
  put(j, "claimant", t.Claimant);
  put(j, "parent_task_id", t.ParentTaskID);
  put(j, "run_pause_reason", t.RunPauseReason);
  if (t.FailureCount) j["failure_count"] = t.FailureCount;
}

void to_json(nlohmann::json& j, const WorkshopRun& r) {
  j = nlohmann::json{
      {"id", r.ID}, {"claimant", r.Claimant}, {"status", r.Status}, {"started_at", r.StartedAt}};
  put(j, "outcome", r.Outcome);
  put(j, "summary", r.Summary);
  put(j, "error", r.Error);
  if (r.EndedAt) j["ended_at"] = r.EndedAt;
  put(j, "session_id", r.SessionID);
}

void to_json(nlohmann::json& j, const WorkshopComment& c) {
  j = nlohmann::json{{"author", c.Author}, {"body", c.Body}, {"created_at", c.CreatedAt}};
}

void to_json(nlohmann::json& j, const WorkshopMention& m) {
  j = nlohmann::json{{"comment_id", m.CommentID},
                     {"mentioner_did", m.MentionerDID},
                     {"snippet", m.Snippet},
                     {"created_at", m.CreatedAt}};
}

void to_json(nlohmann::json& j, const WorkshopContext& c) {
  j = nlohmann::json{{"self", c.Self}};
  j["spec"] = c.Spec ? nlohmann::json::parse(kanban::ToJSON(*c.Spec)) : nlohmann::json(nullptr);
  if (c.Parent) j["parent"] = *c.Parent;
  if (!c.PriorRuns.empty()) j["prior_runs"] = c.PriorRuns;
  if (!c.Comments.empty()) j["comments"] = c.Comments;
  if (!c.Mentions.empty()) j["mentions"] = c.Mentions;
}

void to_json(nlohmann::json& j, const ChildCardSummary& c) {
  j = nlohmann::json{{"id", c.ID},
                     {"title", c.Title},
                     {"column", c.ColumnKey},
                     {"state", c.State},
                     {"deps_count_remaining", c.DepsCountRemaining}};
  put(j, "claimant", c.ClaimantDID);
  put(j, "run_pause_reason", c.RunPauseReason);
  if (c.FailureCount) j["failure_count"] = c.FailureCount;
}

void to_json(nlohmann::json& j, const OrchestratorContext& c) {
  j = c.Base;
  if (!c.ChildCards.empty()) j["child_cards"] = c.ChildCards;
}

WorkshopContext Workshop::BuildContext(std::string_view task_id,
                                       std::string_view mention_target) const {
  if (task_id.empty()) throw Error("BuildContext: task_id required");
  WorkshopContext ctx;
  std::tie(ctx.Self, ctx.Spec) = loadTask(db_, task_id);
  if (!ctx.Self.ParentTaskID.empty()) {
    try {
      ctx.Parent = loadTask(db_, ctx.Self.ParentTaskID).first;
    } catch (const std::exception&) {
      // a missing or unreadable parent leaves the context without one
    }
  }
  ctx.PriorRuns = loadList<WorkshopRun>(
      db_, "loadRuns",
      "SELECT id, claimant, status,\nCOALESCE(outcome,''), COALESCE(summary,''),\n"
      "COALESCE(error,''), started_at, ended_at,\nCOALESCE(session_id,'')\nFROM task_runs\n"
      "WHERE task_id = ?\nORDER BY started_at DESC LIMIT ?",
      task_id, kRuns, [](const store::sql::Row& r) {
        return WorkshopRun{.ID = r.Int(0),
                           .Claimant = r.Text(1),
                           .Status = r.Text(2),
                           .Outcome = r.Text(3),
                           .Summary = r.Text(4),
                           .Error = r.Text(5),
                           .StartedAt = r.Int(6),
                           .EndedAt = r.Int(7),
                           .SessionID = r.Text(8)};
      });
  ctx.Comments = loadList<WorkshopComment>(
      db_, "loadComments",
      "SELECT author, body, created_at\nFROM task_comments\nWHERE task_id = ?\n"
      "ORDER BY created_at DESC LIMIT ?",
      task_id, kComments, [](const store::sql::Row& r) {
        return WorkshopComment{.Author = r.Text(0), .Body = r.Text(1), .CreatedAt = r.Int(2)};
      });
  if (mention_target.empty()) return ctx;
  for (const auto& c : ctx.Comments) {
    if (!mentions(c.Body, mention_target)) continue;
    std::string snippet(cutUTF8(c.Body, kSnippetBytes));
    if (snippet.size() < c.Body.size()) snippet += "\u2026";
    ctx.Mentions.push_back(WorkshopMention{
        .MentionerDID = c.Author, .Snippet = std::move(snippet), .CreatedAt = c.CreatedAt});
  }
  return ctx;
}

OrchestratorContext Workshop::BuildOrchestratorContext(std::string_view task_id,
                                                       std::string_view mention_target) const {
  OrchestratorContext oc{.Base = BuildContext(task_id, mention_target)};
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(db_.Query(
        "SELECT t.id, t.title, t.column_key, t.state,\nCOALESCE(t.claimant, ''), "
        "t.deps_count_remaining,\nt.run_pause_reason, t.failure_count\nFROM task_links l\n"
        "JOIN tasks t ON t.id = l.child_id\nWHERE l.parent_id = ? AND l.rel = 'spawn'\n"
        "ORDER BY l.created_at ASC",
        task_id));
  } catch (const std::exception& e) {
    throw Error::Wrap("loadSpawnChildren", e);
  }
  try {
    for (const auto& r : *rows) {
      oc.ChildCards.push_back(ChildCardSummary{.ID = r.Text(0),
                                               .Title = r.Text(1),
                                               .ColumnKey = r.Text(2),
                                               .State = r.Text(3),
                                               .ClaimantDID = r.Text(4),
                                               .DepsCountRemaining = r.Int(5),
                                               .RunPauseReason = r.Text(6),
                                               .FailureCount = r.Int(7)});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("loadSpawnChildren scan", e);
  }
  return oc;
}

}  // namespace velk::orchestrator
