#include "internal/cas/capacity.h"

#include <gtest/gtest.h>

namespace velk::cas {
namespace {

TEST(Capacity, TiersAndKeys) {
  struct Case {
    int64_t mb;
    std::string tier;
  };
  for (const auto& c : std::vector<Case>{{10000, "seed"},
                                         {9999, "large"},
                                         {1000, "large"},
                                         {999, "medium"},
                                         {100, "medium"},
                                         {99, "small"},
                                         {0, "small"}}) {
    EXPECT_EQ(CapacityTier(c.mb), c.tier) << c.mb;
  }
  auto key = CapacityKey("seed");
  EXPECT_EQ(key.Version(), 1u);
  EXPECT_EQ(key.Codec(), mf::kCodecRaw);
  EXPECT_EQ(key.Hash(), mf::Sum(mf::kSha2_256, "/velk/capacity/seed"));
  EXPECT_NE(CapacityKey("small"), key);
}

}  // namespace
}  // namespace velk::cas
