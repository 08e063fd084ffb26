// DHT lookup time in a network of 50 local nodes on loopback (run inside scripts/netns-run):
// FindPeer of a random node and GetValue of a stored record, from a random node.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <thread>

#include "lib/libp2p/kad/dht.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libp2p::kad {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T Await(asio::io_context& ioc, asio::awaitable<T> a) {
  return asio::co_spawn(ioc, std::move(a), asio::use_future).get();
}

void BM_Lookup50Nodes(benchmark::State& state) {
  const int kNodes = 50;
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) threads.emplace_back([&] { ioc.run(); });
  auto v = std::make_shared<NamespacedValidator>();
  v->Add("bench",
         std::make_shared<FuncValidator>([](const std::string&, const std::string&) {}, nullptr));
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<DHT>> dhts;
  for (int i = 0; i < kNodes; i++) {
    HostOptions o;
    o.ListenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    o.EnableWebSocket = false;
    hosts.push_back(Host::New(ioc, o));
    Options k;
    k.ProtocolPrefix = "/velk";
    k.RecordValidator = v;
    dhts.push_back(DHT::New(ioc, hosts.back(), k));
  }
  std::mt19937 rng(3);
  for (int i = 1; i < kNodes; i++)
    for (int c = 0; c < 2; c++) {
      int j = static_cast<int>(rng() % i);
      Await(ioc, hosts[i]->Connect(AddrInfo{hosts[j]->ID(), hosts[j]->ListenAddrs()}));
    }
  std::this_thread::sleep_for(1s);  // identify fills the routing tables
  for (auto& d : dhts) Await(ioc, d->Bootstrap());
  Await(ioc, dhts[0]->PutValue("/bench/key", "value"));
  std::vector<double> find_ms, get_ms;
  for (auto _ : state) {
    int from = static_cast<int>(rng() % kNodes), to = static_cast<int>(rng() % kNodes);
    auto t0 = std::chrono::steady_clock::now();
    try {
      Await(ioc, dhts[from]->FindPeer(hosts[to]->ID()));
    } catch (const std::exception&) {
    }
    auto t1 = std::chrono::steady_clock::now();
    try {
      Await(ioc, dhts[from]->GetValue("/bench/key"));
    } catch (const std::exception&) {
    }
    auto t2 = std::chrono::steady_clock::now();
    find_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    get_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(find_ms.begin(), find_ms.end());
  std::sort(get_ms.begin(), get_ms.end());
  if (!find_ms.empty()) {
    state.counters["findpeer_median_ms"] = find_ms[find_ms.size() / 2];
    state.counters["getvalue_median_ms"] = get_ms[get_ms.size() / 2];
    state.counters["getvalue_p99_ms"] =
        get_ms[std::min(get_ms.size() - 1, get_ms.size() * 99 / 100)];
  }
  for (auto& d : dhts) d->Close();
  for (auto& h : hosts) h->Close();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_Lookup50Nodes)->Iterations(100)->UseRealTime();

}  // namespace
}  // namespace libp2p::kad

BENCHMARK_MAIN();
