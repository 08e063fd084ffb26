// A simulated network of routers for tests and benchmarks: routers in one process, RPCs carried
// as bytes through one FIFO, a hand-moved clock. No sockets, no threads.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/libp2p/pubsub/router.h"

namespace libp2p::pubsub::sim {

struct Net {
  struct Node {
    PrivateKey Key = PrivateKey::GenerateEd25519();
    std::unique_ptr<Router> R;
    std::vector<Message> Got;
    std::vector<PeerId> PX;
  };
  struct Wire {
    PeerId From, To;
    std::string Bytes;
  };

  Clock::time_point T = Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::unique_ptr<Node>> Nodes;
  std::map<PeerId, size_t> Index;
  std::deque<Wire> InFlight;
  uint64_t Delivered = 0;

  ClockFn clock() {
    return [this] { return T; };
  }

  Node& Add(GossipSubParams gp = {}, std::optional<PeerScoreParams> sp = std::nullopt,
            PeerScoreThresholds th = {}) {
    auto n = std::make_unique<Node>();
    Node* raw = n.get();
    Index[n->Key.ID()] = Nodes.size();
    Nodes.push_back(std::move(n));
    Start(*raw, gp, std::move(sp), th);
    return *raw;
  }

  // A new router for the node, with its key (a restarted process); it knows no peers yet.
  void Start(Node& n, GossipSubParams gp = {}, std::optional<PeerScoreParams> sp = std::nullopt,
             PeerScoreThresholds th = {}) {
    Node* raw = &n;
    PeerId self = n.Key.ID();
    Router::Hooks h;
    h.Send = [this, self](const PeerId& to, const pb::RPC& rpc) {
      InFlight.push_back({self, to, rpc.SerializeAsString()});
    };
    h.Deliver = [raw](const Message& m) { raw->Got.push_back(m); };
    h.Connect = [raw](const std::vector<PeerId>& px) {
      raw->PX.insert(raw->PX.end(), px.begin(), px.end());
    };
    n.R = std::make_unique<Router>(n.Key, gp, std::move(sp), th, std::move(h), clock(),
                                   Index.at(self) + 1);
  }

  Node& Of(const PeerId& p) { return *Nodes.at(Index.at(p)); }

  void Connect(size_t a, size_t b, const std::string& proto = kGossipSubID11) {
    Nodes[a]->R->AddPeer(Nodes[b]->Key.ID(), proto, true, {"10.0.0." + std::to_string(b + 1)});
    Nodes[b]->R->AddPeer(Nodes[a]->Key.ID(), proto, false, {"10.0.0." + std::to_string(a + 1)});
  }

  // Carries RPCs until none are left (or max, against loops).
  void Pump(size_t max = 10'000'000) {
    while (!InFlight.empty() && max-- > 0) {
      Wire w = std::move(InFlight.front());
      InFlight.pop_front();
      auto it = Index.find(w.To);
      if (it == Index.end()) continue;  // a raw test peer: dropped
      Nodes[it->second]->R->HandleRPCBytes(w.From, w.Bytes);
      Delivered++;
    }
  }

  void Heartbeat(int times = 1) {
    for (int i = 0; i < times; i++) {
      T += std::chrono::seconds(1);
      for (auto& n : Nodes) n->R->Heartbeat();
      Pump();
    }
  }
};

}  // namespace libp2p::pubsub::sim
