#include "lib/libp2p/host/obsaddr.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace libp2p {
namespace {

// The protocol codes of an address; two addresses of one transport have the same list.
std::optional<std::vector<uint64_t>> Shape(const Multiaddr& a) {
  try {
    std::vector<uint64_t> out;
    for (const auto& c : a.Components()) out.push_back(c.code);
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// One observer per IPv4 address and per IPv6 /64: a host with many addresses of one network
// is one voice.
std::optional<std::string> ObserverKey(const Multiaddr& observer) {
  try {
    auto cs = observer.Components();
    if (cs.empty()) return std::nullopt;
    if (cs[0].code == mf::kP_IP4 && cs[0].value.size() == 4) return "4:" + cs[0].value;
    if (cs[0].code == mf::kP_IP6 && cs[0].value.size() == 16)
      return "6:" + cs[0].value.substr(0, 8);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

struct ObservedAddrManager::Impl {
  explicit Impl(ObservedAddrOptions o) : opts(o) {}
  ObservedAddrOptions opts;
  mutable std::mutex mu;
  struct Entry {
    std::map<std::string, Clock::time_point> observers;  // key -> last seen
    Clock::time_point last;
  };
  mutable std::map<Multiaddr, Entry> addrs;

  void Expire(Clock::time_point now) const {
    for (auto it = addrs.begin(); it != addrs.end();) {
      std::erase_if(it->second.observers,
                    [&](const auto& kv) { return now - kv.second >= opts.TTL; });
      it = it->second.observers.empty() ? addrs.erase(it) : std::next(it);
    }
  }

  // An observer that already backs its share of other addresses loses its oldest one, so
  // that one peer making up addresses only ever occupies a few entries.
  void LimitObserver(const std::string& key, const Multiaddr& observed) {
    std::vector<std::map<Multiaddr, Entry>::iterator> backed;
    for (auto it = addrs.begin(); it != addrs.end(); ++it)
      if (it->first != observed && it->second.observers.contains(key)) backed.push_back(it);
    if (backed.size() < opts.MaxAddrsPerObserver) return;
    auto oldest = *std::min_element(backed.begin(), backed.end(), [&](auto x, auto y) {
      return x->second.observers.at(key) < y->second.observers.at(key);
    });
    oldest->second.observers.erase(key);
    if (oldest->second.observers.empty()) addrs.erase(oldest);
  }

  std::vector<Multiaddr> ActiveSorted() const {
    auto a = Active();
    std::sort(a.begin(), a.end());
    return a;
  }

  std::vector<Multiaddr> Active() const {
    if (opts.ActivationThreshold <= 0) return {};
    return Ranked(static_cast<size_t>(opts.ActivationThreshold));
  }

  std::vector<Multiaddr> Ranked(size_t min_observers) const {
    std::vector<std::pair<size_t, Multiaddr>> ranked;
    for (const auto& [a, e] : addrs)
      if (e.observers.size() >= min_observers) ranked.emplace_back(e.observers.size(), a);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<Multiaddr> out;
    for (auto& [_, a] : ranked) out.push_back(std::move(a));
    return out;
  }
};

ObservedAddrManager::ObservedAddrManager(ObservedAddrOptions opts)
    : impl_(std::make_unique<Impl>(opts)) {}
ObservedAddrManager::~ObservedAddrManager() = default;

bool ObservedAddrManager::Record(const Multiaddr& local, const Multiaddr& observer,
                                 const Multiaddr& observed, Clock::time_point now) {
  auto shape = Shape(observed);
  if (!shape || shape != Shape(local)) return false;
  auto key = ObserverKey(observer);
  if (!key) return false;
  std::lock_guard lock(impl_->mu);
  impl_->Expire(now);
  auto before = impl_->ActiveSorted();
  impl_->LimitObserver(*key, observed);
  auto it = impl_->addrs.find(observed);
  if (it == impl_->addrs.end()) {
    if (impl_->addrs.size() >= impl_->opts.MaxAddrs) {
      // Make room by forgetting the least backed address (the oldest of those): one observer
      // making up addresses must not push out what many confirmed.
      auto weakest = std::min_element(
          impl_->addrs.begin(), impl_->addrs.end(), [](const auto& x, const auto& y) {
            if (x.second.observers.size() != y.second.observers.size())
              return x.second.observers.size() < y.second.observers.size();
            return x.second.last < y.second.last;
          });
      impl_->addrs.erase(weakest);
    }
    it = impl_->addrs.emplace(observed, Impl::Entry{}).first;
  }
  auto& e = it->second;
  if (!e.observers.contains(*key) && e.observers.size() >= impl_->opts.MaxObserversPerAddr) {
    auto oldest =
        std::min_element(e.observers.begin(), e.observers.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
    e.observers.erase(oldest);
  }
  e.observers[*key] = now;
  e.last = now;
  return impl_->ActiveSorted() != before;
}

std::vector<Multiaddr> ObservedAddrManager::Addrs(Clock::time_point now) const {
  std::lock_guard lock(impl_->mu);
  impl_->Expire(now);
  return impl_->Active();
}

std::vector<Multiaddr> ObservedAddrManager::Candidates(Clock::time_point now) const {
  std::lock_guard lock(impl_->mu);
  impl_->Expire(now);
  return impl_->Ranked(1);
}

}  // namespace libp2p
