#include "internal/p2p/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/p2p/journal.h"
#include "internal/p2p/testutil.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"

namespace velk::p2p {
namespace {

using namespace std::chrono_literals;

using testsupport::LogCapture;

struct Rig {
  std::chrono::steady_clock::time_point t{};
  int64_t unix = 1'800'000'000 - 1'800'000'000 % 3600 + 10;  // early in a clock hour
  size_t peers = 0;
  int bootstraps = 0, dht = 0, stops = 0;
  std::vector<int> exits;
  WatchdogHooks Hooks() {
    WatchdogHooks h;
    h.ConnectedPeers = [this] { return peers; };
    h.ConnectBootstrap = [this] { bootstraps++; };
    h.DHTBootstrap = [this] { dht++; };
    h.DialAsync = [](const mf::PeerId&, const std::vector<mf::Multiaddr>&,
                     std::function<void(bool)> done) { done(false); };
    h.OrderlyStop = [this] { stops++; };
    h.Exit = [this](int s) { exits.push_back(s); };
    h.Now = [this] { return t; };
    h.UnixNow = [this] { return unix; };
    return h;
  }
  // Advances the clock to `at` after the first zero-peer check and runs one check.
  void CheckAt(Watchdog& w, std::chrono::steady_clock::time_point zero,
               std::chrono::milliseconds at) {
    t = zero + at;
    w.check();
  }
};

using testing::TestPeer;

TEST(Watchdog, WalksLevelsWithLinesAndRecovers) {
  testsupport::TempDir dir;
  Rig rig;
  PeerJournal journal(dir.path());
  for (int i = 0; i < 10; i++) {
    journal.RecordConnected(TestPeer(1), {mf::Multiaddr::Parse("/ip4/10.0.0.1/tcp/1")}, "dht");
  }
  Watchdog w(rig.Hooks(), &journal, nullptr, dir.path());
  LogCapture logs;
  rig.peers = 2;
  w.check();
  EXPECT_TRUE(logs.Take().empty());  // peers present: silence
  rig.peers = 0;
  auto zero = rig.t;
  w.check();
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"[watchdog] 0 peers detected, monitoring..."});
  rig.CheckAt(w, zero, 29s);
  EXPECT_TRUE(logs.Take().empty());
  rig.CheckAt(w, zero, 30s);
  EXPECT_EQ(logs.Take(), (std::vector<std::string>{"[watchdog] L1: trying journal peers",
                                                   "[watchdog] L1: trying 1 journal peers"}));
  EXPECT_EQ(journal.Entries().at(0).FailCount, 1);  // the failed dial is recorded
  rig.CheckAt(w, zero, 2min);
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"[watchdog] L2: reconnecting bootstrap peers"});
  rig.CheckAt(w, zero, 10min);  // one level per check, even when later levels are due
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"[watchdog] L3: forcing DHT re-bootstrap"});
  EXPECT_EQ(rig.bootstraps, 2);
  EXPECT_EQ(rig.dht, 1);
  rig.peers = 1;
  w.check();
  EXPECT_EQ(logs.Take(),
            std::vector<std::string>{"[watchdog] recovered: 1 peers connected (was L3)"});
  rig.peers = 0;
  w.check();
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"[watchdog] 0 peers detected, monitoring..."});
  zero = rig.t;
  rig.CheckAt(w, zero, 10s);
  rig.peers = 1;
  w.check();  // a short loss resets without a line
  EXPECT_TRUE(logs.Take().empty());
  EXPECT_EQ(w.level(), 0);
}

TEST(Watchdog, LevelFourAndFiveWithEmptyJournalAndNoSeeds) {
  testsupport::TempDir dir;
  Rig rig;
  PeerJournal journal(dir.path());
  Watchdog w(rig.Hooks(), &journal, nullptr, dir.path());
  LogCapture logs;
  auto zero = rig.t;
  w.check();
  for (auto at : {30s, 120s, 300s, 600s, 1200s}) rig.CheckAt(w, zero, at);
  auto lines = logs.Take();
  std::vector<std::string> want = {"[watchdog] 0 peers detected, monitoring...",
                                   "[watchdog] L1: trying journal peers",
                                   "[watchdog] L1: no journal peers available",
                                   "[watchdog] L2: reconnecting bootstrap peers",
                                   "[watchdog] L3: forcing DHT re-bootstrap",
                                   "[watchdog] L4: fetching HTTPS seed list",
                                   "[watchdog] L4: no seed fetcher configured",
                                   "[watchdog] L5: persistent 0 peers — restarting process"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(rig.stops, 1);  // orderly stop before the exit
  EXPECT_EQ(rig.exits, std::vector<int>{75});
  rig.CheckAt(w, zero, 2000s);  // nothing more after level 5
  EXPECT_TRUE(logs.Take().empty());
}

TEST(Watchdog, FourthRestartInAnHourIsRefusedAcrossProcesses) {
  testsupport::TempDir dir;
  Rig rig;
  LogCapture logs;
  for (int run = 1; run <= 4; run++) {
    // Each run is a fresh watchdog, as after a restart by the supervisor.
    Watchdog w(rig.Hooks(), nullptr, nullptr, dir.path(),
               WatchdogConfig{
                   .L1Delay = 1ms, .L2Delay = 2ms, .L3Delay = 3ms, .L4Delay = 4ms, .L5Delay = 5ms});
    auto zero = rig.t;
    w.check();
    for (int ms = 1; ms <= 5; ms++) rig.CheckAt(w, zero, std::chrono::milliseconds(ms));
    rig.t += 1h;  // the steady clock restarts anyway; only the wall hour matters
  }
  auto lines = logs.Take();
  EXPECT_EQ(rig.exits.size(), 3u);
  EXPECT_EQ(lines.back(),
            "[watchdog] CRITICAL: persistent 0 peers, restart rate-limited — network may be "
            "unreachable");
  // A new clock hour allows restarts again.
  rig.unix += 3600;
  Watchdog w(rig.Hooks(), nullptr, nullptr, dir.path());
  EXPECT_TRUE(w.canRestart());
}

TEST(Watchdog, DisabledNeverChecks) {
  Rig rig;
  std::atomic<int> calls{0};
  auto hooks = rig.Hooks();
  hooks.ConnectedPeers = [&] {
    calls++;
    return size_t{0};
  };
  Watchdog w(hooks, nullptr, nullptr, "", WatchdogConfig{.Enabled = false, .CheckInterval = 1ms});
  w.Start();
  std::this_thread::sleep_for(20ms);
  w.Stop();
  EXPECT_EQ(calls, 0);
}

TEST(WatchdogDeathTest, LastLevelExitsWith75AfterOrderlyStop) {
  testsupport::TempDir dir;
  std::string marker = dir.Join("stopped");
  auto run = [&] {
    WatchdogHooks h;
    h.ConnectedPeers = [] { return size_t{0}; };
    h.OrderlyStop = [&] { fs::WriteFile(marker, "ok", 0600); };
    Watchdog w(h, nullptr, nullptr, dir.path(),
               WatchdogConfig{.CheckInterval = 1ms,
                              .L1Delay = 1ms,
                              .L2Delay = 2ms,
                              .L3Delay = 3ms,
                              .L4Delay = 4ms,
                              .L5Delay = 5ms});
    w.Start();
    std::this_thread::sleep_for(30s);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(75), "");
  EXPECT_EQ(fs::ReadFile(marker).value_or(""), "ok");
}

}  // namespace
}  // namespace velk::p2p
