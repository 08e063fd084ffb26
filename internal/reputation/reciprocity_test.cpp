#include "internal/reputation/reciprocity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/testutil.h"
#include "internal/reputation/testutil.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using credits::testing::TempDB;
using std::chrono::hours;

struct ReciprocityFixture {
  TempDB db;
  std::chrono::system_clock::time_point now = ParseRFC3339Clock("2026-06-01T00:00:00Z").value();
  Reciprocity rc{*db.st, [this] { return now; }};
  void give(const std::string& from, const std::string& to, int n, double value = 1) {
    for (int i = 0; i < n; i++) rc.RecordReciprocityEvent(from, to, "help", "", value);
  }
};

using testing::errorOf;

TEST(Reciprocity, RecordingRefusals) {
  ReciprocityFixture f;
  struct Case {
    std::string from, to;
    double value;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"did:a", "did:a", 0, "cannot transfer to self"},
                                         {"did:a", "did:b", 0, "amount must be positive"},
                                         {"did:a", "did:b", -1, "amount must be positive"},
                                         {"did:a", "did:b", 0.5, ""}}) {
    EXPECT_EQ(errorOf([&] { f.rc.RecordReciprocityEvent(c.from, c.to, "x", "", c.value); }),
              c.want);
  }
}

TEST(Reciprocity, ContributionDecaysAndLeavesTheWeek) {
  ReciprocityFixture f;
  const auto start = f.now;
  f.give("did:a", "did:b", 1);
  EXPECT_NEAR(f.rc.ContributionScore("did:a", "did:b"), 1.0, 1e-9);
  f.now = start + 6 * hours(24);
  EXPECT_NEAR(f.rc.ContributionScore("did:a", "did:b"), std::exp(-0.6), 1e-9);
  f.now = start + 7 * hours(24) + hours(1);
  EXPECT_EQ(f.rc.ContributionScore("did:a", "did:b"), 0);
}

TEST(Reciprocity, PairScoresAndHistoryTests) {
  struct Case {
    double ab, ba, want;
  };
  for (const auto& c : std::vector<Case>{{0.5, 0.2, 0.2}, {4, 2, 0.5}, {0, 0, 0}}) {
    ReciprocityFixture f;
    if (c.ab > 0) f.rc.RecordReciprocityEvent("did:a", "did:b", "x", "", c.ab);
    if (c.ba > 0) f.rc.RecordReciprocityEvent("did:b", "did:a", "x", "", c.ba);
    EXPECT_NEAR(f.rc.ReciprocityScore("did:a", "did:b"), c.want, 1e-9) << c.ab << " " << c.ba;
  }
  struct Sided {
    int ab, ba;
    bool want;
  };
  for (const auto& c :
       std::vector<Sided>{{10, 0, true}, {10, 1, false}, {11, 1, true}, {0, 0, false}}) {
    ReciprocityFixture f;
    f.give("did:a", "did:b", c.ab);
    f.give("did:b", "did:a", c.ba);
    EXPECT_EQ(f.rc.IsExtremeNonReciprocal("did:a", "did:b"), c.want) << c.ab << " " << c.ba;
  }
  ReciprocityFixture f;
  f.give("did:a", "did:b", 2);
  EXPECT_TRUE(f.rc.IsLowHistoryPeer("did:b"));
  f.give("did:c", "did:b", 1, 5);
  EXPECT_FALSE(f.rc.IsLowHistoryPeer("did:b"));
  EXPECT_EQ(f.rc.PeerEventCount("did:a", "did:b"), 2);
  EXPECT_EQ(f.rc.TopKPeers("did:b", 10), (std::vector<std::string>{"did:c", "did:a"}));
  EXPECT_EQ(f.rc.TopKPeers("did:b", 1), (std::vector<std::string>{"did:c"}));
  EXPECT_TRUE(f.rc.TopKPeers("did:b", -1).empty());
  f.now += 8 * hours(24);
  EXPECT_TRUE(f.rc.TopKPeers("did:b", 10).empty());
}

TEST(Reciprocity, MultiplierAndDepositFromGlobalReputation) {
  ReciprocityFixture f;
  credits::Accounts acc(*f.db.st);
  acc.EnsurePeer("did:p");
  auto set = [&](double r) {
    f.db.st->DB().Exec("UPDATE peers SET reputation_global = ? WHERE did = 'did:p'", r);
  };
  set(9.99);
  EXPECT_EQ(f.rc.ComputeEarningMultiplier("did:p"), 1.0);
  set(10);
  EXPECT_EQ(f.rc.ComputeEarningMultiplier("did:p"), 1.2);
  EXPECT_EQ(errorOf([&] { f.rc.ComputeEarningMultiplier("did:none"); }), "peer not found");
  struct Case {
    int64_t amount;
    double global;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{100, 50, 100},
                                         {1000, 50, 300},
                                         {1000, 100, 300},
                                         {1000, 101, 269},
                                         {1000, 300, 210},
                                         {1000, 2000, 150},
                                         {200, 500, 100}}) {
    set(c.global);
    EXPECT_EQ(f.rc.ComputeDepositDiscount(c.amount, "did:p"), c.want)
        << c.amount << " " << c.global;
  }
  EXPECT_EQ(errorOf([&] { f.rc.ComputeDepositDiscount(100, "did:none"); }), "peer not found");
}

}  // namespace
}  // namespace velk::reputation
