#include "internal/triggers/service.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace velk::triggers {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

int64_t unixOf(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Dedup marks in the store, scoped by binding so that every binding has its own.
class storeDedup : public DedupStore {
 public:
  storeDedup(TriggerStore st, std::string binding) : st_(st), binding_(std::move(binding)) {}
  void Mark(const std::string& key, TimePoint until) override {
    st_.MarkDeduped(scope(key), unixOf(until));
  }
  bool Seen(const std::string& key) override { return st_.IsDeduped(scope(key)); }
  bool Peek(const std::string& key) override { return st_.PeekDeduped(scope(key)); }

 private:
  std::string scope(const std::string& key) const {
    return binding_.empty() ? key : binding_ + "|" + key;
  }
  TriggerStore st_;
  std::string binding_;
};

class storeHistory : public HistoryRecorder {
 public:
  explicit storeHistory(TriggerStore st) : st_(st) {}
  void RecordWakeup(const WatchEvent& e, const std::string& layer, const std::string& outcome,
                    const std::string& binding, double score, const std::string& reason,
                    std::chrono::nanoseconds latency) override {
    WakeupHistoryRow r{
        .EventKey = e.Key,
        .EventClass = e.Class,
        .BindingName = binding,
        .Layer = layer,
        .Score = score,
        .Outcome = outcome,
        .Reason = reason,
        .LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count(),
        .TaskID = e.TaskID,
        .RoomID = e.RoomID,
        .PeerDID = e.PeerDID};
    st_.InsertWakeupHistory(r);
  }

 private:
  TriggerStore st_;
};

class storeSink : public DeliverySink {
 public:
  explicit storeSink(TriggerStore st) : st_(st) {}
  void Delivered(const std::string& binding) override { st_.TouchBindingWake(binding); }
  void Queue(const std::string& binding, const WakeupPayload& p) override {
    st_.EnqueuePendingWakeup(binding, ToJSON(p).dump());
  }

 private:
  TriggerStore st_;
};

std::string newSessionToken() {
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  char out[64];
  sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  return out;
}

bool sameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ojson ToJSON(const DryRunResult& r) {
  ojson j{{"binding", r.Binding}, {"decision", ToJSON(r.Dec)}, {"score", ToJSON(r.Score)}};
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  return j;
}

struct Service::Pipeline {
  AgentSelfBinding binding;  // guarded by the service's mu_
  std::shared_ptr<Connector> conn;
  std::shared_ptr<Policy> policy;
  std::shared_ptr<Dispatcher> disp;
  std::chrono::milliseconds budget{30000};  // what bounds one connector call
  std::optional<ClaimFilter> filter;
  std::atomic<int> inflight{0};
};

Service::Service(TriggerStore store, std::shared_ptr<Bus> bus, ProfileProvider profile,
                 ServiceOptions opts)
    : store_(store),
      bus_(bus ? std::move(bus) : std::make_shared<Bus>()),
      profile_(std::move(profile)),
      opts_(opts) {
  if (sodium_init() < 0) throw Error("trigger: sodium init failed");
}

Service::~Service() { Stop(); }

LocalProfile Service::profile() const { return profile_ ? profile_() : LocalProfile{}; }

std::shared_ptr<Service::Pipeline> Service::buildPipeline(const AgentSelfBinding& b) {
  auto p = std::make_shared<Pipeline>();
  p->binding = b;
  std::optional<RunHook> hooks;
  {
    std::shared_lock lock(mu_);
    hooks = run_hook_;
  }
  p->conn = BuildConnector(b, hooks ? &*hooks : nullptr);
  PolicyConfig cfg = DefaultPolicyConfig();
  ApplyPolicyOverrides(cfg, b.Policy);
  p->policy =
      std::make_shared<Policy>(std::make_shared<storeDedup>(store_, b.Name), cfg, p->conn->Caps());
  p->disp = std::make_shared<Dispatcher>(
      b.Name, p->conn, p->policy, std::make_shared<storeHistory>(store_),
      std::make_shared<storeSink>(store_), b.AgentDID, b.RuntimeSessionID);
  p->budget = ConnectorTimeout(b.Config).value_or(AckBudget(b.Config));
  p->filter = ParseClaimFilter(b.Config);
  return p;
}

void Service::Start() {
  std::lock_guard life(life_mu_);
  {
    std::shared_lock lock(mu_);
    if (enabled_) return;
  }
  std::map<std::string, std::shared_ptr<Pipeline>> loaded;
  for (const auto& b : store_.ListBindings()) {
    try {
      loaded[b.Name] = buildPipeline(b);
    } catch (const std::exception& e) {
      // One bad row costs only itself; the others load.
      log::Linef("[trigger] binding {} skipped: {}", b.Name, e.what());
    }
  }
  {
    std::unique_lock lock(mu_);
    bindings_ = std::move(loaded);
    enabled_ = true;
  }
  stop_.store(false);
  loop_ = std::thread([this] { run(); });
  ticker_ = std::thread([this] { ticks(); });
}

void Service::Stop() {
  std::lock_guard life(life_mu_);
  {
    std::unique_lock lock(mu_);
    if (!enabled_) return;
    enabled_ = false;
  }
  stop_.store(true);
  bus_->C().Interrupt();
  { std::lock_guard lock(tick_mu_); }
  tick_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  if (ticker_.joinable()) ticker_.join();
  std::vector<std::shared_ptr<Pipeline>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, p] : bindings_) all.push_back(p);
  }
  // Streams that outlive their wake-ups end with the service.
  for (const auto& p : all) p->conn->Close();
  WaitIdle();
}

void Service::SetRunHook(RunHook h) {
  std::unique_lock lock(mu_);
  run_hook_ = std::move(h);
}

void Service::SetClaimGate(ClaimGateFn g) {
  std::unique_lock lock(mu_);
  gate_ = std::move(g);
}

bool Service::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

void Service::run() {
  while (!stop_.load()) {
    auto e = bus_->C().Pop(stop_);
    if (!e) return;
    try {
      handle(*e);
    } catch (const std::exception& err) {
      log::Linef("[trigger] event {} not handled: {}", e->Class, err.what());
    }
    handled_.fetch_add(1);
  }
}

void Service::ticks() {
  auto last_upkeep = std::chrono::steady_clock::time_point{};
  while (!stop_.load()) {
    if (std::chrono::steady_clock::now() - last_upkeep >= opts_.UpkeepEvery) {
      last_upkeep = std::chrono::steady_clock::now();
      try {
        store_.PurgeExpiredDedup();
        store_.PruneHistory(NowUnix() - opts_.HistoryRetention.count());
      } catch (const std::exception& e) {
        log::Linef("[trigger] upkeep failed: {}", e.what());
      }
    }
    FlushDigests();
    std::unique_lock lock(tick_mu_);
    tick_cv_.wait_for(lock, opts_.DigestTick, [this] { return stop_.load(); });
  }
}

void Service::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    tasks_++;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard lock(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  }).detach();
}

void Service::WaitIdle() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

void Service::handle(const WatchEvent& e) {
  Matcher m(DefaultWeights(), DefaultThresholds(), profile());
  Relevance r = m.Score(e);
  std::vector<std::shared_ptr<Pipeline>> targets;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, p] : bindings_) {
      if (p->binding.Enabled) targets.push_back(p);
    }
  }
  for (auto& p : targets) {
    int idle = 0;
    // A binding whose previous wake-up still runs skips this event.
    if (!p->inflight.compare_exchange_strong(idle, 1)) continue;
    spawn([this, p, e, r] { dispatchTask(p, e, r); });
  }
}

void Service::dispatchTask(std::shared_ptr<Pipeline> p, WatchEvent e, Relevance r) {
  try {
    ClaimGateFn gate;
    {
      std::shared_lock lock(mu_);
      gate = gate_;
    }
    if (gate && !gate(p->binding.Name, p->filter, e)) {
      p->inflight.store(0);
      return;
    }
    p->disp->Process(std::chrono::steady_clock::now() + p->budget, e, r);
  } catch (const std::exception&) {
    // recorded in the history by the dispatcher
  }
  p->inflight.store(0);
}

void Service::FlushDigests() {
  std::vector<std::string> names;
  try {
    names = store_.PendingBindings();
  } catch (const std::exception&) {
    return;
  }
  for (const auto& name : names) {
    std::shared_ptr<Pipeline> p;
    {
      std::shared_lock lock(mu_);
      auto it = bindings_.find(name);
      if (it == bindings_.end() || !it->second->binding.Enabled) continue;
      p = it->second;
    }
    int max = std::max(1, p->policy->Config().DigestMaxItems);
    std::vector<PendingWakeup> rows;
    try {
      rows = store_.PeekPendingWakeups(name, max);
    } catch (const std::exception&) {
      continue;
    }
    if (rows.empty()) continue;
    if (rows.front().EnqueuedAt + p->policy->Config().DigestInterval.count() > NowUnix()) continue;
    int idle = 0;
    if (!p->inflight.compare_exchange_strong(idle, 1)) continue;
    spawn([this, p] {
      try {
        flushDigest(p);
      } catch (const std::exception& e) {
        log::Linef("[trigger] digest of {} not sent: {}", p->binding.Name, e.what());
      }
      p->inflight.store(0);
    });
  }
}

void Service::flushDigest(const std::shared_ptr<Pipeline>& p) {
  const std::string& name = p->binding.Name;
  int max = std::max(1, p->policy->Config().DigestMaxItems);
  std::vector<PendingWakeup> rows = store_.PeekPendingWakeups(name, max);
  if (rows.empty()) return;
  std::vector<WakeupPayload> items;
  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    ids.push_back(row.ID);
    json j = json::parse(row.Payload, nullptr, false);
    if (j.is_object()) items.push_back(PayloadFromJSON(j));
  }
  if (items.empty()) {
    store_.DeletePendingWakeups(ids);
    return;
  }
  WakeupPayload d{.IdempotencyKey = fmt::format("digest:{}:{}-{}", name, ids.front(), ids.back()),
                  .EventClass = "digest",
                  .Title = SanitizeBody(fmt::format("Digest: {} events", items.size()), 120),
                  .ActionHint = "review"};
  std::string body, keys;
  std::set<std::string> tags;
  for (const auto& it : items) {
    body += "- [" + it.EventClass + "] " + it.Title + "\n";
    if (!it.Body.empty()) body += "  " + it.Body + "\n";
    keys += (keys.empty() ? "" : ",") + it.IdempotencyKey;
    tags.insert(it.Tags.begin(), it.Tags.end());
  }
  d.Body = SanitizeBody(body, p->conn->Caps().MaxBodyChars);
  d.Tags.assign(tags.begin(), tags.end());
  d.Meta = {{"count", std::to_string(items.size())}, {"keys", keys}};
  d.TargetDID = p->binding.AgentDID;
  d.SessionID = p->disp->SessionID();
  d.SentAt = Clock::now();
  WatchEvent h{.Key = d.IdempotencyKey, .Class = "digest"};
  try {
    p->disp->Send(std::chrono::steady_clock::now() + p->budget, d, h);
  } catch (const std::exception&) {
    return;  // kept queued for the next tick
  }
  store_.DeletePendingWakeups(ids);
}

AgentSelfBinding Service::AddBinding(const BindingRequest& req) {
  if (req.Name.empty() || req.Backend.empty()) {
    throw Error("trigger: binding name and backend required");
  }
  AgentSelfBinding b{.Name = req.Name,
                     .Backend = req.Backend,
                     .AgentDID = req.AgentDID,
                     .AgentName = req.AgentName,
                     .Role = req.Role,
                     .Endpoint = req.Endpoint,
                     .Token = req.Token,
                     .Config = req.Config,
                     .Capabilities = req.Capabilities,
                     .Policy = req.Policy,
                     .SessionToken = newSessionToken(),
                     .SessionState = "pending",
                     .Enabled = true,
                     .ApprovedAt = NowUnix()};
  // Built before it is stored: a binding that cannot run is refused whole.
  auto p = buildPipeline(b);
  store_.PutBinding(b);
  p->binding = b;
  std::unique_lock lock(mu_);
  bindings_[b.Name] = p;
  return b;
}

void Service::ConfirmSession(const std::string& name, const std::string& runtime_id,
                             const std::string& fingerprint, const std::string& session_token) {
  AgentSelfBinding b = store_.GetBinding(name);
  if (b.SessionToken.empty() || !sameToken(b.SessionToken, session_token)) {
    throw Error("trigger: session token mismatch");
  }
  store_.UpdateBindingState(name, "live", runtime_id, fingerprint);
  AgentSelfBinding now = store_.GetBinding(name);
  std::unique_lock lock(mu_);
  auto it = bindings_.find(name);
  if (it == bindings_.end()) return;
  it->second->binding.RuntimeSessionID = now.RuntimeSessionID;
  it->second->binding.RuntimeFingerprint = now.RuntimeFingerprint;
  it->second->binding.SessionState = now.SessionState;
  it->second->disp->SetSessionID(now.RuntimeSessionID);
}

void Service::RemoveBinding(const std::string& name) {
  store_.DeleteBinding(name);
  std::unique_lock lock(mu_);
  bindings_.erase(name);
}

void Service::HealthCheck(const std::string& name, Deadline d) {
  std::shared_ptr<Pipeline> p;
  {
    std::shared_lock lock(mu_);
    auto it = bindings_.find(name);
    if (it == bindings_.end()) throw Error(ErrBindingNotFound);
    p = it->second;
  }
  try {
    p->conn->Health(d);
  } catch (const std::exception&) {
    try {
      store_.TouchBindingHealth(name, false);
    } catch (const std::exception&) {
    }
    throw;
  }
  try {
    store_.TouchBindingHealth(name, true);
  } catch (const std::exception&) {
  }
}

void Service::ResetInflight(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = bindings_.find(name);
  if (it != bindings_.end()) it->second->inflight.store(0);
}

std::vector<DryRunResult> Service::DryRun(WatchEvent e) {
  FillEvent(e);
  Matcher m(DefaultWeights(), DefaultThresholds(), profile());
  Relevance r = m.Score(e);
  std::vector<DryRunResult> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, p] : bindings_) {
    if (!p->binding.Enabled) {
      out.push_back({name, Decision{}, r, "binding disabled"});
      continue;
    }
    out.push_back({name, p->policy->Decide(e, r, /*dry=*/true), r});
  }
  return out;
}

Explanation Service::Explain(WatchEvent e) {
  FillEvent(e);
  return Matcher(DefaultWeights(), DefaultThresholds(), profile()).Explain(e);
}

}  // namespace velk::triggers
