#include "internal/overlay/peermgr.h"

#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/log.h"

namespace velk::overlay {

using namespace std::chrono_literals;

namespace {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The wait after the last attempt before a peer with this many failures in a row is dialled.
std::chrono::minutes retryWait(int64_t fails) {
  if (fails <= 2) return 2min;
  if (fails <= 5) return 5min;
  if (fails <= 10) return 30min;
  if (fails <= 20) return 120min;
  return 24h;
}

}  // namespace

std::string PeerStateJSON(const PeerState& p) {
  nlohmann::ordered_json j;
  j["address"] = p.Address;
  j["source"] = p.Source;
  j["alive"] = p.Alive;
  j["last_seen"] = rfc3339(p.LastSeen);
  j["last_attempt"] = rfc3339(p.LastAttempt);
  j["consec_fails"] = p.ConsecFails;
  j["total_conns"] = p.TotalConns;
  return j.dump();
}

std::string peerAddressKey(std::string_view a) {
  if (auto s = a.find("://"); s != std::string_view::npos) a = a.substr(s + 3);
  if (auto q = a.find_first_of("?/"); q != std::string_view::npos) a = a.substr(0, q);
  return std::string(a);
}

PeerManager::PeerManager(std::function<std::vector<std::string>()> connected,
                         std::shared_ptr<PeerStore> store, Clock now)
    : connected_(std::move(connected)), store_(std::move(store)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (store_) {
    try {
      for (auto& [k, v] : store_->LoadOverlayPeers()) {
        if (peers_.size() >= kMaxRecords) break;
        peers_[peerAddressKey(k)] = v;
      }
    } catch (const std::exception& e) {
      log::Linef("[peermgr] failed to load peers from db: {}", e.what());
    }
  }
}

PeerManager::~PeerManager() { Stop(); }

void PeerManager::Run(std::stop_token ctx) {
  auto nextProbe = std::chrono::steady_clock::now() + probeEvery;
  auto nextSave = std::chrono::steady_clock::now() + saveEvery;
  // Registered before the lock is taken: a stop that came first runs the callback right here,
  // and the callback takes the lock itself.
  std::stop_callback wake(ctx, [this] {
    std::lock_guard l(stopMu_);
    stopCV_.notify_all();
  });
  std::unique_lock lock(stopMu_);
  while (!stopped_ && !ctx.stop_requested()) {
    auto until = std::min(nextProbe, nextSave);
    stopCV_.wait_until(lock, until, [&] { return stopped_ || ctx.stop_requested(); });
    if (stopped_ || ctx.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    lock.unlock();
    if (now >= nextSave) {
      save();
      nextSave = now + saveEvery;
    }
    if (now >= nextProbe) {
      probe();
      nextProbe = now + probeEvery;
    }
    lock.lock();
  }
  lock.unlock();
  save();
}

void PeerManager::Stop() {
  std::lock_guard l(stopMu_);
  stopped_ = true;
  stopCV_.notify_all();
}

bool PeerManager::ShouldRetry(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(peerAddressKey(address));
  if (it == peers_.end() || it->second.ConsecFails == 0) return true;
  return now_() - it->second.LastAttempt >= retryWait(it->second.ConsecFails);
}

void PeerManager::RecordAttempt(const std::string& address) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(peerAddressKey(address));
  if (it != peers_.end()) it->second.LastAttempt = now_();
}

void PeerManager::RecordSuccess(const std::string& address) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(peerAddressKey(address));
  if (it == peers_.end()) return;
  it->second.Alive = true;
  it->second.LastSeen = now_();
  it->second.ConsecFails = 0;
  it->second.TotalConns++;
}

void PeerManager::RecordFailure(const std::string& address) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(peerAddressKey(address));
  if (it == peers_.end()) return;
  it->second.Alive = false;
  it->second.ConsecFails++;
}

void PeerManager::AddDiscoveredPeer(const std::string& address) {
  std::string k = peerAddressKey(address);
  std::unique_lock lock(mu_);
  if (peers_.count(k)) return;
  if (peers_.size() >= kMaxRecords) {
    auto worst = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      const auto& p = it->second;
      if (p.Source != "discovered" || p.ConsecFails == 0) continue;
      if (worst == peers_.end() || p.ConsecFails > worst->second.ConsecFails ||
          (p.ConsecFails == worst->second.ConsecFails && p.LastAttempt < worst->second.LastAttempt))
        worst = it;
    }
    if (worst == peers_.end()) return;
    peers_.erase(worst);
  }
  peers_[k] = PeerState{.Address = k, .Source = "discovered"};
}

std::vector<PeerState> PeerManager::GetStats() const {
  std::shared_lock lock(mu_);
  std::vector<PeerState> out;
  for (const auto& [k, v] : peers_) out.push_back(v);
  return out;
}

int PeerManager::AliveCount() const {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [k, v] : peers_) n += v.Alive;
  return n;
}

void PeerManager::probe() {
  std::set<std::string> up;
  for (const auto& a : connected_ ? connected_() : std::vector<std::string>{})
    up.insert(peerAddressKey(a));
  std::unique_lock lock(mu_);
  auto now = now_();
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& p = it->second;
    if (up.count(it->first)) {
      p.Alive = true;
      p.LastSeen = now;
      p.ConsecFails = 0;
      p.TotalConns++;
    } else {
      p.Alive = false;
      p.ConsecFails++;
    }
    if (p.Source == "discovered" && p.ConsecFails > 50) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

void PeerManager::save() {
  if (!store_) return;
  std::map<std::string, PeerState> copy;
  {
    std::shared_lock lock(mu_);
    copy = peers_;
  }
  try {
    store_->SaveOverlayPeers(copy);
  } catch (const std::exception& e) {
    log::Linef("[peermgr] failed to save peers to db: {}", e.what());
  }
}

}  // namespace velk::overlay
