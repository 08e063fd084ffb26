// Find-agent search: which known workflow fits a request in plain words. A query is parsed into
// its normalised text, its tags (the caller's, then the query's words widened by a fixed synonym
// table) and its language; TemplateStore::FindAgent then runs three bounded searches over the
// template library (full text, exact tags, tag prefixes) and ranks the hits by relevance, word
// overlap, confidence, success rate and use.
//
// Everything here is pure and safe for concurrent use; the tables are built once.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/templates.h"

namespace velk::knowledge {

struct FindAgentQuery {
  std::string RawText{}, Intent{}, IntentNorm{};
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> Constraints{};
  int MaxResults = 10;
  double MinConfidence = 0.1;
  std::string DetectedLang{};
};

// The decision for one slot: done here ("self") or by another agent ("outsource").
struct SlotBinding {
  std::string SlotID{}, SlotLabel{}, Mode{}, AgentURI{}, PeerID{}, Reason{};
};

struct FindAgentResult {
  std::string TemplateID{}, Intent{}, Description{};
  double Confidence = 0, SuccessRate = 0;
  int64_t UsageCount = 0;
  double Score = 0;
  std::vector<TemplateSlot> Slots{};
  std::vector<TemplateEdge> Edges{};
  int64_t SlotCount = 0;
  double EstimatedParallelism = 0;
  std::map<std::string, std::string> IntentsI18n{};
  std::string QueryLang{};
  std::string PoITrust{};
  std::vector<SlotBinding> SlotBindings{};
};

nlohmann::ordered_json ToJSON(const FindAgentQuery& q);
nlohmann::ordered_json ToJSON(const SlotBinding& b);
nlohmann::ordered_json ToJSON(const FindAgentResult& r);

inline constexpr int kFTSRowCap = 50;
inline constexpr int kTagRowCap = 20;
// The tags a search looks up, one query each: the caller's first, then the query's words.
inline constexpr size_t kMaxQueryTags = 32;

// Throws ErrQueryTooShort when the trimmed text has fewer than 3 bytes. max_results 0 or less
// becomes 10 and is at most 50; min_confidence 0 or less becomes 0.1.
FindAgentQuery ParseFindAgentQuery(std::string_view text, const std::vector<std::string>& tags,
                                   int max_results, double min_confidence);
// Lower-cased words without stop words and repeats, each head word followed by its synonyms.
std::vector<std::string> ExpandQueryTokens(const std::vector<std::string>& words);
// "ja", "ko", "zh", "ru" or "en", by the first script found in that order of precedence.
std::string detectLang(std::string_view text);
// "trusted", "established", "emerging" or "unverified".
std::string PoITrustLevel(double confidence, int64_t usage, double success_rate);
// The rank scores replace the raw ones; sorted highest first and cut to max when 0 < max < size.
std::vector<FindAgentResult> rankFindAgentResults(std::vector<FindAgentResult> hits, int max,
                                                  std::string_view intent_norm);
// The full-text match expression of a query, empty when it has no word: every word quoted (so
// that punctuation inside a word is never query syntax), joined by OR, within the columns of
// intent, description and tags, and the translations too when raw holds a non-ASCII character.
std::string FindAgentFTSExpression(std::string_view intent_norm, std::string_view raw);

}  // namespace velk::knowledge
