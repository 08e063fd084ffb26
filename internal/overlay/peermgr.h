// The overlay peer manager: one record per overlay peer address (where it came from, whether it
// is up, its failures in a row, when it was last tried), the retry policy for learned
// addresses, a probe of the transport's connected peers every 5 minutes that forgets learned
// addresses failing for long, and hand-off of the records to an outside store every 30 minutes
// and at stop.
//
// Addresses are keyed in one form, "host:port" without a scheme, so that a learned link URI
// ("tcp://host:port") and the remote address of the connection it makes meet in one record.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace velk::overlay {

class Transport;

struct PeerState {
  std::string Address;
  std::string Source;
  bool Alive = false;
  std::chrono::system_clock::time_point LastSeen{};
  std::chrono::system_clock::time_point LastAttempt{};
  int64_t ConsecFails = 0;
  int64_t TotalConns = 0;
};
std::string PeerStateJSON(const PeerState& p);  // keys in the record's order, RFC 3339 times

class PeerStore {
 public:
  virtual ~PeerStore() = default;
  virtual std::map<std::string, PeerState> LoadOverlayPeers() = 0;  // throws on failure
  virtual void SaveOverlayPeers(const std::map<std::string, PeerState>& peers) = 0;
};

// "tcp://host:port?x" and "host:port" both give "host:port".
std::string peerAddressKey(std::string_view address);

class PeerManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // connected: the remote addresses of the links that are up (the transport's connected peers).
  PeerManager(std::function<std::vector<std::string>()> connected,
              std::shared_ptr<PeerStore> store = nullptr, Clock now = nullptr);
  ~PeerManager();

  void Run(std::stop_token ctx);  // until ctx or Stop
  void Stop();
  bool ShouldRetry(const std::string& address) const;
  void RecordAttempt(const std::string& address);
  void RecordSuccess(const std::string& address);
  void RecordFailure(const std::string& address);
  void AddDiscoveredPeer(const std::string& address);
  std::vector<PeerState> GetStats() const;
  int AliveCount() const;

  void probe();
  void save();
  std::chrono::milliseconds probeEvery{5 * 60 * 1000}, saveEvery{30 * 60 * 1000};
  // The records kept (loaded ones too). Peer exchange hands out addresses that anyone may make
  // up: when the table is full, a new address takes the place of the learned record that failed
  // most often, and is dropped when every learned record is in good standing.
  static constexpr size_t kMaxRecords = 1024;

 private:
  std::function<std::vector<std::string>()> connected_;
  std::shared_ptr<PeerStore> store_;
  Clock now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, PeerState> peers_;
  std::mutex stopMu_;
  std::condition_variable_any stopCV_;
  bool stopped_ = false;
};

}  // namespace velk::overlay
