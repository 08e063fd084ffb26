// The completion audit.
#include "internal/kanban/audit.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>
#include <optional>

#include "internal/base/strings.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

TaskSpec loadSpecForAudit(store::sql::DB& db, std::string_view task_id) {
  std::optional<store::sql::Row> row;
  try {
    row = db.QueryRow("SELECT spec_json FROM tasks WHERE id = ?", task_id);
  } catch (const std::exception& e) {
    throw Error::Wrap("loadSpecForAudit", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string text = row->Text(0);
  if (text.empty() || text == "{}") return TaskSpec{};
  try {
    return SpecFromJSON(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    throw Error::Wrap("loadSpecForAudit decode", e);
  }
}

// The working folder of the card's newest run, empty when it has none.
std::string lastRunWorkdir(store::sql::DB& db, std::string_view task_id) {
  try {
    auto row = db.QueryRow(
        "SELECT workdir FROM task_runs WHERE task_id = ? ORDER BY started_at DESC, id DESC LIMIT 1",
        task_id);
    return row ? row->Text(0) : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The folder as the file system resolves it, nullopt when it cannot be resolved.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), x = p.begin();
  for (; r != root.end(); ++r, ++x) {
    if (x == p.end() || *r != *x) return false;
  }
  return true;
}

// The named path as the file system resolves it (".." and links followed), when it exists and
// lies inside root.
std::optional<fs::path> inside(const fs::path& root, std::string_view named) {
  auto c = resolved(fs::path(std::string(named)));
  if (!c || !within(root, *c)) return std::nullopt;
  return c;
}

bool globMatchesOne(const fs::path& root, std::string_view pattern) {
  std::string_view dir, last;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "/*") {
    dir = pattern.substr(0, pattern.size() - 2);
    last = "*";
  } else {
    size_t slash = pattern.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    dir = pattern.substr(0, slash);
    last = pattern.substr(slash + 1);
  }
  if (contains(dir, "*")) return false;
  auto folder = inside(root, dir);
  if (!folder) return false;
  try {
    for (const auto& entry : fs::directory_iterator(*folder)) {
      if (!simpleGlobMatch(last, entry.path().filename().string())) continue;
      // An entry that is a link out of the folder is not work of this run.
      auto c = resolved(entry.path());
      if (c && within(root, *c)) return true;
    }
  } catch (const std::exception&) {
    // an unreadable folder matches nothing
  }
  return false;
}

std::vector<std::string> verifySpawnedChildren(store::sql::DB& db, std::string_view parent_id,
                                               const std::vector<std::string>& child_ids) {
  std::vector<std::string> failures;
  for (const auto& id : child_ids) {
    std::optional<store::sql::Row> row;
    try {
      row = db.QueryRow("SELECT parent_task_id, state FROM tasks WHERE id = ?", id);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "verifySpawnedChildren {}: ", id);
    }
    if (!row) {
      failures.push_back(id + " (does not exist)");
      continue;
    }
    const std::string parent = row->Text(0), state = row->Text(1);
    if (parent != parent_id) {
      failures.push_back(
          fmt::format("{} (parent_task_id={}, expected {})", id, Quote(parent), Quote(parent_id)));
    } else if (state != "claimed" && state != "submitted" && state != "accepted") {
      failures.push_back(fmt::format("{} (state={}, not in-flight or accepted)", id, Quote(state)));
    }
  }
  return failures;
}

}  // namespace

void to_json(nlohmann::json& j, const AuditResult& a) {
  j = nlohmann::json{{"pass", a.Pass}};
  if (!a.MissingDoneWhen.empty()) j["missing_done_when"] = a.MissingDoneWhen;
  if (!a.FailedFanout.empty()) j["failed_fanout"] = a.FailedFanout;
  if (!a.HitMustNotDo.empty()) j["hit_must_not_do"] = a.HitMustNotDo;
  if (!a.Warnings.empty()) j["warnings"] = a.Warnings;
}

bool simpleGlobMatch(std::string_view pattern, std::string_view name) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix &&
         name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool isDoneWhenFileSatisfied(std::string_view item, const std::string& workdir) {
  static const RE2 path_re("(/[A-Za-z0-9_./\\-\\x{80}-\\x{FFFF}*]+)");
  std::vector<std::string> paths;
  re2::StringPiece in(item.data(), item.size());
  std::string m;
  while (RE2::FindAndConsume(&in, path_re, &m)) {
    while (!m.empty() && std::string_view(".,;:!?").find(m.back()) != std::string_view::npos) {
      m.pop_back();
    }
    if (!m.empty() && m != "/") paths.push_back(m);
  }
  if (paths.empty() || workdir.empty()) return false;
  auto root = resolved(workdir);
  if (!root) return false;
  for (const auto& p : paths) {
    if (contains(p, "*")) {
      if (!globMatchesOne(*root, p)) return false;
    } else if (!inside(*root, p)) {
      return false;
    }
  }
  return true;
}

AuditResult AuditCompletion(store::sql::DB& db, std::string_view task_id, std::string_view result,
                            const std::vector<std::string>& claimed_spawned) {
  TaskSpec spec = loadSpecForAudit(db, task_id);
  AuditResult a;
  const std::string lower = ToLower(result);
  std::optional<std::string> workdir;
  for (const auto& item : spec.DoneWhen) {
    if (item.empty() || contains(lower, ToLower(item))) continue;
    if (!workdir) workdir = lastRunWorkdir(db, task_id);
    if (!isDoneWhenFileSatisfied(item, *workdir)) a.MissingDoneWhen.push_back(item);
  }
  for (const auto& item : spec.MustNotDo) {
    if (!item.empty() && contains(lower, ToLower(item))) a.HitMustNotDo.push_back(item);
  }
  if (!claimed_spawned.empty()) {
    a.FailedFanout = verifySpawnedChildren(db, task_id, claimed_spawned);
    if (!a.FailedFanout.empty()) a.Pass = false;
  }
  if (!a.MissingDoneWhen.empty()) {
    a.Warnings.push_back(
        fmt::format("{} done_when items not found in result (soft warning; reviewer should verify)",
                    a.MissingDoneWhen.size()));
  }
  if (!a.HitMustNotDo.empty()) {
    a.Warnings.push_back(
        fmt::format("{} must_not_do strings appear in result (soft warning; could be negational)",
                    a.HitMustNotDo.size()));
  }
  return a;
}

}  // namespace velk::kanban
