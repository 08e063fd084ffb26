// Name resolves through a peer: one node asks another over the name RPC stream (open a stream,
// ask, validate and keep the answer), beside a libp2p ping round trip between the same two
// nodes measured in the same run. Two in-process nodes on loopback; run inside scripts/netns-run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <thread>

#include "internal/ans/net.h"
#include "internal/ans/store.h"
#include "internal/ans/testutil.h"
#include "internal/base/fs.h"
#include "internal/config/config.h"
#include "internal/p2p/node.h"
#include "test/support/await.h"

namespace velk::ans {
namespace {

namespace asio = boost::asio;
using testsupport::Await;

class Pair {
 public:
  Pair() {
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { ioc.run(); });
    a = add();
    b = add();
    auto id = identity::Generate();
    for (int i = 0; i < 10000; i++) {
      served.Put(testing::Signed(id, fmt::format("agent://agent-{}", i), 1, {"writing"}));
    }
    startANSRPC(*a, served);
    Await(ioc, b->Host->Connect(libp2p::AddrInfo{a->Host->ID(), a->Host->ListenAddrs()}));
  }
  ~Pair() {
    b->Close();
    a->Close();
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }

  asio::io_context ioc;
  std::shared_ptr<p2p::Node> a, b;
  Store served, asked;

 private:
  std::shared_ptr<p2p::Node> add() {
    std::string t = (std::filesystem::temp_directory_path() / "velk-ans-bench-XXXXXX").string();
    dirs_.push_back(mkdtemp(t.data()));
    cfgs_.push_back(std::make_unique<config::Config>());
    config::Config& cfg = *cfgs_.back();
    cfg.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    cfg.BootstrapPeers = {};
    cfg.MDNSEnabled = false;
    p2p::NodeTuning tuning;
    tuning.SeedURLs = {};
    tuning.Watchdog.Enabled = false;
    return p2p::NewNode(ioc, libp2p::PrivateKey::GenerateEd25519(), cfg,
                        {p2p::WithDataDir(dirs_.back()), p2p::WithTuning(tuning)});
  }
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::string> dirs_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
};

Pair& pair() {
  static Pair p;
  return p;
}

void BM_ResolveThroughPeer(benchmark::State& st) {
  Pair& p = pair();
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
  Pair& p = pair();
  for (auto _ : st) Await(p.ioc, p.b->Host->Ping(p.a->Host->ID()));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PingReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk::ans

BENCHMARK_MAIN();
