// The Hermes adapter: runs a card through the local Hermes agent runtime ("hermes agent run
// --config <file> --task-id <id>"). Before each run it writes the run configuration, a JSON file
// made from the card's spec (model, tools, MCP servers, the first-turn hook, working folder,
// turn limit); the runtime prints one JSON object per line, read into run events by the kinds
// below. The process handling (its own process group, termination then kill after the grace
// time, exit statuses 0, 2 and 130) is the command adapter's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orchestrator/command_adapter.h"

namespace velk::orchestrator::hermes {

struct MCPServerConfig {
  std::string Name, URL;
};
struct ToolHook {
  std::string Matcher, Command;
};
struct Config {
  std::string ModelDefault, ModelProvider, ModelBaseURL;
  std::vector<std::string> CLITools;
  std::vector<MCPServerConfig> MCPServers;
  std::vector<ToolHook> PreToolCall;
  std::string WorkDir;
  int MaxTurns = 0;
  std::string ReasoningEffort;

  std::string Marshal() const;        // compact
  std::string MarshalIndent() const;  // two blanks a level: the file's form
};

// Throws "FromSpec: nil spec" without a spec.
Config FromSpec(const std::optional<kanban::TaskSpec>& spec, std::string_view workdir,
                std::string_view model);
// Writes "hermes-config-<run>.json" (0600) into workdir (made 0700 when missing) or into a new
// "velk-hermes-*" folder under the temporary folder; returns its path. Throws "mkdir workdir:
// ...", "mkdir tmp: ...", "write config: ...".
std::string writeConfig(const Config& c, int64_t run_id, std::string_view workdir);

// The canonical kind of a line's kind (case-insensitive), empty when unknown.
std::string normalizeKind(std::string_view kind);
// The payload of a line event of a canonical kind: a compact object, members sorted.
std::string buildPayload(std::string_view kind, const nlohmann::json& line);
// Names trimmed, empty ones and later repeats dropped, order kept.
std::vector<std::string> normalizeToolNames(const std::vector<std::string>& names);
// The first-turn hook's command. Each pattern is one POSIX single-quoted word (a shell gives
// the guard the patterns joined by commas, and expands nothing in them).
std::string velkCLIFirstTurnGuard(const std::vector<std::string>& patterns);
// The event of one output line (kind empty: none). Plain text becomes "message" {"raw"}; an
// unknown kind "message" with the line event written out again.
ParsedEvent parseLine(std::string_view line);

class Adapter : public CommandAdapter {
 public:
  // The kanban runtime's: binary "hermes", sub-command "agent run", no model.
  explicit Adapter(std::string binary = "hermes",
                   std::vector<std::string> subcommand = {"agent", "run"}, std::string model = "",
                   std::chrono::milliseconds grace = std::chrono::seconds(10));
  AdapterCapabilities Capabilities() override;

 protected:
  ParsedEvent parseOutputLine(std::string_view line) override { return parseLine(line); }
  // "config_path": the argument after "--config".
  void extendMetadata(nlohmann::json& meta, const std::vector<std::string>& argv) override;
};

}  // namespace velk::orchestrator::hermes
