// Propagation time of one message through a mesh of 20 local nodes on loopback (run inside
// scripts/netns-run): from Publish on one node until every other node read it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <thread>

#include "lib/libp2p/pubsub/pubsub.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libp2p::pubsub {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

void BM_Propagation20Nodes(benchmark::State& state) {
  const int kNodes = 20;
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) threads.emplace_back([&] { ioc.run(); });
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<GossipSub>> ps;
  std::vector<std::shared_ptr<Topic>> topics;
  std::vector<std::shared_ptr<Subscription>> subs;
  std::atomic<int> got{0};
  std::atomic<uint64_t> want_seq{0};
  for (int i = 0; i < kNodes; i++) {
    HostOptions o;
    o.ListenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.EnableWebSocket = false;
    hosts.push_back(Host::New(ioc, o));
    Options po;
    po.Params.HeartbeatInterval = 200ms;
    ps.push_back(GossipSub::New(ioc, hosts.back(), po));
    topics.push_back(ps.back()->Join("/bench"));
    subs.push_back(topics.back()->Subscribe());
    if (i == 0) continue;
    asio::co_spawn(
        ioc,
        [&, s = subs.back()]() -> asio::awaitable<void> {
          try {
            for (;;) {
              Message m = co_await s->Next();
              if (m.Data == std::to_string(want_seq.load())) got++;
            }
          } catch (const std::exception&) {
          }
        },
        asio::detached);
  }
  std::mt19937 rng(1);
  for (int i = 1; i < kNodes; i++)
    for (int k = 0; k < 3; k++) {
      int j = static_cast<int>(rng() % i);
      asio::co_spawn(ioc, hosts[i]->Connect(AddrInfo{hosts[j]->ID(), hosts[j]->ListenAddrs()}),
                     asio::use_future)
          .get();
    }
  std::this_thread::sleep_for(3s);  // meshes form over a few heartbeats
  std::vector<double> ms;
  uint64_t seq = 0;
  for (auto _ : state) {
    got = 0;
    want_seq = ++seq;
    auto start = std::chrono::steady_clock::now();
    topics[0]->Publish(std::to_string(seq));
    auto limit = start + 10s;
    while (got.load() < kNodes - 1 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  for (auto& s : subs) s->Cancel();
  for (auto& p : ps) p->Close();
  for (auto& h : hosts) h->Close();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_Propagation20Nodes)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace libp2p::pubsub

BENCHMARK_MAIN();
