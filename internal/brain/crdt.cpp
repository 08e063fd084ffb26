#include "internal/brain/crdt.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace velk::brain {

bool HLC::Less(const HLC& o) const {
  if (Wall != o.Wall) return Wall < o.Wall;
  if (Logical != o.Logical) return Logical < o.Logical;
  return NodeID < o.NodeID;
}

void to_json(nlohmann::json& j, const HLC& h) {
  j = nlohmann::json{{"wall", h.Wall}, {"logical", h.Logical}, {"node_id", h.NodeID}};
}

void from_json(const nlohmann::json& j, HLC& h) {
  h = HLC{};
  if (!j.is_object()) return;
  if (auto it = j.find("wall"); it != j.end() && !it->is_null()) h.Wall = it->get<int64_t>();
  if (auto it = j.find("logical"); it != j.end() && !it->is_null()) {
    h.Logical = it->get<uint16_t>();
  }
  if (auto it = j.find("node_id"); it != j.end() && !it->is_null()) {
    h.NodeID = it->get<std::string>();
  }
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HLC Clock::Now() {
  std::lock_guard l(mu_);
  const int64_t t = now_();
  if (t > last_.Wall) {
    last_.Wall = t;
    last_.Logical = 0;
  } else {
    last_.Logical = static_cast<uint16_t>(last_.Logical + 1);
  }
  last_.NodeID = nodeID_;
  return last_;
}

HLC Clock::Merge(const HLC& remote) {
  std::lock_guard l(mu_);
  const int64_t w = std::max({now_(), last_.Wall, remote.Wall});
  uint16_t logical = 0;
  if (last_.Wall == w && remote.Wall == w) {
    logical = static_cast<uint16_t>(std::max(last_.Logical, remote.Logical) + 1);
  } else if (last_.Wall == w) {
    logical = static_cast<uint16_t>(last_.Logical + 1);
  } else if (remote.Wall == w) {
    logical = static_cast<uint16_t>(remote.Logical + 1);
  }
  last_ = HLC{w, logical, nodeID_};
  return last_;
}

std::string Tag(const HLC& h) { return fmt::format("{}:{}:{}", h.NodeID, h.Wall, h.Logical); }

void to_json(nlohmann::json& j, const ORSetDelta& d) {
  j = nlohmann::json::object();
  if (!d.Adds.empty()) {
    nlohmann::json adds = nlohmann::json::object();
    for (const auto& [e, tags] : d.Adds) {
      nlohmann::json t = nlohmann::json::object();
      for (const auto& [tag, h] : tags) t[tag] = h;
      adds[e] = std::move(t);
    }
    j["adds"] = std::move(adds);
  }
  if (!d.Removes.empty()) j["removes"] = d.Removes;
}

ORSetDelta ORSet::Add(const std::string& element, const HLC& stamp) {
  std::unique_lock l(mu_);
  const std::string tag = Tag(stamp);
  elems_[element][tag] = stamp;
  ORSetDelta d;
  d.Adds[element][tag] = stamp;
  return d;
}

ORSetDelta ORSet::Remove(const std::string& element) {
  std::unique_lock l(mu_);
  ORSetDelta d;
  auto it = elems_.find(element);
  if (it == elems_.end()) return d;
  auto& tags = d.Removes[element];
  for (const auto& [tag, h] : it->second) tags.push_back(tag);
  elems_.erase(it);
  return d;
}

void ORSet::Merge(const ORSetDelta& d) {
  std::unique_lock l(mu_);
  for (const auto& [e, tags] : d.Removes) {
    auto it = elems_.find(e);
    if (it == elems_.end()) continue;
    for (const auto& t : tags) it->second.erase(t);
    if (it->second.empty()) elems_.erase(it);
  }
  for (const auto& [e, tags] : d.Adds) {
    auto& mine = elems_[e];
    for (const auto& [t, h] : tags) mine[t] = h;
  }
}

std::vector<std::string> ORSet::Elements() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  out.reserve(elems_.size());
  for (const auto& [e, tags] : elems_) out.push_back(e);
  return out;
}

bool ORSet::Contains(const std::string& element) const {
  std::shared_lock l(mu_);
  auto it = elems_.find(element);
  return it != elems_.end() && !it->second.empty();
}

size_t ORSet::Len() const {
  std::shared_lock l(mu_);
  return elems_.size();
}

void to_json(nlohmann::json& j, const PNDelta& d) {
  j = nlohmann::json{{"node_id", d.NodeID}, {"p", d.P}, {"n", d.N}};
}

void from_json(const nlohmann::json& j, PNDelta& d) {
  d = PNDelta{};
  if (!j.is_object()) return;
  if (auto it = j.find("node_id"); it != j.end() && it->is_string()) d.NodeID = it->get<std::string>();
  if (auto it = j.find("p"); it != j.end() && it->is_number_unsigned()) d.P = it->get<uint64_t>();
  if (auto it = j.find("n"); it != j.end() && it->is_number_unsigned()) d.N = it->get<uint64_t>();
}

namespace {
uint64_t countOf(const std::map<std::string, uint64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}
}  // namespace

PNDelta PNCounter::Incr(const std::string& key) {
  std::unique_lock l(mu_);
  ++p_[key];
  return {key, countOf(p_, key), countOf(n_, key)};
}

PNDelta PNCounter::Decr(const std::string& key) {
  std::unique_lock l(mu_);
  ++n_[key];
  return {key, countOf(p_, key), countOf(n_, key)};
}

void PNCounter::Merge(const PNDelta& d) {
  std::unique_lock l(mu_);
  if (d.P > countOf(p_, d.NodeID)) p_[d.NodeID] = d.P;
  if (d.N > countOf(n_, d.NodeID)) n_[d.NodeID] = d.N;
}

int64_t PNCounter::Value() const {
  std::shared_lock l(mu_);
  int64_t v = 0;
  for (const auto& [k, c] : p_) v += static_cast<int64_t>(c);
  for (const auto& [k, c] : n_) v -= static_cast<int64_t>(c);
  return v;
}

std::vector<std::string> PNCounter::PositiveVoters() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, c] : p_) {
    if (c > countOf(n_, k)) out.push_back(k);
  }
  return out;
}

bool PNCounter::HasVoted(const std::string& key) const {
  std::shared_lock l(mu_);
  return countOf(p_, key) != 0 || countOf(n_, key) != 0;
}

std::vector<std::string> PNCounter::AllVoters() const {
  std::shared_lock l(mu_);
  std::map<std::string, bool> keys;
  for (const auto& [k, c] : p_) {
    if (c) keys[k] = true;
  }
  for (const auto& [k, c] : n_) {
    if (c) keys[k] = true;
  }
  std::vector<std::string> out;
  for (const auto& [k, b] : keys) out.push_back(k);
  return out;
}

std::vector<PNDelta> PNCounter::Deltas() const {
  std::shared_lock l(mu_);
  std::map<std::string, PNDelta> all;
  for (const auto& [k, c] : p_) all[k] = {k, c, countOf(n_, k)};
  for (const auto& [k, c] : n_) all[k] = {k, countOf(p_, k), c};
  std::vector<PNDelta> out;
  for (auto& [k, d] : all) out.push_back(std::move(d));
  return out;
}

}  // namespace velk::brain
