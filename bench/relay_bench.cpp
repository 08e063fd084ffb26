// Circuit relay throughput on loopback, printed as plain lines: one upload stream and 16 at once
// (MB/s) from a to b directly, then from a to b through our relay (a third host splicing the
// circuit, each byte crossing two Noise+yamux connections and the relay's copy), and circuit
// set-up time (hop CONNECT, stop handshake, then Noise and yamux over the circuit, ms).
// Run inside a private network namespace: scripts/netns-run build/bench/relay_bench
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>

#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/testing/testing.h"

namespace {

using namespace libp2p;
namespace asio = boost::asio;
using asio::awaitable;
using Seconds = std::chrono::duration<double>;

const std::string kSink = "/bench/sink/1.0.0";

StreamHandler SinkHandler() {
  return [](StreamPtr s) -> awaitable<void> {
    std::string buf(256 * 1024, '\0');
    uint64_t total = 0;
    while (size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()))) total += n;
    co_await s->Write(std::string(8, '\0'));
    co_await s->CloseWrite();
  };
}

awaitable<void> Upload(std::shared_ptr<Host> from, PeerId to, size_t bytes) {
  std::vector<std::string> protos{kSink};
  NewStreamOptions o;
  o.AllowLimited = true;
  o.NoDial = true;
  auto s = co_await from->NewStream(to, protos, o);
  std::string chunk(64 * 1024, 'x');
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) co_await s->Write(chunk);
  co_await s->CloseWrite();
  char ack[8];
  co_await s->ReadFull(std::span<char>(ack, 8));
}

double Throughput(testing::Loop& loop, std::shared_ptr<Host> a, PeerId b, int streams,
                  size_t bytes_each) {
  auto run = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int i = 0; i < streams; i++)
      asio::co_spawn(ex, Upload(a, b, bytes_each), [&](std::exception_ptr e) {
        if (e) std::fprintf(stderr, "upload failed\n");
        done++;
      });
    while (done < streams) {
      asio::steady_timer t(ex, std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  auto start = std::chrono::steady_clock::now();
  loop.Run(run);
  Seconds d = std::chrono::steady_clock::now() - start;
  return double(bytes_each) * streams / d.count() / 1e6;
}

awaitable<void> ConnectTo(std::shared_ptr<Host> h, AddrInfo info) { co_await h->Connect(info); }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::Loop loop(4);
  auto relay_host = Host::New(loop.ioc(), testing::LoopbackOptions());
  relay::Resources r;
  r.CircuitLimit = relay::Limit{std::chrono::hours(24), 1ull << 30};  // the node's values
  r.MaxCircuits = 256;
  auto svc = relay::Service::Start(relay_host, r);
  auto a = Host::New(loop.ioc(), testing::LoopbackOptions());
  auto b = Host::New(loop.ioc(), testing::LoopbackOptions());
  auto ca = relay::Client::Install(a);
  auto cb = relay::Client::Install(b);
  b->SetStreamHandler(kSink, SinkHandler());
  b->AllowOnLimitedConn(kSink);
  loop.Run([&]() { return relay::Reserve(b, testing::InfoOf(*relay_host)); });
  auto circuit = Multiaddr::Parse(relay_host->ListenAddrs()[0].ToString() + "/p2p/" +
                                  relay_host->ID().ToString() + "/p2p-circuit");

  const int kSetups = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSetups; i++) {
    loop.Run([&]() { return ConnectTo(a, AddrInfo{b->ID(), {circuit}}); });
    a->ClosePeer(b->ID());
    testing::Eventually([&] { return a->ConnsToPeer(b->ID()).empty(); }, std::chrono::seconds(5));
  }
  Seconds setup = std::chrono::steady_clock::now() - start;
  std::printf("relay circuit set-up: %.2f ms\n", setup.count() * 1000 / kSetups);

  loop.Run([&]() { return ConnectTo(a, AddrInfo{b->ID(), {circuit}}); });
  const size_t kOne = 256u << 20, kEach = 32u << 20;
  double relayed1 = Throughput(loop, a, b->ID(), 1, kOne);
  double relayed16 = Throughput(loop, a, b->ID(), 16, kEach);
  a->ClosePeer(b->ID());
  testing::Eventually([&] { return a->ConnsToPeer(b->ID()).empty(); }, std::chrono::seconds(5));
  loop.Run([&]() { return ConnectTo(a, testing::InfoOf(*b)); });
  double direct1 = Throughput(loop, a, b->ID(), 1, kOne);
  double direct16 = Throughput(loop, a, b->ID(), 16, kEach);
  std::printf("direct  1 stream: %.1f MB/s   16 streams: %.1f MB/s\n", direct1, direct16);
  std::printf("relayed 1 stream: %.1f MB/s   16 streams: %.1f MB/s\n", relayed1, relayed16);
  svc->Close();
  for (auto& h : {a, b, relay_host}) h->Close();
  return 0;
}
