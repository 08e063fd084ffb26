#include "internal/knowledge/findagent.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/knowledge/template_rows.h"
#include "internal/knowledge/text.h"
#include "internal/store/cjk.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace velk::knowledge {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using store::sql::Row;

const std::unordered_map<std::string, std::vector<std::string>>& synonyms() {
  static const auto* table = new std::unordered_map<std::string, std::vector<std::string>>{
      {"translate", {"translation", "localize", "localization", "convert-language", "interpret"}},
      {"translation", {"translate", "localize", "localization"}},
      {"summarize", {"summary", "digest", "abstract", "tldr", "condense"}},
      {"summary", {"summarize", "digest", "abstract", "tldr"}},
      {"code", {"programming", "coding", "develop", "software", "engineer"}},
      {"programming", {"code", "coding", "develop", "software"}},
      {"analyze", {"analysis", "examine", "inspect", "evaluate", "assess"}},
      {"analysis", {"analyze", "examine", "inspect", "evaluate"}},
      {"write", {"writing", "compose", "draft", "author", "create"}},
      {"writing", {"write", "compose", "draft", "author"}},
      {"search", {"find", "lookup", "discover", "query", "retrieve"}},
      {"find", {"search", "lookup", "discover", "query"}},
      {"image", {"picture", "photo", "visual", "illustration", "graphic"}},
      {"picture", {"image", "photo", "visual", "illustration"}},
      {"chat", {"conversation", "dialogue", "talk", "discuss", "communicate"}},
      {"conversation", {"chat", "dialogue", "talk", "discuss"}},
      {"data", {"dataset", "database", "information", "records", "storage"}},
      {"database", {"data", "dataset", "storage", "records"}},
      {"deploy", {"deployment", "release", "ship", "publish", "launch"}},
      {"deployment", {"deploy", "release", "ship", "publish"}},
      {"test", {"testing", "verify", "validate", "check", "qa"}},
      {"testing", {"test", "verify", "validate", "check"}},
      {"design", {"ui", "ux", "layout", "wireframe", "prototype"}},
      {"review", {"audit", "inspect", "feedback", "critique"}},
      {"monitor", {"observability", "watch", "track", "alert", "metrics"}},
      {"security", {"secure", "encrypt", "protect", "authenticate", "auth"}},
      {"optimize", {"optimization", "improve", "performance", "tune", "speed"}},
      {"debug", {"debugging", "troubleshoot", "fix", "diagnose", "resolve"}},
      {"document", {"documentation", "docs", "readme", "guide", "manual"}},
      {"scrape", {"crawl", "extract", "parse", "harvest", "collect"}},
      {"generate", {"create", "produce", "build", "make", "synthesize"}},
      {"classify", {"categorize", "label", "tag", "sort", "organize"}},
      {"predict", {"forecast", "estimate", "project", "model"}},
      {"recommend", {"suggest", "advise", "propose", "curate"}},
      {"convert", {"transform", "format", "encode", "decode", "serialize"}},
      {"schedule", {"automate", "cron", "timer", "trigger", "workflow"}},
      {"email", {"mail", "smtp", "notification", "message", "send"}},
      {"video", {"media", "stream", "record", "clip", "render"}},
      {"audio", {"sound", "speech", "voice", "transcribe", "music"}},
      {"transcribe", {"transcription", "speech-to-text", "dictate", "caption"}},
      {"ocr", {"text-recognition", "scan", "digitize", "extract-text"}},
      {"research", {"investigate", "study", "explore", "survey", "literature"}},
  };
  return *table;
}

const std::unordered_set<std::string>& stopWords() {
  static const auto* set = new std::unordered_set<std::string>{
      "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had",
      "do", "does", "did", "will", "would", "could", "should", "may", "might", "shall", "can", "of",
      "in", "to", "for", "with", "on", "at", "from", "by", "about", "as", "into", "through",
      "during", "and", "but", "or", "nor", "not", "so", "yet", "both", "either", "neither", "that",
      "which", "who", "whom", "whose", "this", "these", "those", "it", "its", "i", "me", "my", "we",
      "our", "you", "your", "he", "she", "they", "them", "their", "what", "where", "when", "how",
      "why",
      // Chinese
      "的", "了", "是", "在", "我", "有", "和", "就", "不", "人", "都", "一", "一个", "上", "也",
      "把", "帮", "帮我", "给", "让", "找", "用", "能", "会", "要"};
  return *set;
}

// The white-space-separated words of text (Unicode white space).
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = DecodeUTF8(text, i, len);
    if (IsUnicodeSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(text.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool hasLetterOrDigit(std::string_view w) {
  for (size_t i = 0; i < w.size();) {
    size_t len = 0;
    if (IsLetterOrDigit(DecodeUTF8(w, i, len))) return true;
    i += len;
  }
  return false;
}

FindAgentResult scanHit(const Row& r, bool fts, const std::string& lang) {
  FindAgentResult h;
  h.TemplateID = r.Text(0);
  h.Intent = r.Text(1);
  h.Description = r.Text(2);
  h.Confidence = r.Double(3);
  h.SuccessRate = r.Double(4);
  h.UsageCount = r.Int(5);
  h.Slots = rows::slots(rows::column(r.Text(6)));
  h.Edges = rows::edges(rows::column(r.Text(7)));
  if (fts) {
    h.Score = -r.Double(9);
    const std::string i18n = r.Text(8);
    if (!i18n.empty() && i18n != "{}") h.IntentsI18n = rows::textMap(rows::column(i18n));
  } else {
    h.Score = 0.5;
  }
  if (!lang.empty() && lang != "en") h.QueryLang = lang;
  h.SlotCount = static_cast<int64_t>(h.Slots.size());
  h.EstimatedParallelism = estimateParallelism(h.Slots, h.Edges);
  h.PoITrust = PoITrustLevel(h.Confidence, h.UsageCount, h.SuccessRate);
  return h;
}

constexpr const char* kHitColumns =
    "t.id, t.intent, t.description, t.confidence, t.success_rate, t.usage_count, t.slots_json, "
    "t.edges_json";
// A stored tags column that is no JSON would make json_each fail the whole search.
constexpr const char* kTagsOf =
    "json_each(CASE WHEN json_valid(t.tags_json) THEN t.tags_json ELSE '[]' END)";

}  // namespace

ojson ToJSON(const FindAgentQuery& q) {
  ojson j{{"raw_text", q.RawText},
          {"intent", q.Intent},
          {"intent_norm", q.IntentNorm},
          {"tags", q.Tags},
          {"constraints", q.Constraints},
          {"max_results", q.MaxResults},
          {"min_confidence", q.MinConfidence}};
  if (!q.DetectedLang.empty()) j["detected_lang"] = q.DetectedLang;
  return j;
}

ojson ToJSON(const SlotBinding& b) {
  ojson j{{"slot_id", b.SlotID}, {"slot_label", b.SlotLabel}, {"mode", b.Mode}};
  if (!b.AgentURI.empty()) j["agent_uri"] = b.AgentURI;
  if (!b.PeerID.empty()) j["peer_id"] = b.PeerID;
  if (!b.Reason.empty()) j["reason"] = b.Reason;
  return j;
}

ojson ToJSON(const FindAgentResult& r) {
  ojson slots = ojson::array(), edges = ojson::array();
  for (const auto& s : r.Slots) slots.push_back(ToJSON(s));
  for (const auto& e : r.Edges) edges.push_back(ToJSON(e));
  ojson j{{"template_id", r.TemplateID},
          {"intent", r.Intent},
          {"description", r.Description},
          {"confidence", r.Confidence},
          {"success_rate", r.SuccessRate},
          {"usage_count", r.UsageCount},
          {"score", r.Score},
          {"slots", slots},
          {"edges", edges},
          {"slot_count", r.SlotCount},
          {"estimated_parallelism", r.EstimatedParallelism}};
  if (!r.IntentsI18n.empty()) j["intents_i18n"] = r.IntentsI18n;
  if (!r.QueryLang.empty()) j["query_lang"] = r.QueryLang;
  j["poi_trust"] = r.PoITrust;
  if (!r.SlotBindings.empty()) {
    ojson b = ojson::array();
    for (const auto& x : r.SlotBindings) b.push_back(ToJSON(x));
    j["slot_bindings"] = b;
  }
  return j;
}

std::vector<std::string> ExpandQueryTokens(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::unordered_set<std::string> have;
  auto add = [&](const std::string& w) {
    if (have.insert(w).second) out.push_back(w);
  };
  for (const auto& raw : words) {
    const std::string w = LowerUnicode(TrimUnicodeSpace(raw));
    if (w.empty() || stopWords().count(w)) continue;
    add(w);
    if (auto it = synonyms().find(w); it != synonyms().end()) {
      for (const auto& s : it->second) add(s);
    }
  }
  return out;
}

std::string detectLang(std::string_view text) {
  bool ko = false, zh = false, ru = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t c = DecodeUTF8(text, i, len);
    i += len;
    if (c >= 0x3040 && c <= 0x30FF) return "ja";
    if (c >= 0xAC00 && c <= 0xD7AF) ko = true;
    if (c >= 0x4E00 && c <= 0x9FFF) zh = true;
    if (c >= 0x0400 && c <= 0x04FF) ru = true;
  }
  return ko ? "ko" : zh ? "zh" : ru ? "ru" : "en";
}

std::string PoITrustLevel(double c, int64_t u, double s) {
  if (c >= 0.7 && u >= 50 && s >= 0.8) return "trusted";
  if (c >= 0.5 && u >= 20 && s >= 0.6) return "established";
  if (c >= 0.3 && u >= 5) return "emerging";
  return "unverified";
}

FindAgentQuery ParseFindAgentQuery(std::string_view text, const std::vector<std::string>& tags,
                                   int max_results, double min_confidence) {
  const std::string raw(TrimUnicodeSpace(text));
  if (raw.size() < static_cast<size_t>(store::kFindAgentMinQuery)) {
    throw Error(store::ErrQueryTooShort);
  }
  FindAgentQuery q;
  q.RawText = q.Intent = raw;
  q.IntentNorm = NormalizeIntent(raw);
  // Each tag costs one query of the search; the caller's tags come first, then the words.
  std::unordered_set<std::string> have;
  for (const auto& t : tags) {
    if (q.Tags.size() >= kMaxQueryTags) break;
    std::string v = LowerUnicode(TrimUnicodeSpace(t));
    if (!v.empty() && have.insert(v).second) q.Tags.push_back(std::move(v));
  }
  for (const auto& w : ExpandQueryTokens(fields(q.IntentNorm))) {
    if (q.Tags.size() >= kMaxQueryTags) break;
    std::string v = LowerUnicode(w);
    if (v.size() > 2 && have.insert(v).second) q.Tags.push_back(std::move(v));
  }
  q.DetectedLang = detectLang(raw);
  q.MaxResults = max_results <= 0 ? 10 : std::min(max_results, 50);
  q.MinConfidence = min_confidence > 0 ? min_confidence : 0.1;
  return q;
}

std::string FindAgentFTSExpression(std::string_view intent_norm, std::string_view raw) {
  std::string joined;
  for (const auto& w : fields(store::segmentCJK(intent_norm))) {
    if (!hasLetterOrDigit(w)) continue;
    std::string quoted = "\"";
    for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    if (!joined.empty()) joined += " OR ";
    joined += quoted;
  }
  if (joined.empty()) return "";
  const bool ascii = std::all_of(raw.begin(), raw.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return std::string(ascii ? "{intent description tags}"
                           : "{intent description tags intents_i18n}") +
         ": (" + joined + ")";
}

std::vector<FindAgentResult> rankFindAgentResults(std::vector<FindAgentResult> hits, int max,
                                                  std::string_view intent_norm) {
  if (hits.empty()) return hits;
  std::set<std::string> query_words;
  for (auto& w : fields(LowerUnicode(intent_norm))) {
    if (w.size() > 2) query_words.insert(std::move(w));
  }
  int64_t max_usage = 0;
  double max_score = 0;
  for (const auto& h : hits) {
    max_usage = std::max(max_usage, h.UsageCount);
    max_score = std::max(max_score, h.Score);
  }
  for (auto& h : hits) {
    const double e = max_score > 0 ? h.Score / max_score : 0;
    const double u = max_usage > 0 ? std::log2(static_cast<double>(h.UsageCount) + 1) /
                                         std::log2(static_cast<double>(max_usage) + 1)
                                   : 0;
    double f = 1;
    if (!query_words.empty()) {
      const auto words = fields(LowerUnicode(NormalizeIntent(h.Intent)));
      size_t hit = 0;
      for (const auto& w : words) hit += query_words.count(w);
      f = 0.3 + 0.7 * static_cast<double>(hit) /
                    static_cast<double>(std::max(query_words.size(), words.size()));
    }
    h.Score = 0.4 * e * f + 0.25 * h.Confidence + 0.25 * h.SuccessRate + 0.1 * u;
  }
  std::stable_sort(
      hits.begin(), hits.end(),
      [](const FindAgentResult& a, const FindAgentResult& b) { return a.Score > b.Score; });
  if (max > 0 && static_cast<size_t>(max) < hits.size()) hits.resize(static_cast<size_t>(max));
  return hits;
}

std::vector<FindAgentResult> TemplateStore::FindAgent(const FindAgentQuery& q) const {
  std::shared_lock lock(st_.Mutex());
  auto& db = st_.DB();
  std::vector<FindAgentResult> fts, tags, prefix;
  std::set<std::string> seen;
  try {
    const std::string expr = FindAgentFTSExpression(q.IntentNorm, q.RawText);
    if (!expr.empty()) {
      for (const Row& r : db.Query(
               std::string("SELECT ") + kHitColumns +
                   ", t.intents_i18n, f.rank FROM dag_templates_fts f JOIN dag_templates t ON "
                   "t.rowid = f.rowid WHERE dag_templates_fts MATCH ? AND t.confidence >= ? ORDER "
                   "BY f.rank LIMIT " +
                   std::to_string(kFTSRowCap),
               expr, q.MinConfidence)) {
        fts.push_back(scanHit(r, true, q.DetectedLang));
        seen.insert(fts.back().TemplateID);
      }
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("findagent fts", e);
  }
  if (!q.Tags.empty()) {
    try {
      for (const Row& r : db.Query(
               std::string("SELECT DISTINCT ") + kHitColumns + " FROM dag_templates t, " + kTagsOf +
                   " j WHERE j.value IN (SELECT value FROM json_each(?)) AND "
                   "t.confidence >= ? LIMIT " +
                   std::to_string(kTagRowCap),
               json(q.Tags).dump(-1, ' ', false, json::error_handler_t::replace),
               q.MinConfidence)) {
        FindAgentResult h = scanHit(r, false, q.DetectedLang);
        if (seen.count(h.TemplateID)) continue;
        tags.push_back(std::move(h));
      }
    } catch (const std::exception& e) {
      throw Error::Wrap("findagent tags", e);
    }
  }
  for (const auto& h : tags) seen.insert(h.TemplateID);
  try {
    for (const auto& tag : q.Tags) {
      for (const Row& r : db.Query(
               std::string("SELECT DISTINCT ") + kHitColumns + " FROM dag_templates t, " + kTagsOf +
                   " j WHERE (j.value = ? OR j.value LIKE ?) AND t.confidence >= ? "
                   "LIMIT " +
                   std::to_string(kTagRowCap),
               tag, tag + "/%", q.MinConfidence)) {
        FindAgentResult h = scanHit(r, false, q.DetectedLang);
        if (!seen.insert(h.TemplateID).second) continue;
        prefix.push_back(std::move(h));
      }
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("findagent prefix", e);
  }
  std::vector<FindAgentResult> all = std::move(fts);
  all.insert(all.end(), std::make_move_iterator(tags.begin()), std::make_move_iterator(tags.end()));
  all.insert(all.end(), std::make_move_iterator(prefix.begin()),
             std::make_move_iterator(prefix.end()));
  all = rankFindAgentResults(std::move(all), q.MaxResults, q.IntentNorm);
  if (!q.DetectedLang.empty() && q.DetectedLang != "en") {
    for (auto& h : all) h.QueryLang = q.DetectedLang;
  }
  return all;
}

}  // namespace velk::knowledge
