#include "internal/p2p/watchdog.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/p2p/journal.h"
#include "internal/p2p/seeds.h"

namespace velk::p2p {

WatchdogConfig DefaultWatchdogConfig() { return WatchdogConfig{}; }

Watchdog::Watchdog(WatchdogHooks hooks, PeerJournal* journal, SeedFetcher* seeds,
                   std::string data_dir, WatchdogConfig cfg)
    : hooks_(std::move(hooks)),
      journal_(journal),
      seeds_(seeds),
      restarts_path_(data_dir.empty() ? "" : fs::Join(data_dir, "watchdog-restarts.json")),
      cfg_(cfg) {}

Watchdog::~Watchdog() { Stop(); }

std::chrono::steady_clock::time_point Watchdog::now() const {
  return hooks_.Now ? hooks_.Now() : std::chrono::steady_clock::now();
}

int64_t Watchdog::unixNow() const {
  if (hooks_.UnixNow) return hooks_.UnixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Watchdog::Start() {
  if (!cfg_.Enabled) return;
  std::lock_guard lock(loop_mu_);
  if (loop_.joinable() || stopped_) return;
  loop_ = std::thread([this] {
    std::unique_lock lock(loop_mu_);
    while (!loop_cv_.wait_for(lock, cfg_.CheckInterval, [this] { return stopped_; })) {
      lock.unlock();
      check();
      lock.lock();
    }
  });
}

void Watchdog::Stop() {
  {
    std::lock_guard lock(loop_mu_);
    stopped_ = true;
  }
  loop_cv_.notify_all();
  if (!loop_.joinable()) return;
  if (loop_.get_id() == std::this_thread::get_id()) {
    loop_.detach();  // the orderly stop of level 5 runs on this thread
    return;
  }
  loop_.join();
}

void Watchdog::check() {
  size_t peers = hooks_.ConnectedPeers ? hooks_.ConnectedPeers() : 0;
  if (peers > 0) {
    if (level_ > 0) {
      log::Linef("[watchdog] recovered: {} peers connected (was L{})", peers, level_);
    }
    level_ = 0;
    zero_since_.reset();
    return;
  }
  auto t_now = now();
  if (!zero_since_) {
    zero_since_ = t_now;
    log::Line("[watchdog] 0 peers detected, monitoring...");
    return;
  }
  auto t = t_now - *zero_since_;
  if (level_ <= 0 && t >= cfg_.L1Delay) {
    level_ = 1;
    log::Line("[watchdog] L1: trying journal peers");
    tryJournalPeers();
  } else if (level_ <= 1 && t >= cfg_.L2Delay) {
    level_ = 2;
    log::Line("[watchdog] L2: reconnecting bootstrap peers");
    if (hooks_.ConnectBootstrap) hooks_.ConnectBootstrap();
  } else if (level_ <= 2 && t >= cfg_.L3Delay) {
    level_ = 3;
    log::Line("[watchdog] L3: forcing DHT re-bootstrap");
    if (hooks_.DHTBootstrap) hooks_.DHTBootstrap();
    if (hooks_.ConnectBootstrap) hooks_.ConnectBootstrap();
  } else if (level_ <= 3 && t >= cfg_.L4Delay) {
    level_ = 4;
    log::Line("[watchdog] L4: fetching HTTPS seed list");
    tryHTTPSSeeds();
  } else if (level_ <= 4 && t >= cfg_.L5Delay) {
    level_ = 5;
    restartOrWarn();
  }
}

void Watchdog::tryJournalPeers() {
  if (journal_ == nullptr) return;
  auto best = journal_->BestPeers(20);
  if (best.empty()) {
    log::Line("[watchdog] L1: no journal peers available");
    return;
  }
  log::Linef("[watchdog] L1: trying {} journal peers", best.size());
  if (!hooks_.DialAsync) return;
  for (const auto& p : best) {
    PeerJournal* journal = journal_;
    mf::PeerId id = p.ID;
    hooks_.DialAsync(p.ID, p.Addrs, [journal, id](bool ok) {
      if (!ok) journal->RecordFailed(id);
    });
  }
}

void Watchdog::tryHTTPSSeeds() {
  if (seeds_ == nullptr) {
    log::Line("[watchdog] L4: no seed fetcher configured");
    return;
  }
  std::vector<SeedPeer> peers;
  try {
    peers = seeds_->Fetch(true);
  } catch (const std::exception& e) {
    log::Linef("[watchdog] L4: seed fetch failed: {}", e.what());
    return;
  }
  log::Linef("[watchdog] L4: trying {} HTTPS seed peers", peers.size());
  if (!hooks_.DialWait) return;
  for (const auto& p : peers) {
    if (!hooks_.DialWait(p.ID, p.Addrs)) continue;
    if (hooks_.ProtectSeed) hooks_.ProtectSeed(p.ID);
    if (journal_ != nullptr) journal_->RecordConnected(p.ID, p.Addrs, "https-seed");
  }
}

bool Watchdog::canRestart() {
  std::lock_guard lock(restart_mu_);
  int64_t hour = unixNow() / 3600;
  // The file carries the count of earlier runs of the process within this hour.
  if (!restarts_path_.empty()) {
    if (auto text = fs::ReadFile(restarts_path_)) {
      try {
        auto j = nlohmann::json::parse(*text);
        int64_t at = j.at("hour").get<int64_t>();
        int count = j.at("count").get<int>();
        if (at == hour && count >= 0) {
          restarts_at_ = at;
          restarts_ = std::max(restarts_, count);
        }
      } catch (const std::exception&) {
        // A damaged file counts as no earlier restart.
      }
    }
  }
  if (hour != restarts_at_) {
    restarts_at_ = hour;
    restarts_ = 0;
  }
  restarts_++;
  if (!restarts_path_.empty()) {
    try {
      nlohmann::ordered_json j{{"hour", restarts_at_}, {"count", restarts_}};
      fs::WriteFileAtomic(restarts_path_, j.dump(2), 0600);
    } catch (const std::exception&) {
    }
  }
  return restarts_ <= cfg_.MaxRestartsPerHour;
}

void Watchdog::restartOrWarn() {
  if (!canRestart()) {
    log::Line(
        "[watchdog] CRITICAL: persistent 0 peers, restart rate-limited — network may be "
        "unreachable");
    return;
  }
  log::Line("[watchdog] L5: persistent 0 peers — restarting process");
  // The orderly stop may destroy the node and this watchdog with it: nothing of this object
  // is touched after it runs.
  auto stop = hooks_.OrderlyStop;
  auto exit = hooks_.Exit;
  if (stop) stop();
  if (exit) {
    exit(kWatchdogExitStatus);
    return;
  }
  std::exit(kWatchdogExitStatus);
}

}  // namespace velk::p2p
