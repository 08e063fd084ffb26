// The trigger service: the loaded bindings, each with its pipeline of connector, policy and
// dispatcher; the one dispatch loop that takes watch events off the bus, scores each once
// against the local agent's profile and hands it to every enabled binding at once; the digest
// and upkeep ticks; and the operations by which bindings are added, confirmed, checked and
// removed. Also the factory that turns a stored binding into its pipeline.
//
// Service is safe for concurrent use. Its threads (the loop, one task per binding and event,
// the ticks) end in Stop; the store must outlive the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/triggers/connector.h"
#include "internal/triggers/dispatcher.h"
#include "internal/triggers/exec.h"
#include "internal/triggers/matcher.h"
#include "internal/triggers/openai.h"
#include "internal/triggers/policy.h"
#include "internal/triggers/store.h"
#include "internal/triggers/watch.h"

namespace velk::triggers {

using ProfileProvider = std::function<LocalProfile()>;

struct ClaimFilter {
  std::optional<std::string> TitleEquals{}, TitleRegex{}, RequireColumn{}, RequireClaimant{};
  std::optional<bool> AutoClaim{};
};
// From config "claim_filter" (an object or a text holding one); nullopt when absent or unreadable.
std::optional<ClaimFilter> ParseClaimFilter(const std::optional<nlohmann::json>& config);

Capabilities CapsFromMap(const std::optional<nlohmann::json>& m);
void ApplyPolicyOverrides(PolicyConfig& cfg, const std::optional<nlohmann::json>& m);
// The connector of a binding's backend kind; throws "trigger: unknown backend %q" or the
// connector's own construction error. Only exec connectors take the run hooks.
std::shared_ptr<Connector> BuildConnector(const AgentSelfBinding& b,
                                          const RunHook* hooks = nullptr);
// config "timeout_ms" above 0 (whole ms): the connector's own limit, which then also bounds the
// connector call in place of the acknowledgement budget.
std::optional<std::chrono::milliseconds> ConnectorTimeout(
    const std::optional<nlohmann::json>& config);
// The "env" text of an exec binding: comma-separated, trimmed, empty entries dropped.
std::vector<std::string> EnvEntries(const std::string& list);

// Asked before a binding is woken for an event: false skips the binding for this event. The
// claim filter is the binding's, or none.
using ClaimGateFn = std::function<bool(
    const std::string& binding, const std::optional<ClaimFilter>& filter, const WatchEvent& e)>;
// The acknowledgement budget: config "ack_budget_ms" above 0 (whole ms), else 30 s.
std::chrono::milliseconds AckBudget(const std::optional<nlohmann::json>& config);

struct BindingRequest {
  std::string Name{}, Backend{}, Endpoint{}, Token{}, AgentDID{}, AgentName{}, Role{};
  std::optional<nlohmann::json> Capabilities{}, Policy{}, Config{};
};

struct DryRunResult {
  std::string Binding{};
  Decision Dec{};
  Relevance Score{};
  std::string Skipped{};
};
nlohmann::ordered_json ToJSON(const DryRunResult& r);

struct ServiceOptions {
  std::chrono::milliseconds DigestTick{1000};  // how often held digests are looked at
  std::chrono::seconds HistoryRetention{std::chrono::hours(24 * 30)};
  std::chrono::seconds UpkeepEvery{3600};  // dedup purge and history pruning
};

class Service {
 public:
  Service(TriggerStore store, std::shared_ptr<Bus> bus, ProfileProvider profile,
          ServiceOptions opts = {});
  ~Service();  // stops

  Bus& Events() { return *bus_; }
  TriggerStore& Store() { return store_; }

  // Loads every stored binding (one that cannot be built is skipped with a log line) and
  // starts the loop. A second Start does nothing.
  void Start();
  // Ends the loop and waits for every running wake-up.
  void Stop();
  bool IsEnabled() const;

  // Refuses an empty name or backend and a backend that cannot be built (nothing is stored).
  AgentSelfBinding AddBinding(const BindingRequest& req);
  // "trigger: session token mismatch", or ErrBindingNotFound; on success the loaded pipeline
  // sends the runtime session id with its next wake-up.
  void ConfirmSession(const std::string& name, const std::string& runtime_id,
                      const std::string& fingerprint, const std::string& session_token);
  void RemoveBinding(const std::string& name);
  std::vector<AgentSelfBinding> ListBindings() const { return store_.ListBindings(); }
  AgentSelfBinding GetBinding(const std::string& name) const { return store_.GetBinding(name); }
  void HealthCheck(const std::string& name, Deadline d);
  void ResetInflight(const std::string& name);
  // Installed once at start-up, before Start; bindings loaded later take them.
  void SetRunHook(RunHook h);
  void SetClaimGate(ClaimGateFn g);

  std::vector<DryRunResult> DryRun(WatchEvent e);
  Explanation Explain(WatchEvent e);
  std::vector<WakeupHistoryRow> History(const HistoryFilter& f) const {
    return store_.ListWakeupHistory(f);
  }

  // Looks at the held digests now (the tick does so on its own).
  void FlushDigests();
  // Waits until no wake-up runs (tests and benchmarks).
  void WaitIdle();
  // Events the loop has taken off the bus and handed out.
  uint64_t Handled() const { return handled_.load(); }

 private:
  struct Pipeline;
  void run();
  void ticks();
  void handle(const WatchEvent& e);
  void dispatchTask(std::shared_ptr<Pipeline> p, WatchEvent e, Relevance r);
  std::shared_ptr<Pipeline> buildPipeline(const AgentSelfBinding& b);
  void flushDigest(const std::shared_ptr<Pipeline>& p);
  void spawn(std::function<void()> fn);
  LocalProfile profile() const;

  TriggerStore store_;
  std::shared_ptr<Bus> bus_;
  ProfileProvider profile_;
  ServiceOptions opts_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Pipeline>> bindings_;
  bool enabled_ = false;
  std::optional<RunHook> run_hook_;
  ClaimGateFn gate_;

  std::mutex life_mu_;  // one Start or Stop at a time
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> handled_{0};
  std::thread loop_, ticker_;
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace velk::triggers
