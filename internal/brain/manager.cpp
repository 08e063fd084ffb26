#include "internal/brain/manager.h"

#include "internal/base/error.h"

namespace velk::brain {

nlohmann::ordered_json ToJSON(const BlackboardInfo& i) {
  return {{"task_id", i.TaskID}, {"phase", i.Phase}, {"members", i.Members}, {"units", i.Units}};
}

Manager::Manager(std::string node_id, NowFunc now)
    : nodeID_(std::move(node_id)), now_(std::move(now)) {}

std::shared_ptr<Blackboard> Manager::Create(const std::string& task, const std::string& creator,
                                            int64_t ttl_ms, int64_t created_at) {
  std::unique_lock l(mu_);
  if (boards_.size() - fromPeers_.size() >= kMaxBoards) {
    throw Errorf("blackboard limit reached ({})", kMaxBoards);
  }
  if (boards_.count(task)) throw Errorf("blackboard already exists for task {}", task);
  auto b = std::make_shared<Blackboard>(task, creator, nodeID_,
                                        ttl_ms != 0 ? ttl_ms : kDefaultBoardTTLMs, now_, created_at);
  boards_[task] = b;
  return b;
}

std::shared_ptr<Blackboard> Manager::GetOrCreateFromPeer(const std::string& task,
                                                         const std::string& creator, int64_t ttl_ms,
                                                         int64_t created_at) {
  std::unique_lock l(mu_);
  if (auto it = boards_.find(task); it != boards_.end()) return it->second;
  if (fromPeers_.size() >= kMaxPeerBoards) {
    throw Errorf("blackboard limit reached ({})", kMaxPeerBoards);
  }
  auto b = std::make_shared<Blackboard>(
      task, creator, nodeID_, ttl_ms != 0 ? ttl_ms : kDefaultBoardTTLMs, now_, created_at);
  boards_[task] = b;
  fromPeers_.insert(task);
  return b;
}

bool Manager::FromPeer(const std::string& task) const {
  std::shared_lock l(mu_);
  return fromPeers_.count(task) > 0;
}

size_t Manager::PeerBoardCount() const {
  std::shared_lock l(mu_);
  return fromPeers_.size();
}

std::shared_ptr<Blackboard> Manager::Get(const std::string& task) const {
  std::shared_lock l(mu_);
  auto it = boards_.find(task);
  return it == boards_.end() ? nullptr : it->second;
}

std::shared_ptr<Blackboard> Manager::GetOrCreate(const std::string& task,
                                                 const std::string& creator, int64_t ttl_ms,
                                                 int64_t created_at) {
  {
    std::unique_lock l(mu_);
    if (auto it = boards_.find(task); it != boards_.end()) {
      // Opened here now: it leaves the peers' share while this node's own has room.
      if (fromPeers_.count(task) && boards_.size() - fromPeers_.size() < kMaxBoards) {
        fromPeers_.erase(task);
      }
      return it->second;
    }
  }
  return Create(task, creator, ttl_ms, created_at);
}

std::vector<BlackboardInfo> Manager::List() const {
  std::shared_lock l(mu_);
  std::vector<BlackboardInfo> out;
  for (const auto& [task, b] : boards_) {
    out.push_back({task, PhaseName(b->GetPhase()), b->MemberCount(), b->UnitCount()});
  }
  return out;
}

void Manager::Register(const std::string& task, std::shared_ptr<Blackboard> board) {
  std::unique_lock l(mu_);
  boards_[task] = std::move(board);
  fromPeers_.erase(task);
}

void Manager::Archive(const std::string& task) {
  {
    std::unique_lock l(mu_);
    auto it = boards_.find(task);
    if (it == boards_.end()) throw Errorf("blackboard not found: {}", task);
    it->second->SetPhase(BBPhase::kArchived);
    boards_.erase(it);
    fromPeers_.erase(task);
  }
  dropped({task});
}

bool Manager::CheckRate(const std::string& did) {
  std::lock_guard l(ratesMu_);
  const int64_t t = now_();
  // Windows that ended hold nothing worth keeping: the table keeps only the last hour's authors.
  for (auto it = rates_.begin(); it != rates_.end();) {
    it = t > it->second.reset ? rates_.erase(it) : std::next(it);
  }
  auto it = rates_.find(did);
  if (it == rates_.end()) {
    rates_[did] = {1, t + 3600 * 1000};
    return true;
  }
  if (it->second.count >= kUnitsPerHour) return false;
  ++it->second.count;
  return true;
}

size_t Manager::RateEntries() const {
  std::lock_guard l(ratesMu_);
  return rates_.size();
}

size_t Manager::PurgeStale(int64_t grace_ms) {
  std::vector<std::string> removed;
  {
    std::unique_lock l(mu_);
    for (auto it = boards_.begin(); it != boards_.end();) {
      const Blackboard& b = *it->second;
      bool drop = b.IsExpired();
      if (!drop && b.AgeMs() > grace_ms) {
        const BBPhase p = b.GetPhase();
        drop = b.UnitCount() == 0 || b.MemberCount() == 0 || p == BBPhase::kConcluded ||
               p == BBPhase::kArchived;
      }
      if (drop) {
        removed.push_back(it->first);
        fromPeers_.erase(it->first);
        it = boards_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped(removed);
  return removed.size();
}

void Manager::dropped(const std::vector<std::string>& tasks) const {
  if (!onDrop_) return;
  for (const auto& t : tasks) onDrop_(t);
}

size_t Manager::Count() const {
  std::shared_lock l(mu_);
  return boards_.size();
}

std::shared_ptr<Blackboard> Manager::mustGet(const std::string& task) const {
  auto b = Get(task);
  if (!b) throw Errorf("blackboard not found: {}", task);
  return b;
}

void Manager::JoinMember(const std::string& task, const std::string& did) {
  mustGet(task)->Join(did);
}

void Manager::AddSeatToBoard(const std::string& task, Seat seat) {
  mustGet(task)->AddSeat(std::move(seat));
}

void Manager::AssignSeatOnBoard(const std::string& task, const std::string& seat,
                                const std::string& did) {
  mustGet(task)->AssignSeat(seat, did);
}

// ---- ephemeral agents

std::shared_ptr<EphemeralAgent> Manager::SpawnEphemeral(const std::string& role,
                                                        const std::string& task,
                                                        std::chrono::milliseconds ttl) {
  if (role.empty() || task.empty()) throw Error("role and task required");
  if (ttl <= std::chrono::milliseconds(0)) ttl = std::chrono::minutes(5);
  auto a = std::make_shared<EphemeralAgent>(role, task, ttl);
  std::unique_lock l(ephMu_);
  ephemerals_[a->ID()] = a;
  return a;
}

std::shared_ptr<EphemeralAgent> Manager::GetEphemeral(const std::string& id) const {
  std::shared_lock l(ephMu_);
  auto it = ephemerals_.find(id);
  return it == ephemerals_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<EphemeralAgent>> Manager::ListEphemerals() const {
  std::shared_lock l(ephMu_);
  std::vector<std::shared_ptr<EphemeralAgent>> out;
  for (const auto& [id, a] : ephemerals_) out.push_back(a);
  return out;
}

size_t Manager::ReapEphemerals() {
  std::unique_lock l(ephMu_);
  size_t n = 0;
  for (auto it = ephemerals_.begin(); it != ephemerals_.end();) {
    if (!it->second->IsExpired()) {
      ++it;
      continue;
    }
    it->second->Expire();
    it = ephemerals_.erase(it);
    ++n;
  }
  return n;
}

// ---- providers

std::shared_ptr<BlackboardProvider> Manager::AddProvider(std::shared_ptr<BlackboardProvider> p) {
  if (!p) throw Error("AddProvider: nil provider");
  const std::string name = p->Name();
  if (name.empty()) throw Error("AddProvider: provider missing Name");
  if (name == kBuiltinProvider) {
    throw Errorf("AddProvider: \"{}\" is reserved for the builtin CRDT provider", name);
  }
  std::unique_lock l(providersMu_);
  for (const auto& [other, _] : providers_) {
    if (other != name) {
      throw Errorf("AddProvider: external provider \"{}\" already registered (one-external-only)",
                   other);
    }
  }
  providers_[name] = p;
  return p;
}

std::shared_ptr<BlackboardProvider> Manager::GetProvider(const std::string& name) const {
  std::shared_lock l(providersMu_);
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::ListProviders() const {
  std::shared_lock l(providersMu_);
  std::vector<std::string> out{kBuiltinProvider};
  for (const auto& [name, _] : providers_) out.push_back(name);
  return out;
}

namespace {
template <class F>
void fanOut(const std::vector<std::shared_ptr<BlackboardProvider>>& ps, F call) {
  for (const auto& p : ps) {
    try {
      if (p->IsAvailable()) call(*p);
    } catch (...) {
      // One failing provider does not keep the hook from the others.
    }
  }
}
}  // namespace

void Manager::FanOutOnPeerJoin(const std::string& peer) {
  std::vector<std::shared_ptr<BlackboardProvider>> ps;
  {
    std::shared_lock l(providersMu_);
    for (const auto& [_, p] : providers_) ps.push_back(p);
  }
  fanOut(ps, [&](BlackboardProvider& p) { p.OnPeerJoin(peer); });
}

void Manager::FanOutOnPlasmaPublished(const std::string& a, const std::string& b) {
  std::vector<std::shared_ptr<BlackboardProvider>> ps;
  {
    std::shared_lock l(providersMu_);
    for (const auto& [_, p] : providers_) ps.push_back(p);
  }
  fanOut(ps, [&](BlackboardProvider& p) { p.OnPlasmaPublished(a, b); });
}

}  // namespace velk::brain
