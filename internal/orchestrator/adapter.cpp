// The adapter contract's records, the event channel and the adapter registry.
#include "internal/base/strings.h"
#include "internal/orchestrator/orchestrator.h"

namespace velk::orchestrator {

void to_json(nlohmann::json& j, const ParsedEvent& e) {
  j = nlohmann::json{{"kind", e.Kind}, {"emitted_at", e.EmittedAt}};
  if (!e.ToolUseID.empty()) j["tool_use_id"] = e.ToolUseID;
  if (!e.Payload.empty()) {
    auto p = nlohmann::json::parse(e.Payload, nullptr, /*allow_exceptions=*/false);
    if (!p.is_discarded()) j["payload"] = std::move(p);
  }
}

void to_json(nlohmann::json& j, const ExecutionResult& r) {
  j = nlohmann::json{{"status", r.Status},      {"exit_code", r.ExitCode},
                     {"summary", r.Summary},    {"duration_ms", r.DurationMs},
                     {"tokens_in", r.TokensIn}, {"tokens_out", r.TokensOut}};
  if (!r.Metadata.empty()) {
    auto m = nlohmann::json::parse(r.Metadata, nullptr, /*allow_exceptions=*/false);
    if (!m.is_discarded()) j["metadata"] = std::move(m);
  }
  if (!r.SessionID.empty()) j["session_id"] = r.SessionID;
}

void to_json(nlohmann::json& j, const AdapterCapabilities& c) {
  j = nlohmann::json{{"adapter_id", c.AdapterID},
                     {"version", c.Version},
                     {"supports_sub_agent", c.SupportsSubAgent},
                     {"supports_resume", c.SupportsResume},
                     {"max_concurrent_runs", c.MaxConcurrentRuns},
                     {"tools_exposed", c.ToolsExposed}};
}

bool EventChannel::Send(ParsedEvent ev) {
  std::unique_lock lock(mu_);
  can_send_.wait(lock, [&] { return closed_ || q_.size() < cap_; });
  if (closed_) return false;
  q_.push_back(std::move(ev));
  can_receive_.notify_one();
  return true;
}

void EventChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  can_receive_.notify_all();
  can_send_.notify_all();
}

std::optional<ParsedEvent> EventChannel::Receive() {
  std::unique_lock lock(mu_);
  can_receive_.wait(lock, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  ParsedEvent ev = std::move(q_.front());
  q_.pop_front();
  can_send_.notify_one();
  return ev;
}

void Registry::Register(std::shared_ptr<AgentAdapter> a) {
  if (!a) throw Error("nil adapter");
  const std::string id = a->ID();
  if (id.empty()) throw Error("adapter ID is empty");
  std::unique_lock lock(mu_);
  if (adapters_.count(id)) throw Errorf("adapter {} already registered", Quote(id));
  adapters_.emplace(id, std::move(a));
}

std::shared_ptr<AgentAdapter> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(id);
  if (it == adapters_.end()) throw Errorf("adapter {} not registered", Quote(id));
  return it->second;
}

std::vector<std::string> Registry::IDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, a] : adapters_) ids.push_back(id);  // the map keeps byte order
  return ids;
}

}  // namespace velk::orchestrator
