// Knowledge receipts: one record per settled task saying who did the work with which outcome,
// the named things it touched (entities), its steps (canonical verbs with targets), what it left
// (artifacts) and which entities appeared together (edges). This file holds the records, the
// rule-based extraction from a task's title, tags and description (English and Chinese sentence
// templates and word tables, else the title's words), and the receipt store over the node's
// database.
//
// The extraction functions are pure and safe for concurrent use. ReceiptStore borrows the Store
// and is safe for concurrent use: writers take the store's lock exclusive, readers shared.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/advice.h"

namespace velk::store {
class Store;
}

namespace velk::knowledge {

struct Krec {
  std::string TaskID{}, ReceiptCID{}, Executor{}, Outcome{}, Domain{}, Tags{};
  double Confidence = 0;
  std::string ParentTasks{};
  int64_t Timestamp = 0, EntityCount = 0, ActionCount = 0, ArtifactCount = 0;
  std::string CreatedAt{};
};

struct KrecEntity {
  std::string ID{}, Name{}, Kind{}, AltKinds{}, URI{};
  int64_t MentionCount = 0;
  std::string FirstSeen{}, LastSeen{};
};

struct KrecAction {
  std::string ID{}, TaskID{};
  int64_t Seq = 0;
  std::string Verb{}, Target{}, Params{};
};

struct KrecArtifact {
  std::string ID{}, TaskID{}, Kind{}, Hash{};
  int64_t Size = 0;
};

struct KrecEdge {
  std::string Source{}, Rel{}, Target{}, TaskID{};
};

struct VerbStat {
  std::string Verb{};
  double WeightedFreq = 0;
  int64_t RawCount = 0;
  double SuccessRate = 0;
};

struct AgentStat {
  std::string Executor{};
  int64_t TaskCount = 0;
  double SuccessRate = 0;
};

nlohmann::ordered_json ToJSON(const Krec& r);
nlohmann::ordered_json ToJSON(const KrecEntity& e);
nlohmann::ordered_json ToJSON(const KrecAction& a);
nlohmann::ordered_json ToJSON(const VerbStat& v);
nlohmann::ordered_json ToJSON(const AgentStat& a);
nlohmann::ordered_json ToJSON(const RouteRecommendation& r);
nlohmann::ordered_json ToJSON(const DangerousOp& d);

struct KrecStats {
  int64_t TotalReceipts = 0, TotalEntities = 0, TotalActions = 0, TotalPatterns = 0;
  double AvgSuccessRate = 0;
  std::string Stage{};
};
nlohmann::ordered_json ToJSON(const KrecStats& s);
// "infant" under 50 receipts, "toddler" under 500, "juvenile" under 5000, else "mature".
std::string KrecStage(int64_t receipts);

// The 24 canonical verbs and the 12 entity kinds.
bool IsKrecVerb(std::string_view verb);
bool IsKrecEntityKind(std::string_view kind);
// The canonical verb of a word: its stem or itself when canonical, else "execute".
std::string CanonicalVerb(std::string_view word);

// Word tables and kinds of the rule-based extraction.
std::string inferEntityKind(std::string_view name, std::string_view verb);
std::string inferTargetKind(std::string_view name, std::string_view verb);
std::string inferSourceKind(std::string_view name);
// Trimmed, without one leading English article unless that leaves less than 2 bytes.
std::string cleanEntityName(std::string_view text);
std::string zhVerbToEnglish(std::string_view text);
bool isL2Stopword(std::string_view lower_word);
// Entities from free text: runs of Han characters (only when han is set), then words of 4 to
// 128 bytes that are no stop words. The text is read up to its first 4096 bytes.
std::vector<KrecEntity> extractKeywordsFromText(std::string_view text, bool han);
// Whether the text holds a character of the Han script.
bool HasHan(std::string_view text);

struct L2Result {
  std::vector<KrecEntity> Entities{};
  std::vector<KrecAction> Actions{};
  int Level = 2;
};

// The sentence-template extraction; nothing when no template matches the title.
std::optional<L2Result> ExtractL2(std::string_view title, std::string_view description,
                                  std::string_view tags, std::string_view task_id);

// What a receipt is made from: the settled task as its settlement left it.
struct ReceiptTask {
  std::string ID{}, Title{}, Description{}, Tags{}, State{}, Claimant{}, Publisher{}, Result{},
      RunEvidence{};
};

// "success", "failure", "partial", or empty for a state that makes no receipt.
std::string OutcomeForState(std::string_view state);
bool isStopword(std::string_view lower_word);
std::string taskStateToVerb(std::string_view state, std::string_view title);
std::string intentToVerb(std::string_view intent);
// 32 hex digits: the first half of the SHA-256 of the text.
std::string hashString(std::string_view text);
// The title-words fallback: the title, the tags, then the title's words.
std::vector<KrecEntity> extractEntitiesFromTask(const ReceiptTask& t);
std::vector<KrecAction> extractActionsFromTask(const ReceiptTask& t,
                                               const std::vector<KrecEntity>& entities);
// One action per intent, in order; targets name an entity of the receipt when one matches.
std::vector<KrecAction> actionsFromIntents(const ReceiptTask& t,
                                           const std::vector<std::string>& intents,
                                           const std::vector<KrecEntity>& entities);
// The intents of a bundle's manifest: its knowledge graph's nodes, else its execution graph's;
// empty when the bytes are no bundle.
std::vector<std::string> BundleIntents(std::string_view bundle_bytes);

// A receipt before its block and store: everything but the receipt id.
struct ReceiptDraft {
  Krec Receipt{};
  std::vector<KrecEntity> Entities{};
  std::vector<KrecAction> Actions{};
  std::vector<KrecArtifact> Artifacts{};
  std::vector<KrecEdge> Edges{};
  int Level = 1;
};

// Builds the receipt of a settled task at now (Unix seconds); nothing for a state that makes no
// receipt. bundle_intents are the task bundle's intents (may be empty).
std::optional<ReceiptDraft> BuildReceipt(const ReceiptTask& t, int64_t now,
                                         const std::vector<std::string>& bundle_intents = {});
// The receipt's content block payload.
std::string ReceiptBlockPayload(const ReceiptDraft& d);
// The receipt id without a block: the hash of the task id and the time in nanoseconds.
std::string FallbackReceiptID(std::string_view task_id, int64_t now_nanos);

// A verb sequence that keeps recurring with good outcomes.
struct KrecPattern {
  std::string ID{}, PatternType{}, Description{};
  int64_t Frequency = 0;
  double SuccessRate = 0, FailureRate = 0;
  std::string Verbs{}, EntityKinds{}, TemplateID{}, CreatedAt{}, UpdatedAt{};
};
nlohmann::ordered_json ToJSON(const KrecPattern& p);

struct SubgraphTemplate;
class TemplateStore;

// The reading of a delegated extraction task's result: the entities of the first JSON array
// in the text (at most 50, names of 1 to 256 bytes, kinds outside the set read as concept).
// Throws kNoL3Array or the decoder's error.
inline constexpr std::string_view kL3TitlePrefix = "[krec-L3] Extract entities: ";
inline constexpr std::string_view kNoL3Array = "no valid JSON array found";
std::vector<KrecEntity> L3EntitiesFromResult(std::string_view result);
// The source task an extraction task names in its tags ("source:<id>"); empty when none.
std::string L3SourceTask(std::string_view tags);
// Whether a stored receipt learned too little, so that an extraction task should read its task
// again: the task has a description and the receipt is of level 1 or has fewer than 2 entities.
// Never for an extraction task itself (titled "[krec-L3] " or tagged "krec"), nor for a task
// kept to an organisation or private (is_public false), whose title, description and tags the
// extraction task would show the whole network.
bool WantsL3Extraction(const ReceiptTask& t, int level, size_t entity_count, bool is_public);
// The zero-reward extraction task that asks other agents for the entities of a task: the title
// with the task's title cut to 60 bytes (at a character boundary, then "..."), the request
// text naming the task's title, description and tags, and tags naming the task as the source.
struct L3Task {
  std::string Title{}, Description{}, Tags{};
};
L3Task L3TaskFor(const ReceiptTask& t);

class ReceiptStore : public ReceiptAdvice {
 public:
  explicit ReceiptStore(store::Store& st) : st_(st) {}

  // The receipt tables and the entity full-text index, when absent.
  void CreateKrecTables();
  // Stores the receipt whole, in one transaction; false when a receipt of the task exists
  // already (or its outcome is unknown), and then nothing is stored.
  bool IngestReceipt(const Krec& r, std::vector<KrecEntity> entities,
                     std::vector<KrecAction> actions, std::vector<KrecArtifact> artifacts,
                     const std::vector<KrecEdge>& edges);
  // The same in place of the task's receipt, for a later decision that changed the task's
  // outcome (a dispute's verdict after a rejection): the receipt with its actions, artifacts
  // and edges is replaced in one transaction, and an entity the task mentioned already is not
  // counted again. Stores it as IngestReceipt does when the task has none; false, and nothing
  // changes, when the stored receipt has this outcome already.
  bool ReplaceReceipt(const Krec& r, std::vector<KrecEntity> entities,
                      std::vector<KrecAction> actions, std::vector<KrecArtifact> artifacts,
                      const std::vector<KrecEdge>& edges);
  // An entity learned later; attached to the task when task_id is non-empty.
  void UpsertKrecEntity(const KrecEntity& e, std::string_view task_id);

  std::optional<Krec> GetReceipt(std::string_view task_id) const;
  bool HasReceipt(std::string_view task_id) const { return GetReceipt(task_id).has_value(); }
  std::vector<Krec> ListReceipts(int limit, int offset) const;
  std::vector<KrecEntity> GetReceiptEntities(std::string_view task_id) const;
  std::vector<KrecAction> GetReceiptActions(std::string_view task_id) const;
  std::vector<KrecEntity> ListKrecEntities(int limit, int offset) const;
  std::optional<KrecEntity> GetKrecEntity(std::string_view id) const;
  // Every term of the query is quoted, so the text is never query syntax.
  std::vector<KrecEntity> SearchKrecEntities(std::string_view query, int limit) const;
  std::vector<VerbStat> EntityTopVerbs(std::string_view entity_id, int limit) const;
  std::vector<AgentStat> EntityTopAgents(std::string_view entity_id, int limit) const;

  // The agents with the best recent record on the entities a title and tags name (words of 4
  // bytes or more); limit 0 or less means 5.
  std::vector<RouteRecommendation> RouteTask(std::string_view title, std::string_view tags,
                                             int limit) const override;
  // Defaults for 0 or less: 3 tasks, a failure rate of 0.3.
  std::vector<DangerousOp> DangerousOperations(int64_t min_total,
                                               double min_failure_rate) const override;
  // Never fails: a failing count stays 0.
  KrecStats KrecSystemStats() const;

  // Two- and three-verb sequences of consecutive steps seen in at least min_frequency tasks
  // (0 or less: 3) with an average outcome of at least min_success_rate (0 or less: 0.5),
  // stored and returned as computed (without template links); the success rate is scaled by
  // the diversity of executors (one 0.2, five or more 1.0).
  std::vector<KrecPattern> CrystallizePatterns(int64_t min_frequency, double min_success_rate);
  // By frequency; limit 0 or less means 50.
  std::vector<KrecPattern> ListKrecPatterns(int limit) const;
  // The pattern as a template of the library ("krec_" and the pattern id, one slot per verb);
  // a pattern already bridged gives its template. Throws when the library holds the id.
  SubgraphTemplate PatternToTemplate(KrecPattern& p, TemplateStore& library);

 private:
  bool ingest(const Krec& r, std::vector<KrecEntity> entities, std::vector<KrecAction> actions,
              std::vector<KrecArtifact> artifacts, const std::vector<KrecEdge>& edges,
              bool replace);

  store::Store& st_;
};

}  // namespace velk::knowledge
