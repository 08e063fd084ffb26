// Endpoint probing: a few harmless GET requests that tell which wake-up backends could reach a
// server (an OpenAI-compatible model server, or a runtime with the velk wake-up route), and the
// scan and autobind routes built on it. Probing keeps no state; every request goes through the
// node's one HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/daemon/http.h"

namespace velk::triggers {

class Service;

struct Candidate {
  std::string BindingBackend{}, Path{}, Protocol{};
  bool Async = false;
  std::string Notes{};
};
nlohmann::ordered_json ToJSON(const Candidate& c);

struct ProbeResult {
  std::string Endpoint{};
  bool Reachable = false;
  std::string Error{};
  std::vector<Candidate> Candidates{};
  std::vector<std::string> Models{};
};
nlohmann::ordered_json ToJSON(const ProbeResult& r);

// The ports common local runtimes listen on, in the order they are probed.
const std::vector<std::string>& DefaultProbeEndpoints();
// The non-empty "id"s of a "/v1/models" answer, in order; empty for a body that does not decode.
std::vector<std::string> ParseModelIDs(const std::string& body);
// Never fails; limit 0 or less means 2 s per request. The token goes with every request.
ProbeResult Probe(const std::string& endpoint, const std::string& token,
                  std::chrono::milliseconds limit);

// Who calls: only the root token's holder may have the token sent to endpoints it names
// elsewhere than loopback; a scoped caller's non-loopback endpoints are not probed.
struct ProbeCaller {
  bool Root = false;
};

// POST /api/trigger/scan and /api/trigger/autobind. agent_did and agent_name identify this
// node's own agent for the binding autobind creates.
void handleTriggerScan(const daemon::Request& q, daemon::Response& a, ProbeCaller who);
void handleTriggerAutobind(Service* s, const daemon::Request& q, daemon::Response& a,
                           ProbeCaller who, const std::string& agent_did,
                           const std::string& agent_name);

}  // namespace velk::triggers
