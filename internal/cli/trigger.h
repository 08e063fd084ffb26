// `velk trigger`: the command-line face of the wake-up triggers (service on and off, state,
// bindings, probes of local runtimes, explain, dry run, history), the argument parsers of its
// binding options and synthetic events, the texts it prints, and the installer of the Hermes
// runtime's hooks.
//
// The text functions are pure (an answer body in, the printed text out), so that what a
// command prints is tested without a daemon. Every command throws velk::Error on failure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cli {

using TriggerArgs = std::vector<std::string>;

// The words after "trigger".
void TriggerDispatch(Client& c, const TriggerArgs& args);
extern const char* const kTriggerHelp;

// The options of `bind` and `backend add`.
struct BindOpts {
  std::string Name{}, Backend{}, Endpoint{}, Token{}, Role{};
  std::optional<nlohmann::json> Capabilities{}, Policy{}, Config{};
  bool HermesHooks = false;
  std::string HermesConfigDir{}, DaemonURL{};

  // Throws "--policy: invalid JSON: ..." or "--filter: invalid JSON: ..."; anything else it does
  // not know is ignored.
  void parse(const TriggerArgs& args);
  // The body of POST /api/trigger/bindings for bind, with the agent's DID and name.
  nlohmann::json BindBody(const std::string& agent_did, const std::string& agent_name) const;
  // The body for `backend add`: name, backend, endpoint and token only.
  nlohmann::json BackendAddBody() const;
};

// The event of `explain` and `dry-run`; never fails.
nlohmann::json buildSyntheticEvent(const TriggerArgs& args);
// "drop", "dispatch", "batch", or the action printed as it is.
std::string decisionAction(const nlohmann::json& decision);

// What the commands print for an answer body.
std::string TriggerStatusText(const std::string& body);
std::string TriggerListText(const std::string& body);  // throws on a body that is no array
std::string TriggerDryRunText(const std::string& body);
std::string TriggerExplainText(const std::string& body);
std::string TriggerHistoryText(const std::string& body);
std::string TriggerScanText(const std::string& body);
std::string TriggerAutobindText(const std::string& body);
// The history query from --binding, --class, --outcome and --limit ("" or "?a=b&...").
std::string TriggerHistoryQuery(const TriggerArgs& args);
// The bodies of scan and autobind from their flags; autobind throws on bad --policy or
// --capabilities JSON.
nlohmann::json TriggerScanBody(const TriggerArgs& args);
nlohmann::json TriggerAutobindBody(const TriggerArgs& args);

// doctor's probe of one endpoint's "/health": healthy and the note.
std::pair<bool, std::string> probeHealth(const std::string& endpoint);

// The Hermes hooks. The scripts go to <hermes_dir>/agent-hooks; config.yaml gets one marked
// block that lists the hooks of every bound name. Throws "hermesDir is empty", "binding name %q
// has unsafe characters", "mkdir ...", "write ...", "read ...", or the refusal of a block with
// a begin marker and no end marker. When config.yaml has a top-level "hooks" key of its own it
// is left unchanged and the entries to add by hand are returned; otherwise nullopt.
std::optional<std::string> installHermesHooks(const std::string& hermes_dir,
                                              const std::string& name,
                                              const std::string& daemon_url);
// The session-end and pre-submit scripts as written for a binding.
std::string HermesSessionEndScript(const std::string& name, const std::string& daemon_url,
                                   const std::string& token_file, const std::string& log_file);
std::string HermesPreSubmitScript(const std::string& name, const std::string& log_file);

}  // namespace velk::cli
