// The template library: reusable workflows learned from graphs, seeded from the data folder or
// taken over from peers. A template is a small graph of role slots (one per step) joined by
// ordering edges, with usage statistics and a confidence; the find-agent search (findagent.h)
// matches requests against it, and execution plans and their feedback (plans in this header)
// feed outcomes back into the statistics.
//
// This header holds the records and the pure functions over them; TemplateStore keeps them in
// the node's database (dag_templates, its full-text index dag_templates_fts, whose rows hold the
// CJK-segmented texts, the version log, plans, steps, feedback and the seed anchors).
//
// Thread-safety: the functions are pure; TemplateStore is safe for concurrent use and borrows
// the Store, which must outlive it. Writers take the store's lock exclusive, readers shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/graph.h"

namespace velk::store {
class Store;
namespace sql {
class Tx;
}
}  // namespace velk::store

namespace velk::knowledge {

struct TemplateSlot {
  std::string ID{}, Intent{}, IntentNorm{}, Role{};
  std::vector<std::string> Skills{};
  bool Optional = false;
  std::string Description{};
  std::vector<std::string> Anchors{};  // anchor URIs
};

struct TemplateEdge {
  std::string From{}, To{}, Type{};
};

struct SubgraphTemplate {
  std::string ID{}, Intent{}, IntentNorm{}, Description{};
  int64_t Version = 1;
  std::vector<TemplateSlot> Slots{};
  std::vector<TemplateEdge> Edges{};
  std::vector<std::string> SourceDAGs{};
  double Confidence = 0;
  int64_t UsageCount = 0;
  double SuccessRate = 0;
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> IntentsI18n{};  // language -> intent
  std::string CreatedAt{}, UpdatedAt{};
};

// JSON forms with the wire keys. The readers are lenient, as for stored columns: a member of
// the wrong type reads as empty, never as an error.
nlohmann::ordered_json ToJSON(const TemplateSlot& s);
nlohmann::ordered_json ToJSON(const TemplateEdge& e);
nlohmann::ordered_json ToJSON(const SubgraphTemplate& t);
TemplateSlot SlotFromJSON(const nlohmann::json& j);
TemplateEdge TemplateEdgeFromJSON(const nlohmann::json& j);
SubgraphTemplate TemplateFromJSON(const nlohmann::json& j);

// 0.4 × min(sources/10, 1) + 0.6 × rate × min(usage/100, 1).
double calculateConfidence(int64_t sources, int64_t usage, double success_rate);
// Kahn's layers: each layer's ids sorted bytewise, every slot depending only on earlier
// layers; slots on a cycle appear in no layer.
std::vector<std::vector<std::string>> computeLayers(const std::vector<TemplateSlot>& slots,
                                                    const std::vector<TemplateEdge>& edges);
inline std::vector<std::vector<std::string>> ComputeExecutionLayers(const SubgraphTemplate& t) {
  return computeLayers(t.Slots, t.Edges);
}
// 0 for a chain, 1 when every slot is independent (or no slot has a layer).
double estimateParallelism(const std::vector<TemplateSlot>& slots,
                           const std::vector<TemplateEdge>& edges);
// 0.4 × structural similarity + 0.6 × the Jaccard index of the slots' normalised intents.
double TemplateSimilarity(const SubgraphTemplate& a, const SubgraphTemplate& b);
// 1 − |symmetric difference of edge keys| / the larger edge count; not clamped (may be < 0).
double structuralSimilarity(const SubgraphTemplate& a, const SubgraphTemplate& b);
// The distinct strings of both, sorted bytewise.
std::vector<std::string> setUnion(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b);
// Now as RFC 3339 in UTC with whole seconds and "Z".
std::string nowUTC();

// Execution plans: which template (at which version) runs, which agent serves each slot.
struct AgentBinding {
  std::string SlotID{}, AgentURI{}, PeerID{}, Method{};
  nlohmann::json Params = nlohmann::json::object();
  int64_t Price = 0;
  std::vector<std::string> Alternatives{};
};
struct ExecutionPlan {
  std::string ID{}, TemplateID{};
  int64_t TemplateVersion = 0;  // set by the store
  std::string TaskID{};
  std::vector<AgentBinding> Bindings{};
  nlohmann::json Params{};  // null or an object
  std::string Status{};
  int64_t Budget = 0, Spent = 0;
  std::vector<std::vector<std::string>> Layers{};
  std::string CreatedAt{}, UpdatedAt{}, FinishedAt{};
};
struct StepExecution {
  std::string ID{}, PlanID{}, SlotID{}, AgentURI{}, PeerID{}, Method{}, InputJSON{}, OutputJSON{},
      Status{}, StartedAt{}, FinishedAt{}, Error{};
  int64_t RetryCount = 0, Cost = 0;
};
struct TemplateFeedback {
  std::string ID{}, TemplateID{}, PlanID{};
  bool Success = false;
  int64_t UserRating = 0;
  std::string FailureDetails{}, CreatedAt{};
};
nlohmann::ordered_json ToJSON(const AgentBinding& b);
nlohmann::ordered_json ToJSON(const ExecutionPlan& p);

// One seed anchor's description.
struct SeedAnchor {
  std::string Label{}, Description{};
  std::vector<std::string> Aliases{};
};

struct FindAgentQuery;
struct FindAgentResult;

class TemplateStore {
 public:
  // seed_dir is the folder of the seed files; empty means the working folder.
  explicit TemplateStore(store::Store& st, std::string seed_dir = "");

  // Learns a template from a graph: strengthens the first stored template at least 0.7 similar,
  // else creates one with id. None for a graph without nodes. Throws "extract template: list
  // existing: %w", "strengthen template: %w" or "create template: %w".
  std::optional<SubgraphTemplate> ExtractTemplate(const FullGraph& g, std::string_view id);
  // Throws ErrTemplateNotFound for an unknown id.
  SubgraphTemplate GetTemplate(std::string_view id) const;
  // Every template in rowid order.
  std::vector<SubgraphTemplate> ListTemplates() const;
  // Stores a template as it is, with its index row; throws the database's error (a taken id
  // fails with the uniqueness error).
  void InsertTemplate(const SubgraphTemplate& t);
  // Takes a peer's copy: new ids are stored unchanged, known ones merged (the newer side's
  // content, the larger counters, the union of tags and sources). Throws "merge check: %w".
  void MergeRemoteTemplate(const SubgraphTemplate& remote);
  // Removes the templates below confidence 0.1, never used and not updated for max_age, each
  // whole with its index row, plans, steps, feedback and version log, in one transaction; the
  // number removed. Throws the database's error and then removes nothing.
  int GCTemplates(std::chrono::seconds max_age);

  // Bounded search over the library (findagent.h); throws "findagent fts: %w",
  // "findagent tags: %w" or "findagent prefix: %w".
  std::vector<FindAgentResult> FindAgent(const FindAgentQuery& q) const;

  // Plans, steps and feedback.
  void CreateExecutionPlan(ExecutionPlan& p);  // ErrTemplateNotFound, "check template: %w"
  ExecutionPlan GetExecutionPlan(std::string_view id) const;  // ErrPlanNotFound
  void UpdatePlanStatus(std::string_view id, std::string_view status);
  void CancelPlan(std::string_view id);  // ErrPlanNotFound, ErrPlanFinished
  void CreateStepExecution(const StepExecution& s);
  // Throws "step execution %q not found".
  void UpdateStepExecution(std::string_view id, std::string_view status, std::string_view output,
                           std::string_view error_text, int64_t cost);
  std::vector<StepExecution> GetStepExecutions(std::string_view plan_id) const;
  // Stores the feedback and updates the template's statistics; "insert feedback: %w" (nothing
  // changes then) or "get template for update: %w".
  void RecordFeedback(const TemplateFeedback& f);
  // A rating above 3 of a completed plan raises its template's confidence by 0.01; the template
  // as it then is. Throws ErrPlanNotFound or "findagent: can only rate completed plans".
  SubgraphTemplate RateExecution(std::string_view plan_id, int64_t rating);

  // Seeds: each loads its file into its table only while the table is empty, all or nothing;
  // the number stored. A missing file is no error. Throws "bootstrap: ..." errors.
  int LoadBootstrapTemplates();
  int LoadBootstrapAnchors();
  // None for an unknown uri.
  std::optional<SeedAnchor> LookupAnchor(std::string_view uri) const;

 private:
  store::Store& st_;
  std::string seed_dir_;
};

}  // namespace velk::knowledge
