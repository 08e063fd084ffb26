// The observed-address manager: how other peers say they see us (identify's observed address)
// turned into addresses worth advertising. An address counts once enough distinct observers
// (by IP, an IPv6 /64 as one) reported it on connections that reached one of our listen
// addresses, within a lifetime; everything is bounded so that peers cannot grow it.
//
// Thread-safety: safe for concurrent use.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/libp2p/core/peer.h"

namespace libp2p {

struct ObservedAddrOptions {
  int ActivationThreshold = 4;  // distinct observers before an address is advertised
  std::chrono::steady_clock::duration TTL = std::chrono::minutes(30);  // of one observation
  size_t MaxAddrs = 64;             // distinct observed addresses tracked
  size_t MaxObserversPerAddr = 16;  // observations kept per address
  size_t MaxAddrsPerObserver = 4;   // addresses one observer may back at a time
};

class ObservedAddrManager {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ObservedAddrManager(ObservedAddrOptions opts = {});
  ~ObservedAddrManager();

  // observer (the remote address of the connection) saw us at observed on a connection whose
  // local address is local. Observations that cannot be an address of ours on that connection
  // (another transport or IP family, unparsable observer) are ignored. Returns true when the
  // set of advertised addresses changed.
  bool Record(const Multiaddr& local, const Multiaddr& observer, const Multiaddr& observed,
              Clock::time_point now = Clock::now());
  // The addresses seen by enough observers, most observed first. Expired observations are
  // dropped on the way.
  std::vector<Multiaddr> Addrs(Clock::time_point now = Clock::now()) const;
  // Every address still backed by an observation, however few: most observed first.
  std::vector<Multiaddr> Candidates(Clock::time_point now = Clock::now()) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace libp2p
