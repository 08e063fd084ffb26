#include "internal/tasks/run_evidence.h"

#include "internal/base/json.h"
#include "internal/pithcase/pithcase.h"

namespace velk::tasks {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An evidence list that holds at least one record; an empty list is no evidence.
std::optional<json> evidenceList(const std::string& text) {
  if (text.empty() || text == "null") return std::nullopt;
  json j = ParseJSONOrDiscard(text);
  if (!j.is_array() || j.empty()) return std::nullopt;
  return j;
}

ojson reply(const std::string& task_id, const std::string& run_id, const std::string& status,
            int64_t total, int64_t with_evidence, const char* source) {
  ojson o;
  o["evidence_coverage"] = std::to_string(with_evidence) + "/" + std::to_string(total);
  o["nodes_with_evidence"] = with_evidence;
  o["run_id"] = run_id;
  o["run_status"] = status;
  o["source"] = source;
  o["task_id"] = task_id;
  o["total_nodes"] = total;
  o["verified"] = status == "completed";
  return o;
}

}  // namespace

std::string GatherRunEvidence(const pithcase::Store& runs, const std::string& run_id) {
  pithcase::Store::RunDetails d;
  try {
    d = runs.GetRunWithDetails(run_id);
  } catch (const std::exception&) {
    return "";
  }
  ojson nodes = nullptr;
  for (const auto& n : d.Nodes) {
    std::string hash;
    if (auto ev = evidenceList(n.EvidenceJSON)) {
      const json& first = (*ev)[0];
      if (first.is_object() && first.contains("hash") && first["hash"].is_string()) {
        hash = first["hash"].get<std::string>();
      }
    }
    nodes.push_back(ojson{{"node_id", n.NodeID},
                          {"status", n.Status},
                          {"output_hash", hash},
                          {"timestamp", n.FinishedAt}});
  }
  ojson o;
  o["run_id"] = run_id;
  o["status"] = d.Run.Status;
  o["total_nodes"] = d.Nodes.size();
  o["completed_at"] = d.Run.FinishedAt;
  o["nodes"] = std::move(nodes);
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ojson> VerifyTaskEvidence(const pithcase::Store& runs, const Task& t) {
  try {
    auto d = runs.GetRunWithDetails(t.RunID);
    int64_t with = 0;
    for (const auto& n : d.Nodes) {
      if (evidenceList(n.EvidenceJSON)) ++with;
    }
    return reply(t.ID, t.RunID, d.Run.Status, static_cast<int64_t>(d.Nodes.size()), with,
                 "local_run");
  } catch (const std::exception&) {
  }
  json s = ParseJSONOrDiscard(t.RunEvidence);
  if (t.RunEvidence.empty() || !s.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  int64_t total = 0, with = 0;
  if (auto it = s.find("total_nodes"); it != s.end() && it->is_number_integer()) {
    total = it->get<int64_t>();
  }
  if (auto it = s.find("nodes"); it != s.end() && it->is_array()) {
    for (const auto& n : *it) {
      if (n.is_object() && n.contains("output_hash") && n["output_hash"].is_string() &&
          !n["output_hash"].get<std::string>().empty()) {
        ++with;
      }
    }
  }
  return reply(t.ID, text("run_id"), text("status"), total, with, "embedded_evidence");
}

}  // namespace velk::tasks
