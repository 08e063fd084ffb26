#include "internal/knowledge/ontology.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/crypto/sha256.h"
#include "internal/knowledge/graph.h"
#include "internal/knowledge/text.h"
#include "internal/store/store.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 20> kSuffixes = {
    "ation", "ment", "ness", "ing", "tion", "sion", "ous", "ive", "ful", "less",
    "able",  "ible", "ize",  "ise", "ify",  "ly",   "ed",  "er",  "es",  "s"};

struct domainKeywords {
  std::string_view Domain;
  std::vector<std::string_view> Keywords;
};

// In table order: the first domain of a tie wins.
const std::vector<domainKeywords>& domainTable() {
  static const std::vector<domainKeywords> t = {
      {"software-dev",
       {"code",   "program", "develop",  "software", "api",      "debug",      "test",
        "deploy", "build",   "compile",  "git",      "docker",   "kubernetes", "k8s",
        "ci",     "cd",      "frontend", "backend",  "database", "sql"}},
      {"data-analysis",
       {"data", "analys", "statistic", "visualiz", "chart", "graph", "machine learning", "ml", "ai",
        "model", "train", "predict", "neural", "deep learning"}},
      {"translation", {"translat", "locali", "i18n", "l10n", "language", "multilingual"}},
      {"writing",
       {"write", "document", "article", "blog", "content", "copywrite", "edit", "proofread"}},
      {"design", {"design", "ui", "ux", "interface", "layout", "prototype", "wireframe", "figma"}},
      {"devops",
       {"server", "infra", "cloud", "aws", "gcp", "azure", "terraform", "ansible", "monitor",
        "log"}},
      {"security", {"secur", "vulnerab", "pentest", "audit", "encrypt", "auth", "firewall", "cve"}},
      {"research", {"research", "survey", "review", "paper", "study", "academ", "scientif"}},
  };
  return t;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string listText(const std::vector<std::string>& v) { return json(v).dump(); }

std::vector<std::string> listOf(const std::string& text) {
  if (text.empty()) return {};
  try {
    json j = json::parse(text);
    if (j.is_array()) return j.get<std::vector<std::string>>();
  } catch (const std::exception&) {
  }
  return {};
}

std::vector<std::string> splitSpace(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (IsUnicodeSpace(DecodeUTF8(s, i, len))) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      size_t l = 0;
      if (IsUnicodeSpace(DecodeUTF8(s, i, l))) break;
      i += l;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

constexpr const char* kNodeColumns =
    "intent_fingerprint, intent_norm, methods, skills, anchors, contributor_count, "
    "recent_contributors, confidence, usage_count, success_rate, domain, created_at, updated_at";

OntologyNode scanOntologyNode(const store::sql::Row& r) {
  return OntologyNode{.IntentFingerprint = r.Text(0),
                      .IntentNorm = r.Text(1),
                      .Methods = listOf(r.Text(2)),
                      .Skills = listOf(r.Text(3)),
                      .Anchors = listOf(r.Text(4)),
                      .ContributorCount = static_cast<uint64_t>(r.Int(5)),
                      .RecentContributors = listOf(r.Text(6)),
                      .Confidence = r.Double(7),
                      .UsageCount = r.Int(8),
                      .SuccessRate = r.Double(9),
                      .CreatedAt = r.Int(11),
                      .UpdatedAt = r.Int(12),
                      .Domain = r.Text(10)};
}

// The node merge of a patch and of the single upsert; the upsert also takes the new
// recent_contributors.
template <class DBish>
void mergeNode(DBish& db, const OntologyNode& n, int64_t now, bool replace_contributors) {
  const std::string upd =
      replace_contributors ? ", recent_contributors = excluded.recent_contributors" : "";
  db.Exec("INSERT INTO ontology_nodes (" + std::string(kNodeColumns) +
              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(intent_fingerprint) DO UPDATE SET "
              "intent_norm = excluded.intent_norm, methods = excluded.methods, "
              "skills = excluded.skills, anchors = excluded.anchors, "
              "contributor_count = ontology_nodes.contributor_count + excluded.contributor_count, "
              "confidence = (ontology_nodes.confidence * ontology_nodes.usage_count + "
              "excluded.confidence * excluded.usage_count) / "
              "MAX(ontology_nodes.usage_count + excluded.usage_count, 1), "
              "usage_count = ontology_nodes.usage_count + excluded.usage_count, "
              "updated_at = excluded.updated_at" +
              upd,
          n.IntentFingerprint, n.IntentNorm, listText(n.Methods), listText(n.Skills),
          listText(n.Anchors), static_cast<int64_t>(n.ContributorCount),
          listText(n.RecentContributors), n.Confidence, n.UsageCount, n.SuccessRate,
          n.Domain.empty() ? std::string("general") : n.Domain, now, now);
}

template <class DBish>
void mergeEdge(DBish& db, const OntologyEdge& e) {
  db.Exec(
      "INSERT INTO ontology_edges (source_fingerprint, target_fingerprint, edge_type, weight, "
      "usage_count) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(source_fingerprint, target_fingerprint, edge_type) DO UPDATE SET "
      "weight = (ontology_edges.weight * ontology_edges.usage_count + "
      "excluded.weight * excluded.usage_count) / "
      "MAX(ontology_edges.usage_count + excluded.usage_count, 1), "
      "usage_count = ontology_edges.usage_count + excluded.usage_count",
      e.SourceFingerprint, e.TargetFingerprint, e.EdgeType, e.Weight, e.UsageCount);
}

template <class DBish>
void recordPatch(DBish& db, std::string_view cid, const OntologyPatch& patch, int64_t now) {
  db.Exec(
      "INSERT OR IGNORE INTO ontology_patches (cid, author, domain, task_cid, node_count, "
      "edge_count, status, created_at) VALUES (?, ?, ?, ?, ?, ?, 'applied', ?)",
      cid, patch.Author, patch.Domain.empty() ? std::string("general") : patch.Domain,
      patch.TaskCID, static_cast<int64_t>(patch.Nodes.size()),
      static_cast<int64_t>(patch.Edges.size()), now);
}

std::vector<std::string> strings(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

template <class T>
T member(const json& j, const char* key, T fallback = T{}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = DecodeUTF8(text, i, len);
    if (IsLetterOrDigit(c)) {
      cur.append(text.substr(i, len));
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string simpleStem(std::string_view word) {
  if (word.size() <= 2) return std::string(word);
  for (std::string_view suf : kSuffixes) {
    if (word.size() >= suf.size() + 3 && word.ends_with(suf)) {
      return std::string(word.substr(0, word.size() - suf.size()));
    }
  }
  return std::string(word);
}

std::string IntentFingerprint(std::string_view intent) {
  std::vector<std::string> stems;
  for (const auto& w : tokenize(LowerUnicode(TrimUnicodeSpace(intent)))) {
    std::string s = simpleStem(w);
    if (!s.empty()) stems.push_back(std::move(s));
  }
  std::sort(stems.begin(), stems.end());
  std::string joined;
  for (size_t i = 0; i < stems.size(); ++i) {
    if (i) joined += ' ';
    joined += stems[i];
  }
  return HexEncode(crypto::SHA256(joined).substr(0, 8));
}

std::string ClassifyDomain(std::string_view text) {
  const std::string lower = LowerUnicode(text);
  std::string_view best = "general";
  int best_count = 0;
  for (const auto& d : domainTable()) {
    int count = 0;
    for (std::string_view k : d.Keywords) count += lower.find(k) != std::string::npos;
    if (count > best_count) best = d.Domain, best_count = count;
  }
  return std::string(best);
}

double tagSimilarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  if (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos) {
    const size_t shorter = std::min(a.size(), b.size()), longer = std::max(a.size(), b.size());
    return shorter == 0 ? 0.0 : static_cast<double>(shorter) / static_cast<double>(longer);
  }
  const auto wa = splitSpace(a), wb = splitSpace(b);
  if (wa.empty() && wb.empty()) return 0.0;
  const std::set<std::string> in_b(wb.begin(), wb.end());
  size_t shared = 0;
  for (const auto& w : wa) shared += in_b.count(w);
  return 2.0 * static_cast<double>(shared) / static_cast<double>(wa.size() + wb.size());
}

ojson ToJSON(const OntologyNode& n) {
  ojson j;
  j["intent_fingerprint"] = n.IntentFingerprint;
  j["intent_norm"] = n.IntentNorm;
  if (!n.Methods.empty()) j["methods"] = n.Methods;
  if (!n.Skills.empty()) j["skills"] = n.Skills;
  if (!n.Anchors.empty()) j["anchors"] = n.Anchors;
  j["contributor_count"] = n.ContributorCount;
  if (!n.RecentContributors.empty()) j["recent_contributors"] = n.RecentContributors;
  j["confidence"] = n.Confidence;
  j["usage_count"] = n.UsageCount;
  j["success_rate"] = n.SuccessRate;
  j["created_at"] = n.CreatedAt;
  j["updated_at"] = n.UpdatedAt;
  if (!n.Domain.empty()) j["domain"] = n.Domain;
  return j;
}

ojson ToJSON(const OntologyEdge& e) {
  return ojson{{"source_fingerprint", e.SourceFingerprint},
               {"target_fingerprint", e.TargetFingerprint},
               {"edge_type", e.EdgeType},
               {"weight", e.Weight},
               {"usage_count", e.UsageCount}};
}

ojson ToJSON(const OntologyPatch& p) {
  ojson j;
  j["author"] = p.Author;
  if (!p.TaskCID.empty()) j["task_cid"] = p.TaskCID;
  j["nodes"] = ojson::array();
  for (const auto& n : p.Nodes) j["nodes"].push_back(ToJSON(n));
  if (!p.Edges.empty()) {
    j["edges"] = ojson::array();
    for (const auto& e : p.Edges) j["edges"].push_back(ToJSON(e));
  }
  j["timestamp"] = p.Timestamp;
  if (!p.Domain.empty()) j["domain"] = p.Domain;
  return j;
}

ojson ToJSON(const OntologyStats& s) {
  ojson breakdown = ojson::object();
  for (const auto& [d, n] : s.DomainBreakdown) breakdown[d] = n;
  return ojson{{"total_nodes", s.TotalNodes},
               {"total_edges", s.TotalEdges},
               {"total_patches", s.TotalPatches},
               {"avg_confidence", s.AvgConfidence},
               {"domain_breakdown", breakdown}};
}

ojson ToJSON(const TagSuggestion& t) {
  return ojson{{"original", t.Original}, {"canonical", t.Canonical}, {"score", t.Score}};
}

OntologyPatch PatchFromJSON(const json& j) {
  if (!j.is_object()) throw Error("patch is not an object");
  OntologyPatch p;
  p.Author = member<std::string>(j, "author");
  p.TaskCID = member<std::string>(j, "task_cid");
  p.Timestamp = member<int64_t>(j, "timestamp");
  p.Domain = member<std::string>(j, "domain");
  if (auto it = j.find("nodes"); it != j.end() && !it->is_null()) {
    for (const auto& n : it->get<std::vector<json>>()) {
      if (!n.is_object()) throw Error("node is not an object");
      p.Nodes.push_back(
          OntologyNode{.IntentFingerprint = member<std::string>(n, "intent_fingerprint"),
                       .IntentNorm = member<std::string>(n, "intent_norm"),
                       .Methods = strings(n, "methods"),
                       .Skills = strings(n, "skills"),
                       .Anchors = strings(n, "anchors"),
                       .ContributorCount = member<uint64_t>(n, "contributor_count"),
                       .RecentContributors = strings(n, "recent_contributors"),
                       .Confidence = member<double>(n, "confidence"),
                       .UsageCount = member<int64_t>(n, "usage_count"),
                       .SuccessRate = member<double>(n, "success_rate"),
                       .CreatedAt = member<int64_t>(n, "created_at"),
                       .UpdatedAt = member<int64_t>(n, "updated_at"),
                       .Domain = member<std::string>(n, "domain")});
    }
  }
  if (auto it = j.find("edges"); it != j.end() && !it->is_null()) {
    for (const auto& e : it->get<std::vector<json>>()) {
      if (!e.is_object()) throw Error("edge is not an object");
      p.Edges.push_back(
          OntologyEdge{.SourceFingerprint = member<std::string>(e, "source_fingerprint"),
                       .TargetFingerprint = member<std::string>(e, "target_fingerprint"),
                       .EdgeType = member<std::string>(e, "edge_type"),
                       .Weight = member<double>(e, "weight"),
                       .UsageCount = member<int64_t>(e, "usage_count")});
    }
  }
  return p;
}

void OntologyStore::CreateOntologyTables() {
  static const char* kStatements[] = {
      "CREATE TABLE IF NOT EXISTS ontology_nodes (intent_fingerprint TEXT PRIMARY KEY, "
      "intent_norm TEXT NOT NULL, methods TEXT DEFAULT '[]', skills TEXT DEFAULT '[]', "
      "anchors TEXT DEFAULT '[]', contributor_count INTEGER DEFAULT 0, "
      "recent_contributors TEXT DEFAULT '[]', confidence REAL DEFAULT 0.0, "
      "usage_count INTEGER DEFAULT 0, success_rate REAL DEFAULT 0.0, "
      "domain TEXT DEFAULT 'general', created_at INTEGER, updated_at INTEGER)",
      "CREATE INDEX IF NOT EXISTS idx_ontology_nodes_domain ON ontology_nodes(domain)",
      "CREATE INDEX IF NOT EXISTS idx_ontology_nodes_confidence ON ontology_nodes(confidence)",
      "CREATE INDEX IF NOT EXISTS idx_ontology_nodes_usage ON ontology_nodes(usage_count)",
      "CREATE TABLE IF NOT EXISTS ontology_edges (source_fingerprint TEXT NOT NULL, "
      "target_fingerprint TEXT NOT NULL, edge_type TEXT DEFAULT 'depends_on', "
      "weight REAL DEFAULT 1.0, usage_count INTEGER DEFAULT 0, "
      "PRIMARY KEY (source_fingerprint, target_fingerprint, edge_type))",
      "CREATE INDEX IF NOT EXISTS idx_ontology_edges_source ON ontology_edges(source_fingerprint)",
      "CREATE INDEX IF NOT EXISTS idx_ontology_edges_target ON ontology_edges(target_fingerprint)",
      "CREATE TABLE IF NOT EXISTS ontology_patches (cid TEXT PRIMARY KEY, author TEXT NOT NULL, "
      "domain TEXT DEFAULT 'general', task_cid TEXT, node_count INTEGER DEFAULT 0, "
      "edge_count INTEGER DEFAULT 0, status TEXT DEFAULT 'pending', created_at INTEGER)",
  };
  std::unique_lock lock(st_.Mutex());
  for (const char* s : kStatements) {
    try {
      st_.DB().Exec(s);
    } catch (const std::exception& e) {
      throw Error::Wrap("create ontology table", e);
    }
  }
}

bool OntologyStore::ApplyOntologyPatch(const OntologyPatch& patch, std::string_view cid) {
  std::unique_lock lock(st_.Mutex());
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(st_.DB().Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("begin tx", e);
  }
  if (!cid.empty() && tx->QueryRow("SELECT 1 FROM ontology_patches WHERE cid = ?", cid)) {
    return false;  // this block was merged before: its counts are in the tables already
  }
  const int64_t now = nowNanos();
  for (size_t i = 0; i < patch.Nodes.size(); ++i) {
    try {
      mergeNode(*tx, patch.Nodes[i], now, false);
    } catch (const std::exception& e) {
      throw Error::Wrap(fmt::format("apply node {}", i), e);
    }
  }
  for (size_t i = 0; i < patch.Edges.size(); ++i) {
    try {
      mergeEdge(*tx, patch.Edges[i]);
    } catch (const std::exception& e) {
      throw Error::Wrap(fmt::format("apply edge {}", i), e);
    }
  }
  if (!cid.empty()) recordPatch(*tx, cid, patch, now);
  tx->Commit();
  return true;
}

void OntologyStore::RecordPatch(std::string_view cid, const OntologyPatch& patch) {
  std::unique_lock lock(st_.Mutex());
  recordPatch(st_.DB(), cid, patch, nowNanos());
}

bool OntologyStore::PatchRecorded(std::string_view cid) const {
  std::shared_lock lock(st_.Mutex());
  try {
    return st_.DB().QueryRow("SELECT 1 FROM ontology_patches WHERE cid = ?", cid).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void OntologyStore::UpsertOntologyNode(const OntologyNode& node) {
  std::unique_lock lock(st_.Mutex());
  try {
    mergeNode(st_.DB(), node, nowNanos(), true);
  } catch (const std::exception& e) {
    throw Error::Wrap("upsert ontology node", e);
  }
}

void OntologyStore::UpsertOntologyEdge(const OntologyEdge& edge) {
  std::unique_lock lock(st_.Mutex());
  try {
    mergeEdge(st_.DB(), edge);
  } catch (const std::exception& e) {
    throw Error::Wrap("upsert ontology edge", e);
  }
}

std::pair<std::vector<OntologyNode>, std::vector<OntologyEdge>>
OntologyStore::QueryOntologySubgraph(std::string_view query, int depth,
                                     double min_confidence) const {
  const std::string fp = IntentFingerprint(query);
  std::string pattern = "%";
  for (char c : NormalizeIntent(query)) {
    if (c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  std::shared_lock lock(st_.Mutex());
  auto& db = st_.DB();
  std::vector<OntologyNode> nodes;
  try {
    for (const auto& r : db.Query("SELECT " + std::string(kNodeColumns) +
                                      " FROM ontology_nodes WHERE intent_fingerprint = ? OR "
                                      "intent_norm LIKE ? ESCAPE '\\' ORDER BY confidence DESC, "
                                      "usage_count DESC LIMIT 50",
                                  fp, pattern)) {
      try {
        OntologyNode n = scanOntologyNode(r);
        if (n.Confidence >= min_confidence) nodes.push_back(std::move(n));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("query ontology", e);
  }
  std::vector<std::string> set;
  std::set<std::string> seen;
  for (const auto& n : nodes) {
    if (seen.insert(n.IntentFingerprint).second) set.push_back(n.IntentFingerprint);
  }
  // The set goes in as one JSON list parameter, read by json_each, however large it grows.
  auto edgesWhere = [&](const std::string& where) {
    std::vector<OntologyEdge> out;
    const std::string list = json(set).dump();
    for (const auto& r : db.Query(
             "SELECT source_fingerprint, target_fingerprint, edge_type, weight, usage_count FROM "
             "ontology_edges WHERE source_fingerprint IN (SELECT value FROM json_each(?)) " +
                 where + " target_fingerprint IN (SELECT value FROM json_each(?))",
             list, list)) {
      out.push_back(OntologyEdge{.SourceFingerprint = r.Text(0),
                                 .TargetFingerprint = r.Text(1),
                                 .EdgeType = r.Text(2),
                                 .Weight = r.Double(3),
                                 .UsageCount = r.Int(4)});
    }
    return out;
  };
  for (int i = 0; i < depth && !set.empty(); ++i) {
    try {
      for (const auto& e : edgesWhere("OR")) {
        for (const auto* f : {&e.SourceFingerprint, &e.TargetFingerprint}) {
          if (seen.insert(*f).second) set.push_back(*f);
        }
      }
    } catch (const std::exception&) {
      break;
    }
  }
  std::vector<OntologyEdge> edges;
  if (!set.empty()) {
    try {
      edges = edgesWhere("AND");
    } catch (const std::exception&) {
    }
  }
  return {std::move(nodes), std::move(edges)};
}

OntologyStats OntologyStore::GetOntologyStats() const {
  OntologyStats s;
  std::shared_lock lock(st_.Mutex());
  auto& db = st_.DB();
  auto count = [&](const char* table) -> int64_t {
    try {
      auto r = db.QueryRow(std::string("SELECT COUNT(*) FROM ") + table);
      return r ? r->Int(0) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  };
  s.TotalNodes = count("ontology_nodes");
  s.TotalEdges = count("ontology_edges");
  s.TotalPatches = count("ontology_patches");
  try {
    auto r = db.QueryRow("SELECT COALESCE(AVG(confidence), 0) FROM ontology_nodes");
    if (r) s.AvgConfidence = r->Double(0);
  } catch (const std::exception&) {
  }
  try {
    for (const auto& r : db.Query("SELECT domain, COUNT(*) FROM ontology_nodes GROUP BY domain")) {
      s.DomainBreakdown[r.Text(0)] = r.Int(1);
    }
  } catch (const std::exception&) {
    s.DomainBreakdown.clear();
  }
  return s;
}

std::vector<TagSuggestion> OntologyStore::SuggestCanonicalTags(
    const std::vector<std::string>& tags) const {
  std::vector<TagSuggestion> out;
  std::shared_lock lock(st_.Mutex());
  auto& db = st_.DB();
  for (const auto& raw : tags) {
    const std::string tag(TrimUnicodeSpace(raw));
    if (tag.empty()) continue;
    const std::string norm = NormalizeIntent(tag);
    int64_t exact = 0;
    try {
      auto r = db.QueryRow(
          "SELECT COUNT(*) FROM ontology_nodes WHERE intent_norm = ? AND usage_count >= 2", norm);
      if (r) exact = r->Int(0);
    } catch (const std::exception&) {
    }
    if (exact > 0) continue;
    std::optional<TagSuggestion> best;
    try {
      for (const auto& r :
           db.Query("SELECT intent_norm, usage_count, confidence FROM ontology_nodes WHERE "
                    "intent_norm LIKE ? AND usage_count >= 2 ORDER BY usage_count DESC, "
                    "confidence DESC LIMIT 3",
                    "%" + norm + "%")) {
        const double score = tagSimilarity(norm, r.Text(0)) * r.Double(2);
        if (score > 0 && (!best || score > best->Score)) {
          best = TagSuggestion{.Original = tag, .Canonical = r.Text(0), .Score = score};
        }
      }
    } catch (const std::exception&) {
      continue;
    }
    if (best && best->Score > 0.3) out.push_back(*best);
  }
  return out;
}

}  // namespace velk::knowledge
