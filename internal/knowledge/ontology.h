// The intent ontology: one node per intent, keyed by a fingerprint that ignores word order, case,
// punctuation and common English endings, with the methods and skills seen with it, its
// contributors, usage and a confidence; edges say which intent depends on or feeds which. It
// grows only by patches, each merged whole in one transaction.
//
// The text functions (tokenize, simpleStem, IntentFingerprint, ClassifyDomain, tagSimilarity)
// are pure and safe for concurrent use. OntologyStore borrows the Store and is safe for
// concurrent use: writers take the store's lock exclusive, readers shared.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::knowledge {

// The words of a text in order: runs of Unicode letters and decimal digits, case kept.
std::vector<std::string> tokenize(std::string_view text);
// The word with at most one common ending removed, leaving at least 3 bytes.
std::string simpleStem(std::string_view word);
// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the sorted, stemmed words.
std::string IntentFingerprint(std::string_view intent);
// One of the eight keyword domains, or "general". A tie goes to the domain listed first, so one
// text always lands in the same domain.
std::string ClassifyDomain(std::string_view text);
// 0 to 1: equal texts 1, containment by length, otherwise shared words.
double tagSimilarity(std::string_view a, std::string_view b);

struct OntologyNode {
  std::string IntentFingerprint{}, IntentNorm{};
  std::vector<std::string> Methods{}, Skills{}, Anchors{};
  uint64_t ContributorCount = 0;
  std::vector<std::string> RecentContributors{};
  double Confidence = 0;
  int64_t UsageCount = 0;
  double SuccessRate = 0;
  int64_t CreatedAt = 0, UpdatedAt = 0;
  std::string Domain{};
};

struct OntologyEdge {
  std::string SourceFingerprint{}, TargetFingerprint{}, EdgeType{};
  double Weight = 0;
  int64_t UsageCount = 0;
};

struct OntologyPatch {
  std::string Author{}, TaskCID{};
  std::vector<OntologyNode> Nodes{};
  std::vector<OntologyEdge> Edges{};
  int64_t Timestamp = 0;
  std::string Domain{};
};

struct OntologyStats {
  int64_t TotalNodes = 0, TotalEdges = 0, TotalPatches = 0;
  double AvgConfidence = 0;
  std::map<std::string, int64_t> DomainBreakdown;
};

struct TagSuggestion {
  std::string Original, Canonical;
  double Score = 0;
};

nlohmann::ordered_json ToJSON(const OntologyNode& n);
nlohmann::ordered_json ToJSON(const OntologyEdge& e);
nlohmann::ordered_json ToJSON(const OntologyPatch& p);
nlohmann::ordered_json ToJSON(const OntologyStats& s);
nlohmann::ordered_json ToJSON(const TagSuggestion& t);
// Missing members stay empty; throws on a member of the wrong type.
OntologyPatch PatchFromJSON(const nlohmann::json& j);

class OntologyStore {
 public:
  explicit OntologyStore(store::Store& st) : st_(st) {}

  // Creates the three tables and their indexes when absent; throws "create ontology table: %w".
  void CreateOntologyTables();
  // Merges the patch in one transaction: nothing is stored when any row fails ("apply node %d:
  // %w", "apply edge %d: %w", 0-based). A non-empty cid records the patch's block in
  // ontology_patches; a patch whose cid is recorded already is not merged again (returns false).
  bool ApplyOntologyPatch(const OntologyPatch& patch, std::string_view cid = {});
  // Records a patch merged before its block was written (the route and the learning write the
  // block only once the merge held); a cid recorded already is kept.
  void RecordPatch(std::string_view cid, const OntologyPatch& patch);
  // Whether a patch block was merged already.
  bool PatchRecorded(std::string_view cid) const;
  // One row each, outside a transaction; the node upsert also replaces recent_contributors.
  void UpsertOntologyNode(const OntologyNode& node);
  void UpsertOntologyEdge(const OntologyEdge& edge);
  // The matched nodes (fingerprint or LIKE on the normalised text, at most 50, at least
  // min_confidence) and the edges among them and the fingerprints depth steps around them.
  std::pair<std::vector<OntologyNode>, std::vector<OntologyEdge>> QueryOntologySubgraph(
      std::string_view query, int depth, double min_confidence) const;
  // Never fails: a failing count stays 0.
  OntologyStats GetOntologyStats() const;
  // At most one suggestion per tag, in input order; never fails.
  std::vector<TagSuggestion> SuggestCanonicalTags(const std::vector<std::string>& tags) const;

 private:
  store::Store& st_;
};

}  // namespace velk::knowledge
