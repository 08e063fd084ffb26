#include "internal/knowledge/templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/knowledge/store.h"
#include "internal/knowledge/template_rows.h"
#include "internal/knowledge/text.h"
#include "internal/store/cjk.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace velk::knowledge {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using store::segmentCJK;
using store::sql::Row;
using store::sql::Tx;

namespace rows {

std::string text(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts(const json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> texts(const json& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() ? std::vector<std::string>{} : texts(*it);
}

std::map<std::string, std::string> textMap(const json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

json column(const std::string& text) {
  if (text.empty()) return json();
  return ParseJSONOrDiscard(text);
}

std::vector<TemplateSlot> slots(const json& j) {
  std::vector<TemplateSlot> out;
  if (!j.is_array()) return out;
  for (const auto& s : j) {
    if (s.is_object()) out.push_back(SlotFromJSON(s));
  }
  return out;
}

std::vector<TemplateEdge> edges(const json& j) {
  std::vector<TemplateEdge> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_object()) out.push_back(TemplateEdgeFromJSON(e));
  }
  return out;
}

// Stored text is valid UTF-8 whatever it was handed: a byte that begins no character is
// replaced rather than failing the write.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string listJSON(const std::vector<std::string>& v) { return dump(json(v)); }

std::string slotsJSON(const std::vector<TemplateSlot>& v) {
  json a = json::array();
  for (const auto& s : v)
    a.push_back(json::parse(ToJSON(s).dump(-1, ' ', false, json::error_handler_t::replace)));
  return dump(a);
}

std::string edgesJSON(const std::vector<TemplateEdge>& v) {
  json a = json::array();
  for (const auto& e : v)
    a.push_back(json::parse(ToJSON(e).dump(-1, ' ', false, json::error_handler_t::replace)));
  return dump(a);
}

std::string mapJSON(const std::map<std::string, std::string>& m) {
  return m.empty() ? "{}" : dump(json(m));
}

SubgraphTemplate scanTemplate(const Row& r) {
  SubgraphTemplate t;
  t.ID = r.Text(0);
  t.Intent = r.Text(1);
  t.IntentNorm = r.Text(2);
  t.Description = r.Text(3);
  t.Version = r.Int(4);
  t.Slots = slots(column(r.Text(5)));
  t.Edges = edges(column(r.Text(6)));
  t.SourceDAGs = texts(column(r.Text(7)));
  t.Confidence = r.Double(8);
  t.UsageCount = r.Int(9);
  t.SuccessRate = r.Double(10);
  t.Tags = texts(column(r.Text(11)));
  t.IntentsI18n = textMap(column(r.Text(12)));
  t.CreatedAt = r.Text(13);
  t.UpdatedAt = r.Text(14);
  return t;
}

void insertTemplateUnlocked(Tx& tx, const SubgraphTemplate& t) {
  const std::string tags = listJSON(t.Tags), i18n = mapJSON(t.IntentsI18n);
  tx.Exec(
      "INSERT INTO dag_templates (id, intent, intent_norm, description, version, slots_json, "
      "edges_json, source_dags_json, confidence, usage_count, success_rate, tags_json, "
      "intents_i18n, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      t.ID, t.Intent, t.IntentNorm, t.Description, t.Version, slotsJSON(t.Slots),
      edgesJSON(t.Edges), listJSON(t.SourceDAGs), t.Confidence, t.UsageCount, t.SuccessRate, tags,
      i18n, t.CreatedAt, t.UpdatedAt);
  auto row = tx.QueryRow("SELECT rowid FROM dag_templates WHERE id = ?", t.ID);
  if (!row) throw Error("insert template: row vanished");
  tx.Exec(
      "INSERT INTO dag_templates_fts (rowid, intent, description, tags, intents_i18n) VALUES (?, "
      "?, ?, ?, ?)",
      row->Int(0), segmentCJK(t.Intent), segmentCJK(t.Description), segmentCJK(tags),
      segmentCJK(i18n));
}

// Removes a template's index row with the segmented values it was indexed with; false when
// the template has no row.
bool deleteIndexRowUnlocked(Tx& tx, std::string_view id, int64_t* rowid) {
  auto old = tx.QueryRow(
      "SELECT rowid, intent, description, tags_json, intents_i18n FROM dag_templates WHERE id = ?",
      id);
  if (!old) return false;
  tx.Exec(
      "INSERT INTO dag_templates_fts (dag_templates_fts, rowid, intent, description, tags, "
      "intents_i18n) VALUES ('delete', ?, ?, ?, ?, ?)",
      old->Int(0), segmentCJK(old->Text(1)), segmentCJK(old->Text(2)), segmentCJK(old->Text(3)),
      segmentCJK(old->Text(4)));
  if (rowid) *rowid = old->Int(0);
  return true;
}

// The row and its index row change together: a failure anywhere leaves the transaction to roll
// back, so the index never holds values the row does not.
void updateTemplateUnlocked(Tx& tx, const SubgraphTemplate& t) {
  int64_t rowid = 0;
  if (!deleteIndexRowUnlocked(tx, t.ID, &rowid)) throw Error(store::ErrTemplateNotFound);
  const std::string tags = listJSON(t.Tags), i18n = mapJSON(t.IntentsI18n);
  tx.Exec(
      "UPDATE dag_templates SET intent = ?, intent_norm = ?, description = ?, version = ?, "
      "slots_json = ?, edges_json = ?, source_dags_json = ?, confidence = ?, usage_count = ?, "
      "success_rate = ?, tags_json = ?, intents_i18n = ?, updated_at = ? WHERE id = ?",
      t.Intent, t.IntentNorm, t.Description, t.Version, slotsJSON(t.Slots), edgesJSON(t.Edges),
      listJSON(t.SourceDAGs), t.Confidence, t.UsageCount, t.SuccessRate, tags, i18n, t.UpdatedAt,
      t.ID);
  tx.Exec(
      "INSERT INTO dag_templates_fts (rowid, intent, description, tags, intents_i18n) VALUES (?, "
      "?, ?, ?, ?)",
      rowid, segmentCJK(t.Intent), segmentCJK(t.Description), segmentCJK(tags), segmentCJK(i18n));
}

std::optional<SubgraphTemplate> getTemplateUnlocked(Tx& tx, std::string_view id) {
  auto r = tx.QueryRow(
      std::string("SELECT ") + kTemplateColumns + " FROM dag_templates WHERE id = ?", id);
  if (!r) return std::nullopt;
  return scanTemplate(*r);
}

std::vector<SubgraphTemplate> listTemplatesUnlocked(Tx& tx) {
  std::vector<SubgraphTemplate> out;
  for (const Row& r :
       tx.Query(std::string("SELECT ") + kTemplateColumns + " FROM dag_templates ORDER BY rowid")) {
    out.push_back(scanTemplate(r));
  }
  return out;
}

void logTemplateVersion(Tx& tx, std::string_view id, int64_t version, std::string_view source) {
  try {
    tx.Exec(
        "INSERT INTO template_version_log (template_id, version, source_dag_id, created_at) "
        "VALUES (?, ?, ?, ?)",
        id, version, source, nowUTC());
  } catch (const std::exception&) {
  }
}

}  // namespace rows

ojson ToJSON(const TemplateSlot& s) {
  return ojson{{"id", s.ID},
               {"intent", s.Intent},
               {"intent_norm", s.IntentNorm},
               {"role", s.Role},
               {"skills", s.Skills},
               {"optional", s.Optional},
               {"description", s.Description},
               {"anchors", s.Anchors}};
}

ojson ToJSON(const TemplateEdge& e) {
  return ojson{{"from", e.From}, {"to", e.To}, {"type", e.Type}};
}

ojson ToJSON(const SubgraphTemplate& t) {
  ojson slots = ojson::array(), edges = ojson::array();
  for (const auto& s : t.Slots) slots.push_back(ToJSON(s));
  for (const auto& e : t.Edges) edges.push_back(ToJSON(e));
  ojson j{{"id", t.ID},
          {"intent", t.Intent},
          {"intent_norm", t.IntentNorm},
          {"description", t.Description},
          {"version", t.Version},
          {"slots", slots},
          {"edges", edges},
          {"source_dags", t.SourceDAGs},
          {"confidence", t.Confidence},
          {"usage_count", t.UsageCount},
          {"success_rate", t.SuccessRate},
          {"tags", t.Tags}};
  if (!t.IntentsI18n.empty()) j["intents_i18n"] = t.IntentsI18n;
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
  return j;
}

TemplateSlot SlotFromJSON(const json& j) {
  TemplateSlot s;
  s.ID = rows::text(j, "id");
  s.Intent = rows::text(j, "intent");
  s.IntentNorm = rows::text(j, "intent_norm");
  s.Role = rows::text(j, "role");
  s.Skills = rows::texts(j, "skills");
  if (auto it = j.find("optional"); it != j.end() && it->is_boolean()) s.Optional = *it;
  s.Description = rows::text(j, "description");
  s.Anchors = rows::texts(j, "anchors");
  return s;
}

TemplateEdge TemplateEdgeFromJSON(const json& j) {
  return TemplateEdge{
      .From = rows::text(j, "from"), .To = rows::text(j, "to"), .Type = rows::text(j, "type")};
}

SubgraphTemplate TemplateFromJSON(const json& j) {
  SubgraphTemplate t;
  if (!j.is_object()) return t;
  t.ID = rows::text(j, "id");
  t.Intent = rows::text(j, "intent");
  t.IntentNorm = rows::text(j, "intent_norm");
  t.Description = rows::text(j, "description");
  auto num = [&](const char* k) -> const json* {
    auto it = j.find(k);
    return it != j.end() && it->is_number() ? &*it : nullptr;
  };
  if (auto* v = num("version")) t.Version = v->get<int64_t>();
  if (auto it = j.find("slots"); it != j.end()) t.Slots = rows::slots(*it);
  if (auto it = j.find("edges"); it != j.end()) t.Edges = rows::edges(*it);
  t.SourceDAGs = rows::texts(j, "source_dags");
  if (auto* v = num("confidence")) t.Confidence = v->get<double>();
  if (auto* v = num("usage_count")) t.UsageCount = v->get<int64_t>();
  if (auto* v = num("success_rate")) t.SuccessRate = v->get<double>();
  t.Tags = rows::texts(j, "tags");
  if (auto it = j.find("intents_i18n"); it != j.end()) t.IntentsI18n = rows::textMap(*it);
  t.CreatedAt = rows::text(j, "created_at");
  t.UpdatedAt = rows::text(j, "updated_at");
  return t;
}

double calculateConfidence(int64_t sources, int64_t usage, double rate) {
  return 0.4 * std::min(static_cast<double>(sources) / 10.0, 1.0) +
         0.6 * rate * std::min(static_cast<double>(usage) / 100.0, 1.0);
}

std::vector<std::vector<std::string>> computeLayers(const std::vector<TemplateSlot>& slots,
                                                    const std::vector<TemplateEdge>& edges) {
  std::vector<std::vector<std::string>> out;
  if (slots.empty()) return out;
  std::unordered_map<std::string, int> indeg;
  std::unordered_map<std::string, std::vector<std::string>> next;
  for (const auto& s : slots) indeg[s.ID] = 0;
  for (const auto& e : edges) {
    next[e.From].push_back(e.To);
    indeg[e.To]++;
    indeg.try_emplace(e.From, 0);
  }
  std::vector<std::string> layer;
  std::set<std::string> seen;
  for (const auto& s : slots) {
    if (indeg[s.ID] == 0 && seen.insert(s.ID).second) layer.push_back(s.ID);
  }
  while (!layer.empty()) {
    std::sort(layer.begin(), layer.end());
    std::vector<std::string> following;
    for (const auto& id : layer) {
      for (const auto& to : next[id]) {
        if (--indeg[to] == 0) following.push_back(to);
      }
    }
    out.push_back(std::move(layer));
    layer = std::move(following);
  }
  return out;
}

double estimateParallelism(const std::vector<TemplateSlot>& slots,
                           const std::vector<TemplateEdge>& edges) {
  const auto layers = computeLayers(slots, edges);
  if (slots.size() <= 1 || layers.empty()) return 1;
  return 1.0 - static_cast<double>(layers.size() - 1) / static_cast<double>(slots.size() - 1);
}

double structuralSimilarity(const SubgraphTemplate& a, const SubgraphTemplate& b) {
  if (a.Edges.empty()) return b.Edges.empty() ? 1 : 0;
  if (b.Edges.empty()) return 0;
  auto keys = [](const SubgraphTemplate& t) {
    std::unordered_map<std::string, std::string> norm;
    for (const auto& s : t.Slots) norm[s.ID] = s.IntentNorm;
    std::set<std::string> out;
    for (const auto& e : t.Edges) {
      auto f = norm.find(e.From), to = norm.find(e.To);
      out.insert((f == norm.end() ? "" : f->second) + "\u2192" +
                 (to == norm.end() ? "" : to->second));
    }
    return out;
  };
  const auto ka = keys(a), kb = keys(b);
  size_t diff = 0;
  for (const auto& k : ka) diff += kb.count(k) ? 0 : 1;
  for (const auto& k : kb) diff += ka.count(k) ? 0 : 1;
  const double larger = static_cast<double>(std::max(a.Edges.size(), b.Edges.size()));
  return 1.0 - static_cast<double>(diff) / larger;
}

double TemplateSimilarity(const SubgraphTemplate& a, const SubgraphTemplate& b) {
  if (a.Slots.empty()) return b.Slots.empty() ? 1 : 0;
  if (b.Slots.empty()) return 0;
  std::set<std::string> ia, ib;
  for (const auto& s : a.Slots) ia.insert(s.IntentNorm);
  for (const auto& s : b.Slots) ib.insert(s.IntentNorm);
  size_t both = 0;
  for (const auto& x : ia) both += ib.count(x);
  const size_t all = ia.size() + ib.size() - both;
  const double overlap = all == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(all);
  return 0.4 * structuralSimilarity(a, b) + 0.6 * overlap;
}

std::vector<std::string> setUnion(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  std::set<std::string> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return {s.begin(), s.end()};
}

std::string nowUTC() { return NowRFC3339(); }

ojson ToJSON(const AgentBinding& b) {
  return ojson{{"slot_id", b.SlotID},
               {"agent_uri", b.AgentURI},
               {"peer_id", b.PeerID},
               {"method", b.Method},
               {"params", b.Params},
               {"price", b.Price},
               {"alternatives", b.Alternatives}};
}

ojson ToJSON(const ExecutionPlan& p) {
  ojson bindings = p.Bindings.empty() ? ojson() : ojson::array();
  for (const auto& b : p.Bindings) bindings.push_back(ToJSON(b));
  return ojson{{"id", p.ID},
               {"template_id", p.TemplateID},
               {"template_version", p.TemplateVersion},
               {"task_id", p.TaskID},
               {"bindings", bindings},
               {"params", ojson::parse(p.Params.dump())},
               {"status", p.Status},
               {"budget", p.Budget},
               {"spent", p.Spent},
               {"layers", p.Layers.empty() ? ojson() : ojson(p.Layers)},
               {"created_at", p.CreatedAt},
               {"updated_at", p.UpdatedAt},
               {"finished_at", p.FinishedAt}};
}

TemplateStore::TemplateStore(store::Store& st, std::string seed_dir)
    : st_(st), seed_dir_(std::move(seed_dir)) {}

namespace {

template <class F>
auto wrapped(const char* what, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error::Wrap(what, e);
  }
}

std::vector<std::string> parseSkills(const std::string& text) {
  if (text.empty() || text == "[]") return {};
  return rows::texts(ParseJSONOrDiscard(text));
}

// The candidate template of a graph: one slot per node, the ordering edges between them.
SubgraphTemplate candidateOf(const FullGraph& g) {
  SubgraphTemplate t;
  std::unordered_map<std::string, std::string> slot_of;
  for (const auto& n : g.Nodes) {
    TemplateSlot s;
    s.ID = "slot-" + n.LocalID;
    s.Intent = s.Description = n.Intent;
    s.IntentNorm = NormalizeIntent(n.Intent);
    s.Role = n.Method.empty() ? "worker" : LowerUnicode(n.Method);
    s.Skills = parseSkills(n.Skills);
    for (const auto& a : g.Anchors) {
      if (a.NodeID == n.ID) s.Anchors.push_back(a.URI);
    }
    slot_of[n.ID] = s.ID;
    t.Slots.push_back(std::move(s));
  }
  for (const auto& e : g.Edges) {
    if (e.EdgeType == "validates" || e.EdgeType == "alternative") continue;
    auto f = slot_of.find(e.SourceID), to = slot_of.find(e.TargetID);
    if (f == slot_of.end() || to == slot_of.end()) continue;
    t.Edges.push_back(TemplateEdge{.From = f->second, .To = to->second, .Type = e.EdgeType});
  }
  return t;
}

std::vector<std::string> inferTemplateTags(const SubgraphTemplate& t, std::string_view intent) {
  std::set<std::string> tags;
  for (const auto& s : t.Slots) {
    for (const auto& skill : s.Skills) {
      const std::string low = LowerUnicode(skill);
      tags.insert(low);
      if (size_t slash = low.find('/'); slash != std::string::npos && slash > 0) {
        tags.insert(low.substr(0, slash));
      }
    }
  }
  const std::string low = LowerUnicode(intent);
  size_t at = 0;
  while (at < low.size()) {
    size_t b = low.find_first_not_of(" \t\r\n\v\f", at);
    if (b == std::string::npos) break;
    size_t e = low.find_first_of(" \t\r\n\v\f", b);
    if (e == std::string::npos) e = low.size();
    if (e - b > 2) tags.insert(low.substr(b, e - b));
    at = e;
  }
  return {tags.begin(), tags.end()};
}

constexpr const char* kPlanColumns =
    "id, template_id, template_version, task_id, bindings_json, params_json, status, budget, "
    "spent, layers_json, created_at, updated_at, finished_at";
constexpr const char* kStepColumns =
    "id, plan_id, slot_id, agent_uri, peer_id, method, input_json, output_json, status, "
    "started_at, finished_at, error, retry_count, cost";

bool endState(std::string_view s) { return s == "completed" || s == "failed" || s == "cancelled"; }

std::string bindingsJSON(const std::vector<AgentBinding>& v) {
  if (v.empty()) return "null";
  json a = json::array();
  for (const auto& b : v) a.push_back(json::parse(ToJSON(b).dump()));
  return a.dump();
}

std::vector<AgentBinding> bindingsOf(const json& j) {
  std::vector<AgentBinding> out;
  if (!j.is_array()) return out;
  for (const auto& b : j) {
    if (!b.is_object()) continue;
    AgentBinding x{.SlotID = rows::text(b, "slot_id"),
                   .AgentURI = rows::text(b, "agent_uri"),
                   .PeerID = rows::text(b, "peer_id"),
                   .Method = rows::text(b, "method")};
    if (auto it = b.find("params"); it != b.end()) x.Params = *it;
    if (auto it = b.find("price"); it != b.end() && it->is_number_integer()) x.Price = *it;
    x.Alternatives = rows::texts(b, "alternatives");
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::vector<std::string>> layersOf(const json& j) {
  std::vector<std::vector<std::string>> out;
  if (!j.is_array()) return out;
  for (const auto& l : j) out.push_back(rows::texts(l));
  return out;
}

ExecutionPlan planOf(const Row& r) {
  ExecutionPlan p;
  p.ID = r.Text(0);
  p.TemplateID = r.Text(1);
  p.TemplateVersion = r.Int(2);
  p.TaskID = r.Text(3);
  p.Bindings = bindingsOf(rows::column(r.Text(4)));
  p.Params = rows::column(r.Text(5));
  if (p.Params.is_discarded()) p.Params = json();
  p.Status = r.Text(6);
  p.Budget = r.Int(7);
  p.Spent = r.Int(8);
  p.Layers = layersOf(rows::column(r.Text(9)));
  p.CreatedAt = r.Text(10);
  p.UpdatedAt = r.Text(11);
  p.FinishedAt = r.Text(12);
  return p;
}

void updateTemplateAfterExecution(Tx& tx, std::string_view id, bool success, int64_t rating) {
  std::optional<Row> r;
  try {
    r = tx.QueryRow(
        "SELECT usage_count, success_rate, confidence, source_dags_json FROM dag_templates "
        "WHERE id = ?",
        id);
  } catch (const std::exception& e) {
    throw Error::Wrap("get template for update", e);
  }
  if (!r) throw Error::Wrap("get template for update", Error(store::ErrTemplateNotFound));
  const int64_t n = r->Int(0);
  const double rate = r->Double(1);
  const size_t sources = rows::texts(rows::column(r->Text(3))).size();
  const double next_rate =
      ((success ? 1.0 : 0.0) + static_cast<double>(n) * rate) / static_cast<double>(n + 1);
  double conf = calculateConfidence(static_cast<int64_t>(sources), n + 1, next_rate);
  if (success && rating > 3) conf = std::min(1.0, conf + 0.01);
  tx.Exec(
      "UPDATE dag_templates SET usage_count = ?, success_rate = ?, confidence = ?, updated_at = ? "
      "WHERE id = ?",
      n + 1, next_rate, conf, nowUTC(), id);
}

}  // namespace

std::optional<SubgraphTemplate> TemplateStore::ExtractTemplate(const FullGraph& g,
                                                               std::string_view id) {
  if (g.Nodes.empty()) return std::nullopt;
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  SubgraphTemplate cand = candidateOf(g);
  std::string intent;
  if (!g.Graph.ChallengeID.empty()) {
    try {
      auto r =
          tx.QueryRow("SELECT task_text FROM poi_challenges WHERE id = ?", g.Graph.ChallengeID);
      if (r) intent = NormalizeIntent(r->Text(0));
    } catch (const std::exception&) {
    }
  }
  if (intent.empty()) intent = NormalizeIntent(g.Nodes.front().Intent);
  std::vector<SubgraphTemplate> existing;
  try {
    existing = rows::listTemplatesUnlocked(tx);
  } catch (const std::exception& e) {
    throw Error::Wrap("extract template: list existing", e);
  }
  const std::string now = nowUTC();
  for (auto& t : existing) {
    if (TemplateSimilarity(cand, t) < 0.7) continue;
    if (std::find(t.SourceDAGs.begin(), t.SourceDAGs.end(), g.Graph.ID) == t.SourceDAGs.end()) {
      t.SourceDAGs.push_back(g.Graph.ID);
    }
    t.Version++;
    t.Confidence =
        calculateConfidence(static_cast<int64_t>(t.SourceDAGs.size()), t.UsageCount, t.SuccessRate);
    t.UpdatedAt = now;
    wrapped("strengthen template", [&] {
      rows::updateTemplateUnlocked(tx, t);
      return 0;
    });
    rows::logTemplateVersion(tx, t.ID, t.Version, g.Graph.ID);
    tx.Commit();
    return t;
  }
  SubgraphTemplate t = std::move(cand);
  t.ID = std::string(id);
  t.Intent = t.Description = intent;
  t.IntentNorm = NormalizeIntent(intent);
  t.Version = 1;
  t.SourceDAGs = {g.Graph.ID};
  t.Confidence = calculateConfidence(1, 0, 0);
  t.Tags = inferTemplateTags(t, intent);
  t.CreatedAt = t.UpdatedAt = now;
  wrapped("create template", [&] {
    rows::insertTemplateUnlocked(tx, t);
    return 0;
  });
  rows::logTemplateVersion(tx, t.ID, 1, g.Graph.ID);
  tx.Commit();
  return t;
}

SubgraphTemplate TemplateStore::GetTemplate(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      std::string("SELECT ") + rows::kTemplateColumns + " FROM dag_templates WHERE id = ?", id);
  if (!r) throw Error(store::ErrTemplateNotFound);
  return rows::scanTemplate(*r);
}

std::vector<SubgraphTemplate> TemplateStore::ListTemplates() const {
  std::shared_lock lock(st_.Mutex());
  std::vector<SubgraphTemplate> out;
  for (const Row& r : st_.DB().Query(std::string("SELECT ") + rows::kTemplateColumns +
                                     " FROM dag_templates ORDER BY rowid")) {
    out.push_back(rows::scanTemplate(r));
  }
  return out;
}

void TemplateStore::InsertTemplate(const SubgraphTemplate& t) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  rows::insertTemplateUnlocked(tx, t);
  tx.Commit();
}

void TemplateStore::MergeRemoteTemplate(const SubgraphTemplate& remote) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  std::optional<SubgraphTemplate> local;
  try {
    local = rows::getTemplateUnlocked(tx, remote.ID);
  } catch (const std::exception& e) {
    throw Error::Wrap("merge check", e);
  }
  if (!local) {
    rows::insertTemplateUnlocked(tx, remote);
    tx.Commit();
    return;
  }
  SubgraphTemplate m = *local;
  if (remote.UpdatedAt > local->UpdatedAt) {
    m.Intent = remote.Intent;
    m.IntentNorm = remote.IntentNorm;
    m.Description = remote.Description;
    m.Slots = remote.Slots;
    m.Edges = remote.Edges;
    m.SuccessRate = remote.SuccessRate;
  }
  m.Version = std::max(local->Version, remote.Version);
  m.UsageCount = std::max(local->UsageCount, remote.UsageCount);
  m.SourceDAGs = setUnion(local->SourceDAGs, remote.SourceDAGs);
  m.Tags = setUnion(local->Tags, remote.Tags);
  m.CreatedAt = std::min(local->CreatedAt, remote.CreatedAt);
  m.UpdatedAt = std::max(local->UpdatedAt, remote.UpdatedAt);
  m.Confidence =
      calculateConfidence(static_cast<int64_t>(m.SourceDAGs.size()), m.UsageCount, m.SuccessRate);
  rows::updateTemplateUnlocked(tx, m);
  // A rewrite keeps the creation time; the merged one is the earlier of both.
  tx.Exec("UPDATE dag_templates SET created_at = ? WHERE id = ?", m.CreatedAt, m.ID);
  tx.Commit();
}

int TemplateStore::GCTemplates(std::chrono::seconds max_age) {
  const std::string cutoff = FormatRFC3339(std::chrono::system_clock::now() - max_age);
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  std::vector<std::string> ids;
  for (const Row& r :
       tx.Query("SELECT id FROM dag_templates WHERE confidence < 0.1 AND usage_count = 0 AND "
                "updated_at < ?",
                cutoff)) {
    ids.push_back(r.Text(0));
  }
  if (ids.empty()) return 0;
  // Children first, as the foreign keys ask; any failure rolls the whole collection back.
  for (const auto& id : ids) {
    rows::deleteIndexRowUnlocked(tx, id, nullptr);
    tx.Exec("DELETE FROM template_feedback WHERE template_id = ?", id);
    tx.Exec(
        "DELETE FROM step_executions WHERE plan_id IN (SELECT id FROM execution_plans WHERE "
        "template_id = ?)",
        id);
    tx.Exec(
        "DELETE FROM template_feedback WHERE plan_id IN (SELECT id FROM execution_plans "
        "WHERE template_id = ?)",
        id);
    tx.Exec("DELETE FROM execution_plans WHERE template_id = ?", id);
    tx.Exec("DELETE FROM template_version_log WHERE template_id = ?", id);
    tx.Exec("DELETE FROM dag_templates WHERE id = ?", id);
  }
  tx.Commit();
  return static_cast<int>(ids.size());
}

void TemplateStore::CreateExecutionPlan(ExecutionPlan& p) {
  std::unique_lock lock(st_.Mutex());
  std::optional<Row> r;
  try {
    r = st_.DB().QueryRow("SELECT version FROM dag_templates WHERE id = ?", p.TemplateID);
  } catch (const std::exception& e) {
    throw Error::Wrap("check template", e);
  }
  if (!r) throw Error(store::ErrTemplateNotFound);
  p.TemplateVersion = r->Int(0);
  const std::string now = nowUTC();
  if (p.CreatedAt.empty()) p.CreatedAt = now;
  if (p.UpdatedAt.empty()) p.UpdatedAt = now;
  if (p.Status.empty()) p.Status = "pending";
  st_.DB().Exec(std::string("INSERT INTO execution_plans (") + kPlanColumns +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                p.ID, p.TemplateID, p.TemplateVersion, p.TaskID, bindingsJSON(p.Bindings),
                p.Params.dump(), p.Status, p.Budget, p.Spent,
                p.Layers.empty() ? std::string("null") : json(p.Layers).dump(), p.CreatedAt,
                p.UpdatedAt, p.FinishedAt);
}

ExecutionPlan TemplateStore::GetExecutionPlan(std::string_view id) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      std::string("SELECT ") + kPlanColumns + " FROM execution_plans WHERE id = ?", id);
  if (!r) throw Error(store::ErrPlanNotFound);
  return planOf(*r);
}

void TemplateStore::UpdatePlanStatus(std::string_view id, std::string_view status) {
  std::unique_lock lock(st_.Mutex());
  const std::string now = nowUTC();
  auto res = st_.DB().Exec(
      "UPDATE execution_plans SET status = ?, updated_at = ?, finished_at = ? WHERE id = ?", status,
      now, endState(status) ? now : std::string(), id);
  if (res.RowsAffected == 0) throw Error(store::ErrPlanNotFound);
}

void TemplateStore::CancelPlan(std::string_view id) {
  std::unique_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow("SELECT status FROM execution_plans WHERE id = ?", id);
  if (!r) throw Error(store::ErrPlanNotFound);
  if (endState(r->Text(0))) throw Error(store::ErrPlanFinished);
  const std::string now = nowUTC();
  st_.DB().Exec(
      "UPDATE execution_plans SET status = 'cancelled', updated_at = ?, finished_at = ? WHERE "
      "id = ?",
      now, now, id);
}

void TemplateStore::CreateStepExecution(const StepExecution& s) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(std::string("INSERT INTO step_executions (") + kStepColumns +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                s.ID, s.PlanID, s.SlotID, s.AgentURI, s.PeerID, s.Method, s.InputJSON, s.OutputJSON,
                s.Status, s.StartedAt, s.FinishedAt, s.Error, s.RetryCount, s.Cost);
}

void TemplateStore::UpdateStepExecution(std::string_view id, std::string_view status,
                                        std::string_view output, std::string_view error_text,
                                        int64_t cost) {
  std::unique_lock lock(st_.Mutex());
  const bool ended = status == "success" || status == "failed" || status == "skipped";
  auto res = st_.DB().Exec(
      "UPDATE step_executions SET status = ?, output_json = ?, error = ?, cost = ?, "
      "finished_at = ?, retry_count = retry_count + ? WHERE id = ?",
      status, output, error_text, cost, ended ? nowUTC() : std::string(),
      status == "retrying" ? 1 : 0, id);
  if (res.RowsAffected == 0) throw Errorf("step execution {} not found", Quote(id));
}

std::vector<StepExecution> TemplateStore::GetStepExecutions(std::string_view plan_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<StepExecution> out;
  for (const Row& r : st_.DB().Query(std::string("SELECT ") + kStepColumns +
                                         " FROM step_executions WHERE plan_id = ? ORDER BY slot_id",
                                     plan_id)) {
    out.push_back(StepExecution{.ID = r.Text(0),
                                .PlanID = r.Text(1),
                                .SlotID = r.Text(2),
                                .AgentURI = r.Text(3),
                                .PeerID = r.Text(4),
                                .Method = r.Text(5),
                                .InputJSON = r.Text(6),
                                .OutputJSON = r.Text(7),
                                .Status = r.Text(8),
                                .StartedAt = r.Text(9),
                                .FinishedAt = r.Text(10),
                                .Error = r.Text(11),
                                .RetryCount = r.Int(12),
                                .Cost = r.Int(13)});
  }
  return out;
}

// The feedback row and the statistics it changes are written together, so a failed update
// leaves no feedback that the statistics never counted.
void TemplateStore::RecordFeedback(const TemplateFeedback& f) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  try {
    tx.Exec(
        "INSERT INTO template_feedback (id, template_id, plan_id, success, user_rating, "
        "failure_details, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        f.ID.empty() ? NewUUID() : f.ID, f.TemplateID, f.PlanID, f.Success ? 1 : 0, f.UserRating,
        f.FailureDetails, f.CreatedAt.empty() ? nowUTC() : f.CreatedAt);
  } catch (const std::exception& e) {
    throw Error::Wrap("insert feedback", e);
  }
  updateTemplateAfterExecution(tx, f.TemplateID, f.Success, f.UserRating);
  tx.Commit();
}

SubgraphTemplate TemplateStore::RateExecution(std::string_view plan_id, int64_t rating) {
  std::string tmpl;
  {
    std::unique_lock lock(st_.Mutex());
    auto r =
        st_.DB().QueryRow("SELECT template_id, status FROM execution_plans WHERE id = ?", plan_id);
    if (!r) throw Error(store::ErrPlanNotFound);
    if (r->Text(1) != "completed") throw Error("findagent: can only rate completed plans");
    tmpl = r->Text(0);
    if (rating > 3) {
      try {
        st_.DB().Exec(
            "UPDATE dag_templates SET confidence = MIN(1.0, confidence + 0.01), updated_at = ? "
            "WHERE id = ?",
            nowUTC(), tmpl);
      } catch (const std::exception&) {
      }
    }
  }
  return GetTemplate(tmpl);
}

std::optional<SeedAnchor> TemplateStore::LookupAnchor(std::string_view uri) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      "SELECT label, description, aliases FROM bootstrap_anchors WHERE uri = ?", uri);
  if (!r) return std::nullopt;
  return SeedAnchor{.Label = r->Text(0),
                    .Description = r->Text(1),
                    .Aliases = rows::texts(rows::column(r->Text(2)))};
}

}  // namespace velk::knowledge
