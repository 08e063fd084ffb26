#include "internal/overlay/peerstore.h"

#include <gtest/gtest.h>

#include "internal/store/testutil.h"

namespace velk::overlay {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A manager handing its records to the database at stop, and a new manager on the same database
// (the restarted daemon) taking them back: its retry decisions follow the stored failures.
TEST(SQLPeerStore, RecordsOutliveTheManager) {
  store::testing::TempDB db;
  const auto t0 = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  auto now = t0;
  auto clock = [&] { return now; };
  std::vector<std::string> up;
  {
    PeerManager m([&] { return up; }, NewSQLPeerStore(*db.st), clock);
    m.AddDiscoveredPeer("tcp://10.0.0.1:9000");
    m.AddDiscoveredPeer("tcp://10.0.0.2:9000");
    m.RecordAttempt("tcp://10.0.0.1:9000");
    for (int i = 0; i < 3; i++) m.RecordFailure("10.0.0.1:9000");
    m.RecordSuccess("10.0.0.2:9000");
    m.save();
  }
  now = t0 + 4min;
  PeerManager back([&] { return up; }, NewSQLPeerStore(*db.st), clock);
  auto stats = back.GetStats();
  ASSERT_EQ(stats.size(), 2u);
  std::map<std::string, PeerState> got;
  for (const auto& p : stats) got[p.Address] = p;
  EXPECT_EQ(PeerStateJSON(got["10.0.0.1:9000"]),
            R"({"address":"10.0.0.1:9000","source":"discovered","alive":false,)"
            R"("last_seen":"1970-01-01T00:00:00Z","last_attempt":"2023-11-14T22:13:20Z",)"
            R"("consec_fails":3,"total_conns":0})");
  EXPECT_EQ(got["10.0.0.1:9000"].LastAttempt, t0);  // milliseconds kept
  EXPECT_TRUE(got["10.0.0.2:9000"].Alive);
  EXPECT_EQ(got["10.0.0.2:9000"].TotalConns, 1);
  EXPECT_EQ(back.AliveCount(), 1);
  EXPECT_FALSE(back.ShouldRetry("tcp://10.0.0.1:9000"));
  now = t0 + 5min;
  EXPECT_TRUE(back.ShouldRetry("tcp://10.0.0.1:9000"));

  // A save is the whole table: a forgotten record does not come back.
  NewSQLPeerStore(*db.st)->SaveOverlayPeers({});
  EXPECT_TRUE(NewSQLPeerStore(*db.st)->LoadOverlayPeers().empty());
}

}  // namespace
}  // namespace velk::overlay
