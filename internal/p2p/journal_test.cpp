#include "internal/p2p/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/p2p/testutil.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"

namespace velk::p2p {
namespace {

using testing::TestPeer;

std::vector<mf::Multiaddr> Addrs(int n) {
  std::vector<mf::Multiaddr> out;
  for (int i = 0; i < n; i++)
    out.push_back(mf::Multiaddr::Parse(fmt::format("/ip4/10.0.0.{}/tcp/4001", i + 1)));
  return out;
}

struct Clock {
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  PeerJournal::NowFn Fn() const {
    auto p = t;
    return [p] { return p->load(); };
  }
};

using testsupport::LogCapture;

TEST(PeerEntryScore, Table) {
  int64_t now = 1'000'000;
  struct Case {
    int connects, fails;
    double hours_ago, want;
  };
  for (const auto& c : std::vector<Case>{{10, 0, 0, 1.0},
                                         {5, 5, 0, 0.25},
                                         {20, 0, 84, 0.5},
                                         {20, 0, 169, 0.0},
                                         {0, 0, 0, 0.0},
                                         {1, 0, 152, 1.0 * (1 - 152.0 / 168) * 0.1}}) {
    PeerEntry e;
    e.LastConnected = now - static_cast<int64_t>(c.hours_ago * 3600);
    e.ConnectCount = c.connects;
    e.FailCount = c.fails;
    EXPECT_NEAR(e.Score(now), c.want, 1e-9) << c.connects << "/" << c.fails << "@" << c.hours_ago;
  }
}

TEST(PeerJournal, RecordKeepsSourceCutsAddrsIgnoresUnknownFailures) {
  testsupport::TempDir dir;
  Clock clock;
  PeerJournal j(dir.path(), clock.Fn());
  j.RecordFailed(TestPeer(1));
  EXPECT_EQ(j.Count(), 0u);
  j.RecordConnected(TestPeer(1), Addrs(7), "pex");
  j.RecordFailed(TestPeer(1));
  j.RecordConnected(TestPeer(1), Addrs(2), "dht");
  auto e = j.Entries().at(0);
  EXPECT_EQ(e.Source, "pex");
  EXPECT_EQ(e.ConnectCount, 2);
  EXPECT_EQ(e.FailCount, 0);
  EXPECT_EQ(e.Addrs.size(), 2u);
  j.RecordConnected(TestPeer(1), Addrs(7), "dht");
  EXPECT_EQ(j.Entries().at(0).Addrs.size(), 5u);
}

TEST(PeerJournal, BestPeersSkipsFailedStaleAndBadEntries) {
  testsupport::TempDir dir;
  Clock clock;
  PeerJournal j(dir.path(), clock.Fn());
  for (int i = 0; i < 10; i++) j.RecordConnected(TestPeer(1), Addrs(1), "dht");  // score 1
  for (int i = 0; i < 10; i++) j.RecordConnected(TestPeer(2), Addrs(1), "dht");
  for (int i = 0; i < 51; i++) j.RecordFailed(TestPeer(2));  // too many failures
  j.RecordConnected(TestPeer(3), Addrs(1), "dht");           // score 0.1
  j.RecordConnected(TestPeer(4), {}, "dht");                 // no address
  auto best = j.BestPeers(10);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].ID, TestPeer(1));
  EXPECT_EQ(best[1].ID, TestPeer(3));
  EXPECT_EQ(j.BestPeers(1).size(), 1u);
  *clock.t += 152 * 3600;  // one success: 0.1 * recency falls below 0.01
  auto later = j.BestPeers(10);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ID, TestPeer(1));
}

TEST(PeerJournal, FlushWritesBestFirstWithFieldsAndReloads) {
  testsupport::TempDir dir;
  Clock clock;
  {
    PeerJournal j(dir.path(), clock.Fn());
    j.RecordConnected(TestPeer(1), Addrs(1), "dht");
    for (int i = 0; i < 10; i++) j.RecordConnected(TestPeer(2), Addrs(2), "pex");
    j.RecordFailed(TestPeer(1));
    j.Close();
  }
  auto text = fs::ReadFile(fs::Join(dir.path(), "peer-journal.json"));
  ASSERT_TRUE(text);
  auto doc = nlohmann::ordered_json::parse(*text);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["peer_id"], TestPeer(2).ToString());
  EXPECT_FALSE(doc[0].contains("last_failed"));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"peer_id", "addrs", "last_connected", "last_failed",
                                            "connect_count", "fail_count", "source"}));
  EXPECT_NE(text->find("\n  {"), std::string::npos);  // two-space indent
  LogCapture logs;
  PeerJournal again(dir.path(), clock.Fn());
  EXPECT_EQ(again.Count(), 2u);
  EXPECT_EQ(logs.lines.back(), "[journal] loaded 2 peers");
}

TEST(PeerJournal, FlushPrunesOldAndKeepsBest200) {
  testsupport::TempDir dir;
  Clock clock;
  PeerJournal j(dir.path(), clock.Fn());
  j.RecordConnected(TestPeer(999), Addrs(1), "dht");
  *clock.t += 8 * 24 * 3600;
  for (int i = 0; i < 250; i++) {
    for (int k = 0; k <= i % 10; k++) j.RecordConnected(TestPeer(i), Addrs(1), "dht");
  }
  j.Flush();
  EXPECT_EQ(j.Count(), 200u);
  auto on_disk = DecodeJournal(*fs::ReadFile(j.path()));
  ASSERT_EQ(on_disk.size(), 200u);
  for (const auto& e : on_disk) EXPECT_NE(e.PeerID, TestPeer(999).ToString());
  // Best first: connect counts never rise along the file.
  for (size_t i = 1; i < on_disk.size(); i++) {
    EXPECT_GE(on_disk[i - 1].ConnectCount, on_disk[i].ConnectCount);
  }
}

// Damage costs only what is damaged: every entry that reads is kept, the damaged file is set
// aside under a time-stamped name (never overwritten) and one line names both paths.
TEST(PeerJournal, DamagedFileIsSetAsideAndItsReadableEntriesKept) {
  auto entry = [](int n) {
    return PeerEntry{.PeerID = TestPeer(n).ToString(),
                     .Addrs = {"/ip4/1.2.3.4/tcp/1"},
                     .LastConnected = static_cast<int64_t>(std::time(nullptr)),
                     .ConnectCount = 3,
                     .Source = "dht"};
  };
  std::string one = EncodeJournal({entry(1)});
  std::string two = EncodeJournal({entry(1), entry(3)});
  struct Case {
    std::string content;
    size_t want;
    bool damaged;
  };
  std::vector<Case> cases = {
      {"[]", 0, false},
      {one, 1, false},
      {"{}", 0, true},
      {"[1,2]", 0, true},
      {"[{\"peer_id\": 5}]", 0, true},
      {std::string("\0\xff\x80", 3), 0, true},
      {std::string(100000, '['), 0, true},
      // one bad entry between two good ones
      {"[" + one.substr(1, one.size() - 2) + ", {\"peer_id\": nope}, " +
           two.substr(two.find("},") + 2),
       2, true},
  };
  // A cut file keeps the entries that end before the cut.
  const size_t end1 = two.find("}") + 1, end2 = two.rfind("}") + 1;
  for (size_t cut = 1; cut < two.size() - 1; cut += 5) {
    cases.push_back({two.substr(0, cut), size_t{cut >= end1} + size_t{cut >= end2}, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    testsupport::TempDir dir;
    const std::string path = fs::Join(dir.path(), "peer-journal.json");
    fs::WriteFile(path, c.content, 0600);
    LogCapture logs;
    PeerJournal j(dir.path());
    EXPECT_EQ(j.Count(), c.want);
    EXPECT_TRUE(logs.Has(fmt::format("[journal] loaded {} peers", c.want)));
    std::vector<std::string> aside;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      if (f.path().filename().string().starts_with("peer-journal.json.damaged-")) {
        aside.push_back(f.path().string());
      }
    }
    if (!c.damaged) {
      EXPECT_TRUE(aside.empty());
      EXPECT_FALSE(logs.Has("[journal] WARN:"));
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*fs::ReadFile(aside[0]), c.content);
    EXPECT_TRUE(logs.Has(fmt::format("[journal] WARN: {} is damaged (", path)));
    bool named = false;
    for (const auto& l : logs.Get()) {
      named = named || (l.find(fmt::format("kept {} readable entries", c.want)) != l.npos &&
                        l.ends_with("the damaged file is kept as " + aside[0]));
    }
    EXPECT_TRUE(named);
    // The readable entries are back under the usual name at once.
    EXPECT_EQ(DecodeJournal(*fs::ReadFile(path)).size(), c.want);
    j.RecordConnected(TestPeer(2), Addrs(1), "dht");
    j.Flush();
    EXPECT_EQ(DecodeJournal(*fs::ReadFile(path)).size(), c.want + 1);
    EXPECT_EQ(*fs::ReadFile(aside[0]), c.content);
  }
}

TEST(PeerJournal, FlushLoopWritesOnItsOwn) {
  testsupport::TempDir dir;
  PeerJournal j(dir.path());
  j.RecordConnected(TestPeer(1), Addrs(1), "dht");
  j.StartFlushLoop(std::chrono::milliseconds(5));
  for (int i = 0; i < 2000 && !fs::Exists(j.path()); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::Exists(j.path()));
  j.Close();
  j.Close();
}

}  // namespace
}  // namespace velk::p2p
