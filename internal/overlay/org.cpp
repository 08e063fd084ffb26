#include "internal/overlay/org.h"

#include <algorithm>
#include <mutex>

#include "internal/base/error.h"
#include "lib/multiformats/peerid.h"

namespace velk::overlay {
namespace {

std::string key32(std::string_view key) {
  std::string k(key.substr(0, 32));
  k.resize(32, '\0');
  return k;
}

std::optional<std::string> ed25519OfPeerID(std::string_view peer_id) {
  try {
    auto pk = mf::PeerId::Parse(peer_id).ExtractPublicKey();
    if (pk && pk->type == mf::KeyType::kEd25519 && pk->data.size() == 32) return pk->data;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string String(IsolationMode m) {
  switch (m) {
    case IsolationMode::kOff:
      return "off";
    case IsolationMode::kLoose:
      return "loose";
    case IsolationMode::kStrict:
      return "strict";
  }
  return fmt::format("unknown({})", static_cast<int>(m));
}

IsolationMode ParseIsolationMode(std::string_view text, bool* known) {
  if (known) *known = true;
  if (text == "loose") return IsolationMode::kLoose;
  if (text == "strict") return IsolationMode::kStrict;
  if (known && !text.empty() && text != "off") *known = false;
  return IsolationMode::kOff;
}

void OrgFilter::AddOrg(const std::string& name) {
  if (name.empty()) return;
  std::unique_lock lock(mu_);
  localOrgs_.insert(name);
}

std::vector<std::string> OrgFilter::LocalOrgs() const {
  std::shared_lock lock(mu_);
  return {localOrgs_.begin(), localOrgs_.end()};
}

IsolationMode OrgFilter::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

bool OrgFilter::Enabled() const {
  std::shared_lock lock(mu_);
  return !localOrgs_.empty() && mode_ != IsolationMode::kOff;
}

void OrgFilter::RegisterPeerOrgs(std::string_view key, std::vector<std::string> names,
                                 bool certified) {
  std::unique_lock lock(mu_);
  const std::string k = key32(key);
  if (!peerOrgs_.count(k) && peerOrgs_.size() >= kMaxPeers) {
    // A record that shares no local organisation lets nothing pass that no record would: such
    // records go first, then the one registered longest ago.
    auto victim = std::find_if(peerOrgs_.begin(), peerOrgs_.end(), [&](const auto& e) {
      return std::none_of(e.second.begin(), e.second.end(),
                          [&](const std::string& n) { return localOrgs_.count(n) > 0; });
    });
    if (victim == peerOrgs_.end() && !order_.empty()) victim = peerOrgs_.find(order_.front());
    if (victim == peerOrgs_.end()) victim = peerOrgs_.begin();
    certified_.erase(victim->first);
    std::erase(order_, victim->first);
    peerOrgs_.erase(victim);
  }
  if (!peerOrgs_.count(k)) order_.push_back(k);
  peerOrgs_[k] = std::move(names);
  if (certified) {
    certified_.insert(k);
  } else {
    certified_.erase(k);
  }
}

void OrgFilter::RemovePeer(std::string_view key) {
  std::unique_lock lock(mu_);
  peerOrgs_.erase(key32(key));
  certified_.erase(key32(key));
  std::erase(order_, key32(key));
}

std::vector<std::string> OrgFilter::SharedOrgs(std::string_view key, bool certified_only) const {
  std::shared_lock lock(mu_);
  std::set<std::string> shared;
  const std::string k = key32(key);
  if (certified_only && !certified_.count(k)) return {};
  if (auto it = peerOrgs_.find(k); it != peerOrgs_.end()) {
    for (const auto& n : it->second)
      if (localOrgs_.count(n)) shared.insert(n);
  }
  return {shared.begin(), shared.end()};
}

bool OrgFilter::AllowTraffic(std::string_view key, bool flag) const {
  std::shared_lock lock(mu_);
  if (localOrgs_.empty() || mode_ == IsolationMode::kOff) return true;
  if (mode_ == IsolationMode::kLoose && flag) return true;
  auto it = peerOrgs_.find(key32(key));
  if (it == peerOrgs_.end()) return false;
  for (const auto& n : it->second) {
    if (localOrgs_.count(n)) return true;
  }
  return false;
}

bool OrgFilter::AllowPeerID(std::string_view peer_id, bool flag) const {
  if (auto k = ed25519OfPeerID(peer_id)) return AllowTraffic(*k, flag);
  return !Enabled();
}

void OrgFilter::RegisterPeerIDOrgs(std::string_view peer_id, std::vector<std::string> names) {
  if (auto k = ed25519OfPeerID(peer_id)) RegisterPeerOrgs(*k, std::move(names));
}

}  // namespace velk::overlay
