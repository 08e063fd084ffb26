// Bitswap fetch rates on loopback: blocks per second and MB/s that one node fetches from one
// and from four providers of our own, beside the same transfer between two js nodes running
// @helia/bitswap, measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "lib/bitswap/bitswap.h"
#include "lib/bitswap/testutil.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/multiformats/base.h"
#include "test/js_peer.h"

namespace {

using namespace std::chrono_literals;
using bitswap::testing::MapSource;

constexpr int kBlocks = 64;
constexpr size_t kBlockSize = 256 << 10;

std::vector<std::string> Blocks() {
  std::vector<std::string> out;
  for (int i = 0; i < kBlocks; i++) out.push_back(bitswap::testing::Random(kBlockSize));
  return out;
}

void BM_FetchFromProviders(benchmark::State& state) {
  const int providers = static_cast<int>(state.range(0));
  libp2p::testing::Loop loop(4);
  auto blocks = Blocks();
  std::vector<std::shared_ptr<libp2p::Host>> hosts;
  std::vector<std::unique_ptr<MapSource>> sources;
  std::vector<std::shared_ptr<bitswap::Bitswap>> nodes;
  for (int i = 0; i <= providers; i++) {
    hosts.push_back(libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions()));
    sources.push_back(std::make_unique<MapSource>());
    nodes.push_back(bitswap::Bitswap::New(loop.ioc(), hosts.back(), sources.back().get(), nullptr,
                                          bitswap::Options{}));
  }
  std::vector<mf::Cid> cids;
  for (const auto& b : blocks) {
    for (int p = 1; p <= providers; p++) sources[p]->Add(b);
    cids.push_back(mf::Cid::Sum(mf::kCodecRaw, b));
  }
  for (int p = 1; p <= providers; p++) {
    auto info = libp2p::testing::InfoOf(*hosts[p]);
    loop.Run([&]() -> boost::asio::awaitable<void> { co_await hosts[0]->Connect(info); });
  }
  libp2p::testing::Eventually(
      [&] { return nodes[0]->BitswapPeers().size() == static_cast<size_t>(providers); }, 10s);
  for (auto _ : state) {
    sources[0]->blocks.clear();
    // All fetches at once, as a session would ask.
    std::vector<std::future<std::string>> futures;
    for (const auto& c : cids)
      futures.push_back(
          boost::asio::co_spawn(loop.ioc(), nodes[0]->GetBlock(c, 60s), boost::asio::use_future));
    for (auto& f : futures) f.get();
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
  for (auto& n : nodes) n->Close();
  for (auto& h : hosts) h->Close();
}

// Two js nodes: one holds the blocks, the other fetches them all at once; the rate is the js
// side's own wall time.
void BM_HeliaFetch(benchmark::State& state) {
  auto blocks = Blocks();
  for (auto _ : state) {
    velktest::JsPeer holder("bitswap_peer.mjs", {}), fetcher("bitswap_peer.mjs", {});
    auto addr = holder.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s);
    fetcher.Wait([](const std::string& s) { return s.rfind("ADDR ", 0) == 0; }, 30s);
    if (!addr) {
      state.SkipWithError("js peer did not start");
      return;
    }
    std::string cmd = "getmany";
    for (const auto& b : blocks) {
      auto l = holder.Ask("put " + mf::Base64Encode(b), {"CID", "ERR"}).value_or("");
      cmd += " " + l.substr(4);
    }
    fetcher.Ask("connect " + addr->substr(5), {"CONNECTED", "ERR"});
    auto got = fetcher.Ask(cmd, {"GOT", "ERR"}, 120s).value_or("ERR none");
    if (got.rfind("GOT ", 0) != 0) {
      state.SkipWithError(got.c_str());
      return;
    }
    long ms = std::stol(got.substr(got.rfind(' ') + 1));
    state.SetIterationTime(std::max(1L, ms) / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
}

}  // namespace

BENCHMARK(BM_FetchFromProviders)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeliaFetch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
