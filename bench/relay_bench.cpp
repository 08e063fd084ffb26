// Circuit relay throughput on loopback, printed as plain lines: one upload stream and 16 at once
// (MB/s) from a to b directly, then from a to b through our relay (a third host splicing the
// circuit, each byte crossing two Noise+yamux connections and the relay's copy), and circuit
// set-up time (hop CONNECT, stop handshake, then Noise and yamux over the circuit, ms) beside a
// direct connection's. Both paths move the same bytes.
// Run inside a private network namespace: scripts/netns-run build/bench/relay_bench
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <vector>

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

// Waits on the uploads' futures: no polling on the loop that carries them.
double Throughput(testing::Loop& loop, std::shared_ptr<Host> a, PeerId b, int streams,
                  size_t bytes_each) {
  std::vector<std::future<void>> done;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < streams; i++)
    done.push_back(asio::co_spawn(loop.ioc(), Upload(a, b, bytes_each), asio::use_future));
  int failed = 0;
  for (auto& f : done) {
    try {
      f.get();
    } catch (const std::exception& e) {
      if (failed++ == 0) std::fprintf(stderr, "upload failed: %s\n", e.what());
    }
  }
  Seconds d = std::chrono::steady_clock::now() - start;
  return double(bytes_each) * (streams - failed) / d.count() / 1e6;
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

  // Only the connects are timed; each circuit is closed outside the measurement, and a direct
  // connect of the same two hosts is the reference.
  const int kSetups = 20;
  auto setups = [&](const AddrInfo& to) {
    Seconds total{0};
    for (int i = 0; i < kSetups; i++) {
      auto start = std::chrono::steady_clock::now();
      loop.Run([&]() { return ConnectTo(a, to); });
      total += std::chrono::steady_clock::now() - start;
      a->ClosePeer(b->ID());
      testing::Eventually([&] { return a->ConnsToPeer(b->ID()).empty(); }, std::chrono::seconds(5));
    }
    return total.count() * 1000 / kSetups;
  };
  const double relayed_setup = setups(AddrInfo{b->ID(), {circuit}});
  const double direct_setup = setups(testing::InfoOf(*b));
  std::printf("connection set-up: relayed %.2f ms   direct %.2f ms\n", relayed_setup, direct_setup);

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
