// The task spec: the machine-readable statement of a card's work (its goal, what the worker
// must and must not do, when it is done, its tools, budget and how it is accepted). A card keeps
// it as JSON text in tasks.spec_json; this header holds the record, its JSON form, its checks,
// its defaults and its derivation from a task bundle's manifest.
//
// Specs are plain values owned by the caller; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velk::bundle {
struct Manifest;
}

namespace velk::kanban {

inline constexpr std::string_view kSpecSchema = "velk.taskspec.v1";

struct Budget {
  int64_t Tokens = 0;
  int64_t USDCents = 0;
  int64_t WallclockS = 0;
  int MaxTurns = 0;  // when positive, the runtime's turn limit, over the spec's own max_turns
  bool operator==(const Budget&) const = default;
};

struct RequiredArtifact {
  std::string Path;
  int64_t MinBytes = 0;
  std::vector<std::string> MustContain;
  bool operator==(const RequiredArtifact&) const = default;
};

struct MCPServer {
  std::string Name, URL;
  bool operator==(const MCPServer&) const = default;
};

struct ContextRef {
  std::string CID, Kind, Description;
  bool operator==(const ContextRef&) const = default;
};

struct TaskSpec {
  std::string Schema;
  std::string Goal;
  std::vector<std::string> MustDo, MustNotDo, DoneWhen;
  std::vector<RequiredArtifact> RequiredArtifacts;
  std::vector<std::string> ToolWhitelist, SkillWhitelist;
  std::vector<MCPServer> MCPServers;
  bool SubAgentAllowed = false;
  bool SpawnSubtaskAllowed = false;
  std::optional<kanban::Budget> Budget;
  int64_t DeadlineMs = 0;
  std::string Reviewer;
  std::string AcceptanceMode;            // "auto", "human" or "agent_reviewer"
  std::string OrchestratorDeliveryMode;  // "auto_aggregate", "manual_wrap", ...
  std::vector<std::string> FirstTurnConstraint;
  int MaxRetries = 0;
  int MaxTurns = 0;
  std::vector<ContextRef> Context;
  bool operator==(const TaskSpec&) const = default;
};

// One failed check: the JSON path of the field and what is wrong with it.
struct ValidationError {
  std::string Field, Message;
  std::string Text() const { return "taskspec." + Field + ": " + Message; }
  bool operator==(const ValidationError&) const = default;
};

// The error Validate throws: every failed check, in check order; its text is theirs joined by
// line feeds.
class SpecError : public Error {
 public:
  explicit SpecError(std::vector<ValidationError> errors);
  const std::vector<ValidationError>& Errors() const { return errors_; }

 private:
  std::vector<ValidationError> errors_;
};

// Every failed check of the spec, in order; empty when it is valid.
std::vector<ValidationError> Check(const TaskSpec& s);
// Throws SpecError when Check finds anything; a null spec throws "nil TaskSpec".
void Validate(const TaskSpec* s);
inline void Validate(const TaskSpec& s) { Validate(&s); }

// A copy with the defaults filled in: schema, acceptance mode "auto", delivery mode
// "auto_aggregate" and max_retries 2, each only where empty or 0.
TaskSpec WithDefaults(const TaskSpec& s);

// The JSON form, keys in field order, empty members left out; a null spec gives "{}".
nlohmann::ordered_json ToJSONValue(const TaskSpec& s);
std::string ToJSON(const TaskSpec* s);
inline std::string ToJSON(const TaskSpec& s) { return ToJSON(&s); }

// Reads the JSON form. Throws velk::Error when the value is not an object or a member has the
// wrong type; unknown members are ignored.
TaskSpec SpecFromJSON(const nlohmann::json& j);
// The spec a card's stored text stands for: none for empty text, "{}" or text that does not
// decode (a stored spec that no longer reads is treated as absent, never as an error).
std::optional<TaskSpec> DecodeStoredSpec(std::string_view text);

// Derives a spec from a bundle manifest: goal from the task title (or the summary when the title
// is blank), done_when from the acceptance checklist, "human" acceptance when human review is
// required, must_not_do from the harness constraints. Returns the spec; throws for a null or
// invalid manifest, and throws the spec's validation error (SpecError) when the derived spec
// fails its checks, handing the spec back through *out first when out is given.
TaskSpec FromPithcaseManifest(const bundle::Manifest* m, std::optional<TaskSpec>* out = nullptr);

}  // namespace velk::kanban
