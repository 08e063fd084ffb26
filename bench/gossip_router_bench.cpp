// Messages per second one router validates (signature check, seen cache, scoring) and forwards
// to its mesh, without sockets; beside it, in the same run, the floor of that work: decoding the
// same RPC bytes and checking the one Ed25519 signature of its message.
#include <benchmark/benchmark.h>

#include "lib/libp2p/pubsub/router.h"

namespace libp2p::pubsub {
namespace {

const std::string kTopic = "/bench";

void BM_RouterValidateAndForward(benchmark::State& state) {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  size_t sent = 0;
  Router::Hooks hooks;
  hooks.Send = [&](const PeerId&, const pb::RPC& rpc) { sent += rpc.publish_size(); };
  PeerScoreParams sp;
  sp.AppSpecificScore = [](const PeerId&) { return 0.0; };
  TopicScoreParams t;
  t.TopicWeight = 1;
  t.FirstMessageDeliveriesWeight = 1;
  t.FirstMessageDeliveriesDecay = 0.9;
  t.FirstMessageDeliveriesCap = 100;
  sp.Topics[kTopic] = t;
  Router r(
      PrivateKey::GenerateEd25519(), {}, sp, {}, hooks, [&] { return now; }, 1);
  r.Subscribe(kTopic);
  std::vector<PrivateKey> peers;
  for (int i = 0; i < 8; i++) {
    peers.push_back(PrivateKey::GenerateEd25519());
    r.AddPeer(peers.back().ID(), kGossipSubID11, true, {"10.0.0." + std::to_string(i)});
    pb::RPC sub;
    auto* s = sub.add_subscriptions();
    s->set_subscribe(true);
    s->set_topicid(kTopic);
    r.HandleRPC(peers.back().ID(), sub);
  }
  r.Heartbeat();
  // Pre-signed messages from one author, delivered by one peer.
  const size_t kMsgs = 4096;
  std::vector<std::string> rpcs;
  for (size_t i = 0; i < kMsgs; i++) {
    pb::RPC rpc;
    auto* m = rpc.add_publish();
    m->set_from(peers[0].ID().Bytes());
    m->set_data(std::string(256, 'x'));
    std::string seq(8, '\0');
    uint64_t v = i + 1;
    for (int k = 7; k >= 0; k--, v >>= 8) seq[k] = static_cast<char>(v & 0xff);
    m->set_seqno(seq);
    m->set_topic(kTopic);
    SignMessage(peers[0], *m);
    rpcs.push_back(rpc.SerializeAsString());
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i == kMsgs) {
      state.PauseTiming();
      now += std::chrono::minutes(5);  // past the seen cache: the same messages are new again
      r.Heartbeat();
      i = 0;
      state.ResumeTiming();
    }
    r.HandleRPCBytes(peers[1].ID(), rpcs[i++]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["forwarded"] = static_cast<double>(sent);
}
BENCHMARK(BM_RouterValidateAndForward);

void BM_RefDecodeAndVerify(benchmark::State& state) {
  const PrivateKey author = PrivateKey::GenerateEd25519();
  pb::RPC rpc;
  auto* m = rpc.add_publish();
  m->set_from(author.ID().Bytes());
  m->set_data(std::string(256, 'x'));
  m->set_seqno(std::string(8, '\1'));
  m->set_topic(kTopic);
  SignMessage(author, *m);
  const std::string bytes = rpc.SerializeAsString();
  const std::string key = author.PublicKeyProto();
  for (auto _ : state) {
    pb::RPC in;
    if (!in.ParseFromString(bytes)) state.SkipWithError("parse");
    pb::Message c = in.publish(0);
    c.clear_signature();
    c.clear_key();
    const std::string signed_bytes = "libp2p-pubsub:" + c.SerializeAsString();
    if (!VerifySignature(key, signed_bytes, in.publish(0).signature())) {
      state.SkipWithError("bad signature");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefDecodeAndVerify);

}  // namespace
}  // namespace libp2p::pubsub
