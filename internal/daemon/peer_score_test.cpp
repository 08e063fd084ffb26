#include "internal/daemon/peer_score.h"

#include <gtest/gtest.h>

namespace velk::daemon {
namespace {

TEST(PeerScoreParams, TheRouterAcceptsThem) {
  auto p = newPeerScoreParams({});
  EXPECT_NO_THROW(p.Validate());
  EXPECT_NO_THROW(newPeerScoreThresholds().Validate());
  ASSERT_TRUE(p.AppSpecificScore);
  EXPECT_EQ(p.Topics.size(), 2u);
  EXPECT_EQ(p.Topics.at("/velk/ans").MeshMessageDeliveriesWeight, -1.0);
  EXPECT_EQ(p.Topics.at("/velk/echo").MeshMessageDeliveriesWeight, 0.0);
  EXPECT_EQ(newPeerScoreThresholds().GraylistThreshold, -300);
}

}  // namespace
}  // namespace velk::daemon
