#include "internal/clmp/repair.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/clmp/intake.h"
#include "internal/store/store.h"

namespace velk::clmp {
namespace {

template <class F>
void check(std::string_view what, F f) {
  try {
    f();
  } catch (const std::exception& e) {
    throw Error::Wrap(what, e);
  }
}

bool allOf(std::string_view s, std::string_view alphabet) {
  for (char c : s)
    if (alphabet.find(c) == std::string_view::npos) return false;
  return true;
}

// The title a specification document gives its task.
std::string derivedTitle(const json& doc) {
  if (auto tasks = doc.find("tasks"); tasks != doc.end() && tasks->is_array() && !tasks->empty()) {
    const json& first = (*tasks)[0];
    if (first.is_object()) {
      if (auto in = first.find("intent"); in != first.end() && in->is_object()) {
        if (auto body = in->find("body"); body != in->end() && body->is_string()) {
          std::string t = TitleCut(body->get<std::string>());
          if (!t.empty()) return t;
        }
      }
      if (auto t = first.find("title"); t != first.end() && t->is_string()) return *t;
    }
  }
  if (auto t = doc.find("title"); t != doc.end() && t->is_string()) return *t;
  return "";
}

}  // namespace

bool CIDShaped(std::string_view s) {
  if (s.size() == 64 && allOf(s, "0123456789abcdefABCDEF")) return true;
  if (s.size() == 46 && s.starts_with("Qm") &&
      allOf(s, "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz")) {
    return true;
  }
  return s.size() >= 50 && s.size() <= 128 && s.starts_with("b") &&
         allOf(s.substr(1), "abcdefghijklmnopqrstuvwxyz234567");
}

std::vector<std::string> AuditConsistency(store::Store& st) {
  auto& db = st.DB();
  std::vector<std::string> out;
  check("audit: dangling result CID", [&] {
    for (const auto& r : db.Query(
             "SELECT id, result FROM tasks WHERE result IS NOT NULL AND result != '' AND NOT "
             "EXISTS (SELECT 1 FROM por_objects p WHERE p.cid = tasks.result) ORDER BY rowid")) {
      const std::string result = r.Text(1);
      if (!CIDShaped(result)) continue;
      out.push_back(
          fmt::format("DANGLING_RESULT: task {} result CID {} not in POR", r.Text(0), result));
    }
  });
  check("audit: dangling semantic_id", [&] {
    for (const auto& r : db.Query(
             "SELECT id, semantic_id FROM tasks WHERE semantic_id IS NOT NULL AND semantic_id != "
             "'' AND NOT EXISTS (SELECT 1 FROM por_objects p WHERE p.cid = tasks.semantic_id AND "
             "p.obj_type = 'tsir') ORDER BY rowid")) {
      out.push_back(fmt::format("DANGLING_SEMANTIC: task {} semantic_id {} not a TSIR in POR",
                                r.Text(0), r.Text(1)));
    }
  });
  check("audit: payout consistency", [&] {
    for (const auto& r : db.Query(
             "SELECT s.task_id, s.agent_did, s.paid_amount, COALESCE((SELECT SUM(e.amount) FROM "
             "credit_events e WHERE e.peer = s.agent_did AND e.ref_id = s.task_id AND e.type = "
             "'reward.task_complete'), 0) FROM payout_splits s WHERE s.committed = 1 AND "
             "s.paid_amount > 0 ORDER BY s.rowid")) {
      if (r.Int(2) == r.Int(3)) continue;
      out.push_back(fmt::format("PAYOUT_MISMATCH: task {} agent {} recorded={} actual={}",
                                r.Text(0), r.Text(1), r.Int(2), r.Int(3)));
    }
  });
  check("audit: dangling refs", [&] {
    // Read to the end first: a lookup while the rows are open would take the pool's other
    // connection, which two audits at once could then wait on for ever.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& r : db.Query(
             "SELECT cid, refs FROM por_objects WHERE refs IS NOT NULL AND refs != '' AND refs "
             "!= '[]' ORDER BY created_at, rowid")) {
      rows.emplace_back(r.Text(0), r.Text(1));
    }
    for (const auto& [cid, text] : rows) {
      json refs = velk::ParseJSONOrDiscard(text);
      if (!refs.is_array()) continue;
      for (const auto& ref : refs) {
        if (!ref.is_string()) continue;
        bool present = false;
        try {
          present = db.QueryRow("SELECT 1 FROM por_objects WHERE cid = ?", ref.get<std::string>())
                        .has_value();
        } catch (const std::exception&) {
        }
        if (!present) {
          out.push_back(fmt::format("DANGLING_REF: POR object {} refs non-existent CID {}", cid,
                                    ref.get<std::string>()));
        }
      }
    }
  });
  check("audit: orphaned tasks", [&] {
    for (const auto& r : db.Query(
             "SELECT id, title FROM tasks WHERE state != 'created' AND NOT EXISTS (SELECT 1 FROM "
             "por_objects p WHERE p.task_id = tasks.id) ORDER BY rowid")) {
      out.push_back(
          fmt::format("ORPHANED_TASK: task {} ({}) has no POR objects", r.Text(0), r.Text(1)));
    }
  });
  return out;
}

std::vector<std::string> RebuildProjectionFromPOR(store::Store& st, bool dry_run) {
  auto& db = st.DB();
  struct row {
    std::string id, title, semantic;
  };
  std::vector<row> rows;
  check("rebuild: query tasks", [&] {
    for (const auto& r :
         db.Query("SELECT id, COALESCE(title, ''), semantic_id FROM tasks WHERE semantic_id IS NOT "
                  "NULL AND semantic_id != '' ORDER BY rowid")) {
      rows.push_back({r.Text(0), r.Text(1), r.Text(2)});
    }
  });
  std::vector<std::string> out;
  for (const auto& t : rows) {
    std::optional<std::string> payload;
    try {
      if (auto r = db.QueryRow("SELECT payload_json FROM por_objects WHERE cid = ?", t.semantic)) {
        payload = r->Text(0);
      }
    } catch (const std::exception&) {
    }
    if (!payload) {
      out.push_back(fmt::format("SKIP: task {} semantic_id {} not found in POR", t.id, t.semantic));
      continue;
    }
    json doc = velk::ParseJSONOrDiscard(*payload);
    if (!doc.is_object()) continue;
    const std::string title = derivedTitle(doc);
    if (title.empty() || title == t.title) continue;
    out.push_back(fmt::format("DIFF: task {} title {} -> {} (from TSIR {})", t.id, Quote(t.title),
                              Quote(title), t.semantic));
    if (dry_run) continue;
    try {
      std::unique_lock lock(st.Mutex());
      db.Exec("UPDATE tasks SET title = ? WHERE id = ?", title, t.id);
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace velk::clmp
