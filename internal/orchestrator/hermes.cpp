#include "internal/orchestrator/hermes.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>
#include <cerrno>

#include <filesystem>
#include <map>
#include <set>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace velk::orchestrator::hermes {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson configJSON(const Config& c) {
  ojson model = ojson::object();
  if (!c.ModelDefault.empty()) model["default"] = c.ModelDefault;
  if (!c.ModelProvider.empty()) model["provider"] = c.ModelProvider;
  if (!c.ModelBaseURL.empty()) model["base_url"] = c.ModelBaseURL;
  ojson j = ojson::object();
  j["model"] = model;
  ojson tools = ojson::object();
  if (!c.CLITools.empty()) tools["cli"] = c.CLITools;
  j["platform_toolsets"] = tools;
  if (!c.MCPServers.empty()) {
    ojson list = ojson::array();
    for (const auto& m : c.MCPServers) list.push_back(ojson{{"name", m.Name}, {"url", m.URL}});
    j["mcp_servers"] = list;
  }
  if (!c.PreToolCall.empty()) {
    ojson hooks = ojson::array();
    for (const auto& h : c.PreToolCall) {
      hooks.push_back(ojson{{"matcher", h.Matcher}, {"command", h.Command}});
    }
    j["hooks"] = ojson{{"pre_tool_call", hooks}};
  }
  if (!c.WorkDir.empty()) j["work_dir"] = c.WorkDir;
  if (c.MaxTurns != 0) j["max_turns"] = c.MaxTurns;
  if (!c.ReasoningEffort.empty()) j["reasoning_effort"] = c.ReasoningEffort;
  return j;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

const char* const kTextMembers[] = {"kind",   "text", "tool_use_id", "tool",
                                    "output", "path", "description", "msg"};
const char* const kIntMembers[] = {"tokens_in", "tokens_out", "turns_used", "emitted_at"};

// The line's members under their lower-cased names, or nullopt when a member has the wrong type.
std::optional<json> lineEvent(const json& raw) {
  json ev = json::object();
  for (const auto& [key, value] : raw.items()) {
    const std::string k = lower(key);
    bool known = false;
    for (const char* t : kTextMembers) {
      if (k == t) {
        if (!value.is_string() && !value.is_null()) return std::nullopt;
        known = true;
      }
    }
    for (const char* t : kIntMembers) {
      if (k == t) {
        if (!value.is_number_integer() && !value.is_null()) return std::nullopt;
        known = true;
      }
    }
    if (k == "args") known = true;
    if (known && !value.is_null()) ev[k] = value;
  }
  return ev;
}

std::string str(const json& ev, const char* k) {
  auto it = ev.find(k);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t num(const json& ev, const char* k) {
  auto it = ev.find(k);
  return it != ev.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string Config::Marshal() const { return configJSON(*this).dump(); }
std::string Config::MarshalIndent() const { return configJSON(*this).dump(2); }

std::vector<std::string> normalizeToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t(TrimSpace(n));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string velkCLIFirstTurnGuard(const std::vector<std::string>& patterns) {
  std::string words;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) words += ",";
    std::string quoted = "'";
    for (char ch : patterns[i]) {
      if (ch == '\'') {
        quoted += "'\\''";
      } else {
        quoted += ch;
      }
    }
    words += quoted + "'";
  }
  return "velk-cli intervene first-turn-guard --patterns=" + words;
}

Config FromSpec(const std::optional<kanban::TaskSpec>& spec, std::string_view workdir,
                std::string_view model) {
  if (!spec) throw Error("FromSpec: nil spec");
  Config c;
  c.WorkDir = std::string(workdir);
  c.ModelDefault = std::string(model);
  if (!spec->ToolWhitelist.empty()) c.CLITools = normalizeToolNames(spec->ToolWhitelist);
  for (const auto& m : spec->MCPServers) c.MCPServers.push_back({m.Name, m.URL});
  if (spec->Budget && spec->Budget->MaxTurns > 0) {
    c.MaxTurns = spec->Budget->MaxTurns;
  } else if (spec->MaxTurns > 0) {
    c.MaxTurns = spec->MaxTurns;
  }
  if (!spec->FirstTurnConstraint.empty()) {
    c.PreToolCall.push_back({".*", velkCLIFirstTurnGuard(spec->FirstTurnConstraint)});
  }
  return c;
}

std::string writeConfig(const Config& c, int64_t run_id, std::string_view workdir) {
  std::string dir(workdir);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Errorf("mkdir workdir: {}", ec.message());
    ::chmod(dir.c_str(), 0700);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velk-hermes-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw Errorf("mkdir tmp: {}", std::strerror(errno));
    dir = tmpl;
  }
  const std::string path = fs::Join(dir, fmt::format("hermes-config-{}.json", run_id));
  try {
    fs::WriteFileAtomic(path, c.MarshalIndent(), 0600);
  } catch (const std::exception& e) {
    throw Error::Wrap("write config", e);
  }
  return path;
}

std::string normalizeKind(std::string_view kind) {
  static const std::map<std::string, std::string, std::less<>> kinds{
      {"err", "error"},
      {"error", "error"},
      {"exec", "tool_call"},
      {"tool", "tool_call"},
      {"tool_call", "tool_call"},
      {"result", "tool_result"},
      {"tool_result", "tool_result"},
      {"file", "artifact"},
      {"artifact", "artifact"},
      {"deliverable", "artifact"},
      {"text", "message"},
      {"message", "message"},
      {"assistant", "message"},
      {"thought", "thinking"},
      {"thinking", "thinking"},
      {"cost", "cost"},
      {"tokens", "cost"},
      {"iter_exhausted", "max_turns_reached"},
      {"max_turns_reached", "max_turns_reached"}};
  auto it = kinds.find(lower(kind));
  return it == kinds.end() ? "" : it->second;
}

std::string buildPayload(std::string_view kind, const json& ev) {
  json p = json::object();
  if (kind == "message" || kind == "thinking") {
    p["text"] = str(ev, "text");
  } else if (kind == "error") {
    p["msg"] = str(ev, "msg");
  } else if (kind == "tool_call") {
    p["tool"] = str(ev, "tool");
    if (auto it = ev.find("args"); it != ev.end() && !it->is_null()) p["args"] = *it;
  } else if (kind == "tool_result") {
    p["output"] = str(ev, "output");
  } else if (kind == "artifact") {
    p["description"] = str(ev, "description");
    p["path"] = str(ev, "path");
  } else if (kind == "cost") {
    p["tokens_in"] = num(ev, "tokens_in");
    p["tokens_out"] = num(ev, "tokens_out");
  } else if (kind == "max_turns_reached") {
    p["turns_used"] = num(ev, "turns_used");
  }
  return p.dump();
}

ParsedEvent parseLine(std::string_view line) {
  const std::string trimmed(TrimSpace(line));
  if (trimmed.empty()) return {};
  json raw = ParseJSONOrDiscard(trimmed);
  std::optional<json> ev;
  if (!raw.is_discarded() && raw.is_object()) ev = lineEvent(raw);
  if (!ev) return ParsedEvent{.Kind = "message", .Payload = json{{"raw", trimmed}}.dump()};
  const std::string kind = normalizeKind(str(*ev, "kind"));
  if (kind.empty()) {
    ojson out = ojson::object();
    out["kind"] = str(*ev, "kind");
    for (const char* k : {"text", "tool_use_id", "tool", "args", "output", "path", "description",
                          "tokens_in", "tokens_out", "turns_used", "msg", "emitted_at"}) {
      auto it = ev->find(k);
      if (it == ev->end()) continue;
      if ((it->is_string() && it->get<std::string>().empty()) ||
          (it->is_number_integer() && it->get<int64_t>() == 0)) {
        continue;
      }
      out[k] = *it;
    }
    return ParsedEvent{.Kind = "message", .Payload = out.dump()};
  }
  return ParsedEvent{.Kind = kind,
                     .ToolUseID = str(*ev, "tool_use_id"),
                     .Payload = buildPayload(kind, *ev),
                     .EmittedAt = num(*ev, "emitted_at")};
}

Adapter::Adapter(std::string binary, std::vector<std::string> subcommand, std::string model,
                 std::chrono::milliseconds grace)
    : CommandAdapter(
          "hermes",
          [binary, subcommand, model](const ExecutionContext& ec) {
            const std::string path =
                writeConfig(FromSpec(ec.Spec, ec.Workdir, model), ec.RunID, ec.Workdir);
            std::vector<std::string> argv{binary};
            argv.insert(argv.end(), subcommand.begin(), subcommand.end());
            argv.insert(argv.end(), {"--config", path, "--task-id", ec.TaskID});
            return argv;
          },
          grace) {}

void Adapter::extendMetadata(nlohmann::json& meta, const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--config") meta["config_path"] = argv[i + 1];
  }
}

AdapterCapabilities Adapter::Capabilities() {
  return AdapterCapabilities{.AdapterID = "hermes",
                             .Version = "0.1",
                             .SupportsSubAgent = true,
                             .SupportsResume = true,
                             .MaxConcurrentRuns = 4,
                             .ToolsExposed = {"terminal", "llmwiki", "read_file", "write_file",
                                              "web_search", "browser", "delegate_task"}};
}

}  // namespace velk::orchestrator::hermes
