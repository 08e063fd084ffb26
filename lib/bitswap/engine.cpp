#include "lib/bitswap/engine.h"

#include <algorithm>

namespace bitswap {

Engine::Engine(EngineOptions opts, BlockSource* source) : opts_(opts), source_(source) {}

void Engine::Detach() {
  std::unique_lock lock(source_mu_);
  source_ = nullptr;
}

Engine::Ledger* Engine::ledgerFor(const std::string& peer, Clock::time_point now) {
  auto it = ledgers_.find(peer);
  if (it != ledgers_.end()) return &it->second;
  if (ledgers_.size() >= opts_.MaxPeers) {
    // Make room by dropping ledgers whose wants all expired.
    for (auto i = ledgers_.begin(); i != ledgers_.end();) {
      expire(i->second, now);
      i = i->second.Wants.empty() ? ledgers_.erase(i) : std::next(i);
    }
  }
  // A table still full serves no new peer: a fresh ledger would hand out a fresh burst.
  if (ledgers_.size() >= opts_.MaxPeers) return nullptr;
  Ledger fresh;
  fresh.Tokens = opts_.WantBurst;
  fresh.Refilled = now;
  return &ledgers_.emplace(peer, fresh).first->second;
}

void Engine::expire(Ledger& l, Clock::time_point now) {
  std::erase_if(l.Wants, [&](const auto& kv) { return kv.second.second.Expires <= now; });
}

std::vector<Message> Engine::HandleWants(const std::string& peer, const Message& in,
                                         Clock::time_point now) {
  std::vector<Ask> asks;
  {
    std::lock_guard lock(mu_);
    Ledger* l = ledgerFor(peer, now);
    if (l == nullptr) {
      stats_.WantsThrottled += in.Wantlist.size();
      return {};
    }
    expire(*l, now);
    double elapsed = std::chrono::duration<double>(now - l->Refilled).count();
    l->Tokens =
        std::min(opts_.WantBurst, l->Tokens + std::max(0.0, elapsed) * opts_.WantsPerSecond);
    l->Refilled = now;
    if (in.Full) l->Wants.clear();
    for (const auto& e : in.Wantlist) {
      if (e.Cancel) {
        l->Wants.erase(e.Cid.Bytes());
        continue;
      }
      if (l->Tokens < 1) {
        stats_.WantsThrottled++;
        continue;
      }
      l->Tokens -= 1;
      asks.push_back(Ask{e.Cid, e.Type, e.SendDontHave});
    }
  }
  std::vector<bool> served;
  auto out = answer(asks, served);
  // Wants that could not be served now are kept, so that a block that arrives later reaches
  // the peer (BlocksAdded).
  std::lock_guard lock(mu_);
  auto it = ledgers_.find(peer);
  if (it == ledgers_.end()) return out;
  auto& wants = it->second.Wants;
  for (size_t i = 0; i < asks.size(); i++) {
    std::string key = asks[i].Cid.Bytes();
    if (served[i]) {
      wants.erase(key);
      continue;
    }
    if (wants.size() >= opts_.MaxWantlistEntries && !wants.contains(key)) {
      stats_.WantsDropped++;
      continue;
    }
    wants.insert_or_assign(key,
                           std::make_pair(asks[i].Cid, Want{asks[i].Type, now + opts_.WantTTL}));
  }
  return out;
}

std::vector<Message> Engine::answer(const std::vector<Ask>& asks, std::vector<bool>& served) {
  std::vector<Message> out(1);
  served.assign(asks.size(), false);
  size_t bytes = 0;
  uint64_t blocks_sent = 0, bytes_sent = 0;
  std::shared_lock source_lock(source_mu_);
  auto get = [&](const mf::Cid& c) -> std::optional<std::string> {
    return source_ ? source_->Get(c) : std::nullopt;
  };
  for (size_t i = 0; i < asks.size(); i++) {
    const Ask& a = asks[i];
    if (a.Type == WantType::kHave) {
      bool have = source_ && source_->Has(a.Cid) && get(a.Cid).has_value();
      if (have || a.SendDontHave) out.back().Presences.push_back(Presence{a.Cid, have});
      served[i] = have;
      continue;
    }
    auto data = get(a.Cid);
    if (!data) {
      if (a.SendDontHave) out.back().Presences.push_back(Presence{a.Cid, false});
      continue;
    }
    if (bytes > 0 && bytes + data->size() > opts_.MaxResponseBytes) {
      out.emplace_back();
      bytes = 0;
    }
    bytes += data->size();
    blocks_sent++;
    bytes_sent += data->size();
    served[i] = true;
    out.back().Blocks.push_back(BlockData{EncodePrefix(a.Cid), std::move(*data)});
  }
  source_lock.unlock();
  std::erase_if(out, [](const Message& m) { return m.Empty(); });
  std::lock_guard lock(mu_);
  stats_.BlocksSent += blocks_sent;
  stats_.BytesSent += bytes_sent;
  return out;
}

std::vector<std::pair<std::string, Message>> Engine::BlocksAdded(const std::vector<mf::Cid>& cids,
                                                                 Clock::time_point now) {
  std::vector<std::pair<std::string, std::vector<Ask>>> per_peer;
  {
    std::lock_guard lock(mu_);
    for (auto& [peer, l] : ledgers_) {
      expire(l, now);
      std::vector<Ask> asks;
      for (const auto& c : cids) {
        auto w = l.Wants.find(c.Bytes());
        if (w == l.Wants.end()) continue;
        asks.push_back(Ask{c, w->second.second.Type, false});
        l.Wants.erase(w);
      }
      if (!asks.empty()) per_peer.emplace_back(peer, std::move(asks));
    }
  }
  std::vector<std::pair<std::string, Message>> out;
  std::vector<bool> served;
  for (auto& [peer, asks] : per_peer)
    for (auto& m : answer(asks, served)) out.emplace_back(peer, std::move(m));
  return out;
}

void Engine::PeerDisconnected(const std::string& peer) {
  std::lock_guard lock(mu_);
  ledgers_.erase(peer);
}

size_t Engine::Peers() const {
  std::lock_guard lock(mu_);
  return ledgers_.size();
}

size_t Engine::WantlistSize(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = ledgers_.find(peer);
  return it == ledgers_.end() ? 0 : it->second.Wants.size();
}

EngineStats Engine::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace bitswap
