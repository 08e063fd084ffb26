// Name resolves through a peer: one node asks another over the name RPC stream (open a stream,
// ask, validate and keep the answer), beside a libp2p ping round trip between the same two
// nodes measured in the same run. Two in-process nodes on loopback; run inside scripts/netns-run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <thread>

#include "internal/ans/net.h"
#include "internal/ans/store.h"
#include "internal/ans/test_pair.h"
#include "internal/ans/testutil.h"
#include "internal/base/fs.h"
#include "internal/config/config.h"
#include "internal/p2p/node.h"
#include "test/support/await.h"

namespace velk::ans {
namespace {

namespace asio = boost::asio;
using testsupport::Await;

using testing::NodePair;

NodePair& pair() {
  static NodePair p;
  static const bool filled = [] {
    auto id = identity::Generate();
    for (int i = 0; i < 10000; i++) {
      p.served.Put(testing::Signed(id, fmt::format("agent://agent-{}", i), 1, {"writing"}));
    }
    return true;
  }();
  (void)filled;
  return p;
}

void BM_ResolveThroughPeer(benchmark::State& st) {
  NodePair& p = pair();
  NetDeps deps{&p.asked, DIDKeyLookup(), [](const NameRecord&) {}};
  int i = 0;
  for (auto _ : st) {
    auto r = Await(p.ioc, ansL4PeerQuery(p.b, deps, fmt::format("agent://agent-{}", i++ % 10000)));
    if (!r) {
      st.SkipWithError("the peer did not answer");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ResolveThroughPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reference: one ping round trip on the same connection.
void BM_PingReference(benchmark::State& st) {
  NodePair& p = pair();
  for (auto _ : st) Await(p.ioc, p.b->Host->Ping(p.a->Host->ID()));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PingReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk::ans

BENCHMARK_MAIN();
