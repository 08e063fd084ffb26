// Auto-relay: reservations on relays from a peer source, kept while we are not known to be
// publicly reachable, refreshed before they expire, their circuit addresses advertised.
#include <map>
#include <mutex>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/protocol/relay/relay.h"

namespace libp2p::relay {

namespace asio = boost::asio;
using detail::awaitable;

namespace {
constexpr auto kRefreshSlack = std::chrono::minutes(2);  // renew this long before expiry
constexpr auto kReserveTimeout = std::chrono::seconds(30);
constexpr const char* kProtectTag = "autorelay";
}  // namespace

struct AutoRelay::Impl : std::enable_shared_from_this<AutoRelay::Impl> {
  std::weak_ptr<Host> host;
  PeerSource source;
  AutoRelayOptions opts;
  EventBus::Subscription reach_sub;
  std::atomic<bool> closed{false};
  std::atomic<bool> is_public{false};

  mutable std::mutex mu;
  std::map<PeerId, Reservation> held;
  std::map<PeerId, Clock::time_point> backoff_until;
  std::vector<AddrInfo> candidates;
  Clock::time_point candidates_at{};

  std::vector<Multiaddr> RelayAddrs() const {
    std::lock_guard lock(mu);
    std::vector<Multiaddr> out;
    for (const auto& [_, r] : held)
      for (auto& a : r.CircuitAddrs()) out.push_back(std::move(a));
    return out;
  }

  void Announce(Host& h) { h.Events().Emit(EvtLocalAddressesUpdated{true, {}, {}}); }

  // Drops reservations that lapsed or whose relay went away; true when any was dropped.
  bool DropStale(Host& h) {
    std::lock_guard lock(mu);
    auto now = std::chrono::system_clock::now();
    bool changed = false;
    for (auto it = held.begin(); it != held.end();) {
      if (it->second.Expiration <= now ||
          h.PeerConnectedness(it->first) != Connectedness::kConnected) {
        h.ConnMgr().Unprotect(it->first, kProtectTag);
        it = held.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  }

  bool DropAll(Host& h) {
    std::lock_guard lock(mu);
    for (const auto& [p, _] : held) h.ConnMgr().Unprotect(p, kProtectTag);
    bool changed = !held.empty();
    held.clear();
    return changed;
  }

  std::vector<AddrInfo> Candidates() {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    // The source is asked again once the list is old enough, and never more often than the
    // minimum interval.
    bool stale = candidates.empty() || now - candidates_at >= opts.MaxCandidateAge;
    if (stale && now - candidates_at >= opts.MinInterval) {
      candidates = source ? source(opts.MaxCandidates) : std::vector<AddrInfo>{};
      if (candidates.size() > opts.MaxCandidates) candidates.resize(opts.MaxCandidates);
      candidates_at = now;
    }
    return candidates;
  }

  // One pass: renew what is due, then reserve on new relays until enough are held.
  awaitable<bool> Pass(std::shared_ptr<Host> h) {
    bool changed = DropStale(*h);
    std::vector<AddrInfo> due;
    {
      std::lock_guard lock(mu);
      auto soon = std::chrono::system_clock::now() + kRefreshSlack;
      for (const auto& [p, r] : held)
        if (r.Expiration <= soon) due.push_back(AddrInfo{p, {}});
    }
    auto all = Candidates();
    size_t want = opts.DesiredRelays;
    std::vector<AddrInfo> fresh;
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      if (all.size() >= opts.MinCandidates && held.size() < want) {
        for (const auto& c : all) {
          if (held.count(c.ID) || c.ID == h->ID()) continue;
          auto b = backoff_until.find(c.ID);
          if (b != backoff_until.end() && b->second > now) continue;
          fresh.push_back(c);
        }
      }
    }
    for (auto& info : due) fresh.insert(fresh.begin(), info);
    for (const auto& c : fresh) {
      if (closed || is_public) break;
      bool renewal;
      {
        std::lock_guard lock(mu);
        renewal = held.count(c.ID) > 0;
        if (!renewal && held.size() >= want) break;
      }
      try {
        auto r = co_await detail::WithTimeout(Reserve(h, c), kReserveTimeout, "reservation");
        std::lock_guard lock(mu);
        h->ConnMgr().Protect(c.ID, kProtectTag);
        held[c.ID] = std::move(r);
        backoff_until.erase(c.ID);
        if (!renewal) changed = true;
        h->Log("autorelay: reservation on " + ShortID(c.ID));
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        backoff_until[c.ID] = Clock::now() + opts.Backoff;
        if (renewal) {
          held.erase(c.ID);
          h->ConnMgr().Unprotect(c.ID, kProtectTag);
          changed = true;
        }
        h->Log("autorelay: reservation on " + ShortID(c.ID) + " failed: " + e.what());
      }
    }
    co_return changed;
  }

  awaitable<void> Loop() {
    auto self = shared_from_this();
    co_await detail::Sleep(opts.BootDelay);
    while (!closed) {
      auto h = host.lock();
      if (!h) break;
      bool changed = is_public ? DropAll(*h) : co_await Pass(h);
      if (changed && !closed) Announce(*h);
      h.reset();
      // Often enough to notice a lost relay soon; the source is asked only as its rules allow.
      co_await detail::Sleep(std::min<Clock::duration>(opts.MinInterval, std::chrono::seconds(15)));
    }
  }
};

std::shared_ptr<AutoRelay> AutoRelay::Start(const std::shared_ptr<Host>& host, PeerSource source,
                                            AutoRelayOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->source = std::move(source);
  impl->opts = opts;
  std::weak_ptr<Impl> w = impl;
  impl->reach_sub = host->Events().SubscribeTo<EvtLocalReachabilityChanged>(
      [w](const EvtLocalReachabilityChanged& e) {
        if (auto impl = w.lock()) impl->is_public = e.Reachability == Reachability::kPublic;
      });
  host->AddAddrSource([w]() {
    auto impl = w.lock();
    return impl ? impl->RelayAddrs() : std::vector<Multiaddr>{};
  });
  asio::co_spawn(
      host->Context(), [impl]() { return impl->Loop(); }, asio::detached);
  return std::shared_ptr<AutoRelay>(new AutoRelay(impl));
}

AutoRelay::~AutoRelay() { Close(); }

std::vector<Reservation> AutoRelay::Reservations() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Reservation> out;
  for (const auto& [_, r] : impl_->held) out.push_back(r);
  return out;
}

std::vector<Multiaddr> AutoRelay::RelayAddrs() const { return impl_->RelayAddrs(); }

void AutoRelay::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->reach_sub = {};
  if (auto h = impl_->host.lock()) {
    if (impl_->DropAll(*h)) impl_->Announce(*h);
  }
}

}  // namespace libp2p::relay
