#include "lib/libp2p/connmgr/connmgr.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace libp2p {

struct ConnManager::Impl {
  ConnManagerOptions opts;
  mutable std::mutex mu;
  std::map<PeerId, std::map<std::string, int>> tags;
  std::map<PeerId, std::set<std::string>> protected_;
  Hooks hooks;
};

ConnManager::ConnManager(ConnManagerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
}
ConnManager::~ConnManager() = default;

const ConnManagerOptions& ConnManager::Options() const { return impl_->opts; }

void ConnManager::TagPeer(const PeerId& p, const std::string& tag, int value) {
  std::lock_guard lock(impl_->mu);
  impl_->tags[p][tag] = value;
}

void ConnManager::UntagPeer(const PeerId& p, const std::string& tag) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tags.find(p);
  if (it == impl_->tags.end()) return;
  it->second.erase(tag);
  if (it->second.empty()) impl_->tags.erase(it);
}

int ConnManager::PeerValue(const PeerId& p) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tags.find(p);
  if (it == impl_->tags.end()) return 0;
  int sum = 0;
  for (const auto& [_, v] : it->second) sum += v;
  return sum;
}

void ConnManager::Protect(const PeerId& p, const std::string& tag) {
  std::lock_guard lock(impl_->mu);
  impl_->protected_[p].insert(tag);
}

bool ConnManager::Unprotect(const PeerId& p, const std::string& tag) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->protected_.find(p);
  if (it == impl_->protected_.end()) return false;
  it->second.erase(tag);
  if (it->second.empty()) {
    impl_->protected_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::IsProtected(const PeerId& p, const std::string& tag) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->protected_.find(p);
  if (it == impl_->protected_.end()) return false;
  return tag.empty() || it->second.contains(tag);
}

std::vector<std::string> ConnManager::SelectForTrim(
    const std::vector<ConnInfo>& conns, std::chrono::system_clock::time_point now) const {
  const auto& o = impl_->opts;
  std::vector<std::string> out;
  if (static_cast<int>(conns.size()) <= o.HighWater) return out;
  // Peers are the unit: all connections of a chosen peer close together.
  std::map<PeerId, std::vector<const ConnInfo*>> by_peer;
  for (const auto& c : conns) by_peer[c.RemotePeer].push_back(&c);
  struct Candidate {
    PeerId peer;
    int value;
    std::chrono::system_clock::time_point newest;
  };
  std::vector<Candidate> cands;
  for (const auto& [peer, list] : by_peer) {
    if (IsProtected(peer)) continue;
    auto newest = std::chrono::system_clock::time_point::min();
    for (auto* c : list) newest = std::max(newest, c->Opened);
    if (now - newest < o.GracePeriod) continue;
    cands.push_back({peer, PeerValue(peer), newest});
  }
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.value != b.value) return a.value < b.value;
    return a.newest < b.newest;
  });
  int remaining = static_cast<int>(conns.size());
  for (const auto& c : cands) {
    if (remaining <= o.LowWater) break;
    for (auto* ci : by_peer[c.peer]) {
      out.push_back(ci->ID);
      remaining--;
    }
  }
  return out;
}

void ConnManager::Attach(Hooks hooks) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks = std::move(hooks);
}

size_t ConnManager::TrimOpenConns() {
  Hooks hooks;
  {
    std::lock_guard lock(impl_->mu);
    hooks = impl_->hooks;
  }
  if (!hooks.ListConns || !hooks.CloseConn) return 0;
  auto victims = SelectForTrim(hooks.ListConns(), std::chrono::system_clock::now());
  for (const auto& id : victims) hooks.CloseConn(id);
  return victims.size();
}

}  // namespace libp2p
