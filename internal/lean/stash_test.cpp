#include "internal/lean/stash.h"

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/test_util.h"

namespace velk::lean {
namespace {

class StashTest : public ::testing::Test {
 protected:
  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_ = store::New(dir_.File("velk.db"));
  Stash stash_{*st_};
};

TEST_F(StashTest, FirstStashWinsAndBytesRoundTrip) {
  std::string body("a\0b\xff\n", 5);
  stash_.StashLeanRecovery("h1", "cmd one", body);
  stash_.StashLeanRecovery("h1", "cmd two", "other");
  auto got = stash_.GetLeanRecovery("h1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes, body);
  EXPECT_EQ(got->Cmd, "cmd one");
  EXPECT_EQ(got->ByteCount, 5);
  EXPECT_FALSE(stash_.GetLeanRecovery("h"));  // no prefix lookups
}

TEST_F(StashTest, StatsSaturateInsteadOfOverflowing) {
  const int64_t big = INT64_MAX - 10;
  for (int64_t raw : {big, big, int64_t{5}}) {
    stash_.RecordLeanCall({.Cmd = "c", .Rule = "r", .RawBytes = raw, .OutBytes = -big});
  }
  LeanStats s = stash_.LeanGlobalStats();
  EXPECT_EQ(s.Calls, 3);
  EXPECT_EQ(s.RawTotalBytes, INT64_MAX);
  EXPECT_EQ(s.OutTotalBytes, INT64_MIN);
  EXPECT_EQ(s.SavedBytes, INT64_MAX);
}

TEST_F(StashTest, StatsHistoryAndPrune) {
  auto empty = stash_.LeanGlobalStats();
  EXPECT_EQ(empty.Calls, 0);
  EXPECT_EQ(empty.SavedPercent, 0);
  int64_t now = NowMs();
  for (int i = 0; i < 60; i++) {
    stash_.RecordLeanCall({.Cmd = "c" + std::to_string(i),
                           .Rule = "r",
                           .Mode = "balanced",
                           .RawBytes = 100,
                           .OutBytes = 25,
                           .ExitCode = i % 2,
                           .RecordedAt = now - (60 - i) * 1000});
  }
  stash_.RecordLeanCall({.Cmd = "old",
                         .RawBytes = 100,
                         .OutBytes = 100,
                         .RecordedAt = now - 10LL * 24 * 3600 * 1000});
  auto s = stash_.LeanGlobalStats();
  EXPECT_EQ(s.Calls, 61);
  EXPECT_EQ(s.NonZeroExits, 30);
  EXPECT_EQ(s.SavedBytes, 60 * 75);
  auto recent = stash_.LeanRecentCalls(50);
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent[0].Cmd, "c59");
  EXPECT_EQ(stash_.LeanRecentCalls(0).size(), 50u);
  EXPECT_EQ(stash_.PruneLeanCalls(7LL * 24 * 3600 * 1000), 1);
  EXPECT_EQ(stash_.LeanGlobalStats().Calls, 60);

  stash_.StashLeanRecovery("fresh", "c", "x");
  EXPECT_EQ(stash_.PruneLeanRecovery(3600 * 1000), 0);
  EXPECT_EQ(stash_.PruneLeanRecovery(INT64_MAX), 0);  // a huge age never reaches the future
  st_->DB().Exec("UPDATE lean_recovery SET stored_at = stored_at - 7200000");
  EXPECT_EQ(stash_.PruneLeanRecovery(3600 * 1000), 1);
}

}  // namespace
}  // namespace velk::lean
