// Execution manifests that arrive with tasks from peers: kept by id, the first one stored wins.
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
namespace {

using json = nlohmann::json;

// The row of a manifest text, or nullopt when it is not a manifest of that id.
struct manifestRow {
  std::string version, name, description, nodes, edges, layers, metadata, created_at;
  int64_t budget = 0;
  size_t node_count = 0;
  bool sameContent(const manifestRow& o) const {
    return version == o.version && name == o.name && description == o.description &&
           nodes == o.nodes && edges == o.edges && layers == o.layers && budget == o.budget &&
           metadata == o.metadata;
  }
};

std::optional<manifestRow> rowOf(std::string_view id, std::string_view text) {
  json j = velk::ParseJSONOrDiscard(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [&](const char* key, std::string dflt) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return dflt;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>().empty() ? dflt : it->get<std::string>();
  };
  auto arr = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "[]";
    if (!it->is_array()) return std::nullopt;
    return it->dump();
  };
  auto mid = str("id", "");
  if (!mid || *mid != id) return std::nullopt;
  manifestRow r;
  auto v = str("version", "1.0"), n = str("name", ""), d = str("description", ""),
       c = str("created_at", NowRFC3339());
  auto nodes = arr("nodes"), edges = arr("edges"), layers = arr("layers");
  if (!v || !n || !d || !c || !nodes || !edges || !layers) return std::nullopt;
  r.version = *v, r.name = *n, r.description = *d, r.created_at = *c;
  r.nodes = *nodes, r.edges = *edges, r.layers = *layers;
  r.node_count = j.contains("nodes") && j["nodes"].is_array() ? j["nodes"].size() : 0;
  if (auto b = j.find("budget"); b != j.end() && !b->is_null()) {
    if (!b->is_number_integer()) return std::nullopt;
    r.budget = b->get<int64_t>();
  }
  if (auto m = j.find("metadata"); m != j.end() && !m->is_null()) {
    if (!m->is_object()) return std::nullopt;
    r.metadata = m->dump();
  } else {
    r.metadata = "{}";
  }
  return r;
}

std::optional<manifestRow> storedRow(store::Store& st, std::string_view id) {
  auto row = st.DB().QueryRow(
      "SELECT version, name, description, nodes_json, edges_json, layers_json, budget, "
      "metadata_json FROM pithcase_manifests WHERE id = ?",
      id);
  if (!row) return std::nullopt;
  manifestRow r;
  r.version = row->Text(0), r.name = row->Text(1), r.description = row->Text(2);
  r.nodes = row->Text(3), r.edges = row->Text(4), r.layers = row->Text(5);
  r.budget = row->Int(6), r.metadata = row->Text(7);
  return r;
}

}  // namespace

bool TaskStore::ManifestConflicts(std::string_view id, std::string_view manifest_json) const {
  if (id.empty()) return false;
  std::shared_lock lock(st_.Mutex());
  auto stored = storedRow(st_, id);
  if (!stored) return false;
  auto carried = rowOf(id, manifest_json);
  return !carried || !carried->sameContent(*stored);
}

std::optional<size_t> TaskStore::SaveManifestIfNew(std::string_view id,
                                                   std::string_view manifest_json) {
  if (id.empty()) return std::nullopt;
  auto r = rowOf(id, manifest_json);
  if (!r) return std::nullopt;
  std::unique_lock lock(st_.Mutex());
  auto done = st_.DB().Exec(
      "INSERT INTO pithcase_manifests (id, version, name, description, nodes_json, edges_json, "
      "layers_json, budget, metadata_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO NOTHING",
      id, r->version, r->name, r->description, r->nodes, r->edges, r->layers, r->budget,
      r->metadata, r->created_at);
  if (done.RowsAffected != 1) return std::nullopt;
  return r->node_count;
}

}  // namespace velk::tasks
