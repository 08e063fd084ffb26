// DHT lookups in a network of 50 local nodes on loopback (run inside scripts/netns-run): from a
// random node, FindPeer of a node it is not connected to, and GetValue of a stored record.
// Successes and failures are counted apart, and the times are those of successes. After each
// round the node closes the connections the lookups opened, so every round starts from the
// same sparse network (each node linked to two or more others) and dials on its way.
// References in the same run, from the same node: one dial of a node not connected and one
// ping round trip over the new connection (what a lookup pays per new peer it queries), and one
// ping round trip to a node it is linked to (one query step without a dial).
// The reported time per iteration is that of the FindPeer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <set>
#include <thread>

#include "lib/libp2p/kad/dht.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace libp2p::kad {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T Await(asio::io_context& ioc, asio::awaitable<T> a) {
  return asio::co_spawn(ioc, std::move(a), asio::use_future).get();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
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
  std::vector<std::set<PeerId>> links(kNodes);
  for (int i = 0; i < kNodes; i++) {
    for (const auto& p : hosts[i]->Peers()) links[i].insert(p);
  }
  // Closes the connections of node i beyond its links.
  auto unlink = [&](int i) {
    for (const auto& p : hosts[i]->Peers()) {
      if (!links[i].contains(p)) hosts[i]->ClosePeer(p);
    }
  };
  for (auto& d : dhts) Await(ioc, d->Bootstrap());
  Await(ioc, dhts[0]->PutValue("/bench/key", "value"));
  for (int i = 0; i < kNodes; i++) unlink(i);  // the bootstrap lookups dialled further
  auto unconnected = [&](int from, int except) {
    std::vector<int> out;
    for (int j = 0; j < kNodes; j++) {
      if (j != from && j != except &&
          hosts[from]->PeerConnectedness(hosts[j]->ID()) != Connectedness::kConnected)
        out.push_back(j);
    }
    return out;
  };
  std::vector<double> find_ms, get_ms, ref_ms, ping_ms;
  int find_failed = 0, get_failed = 0, ref_failed = 0, skipped = 0;
  for (auto _ : state) {
    const int from = static_cast<int>(rng() % kNodes);
    const std::vector<int> targets = unconnected(from, -1);
    if (targets.size() < 2) {
      skipped++;
      state.SetIterationTime(0);
      continue;
    }
    const int to = targets[rng() % targets.size()];
    const std::vector<int> others = unconnected(from, to);
    const int ref = others[rng() % others.size()];

    auto t0 = Clock::now();
    try {
      Await(ioc, hosts[from]->Connect(AddrInfo{hosts[ref]->ID(), hosts[ref]->ListenAddrs()}));
      Await(ioc, hosts[from]->Ping(hosts[ref]->ID()));
      ref_ms.push_back(Ms(Clock::now() - t0));
    } catch (const std::exception&) {
      ref_failed++;
    }
    hosts[from]->ClosePeer(hosts[ref]->ID());
    if (!links[from].empty()) {
      t0 = Clock::now();
      try {
        Await(ioc, hosts[from]->Ping(*links[from].begin()));
        ping_ms.push_back(Ms(Clock::now() - t0));
      } catch (const std::exception&) {
      }
    }

    t0 = Clock::now();
    bool ok = false;
    try {
      AddrInfo ai = Await(ioc, dhts[from]->FindPeer(hosts[to]->ID()));
      ok = ai.ID == hosts[to]->ID() && !ai.Addrs.empty();
    } catch (const std::exception&) {
    }
    const auto find_time = Clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(find_time).count());
    if (ok) {
      find_ms.push_back(Ms(find_time));
    } else {
      find_failed++;
    }

    t0 = Clock::now();
    ok = false;
    try {
      ok = Await(ioc, dhts[from]->GetValue("/bench/key")) == "value";
    } catch (const std::exception&) {
    }
    if (ok) {
      get_ms.push_back(Ms(Clock::now() - t0));
    } else {
      get_failed++;
    }

    unlink(from);
  }
  state.counters["findpeer_ok"] = static_cast<double>(find_ms.size());
  state.counters["findpeer_failed"] = find_failed;
  state.counters["findpeer_median_ms"] = Quantile(find_ms, 0.5);
  state.counters["findpeer_p99_ms"] = Quantile(find_ms, 0.99);
  state.counters["getvalue_ok"] = static_cast<double>(get_ms.size());
  state.counters["getvalue_failed"] = get_failed;
  state.counters["getvalue_median_ms"] = Quantile(get_ms, 0.5);
  state.counters["getvalue_p99_ms"] = Quantile(get_ms, 0.99);
  state.counters["ref_dial_ping_median_ms"] = Quantile(ref_ms, 0.5);
  state.counters["ref_failed"] = ref_failed;
  state.counters["ref_ping_linked_median_ms"] = Quantile(ping_ms, 0.5);
  if (skipped) state.counters["skipped"] = skipped;
  for (auto& d : dhts) d->Close();
  for (auto& h : hosts) h->Close();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_Lookup50Nodes)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libp2p::kad

BENCHMARK_MAIN();
