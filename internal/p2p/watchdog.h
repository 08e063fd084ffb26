// Package p2p, connectivity watchdog: counts the node's connected peers at a fixed interval and,
// while the count stays at zero, climbs through five levels of ever wider recovery (journal
// peers, bootstrap peers, DHT re-bootstrap, HTTPS seed list) up to ending the process with exit
// status 75 for an outside supervisor, at most MaxRestartsPerHour times per clock hour.
//
// The watchdog reaches the node only through WatchdogHooks, so it can be driven by tests with a
// fake clock. Its checks run one after another on the watchdog's own thread (or on the caller's
// thread when check() is called directly); Start and Stop may be called from any thread. The
// per-hour restart count lives in "watchdog-restarts.json" in the data folder, so that it
// outlives the restarts it counts.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peerid.h"

namespace velk::p2p {

class PeerJournal;
class SeedFetcher;

inline constexpr int kWatchdogExitStatus = 75;

struct WatchdogConfig {
  bool Enabled = true;
  std::chrono::milliseconds CheckInterval = std::chrono::seconds(30);
  std::chrono::milliseconds L1Delay = std::chrono::seconds(30);
  std::chrono::milliseconds L2Delay = std::chrono::minutes(2);
  std::chrono::milliseconds L3Delay = std::chrono::minutes(5);
  std::chrono::milliseconds L4Delay = std::chrono::minutes(10);
  std::chrono::milliseconds L5Delay = std::chrono::minutes(20);
  int MaxRestartsPerHour = 3;
};

WatchdogConfig DefaultWatchdogConfig();

struct WatchdogHooks {
  std::function<size_t()> ConnectedPeers;  // required
  std::function<void()> ConnectBootstrap;  // restart the bootstrap loops; returns at once
  std::function<void()> DHTBootstrap;      // one routing-table refresh
  // Dials in a task of its own (10 s time-out) and reports the outcome; level 1.
  std::function<void(const mf::PeerId&, const std::vector<mf::Multiaddr>&,
                     std::function<void(bool ok)>)>
      DialAsync;
  // Dials and waits (10 s time-out); level 4. Returns true on success.
  std::function<bool(const mf::PeerId&, const std::vector<mf::Multiaddr>&)> DialWait;
  std::function<void(const mf::PeerId&)> ProtectSeed;  // connection manager tag "seed"
  // The orderly stop run before the process ends at level 5 (journal flushed, PID file
  // removed, services retracted). May be empty.
  std::function<void()> OrderlyStop;
  // Ends the process; std::exit when empty. Tests record the status instead.
  std::function<void(int status)> Exit;
  // Clocks; the system clocks when empty.
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<int64_t()> UnixNow;
};

class Watchdog {
 public:
  // journal and seeds may be null. data_dir holds the restart count file ("" keeps the count
  // in memory only).
  Watchdog(WatchdogHooks hooks, PeerJournal* journal, SeedFetcher* seeds, std::string data_dir,
           WatchdogConfig cfg = DefaultWatchdogConfig());
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs check() every CheckInterval on a thread of its own until Stop. Returns at once; does
  // nothing when Enabled is false or when already started.
  void Start();
  // Ends the checks and waits for the thread (unless called from it). Idempotent.
  void Stop();

  void check();
  int level() const { return level_; }
  // Counts one restart in the current clock hour; true when it is allowed.
  bool canRestart();

 private:
  void tryJournalPeers();
  void tryHTTPSSeeds();
  void restartOrWarn();
  std::chrono::steady_clock::time_point now() const;
  int64_t unixNow() const;

  WatchdogHooks hooks_;
  PeerJournal* journal_;
  SeedFetcher* seeds_;
  std::string restarts_path_;
  WatchdogConfig cfg_;
  std::optional<std::chrono::steady_clock::time_point> zero_since_;
  int level_ = 0;
  std::mutex restart_mu_;
  int restarts_ = 0;
  int64_t restarts_at_ = -1;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stopped_ = false;
  std::thread loop_;
};

}  // namespace velk::p2p
