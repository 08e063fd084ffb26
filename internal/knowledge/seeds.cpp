// The seed files of the data folder: templates for the find-agent search and descriptions of
// anchors, each loaded into its table only while that table is empty.
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/knowledge/template_rows.h"
#include "internal/knowledge/templates.h"
#include "internal/store/store.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;
using store::sql::Tx;

// Seed files are decoded strictly: a member of the wrong type refuses the whole file, so that
// a damaged file is named rather than half loaded.
std::string seedText(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Error(std::string(k) + ": want string");
  return it->get<std::string>();
}

std::vector<std::string> seedTexts(const json& j, const char* k, bool* present = nullptr) {
  std::vector<std::string> out;
  auto it = j.find(k);
  if (present) *present = it != j.end() && !it->is_null();
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw Error(std::string(k) + ": want list of strings");
  for (const auto& v : *it) {
    if (!v.is_string()) throw Error(std::string(k) + ": want list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

const json& seedList(const json& j, const char* what) {
  if (!j.is_array()) throw Error(std::string("want a JSON list of ") + what);
  for (const auto& x : j) {
    if (!x.is_object()) throw Error(std::string("want a JSON list of ") + what);
  }
  return j;
}

json readSeedFile(const std::string& path, const char* read_ctx, const char* parse_ctx,
                  bool* missing) {
  std::optional<std::string> data;
  try {
    data = fs::ReadFile(path);
  } catch (const std::exception& e) {
    throw Error::Wrap(read_ctx, e);
  }
  *missing = !data;
  if (!data) return json();
  try {
    return ParseJSON(*data);
  } catch (const std::exception& e) {
    throw Error::Wrap(parse_ctx, e);
  }
}

SubgraphTemplate seedTemplate(const json& s, const std::string& now) {
  SubgraphTemplate t;
  t.ID = seedText(s, "id");
  t.Intent = seedText(s, "intent");
  t.Description = seedText(s, "description");
  t.IntentNorm = NormalizeIntent(t.Intent);
  t.Version = 1;
  t.Confidence = 0.8;
  t.Tags = seedTexts(s, "tags");
  if (auto it = s.find("i18n_intents"); it != s.end() && !it->is_null()) {
    if (!it->is_object()) throw Error("i18n_intents: want map of strings");
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!m->is_string()) throw Error("i18n_intents: want map of strings");
      t.IntentsI18n[m.key()] = m->get<std::string>();
    }
  }
  t.CreatedAt = t.UpdatedAt = now;
  if (auto it = s.find("slots"); it != s.end() && !it->is_null()) {
    for (const auto& x : seedList(*it, "slots")) {
      TemplateSlot slot{.ID = seedText(x, "id"),
                        .Intent = seedText(x, "intent"),
                        .Role = seedText(x, "role"),
                        .Skills = seedTexts(x, "skills"),
                        .Anchors = seedTexts(x, "anchors")};
      slot.IntentNorm = NormalizeIntent(slot.Intent);
      t.Slots.push_back(std::move(slot));
    }
  }
  if (auto it = s.find("edges"); it != s.end() && !it->is_null()) {
    for (const auto& x : seedList(*it, "edges")) {
      t.Edges.push_back(TemplateEdge{
          .From = seedText(x, "from"), .To = seedText(x, "to"), .Type = seedText(x, "type")});
    }
  }
  return t;
}

}  // namespace

// All seeds in one transaction: a seed that fails leaves the table empty, so the next start
// tries the whole file again instead of finding a partly filled table and skipping the rest.
int TemplateStore::LoadBootstrapTemplates() {
  std::unique_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow("SELECT COUNT(*) FROM dag_templates");
    if (r && r->Int(0) > 0) return 0;
  } catch (const std::exception& e) {
    throw Error::Wrap("bootstrap: count templates", e);
  }
  bool missing = false;
  json doc = readSeedFile(fs::Join(seed_dir_, "bootstrap_templates.json"),
                          "bootstrap: read templates file", "bootstrap: parse JSON", &missing);
  if (missing) return 0;
  const std::string now = nowUTC();
  std::vector<SubgraphTemplate> seeds;
  try {
    for (const auto& s : seedList(doc, "templates")) seeds.push_back(seedTemplate(s, now));
  } catch (const std::exception& e) {
    throw Error::Wrap("bootstrap: parse JSON", e);
  }
  Tx tx = st_.DB().Begin();
  int count = 0;
  for (const auto& t : seeds) {
    try {
      rows::insertTemplateUnlocked(tx, t);
      ++count;
    } catch (const std::exception& e) {
      if (std::string_view(e.what()).find("UNIQUE constraint") != std::string_view::npos) continue;
      throw Error::Wrapf(e, "bootstrap: insert {}: ", t.ID);
    }
  }
  tx.Commit();
  return count;
}

int TemplateStore::LoadBootstrapAnchors() {
  std::unique_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow("SELECT COUNT(*) FROM bootstrap_anchors");
    if (r && r->Int(0) > 0) return 0;
  } catch (const std::exception& e) {
    throw Error::Wrap("bootstrap: count anchors", e);
  }
  bool missing = false;
  json doc =
      readSeedFile(fs::Join(seed_dir_, "bootstrap_anchors.json"), "bootstrap: read anchors file",
                   "bootstrap: parse anchors JSON", &missing);
  if (missing) return 0;
  struct anchor {
    std::string uri, type, label, description, aliases;
  };
  std::vector<anchor> seeds;
  try {
    for (const auto& a : seedList(doc, "anchors")) {
      bool has_aliases = false;
      auto aliases = seedTexts(a, "aliases", &has_aliases);
      seeds.push_back(anchor{seedText(a, "uri"), seedText(a, "type"), seedText(a, "label"),
                             seedText(a, "description"),
                             has_aliases ? json(aliases).dump() : std::string("null")});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("bootstrap: parse anchors JSON", e);
  }
  std::optional<Tx> tx;
  try {
    tx.emplace(st_.DB().Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("bootstrap: begin tx", e);
  }
  std::optional<store::sql::Prepared> ins;
  try {
    ins.emplace(tx->Prepare(
        "INSERT OR IGNORE INTO bootstrap_anchors (uri, anchor_type, label, description, aliases) "
        "VALUES (?, ?, ?, ?, ?)"));
  } catch (const std::exception& e) {
    throw Error::Wrap("bootstrap: prepare anchor insert", e);
  }
  int count = 0;
  for (const auto& a : seeds) {
    try {
      ins->Exec(a.uri, a.type, a.label, a.description, a.aliases);
      ++count;
    } catch (const std::exception&) {
    }
  }
  ins.reset();
  try {
    tx->Commit();
  } catch (const std::exception& e) {
    throw Error::Wrap("bootstrap: commit anchors", e);
  }
  return count;
}

}  // namespace velk::knowledge
