// Throughput and tail latency of the local API: 64 keep-alive connections, each with one request
// in flight, driven by a few client threads, against one in-process daemon (its own temporary
// data folder and store). Latency runs from the request's write to the answer's last byte.
// Counters: requests per second (items_per_second) and p99 latency in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/loopback_daemon.h"
#include "internal/base/strings.h"

namespace {

using namespace velk;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The daemon under load and the root token's header.
struct Fixture {
  bench::LoopbackDaemon daemon;
  daemon::Daemon* d = daemon.d.get();
  std::string root = "Bearer " + daemon.token;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One keep-alive connection driven by a coroutine: write the request, read the whole answer
// (header and Content-Length body), record the latency, again.
asio::awaitable<void> drive(tcp::endpoint ep, const std::string& req, int n,
                            std::vector<int64_t>& lat, std::atomic<int>& failures) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) s.set_option(tcp::no_delay(true), ec);
  if (ec) {
    failures++;
    co_return;
  }
  std::string buf;
  buf.reserve(4096);
  char chunk[4096];
  for (int i = 0; i < n; i++) {
    auto t = std::chrono::steady_clock::now();
    co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    size_t need = std::string::npos;  // header plus body once the header is in
    while (!ec && (need == std::string::npos || buf.size() < need)) {
      size_t got = co_await s.async_read_some(asio::buffer(chunk),
                                              asio::redirect_error(asio::use_awaitable, ec));
      buf.append(chunk, got);
      if (need != std::string::npos) continue;
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t body = 0;
      std::string_view head(buf.data(), end);
      if (size_t cl = head.find("Content-Length: "); cl != std::string_view::npos) {
        body = std::strtoul(head.data() + cl + 16, nullptr, 10);
      }
      need = end + 4 + body;
    }
    if (ec || !buf.starts_with("HTTP/1.1 200")) {
      failures++;
      co_return;
    }
    buf.erase(0, need);
    lat.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t)
            .count());
  }
}

// kConns keep-alive connections spread over a few client threads (each with its own event
// loop), so that the client's own thread switches do not dominate what is measured.
void runLoad(benchmark::State& state, const std::string& target, const std::string& auth) {
  constexpr int kConns = 64;
  constexpr int kClientThreads = 4;
  const int per_conn = static_cast<int>(state.range(0));
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(fixture().d->APIPort()));
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep.port()) + "\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += "\r\n";
  int64_t total = 0;
  std::vector<int64_t> all;
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> lat(kConns);
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int t = 0; t < kClientThreads; t++) {
      ios.push_back(std::make_unique<asio::io_context>(1));
    }
    for (int c = 0; c < kConns; c++) {
      lat[c].reserve(per_conn);
      asio::co_spawn(*ios[c % kClientThreads], drive(ep, req, per_conn, lat[c], failures),
                     asio::detached);
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    for (auto& t : threads) t.join();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    int64_t done = 0;
    for (auto& l : lat) {
      done += static_cast<int64_t>(l.size());
      all.insert(all.end(), l.begin(), l.end());
    }
    total += done;
    if (failures) state.SkipWithError("a connection failed");
  }
  state.SetItemsProcessed(total);
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]);
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]);
  }
}

void BM_Status(benchmark::State& state) { runLoad(state, "/api/status", ""); }
// The peers route with the root token (a constant-time comparison on every request); the node
// has no peers, so the cost measured is the front door's and the node's peer table.
void BM_PeersAuthorised(benchmark::State& state) { runLoad(state, "/api/peers", fixture().root); }

// A warm-up round first: the node's own start-up work and the first connections are not the
// steady state measured here.
BENCHMARK(BM_Status)->Arg(500)->UseManualTime()->MinWarmUpTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeersAuthorised)
    ->Arg(500)
    ->UseManualTime()
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
