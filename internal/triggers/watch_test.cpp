#include "internal/triggers/watch.h"

#include <gtest/gtest.h>

namespace velk::triggers {
namespace {

TEST(ComputeKey, FollowsTheKeyRule) {
  struct Case {
    WatchEvent e;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{.Class = "task.created", .TaskID = "t1", .Title = "a", .Snippet = "b"},
            "task.created:t1:0eab8a0a3380"},
           {{.Class = "task.created",
           .PeerDID = "did:p",
           .RoomID = "r1",
           .Title = "a",
           .Snippet = "b"},
            "task.created:r1:0eab8a0a3380"},
           {{.Class = "task.created", .Title = "a", .Snippet = "b"}, "task.created::0eab8a0a3380"},
           {{.Key = "fixed", .Class = "task.created", .TaskID = "t1", .Title = "changed"}, "fixed"},
       }) {
    EXPECT_EQ(ComputeKey(c.e), c.want);
  }
}

TEST(NormalizeTags, TrimsLowersDropsAndSorts) {
  EXPECT_EQ(NormalizeTags({" Data", "data", "", "ML "}), (std::vector<std::string>{"data", "ml"}));
  EXPECT_EQ(NormalizeTags({}), std::vector<std::string>{});
  EXPECT_EQ(NormalizeTags({"b", "A", "  "}), (std::vector<std::string>{"a", "b"}));
}

TEST(Bus, FillsEventsAndCountsWhatDoesNotFit) {
  Bus bus;
  TimePoint fixed = Clock::now() - std::chrono::hours(3);
  bus.Publish({.Class = "x", .TaskID = "0", .CreatedAt = fixed});
  for (int i = 1; i < 513; i++) bus.Publish({.Class = "x", .TaskID = std::to_string(i)});
  EXPECT_EQ(bus.Dropped(), 1u);
  EXPECT_EQ(bus.C().Size(), 512u);
  for (int i = 0; i < 512; i++) {
    auto e = bus.C().PopFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->TaskID, std::to_string(i)) << "events keep their publishing order";
    EXPECT_FALSE(e->Key.empty());
    if (i == 0) {
      EXPECT_EQ(e->CreatedAt, fixed);
    } else {
      EXPECT_NE(e->CreatedAt, TimePoint{});
    }
  }
  bus.Close();
  bus.Publish({.Class = "x"});
  EXPECT_EQ(bus.Dropped(), 1u) << "a closed bus takes nothing and counts nothing";
}

TEST(Bus, SubscribersHaveTheirOwnQueues) {
  Bus bus;
  auto [first, cancel_first] = bus.Subscribe(0);
  auto [second, cancel_second] = bus.Subscribe(2);
  EXPECT_EQ(first->Capacity(), 64u);
  bus.Publish({.Class = "a"});
  cancel_first();
  cancel_first();  // twice does nothing more
  bus.Publish({.Class = "b"});
  bus.Publish({.Class = "c"});
  EXPECT_EQ(first->Size(), 1u);
  EXPECT_EQ(second->Size(), 2u) << "a full subscriber queue loses events for itself only";
  EXPECT_EQ(bus.Dropped(), 0u);
  EXPECT_EQ(bus.C().Size(), 3u);
}

}  // namespace
}  // namespace velk::triggers
