#include "lib/libp2p/pubsub/score.h"

#include <gtest/gtest.h>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/error.h"

namespace libp2p::pubsub {
namespace {

using std::chrono::seconds;
const std::string kT = "/t";

struct Fixture {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  PeerId a = PrivateKey::GenerateEd25519().ID();
  PeerId b = PrivateKey::GenerateEd25519().ID();
  std::unique_ptr<PeerScore> s;

  explicit Fixture(PeerScoreParams p) {
    s = std::make_unique<PeerScore>(std::move(p), [this] { return now; });
  }
  void Advance(Clock::duration d) {
    now += d;
    s->Refresh();
  }
};

PeerScoreParams Base() {
  PeerScoreParams p;
  p.AppSpecificScore = [](const PeerId&) { return 0.0; };
  p.Topics[kT].TopicWeight = 1;
  return p;
}

TEST(PeerScore, TimeInMeshGrowsToItsCap) {
  auto p = Base();
  p.Topics[kT].TimeInMeshWeight = 1;
  p.Topics[kT].TimeInMeshQuantum = seconds(1);
  p.Topics[kT].TimeInMeshCap = 10;
  Fixture f(p);
  f.s->AddPeer(f.a, {});
  f.s->Graft(f.a, kT);
  f.Advance(seconds(4));
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 4);
  f.Advance(seconds(100));
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 10);
  f.s->Prune(f.a, kT);
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 0);
}

TEST(PeerScore, FirstDeliveriesCountOnceAndDecayToZero) {
  auto p = Base();
  p.Topics[kT].FirstMessageDeliveriesWeight = 2;
  p.Topics[kT].FirstMessageDeliveriesDecay = 0.5;
  p.Topics[kT].FirstMessageDeliveriesCap = 3;
  p.DecayInterval = seconds(1);
  p.DecayToZero = 0.1;
  Fixture f(p);
  f.s->AddPeer(f.a, {});
  f.s->AddPeer(f.b, {});
  for (int i = 0; i < 5; i++) {
    std::string id = "m" + std::to_string(i);
    f.s->ValidateMessage(id);
    f.s->DeliverMessage(id, f.a, kT);
    f.s->DuplicateMessage(id, f.b, kT);  // late copies earn nothing outside the mesh
  }
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 6);  // capped at 3 deliveries
  EXPECT_DOUBLE_EQ(f.s->Score(f.b), 0);
  f.Advance(seconds(1));
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 3);
  f.Advance(seconds(4));
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 0);
}

TEST(PeerScore, MeshDeliveryDeficitAfterActivationAndFailurePenalty) {
  auto p = Base();
  auto& t = p.Topics[kT];
  t.MeshMessageDeliveriesWeight = -1;
  t.MeshMessageDeliveriesDecay = 0.9;
  t.MeshMessageDeliveriesCap = 10;
  t.MeshMessageDeliveriesThreshold = 4;
  t.MeshMessageDeliveriesWindow = std::chrono::milliseconds(10);
  t.MeshMessageDeliveriesActivation = seconds(5);
  t.MeshFailurePenaltyWeight = -1;
  t.MeshFailurePenaltyDecay = 0.9;
  Fixture f(p);
  f.s->AddPeer(f.a, {});
  f.s->Graft(f.a, kT);
  f.s->ValidateMessage("m");
  f.s->DeliverMessage("m", f.a, kT);
  f.Advance(seconds(2));
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 0);  // not active yet
  f.Advance(seconds(4));
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), -9);  // deficit 3, squared
  f.s->Prune(f.a, kT);
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), -9);  // the deficit became a failure penalty
}

TEST(PeerScore, InvalidDeliveriesAreSquaredAndReachPeersThatSentCopies) {
  auto p = Base();
  p.Topics[kT].InvalidMessageDeliveriesWeight = -1;
  p.Topics[kT].InvalidMessageDeliveriesDecay = 0.5;
  Fixture f(p);
  f.s->AddPeer(f.a, {});
  f.s->AddPeer(f.b, {});
  f.s->ValidateMessage("x");
  f.s->DuplicateMessage("x", f.b, kT);  // arrives while x is validated
  f.s->RejectMessage("x", f.a, kT, RejectReason::kValidationFailed);
  f.s->RejectMessage("y", f.a, kT, RejectReason::kInvalidSignature);
  f.s->RejectMessage("z", f.a, kT, RejectReason::kMissingSignature);
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), -9);
  EXPECT_DOUBLE_EQ(f.s->Score(f.b), -1);
  f.s->RejectMessage("w", f.b, kT, RejectReason::kIgnored);
  EXPECT_DOUBLE_EQ(f.s->Score(f.b), -1);
}

TEST(PeerScore, TopicCapAppScoreColocationAndBehaviour) {
  auto p = Base();
  p.Topics[kT].FirstMessageDeliveriesWeight = 10;
  p.Topics[kT].FirstMessageDeliveriesDecay = 0.5;
  p.Topics[kT].FirstMessageDeliveriesCap = 100;
  p.TopicScoreCap = 15;
  p.AppSpecificWeight = 2;
  p.AppSpecificScore = [](const PeerId&) { return -3.0; };
  p.IPColocationFactorWeight = -1;
  p.IPColocationFactorThreshold = 2;
  p.IPColocationFactorWhitelist = {"192.168.0.0/16"};
  p.BehaviourPenaltyWeight = -1;
  p.BehaviourPenaltyThreshold = 1;
  p.BehaviourPenaltyDecay = 0.5;
  Fixture f(p);
  std::vector<PeerId> crowd;
  for (int i = 0; i < 3; i++) crowd.push_back(PrivateKey::GenerateEd25519().ID());
  f.s->AddPeer(f.a, {"10.0.0.1"});
  for (auto& c : crowd) f.s->AddPeer(c, {"10.0.0.1"});
  f.s->AddPeer(f.b, {"192.168.1.1"});
  for (int i = 0; i < 2; i++) {
    f.s->ValidateMessage("m" + std::to_string(i));
    f.s->DeliverMessage("m" + std::to_string(i), f.a, kT);
  }
  // topics 20 capped to 15; app -6; four peers share an IP, 2 over the threshold: -4.
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 15 - 6 - 4);
  EXPECT_DOUBLE_EQ(f.s->Score(f.b), -6);  // whitelisted IP
  f.s->AddPenalty(f.b, 3);
  EXPECT_DOUBLE_EQ(f.s->Score(f.b), -6 - 4);
  f.s->RemovePeer(crowd[0]);
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 15 - 6 - 1);
}

TEST(PeerScore, NegativeScoreIsRetainedAcrossReconnects) {
  auto p = Base();
  p.Topics[kT].InvalidMessageDeliveriesWeight = -1;
  p.Topics[kT].InvalidMessageDeliveriesDecay = 0.9;
  p.RetainScore = seconds(30);
  Fixture f(p);
  f.s->AddPeer(f.a, {});
  f.s->RejectMessage("x", f.a, kT, RejectReason::kInvalidSignature);
  f.s->RemovePeer(f.a);
  f.s->AddPeer(f.a, {});
  EXPECT_LT(f.s->Score(f.a), 0);
  f.s->RemovePeer(f.a);
  f.Advance(seconds(31));
  EXPECT_DOUBLE_EQ(f.s->Score(f.a), 0);
}

// The daemon's parameters: weights of 0 switch components off without valid decays.
PeerScoreParams DaemonLike() {
  PeerScoreParams p;
  p.AppSpecificScore = [](const PeerId&) { return 0.5; };
  p.AppSpecificWeight = 1;
  p.IPColocationFactorWeight = -10;
  p.IPColocationFactorThreshold = 3;
  p.BehaviourPenaltyWeight = -10;
  p.BehaviourPenaltyThreshold = 0;
  p.BehaviourPenaltyDecay = 0.986;
  TopicScoreParams echo;
  echo.TopicWeight = 0.3;
  echo.TimeInMeshWeight = 0.05;
  echo.TimeInMeshQuantum = seconds(1);
  echo.TimeInMeshCap = 50;
  echo.FirstMessageDeliveriesWeight = 0.5;
  echo.FirstMessageDeliveriesDecay = 0.98;
  echo.FirstMessageDeliveriesCap = 500;
  echo.InvalidMessageDeliveriesWeight = -50;
  echo.InvalidMessageDeliveriesDecay = 0.5;
  p.Topics["/velk/echo"] = echo;
  return p;
}

TEST(PeerScoreParams, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(PeerScoreParams&)> change;
    bool ok;
  };
  std::vector<Case> cases = {
      {"daemon parameters", [](PeerScoreParams&) {}, true},
      {"positive colocation weight", [](PeerScoreParams& p) { p.IPColocationFactorWeight = 1; },
       false},
      {"colocation threshold 0", [](PeerScoreParams& p) { p.IPColocationFactorThreshold = 0; },
       false},
      {"behaviour decay 1", [](PeerScoreParams& p) { p.BehaviourPenaltyDecay = 1; }, false},
      {"behaviour off needs no decay",
       [](PeerScoreParams& p) {
         p.BehaviourPenaltyWeight = 0;
         p.BehaviourPenaltyDecay = 0;
       },
       true},
      {"decay interval too short",
       [](PeerScoreParams& p) { p.DecayInterval = std::chrono::milliseconds(10); }, false},
      {"decay to zero 0", [](PeerScoreParams& p) { p.DecayToZero = 0; }, false},
      {"negative topic cap", [](PeerScoreParams& p) { p.TopicScoreCap = -1; }, false},
      {"negative topic weight", [](PeerScoreParams& p) { p.Topics["/velk/echo"].TopicWeight = -1; },
       false},
      {"positive invalid weight",
       [](PeerScoreParams& p) { p.Topics["/velk/echo"].InvalidMessageDeliveriesWeight = 1; },
       false},
      {"mesh deliveries on without window",
       [](PeerScoreParams& p) { p.Topics["/velk/echo"].MeshMessageDeliveriesWeight = -1; }, false},
      {"time in mesh without quantum",
       [](PeerScoreParams& p) { p.Topics["/velk/echo"].TimeInMeshQuantum = seconds(0); }, false},
  };
  for (const auto& c : cases) {
    auto p = DaemonLike();
    c.change(p);
    if (c.ok)
      EXPECT_NO_THROW(p.Validate()) << c.name;
    else
      EXPECT_THROW(p.Validate(), Error) << c.name;
  }
}

TEST(PeerScoreThresholds, ValidationTable) {
  struct Case {
    PeerScoreThresholds t;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{{-100, -200, -300, 10, 5}, true},
                                         {{-100, -200, -300, 0, 0}, true},
                                         {{1, -200, -300, 0, 0}, false},
                                         {{-100, -50, -300, 0, 0}, false},
                                         {{-100, -200, -150, 0, 0}, false},
                                         {{-100, -200, -300, -1, 0}, false},
                                         {{-100, -200, -300, 0, -1}, false}}) {
    if (c.ok)
      EXPECT_NO_THROW(c.t.Validate()) << c.t.GossipThreshold;
    else
      EXPECT_THROW(c.t.Validate(), Error) << c.t.GossipThreshold;
  }
}

}  // namespace
}  // namespace libp2p::pubsub
