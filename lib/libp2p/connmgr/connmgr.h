// Connection manager: keeps the number of open connections between low and high water. When
// the count rises above high water, connections older than the grace period are closed, those
// of the least valuable peers first (by the sum of their tag values), until low water remains.
// Protected peers are never trimmed.
//
// The manager decides; the host closes. Thread-safety: every method is safe for concurrent use.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/libp2p/core/peer.h"

namespace libp2p {

struct ConnManagerOptions {
  int LowWater = 160;
  int HighWater = 192;
  std::chrono::milliseconds GracePeriod = std::chrono::minutes(1);
  // Shortest time between two automatic trims.
  std::chrono::milliseconds SilencePeriod = std::chrono::seconds(10);
};

class ConnManager {
 public:
  explicit ConnManager(ConnManagerOptions opts);
  ~ConnManager();
  ConnManager(const ConnManager&) = delete;
  ConnManager& operator=(const ConnManager&) = delete;

  const ConnManagerOptions& Options() const;

  void TagPeer(const PeerId& p, const std::string& tag, int value);
  void UntagPeer(const PeerId& p, const std::string& tag);
  int PeerValue(const PeerId& p) const;  // sum of tag values

  void Protect(const PeerId& p, const std::string& tag);
  // Returns whether p is still protected under another tag.
  bool Unprotect(const PeerId& p, const std::string& tag);
  // With an empty tag: protected under any tag.
  bool IsProtected(const PeerId& p, const std::string& tag = "") const;

  // Trims now (after the grace period rule), whatever the silence period. Returns how many
  // connections were closed. Safe to call before the manager is attached to a host (returns 0).
  size_t TrimOpenConns();

  // The connections to close given the open ones: a pure decision, used by the host and tests.
  std::vector<std::string> SelectForTrim(const std::vector<ConnInfo>& conns,
                                         std::chrono::system_clock::time_point now) const;

  // Installed by the host: list and close connections.
  struct Hooks {
    std::function<std::vector<ConnInfo>()> ListConns;
    std::function<void(const std::string& conn_id)> CloseConn;
  };
  void Attach(Hooks hooks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace libp2p
