// Propagation time of one message through a mesh of 20 local nodes on loopback (run inside
// scripts/netns-run): from Publish on one node until every other node read it, the publisher
// waiting on a condition the last reader signals. A message some node has not read after 10 s
// counts as incomplete, apart from the times. Reference in the same run: one ping round trip
// between the publisher and one of its neighbours over their open connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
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
  std::mutex mu;
  std::condition_variable all_read;
  int got = 0;  // readers of want_seq so far, under mu
  uint64_t want_seq = 0;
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
              std::lock_guard lock(mu);
              if (m.Data == std::to_string(want_seq) && ++got == kNodes - 1) all_read.notify_one();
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
  int incomplete = 0;
  uint64_t seq = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      got = 0;
      want_seq = ++seq;
    }
    auto start = std::chrono::steady_clock::now();
    topics[0]->Publish(std::to_string(seq));
    std::unique_lock lock(mu);
    const bool done = all_read.wait_until(lock, start + 10s, [&] { return got == kNodes - 1; });
    const auto end = std::chrono::steady_clock::now();
    lock.unlock();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (done) {
      ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    } else {
      incomplete++;
    }
  }
  // The reference, after the measured rounds so that its pings do not share their time.
  std::vector<double> ping_ms;
  const PeerId neighbour = hosts[0]->Peers().at(0);
  for (int i = 0; i < 200; i++) {
    try {
      auto rtt = asio::co_spawn(ioc, hosts[0]->Ping(neighbour), asio::use_future).get();
      ping_ms.push_back(std::chrono::duration<double, std::milli>(rtt).count());
    } catch (const std::exception&) {
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(ping_ms.begin(), ping_ms.end());
  state.counters["complete"] = static_cast<double>(ms.size());
  state.counters["incomplete"] = incomplete;
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  if (!ping_ms.empty()) state.counters["ref_ping_rtt_median_ms"] = ping_ms[ping_ms.size() / 2];
  for (auto& s : subs) s->Cancel();
  for (auto& p : ps) p->Close();
  for (auto& h : hosts) h->Close();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_Propagation20Nodes)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libp2p::pubsub

BENCHMARK_MAIN();
