#include "internal/daemon/peer_score.h"

namespace velk::daemon {

using namespace std::chrono_literals;

libp2p::pubsub::PeerScoreParams newPeerScoreParams(std::function<double(const libp2p::PeerId&)> app) {
  libp2p::pubsub::PeerScoreParams p;
  p.AppSpecificScore = app ? std::move(app) : [](const libp2p::PeerId&) { return 0.0; };
  p.AppSpecificWeight = 1.0;
  p.IPColocationFactorWeight = -10.0;
  p.IPColocationFactorThreshold = 3;
  p.BehaviourPenaltyWeight = -10.0;
  p.BehaviourPenaltyThreshold = 0;
  p.BehaviourPenaltyDecay = 0.986;
  p.DecayInterval = 1min;
  p.DecayToZero = 0.01;
  p.RetainScore = 0s;
  p.SeenMsgTTL = 0s;
  p.TopicScoreCap = 0;

  libp2p::pubsub::TopicScoreParams ans;
  ans.TopicWeight = 0.5;
  ans.TimeInMeshWeight = 0.1;
  ans.TimeInMeshQuantum = 1s;
  ans.TimeInMeshCap = 100;
  ans.FirstMessageDeliveriesWeight = 1.0;
  ans.FirstMessageDeliveriesDecay = 0.97;
  ans.FirstMessageDeliveriesCap = 1000;
  ans.MeshMessageDeliveriesWeight = -1.0;
  ans.MeshMessageDeliveriesDecay = 0.97;
  ans.MeshMessageDeliveriesCap = 100;
  ans.MeshMessageDeliveriesThreshold = 1.0;
  ans.MeshMessageDeliveriesWindow = 5s;
  ans.MeshMessageDeliveriesActivation = 30s;
  ans.InvalidMessageDeliveriesWeight = -100.0;
  ans.InvalidMessageDeliveriesDecay = 0.5;
  p.Topics["/velk/ans"] = ans;

  libp2p::pubsub::TopicScoreParams echo;
  echo.TopicWeight = 0.3;
  echo.TimeInMeshWeight = 0.05;
  echo.TimeInMeshQuantum = 1s;
  echo.TimeInMeshCap = 50;
  echo.FirstMessageDeliveriesWeight = 0.5;
  echo.FirstMessageDeliveriesDecay = 0.98;
  echo.FirstMessageDeliveriesCap = 500;
  echo.InvalidMessageDeliveriesWeight = -50.0;
  echo.InvalidMessageDeliveriesDecay = 0.5;
  p.Topics["/velk/echo"] = echo;
  return p;
}

libp2p::pubsub::PeerScoreThresholds newPeerScoreThresholds() {
  return {.GossipThreshold = -100,
          .PublishThreshold = -200,
          .GraylistThreshold = -300,
          .AcceptPXThreshold = 10,
          .OpportunisticGraftThreshold = 5};
}

}  // namespace velk::daemon
