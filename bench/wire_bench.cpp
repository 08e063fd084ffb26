// Agent wire protocols between two local nodes: AITP request/response round trips per second and
// one-way datagram throughput, over libp2p hosts on loopback (TCP, Noise, yamux) and over
// in-memory streams (the protocol cost alone). The reference in the same run has the same shape:
// as many callers as the AITP case, each echoing the same payload on a long-lived libp2p stream
// between the same two hosts (no stream negotiation per call, as AITP keeps its stream).
// Run inside scripts/netns-run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "aitp/segment.h"
#include "lib/libp2p/core/async.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/testing/testing.h"
#include "orp/memstream.h"
#include "orp/orp.h"

namespace velk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

struct Node {
  std::shared_ptr<libp2p::Host> host;  // absent for in-memory nodes
  libp2p::PeerId id;
  std::string uri;
  aip::Module aip;
  std::shared_ptr<orp::StreamHandler> orp;
  aitp::Module aitp;
  std::mutex mu;
  std::condition_variable arrived;
  uint64_t received = 0;  // under mu

  // Blocks until at least n datagrams arrived, without spinning.
  void WaitReceived(uint64_t n) {
    std::unique_lock lock(mu);
    arrived.wait(lock, [&] { return received >= n; });
  }

  Node(libp2p::PeerId pid, asio::any_io_executor ex)
      : id(std::move(pid)),
        uri(orp::peerToURI(id)),
        aip(uri),
        orp(orp::StreamHandler::New(std::move(ex), aip)),
        aitp(uri, orp.get()) {
    aip.GetNameTable().Register(uri, id.ToString(), true);
    orp->SetAITP(&aitp);
    aitp::InitAIPHandlers(aip, &aitp);
    aip.RegisterHandler(aip::Protocol::kEXPT, [this](const aip::Message&) {
      std::lock_guard lock(mu);
      received++;
      arrived.notify_all();
    });
    aitp.Handle("echo", [](const aitp::Request& r) {
      return aitp::Response{r.ID, aitp::StatusCode::kOK, r.Params, ""};
    });
  }
};

// Two nodes, joined either by libp2p hosts on loopback or by in-memory streams. The hosts keep
// their connection on connection loops, as the daemon's node does.
struct Pair {
  libp2p::testing::Loop loop{2, 2};
  std::unique_ptr<Node> a, b;

  explicit Pair(bool hosts) {
    auto ex = loop.ioc().get_executor();
    if (hosts) {
      auto opts = libp2p::testing::LoopbackOptions();
      opts.ConnectionLoops = loop.ConnectionLoops();
      auto ha = libp2p::Host::New(loop.ioc(), opts);
      auto hb = libp2p::Host::New(loop.ioc(), opts);
      a = std::make_unique<Node>(ha->ID(), ex);
      b = std::make_unique<Node>(hb->ID(), ex);
      a->host = ha;
      b->host = hb;
      orp::RegisterORPHandler(ha, a->orp);
      orp::RegisterORPHandler(hb, b->orp);
      auto info = libp2p::testing::InfoOf(*hb);
      loop.Run([&]() -> awaitable<void> { co_await ha->Connect(info); });
    } else {
      a = std::make_unique<Node>(libp2p::PeerId::FromEd25519PublicKey(std::string(32, 'a')), ex);
      b = std::make_unique<Node>(libp2p::PeerId::FromEd25519PublicKey(std::string(32, 'b')), ex);
      auto [sa, sb] = orp::MemStreamPair(ex, a->id, b->id);
      a->orp->DialStream(b->uri, sa);
      asio::co_spawn(loop.ioc(), orp::ServeInbound(b->orp, sb), asio::detached);
    }
  }
  ~Pair() {
    a->orp->Close();
    b->orp->Close();
    if (a->host) a->host->Close();
    if (b->host) b->host->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

void RoundTrips(benchmark::State& state, bool hosts) {
  Pair p(hosts);
  nlohmann::json params = {{"q", std::string(static_cast<size_t>(state.range(0)), 'x')}};
  for (auto _ : state) {
    std::promise<aitp::CallResult> got;
    p.a->aitp.Call(p.b->uri, "echo", params, {},
                   [&](aitp::CallResult r) { got.set_value(std::move(r)); });
    auto r = got.get_future().get();
    if (!r.Resp || r.Resp->Status != aitp::StatusCode::kOK) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// state.range(0) callers, each with one call in flight: a caller sends its next call from the
// answer of the last. One iteration is kCallsEach calls of every caller.
void ConcurrentRoundTrips(benchmark::State& state) {
  Pair p(true);
  const int callers = static_cast<int>(state.range(0));
  constexpr int kCallsEach = 200;
  nlohmann::json params = {{"q", std::string(16, 'x')}};
  for (auto _ : state) {
    std::atomic<int> left{callers};
    std::atomic<int> failed{0};
    std::promise<void> all;
    std::function<void(int)> next = [&](int remaining) {
      if (remaining == 0) {
        if (--left == 0) all.set_value();
        return;
      }
      try {
        p.a->aitp.Call(p.b->uri, "echo", params, {}, [&, remaining](aitp::CallResult r) {
          if (!r.Resp || r.Resp->Status != aitp::StatusCode::kOK) failed++;
          next(remaining - 1);
        });
      } catch (const std::exception&) {
        failed++;
        next(0);
      }
    };
    for (int c = 0; c < callers; c++) next(kCallsEach);
    all.get_future().get();
    if (failed.load() != 0) {
      state.SkipWithError("calls failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * callers * kCallsEach);
}

// The reference: a plain echo on long-lived libp2p streams, fixed-size messages back and forth
// as the ping protocol does, carrying the bytes of the AITP call's parameters.
const std::string kEcho = "/bench/echo/1.0.0";

libp2p::StreamHandler EchoHandler(size_t size) {
  return [size](libp2p::StreamPtr s) -> awaitable<void> {
    std::string buf(size, '\0');
    try {
      for (;;) {
        co_await s->ReadFull(std::span<char>(buf.data(), buf.size()));
        co_await s->Write(buf);
      }
    } catch (const std::exception&) {
      // the caller closed its stream at the end of the run
    }
  };
}

// calls round trips on s. The body runs on the stream's executor, where the host runs the
// echo handler: both sides do the same work, without a thread hop per write.
awaitable<void> EchoCalls(libp2p::StreamPtr s, std::string payload, int calls) {
  auto body = [s, payload, calls]() -> awaitable<void> {
    std::string back(payload.size(), '\0');
    for (int i = 0; i < calls; i++) {
      co_await s->Write(payload);
      co_await s->ReadFull(std::span<char>(back.data(), back.size()));
    }
  };
  if (auto ex = s->Executor()) {
    auto op = libp2p::detail::RunOn(ex, std::move(body));  // named: see RunOn's callers
    co_await std::move(op);
  } else {
    co_await body();
  }
}

// state.range(0) callers with one message in flight each, state.range(1) bytes of "q" in the
// parameters, kCallsEach round trips of every caller an iteration: ConcurrentRoundTrips' shape.
void BM_StreamEchoRoundTrips(benchmark::State& state) {
  Pair p(true);
  const int callers = static_cast<int>(state.range(0));
  constexpr int kCallsEach = 200;
  std::string payload =
      nlohmann::json{{"q", std::string(static_cast<size_t>(state.range(1)), 'x')}}.dump();
  p.b->host->SetStreamHandler(kEcho, EchoHandler(payload.size()));
  auto peer = p.b->host->ID();
  std::vector<libp2p::StreamPtr> streams;
  p.loop.Run([&]() -> awaitable<void> {
    std::vector<std::string> protos{kEcho};
    for (int c = 0; c < callers; c++)
      streams.push_back(co_await p.a->host->NewStream(peer, protos));
  });
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    for (auto& s : streams)
      done.push_back(
          asio::co_spawn(p.loop.ioc(), EchoCalls(s, payload, kCallsEach), asio::use_future));
    for (auto& f : done) f.get();
  }
  p.loop.Run([&]() -> awaitable<void> {
    for (auto& s : streams) co_await s->Close();
  });
  state.SetItemsProcessed(state.iterations() * callers * kCallsEach);
}

void Datagrams(benchmark::State& state, bool hosts) {
  Pair p(hosts);
  std::string payload(static_cast<size_t>(state.range(0)), 'd');
  constexpr int kBatch = 256;
  for (auto _ : state) {
    uint64_t want = 0;
    {
      std::lock_guard lock(p.b->mu);
      want = p.b->received + kBatch;
    }
    p.loop.Run([&]() -> awaitable<void> {
      for (int i = 0; i < kBatch; i++) {
        co_await p.a->orp->SendRawAsync(p.b->uri, aip::Protocol::kEXPT, payload);
      }
    });
    p.b->WaitReceived(want);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(payload.size()));
}

void BM_AITPRoundTripLoopback(benchmark::State& s) { RoundTrips(s, true); }
void BM_AITPRoundTripInMemory(benchmark::State& s) { RoundTrips(s, false); }
void BM_AITPConcurrentRoundTrips(benchmark::State& s) { ConcurrentRoundTrips(s); }
void BM_DatagramsLoopback(benchmark::State& s) { Datagrams(s, true); }
void BM_DatagramsInMemory(benchmark::State& s) { Datagrams(s, false); }
BENCHMARK(BM_AITPRoundTripLoopback)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_AITPRoundTripInMemory)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_AITPConcurrentRoundTrips)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_StreamEchoRoundTrips)->Args({1, 16})->Args({1, 4096})->Args({16, 16})->UseRealTime();
BENCHMARK(BM_DatagramsLoopback)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(BM_DatagramsInMemory)->Arg(64)->Arg(16384)->UseRealTime();

void BM_SegmentCodec(benchmark::State& state) {
  aitp::Segment s;
  s.Method = "echo";
  s.Body = std::string(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) benchmark::DoNotOptimize(aitp::Unmarshal(aitp::Marshal(s)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SegmentCodec)->Arg(64)->Arg(16384);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
